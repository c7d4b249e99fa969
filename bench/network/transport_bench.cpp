/*
 * The plug-in's UDP transport measured against its targets, one part per
 * row group of the table:
 *   loss5     16 threads x 50 STATX on one session under 5 % loss: the slowest
 *             call, and the throughput against one thread's under the same
 *             loss (the two sides alternate over rounds);
 *   never     8 of 16 threads' STATX never answered (an appliance fault rule
 *             drops their extended lookups): the others' slowest call, and
 *             when the unanswered ones fail;
 *   loss20    20 % loss: sessions (start + 3 STATX), 1 GiB clones checked
 *             byte for byte, 100 STATX in a row on one session;
 *   loss40    40 % loss: sessions;
 *   held      1 000 sessions held at once (as root, against an appliance
 *             that takes privileged source ports only): how many start and
 *             answer, and the descriptors the process holds meanwhile;
 *   refused   an appliance killed with its rpcbind registration left (its
 *             port answers ICMP port unreachable): StartSession's time and
 *             text, beside the RPC library's clnt_create and clnt_call;
 *   restart   a 4 GiB clone across appliance restarts (the state file kept,
 *             the same port) of 1, 5 and 20 s, beside one without.
 * Starts its own appliances ($ZANDONFS_APPLIANCE) and loads the plug-in
 * ($ZANDONFS_PLUGIN) as the host does; the loss is an nftables rule, so it
 * runs only in a network namespace of its own (run-transport.sh makes one
 * per part).  Prints one table; asserts nothing.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "clone_env.h"
#include "common.h"
#include "loss.h"
#include "plugin_host.h"

namespace zandonfs::bench {
namespace {

using test::LogRecorder;
using test::PluginHost;
using SessionID = VixDiskLibNasPluginSessionID;
using Clock = std::chrono::steady_clock;

// Where the plug-in sees the export mounted: Host() puts it before a file's name, and each
// StartSession here names it next to the export "/vol1".
const char kLocal[] = "/mnt/ds1";
const char kApplianceIP[] = "127.0.0.1";
// In milliseconds, and the same for sessions that should start and for the one that meets a
// refusing port, so a start that waited for its timeout would show about 10 s.
constexpr long long kSessionTimeoutMS = 10000;
// These program and version numbers name what the killed appliance of the refused part leaves in
// rpcbind: the library's client looks the NFS pair up, and MeasureRefusal removes both pairs.
constexpr rpcprog_t kNfsProgram = 100003;
constexpr rpcvers_t kNfsVersion = 2;
constexpr rpcprog_t kMountProgram = 100005;
constexpr rpcvers_t kMountVersion = 1;

// Both the default of --part and the list of names it accepts. RunPart needs a branch for each: a
// name added only here would be accepted and timed, yet would measure nothing.
const std::vector<std::string> kParts = {"loss5", "never", "loss20", "loss40", "held", "refused", "restart"};

// The defaults are the full-size run. ApplyQuick replaces some of them after parsing, and only
// where the option was not given.
struct Options {
   std::vector<std::string> parts = kParts;
   bool quick = false;
   int rounds = 10;           // loss5: rounds of each side
   int threads = 16;          // loss5, never
   int statxPerThread = 50;   // loss5
   double steadySeconds = 2;  // loss5: each side's time of calls in a fixed time
   int sessions20 = 200;
   int sessions40 = 200;
   int sessionThreads = 1;
   int clones = 10;
   uint64_t cloneMiB = 1024;
   int statxInARow = 100;
   int rowRuns = 3;  // runs of the STATX in a row
   int held = 1000;
   int refusedRounds = 5;
   std::vector<double> restarts = {1, 5, 20};
   uint64_t restartMiB = 4096;
   std::string rowsFile;
   std::string tableFrom;
};

const char kDescription[] =
   "The plug-in's UDP transport against its targets: threads of STATX under loss and beside calls never\n"
   "answered, sessions and clones under 20 % and 40 % loss, a thousand sessions held at once, a port that\n"
   "refuses, a clone across appliance restarts.  Random loss is an nftables rule, so this runs in a network\n"
   "namespace of its own (bench/network/run-transport.sh makes one per part).  Starts its own appliances\n"
   "($ZANDONFS_APPLIANCE) and loads the plug-in ($ZANDONFS_PLUGIN).  Prints one table; asserts nothing.";

/* --quick: small sizes and counts, for the options not given. */
void
ApplyQuick(const CommandLine &app, Options &o)
{
   // The test is whether the option was on the command line, not whether its value differs from
   // the default, so "--quick --rounds 10" keeps 10 rounds.
   const auto unless = [&app](const char *name, auto &value, auto quick) {
      if (app.count(name) == 0) {
         value = quick;
      }
   };
   unless("--rounds", o.rounds, 2);
   unless("--steady-seconds", o.steadySeconds, 0.5);
   unless("--sessions-20", o.sessions20, 30);
   unless("--sessions-40", o.sessions40, 20);
   unless("--clones", o.clones, 2);
   unless("--clone-mib", o.cloneMiB, uint64_t{256});
   unless("--row-runs", o.rowRuns, 1);
   // The held sessions keep their full count even here, since the descriptor target of that part
   // means little with a few sessions.
   unless("--held", o.held, 1000);
   unless("--refused-rounds", o.refusedRounds, 2);
   unless("--restarts", o.restarts, std::vector<double>{1});
   unless("--restart-mib", o.restartMiB, uint64_t{512});
}

// A whole-number option from `low` up to the largest T. T is deduced from `value` and from `low`
// when that is given, so the two must have the same type: a uint64_t option passes uint64_t{1},
// not 1.
template <typename T>
void
AddCount(CommandLine &app, const char *name, T &value, const char *description, T low = 1)
{
   app.AddNumber(name, value, description)
      ->check(CLI::Range(low, std::numeric_limits<T>::max()))
      ->capture_default_str()
      ->type_name("N");
}

