/*
 * Turns VixError codes into their symbolic names for messages, from a fixed table searched in
 * order. VixErrorText builds on VixErrorName and adds the number, so a code outside the table can
 * still be reported.
 */
#include "vix_names.h"

#include <string>

namespace zandonfs::host {

namespace {

struct NamedCode {
   VixError code;
   const char *name;
};

// The # operator takes the argument as spelled, before macro expansion, so code and name cannot
// drift apart: VIX_OK yields the pair VIX_OK, "VIX_OK".
#define ZANDONFS_NAMED(code)                                                                                           \
   {                                                                                                                   \
      code, #code                                                                                                      \
   }
constexpr NamedCode kNames[] = {
   ZANDONFS_NAMED(VIX_OK),
   ZANDONFS_NAMED(VIX_E_FAIL),
   ZANDONFS_NAMED(VIX_E_OUT_OF_MEMORY),
   ZANDONFS_NAMED(VIX_E_INVALID_ARG),
   ZANDONFS_NAMED(VIX_E_FILE_NOT_FOUND),
   ZANDONFS_NAMED(VIX_E_OBJECT_IS_BUSY),
   ZANDONFS_NAMED(VIX_E_NOT_SUPPORTED),
   ZANDONFS_NAMED(VIX_E_FILE_ERROR),
   ZANDONFS_NAMED(VIX_E_DISK_FULL),
   ZANDONFS_NAMED(VIX_E_INCORRECT_FILE_TYPE),
   ZANDONFS_NAMED(VIX_E_CANCELLED),
   ZANDONFS_NAMED(VIX_E_FILE_READ_ONLY),
   ZANDONFS_NAMED(VIX_E_FILE_ALREADY_EXISTS),
   ZANDONFS_NAMED(VIX_E_FILE_ACCESS_ERROR),
   ZANDONFS_NAMED(VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT),
   ZANDONFS_NAMED(VIX_E_FILE_TOO_BIG),
   ZANDONFS_NAMED(VIX_E_FILE_NAME_INVALID),
   ZANDONFS_NAMED(VIX_E_OBJECT_NOT_FOUND),
   ZANDONFS_NAMED(VIX_E_HOST_NOT_CONNECTED),
   ZANDONFS_NAMED(VIX_E_AUTHENTICATION_FAIL),
   ZANDONFS_NAMED(VIX_E_HOST_CONNECTION_LOST),
   ZANDONFS_NAMED(VIX_E_SNAPSHOT_MAXSNAPSHOTS),
   ZANDONFS_NAMED(VIX_E_SNAPSHOT_HIERARCHY_TOODEEP),
   ZANDONFS_NAMED(VIX_E_DISK_INVAL),
};
#undef ZANDONFS_NAMED

}  // namespace

// Returns a string literal, which stays valid for the whole run and must not be freed, or nullptr
// for a code not in the table; callers have to check.
const char *
VixErrorName(VixError code)
{
   for (const auto &named : kNames) {
      if (named.code == code) {
         return named.name;
      }
   }
   return nullptr;
}

// VIX_OK gives "VIX_OK (0)"; a code without an entry, say 99999, gives "unknown VixError (99999)".
std::string
VixErrorText(VixError code)
{
   const char *name = VixErrorName(code);
   std::string number = std::to_string(code);
   return name != nullptr ? std::string(name) + " (" + number + ")" : "unknown VixError (" + number + ")";
}

}  // namespace zandonfs::host
