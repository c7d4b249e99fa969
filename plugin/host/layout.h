/*
 * The records are laid out by each build's native System V ABI.  These
 * assertions pin every size and offset, so that the x86-64 and the 32-bit
 * builds cannot drift from what the host expects.
 */
#ifndef ZANDONFS_HOST_LAYOUT_H
#define ZANDONFS_HOST_LAYOUT_H

#include <stddef.h>
#include "vixDiskLibNasPlugin.h"

/* The figure for this build: the first on x86-64, the second on 32-bit x86.  A
 * function rather than a macro, so that a record laid out alike on both does
 * not read as a conditional with two equal branches. */
namespace zando::layout {
constexpr size_t
Pick(size_t p64, size_t p32)
{
   return sizeof(void *) == 8 ? p64 : p32;
}
}  // namespace zando::layout

#define ZANDO_P(p64, p32) zando::layout::Pick((p64), (p32))
#define ZANDO_AT(T, f, p64, p32) static_assert(offsetof(T, f) == ZANDO_P(p64, p32), #T "." #f)
#define ZANDO_SIZE(T, p64, p32) static_assert(sizeof(T) == ZANDO_P(p64, p32), "sizeof " #T)

static_assert(sizeof(void *) == 8 || sizeof(void *) == 4, "x86-64 or 32-bit x86 only");
static_assert(sizeof(Bool) == 1 && sizeof(uint32) == 4 && sizeof(uint64) == 8, "scalar widths");
static_assert(sizeof(VixError) == 8 && sizeof(VixDiskLibNasPluginSessionID) == 8, "64-bit codes and IDs");
static_assert(sizeof(VixDiskLibPluginType) == 4 && sizeof(VixDiskLibNasPluginPrimitiveID) == 4 &&
                 sizeof(VixDiskLibNasPluginCloneFileFlags) == 4,
              "32-bit enumerations");

ZANDO_SIZE(VixDiskLibPlugin, 40, 24);
ZANDO_AT(VixDiskLibPlugin, majorVersion, 0, 0);
ZANDO_AT(VixDiskLibPlugin, minorVersion, 4, 4);
ZANDO_AT(VixDiskLibPlugin, type, 8, 8);
ZANDO_AT(VixDiskLibPlugin, name, 16, 12);
ZANDO_AT(VixDiskLibPlugin, Init, 24, 16);
ZANDO_AT(VixDiskLibPlugin, Done, 32, 20);

ZANDO_SIZE(VixDiskLibNasPlugin, 72, 40);
ZANDO_AT(VixDiskLibNasPlugin, diskLibPlugin, 0, 0);
ZANDO_AT(VixDiskLibNasPlugin, StartSession, 40, 24);
ZANDO_AT(VixDiskLibNasPlugin, EndSession, 48, 28);
ZANDO_AT(VixDiskLibNasPlugin, ExecPrimitive, 56, 32);
ZANDO_AT(VixDiskLibNasPlugin, SupportStatus, 64, 36);

ZANDO_SIZE(VixDiskLibNasPluginDataStoreParams, 40, 20);
ZANDO_AT(VixDiskLibNasPluginDataStoreParams, fsType, 0, 0);
ZANDO_AT(VixDiskLibNasPluginDataStoreParams, fsVersion, 8, 4);
ZANDO_AT(VixDiskLibNasPluginDataStoreParams, remoteIP, 16, 8);
ZANDO_AT(VixDiskLibNasPluginDataStoreParams, remoteMountPoint, 24, 12);
ZANDO_AT(VixDiskLibNasPluginDataStoreParams, localMountPoint, 32, 16);

ZANDO_SIZE(VixDiskLibNasPluginSessionParams, 8, 8);
ZANDO_AT(VixDiskLibNasPluginSessionParams, timeoutMS, 0, 0);

ZANDO_SIZE(VixDiskLibNasPluginProgressRecord, 32, 24);
ZANDO_AT(VixDiskLibNasPluginProgressRecord, updateBytes, 8, 4);
ZANDO_AT(VixDiskLibNasPluginProgressRecord, progressBytes, 16, 12);
ZANDO_AT(VixDiskLibNasPluginProgressRecord, callback, 24, 20);

ZANDO_SIZE(VixDiskLibNasPluginResultCommon, 8, 8);
ZANDO_AT(VixDiskLibNasPluginResultCommon, status, 0, 0);

ZANDO_SIZE(VixDiskLibNasPluginStatXResult, 32, 32);
ZANDO_AT(VixDiskLibNasPluginStatXResult, common, 0, 0);
ZANDO_AT(VixDiskLibNasPluginStatXResult, totalBytes, 8, 8);
ZANDO_AT(VixDiskLibNasPluginStatXResult, allocedBytes, 16, 16);
ZANDO_AT(VixDiskLibNasPluginStatXResult, uniqueBytes, 24, 24);

ZANDO_SIZE(VixDiskLibNasPluginCommonParams, 24, 12);
ZANDO_AT(VixDiskLibNasPluginCommonParams, primitiveID, 0, 0);
ZANDO_AT(VixDiskLibNasPluginCommonParams, progressRecord, 8, 4);
ZANDO_AT(VixDiskLibNasPluginCommonParams, result, 16, 8);

ZANDO_SIZE(VixDiskLibNasPluginCloneFileParams, 56, 28);
ZANDO_AT(VixDiskLibNasPluginCloneFileParams, common, 0, 0);
ZANDO_AT(VixDiskLibNasPluginCloneFileParams, srcFileName, 24, 12);
ZANDO_AT(VixDiskLibNasPluginCloneFileParams, dstFileName, 32, 16);
ZANDO_AT(VixDiskLibNasPluginCloneFileParams, cloneFlags, 40, 20);
ZANDO_AT(VixDiskLibNasPluginCloneFileParams, srcDataStoreInfo, 48, 24);

ZANDO_SIZE(VixDiskLibNasPluginResvSpaceParams, 32, 16);
ZANDO_AT(VixDiskLibNasPluginResvSpaceParams, common, 0, 0);
ZANDO_AT(VixDiskLibNasPluginResvSpaceParams, fileName, 24, 12);

ZANDO_SIZE(VixDiskLibNasPluginStatXParams, 32, 16);
ZANDO_AT(VixDiskLibNasPluginStatXParams, common, 0, 0);
ZANDO_AT(VixDiskLibNasPluginStatXParams, fileName, 24, 12);

#undef ZANDO_SIZE
#undef ZANDO_AT
#undef ZANDO_P

#endif
