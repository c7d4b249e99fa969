/*
 * One reply decoder under the fuzzer: the input is taken as the body of a
 * reply and decoded with the generated coder, as the client calls do with a
 * datagram's results.  Whatever the decoding allocated is released with
 * XDR_FREE, whether it succeeded or stopped half-way, so that the sanitizers
 * see every leak and every read past the input.  A reply that decodes must
 * encode again within the bytes it took.
 *
 * The protocol header (and with it <rpc/xdr.h>) comes first.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace zandonfs::fuzz {

// T is the result type; a coder takes it by pointer, or as its first element for an array type.
template <typename T, typename P>
int
DecodeReply(bool_t (*coder)(XDR *, P), const uint8_t *data, size_t size)
{
   T value{};
   P target;
   if constexpr (std::is_array_v<T>) {
      target = value;
   } else {
      target = &value;
   }
   XDR xdrs;
   // Decoding only reads the buffer; the library's signature has no const.
   xdrmem_create(&xdrs, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), static_cast<u_int>(size), XDR_DECODE);
   const bool decoded = coder(&xdrs, target) != 0;
   const u_int used = xdr_getpos(&xdrs);
   xdr_destroy(&xdrs);
   if (decoded) {
      std::vector<char> out(used);
      XDR enc;
      xdrmem_create(&enc, out.data(), used, XDR_ENCODE);
      if (!coder(&enc, target)) {
         abort();  // decoded, yet the same coder cannot send it back
      }
      xdr_destroy(&enc);
   }
   xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(coder)), target);
   return 0;
}

}  // namespace zandonfs::fuzz
