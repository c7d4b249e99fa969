/*
 * The offload extension's rules that nfs_prot.x cannot say: zero-fill, copy
 * and clone carry an 8192-byte request block as a writeargs' data and name
 * their chunk by its index in `offset`; the extended lookup packs 48-bit
 * figures and the lazy-clone marker into ordinary NFS version 2 attributes.
 * The plug-in, the appliance, the command-line host and the benchmarks all
 * read them from here.
 */
#ifndef ZANDONFS_PROTOCOL_OFFLOAD_H
#define ZANDONFS_PROTOCOL_OFFLOAD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nfs_prot.h"

namespace offload {

/* One request covers one chunk of 128 MiB; `offset` carries the chunk's index. */
constexpr unsigned kChunkShift = 27;
constexpr uint64_t kChunkSize = uint64_t{1} << kChunkShift;

/* The request block: bytes 0-3 the chunk length (most significant first), 4-7 the flag bytes, 8-1031 the path field. */
constexpr size_t kBlockSize = 8192;
constexpr size_t kChunkLengthOffset = 0;
constexpr size_t kFlagsOffset = 4;
constexpr size_t kFlagsSize = 4;
constexpr size_t kPathFieldOffset = 8;
constexpr size_t kPathFieldSize = 1024;
constexpr size_t kPathFieldEnd = kPathFieldOffset + kPathFieldSize;
constexpr size_t kMaxSourcePath = kPathFieldSize - 1;  // the NUL must fit too

/* Each flag byte: zero regions may be skipped, or not. */
constexpr unsigned char kSkipZeroesFlag = 0x01;
constexpr unsigned char kKeepZeroesFlag = 0x00;

/* nlink of a regular file the appliance can clone lazily, in the extended lookup's attributes. */
constexpr uint32_t kLazyCloneMarker = 0x9123683E;

/* NFS version 2 figures are 512-byte blocks. */
constexpr uint64_t kBlockUnit = 512;

/* The first byte of chunk `index`, and the index of the chunk that starts at `offset`. */
constexpr uint64_t
ChunkOffset(uint32_t index)
{
   return uint64_t{index} << kChunkShift;
}

constexpr uint32_t
ChunkIndex(uint64_t offset)
{
   return static_cast<uint32_t>(offset >> kChunkShift);
}

/* One request block; each request builds its own, so concurrent requests share nothing. */
struct RequestBlock {
   char bytes[kBlockSize];

   RequestBlock() { memset(bytes, 0, sizeof bytes); }

   void SetChunkLength(uint32_t len)
   {
      bytes[kChunkLengthOffset] = static_cast<char>(len >> 24);
      bytes[kChunkLengthOffset + 1] = static_cast<char>(len >> 16);
      bytes[kChunkLengthOffset + 2] = static_cast<char>(len >> 8);
      bytes[kChunkLengthOffset + 3] = static_cast<char>(len);
   }

   void SetSkipZeroes(bool skip) { memset(bytes + kFlagsOffset, skip ? kSkipZeroesFlag : kKeepZeroesFlag, kFlagsSize); }

   /* The source path, its NUL, zeroes; false when it does not fit. */
   bool SetSourcePath(const char *path)
   {
      size_t n = strlen(path);
      if (n > kMaxSourcePath) {
         return false;
      }
      memset(bytes + kPathFieldOffset, 0, kPathFieldSize);
      memcpy(bytes + kPathFieldOffset, path, n);
      return true;
   }
};

/* The chunk length a request block carries (it must hold at least 4 bytes). */
inline uint32_t
ChunkLengthOf(const unsigned char *block)
{
   const unsigned char *p = block + kChunkLengthOffset;
   return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

/* True when all four flag bytes say zero regions may be skipped (the block must hold 8 bytes). */
inline bool
SkipsZeroes(const unsigned char *block)
{
   for (size_t i = 0; i < kFlagsSize; i++) {
      if (block[kFlagsOffset + i] != kSkipZeroesFlag) {
         return false;
      }
   }
   return true;
}

/* writeargs of a zero-fill or copy chunk at `offset`, or of a clone (offset 0). */
inline writeargs
RequestArgs(const nfs_fh &file, uint64_t offset, RequestBlock &block)
{
   writeargs args;
   memset(&args, 0, sizeof args);
   args.file = file;
   args.beginoffset = 0;
   args.offset = ChunkIndex(offset);
   args.totalcount = 0;
   args.data.data_len = kBlockSize;
   args.data.data_val = block.bytes;
   return args;
}

/*
 * The extended lookup's 48-bit figures: size and blocks carry the low 32 bits
 * of the size and of the count of 512-byte blocks, fileid the high 16 bits of
 * each (blocks above size).
 */
inline void
PackFigures(uint64_t size, uint64_t blocks, fattr &attr)
{
   attr.size = static_cast<u_int>(size & 0xFFFFFFFFu);
   attr.blocks = static_cast<u_int>(blocks & 0xFFFFFFFFu);
   attr.fileid = static_cast<u_int>((((blocks >> 32) & 0xFFFF) << 16) | ((size >> 32) & 0xFFFF));
}

inline uint64_t
Size48(const fattr &attr)
{
   return (static_cast<uint64_t>(attr.fileid & 0xFFFF) << 32) | attr.size;
}

inline uint64_t
Blocks48(const fattr &attr)
{
   return (static_cast<uint64_t>((attr.fileid >> 16) & 0xFFFF) << 32) | attr.blocks;
}

inline uint64_t
AllocatedBytes(const fattr &attr)
{
   return Blocks48(attr) * kBlockUnit;
}

inline bool
CanLazyClone(const fattr &attr)
{
   return attr.nlink == kLazyCloneMarker;
}

}  // namespace offload

#endif