void
AddOptions(CommandLine &app, Options &o)
{
   // TakeAll keeps every --part given, in the order given; giving one at all replaces the default
   // list of all the parts.
   app.add_option("--part", o.parts, "The parts to run, in order (repeatable)")
      ->check(CLI::IsMember(kParts))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("PART");
   app.add_flag("--quick", o.quick, "Small sizes and counts (for the options not given)");
   AddCount(app, "--rounds", o.rounds, "loss5: rounds of each side (one thread, all threads)");
   AddCount(app, "--threads", o.threads, "loss5, never: host threads on the one session");
   AddCount(app, "--statx-per-thread", o.statxPerThread, "loss5: STATX calls of each thread in each round");
   app.add_option("--steady-seconds", o.steadySeconds, "loss5: each side's seconds of calling in the fixed-time rounds")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str()
      ->type_name("SECONDS");
   AddCount(app, "--sessions-20", o.sessions20, "loss20: sessions started (with 3 STATX each)");
   AddCount(app, "--sessions-40", o.sessions40, "loss40: sessions started (with 3 STATX each)");
   AddCount(app, "--session-threads", o.sessionThreads, "loss20, loss40: threads starting those sessions");
   // Zero is allowed here and turns the clones off: MeasureClones then returns before it starts an
   // appliance.
   AddCount(app, "--clones", o.clones, "loss20: clones", 0);
   AddCount(app, "--clone-mib", o.cloneMiB, "loss20: the size of each clone in MiB", uint64_t{1});
   AddCount(app, "--statx-in-a-row", o.statxInARow, "loss20: STATX calls in a row on one session");
   AddCount(app, "--row-runs", o.rowRuns, "loss20: runs of the STATX in a row");
   AddCount(app, "--held", o.held, "held: sessions held at once");
   AddCount(app, "--refused-rounds", o.refusedRounds, "refused: StartSession and the library's client, each");
   app.add_option("--restarts", o.restarts, "restart: seconds the appliance is away, one clone each")
      ->check(CLI::Range(0.0, 600.0))
      ->capture_default_str()
      ->type_name("SECONDS");
   AddCount(app, "--restart-mib", o.restartMiB, "restart: the size of the clone in MiB", uint64_t{1});
   app.add_option("--rows", o.rowsFile, "Also append the rows to FILE (tab-separated), for --table-from")
      ->type_name("FILE");
   app.add_option("--table-from", o.tableFrom, "Measure nothing: print the table of the rows in FILE")
      ->type_name("FILE");
   // The callback runs once parsing is over, when the counts that ApplyQuick asks for are known.
   // It holds references, so `app` and `o` must both outlive the parse.
   app.callback([&app, &o] {
      if (o.quick) {
         ApplyQuick(app, o);
      }
   });
}

/* ------------------------------------------------------------------ the table */

struct Row {
   // All four are finished text, so that a row read back from a file prints just as one measured
   // in this process.
   std::string measure, figure, target, verdict;
};

// Collects the rows and each part's duration in the order they come, then prints them or carries
// them through a file. Append and Read share one format, a tagged line of tab-separated fields, so
// no cell may hold a tab or a newline.
class Table {
public:
   void Add(std::string measure, std::string figure, std::string target, bool met)
   {
      rows_.push_back({std::move(measure), std::move(figure), std::move(target), met ? "met" : "missed"});
   }
   /* A row of a figure that has no target (shown beside one that has). */
   void Note(std::string measure, std::string figure)
   {
      // The empty target and verdict still take their places in the row, which keeps the columns
      // of Append and Print the same for both kinds.
      rows_.push_back({std::move(measure), std::move(figure), "", ""});
   }
   void Took(const std::string &part, double seconds) { took_.emplace_back(part, seconds); }

   void Append(const std::string &path) const
   {
      // Opened for appending, so runs of one part each can add to the same file and a later
      // --table-from prints them as one table.
      std::ofstream out(path, std::ios::app);
      for (const Row &r : rows_) {
         out << "row\t" << r.measure << '\t' << r.figure << '\t' << r.target << '\t' << r.verdict << '\n';
      }
      for (const auto &t : took_) {
         out << "took\t" << t.first << '\t' << t.second << '\n';
      }
   }

   void Read(const std::string &path)
   {
      std::ifstream in(path);
      if (!in) {
         throw std::runtime_error("cannot read " + path);
      }
      std::string line;
      while (std::getline(in, line)) {
         std::vector<std::string> f;
         std::stringstream fields(line);
         for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
         }
         // A row from Note ends in two empty fields, and getline gives nothing after the last tab:
         // "row, a, b" and two empty cells come back as four fields. Padding to five makes f[1] to
         // f[4] valid for any line, a blank one included.
         f.resize(5);
         // The first field tells the kind of line; a line with another tag is passed over.
         if (f[0] == "row") {
            rows_.push_back({f[1], f[2], f[3], f[4]});
         } else if (f[0] == "took") {
            // std::stod throws on text that is no number, so a damaged "took" line ends the run
            // rather than counting as zero.
            took_.emplace_back(f[1], std::stod(f[2]));
         }
      }
   }

   void Print() const
   {
      // The lengths of the headings "measure", "figure" and "target", so that a column is never
      // narrower than its title. The verdict comes last and needs no padding.
      size_t w[3] = {7, 6, 6};
      for (const Row &r : rows_) {
         w[0] = std::max(w[0], r.measure.size());
         w[1] = std::max(w[1], r.figure.size());
         w[2] = std::max(w[2], r.target.size());
      }
      // The star in "%-*s" takes its width as an int, hence the casts from size_t.
      const auto line = [&w](const std::string &a, const std::string &b, const std::string &c, const std::string &d) {
         std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                     static_cast<int>(w[2]), c.c_str(), d.c_str());
      };
      std::printf("\n");
      line("measure", "figure", "target", "met/missed");
      for (const Row &r : rows_) {
         line(r.measure, r.figure, r.target, r.verdict);
      }
      std::printf("\n");
      for (const auto &t : took_) {
         std::printf("part %-8s took %7.1f s\n", t.first.c_str(), t.second);
      }
   }

private:
   std::vector<Row> rows_;
   std::vector<std::pair<std::string, double>> took_;
};

/* ------------------------------------------------------------------ what the parts share */

