/*
 * Encodes and sends RPC calls to a server's rpcbind, MOUNT and NFS services, and copies the
 * decoded answers into plain types. The clients build on each other: Rpcbind finds a port,
 * MountClient's Mnt yields a root handle, and NfsClient's calls take a handle and can give back
 * further ones. Results have two layers: the outcome of the RPC call, and a protocol status that
 * means something only when the call succeeded.
 */
#include "nfs_wire.h"

#include <netinet/in.h>
#include <string.h>

#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zandonfs::host {

namespace {

/* A sattr field the server is to leave as it is. */
constexpr uint32_t kUnset = 0xFFFFFFFFu;

/* The results of one call, released with their coder however the call ended. */
template <typename T>
class Reply {
public:
   explicit Reply(bool_t (*xdrCoder)(XDR *, T *)) : coder_(Coder(xdrCoder)) {}
   ~Reply() { xdr_free(coder_, reinterpret_cast<char *>(&value_)); }
   // A copy would make both destructors free the same decoded memory.
   Reply(const Reply &) = delete;
   Reply &operator=(const Reply &) = delete;
   T &operator*() { return value_; }
   T *operator->() { return &value_; }
   xdrproc_t CoderOf() const { return coder_; }

private:
   xdrproc_t coder_;
   // Zeroed because XDR decoders allocate where they find a null pointer, and because xdr_free
   // must find null, not garbage, in parts that a failed call never filled.
   T value_{};
};

sattr
NewAttributes(uint32_t mode, uint32_t size)
{
   sattr s;
   s.mode = mode;
   s.uid = kUnset;  // the owner comes from the credentials
   s.gid = kUnset;
   s.size = size;
   s.atime = {kUnset, kUnset};
   s.mtime = {kUnset, kUnset};
   return s;
}

}  // namespace

// The number is kept beside the words, so one that is not listed can still be told: 28 gives "no
// space left (28)" and 99 gives "unknown status (99)".
std::string
NfsStatusText(uint32_t status)
{
   const char *words;
   switch (status) {
   case 0:
      words = "OK";
      break;
   case 1:
      words = "not owner";
      break;
   case 2:
      words = "no such file or directory";
      break;
   case 5:
      words = "I/O error";
      break;
   case 6:
      words = "no such device or address";
      break;
   case 13:
      words = "permission denied";
      break;
   case 17:
      words = "file exists";
      break;
   case 19:
      words = "no such device";
      break;
   case 20:
      words = "not a directory";
      break;
   case 21:
      words = "is a directory";
      break;
   case 27:
      words = "file too large";
      break;
   case 28:
      words = "no space left";
      break;
   case 30:
      words = "read-only file system";
      break;
   case 63:
      words = "name too long";
      break;
   case 66:
      words = "directory not empty";
      break;
   case 69:
      words = "quota exceeded";
      break;
   case 70:
      words = "stale file handle";
      break;
   default:
      words = "unknown status";
      break;
   }
   return std::string(words) + " (" + std::to_string(status) + ")";
}

std::string
NfsResult::Text() const
{
   if (!call.Ok()) {
      return call.text;
   }
   return status == 0 ? "" : NfsStatusText(status);
}

Rpcbind::Rpcbind(const in_addr &addr, Millis bound) : client_(addr, PMAPPORT), bound_(bound) {}

CallResult
Rpcbind::Null()
{
   return client_.Call(PMAPPROG, PMAPVERS, PMAPPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr, bound_);
}

CallResult
Rpcbind::GetPort(uint32_t prog, uint32_t vers, uint16_t &port)
{
   pmap args{};
   args.pm_prog = prog;
   args.pm_vers = vers;
   args.pm_prot = IPPROTO_UDP;
   u_long answer = 0;
   CallResult r =
      client_.Call(PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, Coder(xdr_pmap), &args, Coder(xdr_u_long), &answer, bound_);
   // The wire value has 32 bits; without this test 65536 would be cut to port 0 and 67585 to 2049.
   if (r.Ok() && answer > 0xFFFF) {
      return {CallOutcome::BadReply, "rpcbind answered port " + std::to_string(answer)};
   }
   // An Ok call with port 0 means that the program is not registered for UDP.
   port = r.Ok() ? static_cast<uint16_t>(answer) : 0;
   return r;
}

uint16_t
PortOfUniversalAddress(const std::string &uaddr)
{
   const size_t low = uaddr.rfind('.');
   // With the last dot at index 0, low - 1 would wrap round and search the whole string again.
   const size_t high = low == std::string::npos || low == 0 ? std::string::npos : uaddr.rfind('.', low - 1);
   if (high == std::string::npos) {
      return 0;
   }
   char *end = nullptr;
   const unsigned long high8 = std::strtoul(uaddr.c_str() + high + 1, &end, 10);
   const bool highOk = end == uaddr.c_str() + low;
   const unsigned long low8 = std::strtoul(uaddr.c_str() + low + 1, &end, 10);
   if (!highOk || *end != '\0' || high8 > 255 || low8 > 255) {
      return 0;
   }
   return static_cast<uint16_t>(high8 << 8 | low8);
}

