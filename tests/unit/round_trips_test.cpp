/*
 * The retransmission timers: which procedure reads and feeds which estimate,
 * and the first interval the estimator gives after given round trips.
 */
#include <stdint.h>

#include <ostream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "mount.h"
#include "nfs_prot.h"
#include "round_trips.h"

namespace {

namespace transport = zando::transport;
using transport::TimerClass;
using zandonfs::test::CaseName;

// ---------------------------------------------------------------------------
// The procedure table.

struct ProcedureCase {
   const char *name;
   rpcprog_t prog;
   rpcvers_t vers;
   rpcproc_t proc;
};

void
PrintTo(const ProcedureCase &c, std::ostream *os)
{
   *os << c.name;
}

/* Every procedure the plug-in calls through its own client. */
const ProcedureCase kCalled[] = {
   {"NfsNull", NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL},
   {"NfsGetattr", NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR},
   {"NfsSetattr", NFS_PROGRAM, NFS_VERSION, NFSPROC_SETATTR},
   {"NfsRoot", NFS_PROGRAM, NFS_VERSION, NFSPROC_ROOT},
   {"NfsLookup", NFS_PROGRAM, NFS_VERSION, NFSPROC_LOOKUP},
   {"NfsReadlink", NFS_PROGRAM, NFS_VERSION, NFSPROC_READLINK},
   {"NfsRead", NFS_PROGRAM, NFS_VERSION, NFSPROC_READ},
   {"NfsWritecache", NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITECACHE},
   {"NfsWrite", NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITE},
   {"NfsCreate", NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE},
   {"NfsRemove", NFS_PROGRAM, NFS_VERSION, NFSPROC_REMOVE},
   {"NfsRename", NFS_PROGRAM, NFS_VERSION, NFSPROC_RENAME},
   {"NfsLink", NFS_PROGRAM, NFS_VERSION, NFSPROC_LINK},
   {"NfsSymlink", NFS_PROGRAM, NFS_VERSION, NFSPROC_SYMLINK},
   {"NfsMkdir", NFS_PROGRAM, NFS_VERSION, NFSPROC_MKDIR},
   {"NfsRmdir", NFS_PROGRAM, NFS_VERSION, NFSPROC_RMDIR},
   {"NfsReaddir", NFS_PROGRAM, NFS_VERSION, NFSPROC_READDIR},
   {"NfsStatfs", NFS_PROGRAM, NFS_VERSION, NFSPROC_STATFS},
   {"NfsWriteZero", NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITEZERO},
   {"NfsXLookup", NFS_PROGRAM, NFS_VERSION, NFSPROC_XLOOKUP},
   {"NfsZandoCopy", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY},
   {"NfsZandoSupport", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOSUPPORT},
   {"NfsZandoClone", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCLONE},
   {"MountNull", MOUNTPROG, MOUNTVERS, MOUNTPROC_NULL},
   {"MountMnt", MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT},
   {"MountDump", MOUNTPROG, MOUNTVERS, MOUNTPROC_DUMP},
   {"MountUmnt", MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNT},
   {"MountUmntall", MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNTALL},
   {"MountExport", MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORT},
   {"MountExportall", MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORTALL},
   {"PortmapGetport", PMAPPROG, PMAPVERS, PMAPPROC_GETPORT},
   {"RpcbindVersion3Getaddr", PMAPPROG, 3, 3},
   {"RpcbindVersion4Getaddr", PMAPPROG, 4, 3},
};

/* Procedures the plug-in never calls. */
const ProcedureCase kOutside[] = {
   {"NfsNumberBetweenTheStandardAndTheExtensions", NFS_PROGRAM, NFS_VERSION, 18},
   {"NfsNumberAfterTheExtensions", NFS_PROGRAM, NFS_VERSION, 33},
   {"NfsVersion3Getattr", NFS_PROGRAM, 3, NFSPROC_GETATTR},
   {"MountVersion3Mnt", MOUNTPROG, 3, MOUNTPROC_MNT},
   {"PortmapNull", PMAPPROG, PMAPVERS, PMAPPROC_NULL},
   {"RpcbindVersion4Dump", PMAPPROG, 4, 4},
   {"AnotherProgram", 200000, 1, 1},
};

class ProcedureCalled : public testing::TestWithParam<ProcedureCase> {};

TEST_P(ProcedureCalled, IsInTheTable)
{
   const ProcedureCase &c = GetParam();
   EXPECT_NE(TimerClass::kOther, transport::TimerClassOf(c.prog, c.vers, c.proc));
}

INSTANTIATE_TEST_SUITE_P(Table, ProcedureCalled, testing::ValuesIn(kCalled), CaseName<ProcedureCase>);

TEST(ProcedureTable, NoTwoCalledProceduresShareAClass)
{
   // None of them starts from another's round trips.
   std::set<TimerClass> classes;
   for (const ProcedureCase &c : kCalled) {
      EXPECT_TRUE(classes.insert(transport::TimerClassOf(c.prog, c.vers, c.proc)).second) << c.name;
   }
}

TEST(ProcedureTable, EachRowIsFoundUnderItsOwnProcedure)
{
   size_t count = 0;
   const transport::ProcedureTimer *rows = transport::ProcedureTimers(&count);
   EXPECT_EQ(count, transport::kTimerClasses - 1);  // a row for every class but kOther
   for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(rows[i].timer, transport::TimerClassOf(rows[i].prog, rows[i].vers, rows[i].proc)) << rows[i].name;
   }
}

