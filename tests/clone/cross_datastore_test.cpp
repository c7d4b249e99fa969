/*
 * Clones whose source lies on another datastore: the source is reached
 * through a temporary session that is gone again when the clone returns.
 */
#include <cinttypes>
#include <cstdio>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

/* The host session on /vol1 (/mnt/ds1) is the destination's; sources lie on /vol2 (/mnt/ds2). */
class CrossDataStore : public CloneEnv {
protected:
   void SetUp() override
   {
      ApplianceOptions options;
      options.exports = {"/vol1", "/vol2"};
      options.lazyClone = "off";
      StartAppliance(options);
   }

   /* The last Done warns about every session still listed: these must be exactly the host's own two. */
   void ExpectOnlyTheHostsSessionsLeft()
   {
      LogRecorder::Clear();
      Host().Done();
      std::vector<std::string> expected;
      for (size_t i : {size_t{1}, size_t{0}}) {  // the list is newest first
         char line[128];
         // The plug-in prints a session's ID as the pointer it is.
         // NOLINTNEXTLINE(performance-no-int-to-ptr)
         void *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(Session(i)));
         (void)snprintf(line, sizeof line, "ZandolinNasPlugin: Session %p is active. \n", pointer);
         expected.push_back(line);
      }
      EXPECT_EQ(LogRecorder::Warnings(), expected);
   }
};

struct CrossCase {
   const char *name;
   const char *srcRemoteIP;
   uint32_t cloneFlags;
   VixError expected;
};

class CrossDataStoreClone : public CrossDataStore, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossDataStoreClone, RunsThroughATemporarySourceSession)
{
   const CrossCase &c = GetParam();
   MakeSparseFile(Disk("src.img", 1), kChunk + 1);
   VixDiskLibNasPluginDataStoreParams src = DataStore(1, c.srcRemoteIP);
   ASSERT_EQ(
      Host().Clone(Session(0), Local("src.img", 1), Local("dst.img", 0), kSrcDataStore | c.cloneFlags, nullptr, &src),
      c.expected)
      << LogRecorder::Dump();
   if (c.expected == VIX_OK) {
      EXPECT_TRUE(SameContents(Disk("src.img", 1), Disk("dst.img", 0)));
      auto requests = Requests("copy");
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].path, Remote("src.img", 1));
   } else {
      EXPECT_FALSE(Exists(Disk("dst.img", 0)));
      EXPECT_TRUE(Requests("copy").empty());
   }
   ExpectOnlyTheHostsSessionsLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossDataStoreClone,
                         ::testing::Values(CrossCase{"Copy", "127.0.0.1", 0, VIX_OK},
                                           CrossCase{"CopySkippingZeroes", "127.0.0.1", kSkipZeroes, VIX_OK},
                                           CrossCase{"ApplianceNamedDifferently", "localhost", 0, VIX_E_NOT_SUPPORTED}),
                         CaseName<CrossCase>);

TEST_F(CrossDataStore, LazyCloneAcrossVolumesIsRefusedBeforeAnyLookup)
{
   MakeSparseFile(Disk("src.img", 1), kMiB);
   VixDiskLibNasPluginDataStoreParams src = DataStore(1);
   EXPECT_EQ(Host().Clone(Session(0), Local("src.img", 1), Local("dst.img", 0), kSrcDataStore | kLazy, nullptr, &src),
             VIX_E_NOT_SUPPORTED);
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: DEBUG: Cross volume lazy clone isn't supported"))
      << LogRecorder::Dump();
   for (const auto &proc : Procedures()) {
      EXPECT_NE(proc, "xlookup");
      EXPECT_NE(proc, "copy");
      EXPECT_NE(proc, "clone");
   }
   EXPECT_FALSE(Exists(Disk("dst.img", 0)));
   ExpectOnlyTheHostsSessionsLeft();
}

TEST_F(CrossDataStore, LazyCloneOntoADatastoreWhoseNameExtendsTheSourcesIsRefused)
{
   // /mnt/ds10 begins with /mnt/ds1, the source's mount point, yet it is the mount of another export.
   MakeSparseFile(Disk("src.img", 0), kMiB);
   VixDiskLibNasPluginSessionID sibling = 0;
   ASSERT_EQ(Host().Start("127.0.0.1", "/vol2", "/mnt/ds10", &sibling), VIX_OK) << LogRecorder::Dump();
   VixDiskLibNasPluginDataStoreParams src = DataStore(0);
   LogRecorder::Clear();
   EXPECT_EQ(Host().Clone(sibling, Local("src.img", 0), "/mnt/ds10/dst.img", kSrcDataStore | kLazy, nullptr, &src),
             VIX_E_NOT_SUPPORTED);
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: DEBUG: Cross volume lazy clone isn't supported"))
      << LogRecorder::Dump();
   EXPECT_FALSE(Exists(Disk("dst.img", 1)));
   EXPECT_TRUE(Requests("copy").empty());
   EXPECT_TRUE(Requests("clone").empty());
   Host().End(sibling);
}

}  // namespace
}  // namespace zandonfs::test::clone
