// End-to-end tests of who may use an export: the clients --allow names
// (loopback only without it), over IPv4 and IPv6 (an IPv4 client of a
// dual-stack socket as its IPv4 form), privileged source ports unless --insecure,
// and read-only exports, where every procedure that changes anything is refused
// and the others answer.  Every refusal leaves the files on disk as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "appliance_env.h"
#include "plugin_host.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// Drives a live appliance with hand-built RPC calls, so that each test picks the source address
// and port the server sees. AccessTest runs a table of clients against a table of exports,
// ReadOnlyExportTest sends the same request to a writable and a read-only export, and
// PluginAccessTest checks what a refused mount looks like through the plug-in. In each raw test
// the order is the same: start the server, lay down files directly on its disk, send, then compare
// the status word with the files and, for refusals, mostly the journal too.
constexpr std::uint32_t kMountOk = 0;
constexpr std::uint32_t kMountAcces = 13;  // EACCES

// /open serves 127.0.0.1 only; /ro serves loopback (the default) read-only;
// /rw serves loopback; /six serves ::1 only.  127.0.0.1 and 127.0.0.2 are both
// this machine.  On `bind` (the default 0.0.0.0 without).
ApplianceOptions
TwoKindsOfExport(bool insecure, const char *bind = nullptr)
{
   ApplianceOptions options;
   options.exports = {"/open", "/ro", "/rw", "/six"};
   options.extraArgs = {"--allow", "/open=127.0.0.1", "--allow", "/six=::1/128", "--read-only", "/ro"};
   if (insecure) {
      options.extraArgs.push_back("--insecure");
   }
   if (bind) {
      options.extraArgs.insert(options.extraArgs.end(), {"--bind", bind});
   }
   return options;
}

// One client, one export and the three statuses it should get. The getattr and create columns
// differ just for /ro, where reading is allowed and creating gives NFSERR_ROFS; a client refused
// by the mount is refused by the other two as well.
struct AccessCase {
   const char *name;
   const char *source;
   int sourcePort;  // exactly, or kAnyPrivilegedPort, kAnyPort
   bool insecure;
   const char *exportPath;
   std::uint32_t mnt;
   nfsstat getattr;
   nfsstat create;
   const char *bind = nullptr;  // --bind, when not the default
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AccessCase; without it a failure would print the struct's raw bytes.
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
      // The server's port is known once it runs, so the socket, opened before that, gets its
      // destination here.
      source_->SetServerPort(Server().Port());
   }

   // Sends one call from the case's socket and returns the first word of its result, which for
   // MNT, GETATTR and CREATE alike is the status. StartFromTheCasesSource must have run, as it
   // creates the socket. The transaction id rises with each call, so that no request looks like a
   // retransmission of the one before.
   std::uint32_t ResultStatus(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                              const std::vector<unsigned char> &args)
   {
      source_->Send(UnixCallBytes(++xid_, prog, vers, proc, 0, 0, args));
      std::vector<unsigned char> reply = source_->Receive(5000);
      EXPECT_GE(reply.size(), 28u) << "an answer";
      // An accepted reply starts with six words: transaction id, message type, reply status,
      // verifier flavor, verifier length (0) and accept status. Word 5 is therefore the accept
      // status, and the result begins at word 6, which makes 28 bytes the shortest useful answer.
      EXPECT_EQ(WordAt(reply, 5), 0u) << "accepted and run";
      return reply.size() >= 28 ? WordAt(reply, 6) : ~0u;
   }

   // The root handle of an export, as a client it serves has it: /six serves
   // ::1 alone, the fixture's clients are 127.0.0.1.
   nfs_fh RootAsServed(const char *exportPath)
   {
      if (std::string(exportPath) != "/six") {
         return Root(exportPath);
      }
      // A socket of its own rather than the case's, since the case may be the very client that
      // /six refuses. It reaches the server over IPv6, so a case that uses /six has to bind the
      // appliance to "::".
      RawSocket six("::1", ::geteuid() == 0 ? kAnyPrivilegedPort : kAnyPort, Server().Port());
      char *path = const_cast<char *>(exportPath);
      six.Send(UnixCallBytes(0x5000, MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, 0, 0, Encode(xdr_dirpath, path)));
      std::vector<unsigned char> reply = six.Receive(5000);
      nfs_fh fh{};
      EXPECT_GE(reply.size(), 28u + sizeof fh.data) << "a handle from MNT over IPv6";
      EXPECT_EQ(reply.size() >= 28 ? WordAt(reply, 6) : ~0u, kMountOk);
      // The handle is fixed-size opaque data without a length word, so it follows the status
      // directly, at byte 28.
      if (reply.size() >= 28 + sizeof fh.data) {
         std::memcpy(fh.data, reply.data() + 28, sizeof fh.data);
      }
      return fh;
   }

   // Held by pointer because its address and port come from the case and are not known when the
   // fixture is constructed.
   std::unique_ptr<RawSocket> source_;
   std::uint32_t xid_ = 0x5100;
};