class ProcedureOutside : public testing::TestWithParam<ProcedureCase> {};

TEST_P(ProcedureOutside, SharesTheOtherClass)
{
   const ProcedureCase &c = GetParam();
   EXPECT_EQ(TimerClass::kOther, transport::TimerClassOf(c.prog, c.vers, c.proc));
}

INSTANTIATE_TEST_SUITE_P(Table, ProcedureOutside, testing::ValuesIn(kOutside), CaseName<ProcedureCase>);

struct KindCase {
   const char *name;
   rpcprog_t prog;
   rpcvers_t vers;
   rpcproc_t proc;
   transport::TimerKind kind;
};

void
PrintTo(const KindCase &c, std::ostream *os)
{
   *os << c.name;
}

constexpr transport::TimerKind kEstimated = transport::TimerKind::kEstimated;
constexpr transport::TimerKind kFixed = transport::TimerKind::kFixed;

/* The quick procedures that change nothing on the round trips; those that change state on the fixed interval. */
const KindCase kKinds[] = {
   {"NfsNull", NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, kEstimated},
   {"NfsGetattr", NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, kEstimated},
   {"NfsLookup", NFS_PROGRAM, NFS_VERSION, NFSPROC_LOOKUP, kEstimated},
   {"NfsRead", NFS_PROGRAM, NFS_VERSION, NFSPROC_READ, kEstimated},
   {"NfsReaddir", NFS_PROGRAM, NFS_VERSION, NFSPROC_READDIR, kEstimated},
   {"NfsXLookup", NFS_PROGRAM, NFS_VERSION, NFSPROC_XLOOKUP, kEstimated},
   {"NfsZandoSupport", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOSUPPORT, kEstimated},
   {"MountNull", MOUNTPROG, MOUNTVERS, MOUNTPROC_NULL, kEstimated},
   {"MountExport", MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORT, kEstimated},
   {"PortmapGetport", PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, kEstimated},
   {"RpcbindVersion4Getaddr", PMAPPROG, 4, 3, kEstimated},
   {"NfsSetattr", NFS_PROGRAM, NFS_VERSION, NFSPROC_SETATTR, kFixed},
   {"NfsCreate", NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, kFixed},
   {"NfsRemove", NFS_PROGRAM, NFS_VERSION, NFSPROC_REMOVE, kFixed},
   {"NfsRename", NFS_PROGRAM, NFS_VERSION, NFSPROC_RENAME, kFixed},
   {"NfsLink", NFS_PROGRAM, NFS_VERSION, NFSPROC_LINK, kFixed},
   {"NfsSymlink", NFS_PROGRAM, NFS_VERSION, NFSPROC_SYMLINK, kFixed},
   {"NfsMkdir", NFS_PROGRAM, NFS_VERSION, NFSPROC_MKDIR, kFixed},
   {"NfsRmdir", NFS_PROGRAM, NFS_VERSION, NFSPROC_RMDIR, kFixed},
   {"NfsWriteZero", NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITEZERO, kFixed},
   {"NfsZandoCopy", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, kFixed},
   {"NfsZandoClone", NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCLONE, kFixed},
   {"MountMnt", MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, kFixed},
   {"MountUmnt", MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNT, kFixed},
};

