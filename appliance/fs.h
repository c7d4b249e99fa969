// File-system primitives of the appliance: owned descriptors, resolution
// confined beneath an export's root, and the errno to NFS status mapping.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace zandonfs::appliance {

class UniqueFd {
public:
   UniqueFd() = default;
   explicit UniqueFd(int fd) : fd_(fd) {}
   UniqueFd(const UniqueFd &) = delete;
   UniqueFd &operator=(const UniqueFd &) = delete;
   UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
   UniqueFd &operator=(UniqueFd &&other) noexcept
   {
      if (this != &other) {
         Reset(std::exchange(other.fd_, -1));
      }
      return *this;
   }
   ~UniqueFd() { Reset(); }

   int get() const { return fd_; }
   explicit operator bool() const { return fd_ >= 0; }
   void Reset(int fd = -1)
   {
      if (fd_ >= 0) {
         ::close(fd_);
      }
      fd_ = fd;
   }

private:
   int fd_ = -1;
};

// Opens `rel` (relative, "" for the root itself) beneath `rootFd`: every
// component, symbolic links included, must stay inside the tree, so neither
// "..", an absolute link nor a link pointing upwards can leave it.  With
// followLast false the last component is never followed (O_NOFOLLOW).
// Returns the descriptor, or -errno (EXDEV when the path would escape).
int OpenBeneath(int rootFd, const std::string &rel, int flags, bool followLast, mode_t mode = 0);

// Stable storage.  Each returns 0 or the errno value of the failure.
// The data of a file, and of its metadata what reading the data back needs
// (its size, its block map): fdatasync.
int SyncData(int fd);
// The data and every attribute of a file or directory: fsync.  For a
// directory, its entries.
int SyncFile(int fd);
// fsync of the file or directory an O_PATH descriptor names, opened again for
// it.  A symbolic link or a special file, which cannot be opened for that,
// and a file the appliance may not open for reading have their whole file
// system synced instead: syncfs through `fallbackFd` (any descriptor of that
// file system but an O_PATH one), or everything (sync) when it is -1.
int SyncNode(int pathFd, int fallbackFd);

// Whether the file system `fd` is on logs every change of its metadata in one
// journal, committed in order, with the default journalling: XFS, and ext4
// (ext3) with its journal.  A file created there is made in one transaction
// with its directory entry, so the file's fsync, which commits the journal up
// to the file's last change, makes the entry stable too.  False where that
// cannot be told, ext4 without a journal and ext2 among them.
bool JournalsInOrder(int fd);

// A file's status and a tag of its birth time (0 where the file system
// records none), from one statx call: a handle names both, so every request
// that checks one needs them together.
struct FileStat {
   struct stat st {};
   std::uint32_t birth = 0;
};
// Of the file `fd` is open on (O_PATH will do).  Returns 0 or the errno value.
int StatFile(int fd, FileStat &out);
// Of the entry `name` in the directory `dirFd`, a symbolic link itself.
int StatEntry(int dirFd, const char *name, FileStat &out);

// Maps an errno value to the NFS version 2 status the client receives.
uint32_t NfsStatusOf(int err);

// The text strerror gives for an errno value, safe on any thread.
std::string ErrnoText(int err);

// A single path component as a client may name it: not empty, no '/', no NUL.
bool IsPlainName(const std::string &name);

// Joins a relative directory path and a component ("" is the root).
std::string JoinRel(const std::string &dir, const std::string &name);
std::string ParentRel(const std::string &rel);
std::string BaseName(const std::string &rel);

}  // namespace zandonfs::appliance
