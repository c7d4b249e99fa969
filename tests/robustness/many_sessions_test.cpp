/*
 * A thousand sessions held at once by one host process, as root against an
 * appliance that takes privileged source ports only: every one starts,
 * serves, and together they hold a handful of descriptors, the one socket
 * of the appliance's transport (there are a few hundred reserved ports, so
 * a socket per session could not start them all).
 */
#include "session_fixture.h"

#include <unistd.h>

namespace zandonfs::test {
namespace {

constexpr int kSessions = 1000;
constexpr int kMostDescriptors = 16;

TEST_F(SessionTest, AThousandSessionsStartAndShareAHandfulOfDescriptors)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "as root only: the appliance then takes privileged source ports only";
   }
   StartAppliance();
   WriteFile(App().Dir("/vol1") + "/f", std::string(4321, 'x'));
   Close(Open());  // what the RPC library opens once is open before the count
   const int before = OpenFdCount();
   std::vector<SessionID> ids;
   ids.reserve(kSessions);
   for (int i = 0; i < kSessions; i++) {
      const SessionID id = Open("/vol1", kLocalMount, 10000);
      ASSERT_NE(id, 0u) << "session " << i;
      ids.push_back(id);
   }
   EXPECT_LE(OpenFdCount() - before, kMostDescriptors);
   for (SessionID id : {ids.front(), ids[kSessions / 2], ids.back()}) {
      const PluginHost::StatX r = host_->Stat(id, HostName("f"));
      EXPECT_EQ(r.status, VIX_OK) << LogRecorder::Dump();
      EXPECT_EQ(r.totalBytes, 4321u);
   }
   for (SessionID id : ids) {
      Close(id);
   }
   EXPECT_EQ(OpenFdCount(), before) << "the last session's end closed the appliance's socket";
   EXPECT_TRUE(DoneWarnings().empty());
}

}  // namespace
}  // namespace zandonfs::test
