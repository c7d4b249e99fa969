/*
 * Checks a clone's source and destination over the tool's own NFS connection before the clone, and
 * tidies up after one that failed. Prepare comes first: it resolves both paths, opens the views,
 * examines the source, takes a lock on the destination and then examines the destination. It
 * returns -1 to go on or an exit code to stop. What it learns, above all whether the destination
 * existed, decides what CleanUp may delete and what DryRunNote says. The lock lasts as long as the
 * CloneLock object.
 */
#include "clone_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "hints.h"
#include "host_log.h"
#include "json_report.h"
#include "progress_meter.h"

namespace zandonfs::host {

namespace {

// Another process can create or delete the file between the two opens in OpenLockFile, so the pair
// is retried, but not for ever.
constexpr int kLockOpenTries = 8;

std::string
ErrnoText(int error)
{
   return std::system_category().message(error);
}

bool
WritableDirectory(const char *dir)
{
   struct stat st {};
   return dir != nullptr && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK) == 0;
}

/* Opens the lock file, making it when missing; never follows a link nor opens another user's file for writing. */
int
OpenLockFile(const std::string &path, int &error)
{
   for (int i = 0; i < kLockOpenTries; i++) {
      // flock needs no write access, so a read-only descriptor is enough even when another user
      // made the file. The plain open goes first and O_CREAT is used only for a file that is
      // missing.
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || errno != ENOENT) {
         error = errno;
         return fd;
      }
      // O_EXCL makes this fail with EEXIST if another process got there first; the next round then
      // opens that file. The umask may strip bits from 0644, which is why fchmod sets them again.
      fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
         (void)fchmod(fd, 0644);  // readable by every user of this host, whose clones it also orders
         return fd;
      }
      if (errno != EEXIST) {
         error = errno;
         return -1;
      }
   }
   error = EEXIST;
   return -1;
}

ExportEntry::Kind
KindOf(const fattr &a)
{
   return a.type == NFREG   ? ExportEntry::Kind::Regular
          : a.type == NFDIR ? ExportEntry::Kind::Directory
                            : ExportEntry::Kind::Other;
}

// Splits "a/b" into "a" and "b". An empty path gives no parts, which the callers take as the
// export's root; a doubled slash gives an empty part.
std::vector<std::string>
Components(const std::string &relative)
{
   std::vector<std::string> parts;
   size_t at = 0;
   while (at < relative.size()) {
      size_t end = relative.find('/', at);
      end = end == std::string::npos ? relative.size() : end;
      parts.push_back(relative.substr(at, end - at));
      at = end + 1;
   }
   return parts;
}

std::string
KindText(ExportEntry::Kind kind)
{
   return kind == ExportEntry::Kind::Directory ? "a directory" : "not a regular file";
}

}  // namespace

/* ---- the lock ---- */

CloneLock::~CloneLock()
{
   // Closing the descriptor drops the flock. The file stays on disk: if it were unlinked, one
   // process could hold the old inode while another locks a new file of the same name.
   if (fd_ >= 0) {
      close(fd_);
   }
}

// Two processes exclude each other only when both arrive at the same directory, so changing this
// order would let differing builds clone onto one destination together.
std::string
CloneLock::Directory()
{
   if (WritableDirectory("/run/lock")) {
      return "/run/lock";
   }
   const char *runtime = getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): read before any thread starts
   return WritableDirectory(runtime) ? runtime : "/tmp";
}

std::string
CloneLock::FileName(const std::string &key)
{
   // Hashing turns a key holding slashes and newlines into 16 hex digits. Two keys with the same
   // hash would merely share a lock, so one clone would be refused needlessly.
   uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a: the same name from a 32- and a 64-bit build
   for (unsigned char c : key) {
      hash = (hash ^ c) * 0x100000001b3ull;
   }
   char name[64];
   (void)snprintf(name, sizeof name, "zandonfs-clone-%016llx.lock", static_cast<unsigned long long>(hash));
   return name;
}

