/*
 * The offload primitives (clone.cpp, reserve.cpp, statx.cpp) and what their
 * families share: the progress check, the chunk loop, one offload request and
 * the test hooks' failures.
 */
#ifndef ZANDONFS_PRIMITIVES_H
#define ZANDONFS_PRIMITIVES_H

#include <type_traits>

#include "nfs_prot.h"
#include "offload.h"
#include "remote.h"
#include "session.h"
#include "vixDiskLibNasPlugin.h"

/* The progress check before each chunk and once at the end; FALSE when the host cancels. */
Bool ZandoNasUpdateProgress(const VixDiskLibNasPluginCommonParams *pCommon, uint64 offset, uint64 *lastReportedOffset);

VixError ZandoNasCloneFile(zandoNasPluginSession *srcSession, zandoNasPluginSession *dstSession,
                           const VixDiskLibNasPluginCloneFileParams *cloneParams);
VixError ZandoNasReserveSpace(zandoNasPluginSession *session, const VixDiskLibNasPluginResvSpaceParams *resSpaceParams);
VixError ZandoNasGetXStats(zandoNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params);

namespace zando {

/* A clone as the host asks for it: from a temporary source session when the source lies on another datastore. */
VixError DispatchClone(zandoNasPluginSession *session, const VixDiskLibNasPluginCloneFileParams *cloneParams);

/*
 * What a chunked operation does with the chunk at `offset` of `len` bytes: a
 * reference to the caller's callable, valid for the call it is passed to.
 */
class ChunkSender {
public:
   template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ChunkSender>>>
   ChunkSender(F &&send)
       : target_(&send), call_([](void *target, uint64 offset, uint64 len) {
            return (*static_cast<std::remove_reference_t<F> *>(target))(offset, len);
         })
   {
   }

   VixError operator()(uint64 offset, uint64 len) const { return call_(target_, offset, len); }

private:
   void *target_;
   VixError (*call_)(void *target, uint64 offset, uint64 len);
};

/*
 * The chunked operations' frame: a progress check before each 128 MiB chunk
 * (a negative answer cancels), the chunk itself, and a final check whose
 * answer is ignored.  `sendChunk` returns the chunk's code and logs its own
 * failure.
 */
VixError RunChunks(const VixDiskLibNasPluginCommonParams *common, uint64 size, ChunkSender sendChunk);

/* One zero-fill, copy or clone request through `clnt`; the attributes of the reply are not read. */
CallOutcome SendOffloadRequest(enum clnt_stat (*call)(writeargs *, attrstat *, CLIENT *), CLIENT *clnt,
                               const nfs_fh &file, uint64 offset, offload::RequestBlock &block);

/* A test hook's failure: its DEBUG line, then its code. */
VixError DebugFailure(VixError code);

}  // namespace zando

#endif
