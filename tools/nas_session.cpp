/*
 * Wraps the plug-in's function table so that object lifetime pairs Init with Done and StartSession
 * with EndSession, and packs the arguments of each primitive into its records. A PluginInit has to
 * outlive the Sessions made on the same plug-in, so that they end before Done. The primitive calls
 * take their outcome from the result record, not from what ExecPrimitive returns.
 */
#include "nas_session.h"

#include <string>
#include <utility>

#include "host_log.h"

namespace zandonfs::host {

// The object must stay alive and its strings unchanged for as long as the result is in use.
VixDiskLibNasPluginDataStoreParams
DataStore::Params()
{
   VixDiskLibNasPluginDataStoreParams p{};
   p.fsType = &fsType[0];
   p.fsVersion = fsVersion;
   p.remoteIP = &appliance[0];
   p.remoteMountPoint = &exportPath[0];
   p.localMountPoint = &mount[0];
   return p;
}

std::string
DataStore::Describe() const
{
   return appliance + ":" + exportPath + " (" + mount + ")";
}

PluginInit::PluginInit(VixDiskLibNasPlugin &nas)
    : nas_(nas), status_(nas.diskLibPlugin.Init(&HostLog::LogFunc, &HostLog::WarnFunc, &HostLog::PanicFunc))
{
}

PluginInit::~PluginInit()
{
   if (status_ == VIX_OK) {
      nas_.diskLibPlugin.Done();
   }
}

Session::Session(VixDiskLibNasPlugin &nas, DataStore ds, bool hasTimeout, uint64 timeoutMS)
    : nas_(nas), ds_(std::move(ds))
{
   // Built from the session's own copy, whose strings last until after EndSession, and not from
   // the caller's object.
   VixDiskLibNasPluginDataStoreParams params = ds_.Params();
   VixDiskLibNasPluginSessionParams sessionParams{};
   sessionParams.timeoutMS = timeoutMS;
   status_ = nas_.StartSession(&params, hasTimeout ? &sessionParams : nullptr, &id_);
   if (status_ != VIX_OK) {
      // Zero is what the destructor takes as no session, whatever a failed StartSession left in
      // id_.
      id_ = 0;
   }
}

Session::~Session()
{
   if (id_ != 0) {
      nas_.EndSession(id_);
   }
}

VixError
SupportOf(const Session &s, VixDiskLibNasPluginPrimitiveID prim)
{
   return s.Nas().SupportStatus(s.Id(), prim);
}

StatXFigures
StatX(const Session &s, const std::string &fileName)
{
   VixDiskLibNasPluginStatXResult result{};
   result.common.status = VIX_E_FAIL;  // stays so only if the plug-in never answers
   VixDiskLibNasPluginStatXParams params{};
   // The record takes a writable char pointer, so the name is copied; the copy lives until the
   // call has returned.
   std::string name = fileName;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
   params.common.result = &result.common;
   params.fileName = &name[0];
   s.Nas().ExecPrimitive(s.Id(), &params.common);
   return {result.common.status, result.totalBytes, result.allocedBytes, result.uniqueBytes};
}

VixError
Reserve(const Session &s, const std::string &fileName, VixDiskLibNasPluginProgressRecord &progress)
{
   // Preset to a failure, so a plug-in that leaves the record untouched is not read as success.
   VixDiskLibNasPluginResultCommon result{VIX_E_FAIL};
   VixDiskLibNasPluginResvSpaceParams params{};
   std::string name = fileName;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
   params.common.progressRecord = &progress;
   params.common.result = &result;
   params.fileName = &name[0];
   s.Nas().ExecPrimitive(s.Id(), &params.common);
   return result.status;
}

VixError
Clone(const Session &s, const std::string &src, const std::string &dst, uint32 flags,
      VixDiskLibNasPluginProgressRecord &progress, DataStore *srcDataStore)
{
   VixDiskLibNasPluginResultCommon result{VIX_E_FAIL};
   VixDiskLibNasPluginCloneFileParams params{};
   // Declared out here because params points to it during ExecPrimitive, after the block that
   // fills it has ended.
   VixDiskLibNasPluginDataStoreParams srcParams{};
   std::string srcName = src, dstName = dst;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
   params.common.progressRecord = &progress;
   params.common.result = &result;
   params.srcFileName = &srcName[0];
   params.dstFileName = &dstName[0];
   if (srcDataStore != nullptr) {
      srcParams = srcDataStore->Params();
      params.srcDataStoreInfo = &srcParams;
      flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
   }
   params.cloneFlags = static_cast<VixDiskLibNasPluginCloneFileFlags>(flags);
   s.Nas().ExecPrimitive(s.Id(), &params.common);
   return result.status;
}

}  // namespace zandonfs::host