std::string
Host(const std::string &rel)
{
   return std::string(kLocal) + "/" + rel;
}

// The same file by its other name: Disk() is the path in the exported directory, used to make,
// compare and remove files directly, while Host() is the path given to the plug-in.
std::string
Disk(const test::Appliance &app, const std::string &rel)
{
   return app.Dir("/vol1") + "/" + rel;
}

// The stream is a temporary that closes at the end of the statement, so the file has its full size
// before the caller asks the plug-in for it.
void
WriteFile(const std::string &path, size_t bytes)
{
   std::ofstream(path) << std::string(bytes, 'x');
}

// Clock is the steady clock, so a change of the system's time during a long part cannot bend a
// figure.
double
Since(Clock::time_point t0)
{
   return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* A line of progress on stdout, at once: the table at the end is what counts.  `format` is a literal of the caller's. */
template <typename... Args>
void
Progress(const char *format, Args... args)
{
   (void)std::printf(format, args...);
   (void)std::fflush(stdout);
}

/* Entries of /proc/self/fd, less the one the listing holds itself. */
int
OpenDescriptors()
{
   const std::filesystem::directory_iterator fds("/proc/self/fd");
   return static_cast<int>(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds))) - 1;
}

// Gives 0 for a failed start whatever the call left in `id`; callers take 0 as "no session" and
// must not end it.
SessionID
StartSession(PluginHost &host)
{
   SessionID id = 0;
   return host.Start(kApplianceIP, "/vol1", kLocal, &id, kSessionTimeoutMS) == VIX_OK ? id : 0;
}

/* A session that must start, ended with the object. */
class Session {
public:
   // If the start fails the constructor throws and the destructor does not run, so End is never
   // called for a session that does not exist.
   explicit Session(PluginHost &host) : host_(host), id_(StartSession(host))
   {
      if (id_ == 0) {
         throw std::runtime_error("StartSession failed:\n" + LogRecorder::Dump());
      }
   }
   ~Session() { host_.End(id_); }
   // A copy would end the same session a second time.
   Session(const Session &) = delete;
   Session &operator=(const Session &) = delete;
   SessionID Id() const { return id_; }

private:
   // Held by reference: the host must outlive the session, whose destructor still calls it.
   PluginHost &host_;
   SessionID id_;
};

/* The calls of some threads: each call's seconds, and how many failed. */
struct Calls {
   // Failed calls are timed here as well, so one that ran into its timeout shows in Slowest().
   std::vector<double> seconds;
   int failed = 0;
   double elapsed = 0;      // from the first call's start to the last one's end
   // Unlike PerSecond(), this leaves out the time a finished thread spends waiting for the others.
   // If 15 threads make 50 calls in 0.5 s and one needs 2 s, PerSecond() gives 800 / 2 = 400, but
   // the rates sum to 15 x 100 + 25 = 1525.
   double threadRates = 0;  // each thread's calls per second of its own time, summed

   double Slowest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
   double Fastest() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
   // Over several rounds added up this is all calls over all time, not the mean of the rates: 800
   // calls in 2 s and 800 in 3 s give 320 per second.
   double PerSecond() const { return static_cast<double>(seconds.size()) / elapsed; }
   void Add(const Calls &other)
   {
      seconds.insert(seconds.end(), other.seconds.begin(), other.seconds.end());
      failed += other.failed;
      // Right for rounds that ran one after another. For threads that ran at the same time the sum
      // is too long, so OnThreads sets `elapsed` again after adding.
      elapsed += other.elapsed;
      threadRates += other.threadRates;
   }
};

/* One timed STATX of `name`, which must give `bytes`; false when it failed or gave another size. */
bool
TimedStat(PluginHost &host, SessionID id, const std::string &name, uint64 bytes, double *seconds)
{
   // The time is set for a failed call too. Comparing the size as well as the status catches an
   // answer that belongs to another thread's file.
   const Clock::time_point t0 = Clock::now();
   const PluginHost::StatX r = host.Stat(id, Host(name));
   *seconds = Since(t0);
   return r.status == VIX_OK && r.totalBytes == bytes;
}

/* work(t, calls) on `threads` threads at once; their calls gathered. */
Calls
OnThreads(int threads, const std::function<void(int, Calls &)> &work)
{
   // Sized before the first thread starts and not changed after, so each thread's reference to its
   // own slot stays valid and needs no lock.
   std::vector<Calls> each(static_cast<size_t>(threads));
   std::vector<std::thread> pool;
   pool.reserve(each.size());
   const Clock::time_point t0 = Clock::now();
   for (int t = 0; t < threads; t++) {
      // `t` is captured by value because the loop goes on changing it. `work` must not throw: an
      // exception leaving a thread ends the process.
      pool.emplace_back([&work, &each, t] {
         Calls &mine = each[static_cast<size_t>(t)];
         // A clock of the thread's own, so the time spent starting the other threads does not
         // lower its rate.
         const Clock::time_point start = Clock::now();
         work(t, mine);
         mine.elapsed = Since(start);
         mine.threadRates = static_cast<double>(mine.seconds.size()) / mine.elapsed;
      });
   }
   for (std::thread &th : pool) {
      // Only after the joins may the slots be read from this thread.
      th.join();
   }
   Calls all;
   for (const Calls &c : each) {
      all.Add(c);
   }
   // Replaces the sum of the threads' times with the wall time of them all, which is what
   // PerSecond() needs.
   all.elapsed = Since(t0);
   return all;
}

/* The size of file f<t> of the STATX parts: each thread's file its own size. */
uint64
SizeOf(int t)
{
   // f0 has 1000 bytes, f1 has 1037 and f15 has 1555: no two threads share a size, so a reply
   // given to the wrong thread fails the check in TimedStat.
   return 1000 + 37 * static_cast<uint64>(t);
}

std::string
Seconds(double s)
{
   // Three decimals below ten seconds and one from there on: 2.345 s, but 12.3 s.
   return Fmt(s < 10 ? "%.3f s" : "%.1f s", s);
}