std::string
CloneLock::Acquire(const std::string &key)
{
   path_ = Directory() + "/" + FileName(key);
   int error = 0;
   fd_ = OpenLockFile(path_, error);
   if (fd_ < 0) {
      return "cannot open the clone lock " + path_ + ": " + ErrnoText(error);
   }
   struct stat st {};
   // The check is made on the open descriptor and not on the path, so it concerns the very file
   // that gets locked.
   if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      return "the clone lock " + path_ + " is not a regular file";
   }
   // LOCK_NB makes a busy lock fail at once with EWOULDBLOCK instead of waiting for the other
   // clone to end.
   if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      return "";
   }
   error = errno;
   if (error == EWOULDBLOCK) {
      return "another zandonfs-host on this host is cloning onto this destination (it holds " + path_ +
             "); try again when it has finished";
   }
   return "cannot lock " + path_ + ": " + ErrnoText(error);
}

/* ---- the tool's own view of an export ---- */

std::string
ExportView::Open(const DataStore &ds, Millis bound)
{
   const std::string &appliance = ds.appliance;
   const std::string &exportPath = ds.exportPath;
   std::string why;
   if (!ResolveHost(appliance, bound, addr_, why)) {
      return appliance + " does not resolve: " + why;
   }
   Rpcbind rpcbind(addr_, bound);
   uint16_t nfsPort = 0, mountPort = 0;
   CallResult r = rpcbind.GetPort(NFS_PROGRAM, NFS_VERSION, nfsPort);
   if (r.Ok()) {
      r = rpcbind.GetPort(MOUNTPROG, MOUNTVERS, mountPort);
   }
   // rpcbind answers port 0 for a program that is not registered, so a call that succeeded can
   // still bring no usable port.
   if (!r.Ok() || nfsPort == 0 || mountPort == 0) {
      return "the appliance's rpcbind does not name its NFS version 2 and MOUNT version 1 ports" +
             (r.Ok() ? std::string() : ": " + r.text);
   }
   nfs_ = std::make_unique<NfsClient>(addr_, nfsPort, bound);
   MountClient mount(addr_, mountPort, bound);
   // The plug-in mounts a relative export path as an absolute one; so does the tool.
   const std::string path = exportPath.empty() || exportPath[0] != '/' ? "/" + exportPath : exportPath;
   NfsResult m = mount.Mnt(path, root_);
   // A MOUNT call that went through but was refused gets its own explanation; a call that failed
   // falls through to the general text below.
   if (m.call.Ok() && m.status != 0) {
      return MountRefusal(ds, m.status);
   }
   return m.Ok() ? "" : "MOUNT of " + path + ": " + m.Text();
}

// Walks from root_ with one LOOKUP per component. A missing parent directory gives Missing just
// like a missing file, while other failures give Unknown with a reason, so an error is not
// mistaken for absence. An empty path reports a directory without any call.
ExportEntry
ExportView::Look(const std::string &relative)
{
   ExportEntry entry;
   entry.kind = ExportEntry::Kind::Directory;  // the export's root
   Handle at = root_;
   for (const std::string &name : Components(relative)) {
      LookupResult l = nfs_->Lookup(at, name);
      if (l.result.call.Ok() && l.result.status == NFSERR_NOENT) {
         entry.kind = ExportEntry::Kind::Missing;
         return entry;
      }
      if (!l.result.Ok()) {
         entry.kind = ExportEntry::Kind::Unknown;
         entry.why = l.result.Text();
         return entry;
      }
      at = l.file;
      entry.attributes = l.attributes;
      entry.kind = KindOf(l.attributes);
   }
   return entry;
}

NfsResult
ExportView::Parent(const std::string &relative, Handle &dir, std::string &leaf)
{
   std::vector<std::string> parts = Components(relative);
   dir = root_;
   leaf = parts.empty() ? "" : parts.back();
   NfsResult ok;
   ok.call.outcome = CallOutcome::Ok;
   // Stops before the last component, which need not exist: "a/b/c" looks up a and b and leaves c
   // as the leaf. Writing i + 1 < size avoids the unsigned wrap of size - 1 for an empty path.
   for (size_t i = 0; i + 1 < parts.size(); i++) {
      LookupResult l = nfs_->Lookup(dir, parts[i]);
      if (!l.result.Ok()) {
         return l.result;
      }
      dir = l.file;
   }
   return ok;
}