TEST_P(AccessTest, MountGetattrAndCreate)
{
   const AccessCase &c = GetParam();
   if (::geteuid() != 0) {
      GTEST_SKIP() << "privileged source ports need root";
   }
   StartFromTheCasesSource(TwoKindsOfExport(c.insecure, c.bind));
   // Written straight to the server's disk, so it works for exports the client cannot write to;
   // its contents are checked again at the end.
   WriteFile(Local("present", c.exportPath), "kept");
   Server().ClearJournal();

   char *path = const_cast<char *>(c.exportPath);
   EXPECT_EQ(ResultStatus(MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, Encode(xdr_dirpath, path)), c.mnt);

   nfs_fh top = RootAsServed(c.exportPath);
   EXPECT_EQ(ResultStatus(NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, Encode(xdr_nfs_fh, top)),
             static_cast<std::uint32_t>(c.getattr));

   createargs create{};
   create.where.dir = top;
   create.where.name = const_cast<char *>("new");
   // The fields are mode, uid, gid, size, atime and mtime; all but the mode are left unset.
   create.attributes = {0644, kUnset, kUnset, kUnset, {kUnset, kUnset}, {kUnset, kUnset}};
   EXPECT_EQ(ResultStatus(NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, Encode(xdr_createargs, create)),
             static_cast<std::uint32_t>(c.create));
   // The status alone would not show a file made in spite of a refusal, so the disk is asked as
   // well.
   EXPECT_EQ(fs::exists(Local("new", c.exportPath)), c.create == NFS_OK);
   EXPECT_EQ(ReadFile(Local("present", c.exportPath)), "kept");

   if (c.create != NFS_OK) {
      auto lines = Server().Journal("create");
      // Has to be an ASSERT: back() on an empty list is undefined.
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
                 NFSERR_ROFS},
      // On "::" IPv4 clients come as IPv4-mapped IPv6 addresses: the rules see their IPv4 form.
      AccessCase{"DualStackIpv4Allowed", "127.0.0.1", kAnyPrivilegedPort, false, "/open", kMountOk, NFS_OK, NFS_OK,
                 "::"},
      AccessCase{"DualStackIpv4NotAllowed", "127.0.0.2", kAnyPrivilegedPort, false, "/open", kMountAcces, NFSERR_ACCES,
                 NFSERR_ACCES, "::"},
      AccessCase{"DualStackIpv4UnprivilegedPort", "127.0.0.1", kAnyPort, false, "/open", kMountAcces, NFSERR_ACCES,
                 NFSERR_ACCES, "::"},
      AccessCase{"DualStackIpv4NotInAnIpv6Rule", "127.0.0.1", kAnyPrivilegedPort, false, "/six", kMountAcces,
                 NFSERR_ACCES, NFSERR_ACCES, "::"},
      AccessCase{"Ipv6Allowed", "::1", kAnyPrivilegedPort, false, "/six", kMountOk, NFS_OK, NFS_OK, "::"},
      AccessCase{"Ipv6NotInAnIpv4Rule", "::1", kAnyPrivilegedPort, false, "/open", kMountAcces, NFSERR_ACCES,
                 NFSERR_ACCES, "::"},
      AccessCase{"Ipv6UnprivilegedPort", "::1", kAnyPort, false, "/six", kMountAcces, NFSERR_ACCES, NFSERR_ACCES, "::"},
      AccessCase{"DefaultIsIpv6LoopbackToo", "::1", kAnyPrivilegedPort, false, "/ro", kMountOk, NFS_OK, NFSERR_ROFS,
                 "::"}),
   [](const auto &c) { return std::string(c.param.name); });

