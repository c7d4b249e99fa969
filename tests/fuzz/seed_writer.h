/*
 * The seed corpus: sample replies encoded with the same generated coders the
 * harnesses decode with, one file each under <dir>/<decoder>/.
 *
 * The protocol header (and with it <rpc/xdr.h>) comes first.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zandonfs::fuzz {

template <typename P>
bool
WriteSeed(const std::string &dir, const char *decoder, const char *name, bool_t (*coder)(XDR *, P), P value)
{
   std::vector<char> buf(16384);
   XDR xdrs;
   xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
   const bool encoded = coder(&xdrs, value) != 0;
   const u_int len = xdr_getpos(&xdrs);
   xdr_destroy(&xdrs);
   const std::filesystem::path folder = std::filesystem::path(dir) / decoder;
   std::error_code ec;
   std::filesystem::create_directories(folder, ec);
   const std::string path = (folder / name).string();
   FILE *f = encoded && !ec ? fopen(path.c_str(), "wb") : nullptr;
   const bool written = f != nullptr && fwrite(buf.data(), 1, len, f) == len;
   if (f != nullptr && fclose(f) != 0) {
      return false;
   }
   if (!written) {
      fprintf(stderr, "seed %s/%s: %s\n", decoder, name, encoded ? "cannot write" : "does not encode");
   }
   return written;
}

// One writer per protocol header: the RPCBIND one cannot share a unit with the others.
bool WriteNfsSeeds(const std::string &dir);
bool WriteMountSeeds(const std::string &dir);
bool WriteRpcbSeeds(const std::string &dir);

}  // namespace zandonfs::fuzz
