/*
 * An enumeration the host or a peer filled in, read as the integer it holds:
 * either may send a number outside the enumeration, and reading one through
 * the enumeration's type is undefined.
 */
#ifndef ZANDONFS_RAW_INT_H
#define ZANDONFS_RAW_INT_H

#include <string.h>

namespace zando {

template <typename E>
int
RawInt(const E &e)
{
   static_assert(sizeof(E) == sizeof(int), "host and XDR enumerations are 32 bits");
   int v;
   memcpy(&v, &e, sizeof v);
   return v;
}

}  // namespace zando

#endif
