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

// The write-back of a copy starts a piece at a time: large enough that each
// start is one stretch of the disk, small enough that the disk writes while
// the copy still reads, so the one sync of the chunk finds little left to do.
constexpr std::uint64_t kPiece = std::uint64_t{8} << 20;

bool
Unsupported(int err)
{
   return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Starts the write-back of what a copy has written, a piece at a time, without
// waiting for it: the chunk's sync still makes it stable, and reports its
// errors (the kernel keeps a failed write-back's error for the next sync).
class WriteBehind {
public:
   // Off, where no sync follows: nothing would wait for the write-back.
   WriteBehind(int fd, bool on) : fd_(on ? fd : -1) {}

   // [offset, offset + length) of the file was just written.
   void Wrote(std::uint64_t offset, std::uint64_t length)
   {
      if (fd_ < 0) {
         return;
      }
      if (offset != end_) {
         Start();
         start_ = offset;
      }
      end_ = offset + length;
      if (end_ - start_ >= kPiece) {
         Start();
      }
   }

private:
   void Start()
   {
      if (end_ > start_) {
         // A hint only: where it fails, the sync writes the range itself.
         (void)::sync_file_range(fd_, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_),
                                 SYNC_FILE_RANGE_WRITE);
      }
      start_ = end_;
   }

   int fd_;
   std::uint64_t start_ = 0;
   std::uint64_t end_ = 0;
};

int
WriteZeros(int fd, std::uint64_t offset, std::uint64_t length, WriteBehind &behind)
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
      behind.Wrote(offset, static_cast<std::uint64_t>(done));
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

// The read/write loop for where the kernel refuses to copy (older kernels
// across file systems), from in and out on.
int
CopyByBuffer(int src, int dst, loff_t in, loff_t out, std::uint64_t length, WriteBehind &behind)
{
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
      behind.Wrote(static_cast<std::uint64_t>(out), static_cast<std::uint64_t>(got));
      in += got;
      out += got;
      length -= static_cast<std::uint64_t>(got);
   }
   return 0;
}

// The kernel copy, a piece per call so that each piece's write-back starts
// as soon as it is copied.
int
CopyData(int src, int dst, std::uint64_t offset, std::uint64_t length, WriteBehind &behind)
{
   loff_t in = static_cast<loff_t>(offset);
   loff_t out = static_cast<loff_t>(offset);
   while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
      const loff_t at = out;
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
      behind.Wrote(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(done));
      length -= static_cast<std::uint64_t>(done);
   }
   return CopyByBuffer(src, dst, in, out, length, behind);
}

// Deallocates [offset, end) of dst where dst has bytes, so that the range reads
// as zeros and holds no space.
int
MakeHole(int dst, std::uint64_t offset, std::uint64_t end, WriteBehind &behind)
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
   return Unsupported(errno) ? WriteZeros(dst, offset, end - offset, behind) : errno;
}

int
CopyKeepingHoles(int src, int dst, std::uint64_t offset, std::uint64_t end, WriteBehind &behind)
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
      if (int err = MakeHole(dst, pos, dataStart, behind)) {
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
      if (int err = CopyData(src, dst, dataStart, dataEnd - dataStart, behind)) {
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
ZeroRange(int fd, std::uint64_t offset, std::uint64_t length, bool writeBehind)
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
   WriteBehind behind(fd, writeBehind);
   return Unsupported(errno) ? WriteZeros(fd, offset, length, behind) : errno;
}

int
CopyRange(int src, int dst, std::uint64_t offset, std::uint64_t length, bool keepHoles, bool writeBehind)
{
   const std::uint64_t end = offset + length;
   WriteBehind behind(dst, writeBehind);
   int err = keepHoles ? CopyKeepingHoles(src, dst, offset, end, behind) : CopyData(src, dst, offset, length, behind);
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
CloneFile(int src, int dst, bool byCopy, bool writeBehind)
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
   return CopyRange(src, dst, 0, size, true, writeBehind);
}

}  // namespace zandonfs::appliance
