/*
 * What the clone and reservation tests share: an appliance with a host
 * session on each of its exports, sparse test files, byte comparison, and
 * the offload requests the appliance journaled.
 */
#ifndef ZANDONFS_TEST_CLONE_ENV_H
#define ZANDONFS_TEST_CLONE_ENV_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "case_name.h"
#include "plugin_host.h"
#include "same_contents.h"

namespace zandonfs::test::clone {

using zandonfs::test::SameContents;

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kChunk = 128 * kMiB;

constexpr uint32_t kGuarded = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
constexpr uint32_t kLazy = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY;
constexpr uint32_t kSrcDataStore = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
constexpr uint32_t kDryRun = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;
constexpr uint32_t kSkipZeroes = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES;

/* A file of `size` bytes that is mostly a hole, with bytes derived from `seed` at a few offsets. */
void MakeSparseFile(const std::string &path, uint64_t size, unsigned seed = 1);
uint64_t FileSize(const std::string &path);
bool Exists(const std::string &path);

/* One zero-fill, copy or clone request as the appliance journaled it. */
struct OffloadRequest {
   uint64_t index = 0;  // the chunk index sent in writeargs.offset
   uint64_t chunkLen = 0;
   std::string flags;  // bytes 4-7 in hex, e.g. "01010101"
   std::string path;   // the path field up to its NUL
   long long pathNul = -1;
   bool restZero = false;
   uint64_t dataLen = 0;
};

/* The chunk lengths a source or file of `size` bytes is cut into. */
std::vector<uint64_t> ChunkLengths(uint64_t size);

/* An appliance with its exports and one host session on each, mounted at /mnt/dsN for the N-th export. */
class CloneEnv : public ::testing::Test {
protected:
   void TearDown() override;

   /* Starts the appliance and a session per export, then forgets the journal and the log of that. */
   void StartAppliance(const ApplianceOptions &options = {});
   VixDiskLibNasPluginSessionID Session(size_t exportIndex = 0) const { return sessions_.at(exportIndex); }
   /* Starts one more session on an export, ended with the others. */
   VixDiskLibNasPluginSessionID OpenSession(size_t exportIndex);

   /* Host name of a file (under the export's local mount point), its file on disk, its name on the appliance. */
   std::string Local(const std::string &rel, size_t exportIndex = 0) const;
   std::string Disk(const std::string &rel, size_t exportIndex = 0) const;
   std::string Remote(const std::string &rel, size_t exportIndex = 0) const;
   std::string LocalMountPoint(size_t exportIndex) const;

   /* Offload requests of one procedure ("writezero", "copy", "clone") since the last ClearJournal. */
   std::vector<OffloadRequest> Requests(const std::string &proc) const;
   /* Names of every procedure journaled since the last ClearJournal, in order. */
   std::vector<std::string> Procedures() const;
   void ClearJournal();

   /* The datastore description a cross-datastore clone passes for an export. */
   VixDiskLibNasPluginDataStoreParams DataStore(size_t exportIndex, const std::string &remoteIP = "127.0.0.1");

   PluginHost &Host() { return *host_; }
   Appliance &App() { return *appliance_; }

private:
   VixDiskLibNasPluginSessionID StartSession(size_t exportIndex);

   std::vector<std::string> exports_;
   std::unique_ptr<Appliance> appliance_;
   std::unique_ptr<PluginHost> host_;
   std::vector<VixDiskLibNasPluginSessionID> sessions_;
   std::vector<VixDiskLibNasPluginSessionID> extraSessions_;
   /* Storage behind the data store descriptions handed out. */
   std::vector<std::unique_ptr<std::string>> strings_;
};

}  // namespace zandonfs::test::clone

#endif
