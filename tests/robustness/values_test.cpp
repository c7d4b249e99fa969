/*
 * Values outside what the plug-in knows, from the host and from the wire: a
 * primitive ID no primitive has, clone flags with bits above the known
 * ones, NFS and MOUNT statuses outside their enumerations.  Each is read as
 * a number (run under the sanitizers: no value is loaded as an enumeration
 * it is not part of).
 */
#include "session_fixture.h"

#include <string.h>

#include <fstream>
#include <iterator>

#include "case_name.h"

namespace zandonfs::test {
namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error,
// so a missing destination shows up as a failed comparison with the expected contents.
std::string
Contents(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ValuesTest : public SessionTest {
protected:
   // Faults have to come in with the options, since the appliance is created from them. The source
   // file is written before the session opens, and the log and journal are cleared last, so the
   // tests see only what their own request causes. A failed ASSERT leaves only this function: a
   // test body that calls it must check HasFatalFailure itself.
   void StartWithSession(ApplianceOptions options = {})
   {
      StartAppliance(std::move(options));
      WriteFile(App().Dir("/vol1") + "/src", std::string(5000, 's'));
      id_ = Open();
      ASSERT_NE(id_, 0u);
      LogRecorder::Clear();
      App().ClearJournal();
   }
   SessionID id_ = 0;
};

/* ---------------------------------------------------------------------------
 * From the host.
 */

struct PrimitiveCase {
   const char *name;
   uint32 id;
};

class UnknownPrimitive : public ValuesTest, public ::testing::WithParamInterface<PrimitiveCase> {
protected:
   // The base SetUp comes first because it creates the host that Open needs. A fatal failure in
   // here keeps googletest from running the test body.
   void SetUp() override
   {
      ValuesTest::SetUp();
      StartWithSession();
   }
};

TEST_P(UnknownPrimitive, TheSupportQueryAnswersNotSupported)
{
   // The 32 bits as a C host passes them, whatever the enumeration holds.
   auto support = reinterpret_cast<VixError (*)(VixDiskLibNasPluginSessionID, uint32)>(host_->Nas()->SupportStatus);
   EXPECT_EQ(support(id_, GetParam().id), VIX_E_NOT_SUPPORTED) << LogRecorder::Dump();
}

TEST_P(UnknownPrimitive, TheDispatchStoresNotSupportedAndSendsNothing)
{
   VixDiskLibNasPluginStatXResult result{};
   // Seeded with a value that is not the expected one, so the check below proves that the dispatch
   // stored a status.
   result.common.status = 0xFFFFFFFF;
   VixDiskLibNasPluginStatXParams params{};
   std::string name = HostName("src");
   const uint32 raw = GetParam().id;
   // Copied as bytes because converting a number such as 0xFFFFFFFF to the enumeration could be
   // undefined behaviour, which the sanitizers would report.
   memcpy(&params.common.primitiveID, &raw, sizeof raw);
   params.common.result = &result.common;
   params.fileName = &name[0];
   host_->Nas()->ExecPrimitive(id_, &params.common);
   EXPECT_EQ(result.common.status, VIX_E_NOT_SUPPORTED);
   // A StatX that ran would have to look up "src" first, so an empty list shows that the request
   // stopped before that.
   EXPECT_TRUE(Requests("xlookup").empty()) << JournalDump();
}

// The memcpy above writes four bytes over the field, and the cast of SupportStatus passes a uint32
// in its place; both need this size.
static_assert(sizeof(VixDiskLibNasPluginPrimitiveID) == sizeof(uint32), "a primitive ID travels as 32 bits");

INSTANTIATE_TEST_SUITE_P(Ids, UnknownPrimitive,
                         ::testing::Values(PrimitiveCase{"Zero", 0}, PrimitiveCase{"HighBit", 0x80000000u},
                                           PrimitiveCase{"AllBits", 0xFFFFFFFFu},
                                           PrimitiveCase{"StatXWithTheHighBit", 0xCE415333u}),
                         CaseName<PrimitiveCase>);

struct FlagsCase {
   const char *name;
   uint32 flags;
   bool dstExists;  // a destination there before the clone
   VixError expected;
};

class UnknownCloneFlags : public ValuesTest, public ::testing::WithParamInterface<FlagsCase> {
protected:
   void SetUp() override
   {
      ValuesTest::SetUp();
      StartWithSession();
   }
};

TEST_P(UnknownCloneFlags, AreIgnoredAndTheKnownOnesStillCount)
{
   const FlagsCase &c = GetParam();
   const std::string dst = App().Dir("/vol1") + "/dst";
   if (c.dstExists) {
      WriteFile(dst, "keep me");
   }
   EXPECT_EQ(host_->Clone(id_, HostName("src"), HostName("dst"), c.flags), c.expected) << LogRecorder::Dump();
   // The old contents survive only where a destination existed and the clone was refused.
   // GuardedAmongUnknownBits therefore expects "keep me", while Bit5, with no destination and
   // VIX_OK, expects the source's 5000 bytes.
   EXPECT_EQ(Contents(dst), c.dstExists && c.expected != VIX_OK ? "keep me" : std::string(5000, 's'));
}

// 0xFFFFFFE0 sets bits 5 to 31 and leaves the five low bits clear; 0xFFFFFFE1 adds bit 0, the
// guarded one.
INSTANTIATE_TEST_SUITE_P(
   Flags, UnknownCloneFlags,
   ::testing::Values(FlagsCase{"Bit5", 0x20u, false, VIX_OK}, FlagsCase{"Bit16", 0x10000u, false, VIX_OK},
                     FlagsCase{"HighBit", 0x80000000u, false, VIX_OK},
                     FlagsCase{"EveryUnknownBit", 0xFFFFFFE0u, false, VIX_OK},
                     // The guarded bit among unknown ones still refuses an existing destination.
                     FlagsCase{"GuardedAmongUnknownBits", 0xFFFFFFE1u, true, VIX_E_FILE_ALREADY_EXISTS}),
   CaseName<FlagsCase>);

/* ---------------------------------------------------------------------------
 * From the wire: the appliance answers a status no enumeration holds.
 */

enum class Op { Start, StatX, Reserve, Clone };

struct WireCase {
   const char *name;
   std::string fault;
   Op op;
   VixError expected;  // the translation's catch-all for the status
   std::string line;   // a line that must be logged ("" for none checked)
};

class UnknownStatus : public ValuesTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(UnknownStatus, GetsTheCatchAllCode)
{
   const WireCase &c = GetParam();
   ApplianceOptions options;
   options.faults = {c.fault};
   VixError err = VIX_OK;
   // The mount fault must hit the very call under test, so Start runs on a bare appliance;
   // StartWithSession would already fail in its own Open.
   if (c.op == Op::Start) {
      StartAppliance(options);
      SessionID id = 0xDEADBEEF;
      err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, 2000);
      EXPECT_EQ(id, 0u);
   } else {
      StartWithSession(options);
      // The ASSERT inside StartWithSession returned only from that function; without this check
      // the request would go out with session ID 0.
      if (HasFatalFailure()) {
         return;
      }
      if (c.op == Op::StatX) {
         err = host_->Stat(id_, HostName("src")).status;
      } else if (c.op == Op::Reserve) {
         err = host_->Reserve(id_, HostName("src"));
      } else {
         // The destination does not exist yet, so the clone sends a create before it copies; that
         // lets one operation serve both the Create and the Copy fault.
         err = host_->Clone(id_, HostName("src"), HostName("dst"), 0);
      }
   }
   EXPECT_EQ(err, c.expected) << LogRecorder::Dump();
   if (!c.line.empty()) {
      EXPECT_TRUE(LogRecorder::HasLog(c.line)) << LogRecorder::Dump();
   }
}

// The raw number must reach the log unchanged while the returned code is the general one:
// Lookup12345 makes Stat return VIX_E_FILE_ERROR and log NFS=12345. Statuses of the mount call end
// in VIX_E_OBJECT_NOT_FOUND instead.
INSTANTIATE_TEST_SUITE_P(
   Statuses, UnknownStatus,
   ::testing::Values(
      WireCase{"Lookup12345", "xlookup=status=12345", Op::StatX, VIX_E_FILE_ERROR,
               "ZandolinNasPlugin: Failed to lookup FD for src (create=FALSE, guarded=FALSE). Error 7 (RPC=0 "
               "NFS=12345). \n"},
      WireCase{"LookupJustPastTheKnownRange", "xlookup=status=128", Op::StatX, VIX_E_FILE_ERROR, ""},
      WireCase{"LookupAllBits", "xlookup=status=0xFFFFFFFF", Op::StatX, VIX_E_FILE_ERROR, ""},
      WireCase{"ZeroFill12345", "writezero=status=12345", Op::Reserve, VIX_E_FILE_ERROR,
               "ZandolinNasPlugin: Failed write to '/mnt/ds1/src', offset 0. Error (RPC=0 NFS=12345).\n"},
      WireCase{"Copy12345", "copy=status=12345", Op::Clone, VIX_E_FILE_ERROR,
               "ZandolinNasPlugin: Failed write to /mnt/ds1/dst, offset 0. Error (RPC=0 NFS=12345). \n"},
      WireCase{"Create12345", "create=status=12345", Op::Clone, VIX_E_FILE_ERROR,
               "ZandolinNasPlugin: Failed to create for dst. Error (RPC=0 NFS=12345). \n"},
      WireCase{"Mount12345", "mnt=status=12345", Op::Start, VIX_E_OBJECT_NOT_FOUND,
               "ZandolinNasPlugin: could not mount /vol1 on host 127.0.0.1; status: (RPC=0 NFS=12345).\n"},
      WireCase{"MountAllBits", "mnt=status=0xFFFFFFFF", Op::Start, VIX_E_OBJECT_NOT_FOUND, ""}),
   CaseName<WireCase>);

}  // namespace
}  // namespace zandonfs::test
