// End-to-end tests of who may use an export: the clients --allow names
// (loopback only without it), privileged source ports unless --insecure,
// and read-only exports.  Every refusal leaves the files on disk as they were.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "appliance_env.h"
#include "plugin_host.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMountOk = 0;
constexpr std::uint32_t kMountAcces = 13;  // EACCES

// /open serves 127.0.0.1 only; /ro serves loopback (the default) read-only;
// /rw serves loopback.  127.0.0.1 and 127.0.0.2 are both this machine.
ApplianceOptions
TwoKindsOfExport(bool insecure)
{
   ApplianceOptions options;
   options.exports = {"/open", "/ro", "/rw"};
   options.extraArgs = {"--allow", "/open=127.0.0.1", "--read-only", "/ro"};
   if (insecure) {
      options.extraArgs.push_back("--insecure");
   }
   return options;
}

struct AccessCase {
   const char *name;
   const char *source;
   int sourcePort;  // exactly, or kAnyPrivilegedPort, kAnyPort
   bool insecure;
   const char *exportPath;
   std::uint32_t mnt;
   nfsstat getattr;
   nfsstat create;
};

void
PrintTo(const AccessCase &c, std::ostream *os)
{
   *os << c.name;
}

// Raw requests from the case's source; the first word of each result.
class AccessTest : public ApplianceTest, public ::testing::WithParamInterface<AccessCase> {
protected:
   // The source port is bound before the appliance and its clients start, so that a
   // port given exactly is free.
   void StartFromTheCasesSource(const ApplianceOptions &options)
   {
      const AccessCase &c = GetParam();
      source_ = std::make_unique<RawSocket>(c.source, c.sourcePort);
      Start(options);
      source_->SetServerPort(Server().Port());
   }

   std::uint32_t ResultStatus(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                              const std::vector<unsigned char> &args)
   {
      source_->Send(UnixCallBytes(++xid_, prog, vers, proc, 0, 0, args));
      std::vector<unsigned char> reply = source_->Receive(5000);
      EXPECT_GE(reply.size(), 28u) << "an answer";
      EXPECT_EQ(WordAt(reply, 5), 0u) << "accepted and run";
      return reply.size() >= 28 ? WordAt(reply, 6) : ~0u;
   }

   std::unique_ptr<RawSocket> source_;
   std::uint32_t xid_ = 0x5100;
};

TEST_P(AccessTest, MountGetattrAndCreate)
{
   const AccessCase &c = GetParam();
   if (::geteuid() != 0) {
      GTEST_SKIP() << "privileged source ports need root";
   }
   StartFromTheCasesSource(TwoKindsOfExport(c.insecure));
   WriteFile(Local("present", c.exportPath), "kept");
   Server().ClearJournal();

   char *path = const_cast<char *>(c.exportPath);
   EXPECT_EQ(ResultStatus(MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, Encode(xdr_dirpath, path)), c.mnt);

   nfs_fh top = Root(c.exportPath);  // as an allowed client has it
   EXPECT_EQ(ResultStatus(NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, Encode(xdr_nfs_fh, top)),
             static_cast<std::uint32_t>(c.getattr));

   createargs create{};
   create.where.dir = top;
   create.where.name = const_cast<char *>("new");
   create.attributes = {0644, kUnset, kUnset, kUnset, {kUnset, kUnset}, {kUnset, kUnset}};
   EXPECT_EQ(ResultStatus(NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, Encode(xdr_createargs, create)),
             static_cast<std::uint32_t>(c.create));
   EXPECT_EQ(fs::exists(Local("new", c.exportPath)), c.create == NFS_OK);
   EXPECT_EQ(ReadFile(Local("present", c.exportPath)), "kept");

   if (c.create != NFS_OK) {
      auto lines = Server().Journal("create");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().contains("refused")) << lines.back();
   }
}

