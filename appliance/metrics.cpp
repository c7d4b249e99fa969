#include "metrics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zandonfs::appliance::metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint32_t kNfsNumber = 100003;
constexpr std::uint32_t kMountNumber = 100005;

struct StatusName {
   std::uint32_t number;
   Status slot;
   const char *name;
};

// The status words both programs use (MOUNT's errno values are NFS's numbers).
constexpr StatusName kStatusNames[] = {
   {0, Status::Ok, "ok"},
   {1, Status::Perm, "perm"},
   {2, Status::NoEnt, "noent"},
   {5, Status::Io, "io"},
   {6, Status::NxIo, "nxio"},
   {13, Status::Acces, "acces"},
   {17, Status::Exist, "exist"},
   {19, Status::NoDev, "nodev"},
   {20, Status::NotDir, "notdir"},
   {21, Status::IsDir, "isdir"},
   {22, Status::Inval, "inval"},
   {27, Status::FBig, "fbig"},
   {28, Status::NoSpc, "nospc"},
   {30, Status::Rofs, "rofs"},
   {63, Status::NameTooLong, "nametoolong"},
   {66, Status::NotEmpty, "notempty"},
   {69, Status::DQuot, "dquot"},
   {70, Status::Stale, "stale"},
};

const char *
StatusText(std::size_t slot)
{
   for (const StatusName &s : kStatusNames) {
      if (static_cast<std::size_t>(s.slot) == slot) {
         return s.name;
      }
   }
   return slot == static_cast<std::size_t>(Status::Dropped) ? "dropped" : "other";
}

// The program's row of the table; kPrograms for a program not counted.
std::size_t
ProgramSlot(std::uint32_t prog)
{
   return prog == kNfsNumber ? 0 : prog == kMountNumber ? 1 : kPrograms;
}

bool
Counted(std::size_t program, std::uint32_t proc)
{
   return program < kPrograms && proc < kProcedures;
}

std::size_t
BucketOf(std::uint64_t micros)
{
   std::size_t b = 0;
   while (b < kBucketBounds.size() && micros > kBucketBounds[b]) {
      ++b;
   }
   return b;
}

void Line(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

void
Line(std::string &out, const char *format, ...)
{
   char buffer[512];
   va_list args;
   va_start(args, format);
   const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
   va_end(args);
   if (n > 0) {
      out.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
   }
}

unsigned long long
Get(const std::atomic<std::uint64_t> &a)
{
   return a.load(kRelaxed);
}

struct Row {
   std::size_t program;
   std::uint32_t proc;
   const char *programName;
   const char *procName;
};

// Every procedure of the programs' tables that the table has room for.
std::vector<Row>
RowsOf(const std::vector<const Program *> &programs)
{
   std::vector<Row> rows;
   for (const Program *p : programs) {
      const std::size_t slot = ProgramSlot(p->Number());
      for (std::uint32_t proc = 0; proc < kProcedures; ++proc) {
         const Procedure *entry = p->Proc(proc);
         if (entry && slot < kPrograms) {
            rows.push_back({slot, proc, p->JournalName(), entry->name.c_str()});
         }
      }
   }
   return rows;
}

void
Requests(std::string &out, const std::vector<Row> &rows)
{
   const Counters &t = Table();
   out += "# HELP zandonfs_requests_total Requests answered or dropped, by program, procedure and reply status.\n"
          "# TYPE zandonfs_requests_total counter\n";
   for (const Row &r : rows) {
      for (std::size_t s = 0; s < kStatuses; ++s) {
         const unsigned long long n = Get(t.requests[r.program][r.proc][s]);
         if (n != 0 || s == static_cast<std::size_t>(Status::Ok)) {
            Line(out, "zandonfs_requests_total{program=\"%s\",procedure=\"%s\",status=\"%s\"} %llu\n", r.programName,
                 r.procName, StatusText(s), n);
         }
      }
   }
}

void
Latency(std::string &out, const std::vector<Row> &rows)
{
   const Counters &t = Table();
   out += "# HELP zandonfs_request_duration_seconds Time from the start of serving a request to its reply.\n"
          "# TYPE zandonfs_request_duration_seconds histogram\n";
   for (const Row &r : rows) {
      unsigned long long cumulative = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
         cumulative += Get(t.latency[r.program][r.proc][b]);
         char bound[32];
         if (b < kBucketBounds.size()) {
            std::snprintf(bound, sizeof bound, "%g", static_cast<double>(kBucketBounds[b]) / 1e6);
         } else {
            std::snprintf(bound, sizeof bound, "+Inf");
         }
         Line(out, "zandonfs_request_duration_seconds_bucket{program=\"%s\",procedure=\"%s\",le=\"%s\"} %llu\n",
              r.programName, r.procName, bound, cumulative);
      }
      Line(out, "zandonfs_request_duration_seconds_sum{program=\"%s\",procedure=\"%s\"} %.6f\n", r.programName,
           r.procName, static_cast<double>(Get(t.latencyMicros[r.program][r.proc])) / 1e6);
      Line(out, "zandonfs_request_duration_seconds_count{program=\"%s\",procedure=\"%s\"} %llu\n", r.programName,
           r.procName, cumulative);
   }
}

