// End-to-end tests of the offload extensions' effects on disk.
#include <sys/statfs.h>

#include <cstdlib>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t
Allocated(const struct stat &st)
{
   return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(ApplianceTest, ZeroFillKeepsTheLengthAndAllocatesTheChunk)
{
   Start();
   const std::uint64_t size = 3 * kMiB + 123;
   SparseFile(Local("disk"), size, {{kMiB, "old data"}});
   LookupResult disk = Walk("disk");
   ASSERT_EQ(disk.status, NFS_OK);
   ASSERT_EQ(Offload(Offload::ZeroFill, disk.file, 0, Block(static_cast<std::uint32_t>(size), 0, "")), NFS_OK);
   struct stat st = StatOf(Local("disk"));
   EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
   EXPECT_GE(Allocated(st), size);
   EXPECT_EQ(ReadFile(Local("disk")), std::string(size, '\0'));

   EXPECT_EQ(Offload(Offload::ZeroFill, disk.file, 0, Block(static_cast<std::uint32_t>(size + 1), 0, "")), NFSERR_FBIG)
      << "a chunk running past the end is an error, not a growth";
   EXPECT_EQ(Offload(Offload::ZeroFill, disk.file, 1, Block(1, 0, "")), NFSERR_FBIG);
   EXPECT_EQ(static_cast<std::uint64_t>(StatOf(Local("disk")).st_size), size);
}

// A source of one full chunk and a short last chunk, with data and holes.
class CopyTest : public ApplianceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyTest, CopiesByteForByteAcrossAChunkThatEndsMidFile)
{
   const bool keepHoles = GetParam();
   Start();
   const std::uint64_t size = kChunk + 3 * kMiB + 5;
   SparseFile(Local("src"), size, {{0, "head"}, {kChunk - 4, "across the chunk border"}, {size - 3, "end"}});
   // Old data all over the destination: with holes kept it must be deallocated.
   SparseFile(Local("dst"), 0, {});
   {
      std::ofstream out(Local("dst"), std::ios::binary);
      std::string junk(kMiB, 'J');
      for (std::uint64_t at = 0; at < 8 * kMiB; at += kMiB)
         out << junk;
   }
   LookupResult dst = Walk("dst");
   ASSERT_EQ(dst.status, NFS_OK);
   ASSERT_EQ(CopyChunk(dst.file, 0, static_cast<std::uint32_t>(kChunk), "/vol1/src", keepHoles), NFS_OK);
   ASSERT_EQ(CopyChunk(dst.file, 1, static_cast<std::uint32_t>(size - kChunk), "/vol1/src", keepHoles), NFS_OK);
   EXPECT_EQ(static_cast<std::uint64_t>(StatOf(Local("dst")).st_size), size);
   EXPECT_TRUE(ReadFile(Local("dst")) == ReadFile(Local("src"))) << "the copy differs from its source";
   if (keepHoles) {
      EXPECT_LE(Allocated(StatOf(Local("dst"))), Allocated(StatOf(Local("src"))) + kMiB)
         << "holes of the source must stay holes";
   }
}

INSTANTIATE_TEST_SUITE_P(Flags, CopyTest, ::testing::Values(false, true),
                         [](const auto &c) { return std::string(c.param ? "KeepHoles" : "Plain"); });

TEST_F(ApplianceTest, CopyChunksMustLieWithinTheSource)
{
   Start();
   WriteFile(Local("src"), std::string(1000, 's'));
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   EXPECT_EQ(CopyChunk(dst.file, 0, 1001, "/vol1/src"), NFSERR_FBIG);
   EXPECT_EQ(CopyChunk(dst.file, 1, 1, "/vol1/src"), NFSERR_FBIG);
   EXPECT_EQ(CopyChunk(dst.file, 0, 10, "/vol1/missing"), NFSERR_NOENT);
   EXPECT_EQ(Offload(Offload::Copy, dst.file, 0, Block(10, 0x01000000, "/vol1/src")), NFSERR_IO);
   EXPECT_EQ(StatOf(Local("dst")).st_size, 0);
}

// Figures past 32 bits: size and block count spread over size, blocks, fileid.
TEST_F(ApplianceTest, ExtendedLookupCarries48BitFigures)
{
   ApplianceOptions options;
   options.lazyClone = "on";
   Start(options);
   const std::uint64_t size = (5ull << 32) + 16;
   SparseFile(Local("big"), size, {{size - 16, std::string(16, 'b')}});
   fs::create_directories(Local("dir"));
   const struct stat st = StatOf(Local("big"));

   LookupResult x = Lookup(Root(), "big", true);
   ASSERT_EQ(x.status, NFS_OK);
   EXPECT_EQ(x.attributes.size, 16u);
   EXPECT_EQ(x.attributes.fileid & 0xFFFF, 5u);
   EXPECT_EQ(x.attributes.fileid >> 16, static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_blocks) >> 32));
   EXPECT_EQ(x.attributes.blocks, static_cast<std::uint32_t>(st.st_blocks));
   EXPECT_EQ(x.attributes.nlink, kMarker);
   EXPECT_NE(Lookup(Root(), "dir", true).attributes.nlink, kMarker) << "only regular files carry the marker";

   LookupResult plain = Lookup(Root(), "big");
   ASSERT_EQ(plain.status, NFS_OK);
   EXPECT_EQ(plain.attributes.size, 0xFFFFFFFFu) << "RFC attributes clamp what does not fit";
   EXPECT_EQ(plain.attributes.nlink, 1u);
}

