/*
 * Implements the shared helpers of the session tests and the life cycle of their fixture. SetUp
 * creates the host, a test starts an appliance and opens sessions, and TearDown undoes this in
 * reverse. Open records each session it starts in open_, and Close takes it out again, so TearDown
 * ends just those that remain. The request queries read the appliance's journal and therefore need
 * StartAppliance to have run. The file helpers report failures by throwing.
 */
#include "session_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <stdexcept>
#include <system_error>

namespace zandonfs::test {

const char kApplianceIP[] = "127.0.0.1";
const char kLocalMount[] = "/mnt/ds1";
const char kLocalMount2[] = "/mnt/ds2";

std::string
HostName(const std::string &rel, const std::string &localMount)
{
   return localMount + "/" + rel;
}

int
OpenFdCount()
{
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      throw std::system_error(errno, std::generic_category(), "/proc/self/fd");
   }
   int count = 0;
   // The count includes "." and ".." and the descriptor opendir itself holds, three more than the
   // caller had open. The surplus is the same each time, so two counts can be compared with each
   // other.
   while (readdir(dir) != nullptr) {  // NOLINT(concurrency-mt-unsafe): a stream no other thread sees
      count++;
   }
   closedir(dir);
   return count;
}

struct stat
StatOf(const std::string &path)
{
   struct stat st {};
   if (stat(path.c_str(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), path);
   }
   return st;
}

void
WriteFile(const std::string &path, const std::string &data, off_t offset, off_t truncateTo)
{
   // Without O_TRUNC an existing file keeps what lies beyond the written range: 3 bytes written at
   // offset 0 of a 10-byte file leave it 10 bytes long.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
   if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), path);
   }
   // The length is set before the data is written, so truncation cannot cut off the new bytes. A
   // short write counts as a failure.
   bool ok = (truncateTo < 0 || ftruncate(fd, truncateTo) == 0) &&
             pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
   // Saved before close, which may change errno.
   int err = errno;
   close(fd);
   if (!ok) {
      throw std::system_error(err, std::generic_category(), path);
   }
}

VixDiskLibNasPluginDataStoreParams *
DataStore::Params(bool noRemoteIP, bool noRemoteMountPoint)
{
   // The pointers set below lead into this object's own strings, so the result is valid only while
   // the object lives and its strings stay unchanged.
   params = {};
   params.fsType = &fsType[0];
   params.fsVersion = 3;
   params.remoteIP = noRemoteIP ? nullptr : &remoteIP[0];
   params.remoteMountPoint = noRemoteMountPoint ? nullptr : &remoteMountPoint[0];
   params.localMountPoint = &localMountPoint[0];
   return &params;
}

void
SessionTest::SetUp()
{
   LogRecorder::Clear();
   host_ = std::make_unique<PluginHost>();
}

void
SessionTest::TearDown()
{
   // Sessions are ended while both the host and the appliance still exist; the results are ignored
   // because a test may have broken the connection on purpose.
   for (SessionID id : open_) {
      host_->End(id);
   }
   open_.clear();
   host_.reset();
   appliance_.reset();
}

Appliance &
SessionTest::StartAppliance(ApplianceOptions options)
{
   appliance_.reset();  // one appliance at a time holds the registrations
   appliance_ = std::make_unique<Appliance>(std::move(options));
   return *appliance_;
}

SessionID
SessionTest::Open(const std::string &remoteMountPoint, const std::string &localMount, long long timeoutMS)
{
   SessionID id = 0;
   VixError err = host_->Start(kApplianceIP, remoteMountPoint, localMount, &id, timeoutMS);
   // Records a nonfatal failure and returns 0, leaving it to the caller to stop with ASSERT_NE.
   if (err != VIX_OK || id == 0) {
      ADD_FAILURE() << "StartSession of " << remoteMountPoint << " gave " << err << "\n" << LogRecorder::Dump();
      return 0;
   }
   open_.push_back(id);
   return id;
}

void
SessionTest::Close(SessionID id)
{
   // Taken off the list before End, so TearDown does not end the session a second time even if End
   // reports an error.
   for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == id) {
         open_.erase(it);
         break;
      }
   }
   EXPECT_EQ(host_->End(id), VIX_OK);
}

std::vector<nlohmann::json>
SessionTest::Requests(const std::string &proc) const
{
   // A request the plug-in sent again, answered from the appliance's reply cache or dropped while it ran,
   // is not a request of its own: a loaded machine may make the plug-in's retransmission interval pass.
   std::vector<nlohmann::json> executed;
   for (auto &line : appliance_->Journal(proc)) {
      // An entry without a "reply" member gives null here, which equals neither word, so the entry
      // is kept.
      const auto reply = line.value("reply", nlohmann::json());
      if (reply != "duplicate" && reply != "in_progress") {
         executed.push_back(std::move(line));
      }
   }
   return executed;
}

std::vector<std::string>
SessionTest::LookupNames() const
{
   std::vector<std::string> names;
   for (const auto &entry : Requests("xlookup")) {
      names.push_back(entry.at("args").at("name").get<std::string>());
   }
   return names;
}

std::string
SessionTest::JournalDump() const
{
   std::string all;
   for (const auto &entry : appliance_->Journal()) {
      all += entry.dump() + "\n";
   }
   return all;
}

std::vector<std::string>
SessionTest::MountPaths() const
{
   std::vector<std::string> paths;
   for (const auto &entry : Requests("mnt")) {
      paths.push_back(entry.at("args").at("dirpath").get<std::string>());
   }
   return paths;
}

std::vector<std::string>
SessionTest::DoneWarnings()
{
   host_->Done();
   return LogRecorder::Warnings();
}

std::string
PointerText(SessionID id)
{
   char text[32];
   // As the plug-in prints it: a session's ID is the pointer to its record.
   void *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(id));  // NOLINT(performance-no-int-to-ptr)
   (void)snprintf(text, sizeof text, "%p", pointer);
   return text;
}

}  // namespace zandonfs::test
