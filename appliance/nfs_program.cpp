/*
 * Turns NFS handles, attributes and write blocks into forms the procedures can use, and does the
 * shared work around each call. Admission is settled first and yields an identity to act under;
 * resolution then maps a handle to a node, opens it beneath its export's root and checks that the
 * descriptor is the file the handle names. Data and metadata changes finish in the Stable
 * functions, which sync only when the export asks for it. The handle table, the exports and the
 * kept descriptors are the state these steps share.
 */
#include "nfs_program.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "offload.h"

namespace zandonfs::appliance::nfs {

namespace {

ftype
TypeOf(mode_t mode)
{
   if (S_ISREG(mode))
      return NFREG;
   if (S_ISDIR(mode))
      return NFDIR;
   if (S_ISBLK(mode))
      return NFBLK;
   if (S_ISCHR(mode))
      return NFCHR;
   if (S_ISLNK(mode))
      return NFLNK;
   if (S_ISSOCK(mode))
      return NFSOCK;
   if (S_ISFIFO(mode))
      return NFFIFO;
   return NFNON;
}

nfstime
TimeOf(const struct timespec &ts)
{
   // Nanoseconds are cut to whole microseconds, so 1999 ns becomes 1.
   return nfstime{Low32(static_cast<std::uint64_t>(ts.tv_sec)), static_cast<u_int>(ts.tv_nsec / 1000)};
}

// Two digits a byte, high half first: bytes 01 01 01 01 give "01010101", the form in which Copy
// compares the flags.
std::string
HexOf(const unsigned char *p, std::size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (std::size_t i = 0; i < n; ++i) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 0xF];
   }
   return out;
}

// An absent value becomes JSON null, so its key still appears in the description.
nlohmann::json
OptionalJson(const std::optional<std::string> &v)
{
   return v ? nlohmann::json(*v) : nlohmann::json();
}

// The status of the file `out.fd` is open on, when it is the one `h` names.
bool
StatSameFile(const Handle &h, Resolved &out)
{
   FileStat fs;
   // out.st is written only on a match, so a mismatch leaves it as it was.
   if (StatFile(out.fd.get(), fs) != 0 || !HandleTable::SameFile(h, fs)) {
      return false;
   }
   out.st = fs.st;
   return true;
}

}  // namespace

std::uint32_t
Low32(std::uint64_t v)
{
   return static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
}

Handle
ToHandle(const nfs_fh &fh)
{
   Handle h;
   std::memcpy(h.data(), fh.data, h.size());
   return h;
}

void
FromHandle(const Handle &h, nfs_fh &fh)
{
   std::memcpy(fh.data, h.data(), h.size());
}

fattr
PlainAttributes(const struct stat &st)
{
   fattr a{};
   a.type = TypeOf(st.st_mode);
   a.mode = st.st_mode;
   a.nlink = static_cast<u_int>(st.st_nlink);
   a.uid = st.st_uid;
   a.gid = st.st_gid;
   // Capped rather than cut to 32 bits: a file too large for the field shows the cap, not a small
   // wrapped size.
   a.size = static_cast<u_int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kUnset));
   // The unit st_blocks counts in on Linux, so blocks below needs no scaling.
   a.blocksize = 512;
   a.rdev = Low32(static_cast<std::uint64_t>(st.st_rdev));
   a.blocks = static_cast<u_int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_blocks), kUnset));
   a.fsid = Low32(static_cast<std::uint64_t>(st.st_dev));
   a.fileid = Low32(static_cast<std::uint64_t>(st.st_ino));
   a.atime = TimeOf(st.st_atim);
   a.mtime = TimeOf(st.st_mtim);
   a.ctime = TimeOf(st.st_ctim);
   return a;
}

std::uint32_t
AttributesOf(int fd, fattr &out)
{
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      return NfsStatusOf(errno);
   }
   out = PlainAttributes(st);
   return NFS_OK;
}

