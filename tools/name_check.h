/*
 * File names of the command line, checked against the datastore's mount point before the tool calls anything:
 * the plug-in only maps names under --mount onto the export, and a name it cannot map comes back as a bare code
 * after a session's round trips. Names are taken lexically (the files need not exist on this host).
 */
#ifndef ZANDONFS_TOOLS_NAME_CHECK_H
#define ZANDONFS_TOOLS_NAME_CHECK_H

#include <string>

namespace zandonfs::host {

struct Options;

/* "/a//b/./c/../d" is "/a/b/d"; ".." above the root stays at the root. Only for absolute names. */
std::string LexicallyNormal(const std::string &absolute);

/* A name under a mount point: the name to give the plug-in and the path below the mount point. */
struct MountedName {
   std::string hostName;  // the mount point as given, then the normal path below it
   std::string relative;  // "" for the mount point itself
};

/*
 * Checks `name` against `mount` (named `option` in messages, e.g. "--mount"): "" and `out` filled when it lies
 * under it, else the message ("/etc/passwd is not under --mount /mnt/ds1").
 */
std::string CheckUnderMount(const std::string &name, const std::string &mount, const std::string &option,
                            MountedName &out);

/* The command's file names checked and put in their normal form; "" when all are good, else the first message. */
std::string CheckCommandNames(Options &o);

}  // namespace zandonfs::host

#endif