class ProcedureKind : public testing::TestWithParam<KindCase> {};

TEST_P(ProcedureKind, SetsHowItsFirstIntervalIsChosen)
{
   const KindCase &c = GetParam();
   EXPECT_EQ(c.kind, transport::TimerKindOf(transport::TimerClassOf(c.prog, c.vers, c.proc)));
}

INSTANTIATE_TEST_SUITE_P(Table, ProcedureKind, testing::ValuesIn(kKinds), CaseName<KindCase>);

// ---------------------------------------------------------------------------
// The estimator.

constexpr TimerClass kRead = TimerClass::kNfsRead;
constexpr TimerClass kWrite = TimerClass::kNfsWrite;
constexpr TimerClass kGetattr = TimerClass::kNfsGetattr;

constexpr TimerClass kCreate = TimerClass::kNfsCreate;

/* What the estimator is told of one call: a round trip of a call sent once, or the interval a resent call ended with. */
struct Trip {
   TimerClass timer;
   int64_t micros;
   bool resent = false;
};

struct EstimateCase {
   const char *name;
   std::vector<Trip> trips;  // in the order measured
   TimerClass asked;
   int64_t firstInterval;
};

void
PrintTo(const EstimateCase &c, std::ostream *os)
{
   *os << c.name;
}

const EstimateCase kEstimateCases[] = {
   {"NothingMeasured", {}, kRead, transport::kFirstInterval},
   // The trip plus two deviations of half of it (four would give 600000).
   {"OneTrip", {{kRead, 200000}}, kRead, 200000 + 2 * 100000},
   // Each equal trip takes a quarter off the deviation: 150000, 112500, 84375.
   {"EqualTrips", {{kRead, 300000}, {kRead, 300000}, {kRead, 300000}}, kRead, 300000 + 2 * 84375},
   // The mean moves an eighth of the error (225000), the deviation a quarter of the way to its size (125000).
   {"ASlowerTrip", {{kRead, 200000}, {kRead, 400000}}, kRead, 225000 + 2 * 125000},
   // A trip faster by 200000 keeps the deviation at 200000, as a slower one would; taken signed it would halve.
   {"AFasterTrip", {{kRead, 400000}, {kRead, 200000}}, kRead, 375000 + 2 * 200000},
   {"AQuickServerGetsTheFloor", {{kRead, 10000}}, kRead, transport::kMinInterval},
   {"ASlowServerGetsTheCap", {{kRead, 800000}}, kRead, transport::kMaxInterval},
   // Beyond what the 32-bit estimates hold: counted as the largest trip they take, not wrapped round.
   {"ATripBeyondTheStore", {{kRead, int64_t{5000000000}}}, kRead, transport::kMaxInterval},
   {"AnUnmeasuredClassStartsFromAnother", {{kRead, 200000}}, kWrite, 200000 + 2 * 100000},
   // The interval last derived, as given (floored), whichever class gave it.
   {"AnUnmeasuredClassStartsFromTheLatest", {{kRead, 200000}, {kGetattr, 10000}}, kWrite, transport::kMinInterval},
   {"AMeasuredClassKeepsItsOwn", {{kRead, 200000}, {kGetattr, 10000}}, kRead, 200000 + 2 * 100000},
   // Karn's rule: a resent call gives no round trip; the interval it backed off to is the class's next first one.
   {"AResentCallLeavesItsIntervalToTheClass", {{kRead, 200000}, {kRead, 800000, true}}, kRead, 800000},
   {"TheBackedOffIntervalStaysUntilACleanTrip",
    {{kRead, 200000}, {kRead, 800000, true}, {kRead, 1600000, true}},
    kRead,
    1600000},
   // The clean trip ends the back-off and is measured: two equal trips, 200000 and two deviations of 75000.
   {"ACleanTripEndsTheBackOff", {{kRead, 200000}, {kRead, 800000, true}, {kRead, 200000}}, kRead, 200000 + 2 * 75000},
   {"ABackOffIsTheClasssOwn", {{kRead, 200000}, {kRead, 800000, true}}, kGetattr, 200000 + 2 * 100000},
   {"ABackOffIsCapped", {{kRead, int64_t{60000000}, true}}, kRead, transport::kMaxBackoff},
   // The procedures that change state start from the fixed interval, whatever the round trips of others.
   {"AFixedClassStartsFromTheFixedInterval", {}, kCreate, transport::kFixedInterval},
   {"AFixedClassIsNotMovedByRoundTrips", {{kRead, 10000}, {kCreate, 3000000}}, kCreate, transport::kFixedInterval},
   {"AFixedClassBacksOff", {{kCreate, 2000000, true}}, kCreate, 2000000},
   {"AFixedClassComesBackAfterACleanCall",
    {{kCreate, 2000000, true}, {kCreate, 5000}},
    kCreate,
    transport::kFixedInterval},
   // A fixed class's trips are the appliance's work, not the network's: nothing is derived from them.
   {"AFixedClassTeachesNothing", {{kCreate, 300000}}, kRead, transport::kFirstInterval},
};

