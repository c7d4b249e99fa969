/*
 * Turns a failed mount into advice. RefusedMountStatus digs the appliance's status out of the
 * plug-in's log text, and MountRefusal words it with a likely cause and the doctor command.
 * RunCommand calls them in that order when a session does not start.
 */
#include "hints.h"

#include <stdlib.h>
#include <unistd.h>

#include "nas_session.h"
#include "nfs_wire.h"
#include "vix_names.h"

namespace zandonfs::host {

std::string
DoctorCommand(const DataStore &ds)
{
   return "zandonfs-host --appliance " + ds.appliance + " --export " + ds.exportPath + " --mount " + ds.mount +
          " doctor";
}

std::string
UnprivilegedPortHint()
{
   return "this tool is not running as root, so its calls come from an unprivileged source port (1024 or above), "
          "which an appliance refuses unless it allows them (the reference appliance's --insecure)";
}

std::string
MountRefusal(const DataStore &ds, uint32_t status)
{
   std::string text =
      "the appliance refused the mount of " + ds.exportPath + " (MOUNT answered " + NfsStatusText(status) + ")";
   // For 13 the caller's own privileges decide the cause: without root the source port is blamed,
   // with root the export list.
   if (status == 13 && geteuid() != 0) {
      text += "; " + UnprivilegedPortHint();
   } else if (status == 13) {
      text += "; the export is not exported to this host";
   } else if (status == 2) {
      text += "; the appliance has no such export";
   }
   return text + "; `" + DoctorCommand(ds) + "` checks each step";
}

uint32_t
RefusedMountStatus(VixError code, const std::vector<std::string> &lines)
{
   if (code != VIX_E_OBJECT_NOT_FOUND) {
      return 0;
   }
   // The plug-in's line: "could not mount /vol1 on host H; status: (RPC=0 NFS=13)."
   static const char kLine[] = "could not mount ";
   static const char kStatus[] = "(RPC=0 NFS=";
   for (const std::string &line : lines) {
      size_t at = line.find(kStatus);
      if (line.find(kLine) != std::string::npos && at != std::string::npos) {
         // Skipping sizeof kStatus - 1 characters leaves out the terminating NUL, so parsing
         // starts at the first digit: "NFS=13)" gives 13, stopping at the parenthesis.
         return static_cast<uint32_t>(strtoul(line.c_str() + at + sizeof kStatus - 1, nullptr, 10));
      }
   }
   return 0;
}

}  // namespace zandonfs::host
