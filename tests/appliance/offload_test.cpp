// End-to-end tests of the offload extensions' effects on disk.
#include <sys/statfs.h>

#include <cstdlib>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t allocated(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(ApplianceTest, ZeroFillKeepsTheLengthAndAllocatesTheChunk) {
  start();
  const std::uint64_t size = 3 * kMiB + 123;
  sparseFile(local("disk"), size, {{kMiB, "old data"}});
  Lookup disk = walk("disk");
  ASSERT_EQ(disk.status, NFS_OK);
  ASSERT_EQ(offload(Offload::ZeroFill, disk.file, 0, block(static_cast<std::uint32_t>(size), 0, "")), NFS_OK);
  struct stat st = statOf(local("disk"));
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  EXPECT_GE(allocated(st), size);
  EXPECT_EQ(readFile(local("disk")), std::string(size, '\0'));

  EXPECT_EQ(offload(Offload::ZeroFill, disk.file, 0, block(static_cast<std::uint32_t>(size + 1), 0, "")), NFSERR_FBIG)
      << "a chunk running past the end is an error, not a growth";
  EXPECT_EQ(offload(Offload::ZeroFill, disk.file, 1, block(1, 0, "")), NFSERR_FBIG);
  EXPECT_EQ(static_cast<std::uint64_t>(statOf(local("disk")).st_size), size);
}

// A source of one full chunk and a short last chunk, with data and holes.
class CopyTest : public ApplianceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyTest, CopiesByteForByteAcrossAChunkThatEndsMidFile) {
  const bool keepHoles = GetParam();
  start();
  const std::uint64_t size = kChunk + 3 * kMiB + 5;
  sparseFile(local("src"), size, {{0, "head"}, {kChunk - 4, "across the chunk border"}, {size - 3, "end"}});
  // Old data all over the destination: with holes kept it must be deallocated.
  sparseFile(local("dst"), 0, {});
  {
    std::ofstream out(local("dst"), std::ios::binary);
    std::string junk(kMiB, 'J');
    for (std::uint64_t at = 0; at < 8 * kMiB; at += kMiB)
      out << junk;
  }
  Lookup dst = walk("dst");
  ASSERT_EQ(dst.status, NFS_OK);
  ASSERT_EQ(copyChunk(dst.file, 0, static_cast<std::uint32_t>(kChunk), "/vol1/src", keepHoles), NFS_OK);
  ASSERT_EQ(copyChunk(dst.file, 1, static_cast<std::uint32_t>(size - kChunk), "/vol1/src", keepHoles), NFS_OK);
  EXPECT_EQ(static_cast<std::uint64_t>(statOf(local("dst")).st_size), size);
  EXPECT_TRUE(readFile(local("dst")) == readFile(local("src"))) << "the copy differs from its source";
  if (keepHoles) {
    EXPECT_LE(allocated(statOf(local("dst"))), allocated(statOf(local("src"))) + kMiB)
        << "holes of the source must stay holes";
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, CopyTest, ::testing::Values(false, true),
                         [](const auto& c) { return std::string(c.param ? "KeepHoles" : "Plain"); });

TEST_F(ApplianceTest, CopyChunksMustLieWithinTheSource) {
  start();
  writeFile(local("src"), std::string(1000, 's'));
  Lookup dst = create(root(), "dst");
  ASSERT_EQ(dst.status, NFS_OK);
  EXPECT_EQ(copyChunk(dst.file, 0, 1001, "/vol1/src"), NFSERR_FBIG);
  EXPECT_EQ(copyChunk(dst.file, 1, 1, "/vol1/src"), NFSERR_FBIG);
  EXPECT_EQ(copyChunk(dst.file, 0, 10, "/vol1/missing"), NFSERR_NOENT);
  EXPECT_EQ(offload(Offload::Copy, dst.file, 0, block(10, 0x01000000, "/vol1/src")), NFSERR_IO);
  EXPECT_EQ(statOf(local("dst")).st_size, 0);
}

// Figures past 32 bits: size and block count spread over size, blocks, fileid.
TEST_F(ApplianceTest, ExtendedLookupCarries48BitFigures) {
  ApplianceOptions options;
  options.lazyClone = "on";
  start(options);
  const std::uint64_t size = (5ull << 32) + 16;
  sparseFile(local("big"), size, {{size - 16, std::string(16, 'b')}});
  fs::create_directories(local("dir"));
  const struct stat st = statOf(local("big"));

  Lookup x = lookup(root(), "big", true);
  ASSERT_EQ(x.status, NFS_OK);
  EXPECT_EQ(x.attributes.size, 16u);
  EXPECT_EQ(x.attributes.fileid & 0xFFFF, 5u);
  EXPECT_EQ(x.attributes.fileid >> 16, static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_blocks) >> 32));
  EXPECT_EQ(x.attributes.blocks, static_cast<std::uint32_t>(st.st_blocks));
  EXPECT_EQ(x.attributes.nlink, kMarker);
  EXPECT_NE(lookup(root(), "dir", true).attributes.nlink, kMarker) << "only regular files carry the marker";

  Lookup plain = lookup(root(), "big");
  ASSERT_EQ(plain.status, NFS_OK);
  EXPECT_EQ(plain.attributes.size, 0xFFFFFFFFu) << "RFC attributes clamp what does not fit";
  EXPECT_EQ(plain.attributes.nlink, 1u);
}

