/*
 * Sets up what a clone test runs against and reads back what happened there. StartAppliance brings
 * up an appliance and one host session per export. A test then makes files under Disk names, hands
 * Local names to the host, and checks the journal, as parsed by Requests and Procedures, against
 * Remote names and ChunkLengths. Disk, Remote and DataStore look up exports_, so StartAppliance
 * has to run first. TearDown ends the sessions, then drops the host, then the appliance.
 */
#include "clone_env.h"

#include "test_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zandonfs::test::clone {

namespace {

using zandonfs::test::Fd;

// Reads errno while it builds the message, so call it directly after the call that failed.
[[noreturn]] void
Fail(const std::string &what, const std::string &path)
{
   // NOLINTNEXTLINE(concurrency-mt-unsafe): the files are made and checked on the test's main thread
   throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

/* Offsets that tell chunks apart: both ends of the file and of every chunk boundary. */
std::vector<uint64_t>
MarkedOffsets(uint64_t size)
{
   // size must be at least 1, as size - 1 would wrap round for 0; MakeSparseFile returns before
   // this for an empty file. Small sizes repeat offsets (size 1 gives 0 three times), which only
   // writes the same byte again.
   std::vector<uint64_t> offsets{0, size / 3, size - 1};
   for (uint64_t boundary = kChunk; boundary < size; boundary += kChunk) {
      offsets.push_back(boundary - 1);
      offsets.push_back(boundary);
   }
   return offsets;
}

}  // namespace

void
MakeSparseFile(const std::string &path, uint64_t size, unsigned seed)
{
   Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
   if (!f) {
      Fail("cannot create", path);
   }
   // Setting the length first leaves everything not written below as a hole that reads as zeroes.
   if (ftruncate(f.get(), static_cast<off_t>(size)) != 0) {
      Fail("cannot size", path);
   }
   if (size == 0) {
      return;
   }
   for (uint64_t offset : MarkedOffsets(size)) {
      // The value lies in 1 to 254, so a marked byte cannot pass for a hole. Seed 1 gives 132 at
      // offset 0 and 73 at kChunk, and seed 2 gives 9 at offset 0, so a misplaced chunk or
      // leftover old contents show up in a comparison.
      unsigned char byte = static_cast<unsigned char>(1 + (uint64_t{seed} * 131 + offset * 7 + offset / kChunk) % 254);
      if (pwrite(f.get(), &byte, 1, static_cast<off_t>(offset)) != 1) {
         Fail("cannot write", path);
      }
   }
}

uint64_t
FileSize(const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      Fail("cannot stat", path);
   }
   return static_cast<uint64_t>(st.st_size);
}

bool
Exists(const std::string &path)
{
   struct stat st;
   // lstat does not follow links, so even a dangling symbolic link counts as existing.
   return lstat(path.c_str(), &st) == 0;
}

// Full chunks, then the remainder: 300 MiB gives 128, 128 and 44 MiB, exactly kChunk gives a
// single entry, and 0 gives an empty list.
std::vector<uint64_t>
ChunkLengths(uint64_t size)
{
   std::vector<uint64_t> lengths;
   for (uint64_t offset = 0; offset < size; offset += kChunk) {
      lengths.push_back(size - offset < kChunk ? size - offset : kChunk);
   }
   return lengths;
}

void
CloneEnv::TearDown()
{
   // host_ is still null if the test never got as far as creating it.
   if (host_ != nullptr) {
      for (auto id : extraSessions_) {
         host_->End(id);
      }
      for (auto id : sessions_) {
         host_->End(id);
      }
   }
   host_.reset();
   appliance_.reset();
}

void
CloneEnv::StartAppliance(const ApplianceOptions &options)
{
   exports_ = options.exports;
   appliance_ = std::make_unique<Appliance>(options);
   host_ = std::make_unique<PluginHost>();
   for (size_t i = 0; i < exports_.size(); i++) {
      // Session(i) relies on sessions_ having the same order as exports_; sessions from
      // OpenSession go to a separate list to keep it so.
      sessions_.push_back(StartSession(i));
   }
   ClearJournal();
   LogRecorder::Clear();
}

VixDiskLibNasPluginSessionID
CloneEnv::OpenSession(size_t exportIndex)
{
   extraSessions_.push_back(StartSession(exportIndex));
   return extraSessions_.back();
}