std::string
Share(int good, int all)
{
   // The max keeps a count of none from dividing by zero; 199 of 200 gives 99.5 %.
   return std::to_string(good) + " of " + std::to_string(all) + Fmt(" (%.1f %%)", 100.0 * good / std::max(all, 1));
}

/* ------------------------------------------------------------------ loss5: threads under 5 % loss */

/*
 * The same loss, the threads calling for a fixed time instead of a fixed count, so that the slowest thread's
 * bad luck does not set the figure: one thread against all of them, alternating over the rounds.
 */
void
MeasureSteadyThroughput(const Options &o, PluginHost &host, SessionID id, Table &table)
{
   // The result of the STATX is dropped, since only rates are wanted here; failures are counted in
   // the rounds of a fixed count that ran before.
   const auto work = [&](int t) {
      double s = 0;
      TimedStat(host, id, "f" + std::to_string(t), SizeOf(t), &s);
   };
   std::vector<double> ratios;
   double one = 0, many = 0;
   for (int round = 0; round < o.rounds; round++) {
      double a = 0, b = 0;
      // Even rounds start with the single thread and odd ones with all of them, so a drift over
      // the run does not favour one side.
      if (round % 2 == 0) {
         a = PerSecond(1, o.steadySeconds, work);
         b = PerSecond(o.threads, o.steadySeconds, work);
      } else {
         b = PerSecond(o.threads, o.steadySeconds, work);
         a = PerSecond(1, o.steadySeconds, work);
      }
      Progress("loss5 steady round %d: 1 thread %.0f calls/s, %d threads %.0f calls/s\n", round + 1, a, o.threads, b);
      // Each ratio pairs two sides of the same round. The verdict rests on the middle ratio, not
      // on the mean rates shown beside it.
      ratios.push_back(b / a);
      // Adding each round's share leaves the mean over the rounds: 300 and 500 calls/s in two
      // rounds add up to 150 + 250 = 400.
      one += a / o.rounds;
      many += b / o.rounds;
   }
   // Sorted so that the front is the smallest ratio and the back the largest.
   std::sort(ratios.begin(), ratios.end());
   table.Add(Fmt("  throughput, calling for %.1f s each", o.steadySeconds),
             Fmt("%.0f / %.0f calls/s", many, one) + Fmt(", ratio min/median/max %.1f/", ratios.front()) +
                Fmt("%.1f/%.1f", MiddleOf(ratios), ratios.back()),
             ">= 8 x", MiddleOf(ratios) >= 8.0);
}

// Rounds of a fixed count of calls, one thread against all of them on one session, then the
// fixed-time rounds on the same session and under the same loss.
void
MeasureThreadsUnderLoss(const Options &o, PluginHost &host, Table &table)
{
   test::Appliance app;
   for (int t = 0; t < o.threads; t++) {
      WriteFile(Disk(app, "f" + std::to_string(t)), SizeOf(t));
   }
   Session session(host);
   // Each thread asks for its own file over and over, and a failure does not stop it: every round
   // makes the full count of calls.
   const auto stat = [&](int t, Calls &c) {
      for (int i = 0; i < o.statxPerThread; i++) {
         double s = 0;
         c.failed += TimedStat(host, session.Id(), "f" + std::to_string(t), SizeOf(t), &s) ? 0 : 1;
         c.seconds.push_back(s);
      }
   };
   // Set after the session has started, so the start is not exposed to the loss. It stays in place
   // until this method returns and so covers MeasureSteadyThroughput too; being declared last it
   // goes first, before the session is ended.
   test::RandomLoss loss(5);
   Calls one, many;
   std::vector<double> ratios, own;
   for (int round = 0; round < o.rounds; round++) {
      Calls a, b;
      if (round % 2 == 0) {
         a = OnThreads(1, stat);
         b = OnThreads(o.threads, stat);
      } else {
         b = OnThreads(o.threads, stat);
         a = OnThreads(1, stat);
      }
      // The first ratio compares whole rounds, where the slowest thread sets the time. The second,
      // in `own`, takes each thread by its own time and shows how much of the gap is that waiting.
      ratios.push_back(b.PerSecond() / a.PerSecond());
      own.push_back(b.threadRates / a.PerSecond());
      Progress("loss5 round %d: 1 thread %.0f calls/s (slowest %.3f s), %d threads %.0f calls/s (slowest %.3f s, "
               "own rates summed %.0f calls/s)\n",
               round + 1, a.PerSecond(), a.Slowest(), o.threads, b.PerSecond(), b.Slowest(), b.threadRates);
      one.Add(a);
      many.Add(b);
   }
   // Read before the fixed-time rounds, so the figure in the row belongs to the calls counted
   // beside it.
   const uint64_t dropped = loss.Dropped();
   const std::string what =
      std::to_string(o.threads) + " thr x " + std::to_string(o.statxPerThread) + " STATX, 5 % loss";
   // A single failure misses the target even when the slowest call was quick enough. Only the side
   // with all threads is judged; the single thread's slowest call gets a note below.
   table.Add(what + ": slowest call",
             Seconds(many.Slowest()) + " (" + std::to_string(many.seconds.size()) + " calls, " +
                std::to_string(many.failed) + " failed; " + std::to_string(dropped) + " datagrams dropped)",
             "<= 2 s", many.Slowest() <= 2.0 && many.failed == 0);
   std::sort(ratios.begin(), ratios.end());
   table.Add("  throughput, " + std::to_string(o.threads) + " thr / 1 thr",
             Fmt("%.0f / %.0f calls/s", many.PerSecond(), one.PerSecond()) +
                Fmt(", ratio min/median/max %.1f/", ratios.front()) + Fmt("%.1f/%.1f", MiddleOf(ratios), ratios.back()),
             ">= 8 x", MiddleOf(ratios) >= 8.0);
   std::sort(own.begin(), own.end());
   table.Note("  the same, each thread's own calls/s summed",
              Fmt("ratio min/median/max %.1f/", own.front()) + Fmt("%.1f/%.1f", MiddleOf(own), own.back()));
   table.Note("  one thread's slowest call", Seconds(one.Slowest()) + " (" + std::to_string(one.failed) + " failed)");
   MeasureSteadyThroughput(o, host, session.Id(), table);
}

