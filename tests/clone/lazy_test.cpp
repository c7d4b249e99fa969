/*
 * The lazy clone: one clone request when the host asks for it and the
 * destination carries the marker, through the appliance's forced mode and
 * through a real copy-on-write clone on a reflink-capable XFS image.
 */
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

using LazyClone = CloneEnv;

// The ASSERT ends only this helper, not the calling test; it keeps requests[0] from being read
// when nothing was sent.
void
ExpectOneCloneRequestFor(const std::vector<OffloadRequest> &requests, const std::string &path)
{
   ASSERT_EQ(requests.size(), 1u);
   const OffloadRequest &r = requests[0];
   EXPECT_EQ(r.index, 0u);
   EXPECT_EQ(r.chunkLen, 0u);
   EXPECT_EQ(r.flags, "00000000");
   EXPECT_EQ(r.path, path);
   // The chunk length and the flags take four bytes each, so the path starts at byte 8:
   // "/vol1/src.img" has 13 characters and its NUL sits at 21.
   EXPECT_EQ(r.pathNul, static_cast<long long>(8 + path.size()));
   EXPECT_TRUE(r.restZero);
   EXPECT_EQ(r.dataLen, 8192u);
}

TEST_F(LazyClone, SendsOneCloneRequestToAMarkedDestination)
{
   ApplianceOptions options;
   options.lazyClone = "on";
   StartAppliance(options);
   MakeSparseFile(Disk("src.img"), 300 * kMiB);
   PluginHost::Progress progress(1);
   progress.cancelAt = 1;  // the only check is the final one, whose answer does not count
   // kSkipZeroes goes along with kLazy, yet the request is still expected with flags of zero.
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), kLazy | kSkipZeroes, &progress), VIX_OK)
      << LogRecorder::Dump();
   ExpectOneCloneRequestFor(Requests("clone"), Remote("src.img"));
   EXPECT_TRUE(Requests("copy").empty());
   // One request covers the whole file, so there is no chunk boundary to report at; a copy with
   // the same updateBytes would report 128, 128 and 44 MiB.
   EXPECT_EQ(progress.reports, std::vector<uint64_t>{300 * kMiB});
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: DEBUG: Start Lazy Clone procedure\n"));
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
}

// The clone request carries a chunk length of 0 whatever the file's size, so an empty source must
// produce the same request as a 300 MiB one.
TEST_F(LazyClone, OfAnEmptySourceStillSendsTheCloneRequest)
{
   ApplianceOptions options;
   options.lazyClone = "on";
   StartAppliance(options);
   MakeSparseFile(Disk("src.img"), 0);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), kLazy), VIX_OK) << LogRecorder::Dump();
   ExpectOneCloneRequestFor(Requests("clone"), Remote("src.img"));
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
}

// The appliance is set up as in the tests above, which leaves the missing kLazy as the reason for
// the copy; 1 MiB fits in one chunk, hence one request.
TEST_F(LazyClone, IsNotUsedWithoutTheLazyFlag)
{
   ApplianceOptions options;
   options.lazyClone = "on";
   StartAppliance(options);
   MakeSparseFile(Disk("src.img"), kMiB);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), 0), VIX_OK) << LogRecorder::Dump();
   EXPECT_TRUE(Requests("clone").empty());
   EXPECT_EQ(Requests("copy").size(), 1u);
}

