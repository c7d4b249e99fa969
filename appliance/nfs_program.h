// Inside the NFS version 2 program: what its procedures share (finding the
// file a handle names, the exports' access rules, stable storage, attributes,
// the journal's descriptions), and the concerns that each add their rows to
// the program's table: handles and attributes, directories, offload.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "fs.h"
#include "identity.h"
#include "nfs_prot.h"
#include "open_files.h"
#include "program.h"

namespace zandonfs::appliance::nfs {

// A sattr field the client leaves as it is.
constexpr std::uint32_t kUnset = 0xFFFFFFFF;

std::uint32_t Low32(std::uint64_t v);
Handle ToHandle(const nfs_fh &fh);
void FromHandle(const Handle &h, nfs_fh &fh);

// RFC 1094 attributes.  Sizes past 4 GiB - 1 are clamped to 0xFFFFFFFF; the
// block unit is 512 bytes (blocksize says so), counts are clamped likewise.
fattr PlainAttributes(const struct stat &st);
// Those of the file `fd` is open on.
std::uint32_t AttributesOf(int fd, fattr &out);
// Sets what a sattr gives (a size only on a regular file).  `fd` may be an
// O_PATH descriptor unless a size is given, which needs one open for writing.
std::uint32_t ApplySattr(int fd, const sattr &s, bool regular);

// The offload request block a writeargs' data carries, as far as it is there.
struct BlockFields {
   std::optional<std::uint32_t> chunkLength;  // bytes 0-3, most significant first
   std::optional<std::string> flags;          // bytes 4-7 as hex
   bool skipHoles = false;
   std::optional<std::string> path;     // from byte 8 up to its NUL
   std::optional<std::size_t> pathNul;  // index of that NUL in the block
   bool restZero = false;
};
BlockFields ParseBlock(const writeargs &w);

// The file a handle names, opened, with its status.
struct Resolved {
   Node node;
   UniqueFd fd;
   struct stat st {};
};

// The file of a zero-fill or copy chunk, open for writing, and its status
// now (before the chunk).
struct ChunkFile {
   std::shared_ptr<const OpenFile> file;
   struct stat st {};
   int Fd() const { return file->fd.get(); }
   const Node &Where() const { return file->node; }
};

// A request let into an export: for as long as it lives, the serving thread
// acts on the file system as the export makes of the caller.  False when the
// request is refused (its status says why).
class Admission {
public:
   Admission() = default;
   explicit Admission(ActingAs acting) : acting_(std::move(acting)) {}
   explicit operator bool() const { return acting_ && acting_->Holds(); }

private:
   std::optional<ActingAs> acting_;
};

// The exports and handles as every NFS procedure reaches them.
class NfsFiles {
public:
   NfsFiles(const Exports &exports, HandleTable &handles) : exports_(exports), handles_(handles) {}

   const Exports &Served() const { return exports_; }
   HandleTable &Handles() const { return handles_; }

   // Finds the file a handle names and opens it with `flags` (O_PATH by
   // default); the file must still be the one the handle was made for.
   std::uint32_t Resolve(const nfs_fh &fh, Resolved &out, int flags = O_PATH) const;
   std::uint32_t ResolveDir(const nfs_fh &fh, Resolved &out) const;
   std::uint32_t ResolveRegular(const nfs_fh &fh, Resolved &out, int flags) const;
   // For a run of chunks: the regular file of `fh` open for writing as `who`,
   // the descriptor an earlier chunk of the same identity left open while it
   // is still the same file with the same owner and mode (else resolved and
   // opened afresh, and kept for the next chunk).
   std::uint32_t ResolveChunkFile(const nfs_fh &fh, const Identity &who, ChunkFile &out) const;
   // What changes a file's name, size or access leaves no descriptor kept
   // open for it: REMOVE and RENAME forget all (the file a name held is not
   // known by handle there), SETATTR the file's own.
   void ForgetOpen(const nfs_fh &fh) const { openFiles_.Forget(ToHandle(fh)); }
   void ForgetAllOpen() const { openFiles_.ForgetAll(); }

