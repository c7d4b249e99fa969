/*
 * Name resolution within a deadline.  A numeric address is read at once; a
 * name is looked up by getaddrinfo on a thread of its own, which the caller
 * waits for no longer than its deadline.  A lookup that outlives its caller
 * finishes on its own (its thread is reaped by a later lookup, or waited for
 * by the last Done: its code must not be unloaded under it).
 */
#ifndef ZANDONFS_NAME_LOOKUP_H
#define ZANDONFS_NAME_LOOKUP_H

#include <stddef.h>
#include <stdint.h>

#include "appliance_socket.h"

namespace zando::transport {

/* Every address of the host, in the order the resolver gives them (IPv6 and IPv4). */
struct AddressList {
   static constexpr size_t kMax = 16;
   Address at[kMax];
   size_t count = 0;
   /* Why there are none: getaddrinfo's code, or the deadline that came first. */
   int resolverError = 0;
   bool timedOut = false;
};

/* The addresses of `host` by `deadline` (monotonic microseconds); false when it has none by then. */
bool ResolveWithin(const char *host, int64_t deadline, AddressList *out);

}  // namespace zando::transport

#endif
