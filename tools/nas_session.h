/*
 * The host's side of the NAS descriptor: Init and Done around the tool's
 * work, sessions that are ended on every path, and one call per primitive
 * with the records filled as the hypervisor host fills them.
 */
#ifndef ZANDONFS_TOOLS_NAS_SESSION_H
#define ZANDONFS_TOOLS_NAS_SESSION_H

#include <string>

#include "vixDiskLibNasPlugin.h"

namespace zandonfs::host {

/* A datastore as named on the command line; Params() points into these strings. */
struct DataStore {
   std::string appliance;
   std::string exportPath;
   std::string mount;
   std::string fsType = "NFS";
   uint32 fsVersion = 3;

   VixDiskLibNasPluginDataStoreParams Params();
   /* "HOST:EXPORT (LOCALPATH)", for messages. */
   std::string Describe() const;
};

/* Init with the tool's log callbacks; Done when it goes, if Init succeeded. */
class PluginInit {
public:
   explicit PluginInit(VixDiskLibNasPlugin &nas);
   ~PluginInit();
   PluginInit(const PluginInit &) = delete;
   PluginInit &operator=(const PluginInit &) = delete;
   VixError Status() const { return status_; }

private:
   VixDiskLibNasPlugin &nas_;
   VixError status_;
};

/* StartSession; EndSession when it goes, if the session started. */
class Session {
public:
   /* hasTimeout false passes no session parameters (the plug-in's default timeout applies). */
   Session(VixDiskLibNasPlugin &nas, DataStore ds, bool hasTimeout, uint64 timeoutMS);
   ~Session();
   Session(const Session &) = delete;
   Session &operator=(const Session &) = delete;

   VixError Status() const { return status_; }
   VixDiskLibNasPluginSessionID Id() const { return id_; }
   VixDiskLibNasPlugin &Nas() const { return nas_; }

private:
   VixDiskLibNasPlugin &nas_;
   DataStore ds_;
   VixDiskLibNasPluginSessionID id_ = 0;
   VixError status_;
};

struct StatXFigures {
   VixError status = VIX_OK;
   uint64 totalBytes = 0;
   uint64 allocedBytes = 0;
   uint64 uniqueBytes = 0;
};

VixError SupportOf(const Session &s, VixDiskLibNasPluginPrimitiveID prim);
StatXFigures StatX(const Session &s, const std::string &fileName);
VixError Reserve(const Session &s, const std::string &fileName, VixDiskLibNasPluginProgressRecord &progress);
/* srcDataStore non-null sets SRCDATASTORE_VALID and names the source's datastore. */
VixError Clone(const Session &s, const std::string &src, const std::string &dst, uint32 flags,
               VixDiskLibNasPluginProgressRecord &progress, DataStore *srcDataStore);

}  // namespace zandonfs::host

#endif
