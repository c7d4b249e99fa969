// Decoding a call's arguments.  The library's string coder keeps a string's
// bytes up to its XDR length and adds a NUL, so a name sent as "f\0zz" would
// reach a procedure as "f": the decode tells such arguments apart.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

namespace zandonfs::appliance {

enum class ArgsDecode {
   Decoded,
   Garbage,     // they do not decode
   CutStrings,  // a string among them holds a NUL before its XDR length ends
};

// Decodes `size` bytes at `data` into `args` (a zeroed record of `argSize`
// bytes) with `coder`.  What was allocated into `args` is the caller's to free
// with the coder, whatever the result.
ArgsDecode DecodeArguments(xdrproc_t coder, void *args, std::size_t argSize, const char *data, std::size_t size);

}  // namespace zandonfs::appliance