/* ------------------------------------------------------------------ never: calls never answered */

void
MeasureUnanswered(const Options &o, PluginHost &host, Table &table)
{
   // The first half of the threads ask for the files that get no answer, the rest for ordinary
   // ones: 8 and 8 with the default 16.
   const int never = o.threads / 2;
   test::ApplianceOptions options;
   for (int t = 0; t < never; t++) {
      // One rule per file name, never0 to never7 by default, so the other threads' lookups on the
      // same session do not match.
      options.faults.push_back("xlookup@never" + std::to_string(t) + "=drop");
   }
   test::Appliance app(options);
   for (int t = 0; t < o.threads; t++) {
      WriteFile(Disk(app, "f" + std::to_string(t)), SizeOf(t));
      // These files exist with the right size, so a STATX of one can fail only because its answer
      // does not come.
      WriteFile(Disk(app, "never" + std::to_string(t)), SizeOf(t));
   }
   Session session(host);
   // The count of unanswered calls still open. The other threads go on calling until it reaches
   // zero, so their calls cover the whole time the session has stuck ones.
   std::atomic<int> waiting{never};
   std::mutex mutex;
   Calls unanswered;
   const Calls answered = OnThreads(o.threads, [&](int t, Calls &c) {
      double s = 0;
      if (t < never) {
         const bool ok = TimedStat(host, session.Id(), "never" + std::to_string(t), SizeOf(t), &s);
         // Taken only after the call has returned: the threads wait for their answers side by
         // side, and the lock guards just the shared `unanswered`.
         const std::lock_guard<std::mutex> lock(mutex);
         unanswered.failed += ok ? 0 : 1;
         unanswered.seconds.push_back(s);
         waiting--;
         // `c` is left untouched, which keeps the unanswered calls out of `answered` and so out of
         // the others' slowest call.
         return;
      }
      while (waiting.load() > 0) {
         c.failed += TimedStat(host, session.Id(), "f" + std::to_string(t), SizeOf(t), &s) ? 0 : 1;
         c.seconds.push_back(s);
      }
   });
   const int n = static_cast<int>(unanswered.seconds.size());
   // A stuck call that held up the session would show here as another thread's call taking
   // seconds.
   table.Add(std::to_string(never) + " of " + std::to_string(o.threads) + " thr never answered: the others' slowest",
             Seconds(answered.Slowest()) + " (" + std::to_string(answered.seconds.size()) + " calls, " +
                std::to_string(answered.failed) + " failed)",
             "<= 1 s each", answered.Slowest() <= 1.0 && answered.failed == 0);
   // All of them must fail, and within 24.5 to 26.0 s: the earliest failure is held against the
   // lower bound and the latest against the upper, so 24.9 to 25.3 s is met and one at 26.4 s is
   // missed.
   table.Add("  the unanswered fail after",
             Fmt("%.2f to %.2f s", unanswered.Fastest(), unanswered.Slowest()) + " (" +
                std::to_string(unanswered.failed) + " of " + std::to_string(n) + " failed)",
             "25 s, none later",
             unanswered.failed == n && unanswered.Fastest() >= 24.5 && unanswered.Slowest() <= 26.0);
}

/* ------------------------------------------------------------------ loss20, loss40 */

/* The last line the plug-in logged with the RPC library's text in it, its newlines shown as "|". */
std::string
LastRpcLog()
{
   // Each match overwrites the one before, so the last stays. The recorder holds lines until it is
   // cleared, and a caller that wants one session's line must clear it between sessions.
   std::string text;
   for (const std::string &line : LogRecorder::Logs()) {
      if (line.find("RPC:") != std::string::npos) {
         text = line;
      }
   }
   // Newlines at the end go first, or they would turn into bars; those inside become bars because
   // a table row must stay on one line.
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   std::replace(text.begin(), text.end(), '\n', '|');
   return text;
}

/* One session started, given 3 STATX and ended: "" when all four succeeded, else what failed. */
std::string
OneSession(PluginHost &host)
{
   const Clock::time_point t0 = Clock::now();
   const SessionID id = StartSession(host);
   if (id == 0) {
      // MeasureSessions looks for "StartSession" at the head of this text to count the failures at
      // start, so the two must change together. There is no session to end here.
      return Fmt("StartSession failed after %.1f s", Since(t0));
   }
   std::string failed;
   // Stops at the first failure, so the text names the STATX that failed first and a broken
   // session costs one timeout, not three.
   for (int k = 0; k < 3 && failed.empty(); k++) {
      double s = 0;
      if (!TimedStat(host, id, "f0", SizeOf(0), &s)) {
         failed = Fmt("STATX %.0f failed after %.1f s", k + 1, s);
      }
   }
   // Reached whether or not the STATX succeeded, so a failed session is not left open beside the
   // later ones.
   host.End(id);
   return failed;
}

/* Sessions started and given 3 STATX each, under `percent` % loss; the share where all four succeeded. */
void
MeasureSessions(const Options &o, PluginHost &host, unsigned percent, int sessions, double target, Table &table)
{
   test::Appliance app;
   WriteFile(Disk(app, "f0"), SizeOf(0));
   // Set before any session, unlike in the other loss parts: here the start itself is being
   // measured.
   test::RandomLoss loss(percent);
   // `next` hands each session number to exactly one thread, so the total stays `sessions` however
   // many threads share the work, and a thread held up by timeouts simply takes fewer.
   std::atomic<int> next{0}, good{0}, startFailed{0};
   const Calls each = OnThreads(o.sessionThreads, [&](int, Calls &c) {
      for (int i = next++; i < sessions; i = next++) {
         const Clock::time_point t0 = Clock::now();
         const std::string failed = OneSession(host);
         // The time of the whole session, from its start to its end, failed ones included.
         c.seconds.push_back(Since(t0));
         good += failed.empty() ? 1 : 0;
         startFailed += failed.rfind("StartSession", 0) == 0 ? 1 : 0;
         if (!failed.empty()) {
            Progress("%u %% loss: session %d: %s (%s)\n", percent, i + 1, failed.c_str(),
                     o.sessionThreads == 1 ? LastRpcLog().c_str() : "");
         }
         // The log is shared by the threads. Only with one thread does its last line surely belong
         // to this session, and only then can it be cleared without losing another's.
         if (o.sessionThreads == 1) {
            LogRecorder::Clear();
         }
      }
   });
   const uint64_t dropped = loss.Dropped();
   const std::string p = std::to_string(percent);
   // The share becomes a count: 99.5 % of 200 is 199, so one failure is still met; 90 % of 200 is
   // 180. The times are shown but not judged.
   table.Add(p + " % loss: sessions (start + 3 STATX)",
             Share(good.load(), sessions) + Fmt(", %.2f s median, ", MiddleOf(each.seconds)) + Seconds(each.Slowest()) +
                " slowest; " + std::to_string(startFailed.load()) + " failed at start; " +
                std::to_string(o.sessionThreads) + " thr; " + std::to_string(dropped) + " dropped",
             Fmt(">= %.1f %%", target), good.load() >= target / 100.0 * sessions);
   LogRecorder::Clear();
}

