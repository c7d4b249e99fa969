/*
 * The procedure table and the round-trip estimator (see round_trips.h).
 */
#include "round_trips.h"

#include "mount.h"
#include "nfs_prot.h"

namespace zando::transport {
namespace {

/*
 * One row per procedure the plug-in may call through its clients: every
 * procedure of NFS version 2 (with the offload extensions) and of MOUNT
 * version 1, and the rpcbind queries of client creation (version 4 and 3
 * GETADDR, portmap version 2 GETPORT).  The kinds follow fs/nfs/nfs2xdr.c,
 * where READ, WRITE, READDIR and the lookups and attributes are timed from
 * their round trips and the rest (timer 0) from the fixed initial timeout.
 */
constexpr ProcedureTimer kTable[] = {
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, TimerClass::kNfsNull, TimerKind::kEstimated, "NFSPROC_NULL"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, TimerClass::kNfsGetattr, TimerKind::kEstimated, "NFSPROC_GETATTR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_SETATTR, TimerClass::kNfsSetattr, TimerKind::kFixed, "NFSPROC_SETATTR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ROOT, TimerClass::kNfsRoot, TimerKind::kEstimated, "NFSPROC_ROOT"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_LOOKUP, TimerClass::kNfsLookup, TimerKind::kEstimated, "NFSPROC_LOOKUP"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READLINK, TimerClass::kNfsReadlink, TimerKind::kEstimated, "NFSPROC_READLINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READ, TimerClass::kNfsRead, TimerKind::kEstimated, "NFSPROC_READ"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITECACHE, TimerClass::kNfsWritecache, TimerKind::kEstimated,
    "NFSPROC_WRITECACHE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITE, TimerClass::kNfsWrite, TimerKind::kEstimated, "NFSPROC_WRITE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, TimerClass::kNfsCreate, TimerKind::kFixed, "NFSPROC_CREATE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_REMOVE, TimerClass::kNfsRemove, TimerKind::kFixed, "NFSPROC_REMOVE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_RENAME, TimerClass::kNfsRename, TimerKind::kFixed, "NFSPROC_RENAME"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_LINK, TimerClass::kNfsLink, TimerKind::kFixed, "NFSPROC_LINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_SYMLINK, TimerClass::kNfsSymlink, TimerKind::kFixed, "NFSPROC_SYMLINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_MKDIR, TimerClass::kNfsMkdir, TimerKind::kFixed, "NFSPROC_MKDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_RMDIR, TimerClass::kNfsRmdir, TimerKind::kFixed, "NFSPROC_RMDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READDIR, TimerClass::kNfsReaddir, TimerKind::kEstimated, "NFSPROC_READDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_STATFS, TimerClass::kNfsStatfs, TimerKind::kEstimated, "NFSPROC_STATFS"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITEZERO, TimerClass::kNfsWriteZero, TimerKind::kFixed, "NFSPROC_WRITEZERO"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_XLOOKUP, TimerClass::kNfsXLookup, TimerKind::kEstimated, "NFSPROC_XLOOKUP"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, TimerClass::kNfsZandoCopy, TimerKind::kFixed, "NFSPROC_ZANDOCOPY"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOSUPPORT, TimerClass::kNfsZandoSupport, TimerKind::kEstimated,
    "NFSPROC_ZANDOSUPPORT"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCLONE, TimerClass::kNfsZandoClone, TimerKind::kFixed, "NFSPROC_ZANDOCLONE"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_NULL, TimerClass::kMountNull, TimerKind::kEstimated, "MOUNTPROC_NULL"},
   // MNT enters the client in the appliance's list of mounts: as the kernel's mount client, a fixed first interval.
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, TimerClass::kMountMnt, TimerKind::kFixed, "MOUNTPROC_MNT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_DUMP, TimerClass::kMountDump, TimerKind::kEstimated, "MOUNTPROC_DUMP"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNT, TimerClass::kMountUmnt, TimerKind::kFixed, "MOUNTPROC_UMNT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNTALL, TimerClass::kMountUmntall, TimerKind::kFixed, "MOUNTPROC_UMNTALL"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORT, TimerClass::kMountExport, TimerKind::kEstimated, "MOUNTPROC_EXPORT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORTALL, TimerClass::kMountExportall, TimerKind::kEstimated,
    "MOUNTPROC_EXPORTALL"},
   {PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, TimerClass::kPortmapGetport, TimerKind::kEstimated, "PMAPPROC_GETPORT"},
   {PMAPPROG, kRpcbindVersion3, kRpcbindGetaddr, TimerClass::kRpcbindGetaddr3, TimerKind::kEstimated,
    "RPCBPROC_GETADDR 3"},
   {PMAPPROG, kRpcbindVersion4, kRpcbindGetaddr, TimerClass::kRpcbindGetaddr4, TimerKind::kEstimated,
    "RPCBPROC_GETADDR 4"},
};

