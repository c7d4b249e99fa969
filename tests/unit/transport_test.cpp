/*
 * The plug-in's UDP client against scripted servers on loopback: what it
 * sends again and when, what it ignores, which replies it takes (by xid,
 * from the call's port on the appliance's addresses), calls of one client
 * that do not wait for each other, Karn's rule, ICMP errors ended on or
 * ridden out, and its error texts against the RPC library's own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"

#include "round_trips.h"
#include "transport.h"

namespace {

namespace transport = zando::transport;
using zandonfs::test::CaseName;
using Clock = std::chrono::steady_clock;

constexpr rpcprog_t kProg = 100003;
constexpr rpcvers_t kVers = 2;

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

/* A request as the server saw it: its xid and when it came. */
struct Seen {
   uint32_t xid;
   Clock::time_point at;
};

/* An xid a datagram carries, other than that of the request it comes in answer to. */
enum class OtherXid {
   kNone,
   kLater,         // the request's plus 7
   kOlder,         // the request's less 1000
   kPreviousCall,  // that of the request before
   kNextCall,      // the request's plus 1, the one the next call will carry, sent after the reply
};

uint32_t
XidOf(OtherXid kind, uint32_t requests, uint32_t previousRequests)
{
   switch (kind) {
   case OtherXid::kLater:
      return requests + 7;
   case OtherXid::kOlder:
      return requests - 1000;
   case OtherXid::kPreviousCall:
      return previousRequests;
   case OtherXid::kNextCall:
      return requests + 1;
   case OtherXid::kNone:
      break;
   }
   return requests;
}

/* Where a scripted server's replies come from. */
enum class ReplyFrom {
   kSame,          // the address and port the request went to
   kOtherAddress,  // 127.0.0.2, the same port
   kOtherPort,     // 127.0.0.1, another port
};

sockaddr_in
Loopback(const char *address, uint16_t port)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   inet_pton(AF_INET, address, &addr.sin_addr);
   return addr;
}

/*
 * A UDP server on 127.0.0.1 that answers NULL calls after a script: it drops
 * the first `drop` requests, and before each reply it may send datagrams that
 * are not the reply (another xid, too short).
 */
class ScriptedServer {
public:
   // Set by the test while the serving thread runs.
   std::atomic<int> drop{0};
   std::atomic<int> dropNext{0};               // drops the next this many requests
   std::atomic<bool> withholdFirstXid{false};  // never answers the first call, nor its retransmissions
   std::atomic<ReplyFrom> replyFrom{ReplyFrom::kSame};
   std::atomic<int> garbled{0};  // the first this many requests are answered with a reply that does not decode
   std::atomic<bool> silent{false};
   std::atomic<bool> strayBeforeReply{false};
   // With each reply, a reply of PROC_UNAVAIL carrying this other xid: a call that took it would fail.
   std::atomic<OtherXid> failingStray{OtherXid::kNone};
   std::atomic<bool> denyTooWeak{false};  // refuse every call: MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK

