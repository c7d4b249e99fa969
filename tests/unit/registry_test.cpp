/*
 * The session list and the release of a session, with records entered
 * through the registry itself; the active-session report of the last Done;
 * and the magic assertion that stops the process.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "plugin_exports.h"
#include "session.h"

namespace {

/* The list from the head along `next`, after checking that `prev` mirrors it. */
std::vector<zandoNasPluginSession *>
ListedSessions()
{
   std::vector<zandoNasPluginSession *> forward;
   zandoNasPluginSession *prev = nullptr;
   for (zandoNasPluginSession *s = gSessionHead; s != nullptr; s = s->next) {
      EXPECT_EQ(prev, s->prev) << "prev link of record " << forward.size();
      forward.push_back(s);
      prev = s;
   }
   return forward;
}

class Registry : public testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(nullptr, gSessionHead) << "an earlier test left sessions listed"; }
   void TearDown() override
   {
      // Records live in the fixture; unlink whatever a test left.
      while (gSessionHead != nullptr) {
         ZandoNasRemoveSession(gSessionHead);
      }
   }

   /* Inserts first, second, third (records_[0], [1], [2]). */
   void InsertThree()
   {
      for (int i = 0; i < 3; i++) {
         ZandoNasInsertSession(&records_[i]);
      }
   }

   zandoNasPluginSession *First() { return &records_[0]; }
   zandoNasPluginSession *Second() { return &records_[1]; }
   zandoNasPluginSession *Third() { return &records_[2]; }
   zandoNasPluginSession *Unlisted() { return &records_[3]; }

   zandoNasPluginSession records_[4];  // fresh for every test
};

TEST_F(Registry, NewestFirst)
{
   InsertThree();
   EXPECT_EQ((std::vector<zandoNasPluginSession *>{Third(), Second(), First()}), ListedSessions());
   EXPECT_EQ(nullptr, Third()->prev);
   EXPECT_EQ(nullptr, First()->next);
}

TEST_F(Registry, EndingTheOnlySessionEmptiesTheList)
{
   ZandoNasInsertSession(First());
   ZandoNasRemoveSession(First());
   EXPECT_EQ(nullptr, gSessionHead);
   EXPECT_EQ(nullptr, First()->next);
   EXPECT_EQ(nullptr, First()->prev);
}

struct RemovalCase {
   const char *name;
   int removed;              // index into the fixture's records; 3 was never listed
   std::vector<int> remain;  // indexes, head first
};

const RemovalCase kRemovalCases[] = {
   {"Head", 2, {1, 0}},
   {"Middle", 1, {2, 0}},
   {"Last", 0, {2, 1}},
   {"NeverListed", 3, {2, 1, 0}},
};

class Removal : public Registry, public testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, RelinksTheNeighbours)
{
   const RemovalCase &c = GetParam();
   InsertThree();
   ZandoNasRemoveSession(&records_[c.removed]);
   std::vector<zandoNasPluginSession *> expected;
   for (int i : c.remain) {
      expected.push_back(&records_[i]);
   }
   EXPECT_EQ(expected, ListedSessions());
   EXPECT_EQ(nullptr, records_[c.removed].next);
   EXPECT_EQ(nullptr, records_[c.removed].prev);
   EXPECT_EQ(nullptr, expected.back()->next);
}

INSTANTIATE_TEST_SUITE_P(Table, Removal, testing::ValuesIn(kRemovalCases), zandonfs::test::CaseName<RemovalCase>);

VixDiskLibNasPluginSessionID
IdOf(zandoNasPluginSession *s)
{
   return static_cast<VixDiskLibNasPluginSessionID>(reinterpret_cast<uintptr_t>(s));
}

TEST_F(Registry, EndSessionZeroIsInvalidAndChangesNothing)
{
   InsertThree();
   EXPECT_EQ(VIX_E_INVALID_ARG, ZandoNasPlugin.EndSession(0));
   EXPECT_EQ((std::vector<zandoNasPluginSession *>{Third(), Second(), First()}), ListedSessions());
}

