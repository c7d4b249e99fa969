/*
 * What the session tests share: one host per test, an appliance started on
 * demand with the test's faults, sessions that are ended whatever happens,
 * and small probes of the process (open descriptors) and of the export's
 * files on disk.
 */
#ifndef ZANDONFS_TEST_SESSION_FIXTURE_H
#define ZANDONFS_TEST_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "plugin_host.h"

namespace zandonfs::test {

using SessionID = VixDiskLibNasPluginSessionID;

extern const char kApplianceIP[];  // "127.0.0.1"
extern const char kLocalMount[];   // the host's local mount point of /vol1
extern const char kLocalMount2[];  // the host's local mount point of /vol2

/* The host's name of a file of the first datastore: kLocalMount + "/" + rel. */
std::string HostName(const std::string &rel, const std::string &localMount = kLocalMount);

/* Entries of /proc/self/fd. */
int OpenFdCount();

/* stat(2) of a path that must exist. */
struct stat StatOf(const std::string &path);

/* Writes `data` at `offset` of `path`, creating it; with `truncateTo` set, the file's length first. */
void WriteFile(const std::string &path, const std::string &data, off_t offset = 0, off_t truncateTo = -1);

/* The datastore description the host passes; every string is the caller's. */
struct DataStore {
   std::string fsType = "NFS";
   std::string remoteIP = kApplianceIP;
   std::string remoteMountPoint = "/vol1";
   std::string localMountPoint = kLocalMount;
   VixDiskLibNasPluginDataStoreParams params{};
   /* Fills `params` from the strings; a null member stays null when `absent` names it. */
   VixDiskLibNasPluginDataStoreParams *Params(bool noRemoteIP = false, bool noRemoteMountPoint = false);
};

class SessionTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;

   Appliance &StartAppliance(ApplianceOptions options = {});
   Appliance &App() { return *appliance_; }

   /* A session of the datastore that must start; it is ended by TearDown unless ended before. */
   SessionID Open(const std::string &remoteMountPoint = "/vol1", const std::string &localMount = kLocalMount,
                  long long timeoutMS = -1);
   void Close(SessionID id);

   /* The appliance's journal entries of the requests of one procedure it executed (no retransmissions). */
   std::vector<nlohmann::json> Requests(const std::string &proc) const;
   /* The names of the extended lookups, in order. */
   std::vector<std::string> LookupNames() const;
   /* Every journal line, for failure messages. */
   std::string JournalDump() const;
   /* The export paths of the MNT requests, in order. */
   std::vector<std::string> MountPaths() const;

   /* Done of the host's only Init: the warnings it gave (one per listed session). */
   std::vector<std::string> DoneWarnings();

   std::unique_ptr<PluginHost> host_;
   std::unique_ptr<Appliance> appliance_;
   std::vector<SessionID> open_;
};

/* The text "%p" gives for a session ID, as the last Done names a listed record. */
std::string PointerText(SessionID id);

}  // namespace zandonfs::test

#endif
