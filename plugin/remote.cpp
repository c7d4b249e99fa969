/* Release of clients and the translation of one call's outcome (see remote.h). */
#include "remote.h"

#include "raw_int.h"
#include "status.h"

namespace zando {

void
DestroyClient(CLIENT *clnt)
{
   // Returning on null lets callers pass a client that was never created.
   if (clnt == nullptr) {
      return;
   }
   // clnt_destroy leaves the credentials alone, so they are released here, while the client still
   // holds the pointer to them.
   if (clnt->cl_auth != nullptr) {
      auth_destroy(clnt->cl_auth);
      clnt->cl_auth = nullptr;
   }
   clnt_destroy(clnt);
}

bool
AttachUnixAuth(CLIENT *clnt)
{
   // The old credentials go before the new ones are known to exist; on false, cl_auth is null,
   // which DestroyClient accepts.
   if (clnt->cl_auth != nullptr) {
      auth_destroy(clnt->cl_auth);
   }
   clnt->cl_auth = authunix_create_default();
   return clnt->cl_auth != nullptr;
}

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

void
CallOutcome::Set(enum clnt_stat st, const nfsstat &nfs)
{
   ret = static_cast<int>(st);
   nfsStatus = RawInt(nfs);
   status = ZandoNasMakeVixError(ret, nfsStatus, 0);
}

}  // namespace zando
