/* The command line of zandonfs-host, parsed into what the commands need. */
#ifndef ZANDONFS_TOOLS_HOST_CLI_H
#define ZANDONFS_TOOLS_HOST_CLI_H

#include <stdint.h>

#include <ostream>
#include <string>

#include "nas_session.h"

namespace zandonfs::host {

enum class Command { Support, StatX, Reserve, Clone };

/* One report per 128 MiB chunk: the plug-in's chunk size, the finest step it reports at. */
constexpr uint64_t kDefaultProgressStep = 128ull << 20;

/* Exit statuses. */
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
   std::string plugin;  // empty: DefaultPluginPath()
   bool verbose = false;
   DataStore dataStore;
   bool hasTimeout = false;
   uint64_t timeoutMS = 0;

   Command command = Command::Support;
   std::string support = "all";  // clone, reserve, statx or all
   std::string file;             // statx, reserve
   bool json = false;            // statx
   std::string src, dst;         // clone
   bool lazy = false, guarded = false, dryRun = false, skipZeroes = false;
   bool hasSrcDataStore = false;
   DataStore srcDataStore;
   uint64_t progressStep = kDefaultProgressStep;

   uint32_t CloneFlags() const;
};

/* -1 when a command is to run; otherwise the exit status (0 after --help, kExitUsage after a
 * usage error), the help or usage message having been written to `out` or `err`. */
int ParseCommandLine(int argc, const char *const *argv, Options &options, std::ostream &out, std::ostream &err);

}  // namespace zandonfs::host

#endif