// The mark travels in the link count of the XLookup answer. A failed lookup also reads as
// unmarked, so false does not prove that the file lacks it.
bool
ExportView::Marked(const std::string &relative)
{
   Handle dir;
   std::string leaf;
   if (!Parent(relative, dir, leaf).Ok()) {
      return false;
   }
   LookupResult l = nfs_->XLookup(dir, leaf);
   return l.result.Ok() && l.attributes.nlink == kLazyCloneMarker;
}

NfsResult
ExportView::Remove(const std::string &relative)
{
   Handle dir;
   std::string leaf;
   NfsResult r = Parent(relative, dir, leaf);
   return r.Ok() ? nfs_->Remove(dir, leaf) : r;
}

/* ---- the clone's guard ---- */

namespace {

Millis
ViewBound(const Options &o)
{
   return Millis(o.hasTimeout && o.timeoutMS > 0 ? static_cast<int64_t>(o.timeoutMS) : 10000);
}

bool
SameDataStore(const Options &o)
{
   if (!o.hasSrcDataStore) {
      return true;
   }
   // Compares names as text, so one appliance under two names counts as different here;
   // CheckDestination compares resolved addresses and file ids for a destination that exists.
   return o.srcDataStore.appliance == o.dataStore.appliance &&
          LexicallyNormal("/" + o.srcDataStore.exportPath) == LexicallyNormal("/" + o.dataStore.exportPath);
}

bool
SameFile(const fattr &a, const fattr &b)
{
   // A file id is unique only within its file system, so fsid must match too. The pair means
   // nothing across appliances, which the caller has to rule out first.
   return a.fsid == b.fsid && a.fileid == b.fileid;
}

}  // namespace

int
CloneGuard::Refuse(const std::string &why) const
{
   JsonReport::ToolFailure(why);
   fprintf(stderr, "error: %s\n", why.c_str());
   return kExitFailed;
}

int
CloneGuard::Prepare()
{
   const DataStore &srcStore = o_.hasSrcDataStore ? o_.srcDataStore : o_.dataStore;
   std::string why = CheckUnderMount(o_.src, srcStore.mount, o_.hasSrcDataStore ? "--src-mount" : "--mount", src_);
   // Keeps the first message: the destination is checked only if the source path passed.
   why = why.empty() ? CheckUnderMount(o_.dst, o_.dataStore.mount, "--mount", dst_) : why;
   if (!why.empty()) {
      return Refuse(why);
   }
   // These textual checks come before any network traffic.
   if (SameDataStore(o_) && src_.relative == dst_.relative) {
      return Refuse("'" + o_.src + "' and '" + o_.dst + "' are the same file");
   }
   why = dstView_.Open(o_.dataStore, ViewBound(o_));
   if (why.empty() && o_.hasSrcDataStore) {
      why = srcView_.Open(srcStore, ViewBound(o_));
   }
   if (!why.empty()) {
      return Refuse("cannot look at the files before the clone: " + why);
   }
   if (int rc = CheckSource(); rc >= 0) {
      return rc;
   }
   // The lock is taken before the destination is examined, so another instance holding the same
   // lock cannot create the file between that look and this clone. A dry run goes without it. The
   // key uses the resolved address, so two host names for one address lead to the same lock.
   if (!o_.dryRun) {
      why = lock_.Acquire(dstView_.Address() + "\n" + LexicallyNormal("/" + o_.dataStore.exportPath) + "\n" +
                          dst_.relative);
      if (!why.empty()) {
         return Refuse(why);
      }
   }
   return CheckDestination();
}

