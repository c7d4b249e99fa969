/*
 * The chunked copy of a clone end to end: what the destination holds
 * afterwards, what each copy request carries, and the ways a clone ends
 * before or instead of copying.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

using CopyClone = CloneEnv;

struct SizeCase {
   const char *name;
   uint64_t size;
};

class CopySizes : public CloneEnv, public ::testing::WithParamInterface<SizeCase> {};

// Checks the result twice: the bytes on disk, and the journaled requests against ChunkLengths. For
// 300 MiB that means indexes 0, 1 and 2 with lengths of 128, 128 and 44 MiB.
TEST_P(CopySizes, MakeAByteIdenticalDestinationChunkByChunk)
{
   const uint64_t size = GetParam().size;
   StartAppliance();
   MakeSparseFile(Disk("src.img"), size);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), 0), VIX_OK) << LogRecorder::Dump();
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));

   auto requests = Requests("copy");
   auto lengths = ChunkLengths(size);
   // Has to stop the test on a mismatch, because the loop uses one index for both lists. For the
   // empty file both are empty, so the clone succeeds without a single copy request.
   ASSERT_EQ(requests.size(), lengths.size());
   const std::string path = Remote("src.img");
   for (size_t i = 0; i < requests.size(); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(requests[i].index, i);
      EXPECT_EQ(requests[i].chunkLen, lengths[i]);
      EXPECT_EQ(requests[i].flags, "00000000");
      EXPECT_EQ(requests[i].path, path);
      // The path starts at byte 8 of the payload, after the flags in bytes 4 to 7, so its NUL sits
      // at 8 plus the path's length: byte 21 for the 13 characters of /vol1/src.img.
      EXPECT_EQ(requests[i].pathNul, static_cast<long long>(8 + path.size()));
      EXPECT_TRUE(requests[i].restZero);
      // The payload has this size whatever the lengths of the path and the chunk; the bytes after
      // the NUL are zero.
      EXPECT_EQ(requests[i].dataLen, 8192u);
   }
   EXPECT_TRUE(Requests("clone").empty());
}

// The sizes sit around the chunk boundary: exactly kChunk must not produce an empty second
// request, and one byte more must produce a second request of length 1.
INSTANTIATE_TEST_SUITE_P(Sizes, CopySizes,
                         ::testing::Values(SizeCase{"Empty", 0}, SizeCase{"OneByte", 1},
                                           SizeCase{"ExactlyOneChunk", kChunk},
                                           SizeCase{"OneChunkAndOneByte", kChunk + 1},
                                           SizeCase{"ThreeHundredMiB", 300 * kMiB}),
                         CaseName<SizeCase>);

struct FlagCase {
   const char *name;
   uint32_t cloneFlags;
   uint64_t size;
   std::vector<std::string> flagBytes;  // per chunk
};

class CopyFlagBytes : public CloneEnv, public ::testing::WithParamInterface<FlagCase> {};

// Comparing the whole list checks the number of copy requests and their order as well as the flag
// bytes, since flagBytes has one entry for each expected chunk.
TEST_P(CopyFlagBytes, FollowTheFlagTable)
{
   const FlagCase &c = GetParam();
   ApplianceOptions options;
   options.lazyClone = "off";  // a destination without the marker: LAZY still copies
   StartAppliance(options);
   MakeSparseFile(Disk("src.img"), c.size);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), c.cloneFlags), VIX_OK) << LogRecorder::Dump();
   std::vector<std::string> sent;
   for (const auto &r : Requests("copy")) {
      sent.push_back(r.flags);
   }
   EXPECT_EQ(sent, c.flagBytes);
   EXPECT_TRUE(Requests("clone").empty());
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
}

// Gives a first, a middle and a last chunk, the last holding a single byte, so that a rule for the
// last chunk alone can be told from one for all chunks.
constexpr uint64_t kThreeChunks = 2 * kChunk + 1;

// SKIPZEROES alone sets the bytes on all three chunks, and LAZY alone sets none. With both, the
// last chunk goes out with zero flags; in the one-chunk case the only chunk is also the last, so
// its flags are zero too.
INSTANTIATE_TEST_SUITE_P(
   Table, CopyFlagBytes,
   ::testing::Values(FlagCase{"Neither", 0, kThreeChunks, {"00000000", "00000000", "00000000"}},
                     FlagCase{"SkipZeroes", kSkipZeroes, kThreeChunks, {"01010101", "01010101", "01010101"}},
                     FlagCase{"Lazy", kLazy, kThreeChunks, {"00000000", "00000000", "00000000"}},
                     FlagCase{
                        "LazyAndSkipZeroes", kLazy | kSkipZeroes, kThreeChunks, {"01010101", "01010101", "00000000"}},
                     FlagCase{"LazyAndSkipZeroesOneChunk", kLazy | kSkipZeroes, kMiB, {"00000000"}}),
   CaseName<FlagCase>);

struct ExistingCase {
   const char *name;
   uint64_t dstSize;
};

class CopyOverExisting : public CloneEnv, public ::testing::WithParamInterface<ExistingCase> {};

/*
 * Chunk by chunk over the old bytes, and nothing but lookups and copies: the
 * plug-in sends no request that sets the size; the last chunk ends the
 * destination where the source ends, so a longer file keeps no stale tail.
 */
