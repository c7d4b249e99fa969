/*
 * What the plug-in exports to the host beside its entry symbol: the NAS
 * descriptor, the counted Init and Done, and the log functions.  Nothing
 * else is visible outside the library (hidden visibility, and `local` in
 * exports.map); the internals have headers of their own.
 */
#ifndef ZANDONFS_PLUGIN_EXPORTS_H
#define ZANDONFS_PLUGIN_EXPORTS_H

#include "vixDiskLibNasPlugin.h"

#define ZANDO_EXPORT __attribute__((visibility("default")))

extern "C" {

extern VixDiskLibNasPlugin ZandoNasPlugin ZANDO_EXPORT;

VixError ZandoNas_PluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                             VixDiskLibGenericLogFunc *panic) ZANDO_EXPORT;
void ZandoNas_PluginDone(void) ZANDO_EXPORT;

void Log(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));

}  // extern "C"

#endif
