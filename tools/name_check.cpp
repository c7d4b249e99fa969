/*
 * Checks by text alone that command-line file names lie under their mount point, and rewrites them
 * in normal form. CheckCommandNames picks the names and the mount for the command, Normalise
 * applies CheckUnderMount to each, and that compares the LexicallyNormal forms. An empty message
 * means success, and a refused name is left unchanged.
 */
#include "name_check.h"

#include <vector>

#include "host_cli.h"

namespace zandonfs::host {

std::string
LexicallyNormal(const std::string &absolute)
{
   std::vector<std::string> parts;
   size_t at = 0;
   while (at <= absolute.size()) {
      size_t end = absolute.find('/', at);
      if (end == std::string::npos) {
         end = absolute.size();
      }
      std::string part = absolute.substr(at, end - at);
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      at = end + 1;
   }
   std::string normal;
   for (const std::string &part : parts) {
      normal += "/" + part;
   }
   return normal.empty() ? "/" : normal;
}

std::string
CheckUnderMount(const std::string &name, const std::string &mount, const std::string &option, MountedName &out)
{
   if (mount.empty() || mount[0] != '/') {
      return option + " " + mount + " is not an absolute path";
   }
   if (name.empty() || name[0] != '/') {
      return "'" + name + "' is a relative name: give the host path under " + option + " " + mount + " (" +
             (mount == "/" ? "" : mount) + "/" + name + ")";
   }
   const std::string base = LexicallyNormal(mount);
   const std::string normal = LexicallyNormal(name);
   std::string below;
   // The root needs its own case: its normal form already ends in the slash that the last test
   // looks for after the base.
   if (base == "/") {
      below = normal.substr(1);
   } else if (normal == base) {
      below = "";
   } else if (normal.compare(0, base.size(), base) == 0 && normal[base.size()] == '/') {
      // The slash test has passed here: with base /mnt/ds1 the name /mnt/ds10/f, which has '0' at
      // index 8, does not get this far.
      below = normal.substr(base.size() + 1);
   } else {
      return name + " is not under " + option + " " + mount;
   }
   out.relative = below;
   // The mount keeps its given spelling: /mnt/ds1/ with /mnt/ds1/a/../b gives /mnt/ds1/b and the
   // relative path b.
   out.hostName = mount;
   if (!below.empty()) {
      out.hostName += (mount.back() == '/' ? "" : "/") + below;
   }
   return "";
}

namespace {

/* Replaces `name` with its normal form under the mount point; the message when it is not under it. */
std::string
Normalise(std::string &name, const std::string &mount, const std::string &option)
{
   MountedName checked;
   std::string why = CheckUnderMount(name, mount, option, checked);
   if (why.empty()) {
      name = checked.hostName;
   }
   return why;
}

}  // namespace

std::string
CheckCommandNames(Options &o)
{
   switch (o.command) {
   case Command::StatX:
   case Command::Reserve:
      return Normalise(o.file, o.dataStore.mount, "--mount");
   case Command::Clone: {
      std::string why = o.hasSrcDataStore ? Normalise(o.src, o.srcDataStore.mount, "--src-mount")
                                          : Normalise(o.src, o.dataStore.mount, "--mount");
      // The destination is checked only once the source has passed, so a bad destination is
      // reported with o.src already rewritten.
      return why.empty() ? Normalise(o.dst, o.dataStore.mount, "--mount") : why;
   }
   default:
      return "";
   }
}

}  // namespace zandonfs::host
