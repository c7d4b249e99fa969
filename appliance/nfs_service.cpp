#include "nfs_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "faults.h"
#include "file_ops.h"
#include "nfs_prot.h"
#include "offload.h"

namespace zandonfs::appliance {

namespace {

constexpr std::uint32_t kUnset = 0xFFFFFFFF;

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
   return nfstime{Low32(static_cast<std::uint64_t>(ts.tv_sec)), static_cast<u_int>(ts.tv_nsec / 1000)};
}

// RFC 1094 attributes.  Sizes past 4 GiB - 1 are clamped to 0xFFFFFFFF; the
// block unit is 512 bytes (blocksize says so), counts are clamped likewise.
fattr
PlainAttributes(const struct stat &st)
{
   fattr a{};
   a.type = TypeOf(st.st_mode);
   a.mode = st.st_mode;
   a.nlink = static_cast<u_int>(st.st_nlink);
   a.uid = st.st_uid;
   a.gid = st.st_gid;
   a.size = static_cast<u_int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kUnset));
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

// The extended lookup's attributes: 48-bit size and block count spread over
// size, blocks and fileid, and the lazy-clone marker in nlink.
fattr
ExtendedAttributes(const struct stat &st, bool marker)
{
   fattr a = PlainAttributes(st);
   offload::PackFigures(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks), a);
   if (marker && S_ISREG(st.st_mode)) {
      a.nlink = offload::kLazyCloneMarker;
   }
   return a;
}

nlohmann::json
SattrJson(const sattr &s)
{
   return {{"mode", s.mode},
           {"uid", s.uid},
           {"gid", s.gid},
           {"size", s.size},
           {"atime", {{"seconds", s.atime.seconds}, {"useconds", s.atime.useconds}}},
           {"mtime", {{"seconds", s.mtime.seconds}, {"useconds", s.mtime.useconds}}}};
}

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

// The offload request block carried as a writeargs' data.
struct RequestBlock {
   std::optional<std::uint32_t> chunkLength;  // bytes 0-3, most significant first
   std::optional<std::string> flags;          // bytes 4-7 as hex
   bool skipHoles = false;
   std::optional<std::string> path;     // from byte 8 up to its NUL
   std::optional<std::size_t> pathNul;  // index of that NUL in the block
   bool restZero = false;
};

RequestBlock
ParseBlock(const writeargs &w)
{
   RequestBlock b;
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
      const auto *nul = static_cast<const unsigned char *>(std::memchr(d + field, 0, n - field));
      if (nul) {
         b.pathNul = static_cast<std::size_t>(nul - d);
         b.path = std::string(reinterpret_cast<const char *>(d + field), *b.pathNul - field);
         b.restZero = std::all_of(nul + 1, d + n, [](unsigned char c) { return c == 0; });
      }
   }
   return b;
}

nlohmann::json
OptionalJson(const std::optional<std::string> &v)
{
   return v ? nlohmann::json(*v) : nlohmann::json();
}

struct Resolved {
   Node node;
   UniqueFd fd;
   struct stat st {};
};

class NfsProgram : public Program {
public:
   NfsProgram(const Exports &exports, HandleTable &handles) : exports_(exports), handles_(handles) { Build(); }

   std::uint32_t Number() const override { return NFS_PROGRAM; }
   std::uint32_t Version() const override { return NFS_VERSION; }
   const char *JournalName() const override { return "nfs"; }
   const Procedure *Proc(std::uint32_t p) const override
   {
      auto it = procs_.find(p);
      return it == procs_.end() ? nullptr : &it->second;
   }
   std::string FaultKey(std::uint32_t p) const override { return NfsProcName(p); }

private:
   const Exports &exports_;
   HandleTable &handles_;
   std::map<std::uint32_t, Procedure> procs_;

   // ---- resolution ----

   std::string Shown(const nfs_fh &fh) const
   {
      auto node = handles_.Find(ToHandle(fh));
      return node ? exports_.Display(*node) : "stale";
   }

   // The status of the file `out.fd` is open on, when it is the one `h` names.
   static bool StatSameFile(const Handle &h, Resolved &out)
   {
      FileStat fs;
      if (StatFile(out.fd.get(), fs) != 0 || !HandleTable::SameFile(h, fs)) {
         return false;
      }
      out.st = fs.st;
      return true;
   }

   // Opens (O_PATH) the file at `node`, which must be the one `h` names.
   std::uint32_t OpenNode(const Handle &h, const Node &node, Resolved &out) const
   {
      int fd = OpenBeneath(exports_[node.exportIndex].root.get(), node.rel, O_PATH, false);
      if (fd < 0) {
         return -fd == ENOENT || -fd == ENOTDIR ? std::uint32_t{NFSERR_STALE} : NfsStatusOf(-fd);
      }
      out.fd.Reset(fd);
      if (!StatSameFile(h, out)) {
         return NFSERR_STALE;
      }
      out.node = node;
      return NFS_OK;
   }