/* A record as session establishment allocates it: on the C heap, with its own string copies. */
zandoNasPluginSession *
AllocatedRecord()
{
   zandoNasPluginSession *s = ZandoNasNewSession();
   s->remoteIP.reset(strdup("127.0.0.1"));
   s->remoteMountPoint.reset(strdup("/vol1"));
   s->localMountPoint.reset(strdup("/mnt/ds1"));
   s->localMPLen = 8;
   return s;
}

// The sanitizer build's leak check proves that the strings and the record are freed.
TEST_F(Registry, EndSessionReleasesAListedRecord)
{
   ZandoNasInsertSession(First());
   zandoNasPluginSession *s = AllocatedRecord();
   ZandoNasInsertSession(s);
   ZandoNasInsertSession(Third());
   EXPECT_EQ(VIX_OK, ZandoNasPlugin.EndSession(IdOf(s)));
   EXPECT_EQ((std::vector<zandoNasPluginSession *>{Third(), First()}), ListedSessions());
}

TEST_F(Registry, ReleasingARecordNeverListedLeavesTheList)
{
   InsertThree();
   ZandoNasFreeSession(AllocatedRecord());
   EXPECT_EQ((std::vector<zandoNasPluginSession *>{Third(), Second(), First()}), ListedSessions());
}

TEST_F(Registry, ReleasingABareRecord)
{
   ZandoNasFreeSession(ZandoNasNewSession());
   EXPECT_EQ(nullptr, gSessionHead);
}

// ---------------------------------------------------------------------------
// The magic assertion: a session ID that does not lead to a live record stops
// the process at whichever entry point it reaches, before anything is used or
// released.

struct EntryCase {
   const char *name;
   const char *function;  // the one the report names
   void (*call)(zandoNasPluginSession *s);
};

void
ExecStatX(zandoNasPluginSession *s)
{
   VixDiskLibNasPluginStatXResult result{};
   char fileName[] = "/mnt/ds1/disk.img";
   VixDiskLibNasPluginStatXParams params{};
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
   params.common.result = &result.common;
   params.fileName = fileName;
   ZandoNasPlugin.ExecPrimitive(IdOf(s), &params.common);
}

const EntryCase kEntryCases[] = {
   {"Release", "ZandoNasFreeSession", ZandoNasFreeSession},
   {"EndSession", "ZandoNasFreeSession", [](zandoNasPluginSession *s) { (void)ZandoNasPlugin.EndSession(IdOf(s)); }},
   {"SupportStatus", "ZandoNas_SupportStatus",
    [](zandoNasPluginSession *s) { (void)ZandoNasPlugin.SupportStatus(IdOf(s), VIXDISKLIB_NASPLUGIN_PRIM_STATX); }},
   {"ExecPrimitive", "ZandoNas_ExecPrimitive", ExecStatX},
};

enum class NotLive { kWrongMagic, kClearedMagic, kEnded };

struct NotLiveCase {
   const char *name;
   NotLive how;
};

const NotLiveCase kNotLiveCases[] = {
   {"WrongMagic", NotLive::kWrongMagic},
   {"ClearedMagic", NotLive::kClearedMagic},
   {"Ended", NotLive::kEnded},  // the destructor ran, the storage is still there
};

// Failures name the case, not its bytes.
void
PrintTo(const EntryCase &c, std::ostream *os)
{
   *os << c.name;
}
void
PrintTo(const NotLiveCase &c, std::ostream *os)
{
   *os << c.name;
}

class DeadSessionDeathTest : public Registry, public testing::WithParamInterface<std::tuple<EntryCase, NotLiveCase>> {
protected:
   /* A record that is not live, listed unless it was ended. */
   zandoNasPluginSession *NotLiveRecord(NotLive how)
   {
      if (how == NotLive::kEnded) {
         auto *s = ::new (endedStorage_) zandoNasPluginSession();
         s->~zandoNasPluginSession();
         return s;
      }
      records_[0].magic = how == NotLive::kWrongMagic ? ZANDO_SESSION_MAGIC + 1 : 0;
      ZandoNasInsertSession(&records_[0]);
      return &records_[0];
   }

   alignas(zandoNasPluginSession) unsigned char endedStorage_[sizeof(zandoNasPluginSession)] = {};
};

std::string
DeadSessionName(const testing::TestParamInfo<std::tuple<EntryCase, NotLiveCase>> &param)
{
   return std::string(std::get<0>(param.param).name) + std::get<1>(param.param).name;
}