CallResult
Rpcbind::Dump(std::vector<RpcbindEntry> &list)
{
   Reply<rpcblist_ptr> res(xdr_rpcblist_ptr);
   CallResult r = client_.Call(RPCBPROG, RPCBVERS, RPCBPROC_DUMP, VoidCoder(), nullptr, res.CoderOf(), &*res, bound_);
   list.clear();
   for (const rp__list *e = r.Ok() ? *res : nullptr; e != nullptr; e = e->rpcb_next) {
      const rpcb &m = e->rpcb_map;
      RpcbindEntry entry;
      entry.prog = static_cast<uint32_t>(m.r_prog);
      entry.vers = static_cast<uint32_t>(m.r_vers);
      entry.netid = m.r_netid != nullptr ? m.r_netid : "";
      // An address that is not of the dotted form, such as a local socket path, gives port 0.
      entry.port = m.r_addr != nullptr ? PortOfUniversalAddress(m.r_addr) : 0;
      entry.owner = m.r_owner != nullptr ? m.r_owner : "";
      list.push_back(entry);
   }
   return r;
}

MountClient::MountClient(const in_addr &addr, uint16_t port, Millis bound) : client_(addr, port), bound_(bound) {}

NfsResult
MountClient::Mnt(const std::string &path, Handle &root)
{
   std::string copy = path;
   dirpath arg = &copy[0];
   Reply<fhstatus> res(xdr_fhstatus);
   NfsResult r;
   r.call = client_.Call(MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, Coder(xdr_dirpath), &arg, res.CoderOf(), &*res, bound_);
   if (r.call.Ok()) {
      r.status = res->fhs_status;
      // The handle is in the reply only with status 0; otherwise root keeps what it had.
      if (r.status == 0) {
         memcpy(root.fh.data, res->fhstatus_u.fhs_fhandle, sizeof root.fh.data);
      }
   }
   return r;
}

CallResult
MountClient::Exports(std::vector<std::string> &paths)
{
   Reply<exports> res(xdr_exports);
   CallResult r =
      client_.Call(MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORT, VoidCoder(), nullptr, res.CoderOf(), &*res, bound_);
   paths.clear();
   for (exportnode *e = r.Ok() ? *res : nullptr; e != nullptr; e = e->ex_next) {
      paths.emplace_back(e->ex_dir != nullptr ? e->ex_dir : "");
   }
   return r;
}

NfsClient::NfsClient(const in_addr &addr, uint16_t port, Millis bound) : client_(addr, port), bound_(bound) {}

CallResult
NfsClient::Null()
{
   return client_.Call(NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr, bound_);
}

// Takes and returns no data: whether the server has this procedure shows in the outcome of the
// call alone.
CallResult
NfsClient::SupportProbe()
{
   return client_.Call(NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOSUPPORT, VoidCoder(), nullptr, VoidCoder(), nullptr,
                       bound_);
}

// Serves the procedures that send a directory handle and a name and get back a handle with
// attributes, so Lookup and XLookup differ only in the procedure number.
LookupResult
NfsClient::DirOp(uint32_t proc, const Handle &dir, const std::string &name)
{
   std::string copy = name;
   diropargs args{};
   args.dir = dir.fh;
   args.name = &copy[0];
   Reply<diropres> res(xdr_diropres);
   LookupResult r;
   r.result.call =
      client_.Call(NFS_PROGRAM, NFS_VERSION, proc, Coder(xdr_diropargs), &args, res.CoderOf(), &*res, bound_);
   if (r.result.call.Ok()) {
      r.result.status = static_cast<uint32_t>(res->status);
      // The reply is a union on the status: handle and attributes are there only with NFS_OK.
      if (res->status == NFS_OK) {
         r.file.fh = res->diropres_u.diropres.file;
         r.attributes = res->diropres_u.diropres.attributes;
      }
   }
   return r;
}

LookupResult
NfsClient::Lookup(const Handle &dir, const std::string &name)
{
   return DirOp(NFSPROC_LOOKUP, dir, name);
}

LookupResult
NfsClient::XLookup(const Handle &dir, const std::string &name)
{
   return DirOp(NFSPROC_XLOOKUP, dir, name);
}

LookupResult
NfsClient::CreateOp(uint32_t proc, const Handle &dir, const std::string &name, uint32_t mode, uint32_t size)
{
   std::string copy = name;
   createargs args{};
   args.where.dir = dir.fh;
   args.where.name = &copy[0];
   args.attributes = NewAttributes(mode, size);
   Reply<diropres> res(xdr_diropres);
   LookupResult r;
   r.result.call =
      client_.Call(NFS_PROGRAM, NFS_VERSION, proc, Coder(xdr_createargs), &args, res.CoderOf(), &*res, bound_);
   if (r.result.call.Ok()) {
      r.result.status = static_cast<uint32_t>(res->status);
      if (res->status == NFS_OK) {
         r.file.fh = res->diropres_u.diropres.file;
         r.attributes = res->diropres_u.diropres.attributes;
      }
   }
   return r;
}