TEST_P(CopyOverExisting, OverwritesItWithTheSourcesBytes)
{
   const uint64_t size = kChunk + 1;
   StartAppliance();
   // The two seeds give different bytes at the same offset (132 and 9 at offset 0), so old
   // destination bytes that survive the clone make the comparison fail.
   MakeSparseFile(Disk("src.img"), size, 1);
   MakeSparseFile(Disk("dst.img"), GetParam().dstSize, 2);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), 0), VIX_OK) << LogRecorder::Dump();
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img"), size));
   EXPECT_EQ(FileSize(Disk("dst.img")), size);
   EXPECT_EQ(Requests("copy").size(), 2u);
   // The list includes procedures outside the nfs program under their "mount." names, so these
   // would fail here too.
   for (const auto &proc : Procedures()) {
      EXPECT_TRUE(proc == "xlookup" || proc == "copy") << proc << " sent";
   }
}

// The shorter file ends inside the first chunk, so the copy has to extend it. The longer one
// reaches past the second chunk and has to shrink from 300 MiB to 128 MiB and one byte.
INSTANTIATE_TEST_SUITE_P(Destinations, CopyOverExisting,
                         ::testing::Values(ExistingCase{"Shorter", kMiB}, ExistingCase{"Longer", 300 * kMiB}),
                         CaseName<ExistingCase>);

TEST_F(CopyClone, GuardedOnAnExistingDestinationLeavesItAlone)
{
   StartAppliance();
   MakeSparseFile(Disk("src.img"), kMiB, 1);
   MakeSparseFile(Disk("dst.img"), 3 * kMiB, 2);
   // Same size and seed as dst.img, which makes it a reference for the untouched contents. The
   // source differs in both, so a partial overwrite or a changed length would show.
   MakeSparseFile(Disk("twin.img"), 3 * kMiB, 2);
   EXPECT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), kGuarded), VIX_E_FILE_ALREADY_EXISTS)
      << LogRecorder::Dump();
   EXPECT_TRUE(Requests("copy").empty());
   EXPECT_TRUE(SameContents(Disk("dst.img"), Disk("twin.img")));
}

// make is a plain function pointer, which the lambdas in the table convert to because they capture
// nothing. An ASSERT that fails inside one returns from the lambda only: the test is marked as
// failed, but its body goes on.
struct SourceTypeCase {
   const char *name;
   void (*make)(const std::string &path);
   uint32_t cloneFlags;
};

class CloneSourceType : public CloneEnv, public ::testing::WithParamInterface<SourceTypeCase> {};

TEST_P(CloneSourceType, NotARegularFileIsRefusedBeforeTheDestinationIsCreated)
{
   const SourceTypeCase &c = GetParam();
   StartAppliance();
   // Gives the symbolic link something to point to. With a regular file behind it, the refusal is
   // due to the link itself and not to a missing target.
   MakeSparseFile(Disk("target.img"), kMiB);
   c.make(Disk("src"));
   EXPECT_EQ(Host().Clone(Session(), Local("src"), Local("dst.img"), c.cloneFlags), VIX_E_INCORRECT_FILE_TYPE)
      << LogRecorder::Dump();
   EXPECT_FALSE(Exists(Disk("dst.img")));
   // The file check above would miss a destination that was created and then removed again; the
   // journal would still show the create.
   for (const auto &proc : Procedures()) {
      EXPECT_NE(proc, "create");
      EXPECT_NE(proc, "copy");
      EXPECT_NE(proc, "clone");
   }
}

