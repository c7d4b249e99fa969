/*
 * Progress reports and cancellation, driven through real reservations and
 * clones: reports are increments that fall on chunk boundaries and at the
 * end, updateBytes is read afresh at every check, a negative answer before a
 * chunk cancels, the answer at the final check does not.
 */
#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

enum class Via { Reserve, Copy, LazyClone };

const char *
ProcOf(Via via)
{
   switch (via) {
   case Via::Reserve:
      return "writezero";
   case Via::Copy:
      return "copy";
   default:
      return "clone";
   }
}

class ProgressEnv : public CloneEnv {
protected:
   /* A source (or file to reserve) of `size` bytes, then the primitive on it. */
   VixError Run(Via via, uint64_t size, PluginHost::Progress *progress)
   {
      MakeSparseFile(Disk("src"), size);
      switch (via) {
      case Via::Reserve:
         return Host().Reserve(Session(), Local("src"), progress);
      case Via::Copy:
         // Holes stay holes, which keeps the large copies cheap; the flag plays no part in progress.
         return Host().Clone(Session(), Local("src"), Local("dst"), kSkipZeroes, progress);
      default:
         return Host().Clone(Session(), Local("src"), Local("dst"), kLazy, progress);
      }
   }

   void StartFor(Via via)
   {
      ApplianceOptions options;
      options.lazyClone = via == Via::LazyClone ? "on" : "off";
      StartAppliance(options);
   }
};

struct ReportCase {
   const char *name;
   Via via;
   uint64_t size;
   uint64_t updateBytes;
   std::vector<uint64_t> reports;
};

class ProgressReports : public ProgressEnv, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ProgressReports, AreIncrementsAtChunkBoundariesAndTheEnd)
{
   const ReportCase &c = GetParam();
   StartFor(c.via);
   PluginHost::Progress progress(c.updateBytes);
   ASSERT_EQ(Run(c.via, c.size, &progress), VIX_OK) << LogRecorder::Dump();
   EXPECT_EQ(progress.reports, c.reports);
   EXPECT_EQ(Requests(ProcOf(c.via)).size(), c.via == Via::LazyClone ? 1u : ChunkLengths(c.size).size());
}

const ReportCase kReportCases[] = {
   {"Reserve300MiBBy100MiB", Via::Reserve, 300 * kMiB, 100 * kMiB, {128 * kMiB, 128 * kMiB}},
   {"Copy300MiBBy100MiB", Via::Copy, 300 * kMiB, 100 * kMiB, {128 * kMiB, 128 * kMiB}},
   {"Reserve200MiBBy1", Via::Reserve, 200 * kMiB, 1, {128 * kMiB, 72 * kMiB}},
   {"Copy200MiBBy1", Via::Copy, 200 * kMiB, 1, {128 * kMiB, 72 * kMiB}},
   {"Reserve1GiBBy512MiB", Via::Reserve, 1024 * kMiB, 512 * kMiB, {512 * kMiB, 512 * kMiB}},
   {"Copy1GiBBy512MiB", Via::Copy, 1024 * kMiB, 512 * kMiB, {512 * kMiB, 512 * kMiB}},
   {"LazyClone1GiBBy512MiB", Via::LazyClone, 1024 * kMiB, 512 * kMiB, {1024 * kMiB}},
   {"ReserveOneChunkByOneChunk", Via::Reserve, kChunk, kChunk, {kChunk}},
   {"ReserveEmptyBy1", Via::Reserve, 0, 1, {}},
   {"CopyEmptyBy1", Via::Copy, 0, 1, {}},
   {"ReserveUpdateBytes0", Via::Reserve, 300 * kMiB, 0, {}},
   {"CopyUpdateBytes0", Via::Copy, 300 * kMiB, 0, {}},
   {"LazyCloneUpdateBytes0", Via::LazyClone, 300 * kMiB, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(WorkedExamples, ProgressReports, ::testing::ValuesIn(kReportCases), CaseName<ReportCase>);

class ProgressByPrimitive : public ProgressEnv, public ::testing::WithParamInterface<Via> {};

TEST_P(ProgressByPrimitive, ReadsUpdateBytesAfreshAtEachCheck)
{
   StartFor(GetParam());
   PluginHost::Progress progress(kChunk);
   // After the first report at 128 MiB, 128 and 256 MiB more are too little; the end, 384 MiB on, is enough.
   progress.onReport = [](PluginHost::Progress &p) { p.record.updateBytes = 300 * kMiB; };
   ASSERT_EQ(Run(GetParam(), 512 * kMiB, &progress), VIX_OK) << LogRecorder::Dump();
   EXPECT_EQ(progress.reports, (std::vector<uint64_t>{128 * kMiB, 384 * kMiB}));
}

TEST_P(ProgressByPrimitive, CancelBeforeTheSecondChunkSendsOneChunk)
{
   StartFor(GetParam());
   PluginHost::Progress progress(1);
   progress.cancelAt = 1;
   ASSERT_EQ(Run(GetParam(), 300 * kMiB, &progress), VIX_E_CANCELLED) << LogRecorder::Dump();
   EXPECT_EQ(progress.reports, std::vector<uint64_t>{kChunk});
   auto requests = Requests(ProcOf(GetParam()));
   ASSERT_EQ(requests.size(), 1u);
   EXPECT_EQ(requests[0].index, 0u);
   EXPECT_TRUE(
      LogRecorder::HasLog("ZandolinNasPlugin: Operation cancelled by caller offset=134217728 size=314572800. \n"))
      << LogRecorder::Dump();
}

TEST_P(ProgressByPrimitive, RefusalAtTheFinalCheckIsIgnored)
{
   StartFor(GetParam());
   PluginHost::Progress progress(1);
   progress.cancelAt = 2;  // 128 MiB before the second chunk, then 72 MiB at the end
   ASSERT_EQ(Run(GetParam(), 200 * kMiB, &progress), VIX_OK) << LogRecorder::Dump();
   EXPECT_EQ(progress.reports, (std::vector<uint64_t>{128 * kMiB, 72 * kMiB}));
   EXPECT_EQ(Requests(ProcOf(GetParam())).size(), 2u);
   for (const auto &line : LogRecorder::Logs()) {
      EXPECT_EQ(line.find("cancelled"), std::string::npos) << line;
   }
}

INSTANTIATE_TEST_SUITE_P(Primitives, ProgressByPrimitive, ::testing::Values(Via::Reserve, Via::Copy),
                         [](const auto &p) { return std::string(p.param == Via::Reserve ? "Reserve" : "Copy"); });

}  // namespace
}  // namespace zandonfs::test::clone
