/*
 * Registration with the host, the counted Init and Done, and the log
 * functions.  Everything here is static data filled in by the loader: no code
 * of the plug-in runs at load or unload.
 */
#include <stdarg.h>

#include "layout.h"
#include "plugin_exports.h"
#include "session.h"
#include "transport.h"

namespace {

VixDiskLibNasPlugin *gPlugins[] = {&ZandoNasPlugin, nullptr};

// Init and Done are called one at a time by the host, never during other
// calls, so the count and the callbacks need no lock.
uint32 gUseCount = 0;
VixDiskLibGenericLogFunc *pluginLog = nullptr;
VixDiskLibGenericLogFunc *pluginWarning = nullptr;
VixDiskLibGenericLogFunc *pluginPanic = nullptr;

void
Forward(VixDiskLibGenericLogFunc *callback, const char *fmt, va_list args)
{
   // Before the first Init there is nowhere to send a message.
   if (callback != nullptr) {
      callback(fmt, args);
   }
}

}  // namespace

extern "C" {

ZANDO_EXPORT VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = reinterpret_cast<VixDiskLibPlugin **>(gPlugins);

VixError
ZandoNas_PluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn, VixDiskLibGenericLogFunc *panic)
{
   if (gUseCount != 0) {
      gUseCount++;
      return VIX_OK;
   }
   if (log == nullptr || warn == nullptr || panic == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   pluginLog = log;
   pluginWarning = warn;
   pluginPanic = panic;
   gUseCount = 1;
   return VIX_OK;
}

void
ZandoNas_PluginDone(void)
{
   // An unmatched Done is a host error; the count stays at 0 rather than wrapping.
   if (gUseCount == 0) {
      return;
   }
   if (--gUseCount != 0) {
      return;
   }
   pthread_mutex_lock(&gSessionListLock);
   bool anyActive = false;
   for (zandoNasPluginSession *session = gSessionHead; session != nullptr; session = session->next) {
      Warning("ZandolinNasPlugin: Session %p is active. \n", static_cast<void *>(session));
      anyActive = true;
   }
   if (anyActive) {
      Panic("ZandolinNasPlugin: Some sessions are still active.");
   }
   pthread_mutex_unlock(&gSessionListLock);
   // The host may unload the library next: no name lookup may still run its code.
   zando::transport::WaitForLookups();
}

void
Log(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Forward(pluginLog, fmt, args);
   va_end(args);
}

void
Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Forward(pluginWarning, fmt, args);
   va_end(args);
}

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Forward(pluginPanic, fmt, args);
   va_end(args);
}

}  // extern "C"
