/*
 * The source's path on the appliance travels in a 1024-byte field: 1023
 * characters and the NUL fit, a longer path ends the clone before anything
 * is sent.
 */
#include <sys/stat.h>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

struct PathCase {
   const char *name;
   size_t remoteLength;  // "/vol1" + "/" + the export-relative path
   VixError expected;
};

class SourcePath : public CloneEnv, public ::testing::WithParamInterface<PathCase> {
protected:
   /* An export-relative path of `length` characters: directories of 200 characters, then the file. */
   std::string MakeDeepSource(size_t length)
   {
      std::string rel;
      for (char c = 'a'; rel.size() + 201 + 20 <= length; c++) {
         rel += std::string(200, c);
         EXPECT_EQ(mkdir(Disk(rel).c_str(), 0755), 0) << Disk(rel);
         rel += "/";
      }
      rel += std::string(length - rel.size(), 'f');
      MakeSparseFile(Disk(rel), kChunk + 1);
      return rel;
   }
};

TEST_P(SourcePath, FitsUpTo1023Characters)
{
   const PathCase &c = GetParam();
   StartAppliance();
   const std::string rel = MakeDeepSource(c.remoteLength - Remote("").size());
   const std::string remote = Remote(rel);
   ASSERT_EQ(remote.size(), c.remoteLength);

   EXPECT_EQ(Host().Clone(Session(), Local(rel), Local("dst.img"), 0), c.expected) << LogRecorder::Dump();
   if (c.expected == VIX_OK) {
      auto requests = Requests("copy");
      ASSERT_EQ(requests.size(), 2u);
      for (const auto &r : requests) {
         EXPECT_EQ(r.path, remote);
         EXPECT_EQ(r.pathNul, static_cast<long long>(8 + c.remoteLength));
         EXPECT_TRUE(r.restZero);
      }
      EXPECT_TRUE(SameContents(Disk(rel), Disk("dst.img")));
   } else {
      EXPECT_TRUE(Procedures().empty()) << "nothing may be sent, not even a lookup";
      EXPECT_FALSE(Exists(Disk("dst.img")));
      EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: source path " + remote +
                                      " is longer than 1023 characters and cannot be sent.\n"))
         << LogRecorder::Dump();
   }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SourcePath,
                         ::testing::Values(PathCase{"Exactly1023", 1023, VIX_OK},
                                           PathCase{"OneLonger", 1024, VIX_E_FILE_NAME_INVALID},
                                           PathCase{"FarLonger", 2000, VIX_E_FILE_NAME_INVALID}),
                         CaseName<PathCase>);

}  // namespace
}  // namespace zandonfs::test::clone