void
MeasureClones(const Options &o, PluginHost &host, Table &table)
{
   // Without clones `times` would be empty, and front() and back() below need at least one.
   if (o.clones == 0) {
      return;
   }
   test::Appliance app;
   test::clone::MakeSparseFile(Disk(app, "src.img"), o.cloneMiB * kMiB);
   Session session(host);
   std::vector<double> times;
   int exact = 0;
   for (int i = 0; i < o.clones; i++) {
      const std::string dst = "dst" + std::to_string(i) + ".img";
      VixError err = VIX_E_FAIL;
      {
         // The loss lasts for this block alone: the session started without it, and it is lifted
         // before the copy is checked.
         test::RandomLoss loss(20);
         times.push_back(SecondsOf([&] { err = host.Clone(session.Id(), Host("src.img"), Host(dst), 0); }));
      }
      // Compared by the paths on disk, past the plug-in, and only when the clone reported success.
      const bool same = err == VIX_OK && test::clone::SameContents(Disk(app, "src.img"), Disk(app, dst));
      exact += same ? 1 : 0;
      Progress("loss20 clone %d: %.2f s, %s (error %llu)\n", i + 1, times.back(),
               same ? "byte-exact" : "NOT byte-exact", static_cast<unsigned long long>(err));
      ::unlink(Disk(app, dst).c_str());
      LogRecorder::Clear();
   }
   std::sort(times.begin(), times.end());
   // Judged only by the count of exact copies; the range of times has no target.
   table.Add("20 % loss: " + std::to_string(o.cloneMiB) + " MiB clones byte-exact",
             std::to_string(exact) + " of " + std::to_string(o.clones) +
                Fmt(", %.1f to %.1f s each", times.front(), times.back()),
             std::to_string(o.clones) + " of " + std::to_string(o.clones), exact == o.clones);
}

void
MeasureStatxInARow(const Options &o, PluginHost &host, Table &table)
{
   test::Appliance app;
   WriteFile(Disk(app, "f0"), SizeOf(0));
   // One session serves all the runs, while the loss is set anew for each.
   Session session(host);
   std::vector<double> runs;
   int failed = 0;
   for (int run = 0; run < o.rowRuns; run++) {
      test::RandomLoss loss(20);
      // The whole run is timed, not the single calls: 100 STATX within 15 s leaves 150 ms for each
      // on average.
      const Clock::time_point t0 = Clock::now();
      for (int i = 0; i < o.statxInARow; i++) {
         double s = 0;
         failed += TimedStat(host, session.Id(), "f0", SizeOf(0), &s) ? 0 : 1;
      }
      runs.push_back(Since(t0));
      Progress("loss20 %d STATX in a row: %.2f s\n", o.statxInARow, runs.back());
   }
   std::sort(runs.begin(), runs.end());
   std::string all;
   for (double r : runs) {
      all += (all.empty() ? "" : ", ") + Fmt("%.1f", r);
   }
   // After the sort the last run is the slowest, and it is the one held against the target;
   // failures count over all runs.
   table.Add("20 % loss: " + std::to_string(o.statxInARow) + " STATX in a row, one session",
             all + " s (" + std::to_string(failed) + " failed)", "<= 15 s", runs.back() <= 15.0 && failed == 0);
}

/* ------------------------------------------------------------------ held: a thousand sessions */

/* RLIMIT_NOFILE raised to `want` where it is lower (and the hard limit allows); what it was, and is. */
std::string
RaiseDescriptorLimit(rlim_t want)
{
   // Only the soft limit moves, and no further than the hard one, so the result may lie below
   // `want`; the text says what was reached. The new limit stays for the rest of the process.
   rlimit limit{};
   ::getrlimit(RLIMIT_NOFILE, &limit);
   const rlim_t before = limit.rlim_cur;
   if (limit.rlim_cur >= want) {
      return "RLIMIT_NOFILE " + std::to_string(before) + ", not raised";
   }
   limit.rlim_cur = std::min(want, limit.rlim_max);
   if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Fail("setrlimit");
   }
   return "RLIMIT_NOFILE raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_cur);
}

