/*
 * The pure rules: export-relative paths, the session timeout and its way
 * back to milliseconds, and the progress check driven as a chunked operation
 * drives it.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "offload.h"
#include "paths.h"
#include "primitives.h"
#include "session.h"

namespace {

// The uint64 operand keeps size products such as 1024 * kMiB in 64-bit arithmetic.
constexpr uint64 kMiB = uint64{1024} * 1024;

// ---------------------------------------------------------------------------
// Export-relative path.

struct RelativeCase {
   const char *name;
   const char *mountPoint;
   const char *fileName;
   const char *expected;  // null: not on the datastore
};

// A name belongs when it begins with the whole mount point and the match ends at a separator or at
// the end of the name. So "/mnt/ds10/f" is refused for "/mnt/ds1" although its first eight
// characters match. Only one separator is dropped, which is why "//a" leaves "/a". An empty result
// means the mount point itself, and must stay distinct from null.
const RelativeCase kRelativeCases[] = {
   {"UnderMountPoint", "/mnt/ds1", "/mnt/ds1/vm/a.img", "vm/a.img"},
   {"EqualToMountPoint", "/mnt/ds1", "/mnt/ds1", ""},
   {"RepeatedSeparatorKept", "/mnt/ds1", "/mnt/ds1//a", "/a"},
   {"ProperPrefixOfMountPoint", "/mnt/ds1", "/mnt/ds", nullptr},
   {"LongerSiblingDatastore", "/mnt/ds1", "/mnt/ds10/f", nullptr},
   {"OtherDatastore", "/mnt/ds1", "/mnt/ds2/f", nullptr},
   {"TrailingSlashMountPoint", "/mnt/ds1/", "/mnt/ds1/f", "f"},
   {"TrailingSlashMountPointItself", "/mnt/ds1/", "/mnt/ds1/", ""},
   {"TrailingSlashMountPointWithoutSlash", "/mnt/ds1/", "/mnt/ds1", nullptr},
   {"EmptyMountPointSkipsOneCharacter", "", "/a/b", "a/b"},
   {"EmptyMountPointEmptyName", "", "", ""},
};

class ExportRelativePath : public testing::TestWithParam<RelativeCase> {};

TEST_P(ExportRelativePath, FollowsTheRule)
{
   const RelativeCase &c = GetParam();
   zandoNasPluginSession session{};
   // The session takes ownership of a heap copy, as the table holds string literals.
   session.localMountPoint.reset(strdup(c.mountPoint));
   // The length is stored beside the string, so the two must be set together.
   session.localMPLen = static_cast<int>(strlen(c.mountPoint));
   const char *rel = ZandoNasExportRelativePath(&session, c.fileName);
   if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, rel) << "got \"" << rel << "\"";
   } else {
      // ASSERT stops here on null; the string comparison and pointer arithmetic below need a real
      // pointer.
      ASSERT_NE(nullptr, rel);
      EXPECT_STREQ(c.expected, rel);
      // The relative path is a suffix of the host's name, not a copy.
      EXPECT_EQ(c.fileName + strlen(c.fileName) - strlen(c.expected), rel);
   }
}

INSTANTIATE_TEST_SUITE_P(Table, ExportRelativePath, testing::ValuesIn(kRelativeCases),
                         zandonfs::test::CaseName<RelativeCase>);

TEST(ExportRelativePathNull, NullNameIsNotOnTheDatastore)
{
   zandoNasPluginSession session{};
   session.localMountPoint.reset(strdup("/mnt/ds1"));
   session.localMPLen = 8;
   EXPECT_EQ(nullptr, ZandoNasExportRelativePath(&session, nullptr));
}

// ---------------------------------------------------------------------------
// Session timeout and back.

struct TimeoutCase {
   const char *name;
   // False passes a null parameter block, which is a different case from a block whose timeoutMS
   // is 0.
   bool params;
   uint64 timeoutMS;
   long sec, usec;
};

// Whole seconds go to sec and the remaining milliseconds, times 1000, to usec: 1500 gives 1 and
// 500000. Only a null block selects the ten-second default; an explicit 0 stays 0.
const TimeoutCase kTimeoutCases[] = {
   {"NoParamsIsTenSeconds", false, 0, 10, 0}, {"Ms1500", true, 1500, 1, 500000}, {"Ms999", true, 999, 0, 999000},
   {"ZeroIsZeroNotDefault", true, 0, 0, 0},   {"Ms25000", true, 25000, 25, 0},
};

class SessionTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(SessionTimeout, SplitsMilliseconds)
{
   const TimeoutCase &c = GetParam();
   VixDiskLibNasPluginSessionParams p{};
   p.timeoutMS = c.timeoutMS;
   struct timeval tv = ZandoNasSessionTimeout(c.params ? &p : nullptr);
   // The widths of the timeval fields differ between platforms, so both are brought to long before
   // comparing.
   EXPECT_EQ(c.sec, static_cast<long>(tv.tv_sec));
   EXPECT_EQ(c.usec, static_cast<long>(tv.tv_usec));
}

INSTANTIATE_TEST_SUITE_P(Table, SessionTimeout, testing::ValuesIn(kTimeoutCases),
                         zandonfs::test::CaseName<TimeoutCase>);

struct BackCase {
   const char *name;
   long sec, usec;
   uint64 ms;
};

// The result is sec * 1000 plus usec / 1000 rounded down, so 999999 microseconds give 999. The
// last row exceeds 2147483647, so a product computed in a signed 32-bit integer would overflow.
const BackCase kBackCases[] = {
   {"TwoAndAHalfSeconds", 2, 500000, 2500},
   {"TenSeconds", 10, 0, 10000},
   {"TruncatesMicroseconds", 0, 999999, 999},
   {"Zero", 0, 0, 0},
   {"BeyondThirtyTwoBitMilliseconds", 2147484, 0, 2147484000ull},
};

class TimeoutBack : public testing::TestWithParam<BackCase> {};

TEST_P(TimeoutBack, GivesWholeMilliseconds)
{
   const BackCase &c = GetParam();
   struct timeval tv;
   tv.tv_sec = static_cast<decltype(tv.tv_sec)>(c.sec);
   tv.tv_usec = static_cast<decltype(tv.tv_usec)>(c.usec);
   EXPECT_EQ(c.ms, ZandoNasTimeoutMS(tv));
}

INSTANTIATE_TEST_SUITE_P(Table, TimeoutBack, testing::ValuesIn(kBackCases), zandonfs::test::CaseName<BackCase>);

// ---------------------------------------------------------------------------
// Progress, driven the way a chunked clone or reservation drives it.

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the fields follow the table's columns
struct ProgressCase {
   const char *name;
   uint64 size;
   // The least number of bytes between two reports; 0 turns reporting off.
   uint64 updateBytes;
   bool lazy;        // one request, then only the final check
   size_t cancelAt;  // the callback answers false at this call (1-based); 0 never
   // Bytes newly done at each callback, not running totals.
   std::vector<uint64> reports;
   int chunksSent;
   bool cancelled;
};

// These numbers assume chunks of 128 MiB. For 300 MiB with a step of 100, the checks come at 0,
// 128, 256 and 300: the first has no progress, the next two each report 128, and the last 44 fall
// below the step and go unreported. A step equal to the progress does report, as the one-chunk row
// shows.
const ProgressCase kProgressCases[] = {
   {"S300MiBStep100MiB", 300 * kMiB, 100 * kMiB, false, 0, {128 * kMiB, 128 * kMiB}, 3, false},
   {"S200MiBStep1", 200 * kMiB, 1, false, 0, {128 * kMiB, 72 * kMiB}, 2, false},
   {"S1024MiBStep512MiB", 1024 * kMiB, 512 * kMiB, false, 0, {512 * kMiB, 512 * kMiB}, 8, false},
   {"S1024MiBLazyStep512MiB", 1024 * kMiB, 512 * kMiB, true, 0, {1024 * kMiB}, 1, false},
   {"StepZeroNeverCallsNorCancels", 300 * kMiB, 0, false, 1, {}, 3, false},
   {"SizeZeroNoChunkNoCall", 0, 1, false, 1, {}, 0, false},
   {"OneChunkReportsAtTheEnd", 128 * kMiB, 128 * kMiB, false, 0, {128 * kMiB}, 1, false},
   {"CancelBeforeSecondChunk", 300 * kMiB, 1, false, 1, {128 * kMiB}, 1, true},
   {"FalseAtTheEndIsIgnored", 200 * kMiB, 1, false, 2, {128 * kMiB, 72 * kMiB}, 2, false},
   {"RemainderBelowStepUnreported", 129 * kMiB, 2 * kMiB, false, 0, {128 * kMiB}, 2, false},
};

// Ties the record handed to the code under test to the log of its callbacks. The record's private_
// points back to this object, so a run must stay at one address while it is in use.
struct ProgressRun {
   VixDiskLibNasPluginProgressRecord record{};
   std::vector<uint64> reports;
   size_t cancelAt = 0;
};

Bool
RecordReport(VixDiskLibNasPluginProgressRecord *record)
{
   auto *run = static_cast<ProgressRun *>(record->private_);
   run->reports.push_back(record->progressBytes);
   // The size is taken after the push, so cancelAt counts from 1, and 0 can never match.
   return run->reports.size() == run->cancelAt ? FALSE : TRUE;
}

class ProgressRule : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressRule, ReportsOnChunkBoundariesAndAtTheEnd)
{
   const ProgressCase &c = GetParam();
   ProgressRun run;
   run.record.private_ = &run;
   run.record.updateBytes = c.updateBytes;
   run.record.callback = RecordReport;
   run.cancelAt = c.cancelAt;
   VixDiskLibNasPluginCommonParams common{};
   common.progressRecord = &run.record;

   // The caller keeps this position between checks; the progress check compares against it and
   // moves it when it reports.
   uint64 lastReported = 0;
   int chunks = 0;
   bool cancelled = false;
   if (c.lazy) {
      chunks = 1;
   } else {
      // The check comes before each chunk and covers the bytes already done, so a refusal at 128
      // MiB stops the second chunk and leaves the count at 1.
      for (uint64 offset = 0; offset < c.size; offset += offload::kChunkSize) {
         if (!ZandoNasUpdateProgress(&common, offset, &lastReported)) {
            cancelled = true;
            break;
         }
         chunks++;
      }
   }
   if (!cancelled) {
      // The closing check reports what remains if it reaches the step. Its answer is dropped
      // because the work is already complete, and a cancelled run skips it.
      ZandoNasUpdateProgress(&common, c.size, &lastReported);
   }

   EXPECT_EQ(c.reports, run.reports);
   EXPECT_EQ(c.chunksSent, chunks);
   EXPECT_EQ(c.cancelled, cancelled);
   EXPECT_EQ(&run, run.record.private_) << "the host's context was written";
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, ProgressRule, testing::ValuesIn(kProgressCases),
                         zandonfs::test::CaseName<ProgressCase>);

// Progress below the step must leave the position alone, or many small advances would never add up
// to a report.
TEST(ProgressCheck, AdvancesOnlyWhenItCallsBack)
{
   ProgressRun run;
   run.record.private_ = &run;
   run.record.updateBytes = 100;
   run.record.callback = RecordReport;
   VixDiskLibNasPluginCommonParams common{};
   common.progressRecord = &run.record;
   uint64 last = 0;
   // 99 is one byte short of the step, so no callback is made and the position stays at 0.
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 99, &last));
   EXPECT_EQ(0u, last);
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 150, &last));
   EXPECT_EQ(150u, last);
   EXPECT_EQ(150u, run.record.progressBytes);
   // updateBytes is read afresh at every check.
   run.record.updateBytes = 10;
   // The advance is 160 - 150 = 10, which meets the new step of 10 but would not have met the old
   // one of 100.
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 160, &last));
   EXPECT_EQ((std::vector<uint64>{150, 10}), run.reports);
}

}  // namespace