INSTANTIATE_TEST_SUITE_P(
   Access, AccessTest,
   ::testing::Values(
      AccessCase{"AllowedClient", "127.0.0.1", kAnyPrivilegedPort, false, "/open", kMountOk, NFS_OK, NFS_OK},
      AccessCase{"ClientNotAllowed", "127.0.0.2", kAnyPrivilegedPort, false, "/open", kMountAcces, NFSERR_ACCES,
                 NFSERR_ACCES},
      AccessCase{"UnprivilegedPort", "127.0.0.1", kAnyPort, false, "/open", kMountAcces, NFSERR_ACCES, NFSERR_ACCES},
      AccessCase{"UnprivilegedPortInsecure", "127.0.0.1", kAnyPort, true, "/open", kMountOk, NFS_OK, NFS_OK},
      // Privileged means below 1024: the two ports either side of the line.
      AccessCase{"HighestPrivilegedPort", "127.0.0.1", 1023, false, "/open", kMountOk, NFS_OK, NFS_OK},
      AccessCase{"LowestUnprivilegedPort", "127.0.0.1", 1024, false, "/open", kMountAcces, NFSERR_ACCES, NFSERR_ACCES},
      AccessCase{"ReadOnly", "127.0.0.1", kAnyPrivilegedPort, false, "/ro", kMountOk, NFS_OK, NFSERR_ROFS},
      AccessCase{"DefaultIsAllOfLoopback", "127.0.0.2", kAnyPrivilegedPort, false, "/ro", kMountOk, NFS_OK,
                 NFSERR_ROFS}),
   [](const auto &c) { return std::string(c.param.name); });

// A copy into an export the client may use, from one it may not: refused, nothing copied.
TEST_F(ApplianceTest, CopyFromAnExportTheClientMayNotUse)
{
   if (::geteuid() != 0) {
      GTEST_SKIP() << "privileged source ports need root";
   }
   Start(TwoKindsOfExport(false));
   WriteFile(Local("secret", "/open"), std::string(4096, 's'));
   WriteFile(Local("dst", "/rw"), std::string(4096, 'd'));
   LookupResult dst = Lookup(Root("/rw"), "dst");
   ASSERT_EQ(dst.status, NFS_OK);

   std::vector<char> data = Block(4096, 0, "/open/secret");
   writeargs copy{};
   copy.file = dst.file;
   copy.data.data_len = static_cast<u_int>(data.size());
   copy.data.data_val = data.data();
   RawSocket socket("127.0.0.2", kAnyPrivilegedPort, Server().Port());
   socket.Send(UnixCallBytes(0x5200, NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, 0, 0, Encode(xdr_writeargs, copy)));
   std::vector<unsigned char> reply = socket.Receive(5000);
   ASSERT_GE(reply.size(), 28u);
   EXPECT_EQ(WordAt(reply, 6), static_cast<std::uint32_t>(NFSERR_ACCES));
   EXPECT_EQ(ReadFile(Local("dst", "/rw")), std::string(4096, 'd'));
}

struct SessionCase {
   const char *name;
   const char *allow;
   VixError start;
};

void
PrintTo(const SessionCase &c, std::ostream *os)
{
   *os << c.name;
}

class PluginAccessTest : public ::testing::TestWithParam<SessionCase> {};

// The plug-in, as root, binds a privileged port: only the client list decides.
TEST_P(PluginAccessTest, StartSession)
{
   const SessionCase &c = GetParam();
   if (::geteuid() != 0) {
      GTEST_SKIP() << "the plug-in binds a privileged port only as root";
   }
   ApplianceOptions options;
   options.extraArgs = {"--allow", c.allow};
   Appliance app(options);
   WriteFile(app.Dir() + "/f", "data");
   LogRecorder::Clear();
   PluginHost host;
   VixDiskLibNasPluginSessionID id = 0;
   EXPECT_EQ(host.Start("127.0.0.1", "/vol1", "/mnt/ds1", &id), c.start) << LogRecorder::Dump();
   if (c.start == VIX_OK) {
      EXPECT_EQ(host.Stat(id, "/mnt/ds1/f").status, VIX_OK) << LogRecorder::Dump();
      EXPECT_EQ(host.End(id), VIX_OK);
   } else {
      EXPECT_EQ(id, 0u);
      EXPECT_TRUE(
         LogRecorder::HasLog("ZandolinNasPlugin: could not mount /vol1 on host 127.0.0.1; status: (RPC=0 NFS=13).\n"))
         << LogRecorder::Dump();
   }
}

INSTANTIATE_TEST_SUITE_P(Plugin, PluginAccessTest,
                         ::testing::Values(SessionCase{"AllowedHost", "/vol1=127.0.0.1/32", VIX_OK},
                                           SessionCase{"RefusedHost", "/vol1=127.0.0.2", VIX_E_OBJECT_NOT_FOUND}),
                         [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
