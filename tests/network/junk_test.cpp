/*
 * Junk during a clone of several chunks: datagrams from another local port
 * (one a well-formed error reply with the xid of the call in flight) and
 * datagrams with foreign xids from the appliance's own port.  A client
 * connected to the appliance never sees the first; the second it ignores
 * without sending the request again.  The clone succeeds, byte-exact.
 */
#include "clone_env.h"
#include "network_env.h"

namespace zandonfs::test::network {
namespace {

using clone::MakeSparseFile;
using clone::SameContents;

class JunkDuringAClone : public NetworkTest {};

TEST_F(JunkDuringAClone, IsNeverTakenForAReply)
{
   StartRelayed();
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   MakeSparseFile(Disk("src.img"), 4 * kChunk);
   App().ClearJournal();
   Relay().ClearEvents();
   using From = Junk::From;
   using Kind = Junk::Kind;
   Relay().AddRule(
      RelayRule::InjectBeforeRequest(rpc::kNfsProgram, rpc::kCopy, {From::OtherPort, Kind::ErrorReply, true}, 2));
   Relay().AddRule(
      RelayRule::InjectBeforeRequest(rpc::kNfsProgram, rpc::kCopy, {From::OtherPort, Kind::Garbage, true}, 3));
   Relay().AddRule(
      RelayRule::InjectBeforeRequest(rpc::kNfsProgram, rpc::kCopy, {From::RelayPort, Kind::ErrorReply, false}, 2));
   Relay().AddRule(
      RelayRule::InjectBeforeRequest(rpc::kNfsProgram, rpc::kCopy, {From::RelayPort, Kind::Garbage, false}, 4));

   ASSERT_EQ(host_->Clone(id, HostName("src.img"), HostName("dst.img"), 0), VIX_OK) << Trace();
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
   EXPECT_EQ(Relay().Injected(), 4u);
   EXPECT_EQ(Executed("nfs", "copy"), 4u) << Trace();
   // A chunk may go again after its retransmission interval (a copy takes a while), never because of junk.
   auto requests = Relay().Events(Direction::Request, rpc::kNfsProgram, rpc::kCopy);
   for (size_t i = 1; i < requests.size(); i++) {
      if (requests[i].xid == requests[i - 1].xid) {
         EXPECT_GE(requests[i].at - requests[i - 1].at, std::chrono::milliseconds(90))
            << "chunk request " << i << " went again at once\n"
            << Trace();
      }
   }
}

}  // namespace
}  // namespace zandonfs::test::network