   /* On 127.0.0.1 at `port`, or any free port. */
   explicit ScriptedServer(uint16_t port = 0)
   {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr = Loopback("127.0.0.1", port);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr_;
      getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len);
      // The same port on another address, and another port on this one, for replies from elsewhere.
      otherAddressFd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in other = Loopback("127.0.0.2", ntohs(addr_.sin_port));
      EXPECT_EQ(bind(otherAddressFd_, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
      otherPortFd_ = socket(AF_INET, SOCK_DGRAM, 0);
      other = Loopback("127.0.0.1", 0);
      EXPECT_EQ(bind(otherPortFd_, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
      thread_ = std::thread([this] { Serve(); });
   }
   ~ScriptedServer()
   {
      stop_ = true;
      thread_.join();
      close(fd_);
      close(otherAddressFd_);
      close(otherPortFd_);
   }
   const sockaddr_in &Addr() const { return addr_; }
   std::vector<Seen> Received()
   {
      const int count = count_.load();
      std::vector<Seen> copy;
      copy.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; i++) {
         copy.push_back(seen_[i]);
      }
      return copy;
   }

private:
   void Serve()
   {
      while (!stop_) {
         pollfd pfd = {fd_, POLLIN, 0};
         if (poll(&pfd, 1, 50) <= 0) {
            continue;
         }
         unsigned char buf[2048];
         sockaddr_in peer{};
         socklen_t plen = sizeof peer;
         ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
         if (n < 4 || count_.load() >= kMaxSeen) {
            continue;
         }
         uint32_t xid;
         memcpy(&xid, buf, 4);
         seen_[count_.load()] = {ntohl(xid), Clock::now()};
         const int index = count_.fetch_add(1);
         if (silent || index < drop || Withheld(ntohl(xid), index)) {
            continue;
         }
         if (dropNext.load() > 0) {
            dropNext--;
            continue;
         }
         if (strayBeforeReply) {
            uint32_t stray[6] = {htonl(ntohl(xid) + 7), htonl(REPLY), 0, 0, 0, 0};
            sendto(fd_, stray, sizeof stray, 0, reinterpret_cast<sockaddr *>(&peer), plen);
            sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr *>(&peer), plen);
         }
         const OtherXid other = failingStray;
         if (other != OtherXid::kNone && other != OtherXid::kNextCall &&
             (other != OtherXid::kPreviousCall || index > 0)) {
            SendFailingStray(peer, XidOf(other, ntohl(xid), index > 0 ? seen_[index - 1].xid : 0));
         }
         if (denyTooWeak) {
            uint32_t denied[5] = {xid, htonl(REPLY), htonl(MSG_DENIED), htonl(AUTH_ERROR), htonl(AUTH_TOOWEAK)};
            sendto(fd_, denied, sizeof denied, 0, reinterpret_cast<sockaddr *>(&peer), plen);
            continue;
         }
         if (index < garbled) {
            // The reply cut after its acceptance: no verifier, no status.
            uint32_t cut[3] = {xid, htonl(REPLY), htonl(MSG_ACCEPTED)};
            sendto(fd_, cut, sizeof cut, 0, reinterpret_cast<sockaddr *>(&peer), plen);
            continue;
         }
         // Accepted reply: xid, REPLY, MSG_ACCEPTED, null verifier, SUCCESS.
         uint32_t reply[6] = {xid, htonl(REPLY), htonl(MSG_ACCEPTED), 0, 0, htonl(SUCCESS)};
         sendto(ReplySocket(), reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&peer), plen);
         if (other == OtherXid::kNextCall) {
            SendFailingStray(peer, XidOf(other, ntohl(xid), 0));
         }
      }
   }

   bool Withheld(uint32_t xid, int index)
   {
      if (!withholdFirstXid) {
         return false;
      }
      return xid == (index == 0 ? xid : seen_[0].xid);
   }

   int ReplySocket() const
   {
      switch (replyFrom.load()) {
      case ReplyFrom::kOtherAddress:
         return otherAddressFd_;
      case ReplyFrom::kOtherPort:
         return otherPortFd_;
      case ReplyFrom::kSame:
         break;
      }
      return fd_;
   }

