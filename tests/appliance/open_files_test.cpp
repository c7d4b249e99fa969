// The cache of open chunk files on its own: its bound in number and age,
// whom an entry is for, and that a descriptor lives on while a chunk holds
// it but not after.  No appliance, no network.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "open_files.h"

namespace zandonfs::appliance {
namespace {

using Clock = OpenFiles::Clock;

// Byte 31 alone carries the number and the rest stay zero, so equal numbers give equal handles and
// different numbers give different ones.
Handle
HandleNumber(unsigned char n)
{
   Handle h{};
   h[31] = n;
   return h;
}

// Each call opens a descriptor of its own, which closes when the last shared owner lets go.
std::shared_ptr<const OpenFile>
AnOpenFile()
{
   auto f = std::make_shared<OpenFile>();
   f->fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
   return f;
}

// This asks about a number, not a file: once closed, the number can be reused by a later open and
// would look open again.
bool
IsOpen(int fd)
{
   return ::fcntl(fd, F_GETFD) != -1;
}

const Identity kUser{1000, 1000, {}};

TEST(OpenFilesTest, HoldsAtMostItsCapacityDroppingTheLeastRecentlyUsed)
{
   constexpr std::size_t kCapacity = 4;
   OpenFiles cache(kCapacity, std::chrono::hours(1));
   const Clock::time_point t0 = Clock::now();
   std::vector<int> fds;
   for (unsigned char n = 0; n < kCapacity; ++n) {
      // The local owner goes at the end of each pass, leaving the cache as sole holder; fds keeps
      // bare numbers only.
      std::shared_ptr<const OpenFile> f = AnOpenFile();
      fds.push_back(f->fd.get());
      cache.Keep(HandleNumber(n), kUser, f, t0 + std::chrono::seconds(n));
   }
   // The first is used again: the second is now the least recently used.
   ASSERT_NE(cache.Find(HandleNumber(0), kUser, t0 + std::chrono::seconds(10)), nullptr);
   // The new file is opened before Keep evicts, so it cannot take the evicted descriptor's number
   // and upset the check on fds[1].
   cache.Keep(HandleNumber(kCapacity), kUser, AnOpenFile(), t0 + std::chrono::seconds(11));
   EXPECT_EQ(cache.Size(), kCapacity);
   EXPECT_EQ(cache.Find(HandleNumber(1), kUser, t0 + std::chrono::seconds(12)), nullptr);
   EXPECT_FALSE(IsOpen(fds[1])) << "an evicted descriptor no chunk holds is closed";
   // The cast gives the braced list a single type, which its deduction needs.
   for (unsigned char n : {0, 2, 3, static_cast<int>(kCapacity)}) {
      EXPECT_NE(cache.Find(HandleNumber(n), kUser, t0 + std::chrono::seconds(12)), nullptr) << int{n};
   }
}

TEST(OpenFilesTest, AnEntryIsForItsIdentityAndItsAgeAlone)
{
   OpenFiles cache(4, std::chrono::seconds(5));
   const Clock::time_point t0 = Clock::now();
   cache.Keep(HandleNumber(1), kUser, AnOpenFile(), t0);
   cache.Keep(HandleNumber(1), kUser, AnOpenFile(), t0);
   EXPECT_EQ(cache.Size(), 1U) << "the same file for the same caller is kept once";
   // Each of these three lookups differs from kUser in one part of the identity only.
   EXPECT_EQ(cache.Find(HandleNumber(1), Identity{1001, 1000, {}}, t0), nullptr);
   EXPECT_EQ(cache.Find(HandleNumber(1), Identity{1000, 1001, {}}, t0), nullptr);
   EXPECT_EQ(cache.Find(HandleNumber(1), Identity{1000, 1000, {2000}}, t0), nullptr);
   // A hit does not renew the age: found at 4 s, the entry is still refused at 5 s, counted from
   // Keep, and that lookup removes it.
   EXPECT_NE(cache.Find(HandleNumber(1), kUser, t0 + std::chrono::seconds(4)), nullptr);
   EXPECT_EQ(cache.Find(HandleNumber(1), kUser, t0 + std::chrono::seconds(5)), nullptr) << "too old";
   EXPECT_EQ(cache.Size(), 0U);
}

TEST(OpenFilesTest, ADescriptorLivesWhileAChunkHoldsItAndNotAfter)
{
   OpenFiles cache;
   cache.Keep(HandleNumber(1), kUser, AnOpenFile());
   cache.Keep(HandleNumber(2), Identity{1001, 1001, {}}, AnOpenFile());
   std::shared_ptr<const OpenFile> held = cache.Find(HandleNumber(1), kUser);
   ASSERT_NE(held, nullptr);
   const int fd = held->fd.get();
   // The temporary owner ends with this statement, so only the cache holds this descriptor until
   // ForgetAll.
   const int other = cache.Find(HandleNumber(2), Identity{1001, 1001, {}})->fd.get();
   cache.Forget(HandleNumber(1));
   EXPECT_EQ(cache.Find(HandleNumber(1), kUser), nullptr);
   EXPECT_TRUE(IsOpen(fd)) << "closed under a chunk that still works on it";
   held.reset();
   EXPECT_FALSE(IsOpen(fd));
   cache.ForgetAll();
   EXPECT_EQ(cache.Size(), 0U);
   EXPECT_FALSE(IsOpen(other));
}

}  // namespace
}  // namespace zandonfs::appliance