class Estimator : public testing::TestWithParam<EstimateCase> {};

TEST_P(Estimator, GivesTheFirstInterval)
{
   const EstimateCase &c = GetParam();
   transport::RoundTrips rtt;
   for (const Trip &trip : c.trips) {
      if (trip.resent) {
         rtt.BackOff(trip.timer, trip.micros);
      } else {
         rtt.Sample(trip.timer, trip.micros);
      }
   }
   EXPECT_EQ(c.firstInterval, rtt.FirstInterval(c.asked));
}

INSTANTIATE_TEST_SUITE_P(Table, Estimator, testing::ValuesIn(kEstimateCases), CaseName<EstimateCase>);

TEST(Estimator, ANewOneLearnsWhatAnotherMeasuredAndKeepsWhatItMeasuredItself)
{
   transport::RoundTrips known;
   known.Sample(kRead, 200000);
   known.Sample(kGetattr, 300000);
   transport::RoundTrips fresh;
   fresh.Sample(kGetattr, 10000);
   fresh.LearnFrom(known);
   EXPECT_EQ(fresh.FirstInterval(kRead), 200000 + 2 * 100000);
   EXPECT_EQ(fresh.FirstInterval(kGetattr), transport::kMinInterval);
   // The latest interval is its own (the 10000 trip's floor), not the other's.
   EXPECT_EQ(fresh.FirstInterval(kWrite), transport::kMinInterval);
   transport::RoundTrips empty;
   empty.LearnFrom(known);
   EXPECT_EQ(empty.FirstInterval(kWrite), 300000 + 2 * 150000) << "the other's latest, for a class neither measured";
}

struct GrowthCase {
   const char *name;
   int64_t interval;
   int64_t next;
};

void
PrintTo(const GrowthCase &c, std::ostream *os)
{
   *os << c.name;
}

// Each resend waits a quarter longer than the one before.
const GrowthCase kGrowthCases[] = {
   {"TheFloorGrowsByAQuarter", transport::kMinInterval, transport::kMinInterval * 5 / 4},
   {"TheFixedIntervalGrowsByAQuarter", transport::kFixedInterval, transport::kFixedInterval * 5 / 4},
   {"UpToTheCap", transport::kMaxBackoff * 9 / 10, transport::kMaxBackoff},
   {"TheCapStays", transport::kMaxBackoff, transport::kMaxBackoff},
};

class Growth : public testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, OfTheIntervalOnEachResend)
{
   EXPECT_EQ(GetParam().next, transport::NextInterval(GetParam().interval));
}

INSTANTIATE_TEST_SUITE_P(Table, Growth, testing::ValuesIn(kGrowthCases), CaseName<GrowthCase>);

}  // namespace
