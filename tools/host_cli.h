/* The command line of zandonfs-host, parsed into what the commands need. */
#ifndef ZANDONFS_TOOLS_HOST_CLI_H
#define ZANDONFS_TOOLS_HOST_CLI_H

#include <stdint.h>

#include <ostream>
#include <string>

#include "nas_session.h"
#include "offload.h"

namespace zandonfs::host {

enum class Command { Support, StatX, Reserve, Clone, Doctor, Qualify };

/* One report per 128 MiB chunk: the plug-in's chunk size, the finest step it reports at. */
constexpr uint64_t kDefaultProgressStep = offload::kChunkSize;

/* qualify's test file: a few chunks, so that its clone and its cancellation span chunk boundaries. */
constexpr uint64_t kDefaultQualifySize = 300ull << 20;
constexpr uint64_t kDefaultReserveSize = 8ull << 20;
/* NFS version 2 carries 32-bit offsets: the largest file the tool can write and read back. */
constexpr uint64_t kMaxQualifySize = 0xFFFFFFFFull;

/* Exit statuses. */
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
/* Ctrl-C: 128 + SIGINT, as a shell reports a command the signal ended. */
constexpr int kExitInterrupted = 130;

struct Options {
   std::string plugin;  // empty: DefaultPluginPath()
   bool verbose = false;
   bool quiet = false;  // no progress meter, no notes
   DataStore dataStore;
   bool hasTimeout = false;
   uint64_t timeoutMS = 0;

   Command command = Command::Support;
   std::string support = "all";  // clone, reserve, statx or all
   std::string file;             // statx, reserve
   bool json = false;            // every command: one JSON document on standard output
   std::string src, dst;         // clone
   bool lazy = false, guarded = false, dryRun = false, skipZeroes = false;
   bool force = false, requireLazy = false;  // clone
   bool hasSrcDataStore = false;
   DataStore srcDataStore;
   uint64_t progressStep = kDefaultProgressStep;
   double stepTimeout = 5.0;                    // doctor, seconds
   uint64_t size = kDefaultQualifySize;         // qualify
   uint64_t reserveSize = kDefaultReserveSize;  // qualify
   std::string jsonFile;                        // qualify
   double callTimeout = 10.0;                   // qualify, seconds

   uint32_t CloneFlags() const;
};

/* Writes `last` to standard output after what is there already, and flushes it: whether everything written to
 * standard output reached it. The tool's answer is its output, so a command whose output is lost has failed;
 * this says so on standard error with the reason ("error: cannot write the standard output: No space left on
 * device"). */
bool StandardOutputWritten(const std::string &last = "");

/* -1 when a command is to run; otherwise the exit status (0 after --help, kExitUsage after a
 * usage error), the help or usage message having been written to `out` or `err`. */
int ParseCommandLine(int argc, const char *const *argv, Options &options, std::ostream &out, std::ostream &err);

}  // namespace zandonfs::host

#endif
