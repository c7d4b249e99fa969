/* Names of the host's result codes, for messages such as "VIX_E_FILE_NOT_FOUND (4)". */
#ifndef ZANDONFS_TOOLS_VIX_NAMES_H
#define ZANDONFS_TOOLS_VIX_NAMES_H

#include <string>

#include "vixDiskLib.h"

namespace zandonfs::host {

/* The enumerator's name, or nullptr for a number the host does not define. */
const char *VixErrorName(VixError code);

/* "NAME (number)"; a number without a name reads "unknown VixError (number)". */
std::string VixErrorText(VixError code);

}  // namespace zandonfs::host

#endif