// A copy into an export the client may use, from one it may not: refused, nothing copied.
TEST_F(ApplianceTest, CopyFromAnExportTheClientMayNotUse)
{
   if (::geteuid() != 0) {
      GTEST_SKIP() << "privileged source ports need root";
   }
   Start(TwoKindsOfExport(false));
   // Source and target have the same length but different letters, so even one copied byte would
   // show in the final comparison.
   WriteFile(Local("secret", "/open"), std::string(4096, 's'));
   WriteFile(Local("dst", "/rw"), std::string(4096, 'd'));
   LookupResult dst = Lookup(Root("/rw"), "dst");
   ASSERT_EQ(dst.status, NFS_OK);

   // The block names its source as export path plus file name; the offset left at zero in the
   // arguments makes this chunk 0, which covers the whole 4096-byte file.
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

// ---- every procedure on a read-only export ----

// /ro is read-only and /rw is not, both with the same files; clones copy where FICLONE does not work.
ApplianceOptions
ReadOnlyAndWritable()
{
   ApplianceOptions options;
   options.exports = {"/ro", "/rw"};
   options.extraArgs = {"--read-only", "/ro"};
   options.lazyClone = "on";
   return options;
}

// An export's files and their handles: f, source (a copy's source), directory d and symbolic link l (to f).
struct Tree {
   // Also the prefix of the source path in the copy and clone requests, so that each export copies
   // from its own files.
   std::string exportPath;
   nfs_fh root{}, f{}, d{}, l{};
};

// The arguments are a function of the tree because handles differ between the two exports and
// exist only once the server runs. The journal name is looked up just for procedures that change
// something.
struct ProcedureCase {
   const char *name;
   std::uint32_t proc;
   const char *journalName;
   bool changes;                                                  // NFSERR_ROFS on a read-only export
   std::function<std::vector<unsigned char>(const Tree &)> args;  // a request that works on a writable export
};

void
PrintTo(const ProcedureCase &c, std::ostream *os)
{
   *os << c.name;
}

// The XDR structs hold plain char pointers, hence the casts here and below; encoding only reads
// the strings.
std::vector<unsigned char>
DiropArgs(const Tree &t, const char *name)
{
   diropargs a{t.root, const_cast<char *>(name)};
   return Encode(xdr_diropargs, a);
}

// Serves both CREATE and MKDIR; mode 0755 includes the search permission a directory needs.
std::vector<unsigned char>
CreateArgs(const Tree &t, const char *name)
{
   createargs a{};
   a.where = {t.root, const_cast<char *>(name)};
   a.attributes = ApplianceTest::UnsetAttributes();
   a.attributes.mode = 0755;
   return Encode(xdr_createargs, a);
}

// Serves plain writes and the offload requests, whose block travels as the data. The vector is
// taken by value, so the pointer stored in the arguments stays good until Encode has copied the
// bytes out. The zeroed offset means the start of f for a write and chunk 0 for an offload
// request.
std::vector<unsigned char>
WriteArgs(const Tree &t, std::vector<char> data)
{
   writeargs a{};
   a.file = t.f;
   a.data.data_len = static_cast<u_int>(data.size());
   a.data.data_val = data.data();
   return Encode(xdr_writeargs, a);
}

// What a directory holds, each entry with its type, mode, owner, size and contents or target.
std::map<std::string, std::string>
Contents(const std::string &dir)
{
   // Keys are paths relative to the directory. With mode 0644 and root as owner, f would read
   // "33188 0:0 4 kept", the mode in decimal with its file type bits. Timestamps are left out, so
   // reading a file, which may update its access time, does not count as a change.
   std::map<std::string, std::string> entries;
   for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      // lstat describes the link l itself; stat would follow it and describe f a second time.
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      std::string about = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                          std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " ";
      if (S_ISREG(st.st_mode)) {
         about += ReadFile(e.path());
      } else if (S_ISLNK(st.st_mode)) {
         about += fs::read_symlink(e.path()).string();
      }
      entries[e.path().lexically_relative(dir).string()] = about;
   }
   return entries;
}

