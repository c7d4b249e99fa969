/*
 * Sessions and offload primitives.
 */
#include "pluginInt.h"

zandoNasPluginSession *gSessionHead = nullptr;
pthread_mutex_t gSessionListLock = PTHREAD_MUTEX_INITIALIZER;

namespace {
VixError ZandoNas_StartSession(const VixDiskLibNasPluginDataStoreParams *, const VixDiskLibNasPluginSessionParams *,
                               VixDiskLibNasPluginSessionID *sessionID)
{
   *sessionID = 0;
   return VIX_E_NOT_SUPPORTED;
}
VixError ZandoNas_EndSession(VixDiskLibNasPluginSessionID) { return VIX_E_INVALID_ARG; }
void ZandoNas_ExecPrimitive(VixDiskLibNasPluginSessionID, const VixDiskLibNasPluginCommonParams *p) { p->result->status = VIX_E_NOT_SUPPORTED; }
VixError ZandoNas_SupportStatus(VixDiskLibNasPluginSessionID, const VixDiskLibNasPluginPrimitiveID) { return VIX_E_NOT_SUPPORTED; }
}

VixDiskLibNasPlugin ZandoNasPlugin = {
   {1, 1, VIXDISKLIB_PLUGIN_TYPE_NAS, "ZandolinNasPlugin", ZandoNas_PluginInit, ZandoNas_PluginDone},
   ZandoNas_StartSession, ZandoNas_EndSession, ZandoNas_ExecPrimitive, ZandoNas_SupportStatus,
};
void ZandoNasInsertSession(zandoNasPluginSession *) {}
void ZandoNasRemoveSession(zandoNasPluginSession *) {}
void ZandoNasFreeSession(zandoNasPluginSession *) {}
VixError ZandoNasMakeVixError(int, nfsstat, int) { return 0; }
