/*
 * zandonfs_fuzz_seeds DIR: writes the seed corpus of every reply decoder
 * harness under DIR/<decoder>/.
 */
#include <cstdio>
#include <string>

// The writers' units each include their protocol header; this one needs neither.
#include <rpc/xdr.h>

#include "seed_writer.h"

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s DIR\n", argv[0]);
      return 2;
   }
   const std::string dir = argv[1];
   bool ok = zandonfs::fuzz::WriteNfsSeeds(dir);
   ok = zandonfs::fuzz::WriteMountSeeds(dir) && ok;
   ok = zandonfs::fuzz::WriteRpcbSeeds(dir) && ok;
   return ok ? 0 : 1;
}
