/*
 * What zandonfs-host does so that a clone never damages or hides: refusals before anything is created, the
 * lock a second tool on this host respects, the clean-up of a destination the clone created after Ctrl-C or a
 * failing chunk, the lazy-or-nothing request, names outside --mount, and a refused mount's advice.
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

#include "appliance.h"
#include "case_name.h"
#include "same_contents.h"
#include "tool_runner.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;
using zandonfs::test::SameContents;

// Runs the tool against an appliance started for each test and judges it by exit status, output
// text, the files in the export directory and the appliance's journal of calls. A fixture picks
// the appliance's options in its constructor, and SetUp then starts it and writes the common
// source file. One file has two names: Host gives the path passed to the tool, Dir the path on
// disk that the test prepares and checks. Tests that need a clone stopped halfway give it a full
// pipe as standard error, act while it is blocked, then drain the pipe and only after that wait
// for its exit.
constexpr uint64_t kMiB = 1ull << 20;
// Nothing here creates this directory: it is passed to the tool as text, and results are checked
// through Dir.
const std::string kMount = "/mnt/ds1";

std::string
Host(const std::string &name)
{
   return kMount + "/" + name;
}

std::vector<std::string>
DataStore(std::vector<std::string> rest)
{
   // The datastore options go before the subcommand, so `rest` starts with the subcommand or with
   // another global option such as -q.
   std::vector<std::string> args = {"--appliance", "127.0.0.1", "--export", "/vol1", "--mount", kMount};
   args.insert(args.end(), rest.begin(), rest.end());
   return args;
}

// Returns void because ASSERT_* needs that; a failed assertion leaves this helper only, and the
// calling test runs on.
void
WriteFile(const std::string &path, uint64_t size, unsigned seed)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   // The multiplier is odd, so different seeds give different starting states modulo 2^32, and the
   // same seed gives the same bytes again. Seed 1 starts at 2654435762.
   uint32_t x = seed * 2654435761u + 1;
   for (uint64_t i = 0; i < size; i++) {
      x = x * 1103515245u + 12345u;
      // Takes the top byte because the low bits of such a generator repeat after very few steps;
      // the lowest one merely alternates.
      out.put(static_cast<char>(x >> 24));
   }
   ASSERT_TRUE(out.good()) << path;
}

/* A sparse file of `size` bytes whose first 64 KiB tell it from another. */
void
WriteSparse(const std::string &path, uint64_t size, unsigned seed)
{
   WriteFile(path, uint64_t{64} * 1024, seed);
   // Growing the file leaves a hole that reads as zeros, so a source of 1 GiB costs 64 KiB of
   // writing. The size must be at least 64 KiB, or this call would cut the data just written.
   ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

std::string
Contents(const std::string &path)
{
   // A file that cannot be opened yields an empty string, so a missing file and an empty one look
   // alike here; use Exists to tell them apart.
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool
Exists(const std::string &path)
{
   struct stat st {};
   // lstat does not follow a symbolic link, so a dangling link counts as existing. A failure for
   // another reason than absence also gives false.
   return lstat(path.c_str(), &st) == 0;
}

bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

/* A pipe that holds nothing more: the child's next write to it blocks until the test reads. */
struct FullPipe {
   // -1 marks an end that is not open, which the destructor and CloseWrite test before closing.
   int fd[2] = {-1, -1};
   FullPipe()
   {
      // Close-on-exec keeps stray copies of the write end out of other children; one such copy
      // would keep the reader from seeing end of file.
      EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
      // A smaller pipe fills sooner. The result needs no check, since the loop below goes on until
      // the pipe is full at whatever size it has.
      fcntl(fd[1], F_SETPIPE_SZ, 4096);
      int flags = fcntl(fd[1], F_GETFL);
      // Non-blocking while filling, so that the write to a full pipe fails and ends the loop
      // instead of hanging the test.
      fcntl(fd[1], F_SETFL, flags | O_NONBLOCK);
      char byte = '.';
      // Single bytes leave no room at the end, so even a one-byte write by the child blocks.
      while (write(fd[1], &byte, 1) == 1) {
      }
      // The flag belongs to the open pipe end and not to the descriptor number, so a duplicate in
      // the child would share it; it has to be restored before the child starts.
      fcntl(fd[1], F_SETFL, flags);  // the child's writes must block
   }
   ~FullPipe()
   {
      CloseWrite();
      if (fd[0] >= 0)
         close(fd[0]);
   }
   FullPipe(const FullPipe &) = delete;
   FullPipe &operator=(const FullPipe &) = delete;
   void CloseWrite()
   {
      if (fd[1] >= 0)
         close(fd[1]);
      // Makes a second call harmless: the destructor calls this again, and by then the old number
      // may belong to another open file.
      fd[1] = -1;
   }
};

ApplianceOptions
WithFault(const std::string &rule)
{
   ApplianceOptions options;
   options.faults = {rule};
   return options;
}

class CloneSafetyTest : public ::testing::Test {
protected:
   // The options are only stored here, because the appliance starts later, in SetUp. Derived
   // fixtures pass theirs through this constructor.
   explicit CloneSafetyTest(ApplianceOptions options = {}) : options_(std::move(options)) {}
   void SetUp() override
   {
      // Must come before the environment is set, as the lock directory is cut from the journal's
      // path: /tmp/x/journal would give /tmp/x.
      appliance_ = std::make_unique<Appliance>(options_);
      // The tools' clone locks go with the appliance's temporary directory where /run/lock is not there (a test's
      // fresh /run).
      const std::string journal = appliance_->JournalFile();
      // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the test starts any thread or child
      ASSERT_EQ(setenv("XDG_RUNTIME_DIR", journal.substr(0, journal.rfind('/')).c_str(), 1), 0);
      // The success messages in the tests below expect "(3.0 MiB)", so a change of this size has
      // to change them too.
      WriteFile(Dir("src.img"), 3 * kMiB, 1);
   }

public:
   // Public because the `prepare` functions of the refusal cases are free functions that get the
   // fixture by reference.
   std::string Dir(const std::string &name) const { return appliance_->Dir("/vol1") + "/" + name; }

   /* Starts a clone that stops inside its first progress report (after the first chunk) until the test reads
    * its standard error. */
   pid_t StartHeldClone(const std::vector<std::string> &args, FullPipe &err)
   {
      // Standard output goes elsewhere, so that standard error is the one stream on which the
      // child can be held.
      int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      EXPECT_GE(devNull, 0);
      // Emptied before the start, so that a copy request found below can only come from this
      // clone.
      appliance_->ClearJournal();
      pid_t pid = SpawnTool(DataStore(args), devNull, err.fd[1]);
      close(devNull);
      // The test's own write end has to go, or reading the pipe would not reach end of file after
      // the child exits.
      err.CloseWrite();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Waiting for the journal entry rather than a fixed time shows that the clone is past its
      // checks and is copying. The deadline of 60 s keeps a clone that never gets there from
      // hanging the test.
      while (appliance_->Journal("copy").empty() && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // EXPECT and not ASSERT: the function returns a value, and the caller still needs the pid to
      // wait for the child.
      EXPECT_FALSE(appliance_->Journal("copy").empty()) << "no copy request came";
      return pid;
   }

protected:
   ApplianceOptions options_;
   std::unique_ptr<Appliance> appliance_;
};

/* ---- refused before anything is created ---- */

struct Refusal {
   // Handed to CaseName through the suite below, to name the test case.
   const char *name;
   // May be null when the common source file is all the case needs; the test then skips it.
   std::function<void(const CloneSafetyTest &)> prepare;
   std::vector<std::string> args;  // after the datastore options
   // The cases below expect 2 for a path that is relative or not under --mount, and 1 for the
   // other refusals.
   int status;
   std::string message;            // a part of standard error
   std::vector<std::string> kept;  // files of the export that stay exactly as they were
   // Names in the export that must not exist afterwards. An empty list checks nothing, and the
   // case then rests on the journal.
   std::vector<std::string> absent;
   bool noCall;  // refused before the tool calls anything
};

class RefusalTest : public CloneSafetyTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, CreatesAndChangesNothing)
{
   const Refusal &c = GetParam();
   if (c.prepare) {
      c.prepare(*this);
   }
   std::vector<std::string> before;
   for (const std::string &name : c.kept) {
      // Read after `prepare`, which may have just made the file, and before the tool runs.
      before.push_back(Contents(Dir(name)));
   }
   // From here on the journal holds the tool's calls alone, which the checks for emptiness below
   // depend on.
   appliance_->ClearJournal();
   ToolRun run = RunTool(DataStore(c.args));
   EXPECT_EQ(run.status, c.status) << run.err;
   EXPECT_EQ(run.out, "");
   EXPECT_TRUE(Has(run.err, c.message)) << run.err;
   for (size_t i = 0; i < c.kept.size(); i++) {
      EXPECT_EQ(Contents(Dir(c.kept[i])), before[i]) << c.kept[i];
   }
   for (const std::string &name : c.absent) {
      EXPECT_FALSE(Exists(Dir(name))) << name;
   }
   EXPECT_TRUE(appliance_->Journal("create").empty()) << "nothing is created";
   EXPECT_TRUE(appliance_->Journal("copy").empty()) << "nothing is copied";
   // Stricter than the two checks above: even a mount or a lookup would leave an entry and fail
   // the case.
   if (c.noCall) {
      EXPECT_TRUE(appliance_->Journal().empty()) << "refused before any call";
   }
}

void
MakeDir(const CloneSafetyTest &env)
{
   ASSERT_EQ(mkdir(env.Dir("dir").c_str(), 0755), 0);
}

void
MakeDestination(const CloneSafetyTest &env)
{
   // Size and seed both differ from those of src.img (3 MiB, seed 1), so an overwrite cannot pass
   // for the old contents.
   WriteFile(env.Dir("dst.img"), 2 * kMiB, 7);
}

void
LinkTheSource(const CloneSafetyTest &env)
{
   // Two names for one file: comparing the names cannot show that they are the same, so this case
   // allows calls to the appliance.
   ASSERT_EQ(link(env.Dir("src.img").c_str(), env.Dir("link.img").c_str()), 0);
}

// The cases pin down where each refusal is decided. "./src.img" and "x/../src.img" both reduce to
// src.img as text, so they are refused without a call although no x exists. "/mnt/ds10/dst.img"
// begins with the characters of "/mnt/ds1" but lies outside it, so a plain prefix comparison would
// wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
   Clones, RefusalTest,
   ::testing::Values(
      Refusal{"DirectorySource",
              MakeDir,
              {"clone", Host("dir"), Host("dir2")},
              1,
              "error: " + Host("dir") + " is a directory: only a regular file can be cloned",
              {},
              {"dir2"},
              false},
      Refusal{"MissingSource",
              nullptr,
              {"clone", Host("nope.img"), Host("dst.img")},
              1,
              "error: " + Host("nope.img") + ": no such file on the appliance",
              {},
              {"dst.img"},
              false},
      Refusal{"OntoItself",
              nullptr,
              {"clone", Host("src.img"), Host("src.img")},
              1,
              "error: '" + Host("src.img") + "' and '" + Host("src.img") + "' are the same file",
              {"src.img"},
              {},
              true},
      Refusal{"OntoItselfByAnotherName",
              nullptr,
              {"clone", "--force", Host("./src.img"), Host("x/../src.img")},
              1,
              "are the same file",
              {"src.img"},
              {},
              true},
      Refusal{"OntoAHardLinkOfItself",
              LinkTheSource,
              {"clone", "--force", Host("src.img"), Host("link.img")},
              1,
              "error: '" + Host("src.img") + "' and '" + Host("link.img") + "' are the same file",
              {"src.img"},
              {},
              false},
      Refusal{"ExistingDestinationWithoutForce",
              MakeDestination,
              {"clone", Host("src.img"), Host("dst.img")},
              1,
              "error: " + Host("dst.img") + " exists: a clone does not overwrite it unless --force is given",
              {"dst.img"},
              {},
              false},
      Refusal{"DryRunOntoAnExistingDestination",
              MakeDestination,
              {"clone", "--dry-run", Host("src.img"), Host("dst.img")},
              1,
              "unless --force is given",
              {"dst.img"},
              {},
              false},
      Refusal{"DirectoryDestination",
              MakeDir,
              {"clone", "--force", Host("src.img"), Host("dir")},
              1,
              "error: " + Host("dir") + " is a directory",
              {},
              {},
              false},
      Refusal{"RequireLazyWhereOnlyACopyIsOffered",
              nullptr,
              {"clone", "--require-lazy", Host("src.img"), Host("dst.img")},
              1,
              "--require-lazy: only a full copy on the appliance is offered",
              {},
              {"dst.img"},
              false},
      Refusal{"DestinationOutsideTheMount",
              nullptr,
              {"clone", Host("src.img"), "/mnt/ds10/dst.img"},
              2,
              "error: /mnt/ds10/dst.img is not under --mount /mnt/ds1\n",
              {},
              {},
              true},
      Refusal{"StatXOutsideTheMount",
              nullptr,
              {"statx", "/etc/passwd"},
              2,
              "error: /etc/passwd is not under --mount /mnt/ds1\n",
              {},
              {},
              true},
      Refusal{"ReserveOfARelativeName",
              nullptr,
              {"reserve", "disk.img"},
              2,
              "error: 'disk.img' is a relative name: give the host path under --mount /mnt/ds1 (/mnt/ds1/disk.img)",
              {},
              {},
              true}),
   zandonfs::test::CaseName<RefusalTest::ParamType>);

/* ---- what succeeds, and what it says ---- */

TEST_F(CloneSafetyTest, ForceOverwritesAndTheDryRunSaysItWould)
{
   WriteFile(Dir("dst.img"), 2 * kMiB, 7);
   const std::string before = Contents(Dir("dst.img"));
   ToolRun dry = RunTool(DataStore({"clone", "--force", "--dry-run", Host("src.img"), Host("dst.img")}));
   EXPECT_EQ(dry.status, 0) << dry.err;
   EXPECT_EQ(dry.out, "dry run: " + Host("src.img") + " can be cloned to " + Host("dst.img") +
                         ", overwriting the existing file (--force)\n");
   // The unchanged file also means that the real clone below still meets an existing destination.
   EXPECT_EQ(Contents(Dir("dst.img")), before);

   ToolRun run = RunTool(DataStore({"clone", "--force", Host("src.img"), Host("dst.img")}));
   EXPECT_EQ(run.status, 0) << run.err;
   EXPECT_EQ(run.out,
             "cloned " + Host("src.img") + " to " + Host("dst.img") + " (3.0 MiB): full copy on the appliance\n");
   // The destination held 2 MiB of other bytes and the source has 3 MiB, so equality shows that it
   // was both replaced and extended.
   EXPECT_TRUE(SameContents(Dir("dst.img"), Dir("src.img")));
}

TEST_F(CloneSafetyTest, DryRunOfANewFileSaysNothingOfOverwriting)
{
   ToolRun run = RunTool(DataStore({"clone", "--dry-run", Host("src.img"), Host("new.img")}));
   EXPECT_EQ(run.status, 0) << run.err;
   // The whole output is compared, so a stray remark on overwriting would fail here.
   EXPECT_EQ(run.out, "dry run: " + Host("src.img") + " can be cloned to " + Host("new.img") + "\n");
   EXPECT_FALSE(Exists(Dir("new.img")));
}

/* ---- which path the clone took ---- */

/* The appliance marks every file (and copies where its file system cannot share blocks): the plug-in takes its
 * lazy path whenever it is asked to. */
ApplianceOptions
MarkedEverywhere()
{
   ApplianceOptions options;
   options.lazyClone = "on";
   return options;
}

struct Path {
   const char *name;
   std::vector<std::string> flags;
   // The path expected in the output line and in the journal.
   bool lazy;
};

class ClonePathTest : public CloneSafetyTest, public ::testing::WithParamInterface<Path> {
protected:
   ClonePathTest() : CloneSafetyTest(MarkedEverywhere()) {}
};

TEST_P(ClonePathTest, TheLineNamesThePathThePluginTook)
{
   std::vector<std::string> args = {"clone"};
   // The flags go between the subcommand and the two file names.
   args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
   args.push_back(Host("src.img"));
   args.push_back(Host("dst.img"));
   appliance_->ClearJournal();
   ToolRun run = RunTool(DataStore(args));
   EXPECT_EQ(run.status, 0) << run.err;
   EXPECT_EQ(run.out, "cloned " + Host("src.img") + " to " + Host("dst.img") + " (3.0 MiB): " +
                         (GetParam().lazy ? "lazy clone (shared blocks)" : "full copy on the appliance") + "\n");
   // With `lazy` true the journal must hold a clone request and no copy; with false it is the
   // reverse. So the wording of the output is checked against what the appliance was really asked
   // to do.
   EXPECT_EQ(appliance_->Journal("clone").empty(), !GetParam().lazy) << "the appliance got one lazy-clone request";
   EXPECT_EQ(appliance_->Journal("copy").empty(), GetParam().lazy) << "or the chunks of a copy";
   EXPECT_TRUE(SameContents(Dir("dst.img"), Dir("src.img")));
}

// Plain runs against the same marked appliance, which shows that without a flag the tool makes a
// full copy even where the lazy path is offered.
INSTANTIATE_TEST_SUITE_P(Flags, ClonePathTest,
                         ::testing::Values(Path{"Lazy", {"--lazy"}, true},
                                           Path{"RequireLazy", {"--require-lazy"}, true}, Path{"Plain", {}, false}),
                         zandonfs::test::CaseName<ClonePathTest::ParamType>);

/* ---- two clones onto one destination ---- */

TEST_F(CloneSafetyTest, ASecondCloneOntoADestinationBeingWrittenIsRefused)
{
   // Different seeds give the two sources different first 64 KiB, so the final comparison can tell
   // whose data the destination holds.
   WriteSparse(Dir("a.img"), 256 * kMiB, 11);
   WriteSparse(Dir("b.img"), 256 * kMiB, 12);
   FullPipe err;
   pid_t first =
      StartHeldClone({"clone", "--skip-zeroes", "--progress-step", "1", Host("a.img"), Host("dst.img")}, err);
   // The empty string stands for a run without the flag. --force permits overwriting a finished
   // file, but must not get past a clone in progress.
   for (const char *force : {"", "--force"}) {
      std::vector<std::string> args = {"clone", Host("b.img"), Host("dst.img")};
      if (*force != '\0') {
         args.insert(args.begin() + 1, force);
      }
      // Runs to its end while the first clone is still blocked on its full pipe, so the overlap
      // does not depend on timing.
      ToolRun second = RunTool(DataStore(args));
      EXPECT_EQ(second.status, 1) << force << ": " << second.err;
      EXPECT_TRUE(Has(second.err, "another zandonfs-host on this host is cloning onto this destination"))
         << force << ": " << second.err;
   }
   // Draining the pipe lets the first clone go on, so it must come before the wait; the other way
   // round, both processes would wait for ever.
   std::string text = ReadAll(err.fd[0]);
   EXPECT_EQ(WaitTool(first), 0) << text;
   EXPECT_TRUE(SameContents(Dir("dst.img"), Dir("a.img"))) << "the result is the first clone's source";
}

TEST_F(CloneSafetyTest, TwoClonesStartedTogetherNeverBothSucceed)
{
   WriteSparse(Dir("a.img"), 256 * kMiB, 21);
   WriteSparse(Dir("b.img"), 256 * kMiB, 22);
   // Several rounds give the two processes a chance to meet at different points. The destination
   // is unlinked at the start of each, since a file left by the last round would make both clones
   // refuse.
   for (int round = 0; round < 4; round++) {
      (void)unlink(Dir("dst.img").c_str());
      int outA[2], outB[2];
      ASSERT_EQ(pipe2(outA, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(outB, O_CLOEXEC), 0);
      // Both output streams share one pipe, so the loser's message is found whichever stream it
      // uses.
      pid_t pa = SpawnTool(DataStore({"-q", "clone", Host("a.img"), Host("dst.img")}), outA[1], outA[1]);
      pid_t pb = SpawnTool(DataStore({"-q", "clone", Host("b.img"), Host("dst.img")}), outB[1], outB[1]);
      close(outA[1]);
      close(outB[1]);
      std::string textA = ReadAll(outA[0]), textB = ReadAll(outB[0]);
      close(outA[0]);
      close(outB[0]);
      int sa = WaitTool(pa), sb = WaitTool(pb);
      // Counts the successes: 2 would mean that both wrote the destination, 0 that they shut each
      // other out.
      ASSERT_EQ((sa == 0) + (sb == 0), 1) << "round " << round << ":\n" << textA << "\n" << textB;
      const std::string &loser = sa == 0 ? textB : textA;
      // Either text is right, depending on the timing: the loser meets the other clone at work, or
      // comes later and finds the file already there.
      EXPECT_TRUE(Has(loser, "another zandonfs-host on this host is cloning") || Has(loser, "exists")) << loser;
      EXPECT_TRUE(SameContents(Dir("dst.img"), Dir(sa == 0 ? "a.img" : "b.img")))
         << "round " << round << ": the winner's source";
   }
}

/* ---- the partial destination after Ctrl-C or a failing chunk ---- */

TEST_F(CloneSafetyTest, CtrlCRemovesTheDestinationItCreatedAndExits130)
{
   // Large, so that work remains after the first chunk and the signal arrives in the middle of the
   // clone.
   WriteSparse(Dir("big.img"), 1024 * kMiB, 31);
   FullPipe err;
   pid_t pid =
      StartHeldClone({"clone", "--skip-zeroes", "--progress-step", "1", Host("big.img"), Host("copy.img")}, err);
   // Sent while the child is still blocked; draining the pipe first could let the clone finish
   // before the signal.
   ASSERT_EQ(kill(pid, SIGINT), 0);
   std::string text = ReadAll(err.fd[0]);
   // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
   EXPECT_EQ(WaitTool(pid), 130) << text;
   // The text starts with the filler dots of the pipe and may hold progress output; the leading
   // newline requires the error to start on a line of its own.
   EXPECT_TRUE(Has(text, "\nerror: VIX_E_CANCELLED (10): clone of")) << text;
   EXPECT_TRUE(Has(text, "removed " + Host("copy.img") + ", which this clone had created: it was not complete"))
      << text;
   EXPECT_FALSE(Exists(Dir("copy.img"))) << "no partial file";
}

class FailingChunkTest : public CloneSafetyTest {
protected:
   // The injected NFS status for a full disk must reach the user as VIX_E_DISK_FULL.
   FailingChunkTest() : CloneSafetyTest(WithFault("copy#2=status=NFSERR_NOSPC")) {}
};

TEST_F(FailingChunkTest, RemovesTheDestinationItCreated)
{
   WriteSparse(Dir("big.img"), 384 * kMiB, 41);
   ToolRun run = RunTool(DataStore({"clone", Host("big.img"), Host("new.img")}));
   EXPECT_EQ(run.status, 1) << run.err;
   EXPECT_TRUE(Has(run.err, "\nerror: VIX_E_DISK_FULL")) << run.err;
   // The message and the check on disk belong together: the tool must say that it removed the
   // file, and the file must really be gone.
   EXPECT_TRUE(Has(run.err, "removed " + Host("new.img") + ", which this clone had created: it was not complete"))
      << run.err;
   EXPECT_FALSE(Exists(Dir("new.img"))) << "no partial file";
}

class FailingFirstChunkTest : public CloneSafetyTest {
protected:
   // The rule names the file by its path on the appliance (/vol1/old.img), not by the host path
   // given to the tool.
   FailingFirstChunkTest() : CloneSafetyTest(WithFault("copy@/vol1/old.img=status=NFSERR_NOSPC")) {}
};

TEST_F(FailingFirstChunkTest, AnExistingDestinationIsKeptAndSaidToBePartlyOverwritten)
{
   // Made before the clone, which is what sets this case apart from the one above: the file is not
   // the clone's own, so a failure must not remove it.
   WriteFile(Dir("old.img"), kMiB, 42);
   ToolRun run = RunTool(DataStore({"clone", "--force", Host("src.img"), Host("old.img")}));
   EXPECT_EQ(run.status, 1) << run.err;
   EXPECT_FALSE(Has(run.err, "removed")) << run.err;
   EXPECT_TRUE(Has(run.err, "note: " + Host("old.img") + " existed before the clone and was being overwritten"))
      << run.err;
   // Only its existence is checked, since the contents may be partly overwritten by then.
   EXPECT_TRUE(Exists(Dir("old.img"))) << "a file that existed before is never removed";
}

/* ---- a refused mount ---- */

class RefusedMountTest : public CloneSafetyTest, public ::testing::WithParamInterface<const char *> {
protected:
   // The same 13 comes back in the message expected below, as "permission denied (13)".
   RefusedMountTest() : CloneSafetyTest(WithFault("mnt=status=13")) {}
};

TEST_P(RefusedMountTest, NamesTheRefusalAndTheDoctor)
{
   std::vector<std::string> args = {GetParam(), Host("src.img")};
   // Compared as a string, because == on two const char pointers would compare addresses. clone
   // needs a second file name, statx takes one.
   if (std::string(GetParam()) == "clone") {
      args.push_back(Host("dst.img"));
   }
   ToolRun run = RunTool(DataStore(args));
   EXPECT_EQ(run.status, 1) << run.err;
   EXPECT_TRUE(Has(run.err, "the appliance refused the mount of /vol1 (MOUNT answered permission denied (13))"))
      << run.err;
   // The advice has to repeat the datastore options as DataStore passed them, so that the command
   // can be run as printed.
   EXPECT_TRUE(Has(run.err, "`zandonfs-host --appliance 127.0.0.1 --export /vol1 --mount /mnt/ds1 doctor`")) << run.err;
   EXPECT_FALSE(Exists(Dir("dst.img")));
}

// Without a name generator the cases are numbered: 0 is statx, 1 is clone.
INSTANTIATE_TEST_SUITE_P(Commands, RefusedMountTest, ::testing::Values("statx", "clone"));

/* ---- quiet ---- */

TEST_F(CloneSafetyTest, QuietSilencesTheProgressMeter)
{
   WriteSparse(Dir("big.img"), 300 * kMiB, 51);
   // Each run gets a destination of its own, so neither meets an existing file and --force is not
   // needed.
   ToolRun loud = RunTool(DataStore({"clone", "--progress-step", "1", Host("big.img"), Host("loud.img")}));
   ToolRun quiet = RunTool(DataStore({"-q", "clone", "--progress-step", "1", Host("big.img"), Host("quiet.img")}));
   EXPECT_EQ(loud.status, 0) << loud.err;
   // The control for the check below: if the meter printed nothing here either, an empty standard
   // error under -q would prove nothing.
   EXPECT_NE(loud.err, "") << "the meter shows without -q";
   EXPECT_EQ(quiet.status, 0) << quiet.err;
   EXPECT_EQ(quiet.err, "");
   // Silence must not come from a clone that did no work, so the result is compared as well.
   EXPECT_TRUE(SameContents(Dir("quiet.img"), Dir("big.img")));
}

}  // namespace
}  // namespace zandonfs::host::test