// Maps a class to its slot in estimates_. The array has kTimerClasses entries, one more than the
// value of kOther, so kOther must stay the last enumerator.
constexpr size_t
Index(TimerClass timer)
{
   return static_cast<size_t>(timer);
}

}  // namespace

// The rows have static storage: the caller must not free them.
const ProcedureTimer *
ProcedureTimers(size_t *count)
{
   *count = sizeof kTable / sizeof kTable[0];
   return kTable;
}

// Program, version and procedure must all match, since the same procedure number occurs in several
// programs. A known procedure under another version therefore falls to kOther and shares its
// estimate with the other unlisted calls.
TimerClass
TimerClassOf(rpcprog_t prog, rpcvers_t vers, rpcproc_t proc)
{
   for (const ProcedureTimer &row : kTable) {
      if (row.prog == prog && row.vers == vers && row.proc == proc) {
         return row.timer;
      }
   }
   return TimerClass::kOther;
}

// Found through the first row that carries the class, so rows sharing a class would have to agree
// on the kind. kOther has no row and drops out of the loop as estimated.
TimerKind
TimerKindOf(TimerClass timer)
{
   for (const ProcedureTimer &row : kTable) {
      if (row.timer == timer) {
         return row.kind;
      }
   }
   return TimerKind::kEstimated;
}

int64_t
NextInterval(int64_t interval)
{
   // Multiplying before dividing keeps the fraction of the growth factor, which integer division
   // first would lose. The cap keeps repeated calls from growing the interval without end.
   const int64_t next = interval * kBackoffNumerator / kBackoffDenominator;
   return next > kMaxBackoff ? kMaxBackoff : next;
}

int64_t
RoundTrips::EstimatedInterval(const Estimate &e) const
{
   // A smoothed trip of 0 marks a class without a measurement. It borrows the interval last
   // derived for any class, which already reflects the path to this appliance, and takes
   // kFirstInterval only when there is none.
   const int64_t s = e.srtt.load(std::memory_order_relaxed);
   if (s == 0) {
      const int64_t any = latest_.load(std::memory_order_relaxed);
      return any != 0 ? any : kFirstInterval;
   }
   // Two deviations rather than TCP's four: a request sent again while the appliance still works on it
   // costs one datagram (its duplicate cache drops it), a lost one waits the whole interval.
   const int64_t rto = s + 2 * static_cast<int64_t>(e.rttvar.load(std::memory_order_relaxed));
   // With a smoothed trip of 9000 and a deviation of 5000 the sum is 19000 microseconds, then held
   // between kMinInterval and kMaxInterval. The borrowed value needs no clamp here, as Sample
   // stored it already clamped.
   return rto < kMinInterval ? kMinInterval : (rto > kMaxInterval ? kMaxInterval : rto);
}

int64_t
RoundTrips::FirstInterval(TimerClass timer) const
{
   const Estimate &e = estimates_[Index(timer)];
   // A standing back-off comes before the kind of the class, so it overrides the fixed interval as
   // well as an estimate. It lasts until Sample clears it.
   const int64_t backedOff = e.backedOff.load(std::memory_order_relaxed);
   return backedOff != 0 ? backedOff : BaseInterval(timer);
}

int64_t
RoundTrips::BaseInterval(TimerClass timer) const
{
   return TimerKindOf(timer) == TimerKind::kFixed ? kFixedInterval : EstimatedInterval(estimates_[Index(timer)]);
}