void
PerProcedure(std::string &out, const std::vector<Row> &rows, const char *name, const char *help,
             const std::atomic<std::uint64_t> (&counts)[kPrograms][kProcedures])
{
   Line(out, "# HELP %s %s\n# TYPE %s counter\n", name, help, name);
   for (const Row &r : rows) {
      Line(out, "%s{program=\"%s\",procedure=\"%s\"} %llu\n", name, r.programName, r.procName,
           Get(counts[r.program][r.proc]));
   }
}

void
Totals(std::string &out)
{
   const Counters &t = Table();
   const char *const moved[] = {"copied", "zeroed", "cloned"};
   out += "# HELP zandonfs_offload_bytes_total Bytes the offload procedures copied, zeroed and cloned.\n"
          "# TYPE zandonfs_offload_bytes_total counter\n";
   for (std::size_t m = 0; m < static_cast<std::size_t>(Moved::Count); ++m) {
      Line(out, "zandonfs_offload_bytes_total{operation=\"%s\"} %llu\n", moved[m], Get(t.bytes[m]));
   }
   Line(out,
        "# HELP zandonfs_reply_cache_hits_total Retransmissions of a finished request, answered from the cache.\n"
        "# TYPE zandonfs_reply_cache_hits_total counter\nzandonfs_reply_cache_hits_total %llu\n",
        Get(t.cacheHits));
   Line(out,
        "# HELP zandonfs_reply_cache_in_progress_drops_total Retransmissions dropped while the first was served.\n"
        "# TYPE zandonfs_reply_cache_in_progress_drops_total counter\n"
        "zandonfs_reply_cache_in_progress_drops_total %llu\n",
        Get(t.inProgressDrops));
}

}  // namespace

Counters &
Table()
{
   static Counters counters{};  // zero-initialised: static storage
   return counters;
}

Status
StatusOf(std::optional<std::uint32_t> status, bool replied)
{
   if (!replied) {
      return Status::Dropped;
   }
   if (!status) {
      return Status::Ok;
   }
   for (const StatusName &s : kStatusNames) {
      if (s.number == *status) {
         return s.slot;
      }
   }
   return Status::Other;
}

void
Served(std::uint32_t prog, std::uint32_t proc, std::optional<std::uint32_t> status, bool replied,
       Clock::time_point started)
{
   const std::size_t p = ProgramSlot(prog);
   if (!Counted(p, proc)) {
      return;
   }
   const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
   const auto us = static_cast<std::uint64_t>(micros < 0 ? 0 : micros);
   Counters &t = Table();
   t.requests[p][proc][static_cast<std::size_t>(StatusOf(status, replied))].fetch_add(1, kRelaxed);
   t.latency[p][proc][BucketOf(us)].fetch_add(1, kRelaxed);
   t.latencyMicros[p][proc].fetch_add(us, kRelaxed);
}

void
Refused(std::uint32_t prog, std::uint32_t proc, std::optional<std::uint32_t> status)
{
   const std::size_t p = ProgramSlot(prog);
   if (Counted(p, proc)) {
      Counters &t = Table();
      t.refused[p][proc].fetch_add(1, kRelaxed);
      t.requests[p][proc][static_cast<std::size_t>(StatusOf(status, true))].fetch_add(1, kRelaxed);
   }
}

void
Busy(std::uint32_t prog, std::uint32_t proc)
{
   const std::size_t p = ProgramSlot(prog);
   if (Counted(p, proc)) {
      Counters &t = Table();
      t.busy[p][proc].fetch_add(1, kRelaxed);
      t.requests[p][proc][static_cast<std::size_t>(Status::Dropped)].fetch_add(1, kRelaxed);
   }
}

void
Retransmitted(bool inProgress)
{
   (inProgress ? Table().inProgressDrops : Table().cacheHits).fetch_add(1, kRelaxed);
}

void
AddBytes(Moved what, std::uint64_t bytes)
{
   Table().bytes[static_cast<std::size_t>(what)].fetch_add(bytes, kRelaxed);
}

std::string
Exposition(const std::vector<const Program *> &programs)
{
   const std::vector<Row> rows = RowsOf(programs);
   std::string out;
   out.reserve(256 * 1024);
   Requests(out, rows);
   Latency(out, rows);
   PerProcedure(out, rows, "zandonfs_refused_requests_total",
                "Requests the access check refused before they were queued or run (also in requests_total).",
                Table().refused);
   PerProcedure(out, rows, "zandonfs_busy_drops_total",
                "Requests dropped because no worker had room for them (status dropped in requests_total).",
                Table().busy);
   Totals(out);
   return out;
}

}  // namespace zandonfs::appliance::metrics
