#include "file_ops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zandonfs::appliance {

namespace {

constexpr std::uint64_t kBuffer = 1u << 20;

bool
Unsupported(int err)
{
   return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

int
WriteZeros(int fd, std::uint64_t offset, std::uint64_t length)
{
   std::vector<char> zeros(static_cast<std::size_t>(std::min(length, kBuffer)), 0);
   while (length > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
      ssize_t done = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(offset));
      if (done < 0) {
         if (errno == EINTR)
            continue;
         return errno;
      }
      offset += static_cast<std::uint64_t>(done);
      length -= static_cast<std::uint64_t>(done);
   }
   return 0;
}

int
FileSize(int fd, std::uint64_t &size)
{
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      return errno;
   }
   size = static_cast<std::uint64_t>(st.st_size);
   return 0;
}

// The kernel copy, with a read/write loop where the kernel refuses it
// (older kernels across file systems).
int
CopyData(int src, int dst, std::uint64_t offset, std::uint64_t length)
{
   loff_t in = static_cast<loff_t>(offset);
   loff_t out = static_cast<loff_t>(offset);
   while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
      ssize_t done = ::copy_file_range(src, &in, dst, &out, want, 0);
      if (done < 0) {
         if (errno == EINTR)
            continue;
         if (errno == EXDEV || Unsupported(errno))
            break;
         return errno;
      }
      if (done == 0) {
         return EIO;  // the source ended early: it shrank under the copy
      }
      length -= static_cast<std::uint64_t>(done);
   }
   std::vector<char> buffer(static_cast<std::size_t>(std::min(length, kBuffer)));
   while (length > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      ssize_t got = ::pread(src, buffer.data(), n, in);
      if (got <= 0) {
         if (got < 0 && errno == EINTR)
            continue;
         return got < 0 ? errno : EIO;
      }
      for (ssize_t put = 0; put < got;) {
         ssize_t w = ::pwrite(dst, buffer.data() + put, static_cast<std::size_t>(got - put), out + put);
         if (w < 0) {
            if (errno == EINTR)
               continue;
            return errno;
         }
         put += w;
      }
      in += got;
      out += got;
      length -= static_cast<std::uint64_t>(got);
   }
   return 0;
}

// Deallocates [offset, end) of dst where dst has bytes, so that the range reads
// as zeros and holds no space.
int
MakeHole(int dst, std::uint64_t offset, std::uint64_t end)
{
   std::uint64_t size = 0;
   if (int err = FileSize(dst, size)) {
      return err;
   }
   end = std::min(end, size);
   if (end <= offset) {
      return 0;
   }
   if (::fallocate(dst, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(end - offset)) == 0) {
      return 0;
   }
   return Unsupported(errno) ? WriteZeros(dst, offset, end - offset) : errno;
}

int
CopyKeepingHoles(int src, int dst, std::uint64_t offset, std::uint64_t end)
{
   std::uint64_t pos = offset;
   while (pos < end) {
      off_t data = ::lseek(src, static_cast<off_t>(pos), SEEK_DATA);
      if (data < 0) {
         if (errno != ENXIO)
            return errno;
         data = static_cast<off_t>(end);  // nothing but hole up to the end of the file
      }
      std::uint64_t dataStart = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
      if (int err = MakeHole(dst, pos, dataStart)) {
         return err;
      }
      if (dataStart >= end) {
         break;
      }
      off_t hole = ::lseek(src, data, SEEK_HOLE);
      if (hole < 0) {
         return errno;
      }
      std::uint64_t dataEnd = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
      if (int err = CopyData(src, dst, dataStart, dataEnd - dataStart)) {
         return err;
      }
      pos = dataEnd;
   }
   return 0;
}

int
ExtendTo(int fd, std::uint64_t end)
{
   std::uint64_t size = 0;
   if (int err = FileSize(fd, size)) {
      return err;
   }
   if (size < end && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      return errno;
   }
   return 0;
}

}  // namespace

int
ZeroRange(int fd, std::uint64_t offset, std::uint64_t length)
{
   if (length == 0) {
      return 0;
   }
   const off_t off = static_cast<off_t>(offset);
   const off_t len = static_cast<off_t>(length);
   if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, off, len) == 0) {
      return 0;
   }
   if (!Unsupported(errno)) {
      return errno;
   }
   // Without ZERO_RANGE: drop the old blocks, then allocate zeroed ones.
   if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0 &&
       ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off, len) == 0) {
      return 0;
   }
   return Unsupported(errno) ? WriteZeros(fd, offset, length) : errno;
}

int
CopyRange(int src, int dst, std::uint64_t offset, std::uint64_t length, bool keepHoles)
{
   const std::uint64_t end = offset + length;
   int err = keepHoles ? CopyKeepingHoles(src, dst, offset, end) : CopyData(src, dst, offset, length);
   if (err) {
      return err;
   }
   std::uint64_t srcSize = 0;
   if (int e = FileSize(src, srcSize)) {
      return e;
   }
   // The chunk that reaches the source's end also ends the destination there, so a
   // copy over a longer file leaves no stale tail: the result is an exact copy.
   if (end >= srcSize && ::ftruncate(dst, static_cast<off_t>(end)) != 0) {
      return errno;
   }
   return ExtendTo(dst, end);
}

int
CloneFile(int src, int dst, bool byCopy)
{
   if (::ioctl(dst, FICLONE, src) == 0) {
      return 0;
   }
   int err = errno;
   bool cannotClone = err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY || err == ENOSYS;
   if (!cannotClone) {
      return err;
   }
   if (!byCopy) {
      return EOPNOTSUPP;
   }
   std::uint64_t size = 0;
   if (int e = FileSize(src, size)) {
      return e;
   }
   if (::ftruncate(dst, 0) != 0) {
      return errno;
   }
   return CopyRange(src, dst, 0, size, true);
}

}  // namespace zandonfs::appliance
