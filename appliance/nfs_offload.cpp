// Offload: zero-fill, copy and clone, whose request block a writeargs'
// data carries, and the support probe.  Their work has no small bound, so
// their rows say they run long.
#include <cerrno>

#include "file_ops.h"
#include "metrics.h"
#include "nfs_program.h"
#include "offload.h"

namespace zandonfs::appliance::nfs {

namespace {

// The source named by a copy or clone request's path field.
std::uint32_t
OpenSource(const NfsFiles &files, const Caller &caller, const BlockFields &block, UniqueFd &fd, struct stat &st)
{
   if (!block.path || block.path->empty() || *block.pathNul >= offload::kPathFieldEnd) {
      return NFSERR_NAMETOOLONG;
   }
   auto node = files.Served().SplitPath(*block.path);
   if (!node) {
      return NFSERR_ACCES;
   }
   nfsstat refused = NFS_OK;
   if (!files.AdmittedTo(caller, Use::Read, node->exportIndex, refused)) {
      return refused;
   }
   // Read as the caller is in the source's export, which may squash otherwise.
   const ActingAs reader(files.IdentityIn(caller, node->exportIndex));
   if (!reader.Holds()) {
      return NFSERR_IO;
   }
   int f = OpenBeneath(files.Served()[node->exportIndex].root.get(), node->rel, O_RDONLY | O_NONBLOCK, true);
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

// The file a chunk writes, kept open from chunk to chunk of a run for the
// identity the caller acts as in its export.
std::uint32_t
OpenChunkFile(const NfsFiles &files, const Caller &caller, const nfs_fh &fh, ChunkFile &out)
{
   return files.ResolveChunkFile(fh, files.IdentityIn(caller, HandleTable::ExportIndexOf(ToHandle(fh))), out);
}

// Zero-fill: a chunk that does not lie within the file gives NFSERR_FBIG.
void
Writezero(const NfsFiles &files, const Caller &caller, writeargs &args, attrstat &res)
{
   ChunkFile r;
   std::uint32_t status = OpenChunkFile(files, caller, args.file, r);
   const BlockFields block = ParseBlock(args);
   if (status == NFS_OK && !block.chunkLength) {
      status = NFSERR_IO;
   }
   if (status == NFS_OK) {
      const std::uint64_t offset = offload::ChunkOffset(args.offset);
      const std::uint64_t length = *block.chunkLength;
      if (offset + length > static_cast<std::uint64_t>(r.st.st_size)) {
         status = NFSERR_FBIG;
      } else {
         const bool synced = files.Served()[r.Where().exportIndex].sync;
         status = files.StableData(NfsStatusOf(ZeroRange(r.Fd(), offset, length, synced)), r.Where(), r.Fd());
         metrics::AddBytes(metrics::Moved::Zeroed, status == NFS_OK ? length : 0);
      }
   }
   if (status == NFS_OK) {
      status = AttributesOf(r.Fd(), res.attrstat_u.attributes);
   }
   res.status = static_cast<nfsstat>(status);
}

// Copy: the chunk must lie within the source (else NFSERR_FBIG); flag bytes
// other than 00000000 and 01010101 give NFSERR_IO.
void
Copy(const NfsFiles &files, const Caller &caller, writeargs &args, attrstat &res)
{
   ChunkFile dst;
   std::uint32_t status = OpenChunkFile(files, caller, args.file, dst);
   const BlockFields block = ParseBlock(args);
   if (status == NFS_OK && (!block.flags || (*block.flags != "00000000" && !block.skipHoles))) {
      status = NFSERR_IO;
   }
   UniqueFd src;
   struct stat srcSt {};
   if (status == NFS_OK) {
      status = OpenSource(files, caller, block, src, srcSt);
   }
   if (status == NFS_OK) {
      const std::uint64_t offset = offload::ChunkOffset(args.offset);
      const std::uint64_t length = *block.chunkLength;
      if (offset + length > static_cast<std::uint64_t>(srcSt.st_size)) {
         status = NFSERR_FBIG;
      } else if (srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino) {
         status = NFS_OK;  // a file is already a copy of itself
      } else {
         // One sync for the chunk, after all of it is copied; its pieces are written back as they are done.
         const bool synced = files.Served()[dst.Where().exportIndex].sync;
         const int err = CopyRange(src.get(), dst.Fd(), offset, length, block.skipHoles, synced);
         status = files.StableData(NfsStatusOf(err), dst.Where(), dst.Fd());
         metrics::AddBytes(metrics::Moved::Copied, status == NFS_OK ? length : 0);
      }
   }
   if (status == NFS_OK) {
      status = AttributesOf(dst.Fd(), res.attrstat_u.attributes);
   }
   res.status = static_cast<nfsstat>(status);
}

void
Clone(const NfsFiles &files, const Caller &caller, writeargs &args, attrstat &res)
{
   Resolved dst;
   std::uint32_t status = files.ResolveRegular(args.file, dst, O_RDWR);
   const BlockFields block = ParseBlock(args);
   UniqueFd src;
   struct stat srcSt {};
   if (status == NFS_OK) {
      status = OpenSource(files, caller, block, src, srcSt);
   }
   if (status == NFS_OK && !(srcSt.st_dev == dst.st.st_dev && srcSt.st_ino == dst.st.st_ino)) {
      const Export &e = files.Served()[dst.node.exportIndex];
      int err = CloneFile(src.get(), dst.fd.get(), e.cloneByCopy, e.sync);
      status = files.StableFile(err == EXDEV ? std::uint32_t{NFSERR_IO} : NfsStatusOf(err), dst.node, dst.fd.get());
      metrics::AddBytes(metrics::Moved::Cloned, status == NFS_OK ? static_cast<std::uint64_t>(srcSt.st_size) : 0);
   }
   if (status == NFS_OK) {
      status = AttributesOf(dst.fd.get(), res.attrstat_u.attributes);
   }
   res.status = static_cast<nfsstat>(status);
}

// The source a copy or clone names by path is a file of an export too: the
// receive path checks the client may read there along with the rest.
Procedure
WithSourceCheck(const NfsFiles &files, Procedure entry)
{
   const NfsFiles *f = &files;
   entry.refusal = [f, first = entry.refusal](const Caller &c, void *args) -> std::optional<std::uint32_t> {
      if (std::optional<std::uint32_t> refused = first(c, args)) {
         return refused;
      }
      const BlockFields block = ParseBlock(*static_cast<writeargs *>(args));
      const std::optional<Node> node = block.path ? f->Served().SplitPath(*block.path) : std::nullopt;
      nfsstat status = NFS_OK;
      if (node && !f->AdmittedTo(c, Use::Read, node->exportIndex, status)) {
         return status;
      }
      return std::nullopt;  // anything else wrong with it is the procedure's to answer
   };
   return entry;
}

}  // namespace

void
AddOffloadProcs(const NfsFiles &files, ProcedureTable &table)
{
   using S = ResultShape;
   const NfsFiles *f = &files;
   auto writeArg = [f](writeargs &w, ArgsInfo &info) { f->DescribeWrite(w, info); };
   auto chunk = [&files](Procedure entry) {
      return Guarded<writeargs>(
         files, Use::Change,
         [](writeargs &a) {
            return NamedHandles{&a.file, nullptr};
         },
         std::move(entry));
   };
   table.Add(NFSPROC_WRITEZERO,
             chunk(MakeProc<writeargs, attrstat>("writezero", xdr_writeargs, xdr_attrstat, S::StatusFirst, kRunsLong,
                                                 writeArg, [f](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                                    if (const Admission in = f->Admit(c, Use::Change, r.status, a.file))
                                                       Writezero(*f, c, a, r);
                                                 })));
   table.Add(NFSPROC_ZANDOCOPY,
             WithSourceCheck(files, chunk(MakeProc<writeargs, attrstat>(
                                       "copy", xdr_writeargs, xdr_attrstat, S::StatusFirst, kRunsLong, writeArg,
                                       [f](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                          if (const Admission in = f->Admit(c, Use::Change, r.status, a.file))
                                             Copy(*f, c, a, r);
                                       }))));
   table.Add(NFSPROC_ZANDOCLONE,
             WithSourceCheck(files, chunk(MakeProc<writeargs, attrstat>(
                                       "clone", xdr_writeargs, xdr_attrstat, S::StatusFirst, kRunsLong, writeArg,
                                       [f](const Caller &c, writeargs &a, attrstat &r, Keep &) {
                                          if (const Admission in = f->Admit(c, Use::Change, r.status, a.file))
                                             Clone(*f, c, a, r);
                                       }))));
   // The probe is answered at once: it only says the extension is there.
   table.Add(NFSPROC_ZANDOSUPPORT, MakeProc<NoBody, NoBody>(
                                      "support", XdrNoBody, XdrNoBody, S::Void, kQuick, [](NoBody &, ArgsInfo &) {},
                                      [](const Caller &, NoBody &, NoBody &, Keep &) {}));
}

}  // namespace zandonfs::appliance::nfs
