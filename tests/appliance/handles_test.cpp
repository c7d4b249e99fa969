// End-to-end tests of file handles across restarts: with a state file the
// handles clients hold stay valid (a plug-in session goes on), a file removed
// and created again stays stale, and without one every handle goes stale.
// While the appliance runs, a handle follows its file through renames, and
// the journal names the file where it is.
// A handle altered anywhere is stale; a bad state file stops the start.
#include <sys/stat.h>

#include <functional>

#include "appliance_env.h"
#include "plugin_host.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

struct RestartCase {
   const char *name;
   bool stateFile;
   std::function<void(ApplianceTest &)> meanwhile;  // done to the files on the appliance's disk before the restart
   nfsstat root;                                    // GETATTR of the old handles after the restart
   nfsstat file;
   const char *shown;  // the file's path in the journal ("stale" when unknown)
};

void
PrintTo(const RestartCase &c, std::ostream *os)
{
   *os << c.name;
}

class RestartTest : public ApplianceTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, OldHandlesAfterARestart)
{
   const RestartCase &c = GetParam();
   ApplianceOptions options;
   options.stateFile = c.stateFile;
   Start(options);
   fs::create_directories(Local("d"));
   fs::create_directories(Local("e"));
   WriteFile(Local("d/f"), "old");
   nfs_fh top = Root();
   LookupResult d = Lookup(top, "d");
   ASSERT_EQ(d.status, NFS_OK);
   LookupResult f = Lookup(d.file, "f");
   ASSERT_EQ(f.status, NFS_OK);
   c.meanwhile(*this);

   Server().Restart();
   Server().ClearJournal();
   EXPECT_EQ(Getattr(top), c.root);
   fattr attributes{};
   EXPECT_EQ(Getattr(f.file, &attributes), c.file);
   if (c.file == NFS_OK) {
      EXPECT_EQ(attributes.size, 3u);
      EXPECT_EQ(attributes.fileid, f.attributes.fileid) << "the same file";
   }
   auto lines = Server().Journal("getattr");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1]["args"]["file"], c.shown);
}

INSTANTIATE_TEST_SUITE_P(
   Handles, RestartTest,
   ::testing::Values(RestartCase{"Kept", true, [](ApplianceTest &) {}, NFS_OK, NFS_OK, "/vol1/d/f"},
                     // Not where the new run could look it up by name: found by what the handle carries.
                     RestartCase{"MovedToAnotherDirectory", true,
                                 [](ApplianceTest &fixture) { fs::rename(fixture.Local("d/f"), fixture.Local("e/g")); },
                                 NFS_OK, NFS_OK, "/vol1/e/g"},
                     RestartCase{"RemovedAndCreatedAgain", true,
                                 [](ApplianceTest &fixture) {
                                    fs::remove(fixture.Local("d/f"));
                                    WriteFile(fixture.Local("d/f"), "new");
                                 },
                                 NFS_OK, NFSERR_STALE, "stale"},
                     RestartCase{"WithoutStateFile", false, [](ApplianceTest &) {}, NFSERR_STALE, NFSERR_STALE,
                                 "stale"}),
   [](const auto &c) { return std::string(c.param.name); });

struct RenamedCase {
   const char *name;
   // Moves d/f while the appliance runs: on its disk behind its back, or through RENAME.
   std::function<void(ApplianceTest &, const nfs_fh &top, const nfs_fh &d, const nfs_fh &e)> rename;
   // Where the file is now, as the journal names it from the first request
   // on: RENAME tells the table at once, a move behind its back is found then.
   const char *shown;
};

void
PrintTo(const RenamedCase &c, std::ostream *os)
{
   *os << c.name;
}

nfsstat
RenameThroughNfs(ApplianceTest &fixture, const nfs_fh &fromDir, const char *from, const nfs_fh &toDir, const char *to)
{
   renameargs args{{fromDir, const_cast<char *>(from)}, {toDir, const_cast<char *>(to)}};
   nfsstat status = NFS_OK;
   EXPECT_EQ(nfsproc_rename_2(&args, &status, fixture.Nfs()), RPC_SUCCESS);
   return status;
}

class RenamedTest : public ApplianceTest, public ::testing::WithParamInterface<RenamedCase> {};

