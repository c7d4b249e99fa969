/*
 * The transport's CLIENT handles (transport.cpp) as client creation
 * (client_create.cpp) makes them.
 */
#ifndef ZANDONFS_CLIENT_HANDLE_H
#define ZANDONFS_CLIENT_HANDLE_H

#include <rpc/rpc.h>

#include "appliance_socket.h"

namespace zando::transport {

/*
 * A handle for `prog`/`vers` at `to` through `socket`, whose hold it takes
 * over (released also when no handle results); null with rpc_createerr set.
 */
CLIENT *NewClient(ApplianceSocket *socket, const Address &to, rpcprog_t prog, rpcvers_t vers);

/* The socket a handle of ours calls through. */
ApplianceSocket &SocketOf(CLIENT *clnt);

/* The thread's rpc_createerr, cleared, with a status and an errno. */
void SetCreateError(enum clnt_stat status, int errnum);

}  // namespace zando::transport

#endif
