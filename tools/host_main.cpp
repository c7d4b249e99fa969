/* zandonfs-host: a command-line host for the NAS offload plug-in. */
#include <stdio.h>

#include <exception>
#include <iostream>
#include <sstream>

#include "cancel.h"
#include "host_cli.h"
#include "host_commands.h"
#include "host_log.h"

int
main(int argc, char **argv)
{
   using namespace zandonfs::host;
   Options options;
   std::ostringstream help;  // or the version: the answer, written at once so that a failure gives its reason
   int rc = ParseCommandLine(argc, argv, options, help, std::cerr);
   if (rc >= 0) {
      return !StandardOutputWritten(help.str()) && rc == kExitOk ? kExitFailed : rc;
   }
   HostLog::Configure(stderr, options.verbose);
   InstallCancelHandler(!options.quiet);
   try {
      return RunCommand(options);
   } catch (const std::exception &e) {
      HostLog::Flush();
      fprintf(stderr, "error: %s\n", e.what());
      return kExitFailed;
   }
}