VixDiskLibNasPluginSessionID
CloneEnv::StartSession(size_t exportIndex)
{
   VixDiskLibNasPluginSessionID id = 0;
   VixError err = host_->Start("127.0.0.1", exports_.at(exportIndex), LocalMountPoint(exportIndex), &id);
   // id starts at 0, so a start that reports success without handing out an id is caught as well.
   if (err != VIX_OK || id == 0) {
      throw std::runtime_error("StartSession on " + exports_.at(exportIndex) + " failed: " + std::to_string(err) +
                               "\n" + LogRecorder::Dump());
   }
   return id;
}

std::string
CloneEnv::LocalMountPoint(size_t exportIndex) const
{
   return "/mnt/ds" + std::to_string(exportIndex + 1);
}

std::string
CloneEnv::Local(const std::string &rel, size_t exportIndex) const
{
   return LocalMountPoint(exportIndex) + "/" + rel;
}

std::string
CloneEnv::Disk(const std::string &rel, size_t exportIndex) const
{
   return appliance_->Dir(exports_.at(exportIndex)) + "/" + rel;
}

std::string
CloneEnv::Remote(const std::string &rel, size_t exportIndex) const
{
   return exports_.at(exportIndex) + "/" + rel;
}

VixDiskLibNasPluginDataStoreParams
CloneEnv::DataStore(size_t exportIndex, const std::string &remoteIP)
{
   // The description holds raw pointers into these strings. Each string has its own heap
   // allocation, so growing strings_ moves only the owning pointers and earlier descriptions stay
   // valid as long as the fixture does.
   auto keep = [this](const std::string &s) {
      strings_.push_back(std::make_unique<std::string>(s));
      return &(*strings_.back())[0];
   };
   VixDiskLibNasPluginDataStoreParams ds{};
   ds.fsType = keep("NFS");
   ds.fsVersion = 3;
   ds.remoteIP = keep(remoteIP);
   ds.remoteMountPoint = keep(exports_.at(exportIndex));
   ds.localMountPoint = keep(LocalMountPoint(exportIndex));
   return ds;
}

}  // namespace zandonfs::test::clone

namespace zandonfs::test::clone {

namespace {

/* A retransmission the appliance answered from its reply cache is not a request of its own. */
bool
IsRetransmission(const nlohmann::json &line)
{
   // A line without a reply yields null, which equals neither string, so it counts as a request.
   const auto reply = line.value("reply", nlohmann::json());
   return reply == "duplicate" || reply == "in_progress";
}

template <typename T>
T
Field(const nlohmann::json &args, const char *key, T fallback)
{
   auto it = args.find(key);
   return it == args.end() || it->is_null() ? fallback : it->get<T>();
}

}  // namespace

std::vector<OffloadRequest>
CloneEnv::Requests(const std::string &proc) const
{
   std::vector<OffloadRequest> requests;
   for (const auto &line : appliance_->Journal(proc)) {
      if (line.value("prog", std::string()) != "nfs" || IsRetransmission(line)) {
         continue;
      }
      const nlohmann::json &args = line.at("args");
      OffloadRequest r;
      // 0 is a valid chunk index, so a missing offset becomes the largest value instead of passing
      // for chunk 0.
      r.index = Field<uint64_t>(args, "offset", ~uint64_t{0});
      r.chunkLen = Field<uint64_t>(args, "chunk_len", ~uint64_t{0});
      r.flags = Field<std::string>(args, "flags", "");
      r.path = Field<std::string>(args, "path", "");
      r.pathNul = Field<long long>(args, "path_nul", -1);
      r.restZero = Field<bool>(args, "rest_zero", false);
      r.dataLen = Field<uint64_t>(args, "data_len", 0);
      requests.push_back(r);
   }
   return requests;
}

std::vector<std::string>
CloneEnv::Procedures() const
{
   std::vector<std::string> procs;
   for (const auto &line : appliance_->Journal()) {
      if (IsRetransmission(line)) {
         continue;
      }
      // A missing or non-string name becomes "?", and anything outside the nfs program gets a
      // "mount." prefix, so neither can match a plain name such as "xlookup".
      std::string proc = line.value("proc", nlohmann::json()).is_string() ? line["proc"].get<std::string>() : "?";
      procs.push_back(line.value("prog", std::string()) == "nfs" ? proc : "mount." + proc);
   }
   return procs;
}

void
CloneEnv::ClearJournal()
{
   appliance_->ClearJournal();
}

}  // namespace zandonfs::test::clone
