// Directories: CREATE, MKDIR, REMOVE, RMDIR, RENAME, LINK, SYMLINK, READDIR
// and READLINK.
#include <dirent.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "nfs_program.h"

namespace zandonfs::appliance::nfs {

namespace {

// A name that may be created or removed in a directory.
std::uint32_t
CheckNewName(const char *name)
{
   // A null name is taken as empty. The two dot names are tested on their own, because they name
   // existing directories and not an entry that can be made or removed.
   std::string n = name ? name : "";
   if (!IsPlainName(n) || n == "." || n == "..") {
      return NFSERR_ACCES;
   }
   return NFS_OK;
}

// The common end of CREATE and MKDIR: fills in the handle and attributes, or after an earlier
// error just the status. Name and descriptor are used on success alone, so a caller that failed
// may pass a null name or an empty descriptor.
void
FinishNewNode(const NfsFiles &files, std::uint32_t status, const Node &dir, const char *name, int fd, diropres &res)
{
   FileStat fs;
   if (status == NFS_OK) {
      // Looked at through the descriptor and not by name, so the reply describes the object just
      // made even if the name has meanwhile been moved or replaced.
      status = NfsStatusOf(StatFile(fd, fs));
   }
   res.status = static_cast<nfsstat>(status);
   if (status == NFS_OK) {
      FromHandle(files.Handles().Issue(Node{dir.exportIndex, JoinRel(dir.rel, name)}, fs),
                 res.diropres_u.diropres.file);
      res.diropres_u.diropres.attributes = PlainAttributes(fs.st);
   }
}

// A file CREATE made records which request made it, so that a retransmission
// of that request reaching a server without it in its reply cache (another
// head over the same file system, or this one restarted) is answered as the
// cache would: the file and its handle, not NFSERR_EXIST.  The record names
// the client's address and port, the xid, the digest of the whole call (its
// credentials and arguments: directory, name, attributes) and when it was
// made; a retransmission is the same datagram, so nothing but the request that
// made the file matches.  A client resends only for the length of its call's
// timeout, far shorter than the window, which keeps a reused xid from ever
// being taken for a retransmission.
constexpr char kCreatedBy[] = "user.zandonfs.created-by";
constexpr std::int64_t kRetransmissionWindow = 600;  // seconds
using CreationRecord = std::array<unsigned char, 38>;

// Lays out 16 bytes of address, 2 of port, 4 of xid, 8 of digest and 8 of time, 38 in all. The
// time must stay last, as CreatedByThisRequest reads it from the final eight bytes, and another
// layout would no longer match records already on disk.
CreationRecord
RecordOf(const Caller &caller, std::int64_t when)
{
   CreationRecord r{};
   std::size_t at = 0;
   // Writes the highest byte first, so heads of different byte order agree on a record. Port 2049,
   // 0x0801, becomes the bytes 8 and 1.
   auto put = [&r, &at](std::uint64_t v, std::size_t bytes) {
      for (std::size_t i = 0; i < bytes; ++i) {
         r[at + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
      }
      at += bytes;
   };
   std::copy(caller.address.begin(), caller.address.end(), r.begin());
   at = caller.address.size();
   put(caller.port, 2);
   put(caller.xid, 4);
   put(caller.digest, 8);
   put(static_cast<std::uint64_t>(when), 8);
   return r;
}

// Wall-clock time, not a steady clock: the value is kept on disk and compared after a restart or
// on another machine.
std::int64_t
SecondsNow()
{
   return static_cast<std::int64_t>(std::time(nullptr));
}

// Best effort: where the file system keeps no extended attributes, a
// retransmission reaching another server answers NFSERR_EXIST, as before.
void
RecordCreation(int fd, const Caller &caller)
{
   // Flag 0 creates the attribute or replaces one already there. The result is dropped on purpose,
   // so a file system without such attributes does not make CREATE fail.
   const CreationRecord r = RecordOf(caller, SecondsNow());
   (void)::fsetxattr(fd, kCreatedBy, r.data(), r.size(), 0);
}

// The existing regular file `name` when the request `caller` describes is the
// one that created it, lately; an empty descriptor otherwise.
UniqueFd
CreatedByThisRequest(int dirFd, const char *name, const Caller &caller)
{
   // A digest of zero counts as no digest: such a request cannot be told from others, so nothing
   // is matched.
   if (caller.digest == 0) {
      return UniqueFd();
   }
   // What has this name is not known yet, so the open must do no harm: O_NOFOLLOW refuses a link,
   // O_NONBLOCK keeps a FIFO from blocking the call, and O_NOCTTY keeps a terminal from becoming
   // the controlling one. The type is checked below on the open descriptor, where it can no longer
   // change.
   UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
   struct stat st {};
   CreationRecord kept{};
   // The attribute must be exactly 38 bytes: a shorter one fails the comparison, and a longer one
   // does not fit the buffer and gives -1.
   if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
       ::fgetxattr(fd.get(), kCreatedBy, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) {
      return UniqueFd();
   }
   std::int64_t when = 0;
   // Puts the time together again, highest byte first, the reverse of `put`. The shift is done
   // unsigned, so that a large stored value does not overflow a signed one.
   for (std::size_t i = kept.size() - 8; i < kept.size(); ++i) {
      when = static_cast<std::int64_t>((static_cast<std::uint64_t>(when) << 8) | kept[i]);
   }
   const std::int64_t age = SecondsNow() - when;
   // The record is built again from this request with the stored time, so the comparison comes
   // down to address, port, xid and digest. The window runs both ways because another head's clock
   // may be ahead: ages of 600 and -30 seconds pass, 601 does not.
   if (age < -kRetransmissionWindow || age > kRetransmissionWindow || RecordOf(caller, when) != kept) {
      return UniqueFd();
   }
   return fd;
}

// CREATE makes a new regular file; an existing name gives NFSERR_EXIST, but
// for a retransmission of the request that created it.
void
Create(const NfsFiles &files, const Caller &caller, createargs &args, diropres &res)
{
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.where.dir, dir);
   if (status == NFS_OK) {
      status = CheckNewName(args.where.name);
   }
   UniqueFd fd;
   if (status == NFS_OK) {
      // The protocol's mode can carry the file type as well, and the mask keeps just the
      // permission bits: 0100644 becomes 0644. Without a mode from the client, 0644 is used.
      const mode_t mode = args.attributes.mode == kUnset ? 0644 : (args.attributes.mode & 07777);
      // O_EXCL makes the test for an existing name and the creation one step, so of two requests
      // for the same name just one makes the file.
      fd.Reset(::openat(dir.fd.get(), args.where.name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd && errno == EEXIST) {
         // The file is returned as it is now. The attributes are not applied a second time, since
         // the client may have written to it since and a size would cut that off.
         if (UniqueFd made = CreatedByThisRequest(dir.fd.get(), args.where.name, caller)) {
            // Synced again: the server that made it may have failed before its reply, and so before its syncs.
            const std::uint32_t stable = files.StableCreated(NFS_OK, dir, made.get());
            return FinishNewNode(files, stable, dir.node, args.where.name, made.get(), res);
         }
         // The calls inside CreatedByThisRequest may have changed errno, and the status below is
         // taken from it.
         errno = EEXIST;
      }
      status = fd ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
      if (status == NFS_OK) {
         sattr s = args.attributes;
         // The mode given to openat is reduced by the umask, so the wanted mode, default included,
         // goes to ApplySattr too.
         s.mode = mode;
         status = ApplySattr(fd.get(), s, true);
         // A file whose attributes could not be set is removed, so that a new attempt does not
         // meet the leftover. The record is written once the attributes are in place, and before
         // the sync below so that it is there to be synced.
         if (status != NFS_OK) {
            ::unlinkat(dir.fd.get(), args.where.name, 0);
         } else {
            RecordCreation(fd.get(), caller);
         }
      }
      status = files.StableCreated(status, dir, fd.get());
   }
   FinishNewNode(files, status, dir.node, args.where.name, fd.get(), res);
}

void
Mkdir(const NfsFiles &files, createargs &args, diropres &res)
{
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.where.dir, dir);
   if (status == NFS_OK) {
      status = CheckNewName(args.where.name);
   }
   UniqueFd fd;
   if (status == NFS_OK) {
      // As in CREATE, with 0755 as the default, since a directory needs its search bits to be
      // entered.
      const mode_t mode = args.attributes.mode == kUnset ? 0755 : (args.attributes.mode & 07777);
      status = ::mkdirat(dir.fd.get(), args.where.name, mode) == 0 ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
      if (status == NFS_OK) {
         // mkdirat returns no descriptor, so the directory is opened by name. O_NOFOLLOW and
         // O_DIRECTORY make this fail if something other than a directory has taken the name in
         // between.
         fd.Reset(::openat(dir.fd.get(), args.where.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
         sattr s = args.attributes;
         s.mode = mode;
         // A directory has no size to set, so one sent by the client is ignored.
         s.size = kUnset;
         status = fd ? ApplySattr(fd.get(), s, false) : NfsStatusOf(errno);
      }
      // The new directory is synced before the parent that holds its entry. Both calls take the
      // status so far and return the one to go on with.
      status = files.StableFile(status, dir.node, fd.get());
      status = files.StableNode(status, dir.node, dir.fd.get());
   }
   FinishNewNode(files, status, dir.node, args.where.name, fd.get(), res);
}

// Serves REMOVE with flags 0 and RMDIR with AT_REMOVEDIR. The kernel keeps the two apart: the
// first form does not remove a directory, the second nothing else.
nfsstat
RemoveName(const NfsFiles &files, diropargs &args, int flags)
{
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.dir, dir);
   if (status == NFS_OK) {
      status = CheckNewName(args.name);
   }
   if (status == NFS_OK && ::unlinkat(dir.fd.get(), args.name, flags) != 0) {
      // POSIX allows either EEXIST or ENOTEMPTY for a directory that still has entries; folded
      // into one, the client always gets the same status for it.
      status = NfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
   }
   // The removed file's descriptors go, lest a chunk write into a file no name holds.
   files.ForgetAllOpen();
   return static_cast<nfsstat>(files.StableNode(status, dir.node, dir.fd.get()));
}

// Each check runs only while the status is still NFS_OK, so the first failure is the one reported
// and nothing is renamed after it.
nfsstat
Rename(const NfsFiles &files, renameargs &args)
{
   Resolved from, to;
   std::uint32_t status = files.ResolveDir(args.from.dir, from);
   if (status == NFS_OK)
      status = files.ResolveDir(args.to.dir, to);
   if (status == NFS_OK)
      status = CheckNewName(args.from.name);
   if (status == NFS_OK)
      status = CheckNewName(args.to.name);
   // Tested here because the kernel would allow it where two exports lie on one file system.
   if (status == NFS_OK && from.node.exportIndex != to.node.exportIndex) {
      status = NFSERR_ACCES;  // handles belong to one export
   }
   if (status == NFS_OK && ::renameat(from.fd.get(), args.from.name, to.fd.get(), args.to.name) != 0) {
      status = NfsStatusOf(errno == EEXIST ? ENOTEMPTY : errno);
   }
   // A rename over a file removes that one: its descriptors go with it.
   files.ForgetAllOpen();
   if (status == NFS_OK) {
      // Handles are issued for a path within an export, so the table has to learn that, say, "a/x"
      // is now "b/y". Told after a successful rename only: otherwise it would follow a move that
      // never happened.
      files.Handles().Renamed(from.node.exportIndex, JoinRel(from.node.rel, args.from.name),
                              JoinRel(to.node.rel, args.to.name));
   }
   // The new entry first, then the old one's removal.
   status = files.StableNode(status, to.node, to.fd.get());
   // Within one directory the first sync covers both entries. Device and inode are compared, which
   // shows that two handles mean the same directory whatever their paths.
   if (!(from.st.st_dev == to.st.st_dev && from.st.st_ino == to.st.st_ino)) {
      status = files.StableNode(status, from.node, from.fd.get());
   }
   return static_cast<nfsstat>(status);
}

// `from` is the existing file and `to` the new entry. The file may be of any type but a directory.
nfsstat
Link(const NfsFiles &files, linkargs &args)
{
   Resolved file, dir;
   std::uint32_t status = files.Resolve(args.from, file);
   if (status == NFS_OK)
      status = files.ResolveDir(args.to.dir, dir);
   if (status == NFS_OK)
      status = CheckNewName(args.to.name);
   if (status == NFS_OK && S_ISDIR(file.st.st_mode))
      status = NFSERR_PERM;
   if (status == NFS_OK && file.node.exportIndex != dir.node.exportIndex)
      status = NFSERR_ACCES;
   // Through the descriptor's /proc/self/fd link: AT_EMPTY_PATH would need
   // CAP_DAC_READ_SEARCH, which a caller other than root does not have.
   const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
   // The last part of that path is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the file
   // behind it; without it, linkat would try to link the /proc entry.
   if (status == NFS_OK && ::linkat(AT_FDCWD, self.c_str(), dir.fd.get(), args.to.name, AT_SYMLINK_FOLLOW) != 0) {
      status = NfsStatusOf(errno);
   }
   // The directory with the new entry goes first, then the file.
   status = files.StableNode(status, dir.node, dir.fd.get());
   return static_cast<nfsstat>(files.StableNode(status, file.node, file.fd.get()));  // its link count
}

// The arguments lie the other way round than in LINK: `from` is the new entry and `to` the text it
// holds. The reply is a bare status without a handle, so the client has to look the link up.
nfsstat
Symlink(const NfsFiles &files, symlinkargs &args)
{
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.from.dir, dir);
   if (status == NFS_OK)
      status = CheckNewName(args.from.name);
   // Covers a null pointer as well as an empty text, before symlinkat gets to see either.
   if (status == NFS_OK && (!args.to || !*args.to))
      status = NFSERR_NOENT;
   // The target is stored as text; resolution never follows it out of the export.
   if (status == NFS_OK && ::symlinkat(args.to, dir.fd.get(), args.from.name) != 0) {
      status = NfsStatusOf(errno);
   }
   // Of the attributes just the owner and group are applied; mode and size mean nothing for a
   // link. The change goes by name with AT_SYMLINK_NOFOLLOW, so it never lands on the target.
   const sattr &s = args.attributes;
   if (status == NFS_OK && (s.uid != kUnset || s.gid != kUnset) &&
       ::fchownat(dir.fd.get(), args.from.name, s.uid, s.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      status = NfsStatusOf(errno);
   }
   // A link cannot be opened to be synced on its own; journalling file systems
   // commit its inode with its entry, in the directory's sync.
   return static_cast<nfsstat>(files.StableNode(status, dir.node, dir.fd.get()));
}

void
Readlink(const NfsFiles &files, nfs_fh &fh, readlinkres &res, Keep &keep)
{
   Resolved r;
   std::uint32_t status = files.Resolve(fh, r);
   // Anything but a link is answered here, so readlinkat is not tried on it.
   if (status == NFS_OK && !S_ISLNK(r.st.st_mode)) {
      status = NFSERR_NXIO;
   }
   if (status == NFS_OK) {
      // readlinkat adds no terminator, and the encoder expects a C string. The extra byte leaves
      // room for it even when the target fills all NFS_MAXPATHLEN bytes.
      auto *buffer = keep.Make<std::vector<char>>(NFS_MAXPATHLEN + 1, '\0');
      // The empty path reads the link the descriptor itself refers to, with no second lookup by
      // name.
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

// ---- READDIR ----

std::uint32_t
CookieValue(const nfscookie c)
{
   // Read as unsigned bytes, since a plain char may be signed and 0x80 would spread its sign over
   // the higher bits. The bytes 0, 0, 1, 2 give 258.
   const auto *b = reinterpret_cast<const unsigned char *>(c);
   return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void
SetCookie(nfscookie c, std::uint32_t v)
{
   // The reverse of CookieValue, filled from the last byte: 258 stores 2, then 1, then two zeros.
   for (int i = 3; i >= 0; --i) {
      c[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
   }
}

// Holds its own copy of the name, because the next readdir may overwrite the buffer the name came
// from.
struct DirEntry {
   std::uint32_t fileid;
   std::string name;
};

std::uint32_t
ListDirectory(int dirFd, std::vector<DirEntry> &out)
{
   // A new open, not a dup, gives a read position of its own that starts at the beginning. It also
   // leaves the caller's descriptor alone, as closedir closes the one its stream was made from.
   int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (copy < 0) {
      return NfsStatusOf(errno);
   }
   std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(copy), ::closedir);
   // A failed fdopendir does not take the descriptor over, so it is closed by hand in this case
   // alone.
   if (!dir) {
      ::close(copy);
      return NfsStatusOf(errno);
   }
   // readdir returns null both at the end and on an error, and leaves errno untouched at the end.
   // Clearing it first lets the return below tell the two apart.
   errno = 0;
   // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream no other thread sees (readdir_r is obsolete)
   while (struct dirent *d = ::readdir(dir.get())) {
      // "." and ".." are listed like the other entries, and take up positions that cookies count.
      out.push_back({Low32(d->d_ino), d->d_name});
   }
   return errno ? NfsStatusOf(errno) : std::uint32_t{NFS_OK};
}

// Cookies are positions in the listing; a reply holds what fits in `count`.
void
Readdir(const NfsFiles &files, readdirargs &args, readdirres &res, Keep &keep)
{
   // The directory is read whole on each call and the cookie is an index into that listing: no
   // state is kept between calls, so any server can continue a listing. A client that got entries
   // 0 to 49 comes back with cookie 50.
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.dir, dir);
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
   // A cookie at or past the end skips the loop and gives an empty list with eof set, which is a
   // success.
   std::uint32_t pos = CookieValue(args.cookie);
   for (; pos < listing.size(); ++pos) {
      // The words are the mark that an entry follows, the fileid, the name's length and the
      // cookie, with the padded name among them. "abc.txt" costs 4 + 4 + 4 + 8 + 4 = 24 bytes, so
      // a count of 512 holds (512 - 12) / 24, or 20, such entries.
      const std::size_t cost = 4 + 4 + 4 + ((listing[pos].name.size() + 3) & ~std::size_t{3}) + 4;
      // Stops at the first entry that does not fit instead of trying shorter ones, because the
      // next cookie can stand for one position only and a skipped entry would be lost.
      if (used + cost > budget) {
         break;
      }
      used += cost;
      names->push_back(listing[pos].name);
      entry e{};
      e.fileid = listing[pos].fileid;
      // The cookie names the entry after this one, so a client can resume behind any entry it was
      // given.
      SetCookie(e.cookie, pos + 1);
      entries->push_back(e);
   }
   // An empty list without eof would make the client ask again with the same cookie forever, so
   // this case is an error. At the real end, `pos` has reached the size and the test is false.
   if (entries->empty() && pos < listing.size()) {
      res.status = NFSERR_IO;  // count too small for a single entry
      return;
   }
   // Linked in a second pass, when both vectors have their final size and the addresses stay
   // valid.
   for (std::size_t i = 0; i < entries->size(); ++i) {
      (*entries)[i].name = const_cast<char *>((*names)[i].c_str());
      (*entries)[i].nextentry = i + 1 < entries->size() ? &(*entries)[i + 1] : nullptr;
   }
   res.readdirres_u.reply.entries = entries->empty() ? nullptr : entries->data();
   // True only if the last entry went into this reply, or there was none left to send.
   res.readdirres_u.reply.eof = pos >= listing.size();
}

// ---- the rows ----

// Those that make an entry: CREATE, MKDIR, LINK, SYMLINK.
void
AddMakingProcs(const NfsFiles *f, ProcedureTable &table)
{
   using S = ResultShape;
   // Shared by CREATE and MKDIR, whose arguments have the same type.
   auto createArg = [f](createargs &c, ArgsInfo &info) {
      f->DescribeDirop(c.where, info);
      info.json.update(NfsFiles::SattrJson(c.attributes));
   };
   // Create also gets the Caller, unlike Mkdir, Link and Symlink: it needs the address, port, xid
   // and digest for its creation record.
   table.Add(NFSPROC_CREATE,
             Guarded<createargs>(
                *f, Use::Change,
                [](createargs &a) {
                   return NamedHandles{&a.where.dir, nullptr};
                },
                MakeProc<createargs, diropres>("create", xdr_createargs, xdr_diropres, S::StatusFirst, kQuick,
                                               createArg, [f](const Caller &c, createargs &a, diropres &r, Keep &) {
                                                  if (const Admission in =
                                                         f->Admit(c, Use::Change, r.status, a.where.dir))
                                                     Create(*f, c, a, r);
                                               })));
   table.Add(NFSPROC_MKDIR,
             Guarded<createargs>(
                *f, Use::Change,
                [](createargs &a) {
                   return NamedHandles{&a.where.dir, nullptr};
                },
                MakeProc<createargs, diropres>("mkdir", xdr_createargs, xdr_diropres, S::StatusFirst, kQuick, createArg,
                                               [f](const Caller &c, createargs &a, diropres &r, Keep &) {
                                                  if (const Admission in =
                                                         f->Admit(c, Use::Change, r.status, a.where.dir))
                                                     Mkdir(*f, a, r);
                                               })));
   // LINK names two handles, the file and the directory of the new entry, and both are given to
   // Guarded and to Admit. The result is the status itself, so `r` is passed where other rows pass
   // r.status.
   table.Add(NFSPROC_LINK, Guarded<linkargs>(
                              *f, Use::Change,
                              [](linkargs &a) {
                                 return NamedHandles{&a.from, &a.to.dir};
                              },
                              MakeProc<linkargs, nfsstat>(
                                 "link", xdr_linkargs, xdr_nfsstat, S::StatusFirst, kQuick,
                                 [f](linkargs &a, ArgsInfo &info) {
                                    f->DescribeHandle("file", a.from, info);
                                    f->DescribeDirop(a.to, info);
                                 },
                                 [f](const Caller &c, linkargs &a, nfsstat &r, Keep &) {
                                    if (const Admission in = f->Admit(c, Use::Change, r, a.from, &a.to.dir))
                                       r = Link(*f, a);
                                 })));
   table.Add(NFSPROC_SYMLINK, Guarded<symlinkargs>(
                                 *f, Use::Change,
                                 [](symlinkargs &a) {
                                    return NamedHandles{&a.from.dir, nullptr};
                                 },
                                 MakeProc<symlinkargs, nfsstat>(
                                    "symlink", xdr_symlinkargs, xdr_nfsstat, S::StatusFirst, kQuick,
                                    [f](symlinkargs &a, ArgsInfo &info) {
                                       f->DescribeDirop(a.from, info);
                                       // A null target is described as an empty text; Symlink
                                       // answers both alike.
                                       info.json["to"] = a.to ? a.to : "";
                                       info.json.update(NfsFiles::SattrJson(a.attributes));
                                    },
                                    [f](const Caller &c, symlinkargs &a, nfsstat &r, Keep &) {
                                       if (const Admission in = f->Admit(c, Use::Change, r, a.from.dir))
                                          r = Symlink(*f, a);
                                    })));
}

// Those that remove or move one: REMOVE, RMDIR, RENAME.
void
AddRemovingProcs(const NfsFiles *f, ProcedureTable &table)
{
   using S = ResultShape;
   auto diropArg = [f](diropargs &d, ArgsInfo &info) { f->DescribeDirop(d, info); };
   // REMOVE and RMDIR have the same arguments and description; the flag handed to RemoveName is
   // what separates them.
   table.Add(NFSPROC_REMOVE,
             Guarded<diropargs>(
                *f, Use::Change,
                [](diropargs &a) {
                   return NamedHandles{&a.dir, nullptr};
                },
                MakeProc<diropargs, nfsstat>("remove", xdr_diropargs, xdr_nfsstat, S::StatusFirst, kQuick, diropArg,
                                             [f](const Caller &c, diropargs &a, nfsstat &r, Keep &) {
                                                if (const Admission in = f->Admit(c, Use::Change, r, a.dir))
                                                   r = RemoveName(*f, a, 0);
                                             })));
   table.Add(NFSPROC_RMDIR,
             Guarded<diropargs>(
                *f, Use::Change,
                [](diropargs &a) {
                   return NamedHandles{&a.dir, nullptr};
                },
                MakeProc<diropargs, nfsstat>("rmdir", xdr_diropargs, xdr_nfsstat, S::StatusFirst, kQuick, diropArg,
                                             [f](const Caller &c, diropargs &a, nfsstat &r, Keep &) {
                                                if (const Admission in = f->Admit(c, Use::Change, r, a.dir))
                                                   r = RemoveName(*f, a, AT_REMOVEDIR);
                                             })));
   // Both directories are checked, as a rename changes both. They are described under keys of
   // their own, "dir" and "to_dir", so that the second does not overwrite the first.
   table.Add(NFSPROC_RENAME, Guarded<renameargs>(
                                *f, Use::Change,
                                [](renameargs &a) {
                                   return NamedHandles{&a.from.dir, &a.to.dir};
                                },
                                MakeProc<renameargs, nfsstat>(
                                   "rename", xdr_renameargs, xdr_nfsstat, S::StatusFirst, kQuick,
                                   [f](renameargs &a, ArgsInfo &info) {
                                      f->DescribeHandle("dir", a.from.dir, info);
                                      NfsFiles::DescribeName("name", a.from.name, info);
                                      f->DescribeHandle("to_dir", a.to.dir, info);
                                      NfsFiles::DescribeName("to_name", a.to.name, info);
                                   },
                                   [f](const Caller &c, renameargs &a, nfsstat &r, Keep &) {
                                      if (const Admission in = f->Admit(c, Use::Change, r, a.from.dir, &a.to.dir))
                                         r = Rename(*f, a);
                                   })));
}

// Those that read: READDIR, READLINK.
void
AddReadingProcs(const NfsFiles *f, ProcedureTable &table)
{
   using S = ResultShape;
   table.Add(NFSPROC_READDIR, Guarded<readdirargs>(
                                 *f, Use::Read,
                                 [](readdirargs &a) {
                                    return NamedHandles{&a.dir, nullptr};
                                 },
                                 MakeProc<readdirargs, readdirres>(
                                    "readdir", xdr_readdirargs, xdr_readdirres, S::StatusFirst, kRepeatable,
                                    [f](readdirargs &a, ArgsInfo &info) {
                                       f->DescribeHandle("dir", a.dir, info);
                                       // Shown as a number, which is the position in the listing
                                       // where the reply will start.
                                       info.json["cookie"] = CookieValue(a.cookie);
                                       info.json["count"] = a.count;
                                    },
                                    [f](const Caller &c, readdirargs &a, readdirres &r, Keep &k) {
                                       if (const Admission in = f->Admit(c, Use::Read, r.status, a.dir))
                                          Readdir(*f, a, r, k);
                                    })));
   // The Keep is passed on because the reply points at the link's text in a buffer that Readlink
   // makes.
   table.Add(NFSPROC_READLINK, Guarded<nfs_fh>(
                                  *f, Use::Read,
                                  [](nfs_fh &a) {
                                     return NamedHandles{&a, nullptr};
                                  },
                                  MakeProc<nfs_fh, readlinkres>(
                                     "readlink", xdr_nfs_fh, xdr_readlinkres, S::StatusFirst, kQuick,
                                     [f](nfs_fh &fh, ArgsInfo &info) { f->DescribeHandle("file", fh, info); },
                                     [f](const Caller &c, nfs_fh &a, readlinkres &r, Keep &k) {
                                        if (const Admission in = f->Admit(c, Use::Read, r.status, a))
                                           Readlink(*f, a, r, k);
                                     })));
}

}  // namespace

void
AddDirectoryProcs(const NfsFiles &files, ProcedureTable &table)
{
   // The address of `files` ends up in the stored handlers, so the object must live as long as the
   // table.
   AddMakingProcs(&files, table);
   AddRemovingProcs(&files, table);
   AddReadingProcs(&files, table);
}

}  // namespace zandonfs::appliance::nfs
