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
};

/* Procedures the plug-in never calls. */
const ProcedureCase kOutside[] = {
   {"NfsNumberBetweenTheStandardAndTheExtensions", NFS_PROGRAM, NFS_VERSION, 18},
   {"NfsNumberAfterTheExtensions", NFS_PROGRAM, NFS_VERSION, 33},
   {"NfsVersion3Getattr", NFS_PROGRAM, 3, NFSPROC_GETATTR},
   {"MountVersion3Mnt", MOUNTPROG, 3, MOUNTPROC_MNT},
   {"PortmapNull", PMAPPROG, PMAPVERS, PMAPPROC_NULL},
   {"RpcbindVersion3Getaddr", PMAPPROG, 3, 3},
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

// ---------------------------------------------------------------------------
// The estimator.

constexpr TimerClass kRead = TimerClass::kNfsRead;
constexpr TimerClass kWrite = TimerClass::kNfsWrite;
constexpr TimerClass kGetattr = TimerClass::kNfsGetattr;

struct Trip {
   TimerClass timer;
   int64_t micros;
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
};

class Estimator : public testing::TestWithParam<EstimateCase> {};

TEST_P(Estimator, GivesTheFirstInterval)
{
   const EstimateCase &c = GetParam();
   transport::RoundTrips rtt;
   for (const Trip &trip : c.trips) {
      rtt.Sample(trip.timer, trip.micros);
   }
   EXPECT_EQ(c.firstInterval, rtt.FirstInterval(c.asked));
}

INSTANTIATE_TEST_SUITE_P(Table, Estimator, testing::ValuesIn(kEstimateCases), CaseName<EstimateCase>);

}  // namespace