   // Finds the file a handle names and opens it with `flags` (O_PATH by
   // default); the file must still be the one the handle was made for.
   std::uint32_t Resolve(const nfs_fh &fh, Resolved &out, int flags = O_PATH) const
   {
      const Handle h = ToHandle(fh);
      std::optional<Node> node = handles_.Find(h);
      std::uint32_t status = node ? OpenNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
      if (status == NFSERR_STALE && node) {
         // Not where the table saw it: moved on the appliance's own file system, or gone.
         node = handles_.Relocate(h);
         status = node ? OpenNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
      }
      if (status != NFS_OK) {
         return status;
      }
      const Export &e = exports_[node->exportIndex];
      if (flags == O_PATH) {
         return NFS_OK;
      }
      if (S_ISDIR(out.st.st_mode) && (flags & O_ACCMODE) != O_RDONLY) {
         return NFSERR_ISDIR;
      }
      if (!S_ISDIR(out.st.st_mode) && !S_ISREG(out.st.st_mode)) {
         return S_ISLNK(out.st.st_mode) ? NFSERR_IO : NFSERR_NXIO;
      }
      int fd = OpenBeneath(e.root.get(), node->rel, flags | O_NONBLOCK, false);
      if (fd < 0) {
         return NfsStatusOf(-fd);
      }
      out.fd.Reset(fd);
      return StatSameFile(h, out) ? std::uint32_t{NFS_OK} : std::uint32_t{NFSERR_STALE};
   }

   std::uint32_t ResolveDir(const nfs_fh &fh, Resolved &out) const
   {
      std::uint32_t status = Resolve(fh, out);
      if (status == NFS_OK && !S_ISDIR(out.st.st_mode)) {
         return NFSERR_NOTDIR;
      }
      return status;
   }

   std::uint32_t ResolveRegular(const nfs_fh &fh, Resolved &out, int flags) const
   {
      std::uint32_t status = Resolve(fh, out, flags);
      if (status == NFS_OK && S_ISDIR(out.st.st_mode)) {
         return NFSERR_ISDIR;
      }
      return status;
   }

   // ---- access ----

   // Whether the caller may `use` the exports of the handles it names; when
   // not, `status` gets the refusal and the procedure does nothing.  A handle
   // that names no export is left to resolution, which finds it stale.
   bool Admitted(const Caller &caller, Use use, nfsstat &status, const nfs_fh &fh, const nfs_fh *other = nullptr) const
   {
      for (const nfs_fh *h : {&fh, other}) {
         if (h && !AdmittedTo(caller, use, HandleTable::ExportIndexOf(ToHandle(*h)), status)) {
            return false;
         }
      }
      return true;
   }

   bool AdmittedTo(const Caller &caller, Use use, std::size_t index, nfsstat &status) const
   {
      if (index >= exports_.Size()) {
         return true;
      }
      if (std::uint32_t refused = exports_.Refusal(index, caller.address, caller.port, use, caller.refusal)) {
         status = static_cast<nfsstat>(refused);
         return false;
      }
      return true;
   }

   // A name that may be created or removed in a directory.
   static std::uint32_t CheckNewName(const char *name)
   {
      std::string n = name ? name : "";
      if (!IsPlainName(n) || n == "." || n == "..") {
         return NFSERR_ACCES;
      }
      return NFS_OK;
   }

   // The source named by a copy or clone request's path field.
   std::uint32_t OpenSource(const Caller &caller, const RequestBlock &block, UniqueFd &fd, struct stat &st) const
   {
      if (!block.path || block.path->empty() || *block.pathNul >= offload::kPathFieldEnd) {
         return NFSERR_NAMETOOLONG;
      }
      auto node = exports_.SplitPath(*block.path);
      if (!node) {
         return NFSERR_ACCES;
      }
      nfsstat refused = NFS_OK;
      if (!AdmittedTo(caller, Use::Read, node->exportIndex, refused)) {
         return refused;
      }
      int f = OpenBeneath(exports_[node->exportIndex].root.get(), node->rel, O_RDONLY | O_NONBLOCK, true);
      if (f < 0) {
         return NfsStatusOf(-f);
      }
      fd.Reset(f);
      if (::fstat(fd.get(), &st) != 0) {
         return NfsStatusOf(errno);
      }
      if (!S_ISREG(st.st_mode)) {
         return S_ISDIR(st.st_mode) ? NFSERR_ISDIR : NFSERR_NXIO;
      }
      return NFS_OK;
   }

   // ---- stable storage ----

   // A modifying procedure's changes are on stable storage before it replies
   // (RFC 1094: the server commits them before it returns), at one sync per
   // file or directory changed: the file's data (fdatasync, which keeps the
   // size too) where only data changed, the whole file (fsync) where its
   // attributes did, and each directory whose entries changed.  Not on exports
   // served with --unsafe-no-sync.  A failed sync fails the request.

   std::uint32_t StableData(std::uint32_t status, const Node &node, int fd) const
   {
      return status != NFS_OK || !exports_[node.exportIndex].sync ? status : NfsStatusOf(SyncData(fd));
   }

   std::uint32_t StableFile(std::uint32_t status, const Node &node, int fd) const
   {
      return status != NFS_OK || !exports_[node.exportIndex].sync ? status : NfsStatusOf(SyncFile(fd));
   }

   // For O_PATH descriptors: directories, and files resolved without opening.
   std::uint32_t StableNode(std::uint32_t status, const Node &node, int pathFd) const
   {
      const Export &e = exports_[node.exportIndex];
      return status != NFS_OK || !e.sync ? status : NfsStatusOf(SyncNode(pathFd, e.readable.get()));
   }

