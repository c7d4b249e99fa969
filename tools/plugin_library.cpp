/*
 * Finds a plug-in library on disk, loads it and picks out the one descriptor the tool drives, or
 * throws PluginLoadError with the reason. The constructor goes from file check to dlopen, entry
 * symbol, descriptor search and operation check, and each step relies on the one before. The
 * descriptor pointer it keeps belongs to the loaded library, so it is valid only while the
 * PluginLibrary lives. DefaultPluginPath stands apart: it chooses a path and loads nothing.
 */
#include "plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef ZANDONFS_HOST_BUILT_PLUGIN
#error "ZANDONFS_HOST_BUILT_PLUGIN must name the plug-in built with the tool"
#endif
#ifndef ZANDONFS_HOST_INSTALLED_PLUGIN
#error "ZANDONFS_HOST_INSTALLED_PLUGIN must name where the packages install the plug-in"
#endif
#ifndef ZANDONFS_HOST_PLUGIN_NAME
#error "ZANDONFS_HOST_PLUGIN_NAME must be the plug-in's file name"
#endif

namespace zandonfs::host {

namespace {

/* A list longer than this is not a descriptor list but whatever memory follows the symbol. */
constexpr int kMaxDescriptors = 64;

std::string
BitsHint()
{
   return sizeof(void *) == 8 ? "this host is a 64-bit process and needs the 64-bit plug-in"
                              : "this host is a 32-bit process and needs the 32-bit plug-in";
}

std::string
DescribeDescriptor(const VixDiskLibPlugin &d)
{
   return std::string("'") + (d.name != nullptr ? d.name : "(no name)") + "' type " + std::to_string(d.type) +
          " version " + std::to_string(d.majorVersion) + "." + std::to_string(d.minorVersion);
}

/* The first NAS descriptor of the list, or nullptr; `found` describes every descriptor seen. */
VixDiskLibNasPlugin *
FindNasDescriptor(VixDiskLibPlugin **list, std::string &found)
{
   // The bound is tested before list[i], so a list without its null end is read for 64 entries at
   // most.
   for (int i = 0; i < kMaxDescriptors && list[i] != nullptr; i++) {
      if (list[i]->type == VIXDISKLIB_PLUGIN_TYPE_NAS && list[i]->majorVersion == 1) {
         // The cast needs the generic descriptor to be the first member of the NAS one, so that
         // both have the same address.
         return reinterpret_cast<VixDiskLibNasPlugin *>(list[i]);
      }
      found += (found.empty() ? "" : ", ") + DescribeDescriptor(*list[i]);
   }
   return nullptr;
}

const char *
MissingOperation(const VixDiskLibNasPlugin &nas)
{
   if (nas.diskLibPlugin.Init == nullptr)
      return "Init";
   if (nas.diskLibPlugin.Done == nullptr)
      return "Done";
   if (nas.StartSession == nullptr)
      return "StartSession";
   if (nas.EndSession == nullptr)
      return "EndSession";
   if (nas.ExecPrimitive == nullptr)
      return "ExecPrimitive";
   if (nas.SupportStatus == nullptr)
      return "SupportStatus";
   return nullptr;
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a dangling link
// does not.
bool
IsFile(const std::string &path)
{
   struct stat st {};
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string
ExecutableDir()
{
   std::vector<char> buf(PATH_MAX + 1, '\0');
   // readlink adds no terminating null, so the string below is built from the returned length.
   ssize_t n = readlink("/proc/self/exe", buf.data(), PATH_MAX);
   if (n <= 0) {
      return {};
   }
   std::string exe(buf.data(), static_cast<size_t>(n));
   size_t slash = exe.rfind('/');
   // /opt/x/bin/tool gives /opt/x/bin. An empty result makes DefaultPluginPath skip the two places
   // relative to the executable.
   return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

void
PluginLibrary::Closer::operator()(void *handle) const
{
   dlclose(handle);
}

PluginLibrary::PluginLibrary(const std::string &path) : path_(path)
{
   if (!IsFile(path)) {
      throw PluginLoadError("cannot load plug-in " + path + ": no such file");
   }
   // glibc keeps the dlerror state of each thread apart.
   dlerror();  // NOLINT(concurrency-mt-unsafe)
   // RTLD_NOW makes an unresolved function fail here, with a message, rather than at a later call
   // into the plug-in. Whatever throws after this line, handle_ is already a finished member, so
   // its Closer unloads the library.
   handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
   if (!handle_) {
      const char *why = dlerror();  // NOLINT(concurrency-mt-unsafe)
      throw PluginLoadError("cannot load plug-in " + path + ": " + (why != nullptr ? why : "dlopen failed") +
                            " (is it a shared library? " + BitsHint() + ")");
   }
   // dlsym gives the address of the exported variable, and the variable itself points to the list,
   // hence the three levels.
   auto **entry = static_cast<VixDiskLibPlugin ***>(dlsym(handle_.get(), VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME));
   if (entry == nullptr) {
      throw PluginLoadError(path + " is not a plug-in of the host: it has no " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME);
   }
   if (*entry == nullptr || (*entry)[0] == nullptr) {
      throw PluginLoadError(path + " is not a NAS plug-in: its " VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME
                                   " lists no plug-in");
   }
   std::string found;
   nas_ = FindNasDescriptor(*entry, found);
   if (nas_ == nullptr) {
      throw PluginLoadError(path + " holds no NAS plug-in of version 1.x (type " +
                            std::to_string(VIXDISKLIB_PLUGIN_TYPE_NAS) + "); it lists " + found);
   }
   if (const char *missing = MissingOperation(*nas_)) {
      throw PluginLoadError(path + ": the NAS plug-in " + DescribeDescriptor(nas_->diskLibPlugin) + " has no " +
                            missing + " operation");
   }
}

const char *
PluginFileName()
{
   return ZANDONFS_HOST_PLUGIN_NAME;
}

std::string
DefaultPluginPath()
{
   std::string dir = ExecutableDir();
   if (!dir.empty()) {
      for (const std::string &candidate : {dir + "/" + PluginFileName(), dir + "/../lib/" + PluginFileName()}) {
         if (IsFile(candidate)) {
            return candidate;
         }
      }
   }
   if (IsFile(ZANDONFS_HOST_INSTALLED_PLUGIN)) {
      return ZANDONFS_HOST_INSTALLED_PLUGIN;
   }
   return ZANDONFS_HOST_BUILT_PLUGIN;
}

}  // namespace zandonfs::host