// The directory appears twice because a dry run has to refuse it with the same error as a real
// clone.
INSTANTIATE_TEST_SUITE_P(
   Sources, CloneSourceType,
   ::testing::Values(
      SourceTypeCase{"Directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, 0},
      SourceTypeCase{"DirectoryInADryRun", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, kDryRun},
      SourceTypeCase{"Fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, 0},
      SourceTypeCase{"SymbolicLink", [](const std::string &p) { ASSERT_EQ(symlink("target.img", p.c_str()), 0); }, 0}),
   CaseName<SourceTypeCase>);

struct DryRunCase {
   const char *name;
   const char *dst;
   uint32_t cloneFlags;
   const char *lazyClone;
   bool dstExists;
   VixError expected;
};

class CopyDryRun : public CloneEnv, public ::testing::WithParamInterface<DryRunCase> {};

// A dry run must give the verdict without changing anything, which is checked three ways: only
// lookups in the journal, the destination present or absent as before, and no sign of a hook in
// the log.
TEST_P(CopyDryRun, SendsOnlyLookups)
{
   const DryRunCase &c = GetParam();
   ApplianceOptions options;
   options.lazyClone = c.lazyClone;
   StartAppliance(options);
   MakeSparseFile(Disk("src.img"), kMiB);
   if (c.dstExists) {
      MakeSparseFile(Disk(c.dst), kMiB, 2);
   }
   EXPECT_EQ(Host().Clone(Session(), Local("src.img"), Local(c.dst), kDryRun | c.cloneFlags), c.expected)
      << LogRecorder::Dump();
   auto procs = Procedures();
   // Without this check an empty journal would pass, as the loop below would have nothing to look
   // at.
   EXPECT_FALSE(procs.empty());
   for (const auto &proc : procs) {
      EXPECT_EQ(proc, "xlookup");
   }
   EXPECT_EQ(Exists(Disk(c.dst)), c.dstExists);
   // A hook that fires logs a line containing DEBUG, as in kBusy, kTooDeep and kMaxSnaps, so the
   // absence of that word shows that none did.
   for (const auto &line : LogRecorder::Logs()) {
      EXPECT_EQ(line.find("DEBUG"), std::string::npos) << line;
   }
}

// The hook cases use destination names and flags that make a real clone fail in CloneHooks, yet
// VIX_OK is expected here. The guard does apply: with kGuarded an existing destination is still
// reported.
INSTANTIATE_TEST_SUITE_P(
   Cases, CopyDryRun,
   ::testing::Values(
      DryRunCase{"MissingDestination", "dst.img", 0, "off", false, VIX_OK},
      DryRunCase{"ExistingDestination", "dst.img", 0, "off", true, VIX_OK},
      DryRunCase{"CopyHookDoesNotFire", "errorTooManyConcurent.img", 0, "off", false, VIX_OK},
      DryRunCase{"LazyHooksDoNotFire", "errorHierarchyTooDeep-errorTooManySnaps.img", kLazy, "on", true, VIX_OK},
      DryRunCase{"GuardedExistingDestination", "dst.img", kGuarded, "off", true, VIX_E_FILE_ALREADY_EXISTS}),
   CaseName<DryRunCase>);

// A case describes either a failure, with debugLine set and proc null, or a clone that runs, with
// debugLine null and proc naming the request expected in the journal.
struct HookCase {
   const char *name;
   const char *src;
   const char *dst;
   uint32_t cloneFlags;
   const char *lazyClone;
   VixError expected;
   const char *debugLine;  // nullptr: the clone runs
   const char *proc;       // the offload procedure that runs, or nullptr
};

class CloneHooks : public CloneEnv, public ::testing::WithParamInterface<HookCase> {};

TEST_P(CloneHooks, FailWithTheirCodeOnTheirPath)
{
   const HookCase &c = GetParam();
   ApplianceOptions options;
   options.lazyClone = c.lazyClone;
   StartAppliance(options);
   // One byte over 1 MiB still fits in one chunk, so a clone that runs by copying sends exactly
   // one copy request.
   MakeSparseFile(Disk(c.src), kMiB + 1);
   EXPECT_EQ(Host().Clone(Session(), Local(c.src), Local(c.dst), c.cloneFlags), c.expected) << LogRecorder::Dump();
   if (c.debugLine != nullptr) {
      EXPECT_TRUE(LogRecorder::HasLog(c.debugLine)) << LogRecorder::Dump();
   }
   // The null check has to come first, because a std::string must not be built from a null
   // pointer. A hook that fires expects no request of either kind.
   EXPECT_EQ(Requests("copy").size(), c.proc != nullptr && std::string(c.proc) == "copy" ? 1u : 0u);
   EXPECT_EQ(Requests("clone").size(), c.proc != nullptr && std::string(c.proc) == "clone" ? 1u : 0u);
   EXPECT_TRUE(Exists(Disk(c.dst))) << "the destination is created before the hooks";
   // After a hook failure the destination exists but nothing was copied into it, so contents are
   // compared only when a procedure ran.
   if (c.proc != nullptr) {
      EXPECT_TRUE(SameContents(Disk(c.src), Disk(c.dst)));
   }
}

const char kBusy[] = "ZandolinNasPlugin: DEBUG: Failing with error VIX_E_OBJECT_IS_BUSY (0x5).\n";
const char kTooDeep[] = "ZandolinNasPlugin: DEBUG: Failing with error VIX_E_SNAPSHOT_HIERARCHY_TOODEEP (0x32dd).\n";
const char kMaxSnaps[] = "ZandolinNasPlugin: DEBUG: Failing with error VIX_E_SNAPSHOT_MAXSNAPSHOTS (0x32db).\n";

// The hooks go by substrings of the destination name, spelled exactly as here. The busy hook fires
// on both paths; the two snapshot hooks need LAZY and lazyClone "on" together, and otherwise the
// file is simply copied. When both snapshot names occur, hierarchy-too-deep wins even though it
// comes second in the name. A hook name in the source has no effect.
INSTANTIATE_TEST_SUITE_P(Hooks, CloneHooks,
                         ::testing::Values(HookCase{"TooManyConcurentOnTheCopyPath", "s", "errorTooManyConcurent.img",
                                                    0, "off", VIX_E_OBJECT_IS_BUSY, kBusy, nullptr},
                                           HookCase{"TooManyConcurentOnTheLazyPath", "s", "errorTooManyConcurent.img",
                                                    kLazy, "on", VIX_E_OBJECT_IS_BUSY, kBusy, nullptr},
                                           HookCase{"HierarchyTooDeepOnTheLazyPath", "s", "errorHierarchyTooDeep.img",
                                                    kLazy, "on", VIX_E_SNAPSHOT_HIERARCHY_TOODEEP, kTooDeep, nullptr},
                                           HookCase{"TooManySnapsOnTheLazyPath", "s", "errorTooManySnaps.img", kLazy,
                                                    "on", VIX_E_SNAPSHOT_MAXSNAPSHOTS, kMaxSnaps, nullptr},
                                           HookCase{"BothLazyHooksGiveHierarchyTooDeep", "s",
                                                    "errorTooManySnaps-errorHierarchyTooDeep.img", kLazy, "on",
                                                    VIX_E_SNAPSHOT_HIERARCHY_TOODEEP, kTooDeep, nullptr},
                                           HookCase{"HierarchyTooDeepOnTheCopyPathCopies", "s",
                                                    "errorHierarchyTooDeep.img", 0, "on", VIX_OK, nullptr, "copy"},
                                           HookCase{"TooManySnapsWithLazyWithoutMarkerCopies", "s",
                                                    "errorTooManySnaps.img", kLazy, "off", VIX_OK, nullptr, "copy"},
                                           HookCase{"SourceNameIsNotLookedAt", "errorTooManyConcurent-src", "dst.img",
                                                    0, "off", VIX_OK, nullptr, "copy"}),
                         CaseName<HookCase>);

struct OwnerCase {
   const char *name;
   mode_t mode;
   uid_t uid;
   gid_t gid;
};

class CloneCreates : public CloneEnv, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(CloneCreates, TheDestinationWithTheSourcesModeAndOwner)
{
   const OwnerCase &c = GetParam();
   StartAppliance();
   MakeSparseFile(Disk("src.img"), 4096);
   ASSERT_EQ(chmod(Disk("src.img").c_str(), c.mode), 0);
   // Giving a file to another user takes root privileges on Linux, so without them the test stops
   // here, before the clone.
   ASSERT_EQ(chown(Disk("src.img").c_str(), c.uid, c.gid), 0);
   ASSERT_EQ(Host().Clone(Session(), Local("src.img"), Local("dst.img"), 0), VIX_OK) << LogRecorder::Dump();
   struct stat st;
   ASSERT_EQ(stat(Disk("dst.img").c_str(), &st), 0);
   // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a regular
   // file's 0100640 becomes 0640.
   EXPECT_EQ(st.st_mode & 07777, c.mode);
   EXPECT_EQ(st.st_uid, c.uid);
   EXPECT_EQ(st.st_gid, c.gid);
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
}

// None of the modes is the 0644 that MakeSparseFile asks for, so a destination created with that
// mode would fail. In the first two cases the user and group ids differ, which would expose the
// two being swapped.
INSTANTIATE_TEST_SUITE_P(Owners, CloneCreates,
                         ::testing::Values(OwnerCase{"PrivateToAUser", 0600, 1234, 5678},
                                           OwnerCase{"GroupReadable", 0640, 42, 4242},
                                           OwnerCase{"RootOwnedExecutable", 0755, 0, 0}),
                         CaseName<OwnerCase>);

}  // namespace
}  // namespace zandonfs::test::clone