// Applies mode, owner, size and times in that order and stops at the first failure; what was
// applied before it stays. A field holding kUnset is left alone.
std::uint32_t
ApplySattr(int fd, const sattr &s, bool regular)
{
   // Through the descriptor's /proc/self/fd link, which open(2) gives for O_PATH
   // descriptors: the owner of a file may change its mode and times without
   // being allowed to read or write it, as with chmod(2) and utimensat(2).
   const std::string self = "/proc/self/fd/" + std::to_string(fd);
   // The mask drops file type bits a client may send along: 0100644 sets 0644.
   if (s.mode != kUnset && ::chmod(self.c_str(), s.mode & 07777) != 0) {
      return NfsStatusOf(errno);
   }
   // An id of -1 tells fchownat to keep the present one, so uid or gid can change alone. The empty
   // path with AT_EMPTY_PATH acts on the descriptor's own file.
   if ((s.uid != kUnset || s.gid != kUnset) &&
       ::fchownat(fd, "", s.uid == kUnset ? static_cast<uid_t>(-1) : s.uid,
                  s.gid == kUnset ? static_cast<gid_t>(-1) : s.gid, AT_EMPTY_PATH) != 0) {
      return NfsStatusOf(errno);
   }
   if (s.size != kUnset) {
      if (!regular) {
         return NFSERR_ISDIR;
      }
      // Unlike the other steps this needs a descriptor open for writing; an O_PATH one is enough
      // only when no size is given.
      if (::ftruncate(fd, static_cast<off_t>(s.size)) != 0) {
         return NfsStatusOf(errno);
      }
   }
   // Comes after the size, because truncating updates the modification time and would overwrite
   // the one given here.
   if (s.atime.seconds != kUnset || s.mtime.seconds != kUnset) {
      struct timespec times[2];
      const nfstime *given[2] = {&s.atime, &s.mtime};
      for (int i = 0; i < 2; ++i) {
         times[i].tv_sec = static_cast<time_t>(given[i]->seconds);
         // UTIME_OMIT keeps that time, and its tv_sec is then ignored. The remainder keeps tv_nsec
         // below one second, as utimensat requires: 1500000 microseconds give 500000000 ns.
         times[i].tv_nsec =
            given[i]->seconds == kUnset ? UTIME_OMIT : static_cast<long>(given[i]->useconds % 1000000) * 1000;
      }
      if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0) {
         return NfsStatusOf(errno);
      }
   }
   return NFS_OK;
}

// Each field is filled in only if the data reaches far enough to hold it, so callers must test the
// optionals before use. Null data counts as empty, whatever length it states.
BlockFields
ParseBlock(const writeargs &w)
{
   BlockFields b;
   const auto *d = reinterpret_cast<const unsigned char *>(w.data.data_val);
   const std::size_t n = d ? w.data.data_len : 0;
   if (n >= offload::kFlagsOffset) {
      b.chunkLength = offload::ChunkLengthOf(d);
   }
   if (n >= offload::kPathFieldOffset) {
      b.flags = HexOf(d + offload::kFlagsOffset, offload::kFlagsSize);
      b.skipHoles = offload::SkipsZeroes(d);
   }
   const std::size_t field = offload::kPathFieldOffset;
   if (n > field) {
      // The search is bounded by the data's length. Without a NUL the path stays absent, so an
      // unterminated name is never used.
      const auto *nul = static_cast<const unsigned char *>(std::memchr(d + field, 0, n - field));
      if (nul) {
         // Counted from the start of the data, not of the path field; OpenSource compares it with
         // kPathFieldEnd on that basis.
         b.pathNul = static_cast<std::size_t>(nul - d);
         b.path = std::string(reinterpret_cast<const char *>(d + field), *b.pathNul - field);
         // When the NUL is the last byte the range is empty and this is true.
         b.restZero = std::all_of(nul + 1, d + n, [](unsigned char c) { return c == 0; });
      }
   }
   return b;
}