// Call it only for a request that was sent once, because the reply to a repeated one cannot be
// matched to a transmission; those calls go to BackOff instead.
void
RoundTrips::Sample(TimerClass timer, int64_t micros)
{
   Estimate &e = estimates_[Index(timer)];
   // Cleared ahead of the test for fixed classes: they back off too, and returning first would
   // leave them at the longer interval for good.
   e.backedOff.store(0, std::memory_order_relaxed);
   if (TimerKindOf(timer) == TimerKind::kFixed) {
      return;  // the time a change took on the appliance is no round trip of the network
   }
   // The lower bound keeps a measured class apart from 0, which means unmeasured. The upper one,
   // 268435455 microseconds or about 268 seconds, bounds both the mean and the deviation, so they
   // fit the 32-bit fields.
   const int64_t m = micros < 1 ? 1 : (micros > INT32_MAX / 8 ? INT32_MAX / 8 : micros);
   int64_t s = e.srtt.load(std::memory_order_relaxed);
   int64_t v = e.rttvar.load(std::memory_order_relaxed);
   // The first trip becomes the mean and half of it the deviation: 8000 gives 8000 and 4000, hence
   // an interval of 16000 before clamping.
   if (s == 0) {
      s = m;
      v = m / 2;
   } else {
      // The error is taken against the old mean, before that moves, and feeds both updates. After
      // a first trip of 8000, one of 16000 gives an error of 8000: the mean rises by an eighth of
      // it to 9000, and the deviation goes a quarter of the way from 4000 to 8000, to 5000.
      // Division truncates toward zero, so an error under 8 leaves the mean as it is.
      const int64_t err = m - s;
      s += err / 8;
      v += ((err < 0 ? -err : err) - v) / 4;
   }
   e.srtt.store(static_cast<int32_t>(s < 1 ? 1 : s), std::memory_order_relaxed);
   e.rttvar.store(static_cast<int32_t>(v), std::memory_order_relaxed);
   // Must follow the two stores, because EstimatedInterval reads the values back from `e`. The
   // result serves classes that have no measurement yet.
   latest_.store(static_cast<int32_t>(EstimatedInterval(e)), std::memory_order_relaxed);
}

void
RoundTrips::BackOff(TimerClass timer, int64_t interval)
{
   // At least 1, because a stored 0 means no back-off and would silently drop this one. The upper
   // cap matches NextInterval's.
   const int64_t capped = interval < 1 ? 1 : (interval > kMaxBackoff ? kMaxBackoff : interval);
   estimates_[Index(timer)].backedOff.store(static_cast<int32_t>(capped), std::memory_order_relaxed);
}

// Fills gaps only: a class measured here keeps its own figures even if the other's are newer, so
// repeating the call changes nothing already learned. If both have measured GETATTR but only
// `other` has READ, just READ is copied. Back-offs are not taken over.
void
RoundTrips::LearnFrom(const RoundTrips &other)
{
   for (size_t i = 0; i < kTimerClasses; i++) {
      const Estimate &theirs = other.estimates_[i];
      Estimate &ours = estimates_[i];
      const int32_t srtt = theirs.srtt.load(std::memory_order_relaxed);
      if (srtt != 0 && ours.srtt.load(std::memory_order_relaxed) == 0) {
         ours.rttvar.store(theirs.rttvar.load(std::memory_order_relaxed), std::memory_order_relaxed);
         ours.srtt.store(srtt, std::memory_order_relaxed);
      }
   }
   const int32_t latest = other.latest_.load(std::memory_order_relaxed);
   // Follows the same rule as the classes: an interval already derived here stands.
   if (latest != 0 && latest_.load(std::memory_order_relaxed) == 0) {
      latest_.store(latest, std::memory_order_relaxed);
   }
}

// Stays 0 for a class of fixed kind however many calls it has made, since Sample returns before
// storing a trip for it.
int64_t
RoundTrips::SmoothedTrip(TimerClass timer) const
{
   return estimates_[Index(timer)].srtt.load(std::memory_order_relaxed);
}

}  // namespace zando::transport
