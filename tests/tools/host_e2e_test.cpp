/*
 * zandonfs-host end to end: the tool, run as a child process, drives the
 * built plug-in against a reference appliance; the tests check its exit
 * status and output, the files on disk and the appliance's journal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "case_name.h"
#include "tool_runner.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;

constexpr uint64_t kMiB = 1ull << 20;
const std::string kMount1 = "/mnt/ds1";
const std::string kMount2 = "/mnt/ds2";

std::string
Host1(const std::string &name)
{
   // The path as the host sees it: Host1("src.img") is "/mnt/ds1/src.img". The same file on the
   // appliance's disk is Dir1("src.img"); the tool is given the first and the checks on disk use
   // the second.
   return kMount1 + "/" + name;
}
std::string
Host2(const std::string &name)
{
   return kMount2 + "/" + name;
}

std::vector<std::string>
DataStore1(std::vector<std::string> rest, const std::string &exportPath = "/vol1")
{
   // Options of the datastore come first and rest, which starts with the command or a global
   // option such as -v, follows them.
   std::vector<std::string> args = {"--appliance", "127.0.0.1", "--export", exportPath, "--mount", kMount1};
   args.insert(args.end(), rest.begin(), rest.end());
   return args;
}

void
WriteFile(const std::string &path, uint64_t size, unsigned seed)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   // A small generator with fixed constants, so a seed gives the same bytes in each run. The
   // arithmetic wraps at 32 bits, which is well defined for unsigned values.
   uint32_t x = seed * 2654435761u + 1;
   for (uint64_t i = 0; i < size; i++) {
      x = x * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat after a short
      // period.
      out.put(static_cast<char>(x >> 24));
   }
   ASSERT_TRUE(out.good()) << path;
}

void
MakeSparse(const std::string &path, uint64_t size)
{
   // truncate does not create a file. When the first call fails, the temporary stream makes an
   // empty one and the second call gives it its size. The added range is a hole that reads as
   // zeroes and needs no data blocks.
   ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)) == 0 ||
                (std::ofstream(path).good() && truncate(path.c_str(), static_cast<off_t>(size)) == 0),
             true)
      << path;
}

std::string
Contents(const std::string &path)
{
   // A file that cannot be opened gives an empty string. The sources the clones are compared with
   // are not empty, so a missing copy still shows as a difference.
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat
StatOf(const std::string &path)
{
   // Zeroed first: when stat fails the test is marked as failed but goes on, and the caller gets
   // zeroes instead of stray values.
   struct stat st {};
   EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
   return st;
}

bool
Exists(const std::string &path)
{
   // Unlike StatOf this records no failure, since absence is the expected answer for a dry run.
   struct stat st {};
   return stat(path.c_str(), &st) == 0;
}

class HostToolTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ApplianceOptions options;
      options.exports = {"/vol1", "/vol2"};
      // Each test gets an appliance of its own, so a file such as dst.img left by one clone is not
      // there for the next.
      appliance_ = std::make_unique<Appliance>(options);
      // Clone locks in the appliance's temporary directory, which goes with it, where /run/lock is not there.
      const std::string journal = appliance_->JournalFile();
      // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the test starts any thread or child
      ASSERT_EQ(setenv("XDG_RUNTIME_DIR", journal.substr(0, journal.rfind('/')).c_str(), 1), 0);
      WriteFile(Dir1("src.img"), 3 * kMiB, 1);
      // Another seed, so the two sources differ and a clone from the wrong export would be
      // noticed. The odd 17 bytes make the size 2097169, no multiple of a block, yet it is still
      // printed as 2.0 MiB.
      WriteFile(Dir2("src2.img"), 2 * kMiB + 17, 2);
   }

public:
   // Public because the onDisk functions of the parameters are not members of the fixture and
   // reach the files through it.
   std::string Dir1(const std::string &name) const { return appliance_->Dir("/vol1") + "/" + name; }
   std::string Dir2(const std::string &name) const { return appliance_->Dir("/vol2") + "/" + name; }

protected:
   std::unique_ptr<Appliance> appliance_;
};

/* ---- each command's success ---- */

