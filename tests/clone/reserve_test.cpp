/*
 * Space reservation end to end: one zero-fill request per 128 MiB chunk of
 * the file's own length, and every way it ends early.
 */
#include <sys/stat.h>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

struct ChunkCase {
   const char *name;
   uint64_t size;
};

using ReserveSpace = CloneEnv;

class ReserveChunks : public CloneEnv, public ::testing::WithParamInterface<ChunkCase> {};

// A file of 128 MiB and one byte expects two requests, of 134217728 bytes and of 1 byte.
TEST_P(ReserveChunks, SendsOneZeroFillPerChunkAndAllocatesTheFile)
{
   const uint64_t size = GetParam().size;
   StartAppliance();
   MakeSparseFile(Disk("disk.img"), size);
   ASSERT_EQ(Host().Reserve(Session(), Local("disk.img")), VIX_OK) << LogRecorder::Dump();

   auto requests = Requests("writezero");
   auto lengths = ChunkLengths(size);
   // This has to be an ASSERT: the loop uses the index of a request to read `lengths`.
   ASSERT_EQ(requests.size(), lengths.size());
   for (size_t i = 0; i < requests.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(requests[i].index, i);
      EXPECT_EQ(requests[i].chunkLen, lengths[i]);
      EXPECT_EQ(requests[i].flags, "00000000");
      // A zero fill has no source, so the path field is empty and the rest of the block is zero.
      EXPECT_EQ(requests[i].path, "");
      EXPECT_TRUE(requests[i].restZero);
      EXPECT_EQ(requests[i].dataLen, 8192u);
   }
   struct stat st;
   ASSERT_EQ(stat(Disk("disk.img").c_str(), &st), 0);
   // Reserving must not round the length up to a whole chunk or block.
   EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
   // st_blocks counts units of 512 bytes. The comparison is >= because file systems allocate whole
   // blocks, so a one-byte file occupies more than one byte.
   EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size);
}

// The sizes sit on and just past a chunk boundary. 3 GiB makes 24 chunks, the last starting at
// 2944 MiB, beyond what a signed 32-bit offset can hold.
INSTANTIATE_TEST_SUITE_P(Sizes, ReserveChunks,
                         ::testing::Values(ChunkCase{"Empty", 0}, ChunkCase{"OneByte", 1},
                                           ChunkCase{"ExactlyOneChunk", kChunk},
                                           ChunkCase{"OneChunkAndOneByte", kChunk + 1},
                                           ChunkCase{"ThreeGiB", 3 * kGiB}),
                         CaseName<ChunkCase>);

struct RefusalCase {
   const char *name;
   const char *hostName;  // under /mnt/ds1 or not
   // Decides whether the file is made beforehand, and is also what must still hold after the
   // refusal.
   bool fileExists;
   VixError expected;
   const char *logLine;  // nullptr: none required
};

class ReserveRefusals : public CloneEnv, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReserveRefusals, SendNoZeroFill)
{
   const RefusalCase &c = GetParam();
   StartAppliance();
   std::string name = c.hostName;
   // "/mnt/ds1/" is 9 characters long. Its closing slash keeps "/mnt/ds10/disk.img" from matching;
   // for such names rel stays empty and no file on the export is checked.
   std::string rel = name.rfind("/mnt/ds1/", 0) == 0 ? name.substr(9) : "";
   if (c.fileExists) {
      // One byte over a chunk would need two requests, so a refusal that came only after the first
      // would be noticed.
      MakeSparseFile(Disk(rel), kChunk + 1);
   }
   EXPECT_EQ(Host().Reserve(Session(), name), c.expected) << LogRecorder::Dump();
   EXPECT_TRUE(Requests("writezero").empty());
   if (!rel.empty()) {
      EXPECT_EQ(Exists(Disk(rel)), c.fileExists) << "a missing file must not be created";
   }
   if (c.logLine != nullptr) {
      EXPECT_TRUE(LogRecorder::HasLog(c.logLine)) << LogRecorder::Dump();
   }
}

// The two errorDiskFull names differ in whether the file exists: the missing one must give
// VIX_E_FILE_NOT_FOUND, so the lookup's result takes precedence over the hook.
INSTANTIATE_TEST_SUITE_P(
   Cases, ReserveRefusals,
   ::testing::Values(RefusalCase{"MissingFile", "/mnt/ds1/missing.img", false, VIX_E_FILE_NOT_FOUND, nullptr},
                     RefusalCase{"OutsideTheDatastore", "/mnt/ds2/disk.img", false, VIX_E_DISK_INVAL, nullptr},
                     RefusalCase{"MountPointPrefixOnly", "/mnt/ds10/disk.img", false, VIX_E_DISK_INVAL, nullptr},
                     RefusalCase{"DiskFullHook", "/mnt/ds1/errorDiskFull.img", true, VIX_E_DISK_FULL,
                                 "ZandolinNasPlugin: DEBUG: Failing with error VIX_E_DISK_FULL (0x8).\n"},
                     RefusalCase{"DiskFullHookOnAMissingFile", "/mnt/ds1/errorDiskFull-missing.img", false,
                                 VIX_E_FILE_NOT_FOUND, nullptr}),
   CaseName<RefusalCase>);

// Stricter than the table's cases: no call of any kind may reach the appliance, and the log must
// consist of exactly this one line.
TEST_F(ReserveSpace, OutsideTheDatastoreSendsNothing)
{
   StartAppliance();
   EXPECT_EQ(Host().Reserve(Session(), "/elsewhere/disk.img"), VIX_E_DISK_INVAL);
   EXPECT_TRUE(Procedures().empty());
   EXPECT_EQ(LogRecorder::Logs(),
             std::vector<std::string>{"ZandolinNasPlugin: Test request to reserve space for '/elsewhere/disk.img'.\n"});
}

TEST_F(ReserveSpace, FailingInTheThirdChunkKeepsTheFirstTwo)
{
   ApplianceOptions options;
   // The rule counts requests from 1, so #3 hits the chunk with index 2, at offset 2 * 134217728 =
   // 268435456. NFSERR_NOSPC is the 28 in the log line and reaches the host as VIX_E_DISK_FULL.
   options.faults = {"writezero#3=status=NFSERR_NOSPC"};
   StartAppliance(options);
   MakeSparseFile(Disk("disk.img"), 4 * kChunk);
   EXPECT_EQ(Host().Reserve(Session(), Local("disk.img")), VIX_E_DISK_FULL) << LogRecorder::Dump();
   EXPECT_TRUE(LogRecorder::HasLog(
      "ZandolinNasPlugin: Failed write to '/mnt/ds1/disk.img', offset 268435456. Error (RPC=0 NFS=28).\n"))
      << LogRecorder::Dump();
   auto requests = Requests("writezero");
   // The failed request is counted too; it is the fourth chunk that must never be asked for.
   ASSERT_EQ(requests.size(), 3u) << "nothing is sent after the failed chunk";
   EXPECT_EQ(requests[2].index, 2u);
   struct stat st;
   ASSERT_EQ(stat(Disk("disk.img").c_str(), &st), 0);
   // The length stays at 512 MiB although the reservation failed, while the allocation checked
   // below must lie from 256 MiB up to, but not including, 384 MiB.
   EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4 * kChunk);
   EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * kChunk) << "the first two chunks are allocated";
   EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 3 * kChunk) << "the failed chunk and the last are not";
}

}  // namespace
}  // namespace zandonfs::test::clone
