/*
 * Conventions of the offload extension procedures: the 8192-byte request
 * block that zero-fill, copy and clone carry as their data, and the figures
 * the extended lookup packs into ordinary NFS version 2 attributes.
 */
#ifndef ZANDONFS_OFFLOAD_H
#define ZANDONFS_OFFLOAD_H

#include <string.h>

#include "nfs_prot.h"
#include "vm_basic_types.h"

namespace offload {

constexpr uint64 kChunkSize = 134217728;  // 128 MiB
constexpr unsigned kChunkShift = 27;
constexpr size_t kBlockSize = 8192;
constexpr size_t kPathFieldOffset = 8;
constexpr size_t kPathFieldSize = 1024;
constexpr size_t kMaxSourcePath = kPathFieldSize - 1;  // the NUL must fit too
constexpr uint32 kLazyCloneMarker = 0x9123683E;

/* One request block; each request builds its own, so concurrent requests share nothing. */
struct RequestBlock {
   char bytes[kBlockSize];

   RequestBlock() { memset(bytes, 0, sizeof bytes); }

   /* Bytes 0-3: the chunk length, most significant byte first. */
   void SetChunkLength(uint32 len)
   {
      bytes[0] = static_cast<char>(len >> 24);
      bytes[1] = static_cast<char>(len >> 16);
      bytes[2] = static_cast<char>(len >> 8);
      bytes[3] = static_cast<char>(len);
   }

   /* Bytes 4-7: all 01 (zero regions may be skipped) or all 00. */
   void SetSkipZeroes(bool skip) { memset(bytes + 4, skip ? 1 : 0, 4); }

   /* Bytes 8-1031: the source path, its NUL, zeroes; false when it does not fit. */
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

/* The 48-bit size: the low 16 bits of fileid above the 32 bits of size. */
inline uint64
Size48(const fattr &attr)
{
   return (static_cast<uint64>(attr.fileid & 0xFFFF) << 32) | attr.size;
}

/* The 48-bit count of 512-byte blocks: the high 16 bits of fileid above blocks. */
inline uint64
Blocks48(const fattr &attr)
{
   return (static_cast<uint64>((attr.fileid >> 16) & 0xFFFF) << 32) | attr.blocks;
}

inline uint64
AllocatedBytes(const fattr &attr)
{
   return Blocks48(attr) * 512;
}

inline bool
CanLazyClone(const fattr &attr)
{
   return attr.nlink == kLazyCloneMarker;
}

/* writeargs of a zero-fill or copy chunk at `offset`, or of a clone (offset 0). */
inline writeargs
RequestArgs(const nfs_fh &file, uint64 offset, RequestBlock &block)
{
   writeargs args;
   memset(&args, 0, sizeof args);
   args.file = file;
   args.beginoffset = 0;
   args.offset = static_cast<uint32>(offset >> kChunkShift);
   args.totalcount = 0;
   args.data.data_len = kBlockSize;
   args.data.data_val = block.bytes;
   return args;
}

}  // namespace offload

#endif
