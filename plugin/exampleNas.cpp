/*
 * The host boundary: the NAS descriptor and its entry points.  They turn the
 * host's session IDs and parameter records into the plug-in's own types and
 * the outcome back into the host's; sessions live in session.cpp, the
 * primitives in clone.cpp, reserve.cpp and statx.cpp.
 */
#include <stdint.h>

#include "plugin_exports.h"
#include "primitives.h"
#include "raw_int.h"
#include "session.h"

namespace {

using zando::RawInt;

zandoNasPluginSession *
SessionOf(VixDiskLibNasPluginSessionID sessionID)
{
   // NOLINTNEXTLINE(performance-no-int-to-ptr): the host's session ID is the record's address
   return reinterpret_cast<zandoNasPluginSession *>(static_cast<uintptr_t>(sessionID));
}

VixDiskLibNasPluginSessionID
IdOf(zandoNasPluginSession *session)
{
   return static_cast<VixDiskLibNasPluginSessionID>(reinterpret_cast<uintptr_t>(session));
}

VixError
ZandoNas_StartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                      const VixDiskLibNasPluginSessionParams *sessionParams, VixDiskLibNasPluginSessionID *sessionID)
{
   if (sessionID != nullptr) {
      *sessionID = 0;
   }
   if (nasConfigData == nullptr || sessionID == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   zandoNasPluginSession *session = nullptr;
   VixError err = zando::OpenSession(*nasConfigData, sessionParams, &session);
   if (err == VIX_OK) {
      *sessionID = IdOf(session);
   }
   return err;
}

VixError
ZandoNas_EndSession(VixDiskLibNasPluginSessionID sessionID)
{
   if (sessionID == 0) {
      return VIX_E_INVALID_ARG;
   }
   ZandoNasFreeSession(SessionOf(sessionID));
   return VIX_OK;
}

VixError
ZandoNas_SupportStatus(VixDiskLibNasPluginSessionID sessionID, const VixDiskLibNasPluginPrimitiveID primitiveID)
{
   zandoNasPluginSession *session = SessionOf(sessionID);
   ZANDO_ASSERT_MAGIC(session);
   return zando::QuerySupport(session, RawInt(primitiveID));
}

/* The primitive the host's record names, with the record as that primitive's parameters. */
VixError
RunPrimitive(zandoNasPluginSession *session, const VixDiskLibNasPluginCommonParams *execParams)
{
   switch (RawInt(execParams->primitiveID)) {
   case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
      return zando::DispatchClone(session, reinterpret_cast<const VixDiskLibNasPluginCloneFileParams *>(execParams));
   case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
      return ZandoNasReserveSpace(session, reinterpret_cast<const VixDiskLibNasPluginResvSpaceParams *>(execParams));
   case VIXDISKLIB_NASPLUGIN_PRIM_STATX:
      return ZandoNasGetXStats(session, reinterpret_cast<const VixDiskLibNasPluginStatXParams *>(execParams));
   default:
      return VIX_E_NOT_SUPPORTED;
   }
}

void
ZandoNas_ExecPrimitive(VixDiskLibNasPluginSessionID sessionID, const VixDiskLibNasPluginCommonParams *execParams)
{
   zandoNasPluginSession *session = SessionOf(sessionID);
   ZANDO_ASSERT_MAGIC(session);
   // Without a result record the outcome could not be reported: do nothing at all.
   if (execParams == nullptr || execParams->result == nullptr) {
      return;
   }
   execParams->result->status = RunPrimitive(session, execParams);
}

}  // namespace

/* Slots in the host's order: Init, Done, then StartSession, EndSession, ExecPrimitive, SupportStatus. */
VixDiskLibNasPlugin ZandoNasPlugin = {
   {
      1,                           // majorVersion
      1,                           // minorVersion
      VIXDISKLIB_PLUGIN_TYPE_NAS,  // type
      "ZandolinNasPlugin",         // name
      ZandoNas_PluginInit,         // Init
      ZandoNas_PluginDone,         // Done
   },
   ZandoNas_StartSession,   // StartSession
   ZandoNas_EndSession,     // EndSession
   ZandoNas_ExecPrimitive,  // ExecPrimitive
   ZandoNas_SupportStatus,  // SupportStatus
};
