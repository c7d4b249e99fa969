// Counters an administrator can scrape: requests by procedure and status,
// their latencies, the bytes the offload procedures moved, what the duplicate
// cache and the bounds on queues turned away.  The request path only adds to
// relaxed atomics in a fixed table indexed by program and procedure number;
// the text is made when someone asks for it (metrics_http.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

namespace zandonfs::appliance::metrics {

constexpr std::size_t kPrograms = 2;     // NFS, MOUNT
constexpr std::size_t kProcedures = 64;  // rows per program; NFS numbers its last at 32
// Upper bounds of the latency buckets, in microseconds (+Inf beyond the last).
constexpr std::array<std::uint64_t, 16> kBucketBounds = {
   100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
constexpr std::size_t kBuckets = kBucketBounds.size() + 1;

// The statuses a reply is counted under: the result's status word by name
// (NFS's nfsstat, MOUNT's errno), "ok" for results without one, "dropped"
// when no reply was sent.
enum class Status : std::uint8_t {
   Ok,
   Perm,
   NoEnt,
   Io,
   NxIo,
   Acces,
   Exist,
   NoDev,
   NotDir,
   IsDir,
   Inval,
   FBig,
   NoSpc,
   Rofs,
   NameTooLong,
   NotEmpty,
   DQuot,
   Stale,
   Other,
   Dropped,
   Count
};
constexpr std::size_t kStatuses = static_cast<std::size_t>(Status::Count);

enum class Moved : std::uint8_t { Copied, Zeroed, Cloned, Count };

using Clock = std::chrono::steady_clock;

// The table.  One per process (Table()); every member is a relaxed atomic.
struct Counters {
   std::atomic<std::uint64_t> requests[kPrograms][kProcedures][kStatuses];
   std::atomic<std::uint64_t> latency[kPrograms][kProcedures][kBuckets];
   std::atomic<std::uint64_t> latencyMicros[kPrograms][kProcedures];
   std::atomic<std::uint64_t> refused[kPrograms][kProcedures];
   std::atomic<std::uint64_t> busy[kPrograms][kProcedures];
   std::atomic<std::uint64_t> cacheHits{0};
   std::atomic<std::uint64_t> inProgressDrops{0};
   std::atomic<std::uint64_t> bytes[static_cast<std::size_t>(Moved::Count)];
};

Counters &Table();

Status StatusOf(std::optional<std::uint32_t> status, bool replied);

// ---- what the request path calls (each a few relaxed additions)

// A request served: its reply's status (none for a result without one),
// whether a reply was sent, and when serving began.
void Served(std::uint32_t prog, std::uint32_t proc, std::optional<std::uint32_t> status, bool replied,
            Clock::time_point started);
// A request refused by the access check before it was queued or run.
void Refused(std::uint32_t prog, std::uint32_t proc, std::optional<std::uint32_t> status);
// A request dropped because no worker had room for it.
void Busy(std::uint32_t prog, std::uint32_t proc);
// A retransmission: of a finished request (the duplicate cache has its
// reply), or dropped while the first is still in progress.
void Retransmitted(bool inProgress);
void AddBytes(Moved what, std::uint64_t bytes);

// ---- the scrape

// The Prometheus text exposition (version 0.0.4) of every counter, procedures
// named by the programs' tables.
std::string Exposition(const std::vector<const Program *> &programs);

}  // namespace zandonfs::appliance::metrics