struct Success {
   const char *name;
   std::vector<std::string> args;
   // Compared for equality, so an added or missing line fails the case.
   std::string out;  // the whole standard output
   // Run after the checks of the output; nullptr where the output is all there is to check.
   std::function<void(const HostToolTest &)> onDisk;
};

class CommandSuccessTest : public HostToolTest, public ::testing::WithParamInterface<Success> {};

TEST_P(CommandSuccessTest, ExitsZeroWithItsOutput)
{
   // Made for all cases, before the tool runs. The Reserve case needs a file with its full size
   // but no space behind it.
   MakeSparse(Dir1("hole.img"), 3 * kMiB);
   ToolRun run = RunTool(DataStore1(GetParam().args));
   EXPECT_EQ(run.status, 0) << run.err;
   EXPECT_EQ(run.out, GetParam().out);
   EXPECT_EQ(run.err.find("ZandolinNasPlugin"), std::string::npos) << "log lines only with -v or on failure:\n"
                                                                   << run.err;
   EXPECT_EQ(run.err.find("error:"), std::string::npos) << run.err;
   if (GetParam().onDisk) {
      GetParam().onDisk(*this);
   }
}

// The parameters are built before any fixture exists, so they cannot hold a path on the
// appliance's disk. The functions ask env for it when they run. The 3.0 MiB in the outputs is 3 *
// 1048576 = 3145728 bytes, the size of both src.img and hole.img.
INSTANTIATE_TEST_SUITE_P(
   Commands, CommandSuccessTest,
   ::testing::Values(
      Success{"SupportAll", {"support"}, "clone: supported\nreserve: supported\nstatx: supported\n", nullptr},
      Success{"SupportOne", {"support", "reserve"}, "reserve: supported\n", nullptr},
      Success{"StatX",
              {"statx", Host1("src.img")},
              Host1("src.img") + "\n  total                   3145728 bytes  (3.0 MiB)\n"
                                 "  allocated               3145728 bytes  (3.0 MiB)\n"
                                 "  unique                  3145728 bytes  (3.0 MiB)\n",
              nullptr},
      Success{"Reserve",
              {"reserve", Host1("hole.img")},
              "reserved " + Host1("hole.img") + " (3.0 MiB)\n",
              [](const HostToolTest &env) {
                 struct stat st = StatOf(env.Dir1("hole.img"));
                 EXPECT_EQ(st.st_size, static_cast<off_t>(3 * kMiB));
                 // st_blocks counts units of 512 bytes whatever the block size of the file system,
                 // so 3 MiB needs at least 6144. More is accepted, as a file system may count its
                 // own metadata.
                 EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3 * kMiB) << "the space is allocated";
              }},
      Success{"Clone",
              {"clone", Host1("src.img"), Host1("dst.img")},
              "cloned " + Host1("src.img") + " to " + Host1("dst.img") + " (3.0 MiB): full copy on the appliance\n",
              [](const HostToolTest &env) { EXPECT_EQ(Contents(env.Dir1("dst.img")), Contents(env.Dir1("src.img"))); }},
      // The test's exports lie on a file system without shared blocks: the appliance marks nothing for a lazy clone.
      Success{"LazyClone",
              {"clone", "--lazy", Host1("src.img"), Host1("dst.img")},
              "cloned " + Host1("src.img") + " to " + Host1("dst.img") + " (3.0 MiB): full copy on the appliance\n",
              [](const HostToolTest &env) { EXPECT_EQ(Contents(env.Dir1("dst.img")), Contents(env.Dir1("src.img"))); }},
      Success{"DryRun",
              {"clone", "--dry-run", Host1("src.img"), Host1("dst.img")},
              "dry run: " + Host1("src.img") + " can be cloned to " + Host1("dst.img") + "\n",
              [](const HostToolTest &env) { EXPECT_FALSE(Exists(env.Dir1("dst.img"))); }},
      Success{
         "CloneAcrossDatastores",
         {"clone", "--src-export", "/vol2", "--src-mount", kMount2, Host2("src2.img"), Host1("dst.img")},
         "cloned " + Host2("src2.img") + " to " + Host1("dst.img") + " (2.0 MiB): full copy on the appliance\n",
         [](const HostToolTest &env) { EXPECT_EQ(Contents(env.Dir1("dst.img")), Contents(env.Dir2("src2.img"))); }}),
   zandonfs::test::CaseName<CommandSuccessTest::ParamType>);