// ---- resolution ----

// Found as resolution finds it, so that a file moved behind the appliance's
// back is named where it is now, never by a path that may hold another file.
std::string
NfsFiles::Shown(const nfs_fh &fh) const
{
   std::optional<Node> node;
   Resolved found;
   // The status is dropped on purpose: a node is enough to name the file, even if opening it was
   // refused.
   Locate(ToHandle(fh), node, found);
   return node ? exports_.Display(*node) : "stale";
}

// Opens (O_PATH) the file at `node`, which must be the one `h` names.
std::uint32_t
NfsFiles::OpenNode(const Handle &h, const Node &node, Resolved &out) const
{
   int fd = OpenBeneath(exports_[node.exportIndex].root.get(), node.rel, O_PATH, false);
   if (fd < 0) {
      // A missing name or parent means the file is no longer there, which Locate takes as its cue
      // to search. Other errors, such as a refused permission, pass through and start no search.
      return -fd == ENOENT || -fd == ENOTDIR ? std::uint32_t{NFSERR_STALE} : NfsStatusOf(-fd);
   }
   out.fd.Reset(fd);
   // The path may by now hold a different file, so opening it proves nothing until the descriptor
   // is matched with the handle.
   if (!StatSameFile(h, out)) {
      return NFSERR_STALE;
   }
   out.node = node;
   return NFS_OK;
}

std::uint32_t
NfsFiles::Locate(const Handle &h, std::optional<Node> &node, Resolved &out) const
{
   node = handles_.Find(h);
   std::uint32_t status = node ? OpenNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
   if (status == NFSERR_STALE && node) {
      // Not where the table saw it: moved on the appliance's own file system, or gone.
      node = handles_.Relocate(h);
      // Tried once more only; a file that moves again in between is answered as stale.
      status = node ? OpenNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
   }
   return status;
}

// Works in two opens: an O_PATH one to find and identify the file, then one with the caller's
// flags once its type is known to allow it. With O_PATH as flags the first is the result, and any
// file type passes.
std::uint32_t
NfsFiles::Resolve(const nfs_fh &fh, Resolved &out, int flags) const
{
   const Handle h = ToHandle(fh);
   std::optional<Node> node;
   if (const std::uint32_t status = Locate(h, node, out); status != NFS_OK) {
      return status;
   }
   const Export &e = exports_[node->exportIndex];
   if (flags == O_PATH) {
      return NFS_OK;
   }
   if (S_ISDIR(out.st.st_mode) && (flags & O_ACCMODE) != O_RDONLY) {
      return NFSERR_ISDIR;
   }
   // Devices, FIFOs and sockets are turned away before a real open, which could block or have
   // effects of its own.
   if (!S_ISDIR(out.st.st_mode) && !S_ISREG(out.st.st_mode)) {
      return S_ISLNK(out.st.st_mode) ? NFSERR_IO : NFSERR_NXIO;
   }
   // O_NONBLOCK keeps this from hanging should a FIFO have taken the name since the type check.
   int fd = OpenBeneath(e.root.get(), node->rel, flags | O_NONBLOCK, false);
   if (fd < 0) {
      return NfsStatusOf(-fd);
   }
   out.fd.Reset(fd);
   // The path was walked a second time, so the identity check is repeated on the new descriptor.
   return StatSameFile(h, out) ? std::uint32_t{NFS_OK} : std::uint32_t{NFSERR_STALE};
}

std::uint32_t
NfsFiles::ResolveDir(const nfs_fh &fh, Resolved &out) const
{
   std::uint32_t status = Resolve(fh, out);
   if (status == NFS_OK && !S_ISDIR(out.st.st_mode)) {
      return NFSERR_NOTDIR;
   }
   return status;
}