class ReadOnlyExportTest : public ApplianceTest, public ::testing::WithParamInterface<ProcedureCase> {
protected:
   // Builds the files on the server's disk, not through NFS, so the same code fills the read-only
   // export. The handles then come from lookups, which are allowed on both exports.
   Tree Populate(const std::string &exportPath)
   {
      Tree t;
      t.exportPath = exportPath;
      WriteFile(Local("f", exportPath), "kept");
      WriteFile(Local("source", exportPath), "copied");
      fs::create_directory(Local("d", exportPath));
      // A relative target, so each export's link leads to that export's own f.
      fs::create_symlink("f", Local("l", exportPath));
      t.root = Root(exportPath.c_str());
      // The pointers let the loop fill the tree's fields in place. Looking up l has to give the
      // link's own handle, which the Readlink case depends on.
      for (auto [name, fh] : {std::pair{"f", &t.f}, {"d", &t.d}, {"l", &t.l}}) {
         LookupResult found = Lookup(t.root, name);
         EXPECT_EQ(found.status, NFS_OK) << exportPath << "/" << name;
         *fh = found.file;
      }
      return t;
   }

   // The case's request, from a loopback port that is privileged where the tests may bind one.
   std::uint32_t Status(const Tree &t)
   {
      RawSocket socket(Server().Port());
      socket.Send(UnixCallBytes(++xid_, NFS_PROGRAM, NFS_VERSION, GetParam().proc, 0, 0, GetParam().args(t)));
      std::vector<unsigned char> reply = socket.Receive(5000);
      EXPECT_GE(reply.size(), 28u) << "an answer";
      EXPECT_EQ(WordAt(reply, 5), 0u) << "accepted and run";
      return reply.size() >= 28 ? WordAt(reply, 6) : ~0u;
   }

   // Counts up across both requests of a test, 0x5301 for /rw and 0x5302 for /ro, so the second is
   // not taken for a repeat of the first.
   std::uint32_t xid_ = 0x5300;
};

TEST_P(ReadOnlyExportTest, RefusesEveryChangeAndAnswersTheRest)
{
   const ProcedureCase &c = GetParam();
   Start(ReadOnlyAndWritable());
   const Tree ro = Populate("/ro");
   const Tree rw = Populate("/rw");
   // Proves that the request itself is valid. Without this, a malformed request refused for
   // another reason could hide behind the check on /ro.
   EXPECT_EQ(Status(rw), static_cast<std::uint32_t>(NFS_OK)) << "the same request on a writable export";

   // The snapshot comes after Populate, so the setup is part of it. The journal is cleared after
   // the writable request, which logs under the same name; otherwise the exact count of one line
   // below would not hold.
   const std::map<std::string, std::string> before = Contents(Server().Dir("/ro"));
   Server().ClearJournal();
   EXPECT_EQ(Status(ro), static_cast<std::uint32_t>(c.changes ? NFSERR_ROFS : NFS_OK));
   EXPECT_EQ(Contents(Server().Dir("/ro")), before) << "the read-only export is as it was";
   if (c.changes) {
      auto lines = Server().Journal(c.journalName);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].contains("refused")) << lines[0];
   }
}

