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

namespace zandonfs::appliance {

namespace {

constexpr std::uint32_t kLazyCloneMarker = 0x9123683E;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;
constexpr unsigned kChunkShift = 27;  // 128 MiB chunks
constexpr std::size_t kPathField = 8;
constexpr std::size_t kPathFieldEnd = 1032;

std::uint32_t low32(std::uint64_t v) {
  return static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
}

Handle toHandle(const nfs_fh& fh) {
  Handle h;
  std::memcpy(h.data(), fh.data, h.size());
  return h;
}

void fromHandle(const Handle& h, nfs_fh& fh) {
  std::memcpy(fh.data, h.data(), h.size());
}

ftype typeOf(mode_t mode) {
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

nfstime timeOf(const struct timespec& ts) {
  return nfstime{low32(static_cast<std::uint64_t>(ts.tv_sec)), static_cast<u_int>(ts.tv_nsec / 1000)};
}

// RFC 1094 attributes.  Sizes past 4 GiB - 1 are clamped to 0xFFFFFFFF; the
// block unit is 512 bytes (blocksize says so), counts are clamped likewise.
fattr plainAttributes(const struct stat& st) {
  fattr a{};
  a.type = typeOf(st.st_mode);
  a.mode = st.st_mode;
  a.nlink = static_cast<u_int>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.size = static_cast<u_int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kUnset));
  a.blocksize = 512;
  a.rdev = low32(static_cast<std::uint64_t>(st.st_rdev));
  a.blocks = static_cast<u_int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_blocks), kUnset));
  a.fsid = low32(static_cast<std::uint64_t>(st.st_dev));
  a.fileid = low32(static_cast<std::uint64_t>(st.st_ino));
  a.atime = timeOf(st.st_atim);
  a.mtime = timeOf(st.st_mtim);
  a.ctime = timeOf(st.st_ctim);
  return a;
}

// The extended lookup's attributes: 48-bit size and block count spread over
// size, blocks and fileid, and the lazy-clone marker in nlink.
fattr extendedAttributes(const struct stat& st, bool marker) {
  fattr a = plainAttributes(st);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t blocks = static_cast<std::uint64_t>(st.st_blocks);
  a.size = low32(size);
  a.blocks = low32(blocks);
  a.fileid = static_cast<u_int>((((blocks >> 32) & 0xFFFF) << 16) | ((size >> 32) & 0xFFFF));
  if (marker && S_ISREG(st.st_mode)) {
    a.nlink = kLazyCloneMarker;
  }
  return a;
}

nlohmann::json sattrJson(const sattr& s) {
  return {{"mode", s.mode},
          {"uid", s.uid},
          {"gid", s.gid},
          {"size", s.size},
          {"atime", {{"seconds", s.atime.seconds}, {"useconds", s.atime.useconds}}},
          {"mtime", {{"seconds", s.mtime.seconds}, {"useconds", s.mtime.useconds}}}};
}