// Only directories are refused here; other types are refused in Resolve, and only when flags is
// not O_PATH.
std::uint32_t
NfsFiles::ResolveRegular(const nfs_fh &fh, Resolved &out, int flags) const
{
   std::uint32_t status = Resolve(fh, out, flags);
   if (status == NFS_OK && S_ISDIR(out.st.st_mode)) {
      return NFSERR_ISDIR;
   }
   return status;
}

namespace {

// Whether a kept descriptor may serve a chunk still: its file has a name (not
// removed behind the appliance's back) and the owner and mode its access was
// checked against.
bool
StillAsOpened(const OpenFile &file, struct stat &now)
{
   return ::fstat(file.fd.get(), &now) == 0 && now.st_nlink > 0 && now.st_mode == file.opened.st_mode &&
          now.st_uid == file.opened.st_uid && now.st_gid == file.opened.st_gid;
}

}  // namespace

std::uint32_t
NfsFiles::ResolveChunkFile(const nfs_fh &fh, const Identity &who, ChunkFile &out) const
{
   const Handle h = ToHandle(fh);
   if (std::shared_ptr<const OpenFile> kept = openFiles_.Find(h, who)) {
      // The fresh fstat result lands in out.st, so the size Writezero checks against is the
      // current one, not that of the first open.
      if (StillAsOpened(*kept, out.st)) {
         out.file = std::move(kept);
         return NFS_OK;
      }
      // Dropped before resolving anew, so a failure below leaves no outdated entry behind.
      openFiles_.Forget(h);
   }
   Resolved r;
   const std::uint32_t status = ResolveRegular(fh, r, O_RDWR);
   if (status != NFS_OK) {
      return status;
   }
   auto file = std::make_shared<OpenFile>();
   file->fd = std::move(r.fd);
   file->node = r.node;
   file->opened = r.st;
   out.st = r.st;
   // out shares ownership with the table, so the descriptor stays open for this chunk even if the
   // entry is forgotten meanwhile.
   out.file = file;
   openFiles_.Keep(h, who, std::move(file));
   return NFS_OK;
}

// ---- access ----

bool
NfsFiles::Admitted(const Caller &caller, Use use, nfsstat &status, const nfs_fh &fh, const nfs_fh *other) const
{
   // Both handles must pass; a null second one is skipped, and the first refusal sets status.
   for (const nfs_fh *h : {&fh, other}) {
      if (h && !AdmittedTo(caller, use, HandleTable::ExportIndexOf(ToHandle(*h)), status)) {
         return false;
      }
   }
   return true;
}

bool
NfsFiles::AdmittedTo(const Caller &caller, Use use, std::size_t index, nfsstat &status) const
{
   // True here means only that there is no export to refuse the caller, not that the handle is
   // valid. IdentityIn squashes everyone for such an index.
   if (index >= exports_.Size()) {
      return true;
   }
   if (std::uint32_t refused = exports_.Refusal(index, caller.address, caller.port, use, caller.refusal)) {
      status = static_cast<nfsstat>(refused);
      return false;
   }
   return true;
}

// The caller must hold the result for as long as it works on the files, as the procedures do by
// declaring it in their if. The identity is the one for fh's export, even when other lies in
// another.
Admission
NfsFiles::Admit(const Caller &caller, Use use, nfsstat &status, const nfs_fh &fh, const nfs_fh *other) const
{
   if (!Admitted(caller, use, status, fh, other)) {
      return {};
   }
   Admission admitted(ActingAs(IdentityIn(caller, HandleTable::ExportIndexOf(ToHandle(fh)))));
   if (!admitted) {
      caller.refusal = "the appliance cannot act with the caller's identity";
      status = NFSERR_IO;
   }
   return admitted;
}

Identity
NfsFiles::IdentityIn(const Caller &caller, std::size_t index) const
{
   return IdentityOf(caller, index < exports_.Size() ? exports_[index].identities : IdentityMap{Squash::All});
}

