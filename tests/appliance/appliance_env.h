// The appliance under test with clients of both programs and the calls the
// tests make, for the appliance's end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "client.h"
#include "offload.h"

namespace zandonfs::test {

// The tests reach the offload values through these aliases; kUnset is the value each sattr field
// has after UnsetAttributes().
constexpr std::uint32_t kMarker = offload::kLazyCloneMarker;
constexpr std::uint64_t kChunk = offload::kChunkSize;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;

inline std::string
ReadFile(const std::string &path)
{
   // A file that cannot be opened reads as an empty string, so comparing with "" does not tell a
   // missing file from an empty one.
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void
WriteFile(const std::string &path, const std::string &content)
{
   // The temporary stream is flushed and closed at the end of this statement, so the content can
   // be read back on return. An existing file is truncated in place and keeps its inode.
   std::ofstream(path, std::ios::binary) << content;
}

// Runs a command, returning its exit status and what it printed.
inline std::pair<int, std::string>
RunCommand(const std::string &command)
{
   std::string output;
   FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
   if (!pipe)
      return {-1, ""};
   char buffer[4096];
   // Reads to end of file before pclose, so a command with much output does not block on a full
   // pipe while it is waited for.
   while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      output.append(buffer, n);
   int status = ::pclose(pipe);
   // A status of -1 stands for a shell that did not exit normally, and above for a pipe that could
   // not be opened.
   return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline std::string
ApplianceBinary()
{
   // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the tests sets the environment
   const char *binary = std::getenv("ZANDONFS_APPLIANCE");
   // An empty value counts as unset; the exception then names the variable instead of a failed
   // launch of "".
   if (binary == nullptr || *binary == '\0') {
      throw std::runtime_error("ZANDONFS_APPLIANCE is not set (CTest sets it to the built appliance)");
   }
   return binary;
}

inline ApplianceOptions
WithExports(std::vector<std::string> exports)
{
   ApplianceOptions o;
   o.exports = std::move(exports);
   return o;
}

// The handle and attributes stay zeroed unless status is NFS_OK, so check status before using
// them.
struct LookupResult {
   nfsstat status = NFS_OK;
   nfs_fh file{};
   fattr attributes{};
};

// The appliance and one client of each program, with the calls the tests use.
class ApplianceTest : public ::testing::Test {
public:
   // Tests call this themselves, so each can choose its options. The appliance comes first because
   // creating a client looks up the running program's port. To start again, call Stop() first: the
   // new appliance is constructed before the assignment destroys the old one.
   void Start(ApplianceOptions options = {})
   {
      appliance_ = std::make_unique<Appliance>(std::move(options));
      nfs_ = std::make_unique<RpcClient>(NFS_PROGRAM, NFS_VERSION);
      mount_ = std::make_unique<RpcClient>(MOUNTPROG, MOUNTVERS);
   }

   // Stops the appliance and drops the clients (the destructor does it otherwise), for a fixture that must
   // release what the appliance holds before its own resources go.
   void Stop()
   {
      // The clients go before the server they talk to. Resetting an empty pointer does nothing, so
      // this may run twice or before Start().
      nfs_.reset();
      mount_.reset();
      appliance_.reset();
   }

   // This and the accessors below dereference their pointers, so Start() must have run.
   Appliance &Server() { return *appliance_; }
   CLIENT *Nfs() { return nfs_->get(); }
   CLIENT *Mnt() { return mount_->get(); }
   // The path on the host's own file system, for preparing or checking files without going through
   // NFS.
   std::string Local(const std::string &rel, const std::string &exportPath = "/vol1")
   {
      return appliance_->Dir(exportPath) + "/" + rel;
   }

   // With `rpc` the call's outcome is handed back unchecked, so a test can expect a failure. The
   // result starts zeroed and a zero fhs_status means success, so such a caller must look at `rpc`
   // first.
   fhstatus MountExport(const char *path, clnt_stat *rpc = nullptr)
   {
      fhstatus res{};
      char *arg = const_cast<char *>(path);
      clnt_stat st = mountproc_mnt_1(&arg, &res, Mnt());
      if (rpc)
         *rpc = st;
      else
         EXPECT_EQ(st, RPC_SUCCESS);
      return res;
   }

   nfs_fh Root(const char *exportPath = "/vol1")
   {
      fhstatus res = MountExport(exportPath);
      // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value.
      EXPECT_EQ(res.fhs_status, 0u);
      nfs_fh fh{};
      std::memcpy(fh.data, res.fhstatus_u.fhs_fhandle, sizeof fh.data);
      return fh;
   }

   LookupResult Lookup(const nfs_fh &dir, const std::string &name, bool extended = false)
   {
      diropargs args{};
      args.dir = dir;
      args.name = const_cast<char *>(name.c_str());
      diropres res{};
      // Both procedures take the same arguments and result, so the flag changes nothing but the
      // call.
      clnt_stat st = extended ? nfsproc_xlookup_2(&args, &res, Nfs()) : nfsproc_lookup_2(&args, &res, Nfs());
      EXPECT_EQ(st, RPC_SUCCESS);
      LookupResult out;
      out.status = res.status;
      // The result is a union whose attributes and handle exist only for NFS_OK.
      if (res.status == NFS_OK) {
         out.file = res.diropres_u.diropres.file;
         out.attributes = res.diropres_u.diropres.attributes;
      }
      return out;
   }

   // Walks a relative path with the extended lookup, as the plug-in does.
   LookupResult Walk(const std::string &rel)
   {
      LookupResult at{NFS_OK, Root(), {}};
      std::size_t start = 0;
      // For "a/b/f" the parts start at 0, 2 and 4, and the last one finds no slash. A failed part
      // ends the walk, and its status is returned. An empty path or a trailing slash looks up an
      // empty name.
      while (at.status == NFS_OK && start <= rel.size()) {
         std::size_t slash = rel.find('/', start);
         std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
         at = Lookup(at.file, part, true);
         if (slash == std::string::npos)
            break;
         start = slash + 1;
      }
      return at;
   }

   static sattr UnsetAttributes()
   {
      sattr s;
      // All bits set makes each field 0xFFFFFFFF, which NFS version 2 takes as "leave this alone".
      // Callers then overwrite the fields they want applied.
      std::memset(&s, 0xFF, sizeof s);
      return s;
   }

   LookupResult Create(const nfs_fh &dir, const std::string &name, sattr attributes = UnsetAttributes())
   {
      createargs args{};
      args.where.dir = dir;
      args.where.name = const_cast<char *>(name.c_str());
      args.attributes = attributes;
      diropres res{};
      EXPECT_EQ(nfsproc_create_2(&args, &res, Nfs()), RPC_SUCCESS);
      LookupResult out;
      out.status = res.status;
      if (res.status == NFS_OK) {
         out.file = res.diropres_u.diropres.file;
         out.attributes = res.diropres_u.diropres.attributes;
      }
      return out;
   }

   nfsstat Getattr(const nfs_fh &fh, fattr *attributes = nullptr)
   {
      attrstat res{};
      nfs_fh arg = fh;
      EXPECT_EQ(nfsproc_getattr_2(&arg, &res, Nfs()), RPC_SUCCESS);
      if (attributes && res.status == NFS_OK)
         *attributes = res.attrstat_u.attributes;
      return res.status;
   }

   // A request block: chunk length, flag bytes, path field.
   static std::vector<char> Block(std::uint32_t chunkLength, std::uint32_t flags, const std::string &path)
   {
      std::vector<char> b(8192, 0);
      // Both numbers are written high byte first: a length of 65536 becomes 0, 1, 0, 0.
      for (std::size_t i = 0; i < 4; ++i) {
         b[i] = static_cast<char>(chunkLength >> (24 - 8 * i));
         b[4 + i] = static_cast<char>(flags >> (24 - 8 * i));
      }
      // Cutting the path at 1023 bytes keeps byte 1031 zero, so the path field always ends in a
      // terminator.
      std::memcpy(b.data() + 8, path.data(), std::min<std::size_t>(path.size(), 1023));
      return b;
   }

   // The method below has the same name. Offload::Copy still finds the enum, since lookup before
   // :: ignores functions.
   enum class Offload { ZeroFill, Copy, Clone };

   // `data` is taken by value because the call needs a writable pointer that stays valid until it
   // returns.
   nfsstat Offload(Offload kind, const nfs_fh &file, std::uint32_t index, std::vector<char> data)
   {
      writeargs args{};
      args.file = file;
      args.offset = index;
      args.data.data_len = static_cast<u_int>(data.size());
      args.data.data_val = data.data();
      attrstat res{};
      clnt_stat st = kind == Offload::ZeroFill ? nfsproc_writezero_2(&args, &res, Nfs())
                     : kind == Offload::Copy   ? nfsproc_zandocopy_2(&args, &res, Nfs())
                                               : nfsproc_zandoclone_2(&args, &res, Nfs());
      EXPECT_EQ(st, RPC_SUCCESS);
      return res.status;
   }

   nfsstat CopyChunk(const nfs_fh &dst, std::uint32_t index, std::uint32_t length, const std::string &srcPath,
                     bool keepHoles = false)
   {
      return Offload(Offload::Copy, dst, index, Block(length, keepHoles ? 0x01010101 : 0, srcPath));
   }

   // Calls through this client give up after `seconds` (the calls' own 25 s otherwise).
   static void ShortTimeout(CLIENT *client, long seconds)
   {
      // Once set, this replaces the timeout passed with each call, for the rest of the client's
      // life; a new Start() makes clients without it.
      timeval t{seconds, 0};
      clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char *>(&t));
   }

   // A sparse file of `size` bytes with `data` written at each offset given.
   static void SparseFile(const std::string &path, std::uint64_t size,
                          const std::vector<std::pair<std::uint64_t, std::string>> &data)
   {
      int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << path;
      for (const auto &[offset, bytes] : data) {
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                   static_cast<ssize_t>(bytes.size()));
      }
      // Setting the length last fixes the exact size: it adds a hole after the last data, or cuts
      // off data written past `size`.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
   }

   static struct stat StatOf(const std::string &path)
   {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      return st;
   }

   // Members are destroyed in reverse order, so without Stop() the clients still go before the
   // appliance.
   std::unique_ptr<Appliance> appliance_;
   std::unique_ptr<RpcClient> nfs_;
   std::unique_ptr<RpcClient> mount_;
};

}  // namespace zandonfs::test