// Each request fits the tree from Populate: zero-fill covers the 4 bytes of "kept", copy the 6
// bytes of "copied", and Rmdir takes d while it is still empty. Since every case starts its own
// appliance, what Remove or Rename does to /rw does not reach the next case.
INSTANTIATE_TEST_SUITE_P(
   Procedures, ReadOnlyExportTest,
   ::testing::Values(
      ProcedureCase{"Setattr", NFSPROC_SETATTR, "setattr", true,
                    [](const Tree &tree) {
                       sattrargs a{tree.f, ApplianceTest::UnsetAttributes()};
                       a.attributes.mode = 0600;
                       return Encode(xdr_sattrargs, a);
                    }},
      ProcedureCase{"Write", NFSPROC_WRITE, "write", true,
                    [](const Tree &tree) { return WriteArgs(tree, {'n', 'e', 'w'}); }},
      ProcedureCase{"Create", NFSPROC_CREATE, "create", true, [](const Tree &tree) { return CreateArgs(tree, "new"); }},
      ProcedureCase{"Remove", NFSPROC_REMOVE, "remove", true, [](const Tree &tree) { return DiropArgs(tree, "f"); }},
      ProcedureCase{"Rename", NFSPROC_RENAME, "rename", true,
                    [](const Tree &tree) {
                       // Moves f into d under a new name, so a refusal must leave both directories
                       // untouched.
                       renameargs a{{tree.root, const_cast<char *>("f")}, {tree.d, const_cast<char *>("g")}};
                       return Encode(xdr_renameargs, a);
                    }},
      ProcedureCase{"Link", NFSPROC_LINK, "link", true,
                    [](const Tree &tree) {
                       linkargs a{tree.f, {tree.d, const_cast<char *>("hard")}};
                       return Encode(xdr_linkargs, a);
                    }},
      ProcedureCase{"Symlink", NFSPROC_SYMLINK, "symlink", true,
                    [](const Tree &tree) {
                       symlinkargs a{{tree.root, const_cast<char *>("soft")}, const_cast<char *>("f"),
                                     ApplianceTest::UnsetAttributes()};
                       return Encode(xdr_symlinkargs, a);
                    }},
      ProcedureCase{"Mkdir", NFSPROC_MKDIR, "mkdir", true, [](const Tree &tree) { return CreateArgs(tree, "made"); }},
      ProcedureCase{"Rmdir", NFSPROC_RMDIR, "rmdir", true, [](const Tree &tree) { return DiropArgs(tree, "d"); }},
      ProcedureCase{"ZeroFill", NFSPROC_WRITEZERO, "writezero", true,
                    [](const Tree &tree) { return WriteArgs(tree, ApplianceTest::Block(4, 0, "")); }},
      ProcedureCase{"Copy", NFSPROC_ZANDOCOPY, "copy", true,
                    [](const Tree &tree) { return WriteArgs(tree, ApplianceTest::Block(6, 0, tree.exportPath + "/source")); }},
      ProcedureCase{"Clone", NFSPROC_ZANDOCLONE, "clone", true,
                    [](const Tree &tree) { return WriteArgs(tree, ApplianceTest::Block(0, 0, tree.exportPath + "/source")); }},
      ProcedureCase{"Getattr", NFSPROC_GETATTR, "getattr", false,
                    [](const Tree &tree) {
                       nfs_fh a = tree.f;
                       return Encode(xdr_nfs_fh, a);
                    }},
      ProcedureCase{"Lookup", NFSPROC_LOOKUP, "lookup", false, [](const Tree &tree) { return DiropArgs(tree, "f"); }},
      ProcedureCase{"Readlink", NFSPROC_READLINK, "readlink", false,
                    [](const Tree &tree) {
                       nfs_fh a = tree.l;
                       return Encode(xdr_nfs_fh, a);
                    }},
      ProcedureCase{"Read", NFSPROC_READ, "read", false,
                    [](const Tree &tree) {
                       // Offset 0 and count 8192 ask for more than the four bytes f holds; a short
                       // read is still NFS_OK.
                       readargs a{tree.f, 0, 8192, 0};
                       return Encode(xdr_readargs, a);
                    }},
      ProcedureCase{"Readdir", NFSPROC_READDIR, "readdir", false,
                    [](const Tree &tree) {
                       // The zeroed cookie starts the listing at the first entry, and count limits
                       // the size of the answer.
                       readdirargs a{};
                       a.dir = tree.root;
                       a.count = 4096;
                       return Encode(xdr_readdirargs, a);
                    }},
      ProcedureCase{"Statfs", NFSPROC_STATFS, "statfs", false,
                    [](const Tree &tree) {
                       nfs_fh a = tree.root;
                       return Encode(xdr_nfs_fh, a);
                    }},
      ProcedureCase{"ExtendedLookup", NFSPROC_XLOOKUP, "xlookup", false,
                    [](const Tree &tree) { return DiropArgs(tree, "f"); }}),
   [](const auto &c) { return std::string(c.param.name); });

// An --allow rule for the export and the result StartSession should then give.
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
   // The export is attached under /mnt/ds1, so the file f in the appliance's directory is
   // /mnt/ds1/f to the plug-in.
   EXPECT_EQ(host.Start("127.0.0.1", "/vol1", "/mnt/ds1", &id), c.start) << LogRecorder::Dump();
   if (c.start == VIX_OK) {
      EXPECT_EQ(host.Stat(id, "/mnt/ds1/f").status, VIX_OK) << LogRecorder::Dump();
      EXPECT_EQ(host.End(id), VIX_OK);
   } else {
      EXPECT_EQ(id, 0u);
      // RPC=0 means the call itself went through, and 13 is the status MNT answered with, the same
      // value as kMountAcces. The refusal therefore came from the server's rules and not from a
      // failed connection.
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
