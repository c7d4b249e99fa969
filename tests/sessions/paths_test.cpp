/*
 * Path resolution and creation as the primitives drive it: CLONEFILE's
 * destination (GUARDED, DRYRUN, a missing directory, creation with the
 * source's mode and owner) and a walk that fails half-way.
 */
#include "session_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zandonfs::test {
namespace {

const uint32 kGuarded = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
const uint32 kDryRun = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;

// Uses lstat, so a symbolic link counts as existing even when its target does not. Any lstat error
// reads as absent.
bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

class PathsTest : public SessionTest {
protected:
   // The appliance must run before root_ can be asked for, and the files must be there before the
   // session is used. Clearing the log and the journal comes last, so that LookupNames and Logs
   // hold only the lookups and lines of the test's own request.
   void SetUp() override
   {
      SessionTest::SetUp();
      StartAppliance(Options());
      root_ = App().Dir("/vol1");
      WriteFile(root_ + "/src", std::string(3000, 's'));
      WriteFile(root_ + "/existing", "keep me");
      mkdir((root_ + "/dir").c_str(), 0755);
      id_ = Open();
      ASSERT_NE(id_, 0u);
      LogRecorder::Clear();
      App().ClearJournal();
   }
   // Called from SetUp, when the object is fully constructed, so an override in a derived fixture
   // takes effect before the appliance starts.
   virtual ApplianceOptions Options() { return {}; }

   // The source is "src" in every call, so its lookup comes first in the journal, ahead of the
   // destination's components.
   VixError Clone(const std::string &dst, uint32 flags)
   {
      return host_->Clone(id_, HostName("src"), HostName(dst), flags);
   }

