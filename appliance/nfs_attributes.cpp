// Handles and attributes: GETATTR, SETATTR, LOOKUP and the extended lookup,
// READ, WRITE and STATFS.
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "nfs_program.h"
#include "offload.h"

namespace zandonfs::appliance::nfs {

namespace {

// The extended lookup's attributes: 48-bit size and block count spread over
// size, blocks and fileid, and the lazy-clone marker in nlink.
fattr
ExtendedAttributes(const struct stat &st, bool marker)
{
   // The plain attributes come first, for the fields the packing leaves alone; PackFigures then
   // overwrites its own. With the marker on, a regular file's true link count is not in the reply,
   // while a directory keeps its own.
   fattr a = PlainAttributes(st);
   offload::PackFigures(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks), a);
   if (marker && S_ISREG(st.st_mode)) {
      a.nlink = offload::kLazyCloneMarker;
   }
   return a;
}

// The reply uses the stat that Resolve took on the way, so no second look at the file is needed.
void
Getattr(const NfsFiles &files, nfs_fh &fh, attrstat &res)
{
   Resolved r;
   res.status = static_cast<nfsstat>(files.Resolve(fh, r));
   if (res.status == NFS_OK) {
      res.attrstat_u.attributes = PlainAttributes(r.st);
   }
}

// Works in three cases: a link given a size, which fails; a link otherwise, where a request for a
// new mode alone succeeds without changing anything; and the rest, which goes through ApplySattr.
// Whatever the case, a successful reply carries attributes read afresh after the change.
void
Setattr(const NfsFiles &files, sattrargs &args, attrstat &res)
{
   Resolved r;
   std::uint32_t status = files.Resolve(args.file, r);
   if (status == NFS_OK && S_ISLNK(r.st.st_mode) && args.attributes.size != kUnset) {
      // A link has no size to set, and version 2 has no NFSERR_INVAL: the
      // status a Linux server gives, before it changes anything.
      status = NFSERR_IO;
   } else if (status == NFS_OK && S_ISLNK(r.st.st_mode)) {
      // A link has no mode of its own; only its owner can change.
      if (args.attributes.uid != kUnset || args.attributes.gid != kUnset) {
         // The empty path with AT_EMPTY_PATH changes the object the descriptor refers to, here the
         // link and not its target. An id left at kUnset is passed on as it is: all ones tells
         // chown to keep that id.
         if (::fchownat(r.fd.get(), "", args.attributes.uid, args.attributes.gid, AT_EMPTY_PATH) != 0) {
            status = NfsStatusOf(errno);
         }
         status = files.StableNode(status, r.node, r.fd.get());
      }
   } else if (status == NFS_OK) {
      // Opened only to change the size, which needs write access; the owner
      // changes the rest whatever the mode lets it read or write.
      const bool resize = S_ISREG(r.st.st_mode) && args.attributes.size != kUnset;
      if (resize) {
         // Resolves a second time and replaces `r` with a descriptor open for writing. If that
         // fails, the status stops the steps below before any attribute has changed.
         status = files.Resolve(args.file, r, O_WRONLY);
      }
      if (status == NFS_OK) {
         status = ApplySattr(r.fd.get(), args.attributes, S_ISREG(r.st.st_mode));
      }
      // After the change, so that no chunk keeps a descriptor opened before it.
      files.ForgetOpen(args.file);
      status = resize ? files.StableFile(status, r.node, r.fd.get()) : files.StableNode(status, r.node, r.fd.get());
   }
   if (status == NFS_OK) {
      // Read from the descriptor that was changed, so the client sees the new values, and a
      // failure here becomes the status of the call.
      status = AttributesOf(r.fd.get(), res.attrstat_u.attributes);
   }
   res.status = static_cast<nfsstat>(status);
}

// Finds the child in one of two ways, told apart by `fd`: "." and ".." set it and are looked at
// through that descriptor, while a plain name leaves it empty and is looked at as an entry of
// `dir`. LOOKUP and the extended lookup share this code and differ only in the attributes they
// return.
void
Lookup(const NfsFiles &files, diropargs &args, diropres &res, bool extended)
{
   const Exports &exports = files.Served();
   Resolved dir;
   std::uint32_t status = files.ResolveDir(args.dir, dir);
   std::string name = args.name ? args.name : "";
   Node child = dir.node;
   UniqueFd fd;
   if (status == NFS_OK) {
      if (name == "..") {
         if (dir.node.rel.empty()) {
            status = NFSERR_ACCES;  // nothing above an export's root
         } else {
            // From "a/b" the child becomes "a", and its handle is issued for that path. The
            // directory is opened from the export's root, not by following ".." on disk, so the
            // path and the descriptor name the same place.
            child.rel = ParentRel(dir.node.rel);
            int f = OpenBeneath(exports[child.exportIndex].root.get(), child.rel, O_PATH, false);
            // OpenBeneath reports a failure as a negative errno in its result, hence -f and not
            // errno.
            status = f < 0 ? NfsStatusOf(-f) : std::uint32_t{NFS_OK};
            fd.Reset(f);
         }
      } else if (name == ".") {
         // Leaves dir.fd empty, which is harmless because a set `fd` keeps StatEntry from being
         // reached. The child keeps the directory's own path.
         fd = std::move(dir.fd);
      } else if (!IsPlainName(name)) {
         // An empty name counts as not found; another name that IsPlainName turns down is refused.
         // "." and ".." have to be tested before this.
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
   // Set before the union is filled, as the encoder picks the union's arm by the status; after an
   // error nothing else is written.
   res.status = static_cast<nfsstat>(status);
   if (status == NFS_OK) {
      FromHandle(files.Handles().Issue(child, fs), res.diropres_u.diropres.file);
      // Whether the marker is shown is a setting of the export, not of the file.
      res.diropres_u.diropres.attributes =
         extended ? ExtendedAttributes(fs.st, exports[child.exportIndex].marker) : PlainAttributes(fs.st);
   }
}

void
Read(const NfsFiles &files, readargs &args, readres &res, Keep &keep)
{
   Resolved r;
   std::uint32_t status = files.ResolveRegular(args.file, r, O_RDONLY);
   if (status == NFS_OK) {
      // At most NFS_MAXDATA bytes, 8192 in version 2, whatever the client asks: a count of 65536
      // reads 8192. The buffer belongs to `keep` because the reply points into it after this
      // function is done.
      auto *buffer = keep.Make<std::vector<char>>(std::min<u_int>(args.count, NFS_MAXDATA));
      ssize_t n = ::pread(r.fd.get(), buffer->data(), buffer->size(), args.offset);
      if (n < 0) {
         status = NfsStatusOf(errno);
      } else {
         // A short read is a success with fewer bytes, and an offset at or past the end gives a
         // length of zero, also with NFS_OK.
         res.readres_u.reply.data.data_len = static_cast<u_int>(n);
         res.readres_u.reply.data.data_val = buffer->data();
         // Taken after the data. If it fails, the whole call fails, even though bytes were read.
         status = AttributesOf(r.fd.get(), res.readres_u.reply.attributes);
      }
   }
   res.status = static_cast<nfsstat>(status);
}

void
Write(const NfsFiles &files, writeargs &args, attrstat &res)
{
   Resolved r;
   std::uint32_t status = files.ResolveRegular(args.file, r, O_WRONLY);
   if (status == NFS_OK) {
      const char *p = args.data.data_val;
      std::size_t left = args.data.data_len;
      off_t at = args.offset;
      // pwrite may take less than it was given: if 4096 of 8192 bytes go in, the next turn writes
      // the other 4096 at an offset 4096 higher. An empty write skips the loop and goes straight
      // to the sync and the attributes.
      while (left > 0 && status == NFS_OK) {
         ssize_t n = ::pwrite(r.fd.get(), p, left, at);
         if (n < 0) {
            // An interrupted call keeps NFS_OK, so the loop tries the same bytes again; any other
            // error sets the status, which ends the loop at its condition.
            status = errno == EINTR ? std::uint32_t{NFS_OK} : NfsStatusOf(errno);
            continue;
         }
         p += n;
         at += n;
         left -= static_cast<std::size_t>(n);
      }
      // Version 2 has no commit call: a write that was answered counts as stored, so this has to
      // come before the reply.
      status = files.StableData(status, r.node, r.fd.get());
   }
   if (status == NFS_OK) {
      status = AttributesOf(r.fd.get(), res.attrstat_u.attributes);
   }
   res.status = static_cast<nfsstat>(status);
}

void
Statfs(const NfsFiles &files, nfs_fh &fh, statfsres &res)
{
   Resolved r;
   std::uint32_t status = files.Resolve(fh, r);
   struct statfs s {};
   if (status == NFS_OK && ::fstatfs(r.fd.get(), &s) != 0) {
      status = NfsStatusOf(errno);
   }
   res.status = static_cast<nfsstat>(status);
   if (status != NFS_OK) {
      return;
   }
   // The counts are in units of f_frsize; f_bsize stands in where the file system leaves that at
   // zero.
   std::uint64_t bsize = s.f_frsize ? static_cast<std::uint64_t>(s.f_frsize) : static_cast<std::uint64_t>(s.f_bsize);
   std::uint64_t blocks = s.f_blocks, bfree = s.f_bfree, bavail = s.f_bavail;
   // With 4096-byte units and 2^33 blocks, two halvings are needed, since 2^32 is still one too
   // many: 2^31 blocks of 16384 bytes, the same 32 TiB. Testing `blocks` is enough, as the free
   // counts are parts of it. An odd count loses its half.
   while (blocks > kUnset) {  // larger units until the counts fit
      bsize *= 2;
      blocks /= 2;
      bfree /= 2;
      bavail /= 2;
   }
   // The first field is the transfer size offered to clients, apart from the block size that
   // follows it.
   res.statfsres_u.reply = statfsokres{NFS_MAXDATA, Low32(bsize), Low32(blocks), Low32(bfree), Low32(bavail)};
}

}  // namespace

namespace {

// GETATTR, SETATTR and the two lookups.
void
AddHandleProcs(const NfsFiles &files, ProcedureTable &table)
{
   using S = ResultShape;
   // The lambdas stay in the table after this function returns, so they capture a pointer to
   // `files`, which must outlive the table.
   const NfsFiles *f = &files;
   auto fileArg = [f](nfs_fh &fh, ArgsInfo &info) { f->DescribeHandle("file", fh, info); };
   auto diropArg = [f](diropargs &d, ArgsInfo &info) { f->DescribeDirop(d, info); };
   // The pattern of the rows: one lambda tells Guarded which handles the arguments name, another
   // describes the arguments, and the last does the work. In that one the Admission lives until
   // the end of the if statement, so it is held while Getattr runs; when it is false, Getattr is
   // skipped.
   table.Add(NFSPROC_GETATTR,
             Guarded<nfs_fh>(
                files, Use::Read,
                [](nfs_fh &a) {
                   return NamedHandles{&a, nullptr};
                },
                MakeProc<nfs_fh, attrstat>("getattr", xdr_nfs_fh, xdr_attrstat, S::StatusFirst, kQuick, fileArg,
                                           [f](const Caller &c, nfs_fh &a, attrstat &r, Keep &) {
                                              if (const Admission in = f->Admit(c, Use::Read, r.status, a))
                                                 Getattr(*f, a, r);
                                           })));
   // Use::Change is given twice, to Guarded and to Admit, and the two must agree, or the call
   // would be checked as one kind of use and admitted as another.
   table.Add(NFSPROC_SETATTR, Guarded<sattrargs>(
                                 files, Use::Change,
                                 [](sattrargs &a) {
                                    return NamedHandles{&a.file, nullptr};
                                 },
                                 MakeProc<sattrargs, attrstat>(
                                    "setattr", xdr_sattrargs, xdr_attrstat, S::StatusFirst, kQuick,
                                    [f](sattrargs &a, ArgsInfo &info) {
                                       f->DescribeHandle("file", a.file, info);
                                       info.json.update(NfsFiles::SattrJson(a.attributes));
                                    },
                                    [f](const Caller &c, sattrargs &a, attrstat &r, Keep &) {
                                       if (const Admission in = f->Admit(c, Use::Change, r.status, a.file))
                                          Setattr(*f, a, r);
                                    })));
   table.Add(NFSPROC_LOOKUP,
             Guarded<diropargs>(
                files, Use::Read,
                [](diropargs &a) {
                   return NamedHandles{&a.dir, nullptr};
                },
                MakeProc<diropargs, diropres>("lookup", xdr_diropargs, xdr_diropres, S::StatusFirst, kQuick, diropArg,
                                              [f](const Caller &c, diropargs &a, diropres &r, Keep &) {
                                                 if (const Admission in = f->Admit(c, Use::Read, r.status, a.dir))
                                                    Lookup(*f, a, r, false);
                                              })));
   // The same row as LOOKUP but for the last argument, which selects the extended attributes.
   table.Add(NFSPROC_XLOOKUP,
             Guarded<diropargs>(
                files, Use::Read,
                [](diropargs &a) {
                   return NamedHandles{&a.dir, nullptr};
                },
                MakeProc<diropargs, diropres>("xlookup", xdr_diropargs, xdr_diropres, S::StatusFirst, kQuick, diropArg,
                                              [f](const Caller &c, diropargs &a, diropres &r, Keep &) {
                                                 if (const Admission in = f->Admit(c, Use::Read, r.status, a.dir))
                                                    Lookup(*f, a, r, true);
                                              })));
}

// READ, WRITE and STATFS.
void
AddDataProcs(const NfsFiles &files, ProcedureTable &table)
{
   using S = ResultShape;
   const NfsFiles *f = &files;
   auto fileArg = [f](nfs_fh &fh, ArgsInfo &info) { f->DescribeHandle("file", fh, info); };
   // The Keep is handed through to Read for its buffer. The description shows totalcount too, but
   // Read goes by offset and count.
   table.Add(NFSPROC_READ, Guarded<readargs>(
                              files, Use::Read,
                              [](readargs &a) {
                                 return NamedHandles{&a.file, nullptr};
                              },
                              MakeProc<readargs, readres>(
                                 "read", xdr_readargs, xdr_readres, S::StatusFirst, kRepeatable,
                                 [f](readargs &a, ArgsInfo &info) {
                                    f->DescribeHandle("file", a.file, info);
                                    info.json["offset"] = a.offset;
                                    info.json["count"] = a.count;
                                    info.json["totalcount"] = a.totalcount;
                                 },
                                 [f](const Caller &c, readargs &a, readres &r, Keep &k) {
                                    if (const Admission in = f->Admit(c, Use::Read, r.status, a.file))
                                       Read(*f, a, r, k);
                                 })));
   table.Add(NFSPROC_WRITE, Guarded<writeargs>(
                               files, Use::Change,
                               [](writeargs &a) {
                                  return NamedHandles{&a.file, nullptr};
                               },
                               MakeProc<writeargs, attrstat>(
                                  "write", xdr_writeargs, xdr_attrstat, S::StatusFirst, kQuick,
                                  [f](writeargs &w, ArgsInfo &info) { f->DescribeWrite(w, info); },
                                  [f](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                     if (const Admission in = f->Admit(c, Use::Change, r.status, a.file))
                                        Write(*f, a, r);
                                  })));
   table.Add(NFSPROC_STATFS,
             Guarded<nfs_fh>(
                files, Use::Read,
                [](nfs_fh &a) {
                   return NamedHandles{&a, nullptr};
                },
                MakeProc<nfs_fh, statfsres>("statfs", xdr_nfs_fh, xdr_statfsres, S::StatusFirst, kQuick, fileArg,
                                            [f](const Caller &c, nfs_fh &a, statfsres &r, Keep &) {
                                               if (const Admission in = f->Admit(c, Use::Read, r.status, a))
                                                  Statfs(*f, a, r);
                                            })));
}

}  // namespace

void
AddAttributeProcs(const NfsFiles &files, ProcedureTable &table)
{
   AddHandleProcs(files, table);
   AddDataProcs(files, table);
}

}  // namespace zandonfs::appliance::nfs
