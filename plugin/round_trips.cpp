/*
 * The procedure table and the round-trip estimator (see round_trips.h).
 */
#include "round_trips.h"

#include "mount.h"
#include "nfs_prot.h"

namespace zando::transport {
namespace {

/*
 * One row per procedure the plug-in may call through its client: every
 * procedure of NFS version 2 (with the offload extensions) and of MOUNT
 * version 1, and portmap version 2 GETPORT, which establishment asks.
 */
constexpr ProcedureTimer kTable[] = {
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, TimerClass::kNfsNull, "NFSPROC_NULL"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, TimerClass::kNfsGetattr, "NFSPROC_GETATTR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_SETATTR, TimerClass::kNfsSetattr, "NFSPROC_SETATTR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ROOT, TimerClass::kNfsRoot, "NFSPROC_ROOT"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_LOOKUP, TimerClass::kNfsLookup, "NFSPROC_LOOKUP"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READLINK, TimerClass::kNfsReadlink, "NFSPROC_READLINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READ, TimerClass::kNfsRead, "NFSPROC_READ"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITECACHE, TimerClass::kNfsWritecache, "NFSPROC_WRITECACHE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITE, TimerClass::kNfsWrite, "NFSPROC_WRITE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, TimerClass::kNfsCreate, "NFSPROC_CREATE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_REMOVE, TimerClass::kNfsRemove, "NFSPROC_REMOVE"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_RENAME, TimerClass::kNfsRename, "NFSPROC_RENAME"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_LINK, TimerClass::kNfsLink, "NFSPROC_LINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_SYMLINK, TimerClass::kNfsSymlink, "NFSPROC_SYMLINK"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_MKDIR, TimerClass::kNfsMkdir, "NFSPROC_MKDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_RMDIR, TimerClass::kNfsRmdir, "NFSPROC_RMDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_READDIR, TimerClass::kNfsReaddir, "NFSPROC_READDIR"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_STATFS, TimerClass::kNfsStatfs, "NFSPROC_STATFS"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_WRITEZERO, TimerClass::kNfsWriteZero, "NFSPROC_WRITEZERO"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_XLOOKUP, TimerClass::kNfsXLookup, "NFSPROC_XLOOKUP"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, TimerClass::kNfsZandoCopy, "NFSPROC_ZANDOCOPY"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOSUPPORT, TimerClass::kNfsZandoSupport, "NFSPROC_ZANDOSUPPORT"},
   {NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCLONE, TimerClass::kNfsZandoClone, "NFSPROC_ZANDOCLONE"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_NULL, TimerClass::kMountNull, "MOUNTPROC_NULL"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, TimerClass::kMountMnt, "MOUNTPROC_MNT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_DUMP, TimerClass::kMountDump, "MOUNTPROC_DUMP"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNT, TimerClass::kMountUmnt, "MOUNTPROC_UMNT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_UMNTALL, TimerClass::kMountUmntall, "MOUNTPROC_UMNTALL"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORT, TimerClass::kMountExport, "MOUNTPROC_EXPORT"},
   {MOUNTPROG, MOUNTVERS, MOUNTPROC_EXPORTALL, TimerClass::kMountExportall, "MOUNTPROC_EXPORTALL"},
   {PMAPPROG, PMAPVERS, PMAPPROC_GETPORT, TimerClass::kPortmapGetport, "PMAPPROC_GETPORT"},
};

// kOther is the last enumerator and kTimerClasses is one more than it, so each enumerator yields
// an index inside estimates_.
constexpr size_t
Index(TimerClass timer)
{
   return static_cast<size_t>(timer);
}

}  // namespace

const ProcedureTimer *
ProcedureTimers(size_t *count)
{
   *count = sizeof kTable / sizeof kTable[0];
   // The table has static storage, so the pointer stays valid and the caller releases nothing.
   return kTable;
}

// Scans the table row by row. Program, version and procedure must all match, because procedure
// numbers repeat between programs: 0 is the null procedure of both NFS and MOUNT.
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

int64_t
RoundTrips::FirstInterval(TimerClass timer) const
{
   const Estimate &e = estimates_[Index(timer)];
   const int64_t s = e.srtt.load(std::memory_order_relaxed);
   // Zero can stand for "not measured" because Sample stores no smoothed value below 1.
   if (s == 0) {
      // Loaded once into a local, so the value tested is the value returned even when another
      // thread stores a new one in between.
      const int64_t any = latest_.load(std::memory_order_relaxed);
      return any != 0 ? any : kFirstInterval;
   }
   // Two deviations rather than TCP's four: a request sent again while the appliance still works on it
   // costs one datagram (its duplicate cache drops it), a lost one waits the whole interval.
   const int64_t rto = s + 2 * static_cast<int64_t>(e.rttvar.load(std::memory_order_relaxed));
   // The clamp covers measured classes only; latest_ already holds a clamped result, since Sample
   // fills it from this branch.
   return rto < kMinInterval ? kMinInterval : (rto > kMaxInterval ? kMaxInterval : rto);
}

void
RoundTrips::Sample(TimerClass timer, int64_t micros)
{
   Estimate &e = estimates_[Index(timer)];
   // The lower bound keeps a measured class from looking unmeasured. The upper bound, 268435455
   // microseconds or about 268 seconds, keeps the smoothed value plus two deviations within 32
   // bits.
   const int64_t m = micros < 1 ? 1 : (micros > INT32_MAX / 8 ? INT32_MAX / 8 : micros);
   int64_t s = e.srtt.load(std::memory_order_relaxed);
   int64_t v = e.rttvar.load(std::memory_order_relaxed);
   // The first sample sets the estimate outright: 8000 microseconds gives a smoothed value of 8000
   // and a deviation of 4000, so an interval of 16000 before clamping.
   if (s == 0) {
      s = m;
      v = m / 2;
   } else {
      // The error is taken against the old smoothed value, before that moves. After a first sample
      // of 8000, one of 16000 gives an error of 8000: the smoothed value becomes 9000, the
      // deviation 4000 + (8000 - 4000) / 4 = 5000, and the interval 19000 before clamping.
      // Division truncates toward zero, so an error under 8 microseconds leaves the smoothed value
      // as it was.
      const int64_t err = m - s;
      s += err / 8;
      v += ((err < 0 ? -err : err) - v) / 4;
   }
   e.srtt.store(static_cast<int32_t>(s < 1 ? 1 : s), std::memory_order_relaxed);
   e.rttvar.store(static_cast<int32_t>(v), std::memory_order_relaxed);
   // Must follow both stores, because FirstInterval reads the fields again. The smoothed value is
   // nonzero by now, so the interval comes from this class's own estimate and not from the old
   // latest_.
   latest_.store(static_cast<int32_t>(FirstInterval(timer)), std::memory_order_relaxed);
}

}  // namespace zando::transport