TEST_F(HostToolTest, VerboseShowsThePluginsLinesUnchanged)
{
   ToolRun run = RunTool(DataStore1({"-v", "statx", Host1("src.img")}));
   EXPECT_EQ(run.status, 0) << run.err;
   // The blank before the newline is part of the plug-in's line; the tool must not trim it.
   EXPECT_NE(run.err.find("ZandolinNasPlugin: session request for 127.0.0.1 /vol1 " + kMount1 + " NFS 3 \n"),
             std::string::npos)
      << run.err;
   EXPECT_NE(run.err.find("ZandolinNasPlugin: request for stats of '" + Host1("src.img") + "' \n"), std::string::npos)
      << run.err;
}

TEST_F(HostToolTest, StatXJsonParsesToTheFilesFigures)
{
   ToolRun run = RunTool(DataStore1({"statx", "--json", Host1("src.img")}));
   ASSERT_EQ(run.status, 0) << run.err;
   nlohmann::json j = nlohmann::json::parse(run.out);
   // The figures come from the file on the appliance's disk, not from constants, so the allocated
   // size is right on whatever file system the test runs.
   struct stat st = StatOf(Dir1("src.img"));
   EXPECT_EQ(j.at("file"), Host1("src.img"));
   EXPECT_EQ(j.at("totalBytes").get<uint64_t>(), static_cast<uint64_t>(st.st_size));
   EXPECT_EQ(j.at("allocatedBytes").get<uint64_t>(), static_cast<uint64_t>(st.st_blocks) * 512);
   // Nothing in src.img is shared with another file, so all that is allocated is its own.
   EXPECT_EQ(j.at("uniqueBytes"), j.at("allocatedBytes"));
}

/* ---- output that cannot be written ---- */

