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

#ifdef ZANDONFS_FUZZ_RPCB
/*
 * The RPCBIND strings and opaques are unbounded (<>) in rpcb_prot.x, so a
 * reply of a few bytes makes the decoder allocate the length it announces, up
 * to 4 GiB, before it finds the bytes missing.  An input of at most a few
 * KiB needs far less, and the fuzzer's own state is one block of 20 MiB at
 * start.  Until the .x bounds them, larger allocations fail at once (the
 * coder then fails cleanly) instead of ending the run as out of memory, so
 * that the harness goes on to anything else.
 */
extern "C" const char *
__asan_default_options()
{
   return "max_allocation_size_mb=32:allocator_may_return_null=1";
}
#endif

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   return zandonfs::fuzz::DecodeReply<ZANDONFS_FUZZ_TYPE>(ZANDONFS_FUZZ_CODER, data, size);
}