/* Runs a program and waits for it; its output goes to `output`. */
int
RunProgram(const std::vector<std::string> &argv, std::string *output)
{
   // Built before the fork: the child only calls what is safe after one.
   std::vector<char *> args;
   args.reserve(argv.size() + 1);
   for (const auto &a : argv) {
      // The pointers refer to the caller's strings, which outlive the call; execvp takes non-const
      // pointers but does not write through them.
      args.push_back(const_cast<char *>(a.c_str()));
   }
   args.push_back(nullptr);
   int fds[2];
   if (pipe(fds) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      // Both streams go into the pipe, so an error message from the program ends up in `output`
      // too.
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execvp(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers inherited from the parent. A program that
      // cannot be started thus shows up as exit status 127.
      _exit(127);
   }
   // While the parent holds a write end, read would never see the end of the output. After a
   // failed fork this closes the last writer, so the loop ends at once.
   close(fds[1]);
   char buf[512];
   ssize_t n;
   // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
   while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      output->append(buf, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   // The test of pid comes first because waitpid(-1) would wait for any child.
   if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      return -1;
   }
   // A program killed by a signal has no exit status and counts as -1.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A reflink-capable XFS file system on a loop device, mounted in the test's own mount namespace. */
class XfsImage {
public:
   // Failures do not throw: the first one leaves its message in problem_, the later steps are
   // skipped, and the destructor removes whatever was made so far.
   XfsImage()
   {
      char tmpl[] = "/tmp/zandonfs-xfs-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         problem_ = "mkdtemp failed";
         return;
      }
      top_ = tmpl;
      image_ = top_ + "/image";
      mountPoint_ = top_ + "/mnt";
      const char *isolated = getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing sets it
      if (isolated == nullptr || std::string(isolated) != "1") {
         problem_ = "not in a private mount namespace (run through isolate.sh as root)";
         return;
      }
      std::string out;
      int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      // ftruncate gives the image its 1 GiB as a hole, so disk space is used only for what gets
      // written.
      if (fd < 0 || ftruncate(fd, off_t{1024} * 1024 * 1024) != 0) {
         problem_ = "cannot create the image";
      }
      if (fd >= 0) {
         close(fd);
      }
      if (problem_.empty() && mkdir(mountPoint_.c_str(), 0755) != 0) {
         problem_ = "cannot create the mount point";
      }
      if (problem_.empty() && RunProgram({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image_}, &out) != 0) {
         problem_ = "mkfs.xfs -m reflink=1 failed: " + out;
      }
      if (problem_.empty() && RunProgram({"mount", "-o", "loop", image_, mountPoint_}, &out) != 0) {
         problem_ = "mounting the image on a loop device was refused: " + out;
      }
      mounted_ = problem_.empty();
   }
   // The unmount comes first, since a busy mount point cannot be removed, and top_ goes last
   // because rmdir needs it empty. An empty top_ means that mkdtemp failed and nothing exists.
   ~XfsImage()
   {
      if (mounted_) {
         umount2(mountPoint_.c_str(), MNT_DETACH);
      }
      if (!top_.empty()) {
         unlink(image_.c_str());
         rmdir(mountPoint_.c_str());
         rmdir(top_.c_str());
      }
   }
   // A copy would unmount and delete the same paths a second time.
   XfsImage(const XfsImage &) = delete;
   XfsImage &operator=(const XfsImage &) = delete;

   const std::string &Problem() const { return problem_; }
   const std::string &Dir() const { return mountPoint_; }

private:
   std::string top_, image_, mountPoint_, problem_;
   bool mounted_ = false;
};

/* Whether every extent of the file's data is shared with another file. */
bool
AllExtentsShared(const std::string &path, size_t *extents)
{
   int fd = open(path.c_str(), O_RDONLY);
   // `*extents` is not written on this path, so the caller has to initialise it.
   if (fd < 0) {
      return false;
   }
   constexpr size_t kMax = 256;
   // struct fiemap ends in a flexible array, so the buffer holds the header plus kMax entries; the
   // vector zeroes the reserved fields as well.
   std::vector<char> buf(sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent));
   auto *fm = reinterpret_cast<struct fiemap *>(buf.data());
   fm->fm_start = 0;
   fm->fm_length = FIEMAP_MAX_OFFSET;
   // Dirty data is written out first, so that extents whose allocation was delayed are reported
   // with their final state.
   fm->fm_flags = FIEMAP_FLAG_SYNC;
   fm->fm_extent_count = kMax;
   bool ok = ioctl(fd, FS_IOC_FIEMAP, fm) == 0;
   close(fd);
   *extents = ok ? fm->fm_mapped_extents : 0;
   for (size_t i = 0; ok && i < fm->fm_mapped_extents; i++) {
      ok = (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
   }
   // A file made only of holes has no extents and would pass the loop unexamined.
   return ok && *extents > 0;
}

// The image is made in the test body, where a problem can turn into a skip; TearDown runs after a
// skip too and removes the scratch directory.
class LazyCloneOnXfs : public CloneEnv {
protected:
   void TearDown() override
   {
      CloneEnv::TearDown();  // the appliance lets go of the file system before it is unmounted
      xfs_.reset();
   }
   std::unique_ptr<XfsImage> xfs_;
};

TEST_F(LazyCloneOnXfs, SharesTheSourcesExtents)
{
   xfs_ = std::make_unique<XfsImage>();
   if (!xfs_->Problem().empty()) {
      GTEST_SKIP() << "no reflink-capable file system for the appliance: " << xfs_->Problem();
   }
   ApplianceOptions options;
   options.lazyClone = "auto";
   options.exportDirs = {{"/vol1", xfs_->Dir()}};
   StartAppliance(options);
   {
      MakeSparseFile(Disk("src.img"), 64 * kMiB);
      int fd = open(Disk("src.img").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::vector<char> data(4 * kMiB, 'z');
      // The 'z' bytes fill 8 to 12 MiB of the 64 MiB file; without real data there would be no
      // extent to share.
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), 8 * kMiB), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(fsync(fd), 0);
      close(fd);
   }
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), kLazy), VIX_OK) << LogRecorder::Dump();
   ExpectOneCloneRequestFor(Requests("clone"), Remote("src.img"));
   EXPECT_TRUE(Requests("copy").empty());
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
   // Starting at 0 keeps the failure message meaningful when the file cannot be opened.
   size_t extents = 0;
   EXPECT_TRUE(AllExtentsShared(Disk("dst.img"), &extents)) << extents << " extents, not all shared";
}

}  // namespace
}  // namespace zandonfs::test::clone
