/*
 * A test host: loads the plug-in library with dlopen and drives it through
 * VixDiskLibPlugin_EntryPoint exactly as the hypervisor host does, with log
 * callbacks that record every line.
 */
#ifndef ZANDONFS_TEST_PLUGIN_HOST_H
#define ZANDONFS_TEST_PLUGIN_HOST_H

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "vixDiskLibNasPlugin.h"

namespace zandonfs::test {

/* The plug-in built beside the tests ($ZANDONFS_PLUGIN, set by CTest). */
std::string PluginPath();

/* Log lines the plug-in sent, formatted, in order; shared by every PluginHost of the process. */
class LogRecorder {
public:
   static std::vector<std::string> Logs();
   static std::vector<std::string> Warnings();
   static std::vector<std::string> Panics();
   /* The raw format strings of Log calls, as the plug-in passed them. */
   static std::vector<std::string> LogFormats();
   static void Clear();
   static bool HasLog(const std::string &line);
   /* Every log line joined, for failure messages. */
   static std::string Dump();

   static void LogFunc(const char *fmt, va_list args);
   static void WarnFunc(const char *fmt, va_list args);
   static void PanicFunc(const char *fmt, va_list args);
};

class PluginHost {
public:
   /* Loads the library (throws std::runtime_error when it cannot) and, unless told not to, calls Init. */
   explicit PluginHost(const std::string &path = PluginPath(), int dlflags = RTLD_NOW | RTLD_LOCAL, bool init = true);
   ~PluginHost();  // Done (when Init was called here), then dlclose
   PluginHost(const PluginHost &) = delete;
   PluginHost &operator=(const PluginHost &) = delete;

   VixDiskLibPlugin **EntryPoint() const { return entry_; }
   VixDiskLibNasPlugin *Nas() const { return nas_; }
   void *Handle() const { return handle_; }
   /* A symbol of the library itself (dlsym on its handle). */
   void *Symbol(const char *name) const;

   VixError Init();
   void Done();

   /* StartSession for one datastore; timeoutMS < 0 passes no session parameters. */
   VixError Start(const std::string &remoteIP, const std::string &remoteMountPoint, const std::string &localMountPoint,
                  VixDiskLibNasPluginSessionID *id, long long timeoutMS = -1, const char *fsType = "NFS");
   VixError End(VixDiskLibNasPluginSessionID id);
   VixError Support(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim);

   struct StatX {
      VixError status;
      uint64 totalBytes, allocedBytes, uniqueBytes;
   };
   /* STATX with the result's counters preset to `sentinel`, so that untouched counters show. */
   StatX Stat(VixDiskLibNasPluginSessionID id, const std::string &fileName, uint64 sentinel = 0xDEADBEEF);

   /* Progress: every callback's progressBytes is recorded; answer false from the call numbered cancelAt (1-based). */
   struct Progress {
      VixDiskLibNasPluginProgressRecord record{};
      std::vector<uint64> reports;
      int cancelAt = 0;
      /* Runs after each report is recorded (on the plug-in's calling thread); may change record.updateBytes. */
      std::function<void(Progress &)> onReport;
      explicit Progress(uint64 updateBytes = 0);
   };
   VixError Reserve(VixDiskLibNasPluginSessionID id, const std::string &fileName, Progress *progress = nullptr);
   VixError Clone(VixDiskLibNasPluginSessionID id, const std::string &src, const std::string &dst, uint32 flags,
                  Progress *progress = nullptr, VixDiskLibNasPluginDataStoreParams *srcDataStore = nullptr);

private:
   void *handle_ = nullptr;
   VixDiskLibPlugin **entry_ = nullptr;
   VixDiskLibNasPlugin *nas_ = nullptr;
   int inits_ = 0;
};

}  // namespace zandonfs::test

#endif