   // Whether the caller may `use` the exports of the handles it names; when
   // not, `status` gets the refusal and the procedure does nothing.  A handle
   // that names no export is left to resolution, which finds it stale.
   bool Admitted(const Caller &caller, Use use, nfsstat &status, const nfs_fh &fh, const nfs_fh *other = nullptr) const;
   bool AdmittedTo(const Caller &caller, Use use, std::size_t index, nfsstat &status) const;
   // The same, and when admitted, acting as the caller in the export of `fh`
   // (NFSERR_IO when the thread cannot take that identity).
   Admission Admit(const Caller &caller, Use use, nfsstat &status, const nfs_fh &fh,
                   const nfs_fh *other = nullptr) const;
   // Whom the caller acts as in export `index`; the anonymous user, with no
   // squash to lift it, for an index that names no export.
   Identity IdentityIn(const Caller &caller, std::size_t index) const;

   // Whether resolving `fh` walks its export: an authentic handle the table
   // does not know, or whose file is no longer at the path it knows.
   bool NeedsSearch(const nfs_fh &fh) const;

   // A modifying procedure's changes are on stable storage before it replies
   // (RFC 1094: the server commits them before it returns), at one sync per
   // file or directory changed: the file's data (fdatasync, which keeps the
   // size too) where only data changed, the whole file (fsync) where its
   // attributes did, and each directory whose entries changed.  Not on exports
   // served with --unsafe-no-sync.  A failed sync fails the request.
   std::uint32_t StableData(std::uint32_t status, const Node &node, int fd) const;
   std::uint32_t StableFile(std::uint32_t status, const Node &node, int fd) const;
   // For O_PATH descriptors: directories, and files resolved without opening.
   std::uint32_t StableNode(std::uint32_t status, const Node &node, int pathFd) const;
   // A new file `fd` and its entry in `dir`: the file's fsync, and the
   // directory's only where that does not commit the entry too (not
   // JournalsInOrder, or another file system mounted inside the export).
   std::uint32_t StableCreated(std::uint32_t status, const Resolved &dir, int fd) const;

   // The journal's descriptions of arguments, which fault rules match too.
   void DescribeHandle(const char *key, const nfs_fh &fh, ArgsInfo &info) const;
   static void DescribeName(const char *key, const char *name, ArgsInfo &info);
   void DescribeDirop(const diropargs &d, ArgsInfo &info) const;
   void DescribeWrite(const writeargs &w, ArgsInfo &info) const;
   static nlohmann::json SattrJson(const sattr &s);

private:
   std::string Shown(const nfs_fh &fh) const;
   // Where the file of `h` is (`node`, nullopt when the table has it nowhere),
   // opened O_PATH when the status is NFS_OK.
   std::uint32_t Locate(const Handle &h, std::optional<Node> &node, Resolved &out) const;
   std::uint32_t OpenNode(const Handle &h, const Node &node, Resolved &out) const;

   const Exports &exports_;
   HandleTable &handles_;
   mutable OpenFiles openFiles_;  // closed with the program, when the appliance stops
};

// The handles a request names (the second may be null).
using NamedHandles = std::array<const nfs_fh *, 2>;

// A row whose requests name files by handle, given the receive path's access
// check (the exports of those handles, for `use`) and the question whether
// serving it searches an export.
template <typename A>
Procedure
Guarded(const NfsFiles &files, Use use, std::function<NamedHandles(A &)> handlesOf, Procedure entry)
{
   const NfsFiles *f = &files;
   entry.refusal = [f, use, handlesOf](const Caller &caller, void *args) -> std::optional<std::uint32_t> {
      const NamedHandles named = handlesOf(*static_cast<A *>(args));
      nfsstat status = NFS_OK;
      if (f->Admitted(caller, use, status, *named[0], named[1])) {
         return std::nullopt;
      }
      return status;
   };
   entry.searches = [f, handlesOf](void *args) {
      const NamedHandles named = handlesOf(*static_cast<A *>(args));
      return (named[0] && f->NeedsSearch(*named[0])) || (named[1] && f->NeedsSearch(*named[1]));
   };
   return entry;
}

// Each concern's rows.  `files` outlives the table.
void AddAttributeProcs(const NfsFiles &files, ProcedureTable &table);
void AddDirectoryProcs(const NfsFiles &files, ProcedureTable &table);
void AddOffloadProcs(const NfsFiles &files, ProcedureTable &table);

}  // namespace zandonfs::appliance::nfs
