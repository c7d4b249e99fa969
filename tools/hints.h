/* Advice that comes with a failure: what the appliance refused, and the command that looks further. */
#ifndef ZANDONFS_TOOLS_HINTS_H
#define ZANDONFS_TOOLS_HINTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vixDiskLib.h"

namespace zandonfs::host {

struct DataStore;

/* "zandonfs-host --appliance A --export E --mount M doctor" for this datastore. */
std::string DoctorCommand(const DataStore &ds);

/* Why a process that is not root is refused (13): its calls come from an unprivileged source port. */
std::string UnprivilegedPortHint();

/* "the appliance refused the mount of /vol1: ..." with the causes that fit the MOUNT status and the doctor. */
std::string MountRefusal(const DataStore &ds, uint32_t status);

/* The MOUNT status a failed StartSession's log lines name (0 when none): the refusal behind its code 25. */
uint32_t RefusedMountStatus(VixError code, const std::vector<std::string> &lines);

}  // namespace zandonfs::host

#endif