   std::string root_;
   SessionID id_ = 0;
};

/* A destination that must not be created, and how the walk must end. */
struct RefusedDestination {
   const char *name;
   std::string dst;
   uint32 flags;
   VixError expected;
   std::vector<std::string> lines;  // the lines after the destination's lookups
};

// The logged NFS value tells two kinds of refusal apart: NFS=0 where the lookup succeeded and the
// guarded flag made the plug-in refuse, NFS=2 where the appliance did not find "nodir". A dry run
// changes neither outcome; on a missing file in a present directory it gives VIX_OK.
std::vector<RefusedDestination>
RefusedDestinations()
{
   return {
      {"GuardedOnExisting",
       "existing",
       kGuarded,
       VIX_E_FILE_ALREADY_EXISTS,
       {"ZandolinNasPlugin: The file 'existing' already exists but the GUARDED flag is set.\n",
        "ZandolinNasPlugin: Failed to lookup FD for existing (create=TRUE, guarded=TRUE). Error 12 (RPC=0 NFS=0). \n"}},
      {"GuardedDryRunOnExisting",
       "existing",
       kGuarded | kDryRun,
       VIX_E_FILE_ALREADY_EXISTS,
       {"ZandolinNasPlugin: The file 'existing' already exists but the GUARDED flag is set.\n",
        "ZandolinNasPlugin: Failed to lookup FD for existing (create=TRUE, guarded=TRUE). Error 12 (RPC=0 NFS=0). \n"}},
      {"DryRunOnMissing", "missing", kDryRun, VIX_OK, {}},
      {"DryRunInADirectory", "dir/missing", kDryRun, VIX_OK, {}},
      {"MissingDirectoryOnTheWay",
       "nodir/dst",
       0,
       VIX_E_FILE_NOT_FOUND,
       {"ZandolinNasPlugin: Failed to lookup FD for nodir/dst (create=TRUE, guarded=FALSE). Error 4 (RPC=0 NFS=2). "
        "\n"}},
      {"MissingDirectoryDryRun",
       "nodir/dst",
       kDryRun,
       VIX_E_FILE_NOT_FOUND,
       {"ZandolinNasPlugin: Failed to lookup FD for nodir/dst (create=TRUE, guarded=FALSE). Error 4 (RPC=0 NFS=2). "
        "\n"}},
      {"MissingDirectoryGuarded",
       "nodir/dst",
       kGuarded,
       VIX_E_FILE_NOT_FOUND,
       {"ZandolinNasPlugin: Failed to lookup FD for nodir/dst (create=TRUE, guarded=TRUE). Error 4 (RPC=0 NFS=2). \n"}},
   };
}

class RefusedDestinationTest : public PathsTest, public ::testing::WithParamInterface<RefusedDestination> {};

TEST_P(RefusedDestinationTest, CreatesNothing)
{
   const RefusedDestination &c = GetParam();
   EXPECT_EQ(Clone(c.dst, c.flags), c.expected) << LogRecorder::Dump();

   EXPECT_TRUE(Requests("create").empty()) << "nothing may be created";
   EXPECT_TRUE(Requests("copy").empty());
   EXPECT_TRUE(Requests("clone").empty());
   // "existing" is there from SetUp on; the other destinations must still be absent afterwards.
   if (c.dst != "existing") {
      EXPECT_FALSE(Exists(root_ + "/" + c.dst));
   }
   EXPECT_EQ(StatOf(root_ + "/existing").st_size, 7) << "an existing destination keeps its contents";
   // The walk's lines end the log: after the source's and the destination's lookups.
   auto logs = LogRecorder::Logs();
   // Fatal, because the subtraction below would otherwise step in front of the first line.
   ASSERT_GE(logs.size(), c.lines.size());
   // With no expected lines the tail is empty too, so the successful dry runs are judged by
   // status, requests and files alone.
   std::vector<std::string> tail(logs.end() - static_cast<long>(c.lines.size()), logs.end());
   EXPECT_EQ(tail, c.lines) << LogRecorder::Dump();
   if (!c.lines.empty()) {
      // A lookup logs the mount point and then a file size, so the pair stands right before the
      // tail. With 8 lines and a tail of 2, the tail is at 6 and 7, the size at 5 and the mount
      // point at 4.
      EXPECT_EQ(logs[logs.size() - c.lines.size() - 2], "ZandolinNasPlugin: remote mount point:/vol1\n");
   }
}

INSTANTIATE_TEST_SUITE_P(Destinations, RefusedDestinationTest, ::testing::ValuesIn(RefusedDestinations()),
                         [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(PathsTest, AMissingDestinationIsCreatedWithTheSourcesModeAndOwner)
{
   ASSERT_EQ(chmod((root_ + "/src").c_str(), 0640), 0);
   // Giving a file to another user needs privilege on Linux; the ASSERT stops the test here when
   // it runs without it.
   ASSERT_EQ(chown((root_ + "/src").c_str(), 1234, 2345), 0);
   Clone("dir/new", 0);  // only the creation is looked at here, not the copy

   ASSERT_EQ(Requests("create").size(), 1u) << LogRecorder::Dump();
   ASSERT_TRUE(Exists(root_ + "/dir/new"));
   struct stat st = StatOf(root_ + "/dir/new");
   EXPECT_TRUE(S_ISREG(st.st_mode));
   // The mask drops the file type bits: a regular file's 0100640 becomes 0640. WriteFile asks for
   // 0644, so 0640 can only come from the chmod above.
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   EXPECT_EQ(st.st_uid, 1234u);
   EXPECT_EQ(st.st_gid, 2345u);
   // The lookup after CREATE gives no lines of its own; the walk's last lookup was the failing one.
   std::vector<std::string> names = LookupNames();
   // "src" is the source, "dir" the directory on the way, the first "new" the lookup that finds
   // nothing, and the second the one sent after the create.
   std::vector<std::string> expected = {"src", "dir", "new", "new"};
   EXPECT_EQ(names, expected);
}

TEST_F(PathsTest, AnExistingDestinationWithoutGuardedIsNotCreatedAgain)
{
   Clone("existing", 0);
   EXPECT_TRUE(Requests("create").empty());
}

/* A lookup fails half-way: xlookup of "b" answers NFSERR_IO. */
class MidWalkFailure : public PathsTest {
protected:
   // The fault is tied to the name "b", so lookups of "src" and "a" still succeed and the walk
   // fails only at its second component.
   ApplianceOptions Options() override
   {
      ApplianceOptions options;
      options.faults = {"xlookup@b=status=NFSERR_IO"};
      return options;
   }
   // The tree is added after the base SetUp because root_ is set there.
   void SetUp() override
   {
      PathsTest::SetUp();
      mkdir((root_ + "/a").c_str(), 0755);
      mkdir((root_ + "/a/b").c_str(), 0755);
      WriteFile(root_ + "/a/b/c", std::string(100, 'c'));
   }
};

TEST_F(MidWalkFailure, StopsAtTheFailingComponentAndPrintsTheSizeBeforeIt)
{
   // A directory's size depends on the file system beneath the export, so it is read from disk,
   // not written as a constant.
   const std::string sizeOfA = std::to_string(StatOf(root_ + "/a").st_size);
   PluginHost::StatX r = host_->Stat(id_, HostName("a/b/c"));
   EXPECT_EQ(r.status, VIX_E_FILE_ERROR);
   // The first pair belongs to "a". The second belongs to the failed lookup of "b", which brought
   // no size, so the size of "a" is printed again; "c" gets no pair because the walk has ended.
   std::vector<std::string> expected = {
      "ZandolinNasPlugin: request for stats of '" + HostName("a/b/c") + "' \n",
      "ZandolinNasPlugin: remote mount point:/vol1\n",
      "ZandolinNasPlugin: file size:" + sizeOfA + "\n",
      "ZandolinNasPlugin: remote mount point:/vol1\n",
      "ZandolinNasPlugin: file size:" + sizeOfA + "\n",
      "ZandolinNasPlugin: Failed to lookup FD for a/b/c (create=FALSE, guarded=FALSE). Error 7 (RPC=0 NFS=5). \n",
   };
   EXPECT_EQ(LogRecorder::Logs(), expected);
   std::vector<std::string> lookups = {"a", "b"};
   EXPECT_EQ(LookupNames(), lookups) << "nothing is sent after the failing lookup";
   auto sent = Requests("xlookup");
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(sent[1].at("status"), 5);
}

// The source and "a" resolve, then "b" answers status 5, so the walk never reaches "new", the only
// component a create could be sent for.
TEST_F(MidWalkFailure, ADestinationWalkFailingHalfWayCreatesNothing)
{
   EXPECT_EQ(Clone("a/b/new", 0), VIX_E_FILE_ERROR);
   EXPECT_TRUE(Requests("create").empty());
   EXPECT_FALSE(Exists(root_ + "/a/b/new"));
   EXPECT_TRUE(LogRecorder::HasLog(
      "ZandolinNasPlugin: Failed to lookup FD for a/b/new (create=TRUE, guarded=FALSE). Error 7 (RPC=0 NFS=5). \n"))
      << LogRecorder::Dump();
}

}  // namespace
}  // namespace zandonfs::test