TEST_P(DeadSessionDeathTest, StopsTheProcessWithTheAssertionReport)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   const EntryCase &entry = std::get<0>(GetParam());
   zandoNasPluginSession *s = NotLiveRecord(std::get<1>(GetParam()).how);
   const std::vector<zandoNasPluginSession *> listed = ListedSessions();
   EXPECT_DEATH(entry.call(s),
                std::string(entry.function) + ": Assertion `session->magic == 0x1A5B6C7E9F193832LL' failed");
   // The process that survived still has the record listed as before: nothing was released.
   EXPECT_EQ(listed, ListedSessions());
}

INSTANTIATE_TEST_SUITE_P(Table, DeadSessionDeathTest,
                         testing::Combine(testing::ValuesIn(kEntryCases), testing::ValuesIn(kNotLiveCases)),
                         DeadSessionName);

// ---------------------------------------------------------------------------
// The last Done reports the sessions still listed.

std::vector<std::pair<char, std::string>> gCalls;  // 'L', 'W' or 'P', formatted
bool gLockHeldAtPanic = false;

std::string
Format(const char *fmt, va_list args)
{
   char line[512];
   if (vsnprintf(line, sizeof line, fmt, args) < 0) {
      return "(unformattable: " + std::string(fmt) + ")";
   }
   return line;
}

void
RecordLog(const char *fmt, va_list args)
{
   gCalls.emplace_back('L', Format(fmt, args));
}
void
RecordWarning(const char *fmt, va_list args)
{
   gCalls.emplace_back('W', Format(fmt, args));
}
void
RecordPanic(const char *fmt, va_list args)
{
   gCalls.emplace_back('P', Format(fmt, args));
   int rc = pthread_mutex_trylock(&gSessionListLock);
   gLockHeldAtPanic = rc == EBUSY;
   if (rc == 0) {
      pthread_mutex_unlock(&gSessionListLock);
   }
}

std::string
ActiveLine(zandoNasPluginSession *s)
{
   char line[128];
   (void)snprintf(line, sizeof line, "ZandolinNasPlugin: Session %p is active. \n", static_cast<void *>(s));
   return line;
}

class LastDone : public Registry {
protected:
   void SetUp() override
   {
      Registry::SetUp();
      gCalls.clear();
      gLockHeldAtPanic = false;
      ASSERT_EQ(VIX_OK, ZandoNasPlugin.diskLibPlugin.Init(RecordLog, RecordWarning, RecordPanic));
   }
};

TEST_F(LastDone, WarnsNewestFirstThenPanicsOnceUnderTheLock)
{
   InsertThree();
   ZandoNasPlugin.diskLibPlugin.Done();
   std::vector<std::pair<char, std::string>> expected = {
      {'W', ActiveLine(Third())},
      {'W', ActiveLine(Second())},
      {'W', ActiveLine(First())},
      {'P', "ZandolinNasPlugin: Some sessions are still active."},
   };
   EXPECT_EQ(expected, gCalls);
   EXPECT_TRUE(gLockHeldAtPanic);
   // Done releases nothing.
   EXPECT_EQ((std::vector<zandoNasPluginSession *>{Third(), Second(), First()}), ListedSessions());
}

TEST_F(LastDone, OnlyTheDoneThatReachesZeroReports)
{
   ASSERT_EQ(VIX_OK, ZandoNasPlugin.diskLibPlugin.Init(RecordLog, RecordWarning, RecordPanic));
   ZandoNasInsertSession(First());
   ZandoNasPlugin.diskLibPlugin.Done();
   EXPECT_TRUE(gCalls.empty());
   ZandoNasPlugin.diskLibPlugin.Done();
   std::vector<std::pair<char, std::string>> expected = {
      {'W', ActiveLine(First())},
      {'P', "ZandolinNasPlugin: Some sessions are still active."},
   };
   EXPECT_EQ(expected, gCalls);
}

TEST_F(LastDone, NoSessionsNoWarningNoPanic)
{
   ZandoNasPlugin.diskLibPlugin.Done();
   EXPECT_TRUE(gCalls.empty());
}

}  // namespace
