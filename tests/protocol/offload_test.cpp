/*
 * The offload extension's rules as every party reads them: the request
 * block's bytes, the chunk index of a request, and the 48-bit figures and
 * lazy-clone marker of the extended lookup, packed and read back.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "offload.h"

namespace {

// ---------------------------------------------------------------------------
// Offload request block.

TEST(RequestBlock, StartsAllZero)
{
   offload::RequestBlock block;
   // The zero buffer takes its size from kBlockSize, so the comparison alone would still pass if
   // that constant changed; the literal 8192 below pins it.
   std::vector<char> zero(offload::kBlockSize, 0);
   EXPECT_EQ(0, memcmp(zero.data(), block.bytes, offload::kBlockSize));
   EXPECT_EQ(8192u, sizeof block.bytes);
}

// A length and the four bytes it must become, most significant first: 46137344 is 0x02C00000,
// hence 02 C0 00 00. The row with four different bytes catches any swap.
struct ChunkLengthCase {
   const char *name;
   uint32_t length;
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
   // A new block is all zero, so a stray write into the flags or the path field shows here. The
   // ASSERT stops at the first bad byte instead of reporting thousands.
   for (size_t i = 4; i < offload::kBlockSize; i++) {
      ASSERT_EQ(0, block.bytes[i]) << "byte " << i;
   }
   // Decodes the table's bytes rather than the block's, so that matching mistakes in the writer
   // and the reader cannot cancel out.
   EXPECT_EQ(c.length, offload::ChunkLengthOf(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkLength, testing::ValuesIn(kChunkLengthCases),
                         zandonfs::test::CaseName<ChunkLengthCase>);

TEST(RequestBlock, FlagBytesAreAllOnesOrAllZeroes)
{
   offload::RequestBlock block;
   // Filling bytes 0 to 3 with ones shows whether setting the flags disturbs the length. The ninth
   // byte compared is the first of the path field and must stay zero.
   block.SetChunkLength(0xFFFFFFFF);
   block.SetSkipZeroes(true);
   EXPECT_EQ(0, memcmp("\xff\xff\xff\xff\x01\x01\x01\x01\x00", block.bytes, 9));
   // Clearing has to overwrite the ones written just before; it cannot rely on a fresh block.
   block.SetSkipZeroes(false);
   EXPECT_EQ(0, memcmp("\xff\xff\xff\xff\x00\x00\x00\x00\x00", block.bytes, 9));
}

struct FlagsCase {
   const char *name;
   unsigned char flags[4];
   bool skips;
};

// Only all four bytes 01 let zero regions be skipped.
const FlagsCase kFlagsCases[] = {
   {"AllOnes", {1, 1, 1, 1}, true},         // what the plug-in sends with skip-zeroes
   {"AllZeroes", {0, 0, 0, 0}, false},      // and without
   {"LastByteZero", {1, 1, 1, 0}, false},   // neither: a partial pattern never skips
   {"FirstByteZero", {0, 1, 1, 1}, false},  // neither
   {"OtherNonZero", {2, 2, 2, 2}, false},   // nor another value
};

class FlagBytes : public testing::TestWithParam<FlagsCase> {};

TEST_P(FlagBytes, SkipZeroesOnlyWhenAllAreOne)
{
   const FlagsCase &c = GetParam();
   // SkipsZeroes takes the start of the block, not of the flags: bytes 0 to 3 are the length and 4
   // to 7 the flags. Only eight bytes exist here, so it must not read beyond them.
   unsigned char block[8] = {0, 0, 0, 0, c.flags[0], c.flags[1], c.flags[2], c.flags[3]};
   EXPECT_EQ(c.skips, offload::SkipsZeroes(block));
}

INSTANTIATE_TEST_SUITE_P(Table, FlagBytes, testing::ValuesIn(kFlagsCases), zandonfs::test::CaseName<FlagsCase>);

TEST(RequestBlock, LongestSourcePathEndsAt1030WithNulAt1031)
{
   offload::RequestBlock block;
   // The path field starts at byte 8, so 1023 characters occupy bytes 8 to 1030 and the terminator
   // takes byte 1031.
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
   // With its terminator this path would need 1025 bytes, one more than the field holds. The
   // length must be checked before anything is written, or the earlier path would be lost.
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
   // "/v/b" ends at byte 11. A plain string copy would leave "/a-long-name" behind the new
   // terminator, so everything from byte 12 to the end of the field must be zero.
   for (size_t i = 8 + 4; i < 8 + offload::kPathFieldSize; i++) {
      ASSERT_EQ(0, block.bytes[i]) << "byte " << i;
   }
}

struct ArgsCase {
   const char *name;
   uint64_t offset;
   uint32_t index;
};

// A chunk is 2^27 bytes. Shifting right and left by 27 rounds down to a chunk start, so the last
// row is the highest start below 2^48, with index 2^21 - 1 = 2097151.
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
   // The offset field carries the chunk number, not a byte position, which would not fit in 32
   // bits from 4 GiB on. ChunkOffset must turn the number back into bytes.
   EXPECT_EQ(c.index, args.offset);
   EXPECT_EQ(c.offset, offload::ChunkOffset(c.index));
   EXPECT_EQ(0u, args.totalcount);
   EXPECT_EQ(8192u, args.data.data_len);
   // Compares pointers, not contents: the arguments refer to the block's own bytes, so the block
   // must outlive them.
   EXPECT_EQ(block.bytes, args.data.data_val);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestArgs, testing::ValuesIn(kArgsCases), zandonfs::test::CaseName<ArgsCase>);

// ---------------------------------------------------------------------------
// 48-bit figures and the lazy-clone marker.

struct FiguresCase {
   const char *name;
   uint32_t fileid, size, blocks, nlink;
   // The low half of fileid supplies bits 32 to 47 of the size, the high half those of the block
   // count. With fileid 0x00030001, size 16 becomes 0x100000010 and blocks 32 becomes 0x300000020.
   uint64_t size48, blocks48, allocated;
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
   // Blocks count 512 bytes each: 0x300000020 * 512 = 0x60000004000. Using the blocksize of 4096
   // set above would give eight times as much.
   EXPECT_EQ(c.allocated, offload::AllocatedBytes(a));
   EXPECT_EQ(c.lazy, offload::CanLazyClone(a));
}

TEST_P(Figures48, PackBackIntoFileidSizeAndBlocks)
{
   const FiguresCase &c = GetParam();
   fattr a{};
   // The reverse direction uses the same rows, so their 48-bit figures must stay below 2^48. The
   // marker is not involved, since only the two figures are passed in.
   offload::PackFigures(c.size48, c.blocks48, a);
   EXPECT_EQ(c.fileid, a.fileid);
   EXPECT_EQ(c.size, a.size);
   EXPECT_EQ(c.blocks, a.blocks);
}

INSTANTIATE_TEST_SUITE_P(Table, Figures48, testing::ValuesIn(kFiguresCases), zandonfs::test::CaseName<FiguresCase>);

}  // namespace
