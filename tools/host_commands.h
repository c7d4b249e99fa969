/* The commands of zandonfs-host, each run on a loaded plug-in; each returns the exit status. */
#ifndef ZANDONFS_TOOLS_HOST_COMMANDS_H
#define ZANDONFS_TOOLS_HOST_COMMANDS_H

#include "host_cli.h"

namespace zandonfs::host {

/* Loads the plug-in, calls Init, starts the session, runs the command, ends the session, calls Done. */
int RunCommand(Options &options);

}  // namespace zandonfs::host

#endif
