/* The NAS plug-in descriptor and the records of sessions and primitives. */
#ifndef ZANDONFS_HOST_VIXDISKLIBNASPLUGIN_H
#define ZANDONFS_HOST_VIXDISKLIBNASPLUGIN_H

#include "vixDiskLibPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the binary contract through which the host drives the plug-in: it calls the function
   pointers of the descriptor, first StartSession, whose returned ID then goes into the other
   calls. ExecPrimitive takes a pointer to the common parameters, and their primitiveID decides
   which larger record RunPrimitive casts it to. The outcome goes back through the result pointer,
   not as a return value. Field order and widths are therefore fixed, and layout.h checks them at
   compile time. */
typedef uint64 VixDiskLibNasPluginSessionID;

/* Four ASCII characters, the first one in the most significant byte. */
typedef enum {
   VIXDISKLIB_NASPLUGIN_PRIM_INVALID = 0x4E415330,   /* NAS0 */
   VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE = 0x4E415331, /* NAS1 */
   VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE = 0x4E415332, /* NAS2 */
   VIXDISKLIB_NASPLUGIN_PRIM_STATX = 0x4E415333      /* NAS3 */
} VixDiskLibNasPluginPrimitiveID;

/* Each value is a single bit, so flags combine: 9 is GUARDED with DRYRUN. Test them with &, as
   ZandoNasLookupFH does, not with ==. */
typedef enum {
   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED = 1,
   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY = 2,
   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID = 4,
   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN = 8,
   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES = 16
} VixDiskLibNasPluginCloneFileFlags;

typedef struct VixDiskLibNasPluginDataStoreParams {
   char *fsType;
   uint32 fsVersion;
   char *remoteIP;
   char *remoteMountPoint;
   char *localMountPoint;
} VixDiskLibNasPluginDataStoreParams;

typedef struct VixDiskLibNasPluginSessionParams {
   uint64 timeoutMS;
} VixDiskLibNasPluginSessionParams;

struct VixDiskLibNasPluginProgressRecord;
typedef Bool VixDiskLibNasPluginPeriodicCallback(struct VixDiskLibNasPluginProgressRecord *record);

/* The 64-bit counters align to 8 bytes on x86-64 but to 4 on 32-bit x86, so updateBytes sits at 8
   or at 4. */
typedef struct VixDiskLibNasPluginProgressRecord {
#ifdef __cplusplus
   void *private_; /* "private" is a C++ keyword; same slot */
#else
   void *private;
#endif
   uint64 updateBytes;
   uint64 progressBytes;
   VixDiskLibNasPluginPeriodicCallback *callback;
} VixDiskLibNasPluginProgressRecord;

typedef struct VixDiskLibNasPluginResultCommon {
   VixError status;
} VixDiskLibNasPluginResultCommon;

typedef struct VixDiskLibNasPluginStatXResult {
   /* Must stay first: at offset 0, a pointer to this record also serves as the result pointer of
      the common parameters. */
   VixDiskLibNasPluginResultCommon common;
   uint64 totalBytes;
   uint64 allocedBytes;
   uint64 uniqueBytes;
} VixDiskLibNasPluginStatXResult;

typedef struct VixDiskLibNasPluginCommonParams {
   VixDiskLibNasPluginPrimitiveID primitiveID;
   VixDiskLibNasPluginProgressRecord *progressRecord;
   /* Points to writable memory although the parameters arrive const. ExecPrimitive returns void,
      so the status is reported only here; with a null pointer the primitive is not run. */
   VixDiskLibNasPluginResultCommon *result;
} VixDiskLibNasPluginCommonParams;

typedef struct VixDiskLibNasPluginCloneFileParams {
   /* Must stay first, as in the other parameter records, because RunPrimitive casts the common
      pointer straight to this type. */
   VixDiskLibNasPluginCommonParams common;
   char *srcFileName;
   char *dstFileName;
   VixDiskLibNasPluginCloneFileFlags cloneFlags;
   VixDiskLibNasPluginDataStoreParams *srcDataStoreInfo;
} VixDiskLibNasPluginCloneFileParams;

typedef struct VixDiskLibNasPluginResvSpaceParams {
   VixDiskLibNasPluginCommonParams common;
   char *fileName;
} VixDiskLibNasPluginResvSpaceParams;

typedef struct VixDiskLibNasPluginStatXParams {
   VixDiskLibNasPluginCommonParams common;
   char *fileName;
} VixDiskLibNasPluginStatXParams;

typedef VixError VixDiskLibNasPluginStartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                                 const VixDiskLibNasPluginSessionParams *sessionParams,
                                                 VixDiskLibNasPluginSessionID *sessionID);
typedef VixError VixDiskLibNasPluginEndSession(VixDiskLibNasPluginSessionID sessionID);
typedef VixError VixDiskLibNasPluginSupportStatus(VixDiskLibNasPluginSessionID sessionID,
                                                  const VixDiskLibNasPluginPrimitiveID primitiveID);
typedef void VixDiskLibNasPluginExecutePrimitive(VixDiskLibNasPluginSessionID sessionID,
                                                 const VixDiskLibNasPluginCommonParams *execParams);

typedef struct VixDiskLibNasPlugin {
   /* Must stay first: plugin.cpp exposes an array of pointers to this descriptor as pointers to
      VixDiskLibPlugin. The members after it are filled by position in exampleNas.cpp, so
      reordering them would misdirect calls. */
   VixDiskLibPlugin diskLibPlugin;
   VixDiskLibNasPluginStartSession *StartSession;
   VixDiskLibNasPluginEndSession *EndSession;
   VixDiskLibNasPluginExecutePrimitive *ExecPrimitive;
   VixDiskLibNasPluginSupportStatus *SupportStatus;
} VixDiskLibNasPlugin;

#ifdef __cplusplus
}
#endif

#endif