bool
NfsFiles::NeedsSearch(const nfs_fh &fh) const
{
   const Handle h = ToHandle(fh);
   Node node;
   switch (handles_.Known(h, node)) {
   case HandleTable::Knowledge::Unknown:
      return true;
   case HandleTable::Knowledge::Known: {
      Resolved r;
      // A known place still needs a search if the file is no longer there; other errors would not
      // be helped by one.
      return OpenNode(h, node, r) == NFSERR_STALE;
   }
   default:
      return false;
   }
}

// ---- stable storage ----

std::uint32_t
NfsFiles::StableData(std::uint32_t status, const Node &node, int fd) const
{
   // An earlier failure passes through unsynced, and a failed sync turns success into an error, so
   // NFS_OK is not answered before the data is synced.
   return status != NFS_OK || !exports_[node.exportIndex].sync ? status : NfsStatusOf(SyncData(fd));
}

std::uint32_t
NfsFiles::StableFile(std::uint32_t status, const Node &node, int fd) const
{
   return status != NFS_OK || !exports_[node.exportIndex].sync ? status : NfsStatusOf(SyncFile(fd));
}

std::uint32_t
NfsFiles::StableNode(std::uint32_t status, const Node &node, int pathFd) const
{
   const Export &e = exports_[node.exportIndex];
   return status != NFS_OK || !e.sync ? status : NfsStatusOf(SyncNode(pathFd, e.readable.get()));
}

std::uint32_t
NfsFiles::StableCreated(std::uint32_t status, const Resolved &dir, int fd) const
{
   status = StableFile(status, dir.node, fd);
   const Export &e = exports_[dir.node.exportIndex];
   // With an ordered journal the directory's own sync is skipped, but only on the export's own
   // device; a directory on another file system below it is still synced.
   if (e.journalInOrder && dir.st.st_dev == e.dev) {
      return status;
   }
   return StableNode(status, dir.node, dir.fd.get());
}

// ---- journal descriptions ----

void
NfsFiles::DescribeHandle(const char *key, const nfs_fh &fh, ArgsInfo &info) const
{
   std::string path = Shown(fh);
   info.json[key] = path;
   info.subjects.push_back(path);
}

void
NfsFiles::DescribeName(const char *key, const char *name, ArgsInfo &info)
{
   std::string n = name ? name : "";
   info.json[key] = n;
   info.subjects.push_back(n);
}

void
NfsFiles::DescribeDirop(const diropargs &d, ArgsInfo &info) const
{
   DescribeHandle("dir", d.dir, info);
   DescribeName("name", d.name, info);
}

void
NfsFiles::DescribeWrite(const writeargs &w, ArgsInfo &info) const
{
   DescribeHandle("file", w.file, info);
   info.json["beginoffset"] = w.beginoffset;
   info.json["offset"] = w.offset;
   info.json["totalcount"] = w.totalcount;
   info.json["data_len"] = w.data.data_len;
   const BlockFields b = ParseBlock(w);
   // Null marks a length that was not sent, as distinct from a length of zero.
   info.json["chunk_len"] = b.chunkLength ? nlohmann::json(*b.chunkLength) : nlohmann::json();
   info.json["flags"] = OptionalJson(b.flags);
   info.json["path"] = OptionalJson(b.path);
   info.json["path_nul"] = b.pathNul ? nlohmann::json(*b.pathNul) : nlohmann::json();
   info.json["rest_zero"] = b.restZero;
   if (b.path) {
      info.subjects.push_back(*b.path);
   }
}

nlohmann::json
NfsFiles::SattrJson(const sattr &s)
{
   return {{"mode", s.mode},
           {"uid", s.uid},
           {"gid", s.gid},
           {"size", s.size},
           {"atime", {{"seconds", s.atime.seconds}, {"useconds", s.atime.useconds}}},
           {"mtime", {{"seconds", s.mtime.seconds}, {"useconds", s.mtime.useconds}}}};
}

}  // namespace zandonfs::appliance::nfs