void
MeasureHeldSessions(const Options &o, PluginHost &host, Table &table)
{
   const std::string what = std::to_string(o.held) + " sessions held, privileged ports only";
   // Binding a source port below 1024 takes root. Without it the part still gives a row, marked as
   // missed, so the table does not hide that it was not measured.
   if (::geteuid() != 0) {
      table.Add(what, "not measured: not root", "all; <= 16 fds", false);
      return;
   }
   // The 64 on top leave room for what the process has open besides: 1064 for the default 1000.
   const std::string limit = RaiseDescriptorLimit(static_cast<rlim_t>(o.held) + 64);
   test::Appliance app;  // as root: no --insecure
   WriteFile(Disk(app, "f0"), SizeOf(0));
   {
      const Session warm(host);  // what the RPC library opens once is open before the count
   }
   const int before = OpenDescriptors();
   std::vector<SessionID> ids;
   ids.reserve(static_cast<size_t>(o.held));
   const Clock::time_point t0 = Clock::now();
   for (int i = 0; i < o.held; i++) {
      const SessionID id = StartSession(host);
      // A failed start is not tried again; it shows as a smaller count in the row, and only the
      // started sessions are asked and ended.
      if (id != 0) {
         ids.push_back(id);
      }
   }
   const double startSeconds = Since(t0);
   // Counted while every started session is still open, and before any STATX.
   const int held = OpenDescriptors();
   int answered = 0;
   // Asked only once all have started, so the first sessions must have outlasted the starting of
   // the rest.
   for (SessionID id : ids) {
      double s = 0;
      answered += TimedStat(host, id, "f0", SizeOf(0), &s) ? 1 : 0;
   }
   for (SessionID id : ids) {
      host.End(id);
   }
   const int after = OpenDescriptors();
   const int started = static_cast<int>(ids.size());
   table.Add(what + ": started / answered STATX",
             std::to_string(started) + " / " + std::to_string(answered) + " of " + std::to_string(o.held) +
                Fmt(" (started in %.1f s)", startSeconds),
             "all", started == o.held && answered == o.held);
   // At most 16 more for the whole set: with 1000 sessions, one descriptor for each would miss by
   // far.
   table.Add("  descriptors opened while held",
             std::to_string(held - before) + " (" + std::to_string(held) + " open, " + std::to_string(before) +
                " before, " + std::to_string(after) + " after; " + limit + ")",
             "<= 16", held - before <= 16);
   LogRecorder::Clear();
}

/* ------------------------------------------------------------------ refused: a port where nothing listens */

/* What the RPC library's own client says of the NULL call to a registered port that refuses: its time, its text. */
std::pair<double, std::string>
TheLibrarysPing()
{
   std::string text;
   const double seconds = SecondsOf([&text] {
      CLIENT *clnt = clnt_create(kApplianceIP, kNfsProgram, kNfsVersion, "udp");
      if (clnt == nullptr) {
         // The library returns a buffer of its own that a later call may overwrite, so the text is
         // copied into a string at once.
         text = clnt_spcreateerror("clnt_create:");
         return;
      }
      // Ten seconds, the same as the plug-in's session timeout, so both sides have the same room
      // to wait.
      const timeval wait = {10, 0};
      const enum clnt_stat st = clnt_call(clnt, NULLPROC, VoidCoder(), nullptr, VoidCoder(), nullptr, wait);
      // Taken before clnt_destroy, because the error is kept in the client handle.
      text = "status " + std::to_string(static_cast<int>(st)) + " " + clnt_sperror(clnt, " ");
      clnt_destroy(clnt);
   });
   return {seconds, text};
}

/* StartSession against it: its time, and the log line that says why (its newlines shown as "|"). */
std::pair<double, std::string>
ThePluginsStart(PluginHost &host)
{
   // Cleared first, so that LastRpcLog can find only what this start logged.
   LogRecorder::Clear();
   SessionID id = 0;
   VixError err = VIX_OK;
   const double seconds = SecondsOf([&] { err = host.Start(kApplianceIP, "/vol1", kLocal, &id, kSessionTimeoutMS); });
   // A start that succeeds must still be ended, and its text then tells that the refusal did not
   // happen.
   if (err == VIX_OK) {
      host.End(id);
      return {seconds, "started (the port did not refuse)"};
   }
   std::string text = LastRpcLog();
   // With no line of the library's, the last line of any kind is shown, so the row still says
   // something about the failure.
   if (text.empty() && !LogRecorder::Logs().empty()) {
      text = LogRecorder::Logs().back();
   }
   return {seconds, text};
}

void
MeasureRefusal(const Options &o, PluginHost &host, Table &table)
{
   test::Appliance app;
   // Killed at once, it cannot take its registrations back: rpcbind names a port where nothing listens.
   ::kill(app.Pid(), SIGKILL);
   // kill() returns before the process is surely gone; the pause gives its socket time to close,
   // so the first measure does not meet a port still open.
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   std::vector<double> ours, theirs;
   std::string ourText, theirText;
   for (int round = 0; round < o.refusedRounds; round++) {
      for (int side = 0; side < 2; side++) {
         // Even rounds begin with the plug-in and odd ones with the library. Every time is kept,
         // but only the text of the last round.
         if ((side + round) % 2 == 0) {
            auto r = ThePluginsStart(host);
            ours.push_back(r.first);
            ourText = r.second;
         } else {
            auto r = TheLibrarysPing();
            theirs.push_back(r.first);
            theirText = r.second;
         }
      }
   }
   // rpcbind would otherwise go on naming the dead appliance's ports to whatever asks later, the
   // parts that follow included.
   pmap_unset(kNfsProgram, kNfsVersion);
   pmap_unset(kMountProgram, kMountVersion);
   // Cuts off what TheLibrarysPing put in front, the status number, and leaves the library's own
   // words from "RPC:" on. If these are absent the whole text is looked for.
   const size_t colon = theirText.find("RPC:");
   const std::string core = colon == std::string::npos ? theirText : theirText.substr(colon);
   const double slowest = *std::max_element(ours.begin(), ours.end());
   // The slowest of the plug-in's starts is judged; the library's slowest time stands beside it
   // for comparison.
   table.Add("port refuses (ICMP): StartSession, slowest of " + std::to_string(ours.size()),
             Seconds(slowest) + Fmt(" (the library's clnt_create + clnt_call: %.3f s)",
                                    *std::max_element(theirs.begin(), theirs.end())),
             "<= 0.5 s", slowest <= 0.5);
   // Met when the library's words appear anywhere in the plug-in's log line, whatever the plug-in
   // wrote around them.
   table.Add("  StartSession's log", ourText, "the library's text", ourText.find(core) != std::string::npos);
   table.Note("  the library's text", theirText);
   LogRecorder::Clear();
}

/* ------------------------------------------------------------------ restart: a clone across appliance restarts */

