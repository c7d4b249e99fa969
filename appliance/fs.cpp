#include "fs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zandonfs::appliance {

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char *
StrerrorText(const char *text, const char * /*buffer*/)
{
   return text;
}
[[maybe_unused]] const char *
StrerrorText(int rc, const char *buffer)
{
   return rc == 0 ? buffer : nullptr;
}

// Where openat2 is missing, walk the components by hand and refuse every
// symbolic link and every "..", which is stricter but just as confined.
int
OpenBeneathByWalk(int rootFd, const std::string &rel, int flags, mode_t mode)
{
   if (rel.empty()) {
      return ::openat(rootFd, ".", flags | O_CLOEXEC, mode);
   }
   UniqueFd dir(::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
   if (!dir) {
      return -errno;
   }
   std::size_t start = 0;
   while (true) {
      std::size_t slash = rel.find('/', start);
      std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part.empty() || part == "." || part == "..") {
         return -EXDEV;
      }
      if (slash == std::string::npos) {
         int fd = ::openat(dir.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
         return fd >= 0 ? fd : -errno;
      }
      UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
         return errno == ENOTDIR ? -EXDEV : -errno;
      }
      dir = std::move(next);
      start = slash + 1;
   }
}

timespec
TimeOf(const statx_timestamp &t)
{
   timespec ts{};
   ts.tv_sec = static_cast<time_t>(t.tv_sec);
   ts.tv_nsec = static_cast<long>(t.tv_nsec);
   return ts;
}

// Where the file system records birth times, a file that reuses an old inode
// number still gets a new handle.
std::uint32_t
BirthTagOf(const struct statx &sx)
{
   if (!(sx.stx_mask & STATX_BTIME)) {
      return 0;
   }
   return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000007u) ^
          sx.stx_btime.tv_nsec;
}

int
StatxInto(int dirFd, const char *name, int flags, FileStat &out)
{
   struct statx sx {};
   if (::statx(dirFd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      return errno;
   }
   struct stat &st = out.st;
   st = {};
   st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
   st.st_ino = static_cast<ino_t>(sx.stx_ino);
   st.st_mode = sx.stx_mode;
   st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
   st.st_uid = sx.stx_uid;
   st.st_gid = sx.stx_gid;
   st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
   st.st_size = static_cast<off_t>(sx.stx_size);
   st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
   st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
   st.st_atim = TimeOf(sx.stx_atime);
   st.st_mtim = TimeOf(sx.stx_mtime);
   st.st_ctim = TimeOf(sx.stx_ctime);
   out.birth = BirthTagOf(sx);
   return 0;
}

// The kernel's name of the block device `dev` ("vda1", "loop0", "dm-0"), "" when it has none.
std::string
BlockDeviceName(dev_t dev)
{
   const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
   char target[4096];
   const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
   if (n <= 0) {
      return {};
   }
   const std::string path(target, static_cast<std::size_t>(n));
   return path.substr(path.rfind('/') + 1);
}

// ext4 names its journal's thread in sysfs, "<none>" without a journal; an
// internal journal (inode 8) also shows in /proc/fs/jbd2 as DEVICE-8.
bool
Ext4HasJournal(dev_t dev)
{
   const std::string name = BlockDeviceName(dev);
   if (name.empty()) {
      return false;
   }
   std::ifstream task("/sys/fs/ext4/" + name + "/journal_task");
   std::string text;
   if (task && std::getline(task, text)) {
      return !text.empty() && text != "<none>";
   }
   return ::access(("/proc/fs/jbd2/" + name + "-8").c_str(), F_OK) == 0;
}

}  // namespace

bool
JournalsInOrder(int fd)
{
   struct statfs fs {};
   struct stat st {};
   if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) {
      return false;
   }
   const auto type = static_cast<unsigned long>(fs.f_type);
   if (type == XFS_SUPER_MAGIC) {
      return true;
   }
   // ext2 and ext3 report the number of ext4 too; only a journal tells them apart.
   return type == EXT4_SUPER_MAGIC && Ext4HasJournal(st.st_dev);
}

int
StatFile(int fd, FileStat &out)
{
   return StatxInto(fd, "", AT_EMPTY_PATH, out);
}

int
StatEntry(int dirFd, const char *name, FileStat &out)
{
   return StatxInto(dirFd, name, AT_SYMLINK_NOFOLLOW, out);
}

int
OpenBeneath(int rootFd, const std::string &rel, int flags, bool followLast, mode_t mode)
{
   open_how how{};
   how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
   how.mode = (flags & O_CREAT) ? mode : 0;
   how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
   const char *path = rel.empty() ? "." : rel.c_str();
   long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
   if (fd >= 0) {
      return static_cast<int>(fd);
   }
   if (errno == ENOSYS) {
      return OpenBeneathByWalk(rootFd, rel, flags | (followLast ? 0 : O_NOFOLLOW), mode);
   }
   return -errno;
}

int
SyncData(int fd)
{
   return ::fdatasync(fd) == 0 ? 0 : errno;
}

int
SyncFile(int fd)
{
   return ::fsync(fd) == 0 ? 0 : errno;
}

int
SyncNode(int pathFd, int fallbackFd)
{
   struct stat st {};
   if (::fstat(pathFd, &st) != 0) {
      return errno;
   }
   UniqueFd fd;
   if (S_ISDIR(st.st_mode)) {
      fd.Reset(::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   } else if (S_ISREG(st.st_mode)) {
      // The way open(2) gives to reopen an O_PATH descriptor.
      const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
      fd.Reset(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
   }
   if (fd) {
      return SyncFile(fd.get());
   }
   if (fallbackFd >= 0) {
      return ::syncfs(fallbackFd) == 0 ? 0 : errno;
   }
   ::sync();
   return 0;
}

std::string
ErrnoText(int err)
{
   char buffer[256] = "";
   const char *text = StrerrorText(::strerror_r(err, buffer, sizeof buffer), buffer);
   return text != nullptr ? text : "error " + std::to_string(err);
}

uint32_t
NfsStatusOf(int err)
{
   switch (err) {
   case 0:
      return 0;
   case EPERM:
      return 1;
   case ENOENT:
      return 2;
   case ENXIO:
      return 6;
   case EACCES:
   case EXDEV:  // the path would leave its export
   case ELOOP:  // a symbolic link where none may be followed
      return 13;
   case EEXIST:
      return 17;
   case ENODEV:
      return 19;
   case ENOTDIR:
      return 20;
   case EISDIR:
      return 21;
   case EFBIG:
      return 27;
   case ENOSPC:
      return 28;
   case EROFS:
      return 30;
   case ENAMETOOLONG:
      return 63;
   case ENOTEMPTY:
      return 66;
   case EDQUOT:
      return 69;
   case ESTALE:
      return 70;
   default:
      return 5;
   }
}

bool
IsPlainName(const std::string &name)
{
   return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string
JoinRel(const std::string &dir, const std::string &name)
{
   return dir.empty() ? name : dir + "/" + name;
}

std::string
ParentRel(const std::string &rel)
{
   std::size_t slash = rel.rfind('/');
   return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string
BaseName(const std::string &rel)
{
   std::size_t slash = rel.rfind('/');
   return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace zandonfs::appliance
