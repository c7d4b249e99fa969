/*
 * What keeps a clone from damaging or hiding: before any session, the tool looks at both files through its own
 * NFS calls (the source must be a regular file other than the destination; an existing destination is only
 * overwritten with --force), holds a lock on the destination that a second zandonfs-host on this host respects,
 * and after a failure or Ctrl-C removes a destination that the clone itself created, and says so.
 */
#ifndef ZANDONFS_TOOLS_CLONE_GUARD_H
#define ZANDONFS_TOOLS_CLONE_GUARD_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host_cli.h"
#include "name_check.h"
#include "nfs_wire.h"

namespace zandonfs::host {

/*
 * An exclusive flock on a file named after the appliance, export and path, in the first of /run/lock,
 * $XDG_RUNTIME_DIR and /tmp that this process may write. The lock goes with the descriptor, so it dies with the
 * process however that ends; the small file stays, since removing it would let a third process lock another file
 * of the same name.
 */
class CloneLock {
public:
   CloneLock() = default;
   ~CloneLock();
   CloneLock(const CloneLock &) = delete;
   CloneLock &operator=(const CloneLock &) = delete;

   /* "" when held; else why not (another process holds it, or the file cannot be made). */
   std::string Acquire(const std::string &key);
   const std::string &Path() const { return path_; }

   /* Where the lock files are: the same for every zandonfs-host of this host that may write there. */
   static std::string Directory();
   /* The lock file's name for a key: a stable hash, so that no part of a name reaches the file system. */
   static std::string FileName(const std::string &key);

private:
   int fd_ = -1;
   std::string path_;
};

/* A file of an export as the appliance shows it to the tool's own calls. */
struct ExportEntry {
   enum class Kind { Missing, Regular, Directory, Other, Unknown } kind = Kind::Unknown;
   fattr attributes{};  // plain attributes, when found
   std::string why;     // when Unknown: what the appliance answered
};

/* One export seen through the tool's own MOUNT and NFS calls. */
class ExportView {
public:
   /* "" when the export is mounted; else why not, with the advice that fits. */
   std::string Open(const DataStore &ds, Millis bound);
   ExportEntry Look(const std::string &relative);
   /* Whether the appliance marks the file as one it can clone lazily (its extended lookup's marker). */
   bool Marked(const std::string &relative);
   /* Removes a file; the NFS answer (NFSERR_NOENT when there was none). */
   NfsResult Remove(const std::string &relative);
   std::string Address() const { return AddressText(addr_); }

private:
   /* The handle of `relative`'s directory and its last component. */
   NfsResult Parent(const std::string &relative, Handle &dir, std::string &leaf);

   in_addr addr_{};
   std::unique_ptr<NfsClient> nfs_;
   Handle root_;
};

class CloneGuard {
public:
   explicit CloneGuard(const Options &o) : o_(o) {}

   /* The checks and the lock, before any session: -1 to go on, else the exit status, the reason written. */
   int Prepare();
   /* GUARDED unless --force: the plug-in refuses to overwrite what appeared after the tool looked. */
   uint32_t Flags() const;
   /* What the dry run adds: ", overwriting it (3.0 MiB)" when the destination exists. */
   std::string DryRunNote() const;
   /* After a failed or cancelled clone: removes the destination when this clone created it, and says so. */
   void CleanUp(VixError code);
   /* After a successful clone: whether the plug-in took its lazy path, by the mark it decides on. */
   bool ClonedLazily();
   static const char *MethodText(bool lazy);

private:
   int Refuse(const std::string &why) const;
   int CheckSource();
   int CheckDestination();

   const Options &o_;
   MountedName src_, dst_;
   ExportView dstView_, srcView_;
   ExportEntry srcEntry_, dstEntry_;
   CloneLock lock_;
   bool existed_ = true;  // until the tool knows the destination was not there
};

}  // namespace zandonfs::host

#endif