/* A clone of src.img to `dst`, with the appliance away `away` seconds once its first chunk was copied (< 0: not). */
std::pair<VixError, double>
CloneAcrossRestart(PluginHost &host, test::Appliance &app, SessionID id, const std::string &dst, double away)
{
   // Copies journalled by an earlier clone would otherwise pass for this one's first chunk, and
   // the restart would come too soon. It must happen before the cloning thread starts.
   app.ClearJournal();
   // Atomic because the loop below reads it while the clone runs; `err` and `seconds` are plain
   // and are read only after the join.
   std::atomic<bool> done{false};
   VixError err = VIX_E_FAIL;
   double seconds = 0;
   std::thread cloner([&] {
      seconds = SecondsOf([&] { err = host.Clone(id, Host("src.img"), Host(dst), 0); });
      done = true;
   });
   if (away >= 0) {
      // Waits for the first copy request so that the restart falls in the middle of the clone.
      // `done` ends the wait as well, or a clone that failed early would leave it looping for
      // ever.
      while (!done.load() && app.Journal("copy").empty()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (done.load()) {
         Progress("%s\n", "restart: the clone ended before its first chunk was seen");
      } else {
         app.Restart(away);  // from this thread, which started the appliance
      }
   }
   cloner.join();
   return {err, seconds};
}

void
MeasureRestarts(const Options &o, PluginHost &host, Table &table)
{
   test::ApplianceOptions options;
   options.stateFile = true;
   test::Appliance app(options);
   test::clone::MakeSparseFile(Disk(app, "src.img"), o.restartMiB * kMiB);
   // One session lives through every restart of this part, so a later clone also shows that it
   // still works after the earlier ones.
   Session session(host);
   const std::string size = std::to_string(o.restartMiB) + " MiB clone";
   // One clone, checked and then removed, so each begins with no destination in place; a negative
   // `away` means no restart.
   const auto once = [&](double away) {
      const auto r = CloneAcrossRestart(host, app, session.Id(), "dst.img", away);
      const bool same = r.first == VIX_OK && test::clone::SameContents(Disk(app, "src.img"), Disk(app, "dst.img"));
      ::unlink(Disk(app, "dst.img").c_str());
      Progress("restart: %s: %.2f s, %s (error %llu)\n", away < 0 ? "none" : Fmt("away %.1f s", away).c_str(), r.second,
               same ? "byte-exact" : "NOT byte-exact", static_cast<unsigned long long>(r.first));
      return std::make_pair(same, r.second);
   };
   once(-1);  // left out: the first clone reads the source's blocks into the cache
   std::vector<double> plain;
   bool plainExact = true;
   for (size_t i = 0; i < o.restarts.size(); i++) {
      // Each restart beside a clone without one, the order alternating.
      std::pair<bool, double> r, p;
      // With 1, 5 and 20 s the plain clone goes first beside the first and third, and second
      // beside the 5 s one.
      if (i % 2 == 0) {
         p = once(-1);
         r = once(o.restarts[i]);
      } else {
         r = once(o.restarts[i]);
         p = once(-1);
      }
      plain.push_back(p.second);
      plainExact = plainExact && p.first;
      // Only exactness is judged. The plain clone's time stands in the row so that the reader can
      // see what the restart cost.
      table.Add(size + " across a restart of " + Fmt("%g s", o.restarts[i]),
                std::string(r.first ? "byte-exact" : "NOT byte-exact") + ", " + Seconds(r.second) +
                   " (the one beside it without: " + Seconds(p.second) + ")",
                "byte-exact", r.first);
      LogRecorder::Clear();
   }
   // Without restarts there is nothing to sum up, and front() and back() need at least one time.
   if (plain.empty()) {
      return;
   }
   std::sort(plain.begin(), plain.end());
   table.Note(size + "s without a restart", std::string(plainExact ? "byte-exact" : "NOT all byte-exact") + ", " +
                                               Fmt("%.1f to %.1f s", plain.front(), plain.back()));
}

/* ------------------------------------------------------------------ the parts in order */

void
RunPart(const std::string &part, const Options &o, PluginHost &host, Table &table)
{
   // The measures of a part start appliances of their own and share only the loaded plug-in. The
   // sessions' targets are in per cent: 99.5 under 20 % loss and 90 under 40 %.
   if (part == "loss5") {
      MeasureThreadsUnderLoss(o, host, table);
   } else if (part == "never") {
      MeasureUnanswered(o, host, table);
   } else if (part == "loss20") {
      MeasureSessions(o, host, 20, o.sessions20, 99.5, table);
      MeasureClones(o, host, table);
      MeasureStatxInARow(o, host, table);
   } else if (part == "loss40") {
      MeasureSessions(o, host, 40, o.sessions40, 90.0, table);
   } else if (part == "held") {
      MeasureHeldSessions(o, host, table);
   } else if (part == "refused") {
      MeasureRefusal(o, host, table);
   } else if (part == "restart") {
      MeasureRestarts(o, host, table);
   }
}

void
Run(const Options &options)
{
   Table table;
   // Comes before the check for the loss rule, so a table can be printed from a file outside a
   // network namespace and with no plug-in loaded.
   if (!options.tableFrom.empty()) {
      table.Read(options.tableFrom);
      table.Print();
      return;
   }
   // Asked once before any part, also when the chosen parts set no loss, so a run that cannot work
   // stops before it has measured anything.
   const std::string why = test::LossUnavailable();
   if (!why.empty()) {
      throw std::runtime_error(why);
   }
   Progress("plug-in: %s\n", test::PluginPath().c_str());
   // One host for all parts, so the plug-in keeps whatever state it has from one part to the next.
   PluginHost host;
   for (const std::string &part : options.parts) {
      const Clock::time_point t0 = Clock::now();
      Progress("=== %s\n", part.c_str());
      RunPart(part, options, host, table);
      table.Took(part, Since(t0));
      LogRecorder::Clear();
   }
   // Written only after every part has returned; if one throws, the file gets no rows from this
   // run.
   if (!options.rowsFile.empty()) {
      table.Append(options.rowsFile);
   }
   table.Print();
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   return Main(argc, argv, "zandonfs-bench-transport", kDescription, AddOptions, Run);
}
