/*
 * libFuzzer harness of one reply decoder, chosen at build time:
 * ZANDONFS_FUZZ_TYPE names the result type (attrstat, fhstatus, netbuf, ...)
 * and ZANDONFS_FUZZ_CODER its coder.  The RPCBIND types share their names
 * with the RPC library's own and have a header of their own
 * (ZANDONFS_FUZZ_RPCB); there netbuf is a macro for another tag, so the
 * coder's name is not made from the type's.
 */
#ifdef ZANDONFS_FUZZ_RPCB
#include "rpcb_prot.h"
#else
#include "mount.h"
#include "nfs_prot.h"
#endif

#include "reply_decoder.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   return zandonfs::fuzz::DecodeReply<ZANDONFS_FUZZ_TYPE>(ZANDONFS_FUZZ_CODER, data, size);
}