   void SendFailingStray(const sockaddr_in &peer, uint32_t xid)
   {
      uint32_t stray[6] = {htonl(xid), htonl(REPLY), htonl(MSG_ACCEPTED), 0, 0, htonl(PROC_UNAVAIL)};
      sendto(fd_, stray, sizeof stray, 0, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
   }

   static constexpr int kMaxSeen = 1024;
   int fd_ = -1;
   int otherAddressFd_ = -1;
   int otherPortFd_ = -1;
   sockaddr_in addr_{};
   std::thread thread_;
   std::atomic<bool> stop_{false};
   std::atomic<int> count_{0};
   Seen seen_[kMaxSeen];
};

struct ClientCloser {
   void operator()(CLIENT *c) const
   {
      auth_destroy(c->cl_auth);
      clnt_destroy(c);
   }
};
using Client = std::unique_ptr<CLIENT, ClientCloser>;

Client
ClientOf(const sockaddr_in &addr, long firstIntervalMs)
{
   Client c(transport::CreateClientAt(addr, kProg, kVers));
   timeval first = {firstIntervalMs / 1000, (firstIntervalMs % 1000) * 1000};
   clnt_control(c.get(), CLSET_RETRY_TIMEOUT, reinterpret_cast<char *>(&first));
   return c;
}

Client
ClientOf(const ScriptedServer &server, long firstIntervalMs)
{
   return ClientOf(server.Addr(), firstIntervalMs);
}

enum clnt_stat
Ping(CLIENT *c, long timeoutMs)
{
   timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
   return clnt_call(c, NULLPROC, VoidCoder(), nullptr, VoidCoder(), nullptr, tv);
}

double
Seconds(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double>(b - a).count();
}

TEST(UdpClient, ALostRequestIsSentAgainWithItsXidAfterTheInterval)
{
   ScriptedServer server;
   server.drop = 1;
   Client c = ClientOf(server, 300);
   ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS);
   auto seen = server.Received();
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0].xid, seen[1].xid);
   EXPECT_GE(Seconds(seen[0].at, seen[1].at), 0.25);
   EXPECT_LT(Seconds(seen[0].at, seen[1].at), 1.0);
   // The next call is a new request.
   ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS);
   EXPECT_NE(server.Received().back().xid, seen[0].xid);
}

TEST(UdpClient, DatagramsThatAreNotTheReplyCostNothing)
{
   ScriptedServer server;
   server.strayBeforeReply = true;
   Client c = ClientOf(server, 300);
   for (int i = 0; i < 20; i++) {
      ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS) << "call " << i;
   }
   // One request per call: a stray datagram never triggers a retransmission.
   EXPECT_EQ(server.Received().size(), 20u);
}

struct StrayCase {
   const char *name;
   OtherXid xid;  // of a reply that would fail the call, sent before the call's own
};

void
PrintTo(const StrayCase &c, std::ostream *os)
{
   *os << c.name;
}

const StrayCase kStrayCases[] = {
   {"ALaterXid", OtherXid::kLater},
   {"AnOlderXid", OtherXid::kOlder},
   {"ThePreviousCallsXid", OtherXid::kPreviousCall},
};

class StrayReply : public testing::TestWithParam<StrayCase> {};

TEST_P(StrayReply, IsNotTakenForTheCallsReply)
{
   ScriptedServer server;
   server.failingStray = GetParam().xid;
   Client c = ClientOf(server, 5000);
   for (int i = 0; i < 20; i++) {
      ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS) << "call " << i;
   }
   EXPECT_EQ(server.Received().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Xids, StrayReply, testing::ValuesIn(kStrayCases), CaseName<StrayCase>);

struct DatagramCase {
   const char *name;
   size_t len;
   OtherXid xid;             // kNone: the call's
   enum clnt_stat expected;  // RPC_TIMEDOUT: not the reply, the call goes on waiting
};

void
PrintTo(const DatagramCase &c, std::ostream *os)
{
   *os << c.name;
}

const DatagramCase kDatagramCases[] = {
   {"TheCallsXid", 24, OtherXid::kNone, RPC_SUCCESS},
   {"ALaterXid", 24, OtherXid::kLater, RPC_TIMEDOUT},
   {"TheNextCallsXid", 24, OtherXid::kNextCall, RPC_TIMEDOUT},
   {"AnOlderXid", 24, OtherXid::kOlder, RPC_TIMEDOUT},
   {"AnEarlierCallsXid", 24, OtherXid::kPreviousCall, RPC_TIMEDOUT},
   {"ShorterThanAnXid", 3, OtherXid::kNone, RPC_TIMEDOUT},
};

class Datagram : public testing::TestWithParam<DatagramCase> {};

