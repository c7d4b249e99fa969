// Power cuts right after a reply: what the appliance acknowledged must be on
// the disk when the reply leaves, with the syncs it does and no more.  The
// export is a fresh file system (ext4 or XFS, each with its default
// journalling) on a loop device over an image file.  Right after the reply,
// with the file system still mounted and the appliance running, the image is
// copied as a power cut would leave the disk; the copy is mounted (its journal
// replayed, as at the next boot) and every acknowledged change looked for.
//
// Why the copy is honest: the file system keeps its metadata in memory, in
// the page cache of the loop device itself (ext4's buffers) and in its own
// structures, and only what it has written to the device reaches the image
// file beneath.  The copy reads the image file, below the loop driver, never
// the loop device (whose page cache holds the metadata not yet written), so
// it holds exactly the writes the device completed, as a disk does.  It even
// keeps the completed writes that no cache flush covered yet, which a disk
// with a volatile cache could lose; that does not hide a missing sync here,
// since a journal commit that a sync waits for ends with a flush of its own.
// The ext4 image is mounted with a commit interval of 10 minutes, so that no
// periodic commit saves a change that no sync made stable; the control case
// shows that without syncs a created file is indeed lost.
#include <sys/mount.h>

#include <functional>

#include "appliance_env.h"
#include "test_fd.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

