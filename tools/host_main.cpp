/* zandonfs-host: a command-line host for the NAS offload plug-in. */
#include <stdio.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "cancel.h"
#include "host_cli.h"
#include "host_commands.h"
#include "host_log.h"
#include "json_report.h"

namespace {

using namespace zandonfs::host;

/* With --json a command line that does not parse still gets its document: the usage message is its error. */
int
UsageFailure(int argc, char **argv, const std::string &message, int rc)
{
   if (rc != kExitUsage || !JsonRequested(argc, argv)) {
      return rc;
   }
   std::string text = message;
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   JsonReport::StartForUsageError();
   JsonReport::ToolFailure(text);
   return JsonReport::Write(rc);
}

int
RunReported(Options &options)
{
   JsonReport::Start(options);
   try {
      return JsonReport::Write(RunCommand(options));
   } catch (const std::exception &e) {
      JsonReport::ToolFailure(e.what());
      HostLog::Flush();
      fprintf(stderr, "error: %s\n", e.what());
      return JsonReport::Write(kExitFailed);
   }
}

}  // namespace

int
main(int argc, char **argv)
{
   Options options;
   std::ostringstream help;  // or the version: the answer, written at once so that a failure gives its reason
   std::ostringstream usage;
   int rc = ParseCommandLine(argc, argv, options, help, usage);
   std::cerr << usage.str() << std::flush;
   if (rc >= 0) {
      if (!usage.str().empty()) {
         return UsageFailure(argc, argv, usage.str(), rc);
      }
      return !StandardOutputWritten(help.str()) && rc == kExitOk ? kExitFailed : rc;
   }
   HostLog::Configure(stderr, options.verbose);
   InstallCancelHandler(!options.quiet);
   return RunReported(options);
}
