/*
 * Wraps the plug-in's C interface in C++ calls and keeps what comes back. The constructor finds
 * the entry point and counts a successful Init, and the destructor answers those still open with
 * Done before dlclose. Stat, Reserve and Clone fill a parameter block with pointers to local
 * copies, call ExecPrimitive and read the status from the result block. What the plug-in logs
 * meanwhile lands in process-wide lists under gLogMutex, and progress reports go through
 * RecordProgress to the caller's Progress.
 */
#include "plugin_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <stdexcept>

namespace zandonfs::test {

namespace {

std::mutex gLogMutex;
// gLogFormats runs parallel to gLogs: entry i of one belongs to entry i of the other, as both
// change under the same lock.
std::vector<std::string> gLogs, gWarnings, gPanics, gLogFormats;

std::string
Format(const char *fmt, va_list args)
{
   va_list copy;
   // The first vsnprintf uses up the list it reads, so it measures on a copy and args stays good
   // for the second pass.
   va_copy(copy, args);
   // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the caller's va_start, unseen here, began the list
   int n = vsnprintf(nullptr, 0, fmt, copy);
   va_end(copy);
   if (n <= 0) {
      return {};
   }
   // One byte more for the terminating NUL, cut off again below: "abc" gives n = 3, a buffer of 4
   // and a string of 3.
   std::string out(static_cast<size_t>(n) + 1, '\0');
   (void)vsnprintf(&out[0], out.size(), fmt, args);  // sized by the measurement above
   out.resize(static_cast<size_t>(n));
   return out;
}

void
Record(std::vector<std::string> &into, const char *fmt, va_list args)
{
   std::string line = Format(fmt, args);
   std::lock_guard<std::mutex> lock(gLogMutex);
   into.push_back(line);
   if (&into == &gLogs) {
      gLogFormats.push_back(fmt);
   }
}

std::vector<std::string>
Snapshot(const std::vector<std::string> &v)
{
   // The copy is made before the lock is released, so callers can walk it while the plug-in goes
   // on logging.
   std::lock_guard<std::mutex> lock(gLogMutex);
   return v;
}

Bool
RecordProgress(VixDiskLibNasPluginProgressRecord *record)
{
   auto *progress = static_cast<PluginHost::Progress *>(record->private_);
   progress->reports.push_back(record->progressBytes);
   // onReport runs before the comparison below, so it can still set cancelAt for the report at
   // hand.
   if (progress->onReport) {
      progress->onReport(*progress);
   }
   // Equality cancels one call alone: with cancelAt = 2 the answers are TRUE, FALSE, TRUE, and 0
   // never matches because one report is already stored.
   return static_cast<int>(progress->reports.size()) == progress->cancelAt ? FALSE : TRUE;
}

}  // namespace

std::string
PluginPath()
{
   const char *path = getenv("ZANDONFS_PLUGIN");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   if (path == nullptr || *path == '\0') {
      throw std::runtime_error("ZANDONFS_PLUGIN is not set: run the tests through ctest");
   }
   return path;
}

void
LogRecorder::LogFunc(const char *fmt, va_list args)
{
   Record(gLogs, fmt, args);
}
void
LogRecorder::WarnFunc(const char *fmt, va_list args)
{
   Record(gWarnings, fmt, args);
}
void
LogRecorder::PanicFunc(const char *fmt, va_list args)
{
   Record(gPanics, fmt, args);
}
std::vector<std::string>
LogRecorder::Logs()
{
   return Snapshot(gLogs);
}
std::vector<std::string>
LogRecorder::Warnings()
{
   return Snapshot(gWarnings);
}
std::vector<std::string>
LogRecorder::Panics()
{
   return Snapshot(gPanics);
}
std::vector<std::string>
LogRecorder::LogFormats()
{
   return Snapshot(gLogFormats);
}

void
LogRecorder::Clear()
{
   std::lock_guard<std::mutex> lock(gLogMutex);
   gLogs.clear();
   gWarnings.clear();
   gPanics.clear();
   gLogFormats.clear();
}

// Compares whole lines, so a trailing newline in the log must be in `line` too.
bool
LogRecorder::HasLog(const std::string &line)
{
   for (const auto &l : Logs()) {
      if (l == line) {
         return true;
      }
   }
   return false;
}

std::string
LogRecorder::Dump()
{
   std::string all;
   for (const auto &l : Logs()) {
      all += l;
   }
   return all;
}

PluginHost::PluginHost(const std::string &path, int dlflags, bool init)
{
   handle_ = dlopen(path.c_str(), dlflags);
   if (handle_ == nullptr) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror state of each thread apart
      throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
   }
   entry_ = *static_cast<VixDiskLibPlugin ***>(dlsym(handle_, VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME));
   if (entry_ == nullptr || entry_[0] == nullptr || entry_[0]->type != VIXDISKLIB_PLUGIN_TYPE_NAS) {
      // A constructor that throws runs no destructor, so the failure paths from here on close the
      // handle themselves.
      dlclose(handle_);
      throw std::runtime_error("no NAS plug-in behind " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME);
   }
   // The type check above allows this cast, which relies on the common plug-in part standing at
   // the start of the NAS structure.
   nas_ = reinterpret_cast<VixDiskLibNasPlugin *>(entry_[0]);
   if (init && Init() != VIX_OK) {
      dlclose(handle_);
      throw std::runtime_error("Init failed");
   }
}