struct CloneCase {
  const char* name;
  const char* lazyClone;
  bool marker;
};

class LazyCloneTest : public ApplianceTest, public ::testing::WithParamInterface<CloneCase> {};

// Temporary directories on a file system without FICLONE (ext4, tmpfs):
// "on" clones by copying, "off" refuses.
TEST_P(LazyCloneTest, MarkerAndCloneFollowTheSetting) {
  ApplianceOptions options;
  options.lazyClone = GetParam().lazyClone;
  start(options);
  sparseFile(local("src"), 4 * kMiB, {{0, "clone me"}, {3 * kMiB, "and me"}});
  Lookup dst = create(root(), "dst");
  ASSERT_EQ(dst.status, NFS_OK);
  Lookup x = lookup(root(), "dst", true);
  EXPECT_EQ(x.attributes.nlink == kMarker, GetParam().marker);
  // Without the marker the clone is still attempted: it works only where FICLONE does.
  nfsstat st = offload(Offload::Clone, dst.file, 0, block(0, 0, "/vol1/src"));
  if (GetParam().marker || st == NFS_OK) {
    ASSERT_EQ(st, NFS_OK);
    EXPECT_TRUE(readFile(local("dst")) == readFile(local("src")));
  } else {
    EXPECT_EQ(st, NFSERR_IO);
    EXPECT_EQ(statOf(local("dst")).st_size, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, LazyCloneTest,
                         ::testing::Values(CloneCase{"On", "on", true}, CloneCase{"Off", "off", false}),
                         [](const auto& c) { return std::string(c.param.name); });

// A real copy-on-write clone on XFS with reflink, where the machine lets us
// make one (root, a loop device, mkfs.xfs).
class XfsImage {
 public:
  XfsImage() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
    base_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandonfs-xfs-" + std::to_string(::getpid());
    fs::create_directories(base_ + "/mnt");
    std::string image = base_ + "/image";
    ready_ = run("truncate -s 512M " + image) && run("mkfs.xfs -q -m reflink=1 " + image) &&
             run("mount -o loop " + image + " " + mountPoint());
    mounted_ = ready_;
  }
  ~XfsImage() {
    if (mounted_)
      run("umount " + mountPoint());
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool ready() const { return ready_; }
  std::string mountPoint() const { return base_ + "/mnt"; }

 private:
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only while the test sets up and tears down, on its one thread
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string base_;
  bool ready_ = false;
  bool mounted_ = false;
};

TEST_F(ApplianceTest, CloneOnXfsSharesTheSourceBlocks) {
  XfsImage xfs;
  if (!xfs.ready()) {
    GTEST_SKIP() << "cannot make an XFS file system with reflink here (mkfs.xfs, a loop device and mount are needed)";
  }
  ApplianceOptions options;
  options.exportDirs["/vol1"] = xfs.mountPoint();
  start(options);
  const std::string data(2 * kMiB, 'x');
  writeFile(local("src"), data);
  Lookup dst = create(root(), "dst");
  ASSERT_EQ(dst.status, NFS_OK);
  EXPECT_EQ(lookup(root(), "dst", true).attributes.nlink, kMarker) << "auto gives the marker where FICLONE works";
  ASSERT_EQ(offload(Offload::Clone, dst.file, 0, block(0, 0, "/vol1/src")), NFS_OK);
  EXPECT_TRUE(readFile(local("dst")) == data);
  struct statfs before {};
  ::statfs(xfs.mountPoint().c_str(), &before);
  Lookup second = create(root(), "dst2");
  ASSERT_EQ(offload(Offload::Clone, second.file, 0, block(0, 0, "/vol1/src")), NFS_OK);
  struct statfs after {};
  ::statfs(xfs.mountPoint().c_str(), &after);
  EXPECT_LT((before.f_bfree - after.f_bfree) * static_cast<std::uint64_t>(after.f_bsize), kMiB)
      << "a clone shares its source's blocks";
}

}  // namespace
}  // namespace zandonfs::test
