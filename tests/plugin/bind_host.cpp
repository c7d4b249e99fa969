/*
 * A minimal host for the symbol-binding test: loads the plug-in library with
 * RTLD_LOCAL or RTLD_GLOBAL, lets the RPC library create a client of rpcbind
 * (which makes the RPC library look rpcbind up with its own xdr_rpcb), then
 * asks rpcbind through the plug-in's rpcbproc_getaddr_4 (which needs the
 * plug-in's own xdr_rpcb, with unsigned long fields).
 *
 * Built twice: linked with the RPC library (ZANDONFS_HOST_LINKS_RPC), and
 * not linked with it, in which case the RPC library arrives only as the
 * plug-in's dependency and is reached through its handle.
 *
 * Usage: bind_host <plug-in library> local|global
 * Prints the address on the first line and exits 0 when both directions work.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "rpcb_prot.h"

namespace {

const char kRpcLibrary[] = "libtirpc.so.3";

struct RpcLibrary {
   decltype(&clnt_create) create = nullptr;
   decltype(&clnt_spcreateerror) createError = nullptr;
   decltype(&xdr_free) release = nullptr;
   decltype(&xdr_wrapstring) wrapstring = nullptr;
};

int
Fail(const char *what, const char *detail = "")
{
   fprintf(stderr, "bind_host: %s%s\n", what, detail);
   return 1;
}

#ifdef ZANDONFS_HOST_LINKS_RPC
bool
ResolveRpcLibrary(RpcLibrary *rpc)
{
   rpc->create = clnt_create;
   rpc->createError = clnt_spcreateerror;
   rpc->release = xdr_free;
   rpc->wrapstring = xdr_wrapstring;
   return true;
}
#else
template <typename F>
void
Resolve(void *handle, const char *name, F *fn)
{
   *fn = reinterpret_cast<F>(dlsym(handle, name));
}

bool
ResolveRpcLibrary(RpcLibrary *rpc)
{
   // Already loaded as the plug-in's dependency; RTLD_NOLOAD only finds it.
   void *handle = dlopen(kRpcLibrary, RTLD_NOW | RTLD_NOLOAD);
   if (handle == nullptr) {
      return false;
   }
   Resolve(handle, "clnt_create", &rpc->create);
   Resolve(handle, "clnt_spcreateerror", &rpc->createError);
   Resolve(handle, "xdr_free", &rpc->release);
   Resolve(handle, "xdr_wrapstring", &rpc->wrapstring);
   dlclose(handle);
   return rpc->create && rpc->createError && rpc->release && rpc->wrapstring;
}
#endif

bool
EndsWith(const char *s, const char *suffix)
{
   size_t n = strlen(s), m = strlen(suffix);
   return n >= m && strcmp(s + n - m, suffix) == 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 3 || (strcmp(argv[2], "local") != 0 && strcmp(argv[2], "global") != 0)) {
      return Fail("usage: bind_host <plug-in library> local|global");
   }
#ifndef ZANDONFS_HOST_LINKS_RPC
   if (dlopen(kRpcLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      return Fail("the RPC library is loaded before the plug-in: this host must not link it");
   }
#endif
   int scope = strcmp(argv[2], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL;
   void *plugin = dlopen(argv[1], RTLD_NOW | scope);
   if (plugin == nullptr) {
      return Fail("dlopen: ", dlerror());
   }
   RpcLibrary rpc;
   if (!ResolveRpcLibrary(&rpc)) {
      return Fail("the RPC library is not reachable");
   }
   auto getaddr = reinterpret_cast<decltype(&rpcbproc_getaddr_4)>(dlsym(plugin, "rpcbproc_getaddr_4"));
   if (getaddr == nullptr) {
      return Fail("no rpcbproc_getaddr_4 in the plug-in");
   }

   CLIENT *clnt = rpc.create("127.0.0.1", RPCBPROG, RPCBVERS4, "udp");
   if (clnt == nullptr) {
      return Fail("the RPC library's clnt_create failed: ", rpc.createError(""));
   }
   rpcb query{};
   query.r_prog = RPCBPROG;
   query.r_vers = RPCBVERS4;
   query.r_netid = const_cast<char *>("udp");
   query.r_addr = const_cast<char *>("");
   query.r_owner = const_cast<char *>("");
   char **addr = getaddr(&query, clnt);
   int rc = 0;
   if (addr == nullptr || *addr == nullptr) {
      rc = Fail("the plug-in's rpcbproc_getaddr_4 failed");
   } else {
      printf("%s\n", *addr);
      if (!EndsWith(*addr, ".0.111")) {
         rc = Fail("wrong address for rpcbind: ", *addr);
      }
      rpc.release(reinterpret_cast<xdrproc_t>(rpc.wrapstring), reinterpret_cast<char *>(addr));
   }
   clnt_destroy(clnt);
   dlclose(plugin);
   return rc;
}
