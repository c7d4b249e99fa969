/*
 * A NAS plug-in library loaded the way the host loads one: dlopen, then the
 * null-terminated descriptor list behind VixDiskLibPlugin_EntryPoint, then
 * the NAS descriptor of major version 1 in it.
 */
#ifndef ZANDONFS_TOOLS_PLUGIN_LIBRARY_H
#define ZANDONFS_TOOLS_PLUGIN_LIBRARY_H

#include <memory>
#include <stdexcept>
#include <string>

#include "vixDiskLibNasPlugin.h"

namespace zandonfs::host {

/* The file cannot be loaded, or is not a NAS plug-in this host can drive. */
class PluginLoadError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

class PluginLibrary {
public:
   /* Throws PluginLoadError with a message that names the path and what is wrong with it. */
   explicit PluginLibrary(const std::string &path);

   const std::string &Path() const { return path_; }
   VixDiskLibNasPlugin &Nas() const { return *nas_; }

private:
   struct Closer {
      void operator()(void *handle) const;
   };
   std::string path_;
   std::unique_ptr<void, Closer> handle_;
   VixDiskLibNasPlugin *nas_ = nullptr;
};

/* Where the plug-in of this build is looked for when no path is given: beside
 * the executable, in ../lib from it, then where the build put it. The first
 * that exists wins; with none, the build's location (so the error names it). */
std::string DefaultPluginPath();

/* The plug-in's file name for this build (64- or 32-bit). */
const char *PluginFileName();

}  // namespace zandonfs::host

#endif
