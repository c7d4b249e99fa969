/*
 * The tool's own calls to an appliance, with the types and coders generated
 * from our .x files: rpcbind's port lookup (portmap version 2), MOUNT
 * version 1 and NFS version 2 with the offload extensions, each call bounded
 * by the caller. doctor and qualify use them to look at the appliance apart
 * from the plug-in, and qualify to make and read its test files.
 */
#ifndef ZANDONFS_TOOLS_NFS_WIRE_H
#define ZANDONFS_TOOLS_NFS_WIRE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"
#include "offload.h"
#include "udp_rpc.h"

namespace zandonfs::host {

using offload::Blocks48;
using offload::kChunkSize;
using offload::kLazyCloneMarker;
using offload::Size48;

/* "no such file or directory (NFS 2)"; MOUNT uses the same numbers. */
std::string NfsStatusText(uint32_t status);

/* A call's transport outcome and, when it went through, the NFS or MOUNT status it carried. */
struct NfsResult {
   CallResult call;
   uint32_t status = 0;
   bool Ok() const { return call.Ok() && status == 0; }
   /* What went wrong, in words ("" when Ok). */
   std::string Text() const;
};

struct Handle {
   nfs_fh fh{};
};

struct LookupResult {
   NfsResult result;
   Handle file;
   fattr attributes{};
};

/* One registration as rpcbind lists it. */
struct RpcbindEntry {
   uint32_t prog = 0, vers = 0;
   std::string netid;  // "udp", "tcp", "udp6", "tcp6", ...
   uint16_t port = 0;  // 0 for an address that is not IP
   std::string owner;  // who registered it, as rpcbind says ("superuser", a user id; "" or "unknown" when it does not)
};

/* The port a universal address ends in ("0.0.0.0.8.1", "::.8.1": 2049); 0 for none. */
uint16_t PortOfUniversalAddress(const std::string &uaddr);

class Rpcbind {
public:
   Rpcbind(const in_addr &addr, Millis bound);
   CallResult Null();
   /* The UDP port of prog/vers (0: not registered). */
   CallResult GetPort(uint32_t prog, uint32_t vers, uint16_t &port);
   /* Every registration rpcbind holds (RPCBIND version 3 DUMP, which says the transport and the owner). */
   CallResult Dump(std::vector<RpcbindEntry> &list);

private:
   UdpRpcClient client_;
   Millis bound_;
};

class MountClient {
public:
   MountClient(const in_addr &addr, uint16_t port, Millis bound);
   NfsResult Mnt(const std::string &path, Handle &root);
   /* The export list (MOUNT procedure 5). */
   CallResult Exports(std::vector<std::string> &paths);
   void SetBound(Millis bound) { bound_ = bound; }

private:
   UdpRpcClient client_;
   Millis bound_;
};

class NfsClient {
public:
   NfsClient(const in_addr &addr, uint16_t port, Millis bound);
   CallResult Null();
   CallResult SupportProbe();
   LookupResult Lookup(const Handle &dir, const std::string &name);
   LookupResult XLookup(const Handle &dir, const std::string &name);
   LookupResult Create(const Handle &dir, const std::string &name, uint32_t mode, uint32_t size);
   LookupResult Mkdir(const Handle &dir, const std::string &name, uint32_t mode);
   NfsResult Write(const Handle &file, uint32_t offset, const char *data, uint32_t length);
   /* Up to NFS_MAXDATA bytes from `offset`; `data` holds what came (short at the end of the file). */
   NfsResult Read(const Handle &file, uint32_t offset, uint32_t count, std::vector<char> &data);
   NfsResult Remove(const Handle &dir, const std::string &name);
   NfsResult Rmdir(const Handle &dir, const std::string &name);
   /* Names in a directory, "." and ".." left out. */
   NfsResult ReadDir(const Handle &dir, std::vector<std::string> &names);
   /* The bound of each call from now on. */
   void SetBound(Millis bound) { bound_ = bound; }

private:
   LookupResult DirOp(uint32_t proc, const Handle &dir, const std::string &name);
   LookupResult CreateOp(uint32_t proc, const Handle &dir, const std::string &name, uint32_t mode, uint32_t size);
   NfsResult StatusOp(uint32_t proc, const Handle &dir, const std::string &name);

   UdpRpcClient client_;
   Millis bound_;
};

}  // namespace zandonfs::host

#endif