LookupResult
NfsClient::Create(const Handle &dir, const std::string &name, uint32_t mode, uint32_t size)
{
   return CreateOp(NFSPROC_CREATE, dir, name, mode, size);
}

LookupResult
NfsClient::Mkdir(const Handle &dir, const std::string &name, uint32_t mode)
{
   return CreateOp(NFSPROC_MKDIR, dir, name, mode, kUnset);
}

// Sends one WRITE and does not split it: the caller keeps length within what one call may carry,
// and offset is limited to 32 bits.
NfsResult
NfsClient::Write(const Handle &file, uint32_t offset, const char *data, uint32_t length)
{
   writeargs args{};
   args.file = file.fh;
   args.offset = offset;
   args.data.data_len = length;
   // The coder only reads the buffer when it encodes, so dropping const does not let the data
   // change.
   args.data.data_val = const_cast<char *>(data);
   Reply<attrstat> res(xdr_attrstat);
   NfsResult r;
   r.call =
      client_.Call(NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITE, Coder(xdr_writeargs), &args, res.CoderOf(), &*res, bound_);
   // A failed call leaves status 0, so a caller must test the call as well and not status alone.
   r.status = r.call.Ok() ? static_cast<uint32_t>(res->status) : 0;
   return r;
}

NfsResult
NfsClient::Read(const Handle &file, uint32_t offset, uint32_t count, std::vector<char> &data)
{
   readargs args{};
   args.file = file.fh;
   args.offset = offset;
   args.count = count;
   Reply<readres> res(xdr_readres);
   NfsResult r;
   r.call =
      client_.Call(NFS_PROGRAM, NFS_VERSION, NFSPROC_READ, Coder(xdr_readargs), &args, res.CoderOf(), &*res, bound_);
   // Emptied first, so data has bytes only after success; there can be fewer than count, as at the
   // end of the file.
   data.clear();
   if (r.call.Ok()) {
      r.status = static_cast<uint32_t>(res->status);
      if (res->status == NFS_OK) {
         const auto &bytes = res->readres_u.reply.data;
         // Copied because the decoded buffer is freed with res on return.
         data.assign(bytes.data_val, bytes.data_val + bytes.data_len);
      }
   }
   return r;
}

NfsResult
NfsClient::StatusOp(uint32_t proc, const Handle &dir, const std::string &name)
{
   std::string copy = name;
   diropargs args{};
   args.dir = dir.fh;
   args.name = &copy[0];
   nfsstat res = NFS_OK;
   NfsResult r;
   r.call = client_.Call(NFS_PROGRAM, NFS_VERSION, proc, Coder(xdr_diropargs), &args, Coder(xdr_nfsstat), &res, bound_);
   r.status = r.call.Ok() ? static_cast<uint32_t>(res) : 0;
   return r;
}

NfsResult
NfsClient::Remove(const Handle &dir, const std::string &name)
{
   return StatusOp(NFSPROC_REMOVE, dir, name);
}

NfsResult
NfsClient::Rmdir(const Handle &dir, const std::string &name)
{
   return StatusOp(NFSPROC_RMDIR, dir, name);
}

NfsResult
NfsClient::ReadDir(const Handle &dir, std::vector<std::string> &names)
{
   names.clear();
   // The zeroed cookie asks for the listing from its start.
   readdirargs args{};
   args.dir = dir.fh;
   args.count = NFS_MAXDATA;
   for (;;) {
      // A new Reply for each page: decoding starts from null pointers again, and the page before
      // has been freed.
      Reply<readdirres> res(xdr_readdirres);
      NfsResult r;
      r.call = client_.Call(NFS_PROGRAM, NFS_VERSION, NFSPROC_READDIR, Coder(xdr_readdirargs), &args, res.CoderOf(),
                            &*res, bound_);
      r.status = r.call.Ok() ? static_cast<uint32_t>(res->status) : 0;
      // On failure the names from earlier pages stay in the list, so it may be partial.
      if (!r.Ok()) {
         return r;
      }
      const entry *last = nullptr;
      for (const entry *e = res->readdirres_u.reply.entries; e != nullptr; e = e->nextentry) {
         std::string name = e->name != nullptr ? e->name : "";
         if (name != "." && name != "..") {
            names.push_back(name);
         }
         // Set for the skipped names too, since the next page must start after the last entry
         // received, whichever it was.
         last = e;
      }
      // A page without entries gives no new cookie; asking again would repeat the same request
      // without end.
      if (res->readdirres_u.reply.eof || last == nullptr) {
         return r;
      }
      // Has to be copied before the iteration ends, when res frees the entry.
      memcpy(args.cookie, last->cookie, sizeof args.cookie);
   }
}

}  // namespace zandonfs::host