bool
RunQuietly(const std::string &command)
{
   // NOLINTNEXTLINE(concurrency-mt-unsafe): only while the test sets up and tears down, on its one thread
   return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct FileSystem {
   const char *name;
   const char *make;         // mkfs of IMAGE
   const char *size;         // of the image
   const char *options;      // of the export's mount
   const char *copyOptions;  // of the copy's mount
};

const FileSystem kExt4{"Ext4", "mkfs.ext4 -q -F", "64M", "loop,commit=600", "loop"};
// The copy has the file system's identity too: XFS mounts it only when told to.
const FileSystem kXfs{"Xfs", "mkfs.xfs -q -f -m reflink=1", "320M", "loop", "loop,nouuid"};

// An image in a directory of its own with the file system made and mounted
// on a loop device that goes with the mount, and its copies.
class Image {
public:
   explicit Image(const FileSystem &fs) : fs_(fs)
   {
      const char *tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
      base_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandonfs-crash-" + std::to_string(::getpid());
      fs::create_directories(base_ + "/mnt");
      fs::create_directories(base_ + "/after");
      ready_ = RunQuietly(std::string("truncate -s ") + fs_.size + " " + File()) &&
               RunQuietly(std::string(fs_.make) + " " + File()) &&
               RunQuietly(std::string("mount -o ") + fs_.options + " " + File() + " " + MountPoint());
      mounted_ = ready_;
   }
   ~Image()
   {
      Unmount(MountPoint(), mounted_);
      Unmount(base_ + "/after", afterMounted_);
      std::error_code ec;
      fs::remove_all(base_, ec);
   }
   Image(const Image &) = delete;
   Image &operator=(const Image &) = delete;

   bool Ready() const { return ready_; }
   std::string MountPoint() const { return base_ + "/mnt"; }

   // The image as the disk holds it now, a power cut's, copied from the file
   // beneath the loop device, holes kept.  Returns false when it cannot be read.
   bool CopyAsPowerCut() const
   {
      Fd in(::open(File().c_str(), O_RDONLY | O_CLOEXEC));
      Fd out(::open((base_ + "/cut").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
      struct stat st {};
      if (!in || !out || ::fstat(in.get(), &st) != 0 || ::ftruncate(out.get(), st.st_size) != 0) {
         return false;
      }
      for (off_t at = ::lseek(in.get(), 0, SEEK_DATA); at >= 0 && at < st.st_size;
           at = ::lseek(in.get(), at, SEEK_DATA)) {
         const off_t hole = ::lseek(in.get(), at, SEEK_HOLE);
         for (loff_t from = at, to = at; from < hole;) {
            const ssize_t n = ::copy_file_range(in.get(), &from, out.get(), &to, static_cast<size_t>(hole - from), 0);
            if (n <= 0) {
               return false;
            }
         }
         at = hole;
      }
      return true;
   }

   // Mounts the last copy, which replays its journal; returns where, "" when it fails.
   std::string MountCopy()
   {
      const std::string at = base_ + "/after";
      afterMounted_ = RunQuietly(std::string("mount -o ") + fs_.copyOptions + " " + base_ + "/cut " + at);
      return afterMounted_ ? at : "";
   }

private:
   // Whatever still uses the file system must have let it go; otherwise the
   // lazy unmount takes it out of the tree and frees the loop device once unused.
   static void Unmount(const std::string &at, bool mounted)
   {
      if (mounted && !RunQuietly("umount " + at)) {
         RunQuietly("umount -l " + at);
      }
   }
   std::string File() const { return base_ + "/image"; }

   const FileSystem &fs_;
   std::string base_;
   bool ready_ = false;
   bool mounted_ = false;
   bool afterMounted_ = false;
};

class CrashTest;

// What a case asks of the appliance before the power cut, and what the
// copy must show after it (the directory where the copy is mounted).
struct CrashCase {
   const char *name;
   std::function<void(CrashTest &)> requests;
   std::function<void(const std::string &)> check;
};

struct CrashParam {
   const FileSystem *fs;
   CrashCase c;
};

void
PrintTo(const CrashParam &p, std::ostream *os)
{
   *os << p.fs->name << p.c.name;
}

constexpr std::size_t kSourceSize = 24u << 20;  // three pieces of the write-behind

// The source of copies and clones, stable before the requests begin.
std::string
SourceData()
{
   std::string data(kSourceSize, '\0');
   for (std::size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
   }
   return data;
}

// The appliance serves the image's file system, and stops before the image goes, also when the test fails.
class CrashTest : public ApplianceTest, public ::testing::WithParamInterface<CrashParam> {
protected:
   ~CrashTest() override { Stop(); }

   void SetUp() override
   {
      if (!image_.Ready()) {
         GTEST_SKIP() << "cannot make and mount " << GetParam().fs->name
                      << " on a loop device here (root, mkfs and a loop device are needed)";
      }
      WriteFile(image_.MountPoint() + "/src", SourceData());
      ASSERT_TRUE(RunQuietly("sync -f " + image_.MountPoint() + "/src"));
   }

   void StartServing(bool synced)
   {
      ApplianceOptions options;
      options.exportDirs["/vol1"] = image_.MountPoint();
      options.lazyClone = "on";  // a clone by copy where FICLONE does not work, as on ext4
      if (!synced) {
         options.extraArgs = {"--unsafe-no-sync"};
      }
      Start(options);
      top = Root();
   }

   // The power cut, then the disk as the next boot finds it: "" when it cannot be had.
   std::string AfterPowerCut()
   {
      if (!image_.CopyAsPowerCut()) {
         return "";
      }
      Stop();  // the appliance lets the file system go, which may now write what it likes
      return image_.MountCopy();
   }

public:
   nfs_fh NewFile(const char *name)
   {
      LookupResult made = Create(top, name);
      EXPECT_EQ(made.status, NFS_OK) << name;
      return made.file;
   }

   nfs_fh top{};

private:
   Image image_{*GetParam().fs};
};

TEST_P(CrashTest, AcknowledgedChangesSurvive)
{
   StartServing(true);
   GetParam().c.requests(*this);
   const std::string after = AfterPowerCut();
   ASSERT_FALSE(after.empty()) << "the copy of the image could not be made or mounted";
   GetParam().c.check(after);
}

// The harness itself: without the syncs, a created file is lost in the power
// cut.  On ext4 only, whose commit interval the mount sets: XFS forces its log
// on a timer of its own (30 s), which a test cannot hold off.
class CrashControlTest : public CrashTest {};

TEST_P(CrashControlTest, WithoutSyncsACreatedFileIsLost)
{
   StartServing(false);
   GetParam().c.requests(*this);
   const std::string after = AfterPowerCut();
   ASSERT_FALSE(after.empty()) << "the copy of the image could not be made or mounted";
   EXPECT_TRUE(fs::exists(after + "/src")) << "what was stable before the requests survives";
   EXPECT_FALSE(fs::exists(after + "/new")) << "the copy holds what no sync made stable: it is no power cut";
}

void
ExpectFile(const std::string &path, const std::string &data)
{
   struct stat st {};
   ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << " is lost";
   EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
   EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
   EXPECT_EQ(static_cast<std::size_t>(st.st_size), data.size()) << path;
   EXPECT_TRUE(ReadFile(path) == data) << path << " has other contents";
}

const CrashCase kCases[] = {
   {"Create", [](CrashTest &t) { t.NewFile("new"); }, [](const std::string &at) { ExpectFile(at + "/new", ""); }},
   // The lazy clone: a new file, then the whole source cloned into it.
   {"CreateThenClone",
    [](CrashTest &t) {
       const nfs_fh dst = t.NewFile("new");
       EXPECT_EQ(t.Offload(CrashTest::Offload::Clone, dst, 0, CrashTest::Block(0, 0, "/vol1/src")), NFS_OK);
    },
    [](const std::string &at) { ExpectFile(at + "/new", SourceData()); }},
   // A chunk copied in pieces whose write-back starts as each is done, synced once.
   {"CreateThenCopyChunk",
    [](CrashTest &t) {
       const nfs_fh dst = t.NewFile("new");
       EXPECT_EQ(t.CopyChunk(dst, 0, kSourceSize, "/vol1/src"), NFS_OK);
    },
    [](const std::string &at) { ExpectFile(at + "/new", SourceData()); }},
};

std::vector<CrashParam>
AllCases()
{
   std::vector<CrashParam> all;
   for (const FileSystem *fs : {&kExt4, &kXfs}) {
      for (const CrashCase &c : kCases) {
         all.push_back({fs, c});
      }
   }
   return all;
}

INSTANTIATE_TEST_SUITE_P(PowerCut, CrashControlTest, ::testing::Values(CrashParam{&kExt4, kCases[0]}),
                         [](const auto &p) { return std::string(p.param.fs->name) + p.param.c.name; });

INSTANTIATE_TEST_SUITE_P(PowerCut, CrashTest, ::testing::ValuesIn(AllCases()),
                         [](const auto &p) { return std::string(p.param.fs->name) + p.param.c.name; });

}  // namespace
}  // namespace zandonfs::test