struct LostOutput {
   const char *name;
   std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LostOutput. Without it the parameter would be printed as raw bytes.
void
PrintTo(const LostOutput &c, std::ostream *os)
{
   *os << c.name;
}

/* A descriptor of /dev/full, where every write fails with ENOSPC. */
class FullDevice {
public:
   FullDevice() : fd_(open("/dev/full", O_WRONLY | O_CLOEXEC)) {}
   ~FullDevice()
   {
      if (fd_ >= 0)
         close(fd_);
   }
   // The object owns the descriptor; a copy would close the same number a second time.
   FullDevice(const FullDevice &) = delete;
   FullDevice &operator=(const FullDevice &) = delete;
   int Fd() const { return fd_; }

private:
   int fd_;
};

class LostOutputTest : public HostToolTest, public ::testing::WithParamInterface<LostOutput> {};

/* The answer is the output: when it cannot be written, the command has failed, and says why. */
TEST_P(LostOutputTest, FailsAndSaysWhy)
{
   FullDevice full;
   ASSERT_GE(full.Fd(), 0) << "/dev/full";
   ToolRun run = RunToolWithOutputOn(full.Fd(), GetParam().args);
   EXPECT_EQ(run.status, 1) << run.err;
   const std::string error = "error: cannot write the standard output: No space left on device\n";
   // Guards the next line: with a shorter text the unsigned subtraction would wrap to a huge
   // position and substr would throw.
   ASSERT_GE(run.err.size(), error.size()) << run.err;
   EXPECT_EQ(run.err.substr(run.err.size() - error.size()), error) << "the last line:\n" << run.err;
}

// The help and version cases need no datastore. The others do their work against the appliance
// first and fail only when the answer is to be written.
INSTANTIATE_TEST_SUITE_P(
   Outputs, LostOutputTest,
   ::testing::Values(LostOutput{"Help", {"--help"}}, LostOutput{"HelpOfEveryCommand", {"--help-all"}},
                     LostOutput{"Version", {"--version"}}, LostOutput{"HelpOfACommand", {"statx", "--help"}},
                     LostOutput{"Support", DataStore1({"support"})},
                     LostOutput{"StatX", DataStore1({"statx", Host1("src.img")})},
                     LostOutput{"StatXJson", DataStore1({"statx", "--json", Host1("src.img")})},
                     LostOutput{"Clone", DataStore1({"clone", Host1("src.img"), Host1("dst.img")})},
                     LostOutput{"Doctor", DataStore1({"doctor"})}),
   zandonfs::test::CaseName<LostOutputTest::ParamType>);

/* ---- failures: the code's name and number, and the plug-in's lines that explain it ---- */

struct Failure {
   const char *name;
   std::vector<std::string> args;  // with the datastore options
   // Matched right after "error: ", so it starts with the code's name and number.
   std::string error;              // the error line's start
   std::string logLine;            // a part of the plug-in's lines
};

class CommandFailureTest : public HostToolTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(CommandFailureTest, NamesTheCodeAndShowsTheLog)
{
   WriteFile(Dir1("dst.img"), 10, 3);
   ToolRun run = RunTool(GetParam().args);
   EXPECT_EQ(run.status, 1);
   EXPECT_EQ(run.out, "");
   // The newline in front means that the error is not the first line: the plug-in's lines come
   // before it, and the error is what the user sees last.
   EXPECT_NE(run.err.find("\nerror: " + GetParam().error), std::string::npos) << run.err;
   EXPECT_NE(run.err.find(GetParam().logLine), std::string::npos) << run.err;
}

// UnknownExport also pins the hint at the end of the message, a doctor command with the same
// options as the failed run. NotAnNfsDatastore passes the type in lower case, which the plug-in
// refuses although host and export are good.
INSTANTIATE_TEST_SUITE_P(
   Commands, CommandFailureTest,
   ::testing::Values(
      Failure{"StatXOfAMissingFile", DataStore1({"statx", Host1("missing")}), "VIX_E_FILE_NOT_FOUND (4): statx of",
              "ZandolinNasPlugin: request for stats of '" + Host1("missing") + "' \n"},
      Failure{"UnknownExport", DataStore1({"support"}, "/nope"),
              "VIX_E_OBJECT_NOT_FOUND (25): session for 127.0.0.1:/nope (/mnt/ds1): the appliance refused the mount of "
              "/nope (MOUNT answered no such file or directory (2)); the appliance has no such export; `zandonfs-host "
              "--appliance 127.0.0.1 --export /nope --mount /mnt/ds1 doctor`",
              "ZandolinNasPlugin: could not mount /nope on host 127.0.0.1"},
      Failure{"NotAnNfsDatastore",
              {"--appliance", "127.0.0.1", "--export", "/vol1", "--mount", kMount1, "--fs-type", "nfs", "support"},
              "VIX_E_NOT_SUPPORTED (6): session for",
              "ZandolinNasPlugin: reject non-NFS params \n"}),
   zandonfs::test::CaseName<CommandFailureTest::ParamType>);

struct NotAPlugin {
   const char *name;
   std::string path;
   std::string message;
};

class NotAPluginToolTest : public ::testing::TestWithParam<NotAPlugin> {};

// The fixture starts no appliance: the library is checked before the network is needed, so there
// is nothing for it to reach.
TEST_P(NotAPluginToolTest, FailsBeforeAnySession)
{
   ToolRun run = RunTool(
      {"--plugin", GetParam().path, "--appliance", "127.0.0.1", "--export", "/vol1", "--mount", kMount1, "support"});
   EXPECT_EQ(run.status, 1);
   EXPECT_EQ(run.out, "");
   // rfind with position 0 can match only at the very start. No plug-in has been loaded, so no log
   // line may precede the error.
   EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
   EXPECT_NE(run.err.find(GetParam().path), std::string::npos) << run.err;
   EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

// The first file is no ELF object, so the loader refuses it. The second is a real shared library
// that loads and is turned down afterwards, for not being a plug-in.
INSTANTIATE_TEST_SUITE_P(Files, NotAPluginToolTest,
                         ::testing::Values(NotAPlugin{"PlainFile", ZANDONFS_TEST_PLAIN_FILE, "invalid ELF header"},
                                           NotAPlugin{"RpcLibrary", ZANDONFS_TEST_TIRPC,
                                                      "is not a plug-in of the host"}),
                         zandonfs::test::CaseName<NotAPluginToolTest::ParamType>);

/* ---- Ctrl-C during a long clone ---- */

/* A pipe that holds nothing more: the child's next write to it blocks until the test reads. */
struct FullPipe {
   int fd[2] = {-1, -1};
   FullPipe()
   {
      EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
      // A small capacity makes the pipe quick to fill. The loop does not depend on the request
      // being granted: it writes until the pipe takes no more.
      fcntl(fd[1], F_SETPIPE_SZ, 4096);
      int flags = fcntl(fd[1], F_GETFL);
      // Non-blocking for the filling alone, so that the write to a full pipe returns an error and
      // ends the loop instead of hanging the test.
      fcntl(fd[1], F_SETFL, flags | O_NONBLOCK);
      char byte = '.';
      while (write(fd[1], &byte, 1) == 1) {
      }
      // The mode belongs to the open pipe, not to one descriptor, so the child would inherit a
      // non-blocking standard error if it were left on.
      fcntl(fd[1], F_SETFL, flags);  // the child's writes must block
   }
   ~FullPipe()
   {
      CloseWrite();
      if (fd[0] >= 0)
         close(fd[0]);
   }
   void CloseWrite()
   {
      if (fd[1] >= 0)
         close(fd[1]);
      // Marks the end as closed, so the destructor can call this again after the test has done so.
      fd[1] = -1;
   }
};

TEST_F(HostToolTest, CtrlCDuringACloneCancelsAtTheNextProgressCheck)
{
   // A chunk is 134217728 bytes, and 1073741824 / 134217728 = 8. The file is sparse, so its size
   // costs hardly any disk space.
   const uint64_t size = 1024 * kMiB;  // eight chunks
   MakeSparse(Dir1("big.img"), size);
   FullPipe err;
   int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
   ASSERT_GE(devNull, 0);
   appliance_->ClearJournal();
   // Standard error is full, so the first progress report (after the first chunk) blocks the
   // tool inside the plug-in's progress callback until the test has sent SIGINT.
   pid_t pid =
      SpawnTool(DataStore1({"clone", "--skip-zeroes", "--progress-step", "1", Host1("big.img"), Host1("copy.img")}),
                devNull, err.fd[1]);
   close(devNull);
   // The test must give up its own write end once the child has one, or ReadAll would never see
   // the end of the pipe.
   err.CloseWrite();
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   // A journaled copy shows that the clone is under way. Whether or not its reply has come yet,
   // the tool cannot get past its first progress report while the pipe is full.
   while (appliance_->Journal("copy").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_FALSE(appliance_->Journal("copy").empty()) << "no copy request came";
   // Must come before the pipe is read: reading lets the blocked report go on, and a signal sent
   // after that could arrive when more chunks had been copied.
   ASSERT_EQ(kill(pid, SIGINT), 0);
   // Reads to the end before waiting for the child, which could not exit while blocked on a full
   // pipe. The text starts with the filler dots, so the checks below search in it.
   std::string text = ReadAll(err.fd[0]);
   int status = WaitTool(pid);

   // 128 + 2, the usual exit status for a command ended by SIGINT.
   EXPECT_EQ(status, 130) << text;
   EXPECT_NE(text.find("\nerror: VIX_E_CANCELLED (10): clone of"), std::string::npos) << text;
   // The offset is the end of the first chunk, where the progress check found the cancellation.
   EXPECT_NE(text.find("ZandolinNasPlugin: Operation cancelled by caller offset=134217728 size=1073741824. \n"),
             std::string::npos)
      << text;
   std::vector<uint64_t> chunks;
   for (const auto &line : appliance_->Journal("copy")) {
      // A chunk sent again while the appliance still copies (and syncs) it is journaled without its arguments.
      const auto reply = line.value("reply", nlohmann::json());
      if (reply != "duplicate" && reply != "in_progress") {
         chunks.push_back(line.at("args").at("offset").get<uint64_t>());
      }
   }
   // A second chunk would add 134217728 to the list.
   EXPECT_EQ(chunks, std::vector<uint64_t>{0}) << "the copy stopped after the first of eight chunks";
}

}  // namespace
}  // namespace zandonfs::host::test
