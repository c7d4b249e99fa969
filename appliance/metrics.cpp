/*
 * Counts requests of two RPC programs in one process-wide table of atomics and renders that table
 * as Prometheus text. Served, Refused, Busy, Retransmitted and AddBytes add to it from the request
 * path; Exposition lists the procedures once and then writes one metric family after another from
 * the same list. No lock joins the two sides, so a scrape under load can catch one counter already
 * raised and a related one not yet. Requests for other programs, or with procedure numbers beyond
 * the table, are left out.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace zandonfs::appliance::metrics {

namespace {

// Relaxed order is enough because no reader takes a counter's value as a sign that other memory is
// ready; the additions are still atomic, so none is lost.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint32_t kNfsNumber = 100003;
constexpr std::uint32_t kMountNumber = 100005;

// Searched both ways: StatusOf goes from number to slot, StatusText from slot to label. A status
// added to the enum needs an entry in the table below, or its number is counted as Other.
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

// Dropped and Other have no entry in kStatusNames because no reply number leads to them, so they
// are named after the search fails.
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
   // kPrograms is one past the last row, so a caller must test the result before indexing with it.
   return prog == kNfsNumber ? 0 : prog == kMountNumber ? 1 : kPrograms;
}

// Must hold before any per-procedure array is indexed: proc can be any 32-bit number, and 64 is
// already out of range.
bool
Counted(std::size_t program, std::uint32_t proc)
{
   return program < kPrograms && proc < kProcedures;
}

// Bounds are inclusive, as the "le" label requires: 100 us falls in bucket 0, 101 us in bucket 1,
// and anything above 10000000 us in bucket 16, the extra one for +Inf.
std::size_t
BucketOf(std::uint64_t micros)
{
   std::size_t b = 0;
   while (b < kBucketBounds.size() && micros > kBucketBounds[b]) {
      ++b;
   }
   return b;
}

// One sample line: NAME{LABELS} VALUE.
void
Sample(std::string &out, const std::string &name, const std::string &labels, const std::string &value)
{
   out += name;
   if (!labels.empty()) {
      out += "{" + labels + "}";
   }
   out += " " + value + "\n";
}

// Written once per family, ahead of its samples, which the text format wants kept together.
void
Header(std::string &out, const char *name, const char *type, const char *help)
{
   out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Six decimals keep whole microseconds: 1500 us arrives as 0.0015 and is written 0.001500.
std::string
Seconds(double value)
{
   char text[32];
   (void)std::snprintf(text, sizeof text, "%.6f", value);
   return text;
}

unsigned long long
Get(const std::atomic<std::uint64_t> &a)
{
   return a.load(kRelaxed);
}

// The names are borrowed; procName points into the Procedure's own string, so a Row must not
// outlive the programs' tables.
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
         // A null entry is a number the program does not define, and a program without a slot
         // gives no rows at all.
         if (entry && slot < kPrograms) {
            rows.push_back({slot, proc, p->JournalName(), entry->name.c_str()});
         }
      }
   }
   return rows;
}

// Values go between the quotes unescaped, so the names must hold no quote, backslash or newline.
std::string
LabelsOf(const Row &r)
{
   return std::string("program=\"") + r.programName + "\",procedure=\"" + r.procName + "\"";
}

void
Requests(std::string &out, const std::vector<Row> &rows)
{
   const Counters &t = Table();
   Header(out, "zandonfs_requests_total", "counter",
          "Requests answered or dropped, by program, procedure and reply status.");
   for (const Row &r : rows) {
      for (std::size_t s = 0; s < kStatuses; ++s) {
         const unsigned long long n = Get(t.requests[r.program][r.proc][s]);
         // Ok is written even at zero, so each listed procedure has a series before its first
         // request; other statuses appear once they have counted something.
         if (n != 0 || s == static_cast<std::size_t>(Status::Ok)) {
            Sample(out, "zandonfs_requests_total", LabelsOf(r) + ",status=\"" + StatusText(s) + "\"",
                   std::to_string(n));
         }
      }
   }
}

void
Latency(std::string &out, const std::vector<Row> &rows)
{
   const Counters &t = Table();
   const std::string name = "zandonfs_request_duration_seconds";
   Header(out, name.c_str(), "histogram", "Time from the start of serving a request to its reply.");
   for (const Row &r : rows) {
      const std::string labels = LabelsOf(r);
      unsigned long long cumulative = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
         // The table counts each bucket separately while the format wants running totals: counts
         // 2, 0, 1 are written as 2, 2, 3.
         cumulative += Get(t.latency[r.program][r.proc][b]);
         char bound[32] = "+Inf";
         // Bounds are shown in seconds, 250 us as 0.00025; the last bucket has no bound and keeps
         // +Inf.
         if (b < kBucketBounds.size()) {
            (void)std::snprintf(bound, sizeof bound, "%g", static_cast<double>(kBucketBounds[b]) / 1e6);
         }
         Sample(out, name + "_bucket", labels + ",le=\"" + bound + "\"", std::to_string(cumulative));
      }
      Sample(out, name + "_sum", labels, Seconds(static_cast<double>(Get(t.latencyMicros[r.program][r.proc])) / 1e6));
      // Reuses the running total, so _count equals the +Inf bucket even if requests are counted
      // during the scrape.
      Sample(out, name + "_count", labels, std::to_string(cumulative));
   }
}

void
PerProcedure(std::string &out, const std::vector<Row> &rows, const char *name, const char *help,
             const std::atomic<std::uint64_t> (&counts)[kPrograms][kProcedures])
{
   Header(out, name, "counter", help);
   for (const Row &r : rows) {
      Sample(out, name, LabelsOf(r), std::to_string(Get(counts[r.program][r.proc])));
   }
}

void
Totals(std::string &out)
{
   const Counters &t = Table();
   // Indexed by Moved, so the order must match the enum.
   const char *const moved[] = {"copied", "zeroed", "cloned"};
   Header(out, "zandonfs_offload_bytes_total", "counter", "Bytes the offload procedures copied, zeroed and cloned.");
   for (std::size_t m = 0; m < static_cast<std::size_t>(Moved::Count); ++m) {
      Sample(out, "zandonfs_offload_bytes_total", std::string("operation=\"") + moved[m] + "\"",
             std::to_string(Get(t.bytes[m])));
   }
   Header(out, "zandonfs_reply_cache_hits_total", "counter",
          "Retransmissions of a finished request, answered from the cache.");
   Sample(out, "zandonfs_reply_cache_hits_total", "", std::to_string(Get(t.cacheHits)));
   Header(out, "zandonfs_reply_cache_in_progress_drops_total", "counter",
          "Retransmissions dropped while the first was served.");
   Sample(out, "zandonfs_reply_cache_in_progress_drops_total", "", std::to_string(Get(t.inProgressDrops)));
}

}  // namespace

Counters &
Table()
{
   static Counters counters{};  // zero-initialised: static storage
   return counters;
}

// The order of tests matters: without a reply, even status 70 counts as Dropped; with one, 70 is
// Stale, no status is Ok, and a number not in the table is Other.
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
   // A start later than now would give a negative count, which the cast would turn into a huge one
   // and ruin the sum.
   const auto us = static_cast<std::uint64_t>(micros < 0 ? 0 : micros);
   Counters &t = Table();
   t.requests[p][proc][static_cast<std::size_t>(StatusOf(status, replied))].fetch_add(1, kRelaxed);
   t.latency[p][proc][BucketOf(us)].fetch_add(1, kRelaxed);
   t.latencyMicros[p][proc].fetch_add(us, kRelaxed);
}

// Counted both as refused and under its reply status, but not in the latency histogram, whose
// count can therefore be lower than the request total.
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

// Like Refused, adds to two counters and no latency; the status is Dropped since no reply goes
// out.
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

// The index is not checked, so Moved::Count must not be passed.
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
   // Only a starting capacity that spares reallocations; longer text still fits.
   out.reserve(std::size_t{64} << 10);  // a scrape is about 57 KiB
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