int
CloneGuard::CheckSource()
{
   // Without a separate source data store srcView_ was never opened, so the destination's view
   // serves both files.
   ExportView &view = o_.hasSrcDataStore ? srcView_ : dstView_;
   srcEntry_ = view.Look(src_.relative);
   switch (srcEntry_.kind) {
   case ExportEntry::Kind::Regular:
      break;
   case ExportEntry::Kind::Missing:
      return Refuse(o_.src + ": no such file on the appliance");
   case ExportEntry::Kind::Unknown:
      return Refuse("cannot look " + o_.src + " up: " + srcEntry_.why);
   default:
      return Refuse(o_.src + " is " + KindText(srcEntry_.kind) + ": only a regular file can be cloned");
   }
   // Tested on the source, before anything is created, because the mark on the new file could be
   // read only after the copy.
   if (o_.requireLazy && !view.Marked(src_.relative)) {
      return Refuse("--require-lazy: only a full copy on the appliance is offered for " + o_.src +
                    " (its export's files carry no lazy-clone mark: the file system there cannot share blocks); "
                    "nothing was created");
   }
   return -1;
}

int
CloneGuard::CheckDestination()
{
   dstEntry_ = dstView_.Look(dst_.relative);
   switch (dstEntry_.kind) {
   case ExportEntry::Kind::Missing:
      // CleanUp deletes the destination only when existed_ is false, so it must be cleared solely
      // after a definite "no such file".
      existed_ = false;
      return -1;
   case ExportEntry::Kind::Unknown:
      return Refuse("cannot look " + o_.dst + " up: " + dstEntry_.why);
   case ExportEntry::Kind::Regular:
      break;
   default:
      return Refuse(o_.dst + " is " + KindText(dstEntry_.kind) + ": a clone's destination is a file");
   }
   // Different appliances may use equal fsid and file id pairs, so ids are compared only when both
   // views have the same address. This finds one file reached by two paths, such as hard links.
   const bool sameAppliance = !o_.hasSrcDataStore || srcView_.Address() == dstView_.Address();
   if (sameAppliance && SameFile(srcEntry_.attributes, dstEntry_.attributes)) {
      return Refuse("'" + o_.src + "' and '" + o_.dst + "' are the same file");
   }
   if (!o_.force) {
      return Refuse(o_.dst + " exists: a clone does not overwrite it unless --force is given");
   }
   return -1;
}

uint32_t
CloneGuard::Flags() const
{
   // Without --force the guarded flag covers a file that appears after CheckDestination looked;
   // CleanUp relies on the resulting VIX_E_FILE_ALREADY_EXISTS to leave that file alone.
   return o_.force ? 0u : static_cast<uint32_t>(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED);
}

std::string
CloneGuard::DryRunNote() const
{
   return existed_ ? ", overwriting the existing file (--force)" : "";
}

void
CloneGuard::CleanUp(VixError code)
{
   // A destination that existed before is never removed, even when half overwritten; the user only
   // gets a note.
   if (existed_) {
      if (o_.force && code != VIX_E_FILE_ALREADY_EXISTS) {
         fprintf(stderr,
                 "note: %s existed before the clone and was being overwritten (--force): it may now hold "
                 "part of the source\n",
                 o_.dst.c_str());
      }
      return;
   }
   if (code == VIX_E_FILE_ALREADY_EXISTS) {
      return;  // someone else's file, made after the tool looked
   }
   NfsResult r = dstView_.Remove(dst_.relative);
   if (r.Ok()) {
      fprintf(stderr, "removed %s, which this clone had created: it was not complete\n", o_.dst.c_str());
   } else if (!(r.call.Ok() && r.status == NFSERR_NOENT)) {
      fprintf(stderr, "error: %s, which this clone had created, is not complete and could not be removed: %s\n",
              o_.dst.c_str(), r.Text().c_str());
   }
}

bool
CloneGuard::ClonedLazily()
{
   // The plug-in sends one lazy-clone request when asked to and the new file carries the appliance's mark.
   return o_.lazy && dstView_.Marked(dst_.relative);
}

const char *
CloneGuard::MethodText(bool lazy)
{
   return lazy ? "lazy clone (shared blocks)" : "full copy on the appliance";
}

}  // namespace zandonfs::host
