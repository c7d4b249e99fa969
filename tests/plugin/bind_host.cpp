/*
 * A minimal host for the symbol-binding test: loads the plug-in library with
 * RTLD_LOCAL or RTLD_GLOBAL, then
 *  - asks rpcbind through the plug-in's rpcbproc_getaddr_4 for rpcbind itself
 *    and for a program the test registered (which needs the plug-in's own
 *    xdr_rpcb, with unsigned long fields), and
 *  - lets the RPC library create a client of the registered program, which
 *    makes it look the program up with its own xdr_rpcb.  rpcbind answers a
 *    lookup for an unknown version with another version's address, so a
 *    lookup coded by the plug-in's coder (which reads the version from the
 *    wrong place) still succeeds, but with the wrong port: the test
 *    registers three versions on three ports and asks for the middle one.
 *
 * Built twice: linked with the RPC library (ZANDONFS_HOST_LINKS_RPC), and
 * not linked with it, in which case the RPC library arrives only as the
 * plug-in's dependency and is reached through its handle.
 *
 * Usage: bind_host <plug-in library> local|global <program> <version>
 * Prints, one a line: rpcbind's address and the program's as the plug-in's
 * lookup gives them, then the port of the RPC library's client.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

/* The plug-in's answer for (prog, vers) over udp; empty when it has none. */
std::string
PluginGetaddr(const RpcLibrary &rpc, decltype(&rpcbproc_getaddr_4) getaddr, CLIENT *clnt, unsigned long prog,
              unsigned long vers)
{
   rpcb query{};
   query.r_prog = prog;
   query.r_vers = vers;
   query.r_netid = const_cast<char *>("udp");
   query.r_addr = const_cast<char *>("");
   query.r_owner = const_cast<char *>("");
   char **addr = getaddr(&query, clnt);
   if (addr == nullptr || *addr == nullptr) {
      return "";
   }
   std::string result = *addr;
   rpc.release(reinterpret_cast<xdrproc_t>(rpc.wrapstring), reinterpret_cast<char *>(addr));
   return result;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 5 || (strcmp(argv[2], "local") != 0 && strcmp(argv[2], "global") != 0)) {
      return Fail("usage: bind_host <plug-in library> local|global <program> <version>");
   }
   unsigned long program = strtoul(argv[3], nullptr, 0);
   unsigned long version = strtoul(argv[4], nullptr, 0);
#ifndef ZANDONFS_HOST_LINKS_RPC
   if (dlopen(kRpcLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
      return Fail("the RPC library is loaded before the plug-in: this host must not link it");
   }
#endif
   int scope = strcmp(argv[2], "global") == 0 ? RTLD_GLOBAL : RTLD_LOCAL;
   void *plugin = dlopen(argv[1], RTLD_NOW | scope);
   if (plugin == nullptr) {
      return Fail("dlopen: ", dlerror());  // NOLINT(concurrency-mt-unsafe): one thread
   }
   RpcLibrary rpc;
   if (!ResolveRpcLibrary(&rpc)) {
      return Fail("the RPC library is not reachable");
   }
   auto getaddr = reinterpret_cast<decltype(&rpcbproc_getaddr_4)>(dlsym(plugin, "rpcbproc_getaddr_4"));
   if (getaddr == nullptr) {
      return Fail("no rpcbproc_getaddr_4 in the plug-in");
   }

   CLIENT *rpcbind = rpc.create("127.0.0.1", RPCBPROG, RPCBVERS4, "udp");
   if (rpcbind == nullptr) {
      return Fail("the RPC library's clnt_create for rpcbind failed: ", rpc.createError(""));
   }
   printf("%s\n", PluginGetaddr(rpc, getaddr, rpcbind, RPCBPROG, RPCBVERS4).c_str());
   printf("%s\n", PluginGetaddr(rpc, getaddr, rpcbind, program, version).c_str());
   (void)fflush(stdout);  // the test reads these lines: one missing fails it there
   clnt_destroy(rpcbind);

   CLIENT *registered = rpc.create("127.0.0.1", program, static_cast<rpcvers_t>(version), "udp");
   if (registered == nullptr) {
      return Fail("the RPC library's clnt_create for the registered program failed: ", rpc.createError(""));
   }
   struct sockaddr_storage server {};
   if (!clnt_control(registered, CLGET_SERVER_ADDR, reinterpret_cast<char *>(&server)) || server.ss_family != AF_INET) {
      clnt_destroy(registered);
      return Fail("no server address in the RPC library's client");
   }
   printf("%u\n", static_cast<unsigned>(ntohs(reinterpret_cast<struct sockaddr_in *>(&server)->sin_port)));
   (void)fflush(stdout);  // the test reads these lines: one missing fails it there
   clnt_destroy(registered);
   dlclose(plugin);
   return 0;
}