// A handle names a file, not a path: it follows the file wherever it goes in the export.
TEST_P(RenamedTest, TheOldHandleFollowsTheFile)
{
   const RenamedCase &c = GetParam();
   Start();
   fs::create_directories(Local("d"));
   fs::create_directories(Local("e"));
   WriteFile(Local("d/f"), "old");
   nfs_fh top = Root();
   LookupResult d = Lookup(top, "d");
   LookupResult e = Lookup(top, "e");
   LookupResult f = Lookup(d.file, "f");
   ASSERT_EQ(f.status, NFS_OK);
   c.rename(*this, top, d.file, e.file);

   Server().ClearJournal();
   for (int time = 1; time <= 2; ++time) {
      fattr attributes{};
      ASSERT_EQ(Getattr(f.file, &attributes), NFS_OK) << "time " << time;
      EXPECT_EQ(attributes.fileid, f.attributes.fileid) << "the same file";
      EXPECT_EQ(attributes.size, 3u);
   }
   auto lines = Server().Journal("getattr");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0]["args"]["file"], c.shown);
   EXPECT_EQ(lines[1]["args"]["file"], c.shown) << "the table keeps where the file was found";
}

INSTANTIATE_TEST_SUITE_P(
   Handles, RenamedTest,
   ::testing::Values(RenamedCase{"RenamedOnDisk",
                                 [](ApplianceTest &fixture, const nfs_fh &, const nfs_fh &, const nfs_fh &) {
                                    fs::rename(fixture.Local("d/f"), fixture.Local("d/g"));
                                 },
                                 "/vol1/d/g"},
                     RenamedCase{"MovedOnDiskToAnotherDirectory",
                                 [](ApplianceTest &fixture, const nfs_fh &, const nfs_fh &, const nfs_fh &) {
                                    fs::rename(fixture.Local("d/f"), fixture.Local("e/g"));
                                 },
                                 "/vol1/e/g"},
                     RenamedCase{"DirectoryRenamedOnDisk",
                                 [](ApplianceTest &fixture, const nfs_fh &, const nfs_fh &, const nfs_fh &) {
                                    fs::rename(fixture.Local("d"), fixture.Local("moved"));
                                 },
                                 "/vol1/moved/f"},
                     // The path the appliance saw now holds another file.
                     RenamedCase{"MovedOnDiskAndReplaced",
                                 [](ApplianceTest &fixture, const nfs_fh &, const nfs_fh &, const nfs_fh &) {
                                    fs::rename(fixture.Local("d/f"), fixture.Local("e/g"));
                                    WriteFile(fixture.Local("d/f"), "another");
                                 },
                                 "/vol1/e/g"},
                     RenamedCase{"MovedThroughNfs",
                                 [](ApplianceTest &fixture, const nfs_fh &, const nfs_fh &d, const nfs_fh &e) {
                                    EXPECT_EQ(RenameThroughNfs(fixture, d, "f", e, "g"), NFS_OK);
                                 },
                                 "/vol1/e/g"},
                     RenamedCase{"DirectoryRenamedThroughNfs",
                                 [](ApplianceTest &fixture, const nfs_fh &top, const nfs_fh &, const nfs_fh &) {
                                    EXPECT_EQ(RenameThroughNfs(fixture, top, "d", top, "moved"), NFS_OK);
                                 },
                                 "/vol1/moved/f"}),
   [](const auto &c) { return std::string(c.param.name); });

// The path the table saw holds another file and the old one is nowhere: the
// journal never names that path for the old handle.
TEST_F(ApplianceTest, AHandleWhoseFileWasReplacedIsShownStale)
{
   Start();
   fs::create_directories(Local("d"));
   WriteFile(Local("d/f"), "old");
   LookupResult d = Lookup(Root(), "d");
   LookupResult f = Lookup(d.file, "f");
   ASSERT_EQ(f.status, NFS_OK);
   fs::remove(Local("d/f"));
   WriteFile(Local("d/f"), "another");

   Server().ClearJournal();
   for (int time = 1; time <= 2; ++time) {
      EXPECT_EQ(Getattr(f.file), NFSERR_STALE) << "time " << time;
   }
   auto lines = Server().Journal("getattr");
   ASSERT_EQ(lines.size(), 2u);
   for (const auto &line : lines) {
      EXPECT_EQ(line["args"]["file"], "stale");
   }
}

TEST_F(ApplianceTest, TheStateFileIsMadeOnceAndTheHandlesStayTheSame)
{
   ApplianceOptions options;
   options.stateFile = true;
   Start(options);
   const std::string state = Server().StateFile();
   const struct stat made = StatOf(state);
   EXPECT_EQ(made.st_mode & 07777, 0600u);
   const std::string content = ReadFile(state);
   ASSERT_EQ(content.size(), 48u);
   EXPECT_EQ(content.substr(0, 16), "zandonfs-key v1\n") << "the format marker, then the key";
   const std::string key = content.substr(16);
   WriteFile(Local("f"), "f");
   LookupResult before = Lookup(Root(), "f");
   ASSERT_EQ(before.status, NFS_OK);

   Server().Restart();
   EXPECT_EQ(ReadFile(state), content);
   EXPECT_EQ(StatOf(state).st_ino, made.st_ino) << "read, not written again";
   LookupResult after = Lookup(Root(), "f");
   ASSERT_EQ(after.status, NFS_OK);
   EXPECT_EQ(std::memcmp(before.file.data, after.file.data, sizeof before.file.data), 0);
   EXPECT_EQ(ReadFile(Server().JournalFile()).find(key), std::string::npos) << "the key is never written out";
}

