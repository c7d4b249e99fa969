/* zandonfs-host qualify: the plug-in's primitives run as cases against an appliance, in a scratch directory. */
#ifndef ZANDONFS_TOOLS_QUALIFY_H
#define ZANDONFS_TOOLS_QUALIFY_H

#include "host_cli.h"

namespace zandonfs::host {

/* Prints the table of cases (and writes --json); 0 when no case failed, else kExitFailed. */
int RunQualify(const Options &options);

}  // namespace zandonfs::host

#endif
