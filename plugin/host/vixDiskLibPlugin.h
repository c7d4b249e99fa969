/* The generic plug-in descriptor every plug-in of the host begins with. */
#ifndef ZANDONFS_HOST_VIXDISKLIBPLUGIN_H
#define ZANDONFS_HOST_VIXDISKLIBPLUGIN_H

#include "vixDiskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
   VIXDISKLIB_PLUGIN_TYPE_TRANSPORT = 0,
   VIXDISKLIB_PLUGIN_TYPE_NAS = 1,
   VIXDISKLIB_PLUGIN_TYPE_TRANSPORT_NO_UNLOAD = 2
} VixDiskLibPluginType;

typedef VixError VixDiskLibPluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                                      VixDiskLibGenericLogFunc *panic);
typedef void VixDiskLibPluginDone(void);

typedef struct VixDiskLibPlugin {
   int majorVersion;
   int minorVersion;
   VixDiskLibPluginType type;
   const char *name;
   VixDiskLibPluginInit *Init;
   VixDiskLibPluginDone *Done;
} VixDiskLibPlugin;

/* The name of the data symbol the host looks up in a plug-in library. */
#define VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME "VixDiskLibPlugin_EntryPoint"

#ifdef __cplusplus
}
#endif

#endif
