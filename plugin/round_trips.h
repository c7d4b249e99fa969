/*
 * Retransmission timers of the plug-in's UDP client: each procedure has a
 * timer class (the table in round_trips.cpp, one row per procedure, as the
 * Linux NFS client's procedure tables give each procedure its p_timer), and
 * each class a smoothed round trip and its mean deviation (Jacobson's
 * estimator, as net/sunrpc/timer.c keeps them).
 *
 * Every procedure the plug-in calls has a class of its own, so no procedure's
 * first interval follows another's round trips; a procedure outside the table
 * shares kOther.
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
   kOther,  // any procedure without a row
};

constexpr size_t kTimerClasses = static_cast<size_t>(TimerClass::kOther) + 1;

/* One row of the procedure table. */
struct ProcedureTimer {
   rpcprog_t prog;
   rpcvers_t vers;
   rpcproc_t proc;
   TimerClass timer;
   const char *name;
};

/* The procedure table: every row, `*count` of them. */
const ProcedureTimer *ProcedureTimers(size_t *count);

/* The class whose estimate a call of `proc` of `prog`/`vers` reads and feeds. */
TimerClass TimerClassOf(rpcprog_t prog, rpcvers_t vers, rpcproc_t proc);

/*
 * The estimates of one server's program, shared by the clients that reach it.
 * Plain relaxed atomics: an estimate read while another thread updates it is
 * still an estimate.
 */
class RoundTrips {
public:
   /*
    * The interval a call of this class starts with, in microseconds: from its
    * own estimate, within kMinInterval and kMaxInterval; for a class that has
    * measured nothing, the interval last derived for any class, or
    * kFirstInterval before anything was measured.
    */
   int64_t FirstInterval(TimerClass timer) const;

   /* A call of this class had its reply `micros` after it was first sent. */
   void Sample(TimerClass timer, int64_t micros);

private:
   struct Estimate {
      std::atomic<int32_t> srtt{0};  // 0: not measured
      std::atomic<int32_t> rttvar{0};
   };

   Estimate estimates_[kTimerClasses];
   std::atomic<int32_t> latest_{0};  // the interval last derived for any class; 0: none yet
};

}  // namespace zando::transport

#endif