   std::uint32_t AttributesOf(int fd, fattr &out) const
   {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
         return NfsStatusOf(errno);
      }
      out = PlainAttributes(st);
      return NFS_OK;
   }

   static std::uint32_t ApplySattr(int fd, const sattr &s, bool regular)
   {
      if (s.mode != kUnset && ::fchmod(fd, s.mode & 07777) != 0) {
         return NfsStatusOf(errno);
      }
      if ((s.uid != kUnset || s.gid != kUnset) && ::fchown(fd, s.uid == kUnset ? static_cast<uid_t>(-1) : s.uid,
                                                           s.gid == kUnset ? static_cast<gid_t>(-1) : s.gid) != 0) {
         return NfsStatusOf(errno);
      }
      if (s.size != kUnset) {
         if (!regular) {
            return NFSERR_ISDIR;
         }
         if (::ftruncate(fd, static_cast<off_t>(s.size)) != 0) {
            return NfsStatusOf(errno);
         }
      }
      if (s.atime.seconds != kUnset || s.mtime.seconds != kUnset) {
         struct timespec times[2];
         const nfstime *given[2] = {&s.atime, &s.mtime};
         for (int i = 0; i < 2; ++i) {
            times[i].tv_sec = static_cast<time_t>(given[i]->seconds);
            times[i].tv_nsec =
               given[i]->seconds == kUnset ? UTIME_OMIT : static_cast<long>(given[i]->useconds % 1000000) * 1000;
         }
         if (::futimens(fd, times) != 0) {
            return NfsStatusOf(errno);
         }
      }
      return NFS_OK;
   }

   // ---- procedures ----

   void Getattr(nfs_fh &fh, attrstat &res) const
   {
      Resolved r;
      res.status = static_cast<nfsstat>(Resolve(fh, r));
      if (res.status == NFS_OK) {
         res.attrstat_u.attributes = PlainAttributes(r.st);
      }
   }

   void Setattr(sattrargs &args, attrstat &res) const
   {
      Resolved r;
      std::uint32_t status = Resolve(args.file, r);
      if (status == NFS_OK && S_ISLNK(r.st.st_mode)) {
         // A link has no mode of its own; only its owner can change.
         if (args.attributes.uid != kUnset || args.attributes.gid != kUnset) {
            if (::fchownat(r.fd.get(), "", args.attributes.uid, args.attributes.gid, AT_EMPTY_PATH) != 0) {
               status = NfsStatusOf(errno);
            }
            status = StableNode(status, r.node, r.fd.get());
         }
      } else if (status == NFS_OK) {
         const bool regular = S_ISREG(r.st.st_mode);
         status = Resolve(args.file, r, regular && args.attributes.size != kUnset ? O_RDWR : O_RDONLY);
         if (status == NFS_OK) {
            status = ApplySattr(r.fd.get(), args.attributes, regular);
         }
         status = StableFile(status, r.node, r.fd.get());
      }
      if (status == NFS_OK) {
         status = AttributesOf(r.fd.get(), res.attrstat_u.attributes);
      }
      res.status = static_cast<nfsstat>(status);
   }

   void Lookup(diropargs &args, diropres &res, bool extended) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.dir, dir);
      std::string name = args.name ? args.name : "";
      Node child = dir.node;
      UniqueFd fd;
      if (status == NFS_OK) {
         if (name == "..") {
            if (dir.node.rel.empty()) {
               status = NFSERR_ACCES;  // nothing above an export's root
            } else {
               child.rel = ParentRel(dir.node.rel);
               int f = OpenBeneath(exports_[child.exportIndex].root.get(), child.rel, O_PATH, false);
               status = f < 0 ? NfsStatusOf(-f) : std::uint32_t{NFS_OK};
               fd.Reset(f);
            }
         } else if (name == ".") {
            fd = std::move(dir.fd);
         } else if (!IsPlainName(name)) {
            status = name.empty() ? NFSERR_NOENT : NFSERR_ACCES;
         } else {
            child.rel = JoinRel(dir.node.rel, name);
         }
      }
      // An entry is looked at where it is, without being opened.
      FileStat fs;
      if (status == NFS_OK) {
         status = NfsStatusOf(fd ? StatFile(fd.get(), fs) : StatEntry(dir.fd.get(), name.c_str(), fs));
      }
      res.status = static_cast<nfsstat>(status);
      if (status == NFS_OK) {
         FromHandle(handles_.Issue(child, fs), res.diropres_u.diropres.file);
         res.diropres_u.diropres.attributes =
            extended ? ExtendedAttributes(fs.st, exports_[child.exportIndex].marker) : PlainAttributes(fs.st);
      }
   }

   void Readlink(nfs_fh &fh, readlinkres &res, Keep &keep) const
   {
      Resolved r;
      std::uint32_t status = Resolve(fh, r);
      if (status == NFS_OK && !S_ISLNK(r.st.st_mode)) {
         status = NFSERR_NXIO;
      }
      if (status == NFS_OK) {
         auto *buffer = keep.Make<std::vector<char>>(NFS_MAXPATHLEN + 1, '\0');
         ssize_t n = ::readlinkat(r.fd.get(), "", buffer->data(), NFS_MAXPATHLEN);
         if (n < 0) {
            status = NfsStatusOf(errno);
         } else {
            (*buffer)[static_cast<std::size_t>(n)] = '\0';
            res.readlinkres_u.data = buffer->data();
         }
      }
      res.status = static_cast<nfsstat>(status);
   }

   void Read(readargs &args, readres &res, Keep &keep) const
   {
      Resolved r;
      std::uint32_t status = ResolveRegular(args.file, r, O_RDONLY);
      if (status == NFS_OK) {
         auto *buffer = keep.Make<std::vector<char>>(std::min<u_int>(args.count, NFS_MAXDATA));
         ssize_t n = ::pread(r.fd.get(), buffer->data(), buffer->size(), args.offset);
         if (n < 0) {
            status = NfsStatusOf(errno);
         } else {
            res.readres_u.reply.data.data_len = static_cast<u_int>(n);
            res.readres_u.reply.data.data_val = buffer->data();
            status = AttributesOf(r.fd.get(), res.readres_u.reply.attributes);
         }
      }
      res.status = static_cast<nfsstat>(status);
   }

   void Write(writeargs &args, attrstat &res) const
   {
      Resolved r;
      std::uint32_t status = ResolveRegular(args.file, r, O_WRONLY);
      if (status == NFS_OK) {
         const char *p = args.data.data_val;
         std::size_t left = args.data.data_len;
         off_t at = args.offset;
         while (left > 0 && status == NFS_OK) {
            ssize_t n = ::pwrite(r.fd.get(), p, left, at);
            if (n < 0) {
               status = errno == EINTR ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
               continue;
            }
            p += n;
            at += n;
            left -= static_cast<std::size_t>(n);
         }
         status = StableData(status, r.node, r.fd.get());
      }
      if (status == NFS_OK) {
         status = AttributesOf(r.fd.get(), res.attrstat_u.attributes);
      }
      res.status = static_cast<nfsstat>(status);
   }

   // CREATE makes a new regular file; an existing name gives NFSERR_EXIST.
   void Create(createargs &args, diropres &res) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.where.dir, dir);
      if (status == NFS_OK) {
         status = CheckNewName(args.where.name);
      }
      UniqueFd fd;
      if (status == NFS_OK) {
         const mode_t mode = args.attributes.mode == kUnset ? 0644 : (args.attributes.mode & 07777);
         fd.Reset(::openat(dir.fd.get(), args.where.name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
         status = fd ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
         if (status == NFS_OK) {
            sattr s = args.attributes;
            s.mode = mode;
            status = ApplySattr(fd.get(), s, true);
            if (status != NFS_OK) {
               ::unlinkat(dir.fd.get(), args.where.name, 0);
            }
         }
         status = StableFile(status, dir.node, fd.get());
         status = StableNode(status, dir.node, dir.fd.get());
      }
      FinishNewNode(status, dir.node, args.where.name, fd.get(), res);
   }

   void Mkdir(createargs &args, diropres &res) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.where.dir, dir);
      if (status == NFS_OK) {
         status = CheckNewName(args.where.name);
      }
      UniqueFd fd;
      if (status == NFS_OK) {
         const mode_t mode = args.attributes.mode == kUnset ? 0755 : (args.attributes.mode & 07777);
         status = ::mkdirat(dir.fd.get(), args.where.name, mode) == 0 ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
         if (status == NFS_OK) {
            fd.Reset(::openat(dir.fd.get(), args.where.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            sattr s = args.attributes;
            s.mode = mode;
            s.size = kUnset;
            status = fd ? ApplySattr(fd.get(), s, false) : NfsStatusOf(errno);
         }
         status = StableFile(status, dir.node, fd.get());
         status = StableNode(status, dir.node, dir.fd.get());
      }
      FinishNewNode(status, dir.node, args.where.name, fd.get(), res);
   }

   void FinishNewNode(std::uint32_t status, const Node &dir, const char *name, int fd, diropres &res) const
   {
      FileStat fs;
      if (status == NFS_OK) {
         status = NfsStatusOf(StatFile(fd, fs));
      }
      res.status = static_cast<nfsstat>(status);
      if (status == NFS_OK) {
         FromHandle(handles_.Issue(Node{dir.exportIndex, JoinRel(dir.rel, name)}, fs), res.diropres_u.diropres.file);
         res.diropres_u.diropres.attributes = PlainAttributes(fs.st);
      }
   }

   nfsstat RemoveName(diropargs &args, int flags) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.dir, dir);
      if (status == NFS_OK) {
         status = CheckNewName(args.name);
      }
      if (status == NFS_OK && ::unlinkat(dir.fd.get(), args.name, flags) != 0) {
         status = NfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
      }
      return static_cast<nfsstat>(StableNode(status, dir.node, dir.fd.get()));
   }

   nfsstat Rename(renameargs &args) const
   {
      Resolved from, to;
      std::uint32_t status = ResolveDir(args.from.dir, from);
      if (status == NFS_OK)
         status = ResolveDir(args.to.dir, to);
      if (status == NFS_OK)
         status = CheckNewName(args.from.name);
      if (status == NFS_OK)
         status = CheckNewName(args.to.name);
      if (status == NFS_OK && from.node.exportIndex != to.node.exportIndex) {
         status = NFSERR_ACCES;  // handles belong to one export
      }
      if (status == NFS_OK && ::renameat(from.fd.get(), args.from.name, to.fd.get(), args.to.name) != 0) {
         status = NfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
      }
      if (status == NFS_OK) {
         handles_.Renamed(from.node.exportIndex, JoinRel(from.node.rel, args.from.name),
                          JoinRel(to.node.rel, args.to.name));
      }
      // The new entry first, then the old one's removal.
      status = StableNode(status, to.node, to.fd.get());
      if (!(from.st.st_dev == to.st.st_dev && from.st.st_ino == to.st.st_ino)) {
         status = StableNode(status, from.node, from.fd.get());
      }
      return static_cast<nfsstat>(status);
   }

   nfsstat Link(linkargs &args) const
   {
      Resolved file, dir;
      std::uint32_t status = Resolve(args.from, file);
      if (status == NFS_OK)
         status = ResolveDir(args.to.dir, dir);
      if (status == NFS_OK)
         status = CheckNewName(args.to.name);
      if (status == NFS_OK && S_ISDIR(file.st.st_mode))
         status = NFSERR_PERM;
      if (status == NFS_OK && file.node.exportIndex != dir.node.exportIndex)
         status = NFSERR_ACCES;
      if (status == NFS_OK && ::linkat(file.fd.get(), "", dir.fd.get(), args.to.name, AT_EMPTY_PATH) != 0) {
         status = NfsStatusOf(errno);
      }
      status = StableNode(status, dir.node, dir.fd.get());
      return static_cast<nfsstat>(StableNode(status, file.node, file.fd.get()));  // its link count
   }

   nfsstat Symlink(symlinkargs &args) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.from.dir, dir);
      if (status == NFS_OK)
         status = CheckNewName(args.from.name);
      if (status == NFS_OK && (!args.to || !*args.to))
         status = NFSERR_NOENT;
      // The target is stored as text; resolution never follows it out of the export.
      if (status == NFS_OK && ::symlinkat(args.to, dir.fd.get(), args.from.name) != 0) {
         status = NfsStatusOf(errno);
      }
      const sattr &s = args.attributes;
      if (status == NFS_OK && (s.uid != kUnset || s.gid != kUnset) &&
          ::fchownat(dir.fd.get(), args.from.name, s.uid, s.gid, AT_SYMLINK_NOFOLLOW) != 0) {
         status = NfsStatusOf(errno);
      }
      // A link cannot be opened to be synced on its own; journalling file systems
      // commit its inode with its entry, in the directory's sync.
      return static_cast<nfsstat>(StableNode(status, dir.node, dir.fd.get()));
   }

   static std::uint32_t CookieValue(const nfscookie c)
   {
      const auto *b = reinterpret_cast<const unsigned char *>(c);
      return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
   }

   static void SetCookie(nfscookie c, std::uint32_t v)
   {
      for (int i = 3; i >= 0; --i) {
         c[i] = static_cast<char>(v & 0xFF);
         v >>= 8;
      }
   }

   struct DirEntry {
      std::uint32_t fileid;
      std::string name;
   };

   static std::uint32_t ListDirectory(int dirFd, std::vector<DirEntry> &out)
   {
      int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (copy < 0) {
         return NfsStatusOf(errno);
      }
      std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(copy), ::closedir);
      if (!dir) {
         ::close(copy);
         return NfsStatusOf(errno);
      }
      errno = 0;
      // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream no other thread sees (readdir_r is obsolete)
      while (struct dirent *d = ::readdir(dir.get())) {
         out.push_back({Low32(d->d_ino), d->d_name});
      }
      return errno ? NfsStatusOf(errno) : std::uint32_t{NFS_OK};
   }

   // Cookies are positions in the listing; a reply holds what fits in `count`.
   void Readdir(readdirargs &args, readdirres &res, Keep &keep) const
   {
      Resolved dir;
      std::uint32_t status = ResolveDir(args.dir, dir);
      std::vector<DirEntry> listing;
      if (status == NFS_OK) {
         status = ListDirectory(dir.fd.get(), listing);
      }
      res.status = static_cast<nfsstat>(status);
      if (status != NFS_OK) {
         return;
      }
      const std::size_t budget = std::min<u_int>(args.count, NFS_MAXDATA);
      std::size_t used = 4 + 4 + 4;  // status, end of list, eof
      auto *entries = keep.Make<std::vector<entry>>();
      auto *names = keep.Make<std::vector<std::string>>();
      entries->reserve(listing.size());
      names->reserve(listing.size());
      std::uint32_t pos = CookieValue(args.cookie);
      for (; pos < listing.size(); ++pos) {
         const std::size_t cost = 4 + 4 + 4 + ((listing[pos].name.size() + 3) & ~std::size_t{3}) + 4;
         if (used + cost > budget) {
            break;
         }
         used += cost;
         names->push_back(listing[pos].name);
         entry e{};
         e.fileid = listing[pos].fileid;
         SetCookie(e.cookie, pos + 1);
         entries->push_back(e);
      }
      if (entries->empty() && pos < listing.size()) {
         res.status = NFSERR_IO;  // count too small for a single entry
         return;
      }
      for (std::size_t i = 0; i < entries->size(); ++i) {
         (*entries)[i].name = const_cast<char *>((*names)[i].c_str());
         (*entries)[i].nextentry = i + 1 < entries->size() ? &(*entries)[i + 1] : nullptr;
      }
      res.readdirres_u.reply.entries = entries->empty() ? nullptr : entries->data();
      res.readdirres_u.reply.eof = pos >= listing.size();
   }

   void Statfs(nfs_fh &fh, statfsres &res) const
   {
      Resolved r;
      std::uint32_t status = Resolve(fh, r);
      struct statfs s {};
      if (status == NFS_OK && ::fstatfs(r.fd.get(), &s) != 0) {
         status = NfsStatusOf(errno);
      }
      res.status = static_cast<nfsstat>(status);
      if (status != NFS_OK) {
         return;
      }
      std::uint64_t bsize = s.f_frsize ? static_cast<std::uint64_t>(s.f_frsize) : static_cast<std::uint64_t>(s.f_bsize);
      std::uint64_t blocks = s.f_blocks, bfree = s.f_bfree, bavail = s.f_bavail;
      while (blocks > kUnset) {  // larger units until the counts fit
         bsize *= 2;
         blocks /= 2;
         bfree /= 2;
         bavail /= 2;
      }
      res.statfsres_u.reply = statfsokres{NFS_MAXDATA, Low32(bsize), Low32(blocks), Low32(bfree), Low32(bavail)};
   }

   // ---- extensions ----

   // Zero-fill: a chunk that does not lie within the file gives NFSERR_FBIG.
   void Writezero(writeargs &args, attrstat &res) const
   {
      Resolved r;
      std::uint32_t status = ResolveRegular(args.file, r, O_RDWR);
      const RequestBlock block = ParseBlock(args);
      if (status == NFS_OK && !block.chunkLength) {
         status = NFSERR_IO;
      }
      if (status == NFS_OK) {
         const std::uint64_t offset = offload::ChunkOffset(args.offset);
         const std::uint64_t length = *block.chunkLength;
         if (offset + length > static_cast<std::uint64_t>(r.st.st_size)) {
            status = NFSERR_FBIG;
         } else {
            status = StableData(NfsStatusOf(ZeroRange(r.fd.get(), offset, length)), r.node, r.fd.get());
         }
      }
      if (status == NFS_OK) {
         status = AttributesOf(r.fd.get(), res.attrstat_u.attributes);
      }
      res.status = static_cast<nfsstat>(status);
   }

   // Copy: the chunk must lie within the source (else NFSERR_FBIG); flag bytes
   // other than 00000000 and 01010101 give NFSERR_IO.
   void Copy(const Caller &caller, writeargs &args, attrstat &res) const
   {
      Resolved dst;
      std::uint32_t status = ResolveRegular(args.file, dst, O_RDWR);
      const RequestBlock block = ParseBlock(args);
      if (status == NFS_OK && (!block.flags || (*block.flags != "00000000" && !block.skipHoles))) {
         status = NFSERR_IO;
      }
      UniqueFd src;
      struct stat srcSt {};
      if (status == NFS_OK) {
         status = OpenSource(caller, block, src, srcSt);
      }
      if (status == NFS_OK) {
         const std::uint64_t offset = offload::ChunkOffset(args.offset);
         const std::uint64_t length = *block.chunkLength;
         if (offset + length > static_cast<std::uint64_t>(srcSt.st_size)) {
            status = NFSERR_FBIG;
         } else if (srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino) {
            status = NFS_OK;  // a file is already a copy of itself
         } else {
            // One sync for the chunk, after all of it is copied.
            status = StableData(NfsStatusOf(CopyRange(src.get(), dst.fd.get(), offset, length, block.skipHoles)),
                                dst.node, dst.fd.get());
         }
      }
      if (status == NFS_OK) {
         status = AttributesOf(dst.fd.get(), res.attrstat_u.attributes);
      }
      res.status = static_cast<nfsstat>(status);
   }

   void Clone(const Caller &caller, writeargs &args, attrstat &res) const
   {
      Resolved dst;
      std::uint32_t status = ResolveRegular(args.file, dst, O_RDWR);
      const RequestBlock block = ParseBlock(args);
      UniqueFd src;
      struct stat srcSt {};
      if (status == NFS_OK) {
         status = OpenSource(caller, block, src, srcSt);
      }
      if (status == NFS_OK && !(srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino)) {
         int err = CloneFile(src.get(), dst.fd.get(), exports_[dst.node.exportIndex].cloneByCopy);
         status = StableFile(err == EXDEV ? std::uint32_t{NFSERR_IO} : NfsStatusOf(err), dst.node, dst.fd.get());
      }
      if (status == NFS_OK) {
         status = AttributesOf(dst.fd.get(), res.attrstat_u.attributes);
      }
      res.status = static_cast<nfsstat>(status);
   }

   // ---- journal descriptions ----

   void DescribeHandle(const char *key, const nfs_fh &fh, ArgsInfo &info) const
   {
      std::string path = Shown(fh);
      info.json[key] = path;
      info.subjects.push_back(path);
   }

   static void DescribeName(const char *key, const char *name, ArgsInfo &info)
   {
      std::string n = name ? name : "";
      info.json[key] = n;
      info.subjects.push_back(n);
   }

   void DescribeDirop(const diropargs &d, ArgsInfo &info) const
   {
      DescribeHandle("dir", d.dir, info);
      DescribeName("name", d.name, info);
   }

   void DescribeWrite(const writeargs &w, ArgsInfo &info) const
   {
      DescribeHandle("file", w.file, info);
      info.json["beginoffset"] = w.beginoffset;
      info.json["offset"] = w.offset;
      info.json["totalcount"] = w.totalcount;
      info.json["data_len"] = w.data.data_len;
      const RequestBlock b = ParseBlock(w);
      info.json["chunk_len"] = b.chunkLength ? nlohmann::json(*b.chunkLength) : nlohmann::json();
      info.json["flags"] = OptionalJson(b.flags);
      info.json["path"] = OptionalJson(b.path);
      info.json["path_nul"] = b.pathNul ? nlohmann::json(*b.pathNul) : nlohmann::json();
      info.json["rest_zero"] = b.restZero;
      if (b.path) {
         info.subjects.push_back(*b.path);
      }
   }

   // ---- the table ----

   void Build()
   {
      using S = ResultShape;
      auto noArgs = [](NoBody &, ArgsInfo &) {};
      auto nothing = [](const Caller &, NoBody &, NoBody &, Keep &) {};
      auto fileArg = [this](nfs_fh &fh, ArgsInfo &info) { DescribeHandle("file", fh, info); };
      auto diropArg = [this](diropargs &d, ArgsInfo &info) { DescribeDirop(d, info); };
      auto writeArg = [this](writeargs &w, ArgsInfo &info) { DescribeWrite(w, info); };
      auto createArg = [this](createargs &c, ArgsInfo &info) {
         DescribeDirop(c.where, info);
         info.json.update(SattrJson(c.attributes));
      };
      auto add = [this](std::uint32_t p, Procedure entry) { procs_.emplace(p, std::move(entry)); };

      add(NFSPROC_NULL, MakeProc<NoBody, NoBody>("null", XdrNoBody, XdrNoBody, S::Void, noArgs, nothing));
      add(NFSPROC_GETATTR, MakeProc<nfs_fh, attrstat>("getattr", xdr_nfs_fh, xdr_attrstat, S::StatusFirst, fileArg,
                                                      [this](const Caller &c, nfs_fh &a, attrstat &r, Keep &) {
                                                         if (Admitted(c, Use::Read, r.status, a))
                                                            Getattr(a, r);
                                                      }));
      add(NFSPROC_SETATTR, MakeProc<sattrargs, attrstat>(
                              "setattr", xdr_sattrargs, xdr_attrstat, S::StatusFirst,
                              [this](sattrargs &a, ArgsInfo &info) {
                                 DescribeHandle("file", a.file, info);
                                 info.json.update(SattrJson(a.attributes));
                              },
                              [this](const Caller &c, sattrargs &a, attrstat &r, Keep &) {
                                 if (Admitted(c, Use::Change, r.status, a.file))
                                    Setattr(a, r);
                              }));
      add(NFSPROC_ROOT, MakeProc<NoBody, NoBody>("root", XdrNoBody, XdrNoBody, S::Void, noArgs, nothing));
      add(NFSPROC_LOOKUP, MakeProc<diropargs, diropres>("lookup", xdr_diropargs, xdr_diropres, S::StatusFirst, diropArg,
                                                        [this](const Caller &c, diropargs &a, diropres &r, Keep &) {
                                                           if (Admitted(c, Use::Read, r.status, a.dir))
                                                              Lookup(a, r, false);
                                                        }));
      add(NFSPROC_READLINK,
          MakeProc<nfs_fh, readlinkres>("readlink", xdr_nfs_fh, xdr_readlinkres, S::StatusFirst, fileArg,
                                        [this](const Caller &c, nfs_fh &a, readlinkres &r, Keep &k) {
                                           if (Admitted(c, Use::Read, r.status, a))
                                              Readlink(a, r, k);
                                        }));
      add(NFSPROC_READ, MakeProc<readargs, readres>(
                           "read", xdr_readargs, xdr_readres, S::StatusFirst,
                           [this](readargs &a, ArgsInfo &info) {
                              DescribeHandle("file", a.file, info);
                              info.json["offset"] = a.offset;
                              info.json["count"] = a.count;
                              info.json["totalcount"] = a.totalcount;
                           },
                           [this](const Caller &c, readargs &a, readres &r, Keep &k) {
                              if (Admitted(c, Use::Read, r.status, a.file))
                                 Read(a, r, k);
                           }));
      add(NFSPROC_WRITECACHE, MakeProc<NoBody, NoBody>("writecache", XdrNoBody, XdrNoBody, S::Void, noArgs, nothing));
      add(NFSPROC_WRITE, MakeProc<writeargs, attrstat>("write", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                                       [this](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                                          if (Admitted(c, Use::Change, r.status, a.file))
                                                             Write(a, r);
                                                       }));
      add(NFSPROC_CREATE,
          MakeProc<createargs, diropres>("create", xdr_createargs, xdr_diropres, S::StatusFirst, createArg,
                                         [this](const Caller &c, createargs &a, diropres &r, Keep &) {
                                            if (Admitted(c, Use::Change, r.status, a.where.dir))
                                               Create(a, r);
                                         }));
      add(NFSPROC_REMOVE, MakeProc<diropargs, nfsstat>("remove", xdr_diropargs, xdr_nfsstat, S::StatusFirst, diropArg,
                                                       [this](const Caller &c, diropargs &a, nfsstat &r, Keep &) {
                                                          if (Admitted(c, Use::Change, r, a.dir))
                                                             r = RemoveName(a, 0);
                                                       }));
      add(NFSPROC_RENAME, MakeProc<renameargs, nfsstat>(
                             "rename", xdr_renameargs, xdr_nfsstat, S::StatusFirst,
                             [this](renameargs &a, ArgsInfo &info) {
                                DescribeHandle("dir", a.from.dir, info);
                                DescribeName("name", a.from.name, info);
                                DescribeHandle("to_dir", a.to.dir, info);
                                DescribeName("to_name", a.to.name, info);
                             },
                             [this](const Caller &c, renameargs &a, nfsstat &r, Keep &) {
                                if (Admitted(c, Use::Change, r, a.from.dir, &a.to.dir))
                                   r = Rename(a);
                             }));
      add(NFSPROC_LINK, MakeProc<linkargs, nfsstat>(
                           "link", xdr_linkargs, xdr_nfsstat, S::StatusFirst,
                           [this](linkargs &a, ArgsInfo &info) {
                              DescribeHandle("file", a.from, info);
                              DescribeDirop(a.to, info);
                           },
                           [this](const Caller &c, linkargs &a, nfsstat &r, Keep &) {
                              if (Admitted(c, Use::Change, r, a.from, &a.to.dir))
                                 r = Link(a);
                           }));
      add(NFSPROC_SYMLINK, MakeProc<symlinkargs, nfsstat>(
                              "symlink", xdr_symlinkargs, xdr_nfsstat, S::StatusFirst,
                              [this](symlinkargs &a, ArgsInfo &info) {
                                 DescribeDirop(a.from, info);
                                 info.json["to"] = a.to ? a.to : "";
                                 info.json.update(SattrJson(a.attributes));
                              },
                              [this](const Caller &c, symlinkargs &a, nfsstat &r, Keep &) {
                                 if (Admitted(c, Use::Change, r, a.from.dir))
                                    r = Symlink(a);
                              }));
      add(NFSPROC_MKDIR,
          MakeProc<createargs, diropres>("mkdir", xdr_createargs, xdr_diropres, S::StatusFirst, createArg,
                                         [this](const Caller &c, createargs &a, diropres &r, Keep &) {
                                            if (Admitted(c, Use::Change, r.status, a.where.dir))
                                               Mkdir(a, r);
                                         }));
      add(NFSPROC_RMDIR, MakeProc<diropargs, nfsstat>("rmdir", xdr_diropargs, xdr_nfsstat, S::StatusFirst, diropArg,
                                                      [this](const Caller &c, diropargs &a, nfsstat &r, Keep &) {
                                                         if (Admitted(c, Use::Change, r, a.dir)) {
                                                            r = RemoveName(a, AT_REMOVEDIR);
                                                         }
                                                      }));
      add(NFSPROC_READDIR, MakeProc<readdirargs, readdirres>(
                              "readdir", xdr_readdirargs, xdr_readdirres, S::StatusFirst,
                              [this](readdirargs &a, ArgsInfo &info) {
                                 DescribeHandle("dir", a.dir, info);
                                 info.json["cookie"] = CookieValue(a.cookie);
                                 info.json["count"] = a.count;
                              },
                              [this](const Caller &c, readdirargs &a, readdirres &r, Keep &k) {
                                 if (Admitted(c, Use::Read, r.status, a.dir))
                                    Readdir(a, r, k);
                              }));
      add(NFSPROC_STATFS, MakeProc<nfs_fh, statfsres>("statfs", xdr_nfs_fh, xdr_statfsres, S::StatusFirst, fileArg,
                                                      [this](const Caller &c, nfs_fh &a, statfsres &r, Keep &) {
                                                         if (Admitted(c, Use::Read, r.status, a))
                                                            Statfs(a, r);
                                                      }));
      add(NFSPROC_WRITEZERO,
          MakeProc<writeargs, attrstat>("writezero", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                        [this](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                           if (Admitted(c, Use::Change, r.status, a.file))
                                              Writezero(a, r);
                                        }));
      add(NFSPROC_XLOOKUP,
          MakeProc<diropargs, diropres>("xlookup", xdr_diropargs, xdr_diropres, S::StatusFirst, diropArg,
                                        [this](const Caller &c, diropargs &a, diropres &r, Keep &) {
                                           if (Admitted(c, Use::Read, r.status, a.dir))
                                              Lookup(a, r, true);
                                        }));
      add(NFSPROC_ZANDOCOPY,
          MakeProc<writeargs, attrstat>("copy", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                        [this](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                           if (Admitted(c, Use::Change, r.status, a.file))
                                              Copy(c, a, r);
                                        }));
      add(NFSPROC_ZANDOSUPPORT, MakeProc<NoBody, NoBody>("support", XdrNoBody, XdrNoBody, S::Void, noArgs, nothing));
      add(NFSPROC_ZANDOCLONE,
          MakeProc<writeargs, attrstat>("clone", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                        [this](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                           if (Admitted(c, Use::Change, r.status, a.file))
                                              Clone(c, a, r);
                                        }));
   }
};

}  // namespace

std::unique_ptr<Program>
MakeNfsProgram(const Exports &exports, HandleTable &handles)
{
   return std::make_unique<NfsProgram>(exports, handles);
}

}  // namespace zandonfs::appliance
