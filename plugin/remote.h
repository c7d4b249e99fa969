/*
 * Ownership of remote resources, released on every path: a client with its
 * credentials, a decoded reply (freed with its coder whatever the outcome), a
 * private string copy; and the outcome of one remote call.
 */
#ifndef ZANDONFS_REMOTE_H
#define ZANDONFS_REMOTE_H

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "nfs_prot.h"
#include "vixDiskLibNasPlugin.h"

namespace zando {

/* Destroys a client and its credentials; null is ignored. */
void DestroyClient(CLIENT *clnt);

struct ClientDeleter {
   void operator()(CLIENT *clnt) const { DestroyClient(clnt); }
};
using ClientPtr = std::unique_ptr<CLIENT, ClientDeleter>;

/* A decoded reply: zeroed before the call, released with its coder afterwards. */
template <typename T>
class RemoteReply {
public:
   RemoteReply(CLIENT *clnt, bool_t (*coder)(XDR *, T *)) : clnt_(clnt), coder_(reinterpret_cast<xdrproc_t>(coder))
   {
      memset(&value, 0, sizeof value);
   }
   ~RemoteReply() { clnt_freeres(clnt_, coder_, reinterpret_cast<caddr_t>(&value)); }
   RemoteReply(const RemoteReply &) = delete;
   RemoteReply &operator=(const RemoteReply &) = delete;

   T value;

private:
   CLIENT *clnt_;
   xdrproc_t coder_;
};

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

/* Replaces the credentials a client was created with by the process's Unix ones. */
bool AttachUnixAuth(CLIENT *clnt);

xdrproc_t VoidCoder();

/* Outcome of one remote call: the untranslated statuses and their translation. */
struct CallOutcome {
   int ret = -1;
   int nfsStatus = -1;
   VixError status = VIX_OK;

   void Set(enum clnt_stat st, const nfsstat &nfs);
};

}  // namespace zando

#endif