// A state file an earlier version wrote, the bare key, keeps its key (the
// handles clients hold stay valid) and is rewritten with the format marker.
TEST_F(ApplianceTest, AStateFileOfTheEarlierFormatKeepsItsKey)
{
   ApplianceOptions options;
   options.stateFile = true;
   Start(options);
   const std::string state = Server().StateFile();
   const std::string content = ReadFile(state);
   WriteFile(Local("f"), "f");
   LookupResult before = Lookup(Root(), "f");
   ASSERT_EQ(before.status, NFS_OK);
   WriteFile(state, content.substr(16));  // read at the next start only
   ASSERT_EQ(StatOf(state).st_size, 32);

   Server().Restart();
   EXPECT_EQ(ReadFile(state), content) << "the same key, with the marker";
   EXPECT_EQ(StatOf(state).st_mode & 07777, 0600u);
   fattr attributes{};
   EXPECT_EQ(Getattr(before.file, &attributes), NFS_OK) << "the old handle is still good";
}

class AlteredHandleTest : public ApplianceTest, public ::testing::WithParamInterface<int> {};

// Every byte counts: format, export, inode, birth time and the MAC itself.
TEST_P(AlteredHandleTest, IsStale)
{
   Start();
   WriteFile(Local("f"), "f");
   LookupResult f = Lookup(Root(), "f");
   ASSERT_EQ(f.status, NFS_OK);
   f.file.data[GetParam()] ^= 0x01;
   EXPECT_EQ(Getattr(f.file), NFSERR_STALE);
}

INSTANTIATE_TEST_SUITE_P(Bytes, AlteredHandleTest, ::testing::Values(0, 1, 3, 4, 11, 12, 15, 16, 31),
                         [](const auto &c) { return "Byte" + std::to_string(c.param); });

struct SessionCase {
   const char *name;
   bool stateFile;
   VixError afterRestart;
};

void
PrintTo(const SessionCase &c, std::ostream *os)
{
   *os << c.name;
}

class SessionAcrossRestartTest : public ::testing::TestWithParam<SessionCase> {};

// The plug-in keeps the export's root handle for the session and looks up
// every file from it.
TEST_P(SessionAcrossRestartTest, SecondPrimitive)
{
   ApplianceOptions options;
   options.stateFile = GetParam().stateFile;
   Appliance app(options);
   WriteFile(app.Dir() + "/src", std::string(300000, 's'));
   LogRecorder::Clear();
   PluginHost host;
   VixDiskLibNasPluginSessionID id = 0;
   ASSERT_EQ(host.Start("127.0.0.1", "/vol1", "/mnt/ds1", &id), VIX_OK) << LogRecorder::Dump();
   EXPECT_EQ(host.Stat(id, "/mnt/ds1/src").status, VIX_OK) << LogRecorder::Dump();

   app.Restart();
   app.ClearJournal();
   EXPECT_EQ(host.Clone(id, "/mnt/ds1/src", "/mnt/ds1/copy", 0), GetParam().afterRestart) << LogRecorder::Dump();
   EXPECT_TRUE(app.Journal("mnt").empty()) << "the same session, no new mount";
   if (GetParam().afterRestart == VIX_OK) {
      EXPECT_EQ(ReadFile(app.Dir() + "/copy"), ReadFile(app.Dir() + "/src"));
   }
   EXPECT_EQ(host.End(id), VIX_OK);
}

INSTANTIATE_TEST_SUITE_P(Plugin, SessionAcrossRestartTest,
                         ::testing::Values(SessionCase{"WithStateFile", true, VIX_OK},
                                           // NFSERR_STALE for the root: the plug-in's file error.
                                           SessionCase{"WithoutStateFile", false, VIX_E_FILE_ERROR}),
                         [](const auto &c) { return std::string(c.param.name); });

// What a state file's contents are in the cases below, unless they make none.
const std::string kKeyText(32, 'K');

struct StateFileCase {
   const char *name;
   std::function<std::string(const std::string &dir)> make;  // makes the state file in `dir`, gives its path
   bool asNobody;        // the appliance runs as user nobody: root reads and writes whatever the modes say
   const char *message;  // before the file's quoted path
   const char *reason;   // after it
};