PluginHost::~PluginHost()
{
   while (inits_ > 0) {
      Done();
   }
   dlclose(handle_);
}

void *
PluginHost::Symbol(const char *name) const
{
   return dlsym(handle_, name);
}

VixError
PluginHost::Init()
{
   VixError err = nas_->diskLibPlugin.Init(&LogRecorder::LogFunc, &LogRecorder::WarnFunc, &LogRecorder::PanicFunc);
   if (err == VIX_OK) {
      inits_++;
   }
   return err;
}

void
PluginHost::Done()
{
   nas_->diskLibPlugin.Done();
   inits_--;
}

VixError
PluginHost::Start(const std::string &remoteIP, const std::string &remoteMountPoint, const std::string &localMountPoint,
                  VixDiskLibNasPluginSessionID *id, long long timeoutMS, const char *fsType)
{
   VixDiskLibNasPluginDataStoreParams ds{};
   std::string type = fsType != nullptr ? fsType : "";
   ds.fsType = fsType != nullptr ? &type[0] : nullptr;
   ds.fsVersion = 3;
   // The structure takes pointers to writable characters, so these copies must live until
   // StartSession returns.
   std::string ip = remoteIP, rmp = remoteMountPoint, lmp = localMountPoint;
   ds.remoteIP = &ip[0];
   ds.remoteMountPoint = &rmp[0];
   ds.localMountPoint = &lmp[0];
   VixDiskLibNasPluginSessionParams params{};
   params.timeoutMS = timeoutMS < 0 ? 0 : static_cast<uint64>(timeoutMS);
   // A timeoutMS of -1 passes a null pointer, while 0 passes parameters that hold a timeout of 0.
   return nas_->StartSession(&ds, timeoutMS < 0 ? nullptr : &params, id);
}

VixError
PluginHost::End(VixDiskLibNasPluginSessionID id)
{
   return nas_->EndSession(id);
}

VixError
PluginHost::Support(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim)
{
   return nas_->SupportStatus(id, prim);
}

PluginHost::StatX
PluginHost::Stat(VixDiskLibNasPluginSessionID id, const std::string &fileName, uint64 sentinel)
{
   VixDiskLibNasPluginStatXResult result{};
   // A preset that shows when the plug-in leaves the status unwritten.
   result.common.status = 0xFFFFFFFF;
   result.totalBytes = result.allocedBytes = result.uniqueBytes = sentinel;
   VixDiskLibNasPluginStatXParams params{};
   std::string name = fileName;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
   params.common.result = &result.common;
   params.fileName = &name[0];
   nas_->ExecPrimitive(id, &params.common);
   return {result.common.status, result.totalBytes, result.allocedBytes, result.uniqueBytes};
}

PluginHost::Progress::Progress(uint64 updateBytes)
{
   // The callback finds its way back through this address, so a Progress must not be copied or
   // moved once built.
   record.private_ = this;
   record.updateBytes = updateBytes;
   record.callback = &RecordProgress;
}

VixError
PluginHost::Reserve(VixDiskLibNasPluginSessionID id, const std::string &fileName, Progress *progress)
{
   // Used when the caller gives no Progress, so that the plug-in gets a record with a working
   // callback either way.
   Progress none;
   VixDiskLibNasPluginResultCommon result{0xFFFFFFFF};
   VixDiskLibNasPluginResvSpaceParams params{};
   std::string name = fileName;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
   params.common.progressRecord = progress != nullptr ? &progress->record : &none.record;
   params.common.result = &result;
   params.fileName = &name[0];
   nas_->ExecPrimitive(id, &params.common);
   return result.status;
}

VixError
PluginHost::Clone(VixDiskLibNasPluginSessionID id, const std::string &src, const std::string &dst, uint32 flags,
                  Progress *progress, VixDiskLibNasPluginDataStoreParams *srcDataStore)
{
   Progress none;
   VixDiskLibNasPluginResultCommon result{0xFFFFFFFF};
   VixDiskLibNasPluginCloneFileParams params{};
   std::string s = src, d = dst;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
   params.common.progressRecord = progress != nullptr ? &progress->record : &none.record;
   params.common.result = &result;
   params.srcFileName = &s[0];
   params.dstFileName = &d[0];
   params.cloneFlags = static_cast<VixDiskLibNasPluginCloneFileFlags>(flags);
   params.srcDataStoreInfo = srcDataStore;
   nas_->ExecPrimitive(id, &params.common);
   return result.status;
}

}  // namespace zandonfs::test
