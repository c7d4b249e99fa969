/*
 * Compares two files in step, block by block, through one buffer each. The form without a length
 * checks that the sizes match and hands that size to the other, which opens both files and stops
 * at the first failed read or difference.
 */
#include "same_contents.h"

#include "test_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zandonfs::test {

namespace {

constexpr size_t kBlock = size_t{4} << 20;

}  // namespace

::testing::AssertionResult
SameContents(const std::string &a, const std::string &b)
{
   struct stat sa {};
   struct stat sb {};
   if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) {
      return ::testing::AssertionFailure() << "cannot stat " << (stat(a.c_str(), &sa) != 0 ? a : b);
   }
   // The comparison below reads only sa.st_size bytes, so a longer b would otherwise pass.
   if (sa.st_size != sb.st_size) {
      return ::testing::AssertionFailure() << a << " has " << sa.st_size << " bytes, " << b << " has " << sb.st_size;
   }
   return SameContents(a, b, static_cast<uint64_t>(sa.st_size));
}

::testing::AssertionResult
SameContents(const std::string &a, const std::string &b, uint64_t length)
{
   Fd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC));
   Fd fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
   if (!fa || !fb) {
      return ::testing::AssertionFailure() << "cannot open " << (!fa ? a : b);
   }
   std::vector<char> ba(kBlock), bb(kBlock);
   for (uint64_t offset = 0; offset < length;) {
      // With 10 MiB to compare the blocks are 4, 4 and 2 MiB.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, length - offset));
      ssize_t na = pread(fa.get(), ba.data(), want, static_cast<off_t>(offset));
      ssize_t nb = pread(fb.get(), bb.data(), want, static_cast<off_t>(offset));
      // Errors and an early end of file both land here; equal partial reads go on from the new
      // offset.
      if (na <= 0 || na != nb) {
         return ::testing::AssertionFailure() << "short read at " << offset;
      }
      if (memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
         size_t i = 0;
         // Needs no bound, as memcmp has found a difference within na bytes.
         while (ba[i] == bb[i]) {
            i++;
         }
         return ::testing::AssertionFailure() << a << " and " << b << " differ at byte " << offset + i;
      }
      offset += static_cast<uint64_t>(na);
   }
   return ::testing::AssertionSuccess();
}

}  // namespace zandonfs::test
