/* zandonfs-host doctor: what a session needs, checked one step at a time, each within its own bound. */
#ifndef ZANDONFS_TOOLS_DOCTOR_H
#define ZANDONFS_TOOLS_DOCTOR_H

#include "host_cli.h"

namespace zandonfs::host {

/* Prints the steps (or their JSON record); 0 when every step passed, else kExitFailed. */
int RunDoctor(const Options &options);

}  // namespace zandonfs::host

#endif
