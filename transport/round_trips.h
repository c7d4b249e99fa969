/*
 * Retransmission timers of the plug-in's UDP transport, as the Linux NFS
 * client keeps them: each procedure has a row in the procedure table
 * (round_trips.cpp, as nfs2xdr.c gives each procedure its p_timer) with a
 * timer class of its own and how its first interval is set:
 *
 * - the quick procedures that change nothing (lookups, attributes, reads,
 *   NULL, the support probe, the rpcbind and MOUNT queries) start from the
 *   round trips measured for their class (Jacobson's estimator, as
 *   net/sunrpc/timer.c keeps it), never below kMinInterval;
 * - the procedures that change state (CREATE, REMOVE, RENAME, SETATTR,
 *   links, directories, MNT, the clone, zero-fill and copy chunks) start
 *   from the fixed kFixedInterval: they may take long on the appliance, and
 *   a round trip of a lookup says nothing about them.
 *
 * Karn's rule: a call answered after it was sent again gives no round trip
 * (the reply may answer either transmission); instead the interval it had
 * backed off to stays the class's first interval until a call of the class
 * is answered without a retransmission.
 *
 * One estimator per appliance, shared by every session and program that
 * reaches it; a procedure outside the table shares kOther.
 */
#ifndef ZANDONFS_ROUND_TRIPS_H
#define ZANDONFS_ROUND_TRIPS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <rpc/rpc.h>

#include "transport.h"

namespace zando::transport {

enum class TimerClass : uint8_t {
   kNfsNull,
   kNfsGetattr,
   kNfsSetattr,
   kNfsRoot,
   kNfsLookup,
   kNfsReadlink,
   kNfsRead,
   kNfsWritecache,
   kNfsWrite,
   kNfsCreate,
   kNfsRemove,
   kNfsRename,
   kNfsLink,
   kNfsSymlink,
   kNfsMkdir,
   kNfsRmdir,
   kNfsReaddir,
   kNfsStatfs,
   kNfsWriteZero,
   kNfsXLookup,
   kNfsZandoCopy,
   kNfsZandoSupport,
   kNfsZandoClone,
   kMountNull,
   kMountMnt,
   kMountDump,
   kMountUmnt,
   kMountUmntall,
   kMountExport,
   kMountExportall,
   kPortmapGetport,
   kRpcbindGetaddr3,
   kRpcbindGetaddr4,
   kOther,  // any procedure without a row
};

constexpr size_t kTimerClasses = static_cast<size_t>(TimerClass::kOther) + 1;

/* How a class's first interval is set. */
enum class TimerKind : uint8_t {
   kEstimated,  // from the measured round trips
   kFixed,      // kFixedInterval
};

/* One row of the procedure table. */
struct ProcedureTimer {
   rpcprog_t prog;
   rpcvers_t vers;
   rpcproc_t proc;
   TimerClass timer;
   TimerKind kind;
   const char *name;
};

/* The procedure table: every row, `*count` of them. */
const ProcedureTimer *ProcedureTimers(size_t *count);

/* The class whose timer a call of `proc` of `prog`/`vers` reads and feeds. */
TimerClass TimerClassOf(rpcprog_t prog, rpcvers_t vers, rpcproc_t proc);

/* How the first interval of `timer` is set (kOther: estimated). */
TimerKind TimerKindOf(TimerClass timer);

/* The interval after `interval` when a call is sent again: grown by kBackoffFactor, at most kMaxBackoff. */
int64_t NextInterval(int64_t interval);

/*
 * The timers of one appliance, shared by every client that reaches it.
 * Plain relaxed atomics: an estimate read while another thread updates it is
 * still an estimate.
 */
class RoundTrips {
public:
   /*
    * The interval a call of this class starts with, in microseconds: the
    * interval a retransmitted call backed off to, while one stands; else for
    * a fixed class kFixedInterval; else the class's own estimate within
    * kMinInterval and kMaxInterval, or for a class that has measured nothing
    * the interval last derived for any class, or kFirstInterval before
    * anything was measured.
    */
   int64_t FirstInterval(TimerClass timer) const;

   /* A call of this class, sent once, had its reply `micros` after it was sent: the estimate moves, a back-off ends. */
   void Sample(TimerClass timer, int64_t micros);

   /* The interval a call of this class would start with if no call had backed off. */
   int64_t BaseInterval(TimerClass timer) const;

   /* A call of this class was sent again and ended with `interval` in force: the class starts from it from now on. */
   void BackOff(TimerClass timer, int64_t interval);

   /* What `other` knows and this does not (a class it measured, the latest interval), taken over. */
   void LearnFrom(const RoundTrips &other);

   /* The smoothed round trip of the class in microseconds, 0 while it has measured nothing. */
   int64_t SmoothedTrip(TimerClass timer) const;

private:
   struct Estimate {
      std::atomic<int32_t> srtt{0};  // 0: not measured
      std::atomic<int32_t> rttvar{0};
      std::atomic<int32_t> backedOff{0};  // 0: none
   };

   int64_t EstimatedInterval(const Estimate &e) const;

   Estimate estimates_[kTimerClasses];
   std::atomic<int32_t> latest_{0};  // the interval last derived from a measurement of any class; 0: none yet
};

}  // namespace zando::transport

#endif