struct CloneCase {
   const char *name;
   const char *lazyClone;
   bool marker;
};

class LazyCloneTest : public ApplianceTest, public ::testing::WithParamInterface<CloneCase> {};

// Temporary directories on a file system without FICLONE (ext4, tmpfs):
// "on" clones by copying, "off" refuses.
TEST_P(LazyCloneTest, MarkerAndCloneFollowTheSetting)
{
   ApplianceOptions options;
   options.lazyClone = GetParam().lazyClone;
   Start(options);
   SparseFile(Local("src"), 4 * kMiB, {{0, "clone me"}, {3 * kMiB, "and me"}});
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   LookupResult x = Lookup(Root(), "dst", true);
   EXPECT_EQ(x.attributes.nlink == kMarker, GetParam().marker);
   // Without the marker the clone is still attempted: it works only where FICLONE does.
   nfsstat st = Offload(Offload::Clone, dst.file, 0, Block(0, 0, "/vol1/src"));
   if (GetParam().marker || st == NFS_OK) {
      ASSERT_EQ(st, NFS_OK);
      EXPECT_TRUE(ReadFile(Local("dst")) == ReadFile(Local("src")));
   } else {
      EXPECT_EQ(st, NFSERR_IO);
      EXPECT_EQ(StatOf(Local("dst")).st_size, 0);
   }
}

INSTANTIATE_TEST_SUITE_P(Settings, LazyCloneTest,
                         ::testing::Values(CloneCase{"On", "on", true}, CloneCase{"Off", "off", false}),
                         [](const auto &c) { return std::string(c.param.name); });

// A real copy-on-write clone on XFS with reflink, where the machine lets us
// make one (root, a loop device, mkfs.xfs): an image in a directory of its
// own, mounted on a loop device that goes with the mount.
class XfsImage {
public:
   XfsImage()
   {
      const char *tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
      base_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandonfs-xfs-" + std::to_string(::getpid());
      fs::create_directories(base_ + "/mnt");
      std::string image = base_ + "/image";
      ready_ = Run("truncate -s 512M " + image) && Run("mkfs.xfs -q -m reflink=1 " + image) &&
               Run("mount -o loop " + image + " " + MountPoint());
      mounted_ = ready_;
   }
   // Whatever is still using the file system must have let it go: otherwise the lazy unmount takes it out
   // of the tree, so that the directory and the image can go, and frees the loop device once it is unused.
   ~XfsImage()
   {
      if (mounted_ && !Run("umount " + MountPoint())) {
         Run("umount -l " + MountPoint());
      }
      std::error_code ec;
      fs::remove_all(base_, ec);
   }
   XfsImage(const XfsImage &) = delete;
   XfsImage &operator=(const XfsImage &) = delete;
   bool Ready() const { return ready_; }
   std::string MountPoint() const { return base_ + "/mnt"; }

private:
   // NOLINTNEXTLINE(concurrency-mt-unsafe): only while the test sets up and tears down, on its one thread
   static bool Run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
   std::string base_;
   bool ready_ = false;
   bool mounted_ = false;
};

// An appliance serving an XFS image.  The appliance holds the export's root
// open, so it stops before the image is unmounted and removed, also when the
// test fails.
class XfsTest : public ApplianceTest {
protected:
   ~XfsTest() override { Stop(); }
   XfsImage xfs_;
};

TEST_F(XfsTest, CloneSharesTheSourceBlocks)
{
   if (!xfs_.Ready()) {
      GTEST_SKIP() << "cannot make an XFS file system with reflink here (mkfs.xfs, a loop device and mount are needed)";
   }
   ApplianceOptions options;
   options.exportDirs["/vol1"] = xfs_.MountPoint();
   Start(options);
   const std::string data(2 * kMiB, 'x');
   WriteFile(Local("src"), data);
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   EXPECT_EQ(Lookup(Root(), "dst", true).attributes.nlink, kMarker) << "auto gives the marker where FICLONE works";
   ASSERT_EQ(Offload(Offload::Clone, dst.file, 0, Block(0, 0, "/vol1/src")), NFS_OK);
   EXPECT_TRUE(ReadFile(Local("dst")) == data);
   struct statfs before {};
   ::statfs(xfs_.MountPoint().c_str(), &before);
   LookupResult second = Create(Root(), "dst2");
   ASSERT_EQ(Offload(Offload::Clone, second.file, 0, Block(0, 0, "/vol1/src")), NFS_OK);
   struct statfs after {};
   ::statfs(xfs_.MountPoint().c_str(), &after);
   EXPECT_LT((before.f_bfree - after.f_bfree) * static_cast<std::uint64_t>(after.f_bsize), kMiB)
      << "a clone shares its source's blocks";
}

}  // namespace
}  // namespace zandonfs::test