std::string hexOf(const unsigned char* p, std::size_t n) {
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

RequestBlock parseBlock(const writeargs& w) {
  RequestBlock b;
  const auto* d = reinterpret_cast<const unsigned char*>(w.data.data_val);
  const std::size_t n = d ? w.data.data_len : 0;
  if (n >= 4) {
    b.chunkLength = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  }
  if (n >= 8) {
    b.flags = hexOf(d + 4, 4);
    b.skipHoles = *b.flags == "01010101";
  }
  if (n > kPathField) {
    const auto* nul = static_cast<const unsigned char*>(std::memchr(d + kPathField, 0, n - kPathField));
    if (nul) {
      b.pathNul = static_cast<std::size_t>(nul - d);
      b.path = std::string(reinterpret_cast<const char*>(d + kPathField), *b.pathNul - kPathField);
      b.restZero = std::all_of(nul + 1, d + n, [](unsigned char c) { return c == 0; });
    }
  }
  return b;
}

nlohmann::json optionalJson(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

struct Resolved {
  Node node;
  UniqueFd fd;
  struct stat st {};
};

class NfsProgram : public Program {
 public:
  NfsProgram(const Exports& exports, HandleTable& handles) : exports_(exports), handles_(handles) { build(); }

  std::uint32_t number() const override { return NFS_PROGRAM; }
  std::uint32_t version() const override { return NFS_VERSION; }
  const char* journalName() const override { return "nfs"; }
  const Procedure* proc(std::uint32_t p) const override {
    auto it = procs_.find(p);
    return it == procs_.end() ? nullptr : &it->second;
  }
  std::string faultKey(std::uint32_t p) const override { return nfsProcName(p); }

 private:
  const Exports& exports_;
  HandleTable& handles_;
  std::map<std::uint32_t, Procedure> procs_;

  // ---- resolution ----

  std::string shown(const nfs_fh& fh) const {
    auto node = handles_.find(toHandle(fh));
    return node ? exports_.display(*node) : "stale";
  }

  // The status of the file `out.fd` is open on, when it is the one `h` names.
  static bool statSameFile(const Handle& h, Resolved& out) {
    FileStat fs;
    if (statFile(out.fd.get(), fs) != 0 || !HandleTable::sameFile(h, fs)) {
      return false;
    }
    out.st = fs.st;
    return true;
  }

  // Opens (O_PATH) the file at `node`, which must be the one `h` names.
  std::uint32_t openNode(const Handle& h, const Node& node, Resolved& out) const {
    int fd = openBeneath(exports_[node.exportIndex].root.get(), node.rel, O_PATH, false);
    if (fd < 0) {
      return -fd == ENOENT || -fd == ENOTDIR ? std::uint32_t{NFSERR_STALE} : nfsStatusOf(-fd);
    }
    out.fd.reset(fd);
    if (!statSameFile(h, out)) {
      return NFSERR_STALE;
    }
    out.node = node;
    return NFS_OK;
  }

  // Finds the file a handle names and opens it with `flags` (O_PATH by
  // default); the file must still be the one the handle was made for.
  std::uint32_t resolve(const nfs_fh& fh, Resolved& out, int flags = O_PATH) const {
    const Handle h = toHandle(fh);
    std::optional<Node> node = handles_.find(h);
    std::uint32_t status = node ? openNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
    if (status == NFSERR_STALE && node) {
      // Not where the table saw it: moved on the appliance's own file system, or gone.
      node = handles_.relocate(h);
      status = node ? openNode(h, *node, out) : std::uint32_t{NFSERR_STALE};
    }
    if (status != NFS_OK) {
      return status;
    }
    const Export& e = exports_[node->exportIndex];
    if (flags == O_PATH) {
      return NFS_OK;
    }
    if (S_ISDIR(out.st.st_mode) && (flags & O_ACCMODE) != O_RDONLY) {
      return NFSERR_ISDIR;
    }
    if (!S_ISDIR(out.st.st_mode) && !S_ISREG(out.st.st_mode)) {
      return S_ISLNK(out.st.st_mode) ? NFSERR_IO : NFSERR_NXIO;
    }
    int fd = openBeneath(e.root.get(), node->rel, flags | O_NONBLOCK, false);
    if (fd < 0) {
      return nfsStatusOf(-fd);
    }
    out.fd.reset(fd);
    return statSameFile(h, out) ? std::uint32_t{NFS_OK} : std::uint32_t{NFSERR_STALE};
  }

  std::uint32_t resolveDir(const nfs_fh& fh, Resolved& out) const {
    std::uint32_t status = resolve(fh, out);
    if (status == NFS_OK && !S_ISDIR(out.st.st_mode)) {
      return NFSERR_NOTDIR;
    }
    return status;
  }

  std::uint32_t resolveRegular(const nfs_fh& fh, Resolved& out, int flags) const {
    std::uint32_t status = resolve(fh, out, flags);
    if (status == NFS_OK && S_ISDIR(out.st.st_mode)) {
      return NFSERR_ISDIR;
    }
    return status;
  }

  // ---- access ----

  // Whether the caller may `use` the exports of the handles it names; when
  // not, `status` gets the refusal and the procedure does nothing.  A handle
  // that names no export is left to resolution, which finds it stale.
  bool admitted(const Caller& caller, Use use, nfsstat& status, const nfs_fh& fh, const nfs_fh* other = nullptr) const {
    for (const nfs_fh* h : {&fh, other}) {
      if (h && !admittedTo(caller, use, HandleTable::exportIndexOf(toHandle(*h)), status)) {
        return false;
      }
    }
    return true;
  }

  bool admittedTo(const Caller& caller, Use use, std::size_t index, nfsstat& status) const {
    if (index >= exports_.size()) {
      return true;
    }
    if (std::uint32_t refused = exports_.refusal(index, caller.address, caller.port, use, caller.refusal)) {
      status = static_cast<nfsstat>(refused);
      return false;
    }
    return true;
  }

  // A name that may be created or removed in a directory.
  static std::uint32_t checkNewName(const char* name) {
    std::string n = name ? name : "";
    if (!isPlainName(n) || n == "." || n == "..") {
      return NFSERR_ACCES;
    }
    return NFS_OK;
  }

  // The source named by a copy or clone request's path field.
  std::uint32_t openSource(const Caller& caller, const RequestBlock& block, UniqueFd& fd, struct stat& st) const {
    if (!block.path || block.path->empty() || *block.pathNul >= kPathFieldEnd) {
      return NFSERR_NAMETOOLONG;
    }
    auto node = exports_.splitPath(*block.path);
    if (!node) {
      return NFSERR_ACCES;
    }
    nfsstat refused = NFS_OK;
    if (!admittedTo(caller, Use::Read, node->exportIndex, refused)) {
      return refused;
    }
    int f = openBeneath(exports_[node->exportIndex].root.get(), node->rel, O_RDONLY | O_NONBLOCK, true);
    if (f < 0) {
      return nfsStatusOf(-f);
    }
    fd.reset(f);
    if (::fstat(fd.get(), &st) != 0) {
      return nfsStatusOf(errno);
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

  std::uint32_t stableData(std::uint32_t status, const Node& node, int fd) const {
    return status != NFS_OK || !exports_[node.exportIndex].sync ? status : nfsStatusOf(syncData(fd));
  }

  std::uint32_t stableFile(std::uint32_t status, const Node& node, int fd) const {
    return status != NFS_OK || !exports_[node.exportIndex].sync ? status : nfsStatusOf(syncFile(fd));
  }

  // For O_PATH descriptors: directories, and files resolved without opening.
  std::uint32_t stableNode(std::uint32_t status, const Node& node, int pathFd) const {
    const Export& e = exports_[node.exportIndex];
    return status != NFS_OK || !e.sync ? status : nfsStatusOf(syncNode(pathFd, e.readable.get()));
  }

  std::uint32_t attributesOf(int fd, fattr& out) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return nfsStatusOf(errno);
    }
    out = plainAttributes(st);
    return NFS_OK;
  }

  static std::uint32_t applySattr(int fd, const sattr& s, bool regular) {
    if (s.mode != kUnset && ::fchmod(fd, s.mode & 07777) != 0) {
      return nfsStatusOf(errno);
    }
    if ((s.uid != kUnset || s.gid != kUnset) && ::fchown(fd, s.uid == kUnset ? static_cast<uid_t>(-1) : s.uid,
                                                         s.gid == kUnset ? static_cast<gid_t>(-1) : s.gid) != 0) {
      return nfsStatusOf(errno);
    }
    if (s.size != kUnset) {
      if (!regular) {
        return NFSERR_ISDIR;
      }
      if (::ftruncate(fd, static_cast<off_t>(s.size)) != 0) {
        return nfsStatusOf(errno);
      }
    }
    if (s.atime.seconds != kUnset || s.mtime.seconds != kUnset) {
      struct timespec times[2];
      const nfstime* given[2] = {&s.atime, &s.mtime};
      for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = static_cast<time_t>(given[i]->seconds);
        times[i].tv_nsec =
            given[i]->seconds == kUnset ? UTIME_OMIT : static_cast<long>(given[i]->useconds % 1000000) * 1000;
      }
      if (::futimens(fd, times) != 0) {
        return nfsStatusOf(errno);
      }
    }
    return NFS_OK;
  }

  // ---- procedures ----

  void getattr(nfs_fh& fh, attrstat& res) const {
    Resolved r;
    res.status = static_cast<nfsstat>(resolve(fh, r));
    if (res.status == NFS_OK) {
      res.attrstat_u.attributes = plainAttributes(r.st);
    }
  }

  void setattr(sattrargs& args, attrstat& res) const {
    Resolved r;
    std::uint32_t status = resolve(args.file, r);
    if (status == NFS_OK && S_ISLNK(r.st.st_mode)) {
      // A link has no mode of its own; only its owner can change.
      if (args.attributes.uid != kUnset || args.attributes.gid != kUnset) {
        if (::fchownat(r.fd.get(), "", args.attributes.uid, args.attributes.gid, AT_EMPTY_PATH) != 0) {
          status = nfsStatusOf(errno);
        }
        status = stableNode(status, r.node, r.fd.get());
      }
    } else if (status == NFS_OK) {
      const bool regular = S_ISREG(r.st.st_mode);
      status = resolve(args.file, r, regular && args.attributes.size != kUnset ? O_RDWR : O_RDONLY);
      if (status == NFS_OK) {
        status = applySattr(r.fd.get(), args.attributes, regular);
      }
      status = stableFile(status, r.node, r.fd.get());
    }
    if (status == NFS_OK) {
      status = attributesOf(r.fd.get(), res.attrstat_u.attributes);
    }
    res.status = static_cast<nfsstat>(status);
  }

  void lookup(diropargs& args, diropres& res, bool extended) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.dir, dir);
    std::string name = args.name ? args.name : "";
    Node child = dir.node;
    UniqueFd fd;
    if (status == NFS_OK) {
      if (name == "..") {
        if (dir.node.rel.empty()) {
          status = NFSERR_ACCES;  // nothing above an export's root
        } else {
          child.rel = parentRel(dir.node.rel);
          int f = openBeneath(exports_[child.exportIndex].root.get(), child.rel, O_PATH, false);
          status = f < 0 ? nfsStatusOf(-f) : std::uint32_t{NFS_OK};
          fd.reset(f);
        }
      } else if (name == ".") {
        fd = std::move(dir.fd);
      } else if (!isPlainName(name)) {
        status = name.empty() ? NFSERR_NOENT : NFSERR_ACCES;
      } else {
        child.rel = joinRel(dir.node.rel, name);
      }
    }
    // An entry is looked at where it is, without being opened.
    FileStat fs;
    if (status == NFS_OK) {
      status = nfsStatusOf(fd ? statFile(fd.get(), fs) : statEntry(dir.fd.get(), name.c_str(), fs));
    }
    res.status = static_cast<nfsstat>(status);
    if (status == NFS_OK) {
      fromHandle(handles_.issue(child, fs), res.diropres_u.diropres.file);
      res.diropres_u.diropres.attributes =
          extended ? extendedAttributes(fs.st, exports_[child.exportIndex].marker) : plainAttributes(fs.st);
    }
  }

  void readlink(nfs_fh& fh, readlinkres& res, Keep& keep) const {
    Resolved r;
    std::uint32_t status = resolve(fh, r);
    if (status == NFS_OK && !S_ISLNK(r.st.st_mode)) {
      status = NFSERR_NXIO;
    }
    if (status == NFS_OK) {
      auto* buffer = keep.make<std::vector<char>>(NFS_MAXPATHLEN + 1, '\0');
      ssize_t n = ::readlinkat(r.fd.get(), "", buffer->data(), NFS_MAXPATHLEN);
      if (n < 0) {
        status = nfsStatusOf(errno);
      } else {
        (*buffer)[static_cast<std::size_t>(n)] = '\0';
        res.readlinkres_u.data = buffer->data();
      }
    }
    res.status = static_cast<nfsstat>(status);
  }

  void read(readargs& args, readres& res, Keep& keep) const {
    Resolved r;
    std::uint32_t status = resolveRegular(args.file, r, O_RDONLY);
    if (status == NFS_OK) {
      auto* buffer = keep.make<std::vector<char>>(std::min<u_int>(args.count, NFS_MAXDATA));
      ssize_t n = ::pread(r.fd.get(), buffer->data(), buffer->size(), args.offset);
      if (n < 0) {
        status = nfsStatusOf(errno);
      } else {
        res.readres_u.reply.data.data_len = static_cast<u_int>(n);
        res.readres_u.reply.data.data_val = buffer->data();
        status = attributesOf(r.fd.get(), res.readres_u.reply.attributes);
      }
    }
    res.status = static_cast<nfsstat>(status);
  }

  void write(writeargs& args, attrstat& res) const {
    Resolved r;
    std::uint32_t status = resolveRegular(args.file, r, O_WRONLY);
    if (status == NFS_OK) {
      const char* p = args.data.data_val;
      std::size_t left = args.data.data_len;
      off_t at = args.offset;
      while (left > 0 && status == NFS_OK) {
        ssize_t n = ::pwrite(r.fd.get(), p, left, at);
        if (n < 0) {
          status = errno == EINTR ? std::uint32_t{NFS_OK} : nfsStatusOf(errno);
          continue;
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
      }
      status = stableData(status, r.node, r.fd.get());
    }
    if (status == NFS_OK) {
      status = attributesOf(r.fd.get(), res.attrstat_u.attributes);
    }
    res.status = static_cast<nfsstat>(status);
  }

  // CREATE makes a new regular file; an existing name gives NFSERR_EXIST.
  void create(createargs& args, diropres& res) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.where.dir, dir);
    if (status == NFS_OK) {
      status = checkNewName(args.where.name);
    }
    UniqueFd fd;
    if (status == NFS_OK) {
      const mode_t mode = args.attributes.mode == kUnset ? 0644 : (args.attributes.mode & 07777);
      fd.reset(::openat(dir.fd.get(), args.where.name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
      status = fd ? std::uint32_t{NFS_OK} : nfsStatusOf(errno);
      if (status == NFS_OK) {
        sattr s = args.attributes;
        s.mode = mode;
        status = applySattr(fd.get(), s, true);
        if (status != NFS_OK) {
          ::unlinkat(dir.fd.get(), args.where.name, 0);
        }
      }
      status = stableFile(status, dir.node, fd.get());
      status = stableNode(status, dir.node, dir.fd.get());
    }
    finishNewNode(status, dir.node, args.where.name, fd.get(), res);
  }

  void mkdir(createargs& args, diropres& res) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.where.dir, dir);
    if (status == NFS_OK) {
      status = checkNewName(args.where.name);
    }
    UniqueFd fd;
    if (status == NFS_OK) {
      const mode_t mode = args.attributes.mode == kUnset ? 0755 : (args.attributes.mode & 07777);
      status = ::mkdirat(dir.fd.get(), args.where.name, mode) == 0 ? std::uint32_t{NFS_OK} : nfsStatusOf(errno);
      if (status == NFS_OK) {
        fd.reset(::openat(dir.fd.get(), args.where.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        sattr s = args.attributes;
        s.mode = mode;
        s.size = kUnset;
        status = fd ? applySattr(fd.get(), s, false) : nfsStatusOf(errno);
      }
      status = stableFile(status, dir.node, fd.get());
      status = stableNode(status, dir.node, dir.fd.get());
    }
    finishNewNode(status, dir.node, args.where.name, fd.get(), res);
  }

  void finishNewNode(std::uint32_t status, const Node& dir, const char* name, int fd, diropres& res) const {
    FileStat fs;
    if (status == NFS_OK) {
      status = nfsStatusOf(statFile(fd, fs));
    }
    res.status = static_cast<nfsstat>(status);
    if (status == NFS_OK) {
      fromHandle(handles_.issue(Node{dir.exportIndex, joinRel(dir.rel, name)}, fs), res.diropres_u.diropres.file);
      res.diropres_u.diropres.attributes = plainAttributes(fs.st);
    }
  }

  nfsstat removeName(diropargs& args, int flags) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.dir, dir);
    if (status == NFS_OK) {
      status = checkNewName(args.name);
    }
    if (status == NFS_OK && ::unlinkat(dir.fd.get(), args.name, flags) != 0) {
      status = nfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
    }
    return static_cast<nfsstat>(stableNode(status, dir.node, dir.fd.get()));
  }

  nfsstat rename(renameargs& args) const {
    Resolved from, to;
    std::uint32_t status = resolveDir(args.from.dir, from);
    if (status == NFS_OK)
      status = resolveDir(args.to.dir, to);
    if (status == NFS_OK)
      status = checkNewName(args.from.name);
    if (status == NFS_OK)
      status = checkNewName(args.to.name);
    if (status == NFS_OK && from.node.exportIndex != to.node.exportIndex) {
      status = NFSERR_ACCES;  // handles belong to one export
    }
    if (status == NFS_OK && ::renameat(from.fd.get(), args.from.name, to.fd.get(), args.to.name) != 0) {
      status = nfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
    }
    if (status == NFS_OK) {
      handles_.renamed(from.node.exportIndex, joinRel(from.node.rel, args.from.name),
                       joinRel(to.node.rel, args.to.name));
    }
    // The new entry first, then the old one's removal.
    status = stableNode(status, to.node, to.fd.get());
    if (!(from.st.st_dev == to.st.st_dev && from.st.st_ino == to.st.st_ino)) {
      status = stableNode(status, from.node, from.fd.get());
    }
    return static_cast<nfsstat>(status);
  }

  nfsstat link(linkargs& args) const {
    Resolved file, dir;
    std::uint32_t status = resolve(args.from, file);
    if (status == NFS_OK)
      status = resolveDir(args.to.dir, dir);
    if (status == NFS_OK)
      status = checkNewName(args.to.name);
    if (status == NFS_OK && S_ISDIR(file.st.st_mode))
      status = NFSERR_PERM;
    if (status == NFS_OK && file.node.exportIndex != dir.node.exportIndex)
      status = NFSERR_ACCES;
    if (status == NFS_OK && ::linkat(file.fd.get(), "", dir.fd.get(), args.to.name, AT_EMPTY_PATH) != 0) {
      status = nfsStatusOf(errno);
    }
    status = stableNode(status, dir.node, dir.fd.get());
    return static_cast<nfsstat>(stableNode(status, file.node, file.fd.get()));  // its link count
  }

  nfsstat symlink(symlinkargs& args) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.from.dir, dir);
    if (status == NFS_OK)
      status = checkNewName(args.from.name);
    if (status == NFS_OK && (!args.to || !*args.to))
      status = NFSERR_NOENT;
    // The target is stored as text; resolution never follows it out of the export.
    if (status == NFS_OK && ::symlinkat(args.to, dir.fd.get(), args.from.name) != 0) {
      status = nfsStatusOf(errno);
    }
    const sattr& s = args.attributes;
    if (status == NFS_OK && (s.uid != kUnset || s.gid != kUnset) &&
        ::fchownat(dir.fd.get(), args.from.name, s.uid, s.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      status = nfsStatusOf(errno);
    }
    // A link cannot be opened to be synced on its own; journalling file systems
    // commit its inode with its entry, in the directory's sync.
    return static_cast<nfsstat>(stableNode(status, dir.node, dir.fd.get()));
  }

  static std::uint32_t cookieValue(const nfscookie c) {
    const auto* b = reinterpret_cast<const unsigned char*>(c);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }

  static void setCookie(nfscookie c, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
      c[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
  }

  struct DirEntry {
    std::uint32_t fileid;
    std::string name;
  };

  static std::uint32_t listDirectory(int dirFd, std::vector<DirEntry>& out) {
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
      return nfsStatusOf(errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
      ::close(copy);
      return nfsStatusOf(errno);
    }
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream no other thread sees (readdir_r is obsolete)
    while (struct dirent* d = ::readdir(dir.get())) {
      out.push_back({low32(d->d_ino), d->d_name});
    }
    return errno ? nfsStatusOf(errno) : std::uint32_t{NFS_OK};
  }

  // Cookies are positions in the listing; a reply holds what fits in `count`.
  void readdir(readdirargs& args, readdirres& res, Keep& keep) const {
    Resolved dir;
    std::uint32_t status = resolveDir(args.dir, dir);
    std::vector<DirEntry> listing;
    if (status == NFS_OK) {
      status = listDirectory(dir.fd.get(), listing);
    }
    res.status = static_cast<nfsstat>(status);
    if (status != NFS_OK) {
      return;
    }
    const std::size_t budget = std::min<u_int>(args.count, NFS_MAXDATA);
    std::size_t used = 4 + 4 + 4;  // status, end of list, eof
    auto* entries = keep.make<std::vector<entry>>();
    auto* names = keep.make<std::vector<std::string>>();
    entries->reserve(listing.size());
    names->reserve(listing.size());
    std::uint32_t pos = cookieValue(args.cookie);
    for (; pos < listing.size(); ++pos) {
      const std::size_t cost = 4 + 4 + 4 + ((listing[pos].name.size() + 3) & ~std::size_t{3}) + 4;
      if (used + cost > budget) {
        break;
      }
      used += cost;
      names->push_back(listing[pos].name);
      entry e{};
      e.fileid = listing[pos].fileid;
      setCookie(e.cookie, pos + 1);
      entries->push_back(e);
    }
    if (entries->empty() && pos < listing.size()) {
      res.status = NFSERR_IO;  // count too small for a single entry
      return;
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
      (*entries)[i].name = const_cast<char*>((*names)[i].c_str());
      (*entries)[i].nextentry = i + 1 < entries->size() ? &(*entries)[i + 1] : nullptr;
    }
    res.readdirres_u.reply.entries = entries->empty() ? nullptr : entries->data();
    res.readdirres_u.reply.eof = pos >= listing.size();
  }

  void statfs(nfs_fh& fh, statfsres& res) const {
    Resolved r;
    std::uint32_t status = resolve(fh, r);
    struct statfs s {};
    if (status == NFS_OK && ::fstatfs(r.fd.get(), &s) != 0) {
      status = nfsStatusOf(errno);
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
    res.statfsres_u.reply = statfsokres{NFS_MAXDATA, low32(bsize), low32(blocks), low32(bfree), low32(bavail)};
  }

  // ---- extensions ----

  // Zero-fill: a chunk that does not lie within the file gives NFSERR_FBIG.
  void writezero(writeargs& args, attrstat& res) const {
    Resolved r;
    std::uint32_t status = resolveRegular(args.file, r, O_RDWR);
    const RequestBlock block = parseBlock(args);
    if (status == NFS_OK && !block.chunkLength) {
      status = NFSERR_IO;
    }
    if (status == NFS_OK) {
      const std::uint64_t offset = std::uint64_t{args.offset} << kChunkShift;
      const std::uint64_t length = *block.chunkLength;
      if (offset + length > static_cast<std::uint64_t>(r.st.st_size)) {
        status = NFSERR_FBIG;
      } else {
        status = stableData(nfsStatusOf(zeroRange(r.fd.get(), offset, length)), r.node, r.fd.get());
      }
    }
    if (status == NFS_OK) {
      status = attributesOf(r.fd.get(), res.attrstat_u.attributes);
    }
    res.status = static_cast<nfsstat>(status);
  }

  // Copy: the chunk must lie within the source (else NFSERR_FBIG); flag bytes
  // other than 00000000 and 01010101 give NFSERR_IO.
  void copy(const Caller& caller, writeargs& args, attrstat& res) const {
    Resolved dst;
    std::uint32_t status = resolveRegular(args.file, dst, O_RDWR);
    const RequestBlock block = parseBlock(args);
    if (status == NFS_OK && (!block.flags || (*block.flags != "00000000" && !block.skipHoles))) {
      status = NFSERR_IO;
    }
    UniqueFd src;
    struct stat srcSt {};
    if (status == NFS_OK) {
      status = openSource(caller, block, src, srcSt);
    }
    if (status == NFS_OK) {
      const std::uint64_t offset = std::uint64_t{args.offset} << kChunkShift;
      const std::uint64_t length = *block.chunkLength;
      if (offset + length > static_cast<std::uint64_t>(srcSt.st_size)) {
        status = NFSERR_FBIG;
      } else if (srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino) {
        status = NFS_OK;  // a file is already a copy of itself
      } else {
        // One sync for the chunk, after all of it is copied.
        status = stableData(nfsStatusOf(copyRange(src.get(), dst.fd.get(), offset, length, block.skipHoles)), dst.node,
                            dst.fd.get());
      }
    }
    if (status == NFS_OK) {
      status = attributesOf(dst.fd.get(), res.attrstat_u.attributes);
    }
    res.status = static_cast<nfsstat>(status);
  }

  void clone(const Caller& caller, writeargs& args, attrstat& res) const {
    Resolved dst;
    std::uint32_t status = resolveRegular(args.file, dst, O_RDWR);
    const RequestBlock block = parseBlock(args);
    UniqueFd src;
    struct stat srcSt {};
    if (status == NFS_OK) {
      status = openSource(caller, block, src, srcSt);
    }
    if (status == NFS_OK && !(srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino)) {
      int err = cloneFile(src.get(), dst.fd.get(), exports_[dst.node.exportIndex].cloneByCopy);
      status = stableFile(err == EXDEV ? std::uint32_t{NFSERR_IO} : nfsStatusOf(err), dst.node, dst.fd.get());
    }
    if (status == NFS_OK) {
      status = attributesOf(dst.fd.get(), res.attrstat_u.attributes);
    }
    res.status = static_cast<nfsstat>(status);
  }

  // ---- journal descriptions ----

  void describeHandle(const char* key, const nfs_fh& fh, ArgsInfo& info) const {
    std::string path = shown(fh);
    info.json[key] = path;
    info.subjects.push_back(path);
  }

  static void describeName(const char* key, const char* name, ArgsInfo& info) {
    std::string n = name ? name : "";
    info.json[key] = n;
    info.subjects.push_back(n);
  }

  void describeDirop(const diropargs& d, ArgsInfo& info) const {
    describeHandle("dir", d.dir, info);
    describeName("name", d.name, info);
  }

  void describeWrite(const writeargs& w, ArgsInfo& info) const {
    describeHandle("file", w.file, info);
    info.json["beginoffset"] = w.beginoffset;
    info.json["offset"] = w.offset;
    info.json["totalcount"] = w.totalcount;
    info.json["data_len"] = w.data.data_len;
    const RequestBlock b = parseBlock(w);
    info.json["chunk_len"] = b.chunkLength ? nlohmann::json(*b.chunkLength) : nlohmann::json();
    info.json["flags"] = optionalJson(b.flags);
    info.json["path"] = optionalJson(b.path);
    info.json["path_nul"] = b.pathNul ? nlohmann::json(*b.pathNul) : nlohmann::json();
    info.json["rest_zero"] = b.restZero;
    if (b.path) {
      info.subjects.push_back(*b.path);
    }
  }

  // ---- the table ----

  void build() {
    using S = ResultShape;
    auto noArgs = [](NoBody&, ArgsInfo&) {};
    auto nothing = [](const Caller&, NoBody&, NoBody&, Keep&) {};
    auto fileArg = [this](nfs_fh& fh, ArgsInfo& info) { describeHandle("file", fh, info); };
    auto diropArg = [this](diropargs& d, ArgsInfo& info) { describeDirop(d, info); };
    auto writeArg = [this](writeargs& w, ArgsInfo& info) { describeWrite(w, info); };
    auto createArg = [this](createargs& c, ArgsInfo& info) {
      describeDirop(c.where, info);
      info.json.update(sattrJson(c.attributes));
    };
    auto add = [this](std::uint32_t p, Procedure entry) { procs_.emplace(p, std::move(entry)); };

    add(NFSPROC_NULL, makeProc<NoBody, NoBody>("null", xdrNoBody, xdrNoBody, S::Void, noArgs, nothing));
    add(NFSPROC_GETATTR, makeProc<nfs_fh, attrstat>("getattr", xdr_nfs_fh, xdr_attrstat, S::StatusFirst, fileArg,
                                                    [this](const Caller& c, nfs_fh& a, attrstat& r, Keep&) {
                                                      if (admitted(c, Use::Read, r.status, a))
                                                        getattr(a, r);
                                                    }));
    add(NFSPROC_SETATTR, makeProc<sattrargs, attrstat>(
                             "setattr", xdr_sattrargs, xdr_attrstat, S::StatusFirst,
                             [this](sattrargs& a, ArgsInfo& info) {
                               describeHandle("file", a.file, info);
                               info.json.update(sattrJson(a.attributes));
                             },
                             [this](const Caller& c, sattrargs& a, attrstat& r, Keep&) {
                               if (admitted(c, Use::Change, r.status, a.file))
                                 setattr(a, r);
                             }));
    add(NFSPROC_ROOT, makeProc<NoBody, NoBody>("root", xdrNoBody, xdrNoBody, S::Void, noArgs, nothing));
    add(NFSPROC_LOOKUP, makeProc<diropargs, diropres>("lookup", xdr_diropargs, xdr_diropres, S::StatusFirst, diropArg,
                                                      [this](const Caller& c, diropargs& a, diropres& r, Keep&) {
                                                        if (admitted(c, Use::Read, r.status, a.dir))
                                                          lookup(a, r, false);
                                                      }));
    add(NFSPROC_READLINK,
        makeProc<nfs_fh, readlinkres>("readlink", xdr_nfs_fh, xdr_readlinkres, S::StatusFirst, fileArg,
                                      [this](const Caller& c, nfs_fh& a, readlinkres& r, Keep& k) {
                                        if (admitted(c, Use::Read, r.status, a))
                                          readlink(a, r, k);
                                      }));
    add(NFSPROC_READ, makeProc<readargs, readres>(
                          "read", xdr_readargs, xdr_readres, S::StatusFirst,
                          [this](readargs& a, ArgsInfo& info) {
                            describeHandle("file", a.file, info);
                            info.json["offset"] = a.offset;
                            info.json["count"] = a.count;
                            info.json["totalcount"] = a.totalcount;
                          },
                          [this](const Caller& c, readargs& a, readres& r, Keep& k) {
                            if (admitted(c, Use::Read, r.status, a.file))
                              read(a, r, k);
                          }));
    add(NFSPROC_WRITECACHE, makeProc<NoBody, NoBody>("writecache", xdrNoBody, xdrNoBody, S::Void, noArgs, nothing));
    add(NFSPROC_WRITE, makeProc<writeargs, attrstat>("write", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                                     [this](const Caller& c, writeargs& a, attrstat& r, Keep&) {
                                                       if (admitted(c, Use::Change, r.status, a.file))
                                                         write(a, r);
                                                     }));
    add(NFSPROC_CREATE,
        makeProc<createargs, diropres>("create", xdr_createargs, xdr_diropres, S::StatusFirst, createArg,
                                       [this](const Caller& c, createargs& a, diropres& r, Keep&) {
                                         if (admitted(c, Use::Change, r.status, a.where.dir))
                                           create(a, r);
                                       }));
    add(NFSPROC_REMOVE, makeProc<diropargs, nfsstat>("remove", xdr_diropargs, xdr_nfsstat, S::StatusFirst, diropArg,
                                                     [this](const Caller& c, diropargs& a, nfsstat& r, Keep&) {
                                                       if (admitted(c, Use::Change, r, a.dir))
                                                         r = removeName(a, 0);
                                                     }));
    add(NFSPROC_RENAME, makeProc<renameargs, nfsstat>(
                            "rename", xdr_renameargs, xdr_nfsstat, S::StatusFirst,
                            [this](renameargs& a, ArgsInfo& info) {
                              describeHandle("dir", a.from.dir, info);
                              describeName("name", a.from.name, info);
                              describeHandle("to_dir", a.to.dir, info);
                              describeName("to_name", a.to.name, info);
                            },
                            [this](const Caller& c, renameargs& a, nfsstat& r, Keep&) {
                              if (admitted(c, Use::Change, r, a.from.dir, &a.to.dir))
                                r = rename(a);
                            }));
    add(NFSPROC_LINK, makeProc<linkargs, nfsstat>(
                          "link", xdr_linkargs, xdr_nfsstat, S::StatusFirst,
                          [this](linkargs& a, ArgsInfo& info) {
                            describeHandle("file", a.from, info);
                            describeDirop(a.to, info);
                          },
                          [this](const Caller& c, linkargs& a, nfsstat& r, Keep&) {
                            if (admitted(c, Use::Change, r, a.from, &a.to.dir))
                              r = link(a);
                          }));
    add(NFSPROC_SYMLINK, makeProc<symlinkargs, nfsstat>(
                             "symlink", xdr_symlinkargs, xdr_nfsstat, S::StatusFirst,
                             [this](symlinkargs& a, ArgsInfo& info) {
                               describeDirop(a.from, info);
                               info.json["to"] = a.to ? a.to : "";
                               info.json.update(sattrJson(a.attributes));
                             },
                             [this](const Caller& c, symlinkargs& a, nfsstat& r, Keep&) {
                               if (admitted(c, Use::Change, r, a.from.dir))
                                 r = symlink(a);
                             }));
    add(NFSPROC_MKDIR, makeProc<createargs, diropres>("mkdir", xdr_createargs, xdr_diropres, S::StatusFirst, createArg,
                                                      [this](const Caller& c, createargs& a, diropres& r, Keep&) {
                                                        if (admitted(c, Use::Change, r.status, a.where.dir))
                                                          mkdir(a, r);
                                                      }));
    add(NFSPROC_RMDIR, makeProc<diropargs, nfsstat>("rmdir", xdr_diropargs, xdr_nfsstat, S::StatusFirst, diropArg,
                                                    [this](const Caller& c, diropargs& a, nfsstat& r, Keep&) {
                                                      if (admitted(c, Use::Change, r, a.dir)) {
                                                        r = removeName(a, AT_REMOVEDIR);
                                                      }
                                                    }));
    add(NFSPROC_READDIR, makeProc<readdirargs, readdirres>(
                             "readdir", xdr_readdirargs, xdr_readdirres, S::StatusFirst,
                             [this](readdirargs& a, ArgsInfo& info) {
                               describeHandle("dir", a.dir, info);
                               info.json["cookie"] = cookieValue(a.cookie);
                               info.json["count"] = a.count;
                             },
                             [this](const Caller& c, readdirargs& a, readdirres& r, Keep& k) {
                               if (admitted(c, Use::Read, r.status, a.dir))
                                 readdir(a, r, k);
                             }));
    add(NFSPROC_STATFS, makeProc<nfs_fh, statfsres>("statfs", xdr_nfs_fh, xdr_statfsres, S::StatusFirst, fileArg,
                                                    [this](const Caller& c, nfs_fh& a, statfsres& r, Keep&) {
                                                      if (admitted(c, Use::Read, r.status, a))
                                                        statfs(a, r);
                                                    }));
    add(NFSPROC_WRITEZERO,
        makeProc<writeargs, attrstat>("writezero", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                      [this](const Caller& c, writeargs& a, attrstat& r, Keep&) {
                                        if (admitted(c, Use::Change, r.status, a.file))
                                          writezero(a, r);
                                      }));
    add(NFSPROC_XLOOKUP, makeProc<diropargs, diropres>("xlookup", xdr_diropargs, xdr_diropres, S::StatusFirst, diropArg,
                                                       [this](const Caller& c, diropargs& a, diropres& r, Keep&) {
                                                         if (admitted(c, Use::Read, r.status, a.dir))
                                                           lookup(a, r, true);
                                                       }));
    add(NFSPROC_ZANDOCOPY, makeProc<writeargs, attrstat>("copy", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                                         [this](const Caller& c, writeargs& a, attrstat& r, Keep&) {
                                                           if (admitted(c, Use::Change, r.status, a.file))
                                                             copy(c, a, r);
                                                         }));
    add(NFSPROC_ZANDOSUPPORT, makeProc<NoBody, NoBody>("support", xdrNoBody, xdrNoBody, S::Void, noArgs, nothing));
    add(NFSPROC_ZANDOCLONE,
        makeProc<writeargs, attrstat>("clone", xdr_writeargs, xdr_attrstat, S::StatusFirst, writeArg,
                                      [this](const Caller& c, writeargs& a, attrstat& r, Keep&) {
                                        if (admitted(c, Use::Change, r.status, a.file))
                                          clone(c, a, r);
                                      }));
  }
};

}  // namespace

std::unique_ptr<Program> makeNfsProgram(const Exports& exports, HandleTable& handles) {
  return std::make_unique<NfsProgram>(exports, handles);
}

}  // namespace zandonfs::appliance
