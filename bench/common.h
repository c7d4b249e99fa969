/*
 * What the benchmark programs share beside their results (results.h): the
 * command line as each of them reads it; files made, copied and synced on the
 * appliance's disk; the memory of a process; the plug-in loaded as the host
 * loads it; calls made with the bare RPC library; and the timing of two sides
 * in alternating blocks and of threads calling for a while.
 */
#ifndef ZANDONFS_BENCH_COMMON_H
#define ZANDONFS_BENCH_COMMON_H

#include <sys/types.h>

#include <rpc/rpc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "results.h"
#include "vixDiskLibNasPlugin.h"

namespace zandonfs::bench {

constexpr uint64_t kMiB = uint64_t{1} << 20;

/* ------------------------------------------------------------------ the command line */

/*
 * A benchmark program's command line: -h and --help print its options and
 * their defaults; an option given twice keeps its last value; whole numbers
 * are read in decimal only ("010" is ten, "0x10" no number).
 */
class CommandLine : public CLI::App {
public:
   CommandLine(std::string description, std::string name);

   /* A whole-number option (or a list of them), read in decimal. */
   template <typename T>
   CLI::Option *AddNumber(const std::string &name, T &value, const std::string &description)
   {
      return add_option(name, value, description)->transform(Decimal());
   }

   /* A whole-number option of which a value below `low` counts as `low`. */
   template <typename T>
   CLI::Option *AddAtLeast(const std::string &name, T &value, T low, const std::string &description)
   {
      // A transform goes before those added earlier: the text is read in decimal first, then raised.
      return add_option(name, value, description)
         ->transform(CLI::Bound(low, std::numeric_limits<T>::max()))
         ->transform(Decimal());
   }

   /* --plugin LIB and --export-dir DIR, both needed: the plug-in to load and the directory served as /vol1. */
   void AddPluginAndExportDir(std::string &plugin, std::string &exportDir);

   /* --json FILE: where the rows go for bench/run.sh ("" for nowhere). */
   CLI::Option *AddJson(std::string &path);

   /* Reads argv; -1 to go on, else the status to exit with: 0 after --help, 1 after a refused command line. */
   int Parse(int argc, char **argv);

private:
   static CLI::Validator Decimal();
};

/*
 * A benchmark program's main: `add` gives the command line named `name` its
 * options, which are read from argv (exit status 0 after --help, 1 after a
 * refused command line), then `run` runs with them.  What is thrown on the
 * way is printed after the program's name, with exit status 1.
 */
template <typename Options>
int
Main(int argc, char **argv, const char *name, const char *description, void (*add)(CommandLine &, Options &),
     void (*run)(const Options &))
{
   try {
      Options options;
      CommandLine app(description, name);
      add(app, options);
      const int status = app.Parse(argc, argv);
      if (status >= 0) {
         return status;
      }
      run(options);
      return 0;
   } catch (const std::exception &e) {
      std::fprintf(stderr, "%s: %s\n", name, e.what());
      return 1;
   }
}

/* ------------------------------------------------------------------ files on the appliance's disk */

/* Throws `what` with errno's text. */
[[noreturn]] void Fail(const std::string &what);

/* Everything written so far on the file system of `dir` reaches the disk, outside any timing. */
void SyncFs(const std::string &dir);

/* Data with no holes, a different byte in every 4 KiB block; or, sparse, 1 MiB written at each GiB. */
void MakeSource(const std::string &path, uint64_t size, bool sparse);

/* copy_file_range of `size` bytes from `in` to `out` (the file `to`), then fdatasync of `out`. */
void CopyAndSync(int in, int out, uint64_t size, const std::string &to);

/* A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"). */
long StatusKiB(pid_t pid, const std::string &field);

/* ------------------------------------------------------------------ the plug-in, loaded as the host does */

/* The plug-in from dlopen and its entry point, Init with log callbacks that drop every line, Done at the end. */
class LoadedPlugin {
public:
   /* Its sessions are of /vol1 on 127.0.0.1, which the host has mounted at `local`. */
   LoadedPlugin(const std::string &path, std::string local);
   ~LoadedPlugin();
   LoadedPlugin(const LoadedPlugin &) = delete;
   LoadedPlugin &operator=(const LoadedPlugin &) = delete;

   VixDiskLibNasPluginSessionID Start() const;
   void End(VixDiskLibNasPluginSessionID id) const;
   /* STATX of a host path; its total bytes. */
   uint64 Stat(VixDiskLibNasPluginSessionID id, const std::string &hostName) const;

private:
   void *handle_ = nullptr;
   VixDiskLibNasPlugin *nas_ = nullptr;
   std::string local_;
};

/* ------------------------------------------------------------------ the same round trips, bare */

xdrproc_t VoidCoder();

template <typename T>
xdrproc_t
CoderOf(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(coder);
}

/* One call with a timeout of 25 s; throws the RPC library's text when it fails. */
void Call(CLIENT *client, rpcproc_t proc, xdrproc_t args, void *argp, xdrproc_t res, void *resp);

/* The caller's AUTH_UNIX credentials in place of the client's AUTH_NONE. */
void UseUnixCredentials(CLIENT *client);

/* The client and its credentials gone. */
void Destroy(CLIENT *client);

/* ------------------------------------------------------------------ measuring */

/* Mean microseconds per call of `fn`, over `n` calls. */
double MicrosPerCall(int n, const std::function<void()> &fn);

/* The middle figure of `v`; of an even count, the upper of the two in the middle. */
double MiddleOf(std::vector<double> v);

/*
 * Two sides in alternating short blocks, so that load from elsewhere on the
 * machine touches both alike; each side's cost is its fastest block (the
 * least disturbed), its middle one is shown beside it.
 */
struct Sides {
   double a, b, aMiddle, bMiddle;  // microseconds per call
   std::vector<double> ratios;     // each block of A over the block of B that followed it
};

/* `warmUp` calls of each side left out, then `reps` blocks of `calls` calls of A, each followed by one of B. */
Sides SideBySide(int reps, int calls, int warmUp, const std::function<void()> &a, const std::function<void()> &b);

/* work(t) again and again on `threads` threads t for `seconds`: the calls per second of them all. */
template <typename Work>
double
PerSecond(int threads, double seconds, const Work &work)
{
   std::atomic<bool> stop{false};
   std::atomic<long> done{0};
   std::vector<std::thread> pool;
   pool.reserve(static_cast<size_t>(threads));
   const auto t0 = std::chrono::steady_clock::now();
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         long n = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            work(t);
            n++;
         }
         done += n;
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &th : pool) {
      th.join();
   }
   const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   return static_cast<double>(done.load()) / elapsed;
}

/* STATX of the host path `file` per second with `threads` host threads, on one session or on one each. */
double StatsPerSecond(const LoadedPlugin &plugin, int threads, bool sessionEach, double seconds,
                      const std::string &file);

/* A table's figure: `format` with one or two numbers of a few figures each. */
std::string Fmt(const char *format, double a, double b = 0);

}  // namespace zandonfs::bench

#endif
