// The data work of the offload procedures, on open descriptors.
// Each returns 0 or the errno value of the first failure.  With writeBehind
// (for a caller that syncs the file next) the write-back of the data written
// starts piece by piece as the work goes on, so that the sync waits for little.
#pragma once

#include <cstdint>

namespace zandonfs::appliance {

// Zeros over [offset, offset + length) with the space allocated; the file's
// length does not change.
int ZeroRange(int fd, std::uint64_t offset, std::uint64_t length, bool writeBehind);

// Copies [offset, offset + length) of src to the same place in dst in the
// kernel.  With keepHoles, holes of the source become (or stay) holes of the
// destination.  dst is extended to offset + length when shorter.
int CopyRange(int src, int dst, std::uint64_t offset, std::uint64_t length, bool keepHoles, bool writeBehind);

// Makes dst a copy-on-write clone of the whole of src (FICLONE); when that is
// impossible and byCopy is set, a full copy that keeps holes.
int CloneFile(int src, int dst, bool byCopy, bool writeBehind);

}  // namespace zandonfs::appliance