void
PrintTo(const StateFileCase &c, std::ostream *os)
{
   *os << c.name;
}

std::string
KeyFile(const std::string &dir, const std::string &content, mode_t mode)
{
   std::string path = dir + "/state";
   WriteFile(path, content);
   ::chmod(path.c_str(), mode);
   return path;
}

class StateFileTest : public ::testing::TestWithParam<StateFileCase> {
protected:
   void SetUp() override
   {
      dir_ = fs::temp_directory_path() / ("zandonfs-state-" + std::to_string(::getpid()));
      fs::create_directories(dir_);
      ::chmod(dir_.c_str(), 0755);  // only the state file's own mode keeps user nobody out
   }
   void TearDown() override { fs::remove_all(dir_); }
   std::string dir_;
};

TEST_P(StateFileTest, RefusesToStart)
{
   const StateFileCase &c = GetParam();
   if (c.asNobody && ::geteuid() != 0) {
      GTEST_SKIP() << "running the appliance as another user needs root";
   }
   const std::string path = c.make(dir_);
   struct stat before {};
   const bool existed = ::stat(path.c_str(), &before) == 0;
   const std::string content = fs::is_regular_file(path) ? ReadFile(path) : "";
   const std::string prefix = c.asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
   auto [status, output] =
      RunCommand(prefix + ApplianceBinary() + " --no-register --export /vol1=/tmp --state-file " + path);
   EXPECT_EQ(status, 1) << output;
   EXPECT_NE(output.find(std::string("zandonfs-appliance: ") + c.message + " \"" + path + "\""), std::string::npos)
      << output;
   EXPECT_NE(output.find(c.reason), std::string::npos) << output;
   EXPECT_EQ(output.find("ready"), std::string::npos) << output;
   EXPECT_EQ(output.find("KKKK"), std::string::npos) << "the message shows no key: " << output;
   struct stat after {};
   EXPECT_EQ(::stat(path.c_str(), &after) == 0, existed) << "nothing is created in its place";
   if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(fs::is_regular_file(path) ? ReadFile(path) : "", content) << "left as it was";
   }
   EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), existed ? 1 : 0)
      << "no temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(
   Bad, StateFileTest,
   ::testing::Values(
      StateFileCase{"Empty", [](const std::string &d) { return KeyFile(d, "", 0600); }, false, "the state file",
                    "is 0 bytes long, not 48"},
      StateFileCase{"Short", [](const std::string &d) { return KeyFile(d, kKeyText.substr(1), 0600); }, false,
                    "the state file", "is 31 bytes long, not 48"},
      StateFileCase{"Long", [](const std::string &d) { return KeyFile(d, kKeyText + "K", 0600); }, false,
                    "the state file", "is 33 bytes long, not 48"},
      StateFileCase{"Foreign", [](const std::string &d) { return KeyFile(d, std::string(16, 'F') + kKeyText, 0600); },
                    false, "the state file", "does not start with the appliance's format marker"},
      StateFileCase{"OwnedByAnotherUser",
                    [](const std::string &d) {
                       std::string path = KeyFile(d, "zandonfs-key v1\n" + kKeyText, 0600);
                       EXPECT_EQ(::chown(path.c_str(), 1000, 1000), 0);
                       return path;
                    },
                    false, "the state file", "is owned by uid 1000, not by the user the appliance runs as"},
      StateFileCase{"ReadableByTheGroup", [](const std::string &d) { return KeyFile(d, kKeyText, 0640); }, false,
                    "the state file", "has mode 0640, wider than 0600"},
      StateFileCase{"ReadableByAll", [](const std::string &d) { return KeyFile(d, kKeyText, 0644); }, false,
                    "the state file", "has mode 0644, wider than 0600"},
      StateFileCase{"Executable", [](const std::string &d) { return KeyFile(d, kKeyText, 0700); }, false,
                    "the state file", "has mode 0700, wider than 0600"},
      StateFileCase{"Directory",
                    [](const std::string &d) {
                       fs::create_directories(d + "/state");
                       return d + "/state";
                    },
                    false, "the state file", "is not a regular file"},
      StateFileCase{"InAMissingDirectory", [](const std::string &d) { return d + "/missing/state"; }, false,
                    "cannot create the state file", "No such file or directory"},
      StateFileCase{"Unreadable", [](const std::string &d) { return KeyFile(d, kKeyText, 0600); }, true,
                    "cannot read the state file", "Permission denied"},
      StateFileCase{"InAnUnwritableDirectory", [](const std::string &d) { return d + "/state"; }, true,
                    "cannot create the state file", "Permission denied"}),
   [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