TEST_P(Datagram, IsTheReplyOnlyWithTheCallsXid)
{
   const DatagramCase &row = GetParam();
   ScriptedServer server;
   server.silent = true;
   Client c = ClientOf(server, 5000);
   // Two calls sent and not waited for: the second is the call in progress.
   uint32_t earlier = 0;
   uint32_t current = 0;
   EXPECT_EQ(Ping(c.get(), 0), RPC_TIMEDOUT);
   ASSERT_TRUE(clnt_control(c.get(), CLGET_XID, reinterpret_cast<char *>(&earlier)));
   EXPECT_EQ(Ping(c.get(), 0), RPC_TIMEDOUT);
   ASSERT_TRUE(clnt_control(c.get(), CLGET_XID, reinterpret_cast<char *>(&current)));
   ASSERT_NE(earlier, current);
   // An accepted reply of success, the whole of a NULL reply.
   uint32_t reply[6] = {
      htonl(XidOf(row.xid, current, earlier)), htonl(REPLY), htonl(MSG_ACCEPTED), 0, 0, htonl(SUCCESS)};
   EXPECT_EQ(row.expected, transport::DecodeDatagram(c.get(), reply, row.len, VoidCoder(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Xids, Datagram, testing::ValuesIn(kDatagramCases), CaseName<DatagramCase>);

TEST(UdpClient, ASilentServerTimesOutAtTheCallsTimeoutWithGrowingIntervals)
{
   ScriptedServer server;
   server.silent = true;
   Client c = ClientOf(server, 200);
   auto start = Clock::now();
   EXPECT_EQ(Ping(c.get(), 2000), RPC_TIMEDOUT);
   const double took = Seconds(start, Clock::now());
   EXPECT_GE(took, 1.9);
   EXPECT_LT(took, 3.0);
   // Sent at 0, 0.2, 0.45, 0.76, 1.15 and 1.64 s: each wait a quarter longer than the one before.  A resend is
   // timed from the send before it, so a busy machine only lengthens a wait: each is at least its interval
   // (less a little for when the server read it), which a schedule that did not grow would fall short of.
   auto seen = server.Received();
   ASSERT_EQ(seen.size(), 6u);
   double interval = 0.2;
   for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_GT(Seconds(seen[i - 1].at, seen[i].at), interval * 0.9) << "wait " << i;
      interval *= 1.25;
   }
}

TEST(UdpClient, AZeroTimeoutSendsOnceAndDoesNotWait)
{
   ScriptedServer server;
   Client c = ClientOf(server, 200);
   auto start = Clock::now();
   EXPECT_EQ(Ping(c.get(), 0), RPC_TIMEDOUT);
   EXPECT_LT(Seconds(start, Clock::now()), 0.1);
}

TEST(UdpClient, AnUnansweredCallLeavesNoReplyForTheNext)
{
   ScriptedServer server;
   Client c = ClientOf(server, 5000);
   // The reply to this call arrives after it has given up; the next call must not take it for its own.
   EXPECT_EQ(Ping(c.get(), 0), RPC_TIMEDOUT);
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   EXPECT_EQ(server.Received().size(), 2u);
}

TEST(UdpClient, ADatagramThereBeforeTheRequestIsNotItsReply)
{
   // After its reply the server sends one with the xid the next call will carry, before that call sends.
   ScriptedServer server;
   server.failingStray = OtherXid::kNextCall;
   Client c = ClientOf(server, 5000);
   ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   int fd = -1;
   ASSERT_TRUE(clnt_control(c.get(), CLGET_FD, reinterpret_cast<char *>(&fd)));
   pollfd pfd = {fd, POLLIN, 0};
   ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the datagram with the next call's xid never came";
   ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   EXPECT_EQ(server.Received().size(), 2u);
}

TEST(UdpClient, AnotherClientOfTheServerSharesTheMeasuredIntervals)
{
   ScriptedServer server;
   Client c(transport::CreateClientAt(server.Addr(), kProg, kVers));
   EXPECT_EQ(transport::FirstIntervalOf(c.get(), NULLPROC), transport::kFirstInterval);
   ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   Client clone(transport::CreateClientAt(server.Addr(), kProg, kVers));
   ASSERT_NE(clone, nullptr);
   // Measured on loopback: the floor, not the interval of a client that has measured nothing.
   EXPECT_EQ(transport::FirstIntervalOf(clone.get(), NULLPROC), transport::kMinInterval);
   ASSERT_EQ(Ping(clone.get(), 3000), RPC_SUCCESS);
   EXPECT_EQ(server.Received().size(), 2u);
}

TEST(UdpClient, ADeniedReplyIsAnAuthenticationErrorWithItsReason)
{
   ScriptedServer server;
   server.denyTooWeak = true;
   Client c = ClientOf(server, 300);
   auth_destroy(c->cl_auth);
   c->cl_auth = authunix_create_default();
   // A denied reply carries no verifier; its rejection must not be taken for one and freed.
   ASSERT_EQ(Ping(c.get(), 3000), RPC_AUTHERROR);
   transport::ErrorText text;
   EXPECT_STREQ(transport::FormatCallError(c.get(), " ", text.text, sizeof text.text),
                " : RPC: Authentication error; why = Client credential too weak");
}

TEST(UdpClient, CallsOfOneClientDoNotWaitForAStalledOne)
{
   ScriptedServer server;
   server.withholdFirstXid = true;
   Client c = ClientOf(server, 200);
   const auto start = Clock::now();
   std::atomic<bool> stalledEnded{false};
   enum clnt_stat stalled = RPC_SUCCESS;
   std::thread first([&] {
      stalled = Ping(c.get(), 3000);
      stalledEnded = true;
   });
   while (server.Received().empty() && Seconds(start, Clock::now()) < 2.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   ASSERT_FALSE(server.Received().empty());
   std::atomic<int> answered{0};
   std::vector<std::thread> others;
   others.reserve(8);
   for (int t = 0; t < 8; t++) {
      others.emplace_back([&] {
         for (int i = 0; i < 10; i++) {
            answered += Ping(c.get(), 3000) == RPC_SUCCESS ? 1 : 0;
         }
      });
   }
   for (auto &th : others) {
      th.join();
   }
   EXPECT_EQ(answered.load(), 80);
   EXPECT_FALSE(stalledEnded.load()) << "the other calls were answered only after the stalled one ended";
   first.join();
   EXPECT_EQ(stalled, RPC_TIMEDOUT);
   const double took = Seconds(start, Clock::now());
   EXPECT_GE(took, 2.9);
   EXPECT_LT(took, 3.0 + 2.0) << "the stalled call outlived its timeout";
}

struct GarbledCase {
   const char *name;
   int garbled;  // requests answered with a reply that does not decode
   enum clnt_stat expected;
   double atLeast;  // seconds the call takes at least
};

void
PrintTo(const GarbledCase &c, std::ostream *os)
{
   *os << c.name;
}

const GarbledCase kGarbledCases[] = {
   {"AGoodReplyAfterAnUndecodableOneAnswers", 1, RPC_SUCCESS, 0.15},
   {"OnlyUndecodableOnesGiveTheDecodeErrorAtTheTimeout", 1000, RPC_CANTDECODERES, 0.95},
};

class UndecodableReply : public testing::TestWithParam<GarbledCase> {};

TEST_P(UndecodableReply, DoesNotEndTheCallBeforeItsTimeout)
{
   const GarbledCase &row = GetParam();
   ScriptedServer server;
   server.garbled = row.garbled;
   Client c = ClientOf(server, 200);
   const auto start = Clock::now();
   EXPECT_EQ(Ping(c.get(), 1000), row.expected);
   EXPECT_GE(Seconds(start, Clock::now()), row.atLeast);
   EXPECT_LT(Seconds(start, Clock::now()), 1.0 + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Replies, UndecodableReply, testing::ValuesIn(kGarbledCases), CaseName<GarbledCase>);

TEST(UdpClient, AResentCallGivesNoRoundTripAndLeavesItsBackedOffInterval)
{
   ScriptedServer server;
   Client c(transport::CreateClientAt(server.Addr(), kProg, kVers));
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   }
   const int64_t trip = transport::SmoothedTripOf(c.get(), NULLPROC);
   const int64_t first = transport::FirstIntervalOf(c.get(), NULLPROC);
   ASSERT_GT(trip, 0);
   server.dropNext = 1;
   ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS);
   ASSERT_EQ(server.Received().size(), 5u) << "the fourth call was sent twice";
   EXPECT_EQ(transport::SmoothedTripOf(c.get(), NULLPROC), trip) << "Karn: no round trip from a resent call";
   EXPECT_EQ(transport::FirstIntervalOf(c.get(), NULLPROC), transport::NextInterval(first));
   EXPECT_EQ(transport::FirstIntervalOf(c.get(), NULLPROC), transport::NextInterval(first)) << "it stays";
   // Another call sent twice backs off from the class's own interval again, not from the backed-off one.
   server.dropNext = 1;
   ASSERT_EQ(Ping(c.get(), 5000), RPC_SUCCESS);
   ASSERT_EQ(server.Received().size(), 7u) << "the fifth call was sent twice";
   EXPECT_EQ(transport::FirstIntervalOf(c.get(), NULLPROC), transport::NextInterval(first)) << "no compounding";
   // Answered at once, the next call gives a round trip and ends the back-off.
   ASSERT_EQ(Ping(c.get(), 3000), RPC_SUCCESS);
   EXPECT_EQ(transport::FirstIntervalOf(c.get(), NULLPROC), first);
}

struct SourceCase {
   const char *name;
   ReplyFrom from;
   bool theAppliances;       // the other address is one of the appliance's
   enum clnt_stat expected;  // RPC_TIMEDOUT: the reply was dropped
};

void
PrintTo(const SourceCase &c, std::ostream *os)
{
   *os << c.name;
}

const SourceCase kSourceCases[] = {
   {"TheAddressAndPortCalled", ReplyFrom::kSame, false, RPC_SUCCESS},
   {"AnotherAddressOfTheAppliance", ReplyFrom::kOtherAddress, true, RPC_SUCCESS},
   {"AnAddressNotTheAppliances", ReplyFrom::kOtherAddress, false, RPC_TIMEDOUT},
   {"AnotherPortOfTheAppliance", ReplyFrom::kOtherPort, true, RPC_TIMEDOUT},
};

class ReplySource : public testing::TestWithParam<SourceCase> {};

TEST_P(ReplySource, DecidesWhetherTheReplyIsTaken)
{
   const SourceCase &row = GetParam();
   ScriptedServer server;
   server.replyFrom = row.from;
   Client c = ClientOf(server, 5000);
   if (row.theAppliances) {
      transport::AddApplianceAddress(c.get(), Loopback("127.0.0.2", 0));
   }
   EXPECT_EQ(Ping(c.get(), 1000), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ReplySource, testing::ValuesIn(kSourceCases), CaseName<SourceCase>);

/* A port of 127.0.0.1 where nothing listens: the kernel answers a datagram with an ICMP port unreachable. */
sockaddr_in
DeadPort()
{
   ScriptedServer gone;
   return gone.Addr();
}

struct RefusalCase {
   const char *name;
   bool rideOut;    // the client is a session's, established
   bool comesBack;  // a server listens there after 0.7 s
   enum clnt_stat expected;
   double atLeast;  // seconds the call takes at least
   double before;   // and fewer than this
};

void
PrintTo(const RefusalCase &c, std::ostream *os)
{
   *os << c.name;
}

const RefusalCase kRefusalCases[] = {
   {"EndsACallOfEstablishmentAtOnce", false, false, RPC_CANTRECV, 0.0, 1.0},
   {"IsRiddenOutUntilTheApplianceIsBack", true, true, RPC_SUCCESS, 0.6, 3.0},
   {"IsRiddenOutUntilTheCallsTimeout", true, false, RPC_TIMEDOUT, 2.9, 3.0 + 2.0},
};

class PortUnreachable : public testing::TestWithParam<RefusalCase> {};

TEST_P(PortUnreachable, EndsOrIsRiddenOut)
{
   const RefusalCase &row = GetParam();
   const sockaddr_in dead = DeadPort();
   Client c = ClientOf(dead, 200);
   if (row.rideOut) {
      transport::RideOutOutages(c.get());
   }
   std::atomic<bool> callEnded{false};
   std::thread restart([&] {
      if (!row.comesBack) {
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      ScriptedServer back(ntohs(dead.sin_port));
      while (!callEnded.load()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   });
   const auto start = Clock::now();
   const enum clnt_stat st = Ping(c.get(), 3000);
   const double took = Seconds(start, Clock::now());
   callEnded = true;
   restart.join();
   EXPECT_EQ(st, row.expected);
   EXPECT_GE(took, row.atLeast);
   EXPECT_LT(took, row.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortUnreachable, testing::ValuesIn(kRefusalCases), CaseName<RefusalCase>);

TEST(UdpClient, APortUnreachableReadsAsTheLibrarysUdpClientSideBySide)
{
   sockaddr_in dead = DeadPort();
   int sock = RPC_ANYSOCK;
   timeval wait = {0, 200000};
   CLIENT *theirs = clntudp_create(&dead, kProg, kVers, wait, &sock);
   ASSERT_NE(theirs, nullptr);
   const enum clnt_stat theirStatus = Ping(theirs, 3000);
   const std::string theirText = clnt_sperror(theirs, " ");
   clnt_destroy(theirs);

   Client ours = ClientOf(dead, 200);
   EXPECT_EQ(Ping(ours.get(), 3000), theirStatus);
   transport::ErrorText text;
   EXPECT_EQ(transport::FormatCallError(ours.get(), " ", text.text, sizeof text.text), theirText);
   EXPECT_EQ(theirText, " : RPC: Unable to receive; errno = Connection refused");
}

/* A client whose error is whatever the test sets, to ask the RPC library for its text. */
struct rpc_err gFakeError;
void
FakeGetErr(CLIENT *, struct rpc_err *e)
{
   *e = gFakeError;
}

TEST(ErrorTexts, CallErrorsReadAsTheLibrarysForEveryStatus)
{
   CLIENT::clnt_ops ops{};
   ops.cl_geterr = FakeGetErr;
   CLIENT fake{};
   fake.cl_ops = &ops;
   for (int status = 0; status <= 26; status++) {
      for (int variant = 0; variant < 4; variant++) {
         memset(&gFakeError, 0, sizeof gFakeError);
         gFakeError.re_status = static_cast<enum clnt_stat>(status);
         const int values[4][2] = {{ECONNREFUSED, 0}, {EMFILE, 3}, {2, 9}, {-1, 77}};
         gFakeError.re_lb.s1 = values[variant][0];
         gFakeError.re_lb.s2 = values[variant][1];
         if (status == RPC_AUTHERROR) {
            gFakeError.re_why = static_cast<enum auth_stat>(variant * 3);
         }
         const std::string theirs = clnt_sperror(&fake, " ");
         transport::ErrorText ours;
         EXPECT_EQ(transport::FormatCallError(&fake, " ", ours.text, sizeof ours.text), theirs)
            << "status " << status << " variant " << variant;
      }
   }
}

TEST(ErrorTexts, CreationErrorsReadAsTheLibrarysForEveryStatusAndCause)
{
   for (int status = 0; status <= 26; status++) {
      for (int cause = 0; cause <= 18; cause++) {
         for (int errnum : {ECONNREFUSED, EMFILE}) {
            memset(&rpc_createerr, 0, sizeof rpc_createerr);
            rpc_createerr.cf_stat = static_cast<enum clnt_stat>(status);
            rpc_createerr.cf_error.re_status = static_cast<enum clnt_stat>(cause);
            rpc_createerr.cf_error.re_errno = errnum;
            const std::string theirs = clnt_spcreateerror("error:");
            transport::ErrorText ours;
            EXPECT_EQ(transport::FormatCreateError("error:", ours.text, sizeof ours.text), theirs)
               << "status " << status << " cause " << cause;
         }
      }
   }
}

TEST(ErrorTexts, EachThreadFormatsItsOwnCreationError)
{
   std::atomic<int> mismatches{0};
   std::vector<std::thread> threads;
   threads.reserve(8);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &mismatches] {
         const auto status = t % 2 == 0 ? RPC_UNKNOWNHOST : RPC_PROGNOTREGISTERED;
         const std::string expected = t % 2 == 0 ? "error:: RPC: Unknown host" : "error:: RPC: Program not registered";
         for (int i = 0; i < 2000; i++) {
            rpc_createerr.cf_stat = status;
            transport::ErrorText text;
            if (expected != transport::FormatCreateError("error:", text.text, sizeof text.text)) {
               mismatches++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
