/*
 * The pure rules: export-relative paths, the session timeout and its way
 * back to milliseconds, the progress check driven as a chunked operation
 * drives it, the offload request block and the 48-bit figures.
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

constexpr uint64 kMiB = uint64{1024} * 1024;

// ---------------------------------------------------------------------------
// Export-relative path.

struct RelativeCase {
   const char *name;
   const char *mountPoint;
   const char *fileName;
   const char *expected;  // null: not on the datastore
};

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
   session.localMountPoint.reset(strdup(c.mountPoint));
   session.localMPLen = static_cast<int>(strlen(c.mountPoint));
   const char *rel = ZandoNasExportRelativePath(&session, c.fileName);
   if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, rel) << "got \"" << rel << "\"";
   } else {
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
   bool params;
   uint64 timeoutMS;
   long sec, usec;
};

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
   uint64 updateBytes;
   bool lazy;        // one request, then only the final check
   size_t cancelAt;  // the callback answers false at this call (1-based); 0 never
   std::vector<uint64> reports;
   int chunksSent;
   bool cancelled;
};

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

   uint64 lastReported = 0;
   int chunks = 0;
   bool cancelled = false;
   if (c.lazy) {
      chunks = 1;
   } else {
      for (uint64 offset = 0; offset < c.size; offset += offload::kChunkSize) {
         if (!ZandoNasUpdateProgress(&common, offset, &lastReported)) {
            cancelled = true;
            break;
         }
         chunks++;
      }
   }
   if (!cancelled) {
      ZandoNasUpdateProgress(&common, c.size, &lastReported);
   }

   EXPECT_EQ(c.reports, run.reports);
   EXPECT_EQ(c.chunksSent, chunks);
   EXPECT_EQ(c.cancelled, cancelled);
   EXPECT_EQ(&run, run.record.private_) << "the host's context was written";
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, ProgressRule, testing::ValuesIn(kProgressCases),
                         zandonfs::test::CaseName<ProgressCase>);

TEST(ProgressCheck, AdvancesOnlyWhenItCallsBack)
{
   ProgressRun run;
   run.record.private_ = &run;
   run.record.updateBytes = 100;
   run.record.callback = RecordReport;
   VixDiskLibNasPluginCommonParams common{};
   common.progressRecord = &run.record;
   uint64 last = 0;
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 99, &last));
   EXPECT_EQ(0u, last);
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 150, &last));
   EXPECT_EQ(150u, last);
   EXPECT_EQ(150u, run.record.progressBytes);
   // updateBytes is read afresh at every check.
   run.record.updateBytes = 10;
   EXPECT_TRUE(ZandoNasUpdateProgress(&common, 160, &last));
   EXPECT_EQ((std::vector<uint64>{150, 10}), run.reports);
}

// ---------------------------------------------------------------------------
// Offload request block.

TEST(RequestBlock, StartsAllZero)
{
   offload::RequestBlock block;
   std::vector<char> zero(offload::kBlockSize, 0);
   EXPECT_EQ(0, memcmp(zero.data(), block.bytes, offload::kBlockSize));
   EXPECT_EQ(8192u, sizeof block.bytes);
}

struct ChunkLengthCase {
   const char *name;
   uint32 length;
   unsigned char bytes[4];
};

const ChunkLengthCase kChunkLengthCases[] = {
   {"FullChunk", 134217728, {0x08, 0x00, 0x00, 0x00}},
   {"Remainder44MiB", 46137344, {0x02, 0xC0, 0x00, 0x00}},
   {"OneByte", 1, {0x00, 0x00, 0x00, 0x01}},
   {"AllBytesDistinct", 0x01020304, {0x01, 0x02, 0x03, 0x04}},
};

class ChunkLength : public testing::TestWithParam<ChunkLengthCase> {};

TEST_P(ChunkLength, IsBigEndianInBytes0To3)
{
   const ChunkLengthCase &c = GetParam();
   offload::RequestBlock block;
   block.SetChunkLength(c.length);
   EXPECT_EQ(0, memcmp(c.bytes, block.bytes, 4));
   for (size_t i = 4; i < offload::kBlockSize; i++) {
      ASSERT_EQ(0, block.bytes[i]) << "byte " << i;
   }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkLength, testing::ValuesIn(kChunkLengthCases),
                         zandonfs::test::CaseName<ChunkLengthCase>);

TEST(RequestBlock, FlagBytesAreAllOnesOrAllZeroes)
{
   offload::RequestBlock block;
   block.SetChunkLength(0xFFFFFFFF);
   block.SetSkipZeroes(true);
   EXPECT_EQ(0, memcmp("\xff\xff\xff\xff\x01\x01\x01\x01\x00", block.bytes, 9));
   block.SetSkipZeroes(false);
   EXPECT_EQ(0, memcmp("\xff\xff\xff\xff\x00\x00\x00\x00\x00", block.bytes, 9));
}

TEST(RequestBlock, LongestSourcePathEndsAt1030WithNulAt1031)
{
   offload::RequestBlock block;
   std::string path(1023, 'p');
   path[0] = '/';
   ASSERT_TRUE(block.SetSourcePath(path.c_str()));
   EXPECT_EQ(0, memcmp(path.data(), block.bytes + 8, 1023));
   EXPECT_EQ('p', block.bytes[1030]);
   EXPECT_EQ(0, block.bytes[1031]);
   for (size_t i = 0; i < 8; i++) {
      EXPECT_EQ(0, block.bytes[i]) << "byte " << i;
   }
   for (size_t i = 1031; i < offload::kBlockSize; i++) {
      ASSERT_EQ(0, block.bytes[i]) << "byte " << i;
   }
}

TEST(RequestBlock, PathOf1024CharactersIsRefusedAndLeavesTheBlock)
{
   offload::RequestBlock block;
   ASSERT_TRUE(block.SetSourcePath("/vol1/a"));
   std::string path(1024, 'p');
   EXPECT_FALSE(block.SetSourcePath(path.c_str()));
   EXPECT_STREQ("/vol1/a", block.bytes + 8);
}

TEST(RequestBlock, ShorterPathClearsTheRestOfTheField)
{
   offload::RequestBlock block;
   ASSERT_TRUE(block.SetSourcePath("/vol1/a-long-name"));
   ASSERT_TRUE(block.SetSourcePath("/v/b"));
   EXPECT_STREQ("/v/b", block.bytes + 8);
   for (size_t i = 8 + 4; i < 8 + offload::kPathFieldSize; i++) {
      ASSERT_EQ(0, block.bytes[i]) << "byte " << i;
   }
}

struct ArgsCase {
   const char *name;
   uint64 offset;
   uint32 index;
};

const ArgsCase kArgsCases[] = {
   {"FirstChunk", 0, 0},
   {"SecondChunk", 134217728, 1},
   {"ThirdChunk", 268435456, 2},
   {"LastChunkOfLargest48BitSize", (((1ull << 48) - 1) >> 27) << 27, 2097151},
};

class RequestArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(RequestArgs, CarryTheChunkIndexAndTheWholeBlock)
{
   const ArgsCase &c = GetParam();
   nfs_fh fh;
   memset(fh.data, 0xAB, sizeof fh.data);
   offload::RequestBlock block;
   writeargs args = offload::RequestArgs(fh, c.offset, block);
   EXPECT_EQ(0, memcmp(fh.data, args.file.data, sizeof fh.data));
   EXPECT_EQ(0u, args.beginoffset);
   EXPECT_EQ(c.index, args.offset);
   EXPECT_EQ(0u, args.totalcount);
   EXPECT_EQ(8192u, args.data.data_len);
   EXPECT_EQ(block.bytes, args.data.data_val);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestArgs, testing::ValuesIn(kArgsCases), zandonfs::test::CaseName<ArgsCase>);

// ---------------------------------------------------------------------------
// 48-bit figures and the lazy-clone marker.

struct FiguresCase {
   const char *name;
   uint32 fileid, size, blocks, nlink;
   uint64 size48, blocks48, allocated;
   bool lazy;
};

const FiguresCase kFiguresCases[] = {
   {"WorkedExample", 0x00030001, 16, 32, 1, 0x100000010ull, 0x300000020ull, 0x60000004000ull, false},
   {"Largest", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x9123683E, (1ull << 48) - 1, (1ull << 48) - 1,
    ((1ull << 48) - 1) * 512, true},
   {"SmallFileMarker", 0, 4096, 8, 0x9123683E, 4096, 8, 4096, true},
   {"MarkerPlusOneIsNone", 0, 0, 0, 0x9123683F, 0, 0, 0, false},
};

class Figures48 : public testing::TestWithParam<FiguresCase> {};

TEST_P(Figures48, ComeFromFileidSizeBlocksAndNlink)
{
   const FiguresCase &c = GetParam();
   fattr a{};
   a.fileid = c.fileid;
   a.size = c.size;
   a.blocks = c.blocks;
   a.nlink = c.nlink;
   a.blocksize = 4096;  // never the block unit
   EXPECT_EQ(c.size48, offload::Size48(a));
   EXPECT_EQ(c.blocks48, offload::Blocks48(a));
   EXPECT_EQ(c.allocated, offload::AllocatedBytes(a));
   EXPECT_EQ(c.lazy, offload::CanLazyClone(a));
}

INSTANTIATE_TEST_SUITE_P(Table, Figures48, testing::ValuesIn(kFiguresCases), zandonfs::test::CaseName<FiguresCase>);

}  // namespace
