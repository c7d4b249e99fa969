/*
 * Client creation in a network of the test thread's own (a network
 * namespace of its own, loopback only), against scripted servers: rpcbind
 * asked as the RPC library asks it (version 4 GETADDR, then 3, then portmap
 * version 2 GETPORT), request for request and text for text side by side
 * with the library's clnt_create in the same network; nothing on port 111;
 * a name lookup that hangs, bounded by the creation's deadline; every
 * address of a name tried, IPv6 included.  The name and resolver files are
 * replaced in this process's own mount namespace only (isolate.sh).
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_name.h"

#include "transport.h"

namespace {

namespace transport = zando::transport;
using zandonfs::test::CaseName;
using Clock = std::chrono::steady_clock;

constexpr rpcprog_t kNfsProgram = 100003;
constexpr rpcvers_t kNfsVersion = 2;
constexpr uint16_t kServicePort = 2049;

double
SecondsSince(Clock::time_point start)
{
   return std::chrono::duration<double>(Clock::now() - start).count();
}

bool
Isolated()
{
   const char *isolated = getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
   return isolated != nullptr && std::string(isolated) == "1";
}

/* The calling thread in a network namespace of its own with its loopback up; sockets made meanwhile stay there. */
class ThreadNetwork {
public:
   ThreadNetwork()
   {
      saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
         return;
      }
      entered_ = true;
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
      ok_ = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
      if (s >= 0) {
         close(s);
      }
   }
   ~ThreadNetwork()
   {
      if (entered_) {
         setns(saved_, CLONE_NEWNET);
      }
      if (saved_ >= 0) {
         close(saved_);
      }
   }
   ThreadNetwork(const ThreadNetwork &) = delete;
   ThreadNetwork &operator=(const ThreadNetwork &) = delete;

   bool Ok() const { return ok_; }

private:
   int saved_ = -1;
   bool entered_ = false;
   bool ok_ = false;
};

/* A file of the machine shown with other contents, in this process's own mount namespace, until destruction. */
class FileOverlay {
public:
   FileOverlay(const std::string &path, const std::string &contents) : path_(path)
   {
      char name[] = "/tmp/zandonfs-overlay-XXXXXX";
      const int fd = mkstemp(name);
      if (fd < 0) {
         return;
      }
      temp_ = name;
      ok_ =
         write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) && fchmod(fd, 0644) == 0;
      close(fd);
      ok_ = ok_ && mount(temp_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      mounted_ = ok_;
   }
   ~FileOverlay()
   {
      if (mounted_) {
         umount2(path_.c_str(), MNT_DETACH);
      }
      if (!temp_.empty()) {
         unlink(temp_.c_str());
      }
   }
   FileOverlay(const FileOverlay &) = delete;
   FileOverlay &operator=(const FileOverlay &) = delete;

   bool Ok() const { return ok_; }

private:
   std::string path_;
   std::string temp_;
   bool ok_ = false;
   bool mounted_ = false;
};

/* XDR words and strings, in wire order. */
class Xdr {
public:
   Xdr &U32(uint32_t v)
   {
      const uint32_t be = htonl(v);
      const auto *p = reinterpret_cast<const uint8_t *>(&be);
      bytes_.insert(bytes_.end(), p, p + 4);
      return *this;
   }
   Xdr &String(const std::string &s)
   {
      U32(static_cast<uint32_t>(s.size()));
      bytes_.insert(bytes_.end(), s.begin(), s.end());
      bytes_.resize((bytes_.size() + 3) / 4 * 4, 0);
      return *this;
   }
   const std::vector<uint8_t> &Bytes() const { return bytes_; }

private:
   std::vector<uint8_t> bytes_;
};

/* A call as a server reads it. */
struct Request {
   std::vector<uint8_t> bytes;

   uint32_t Word(size_t i) const
   {
      uint32_t w = 0;
      if (bytes.size() >= (i + 1) * 4) {
         memcpy(&w, &bytes[i * 4], 4);
      }
      return ntohl(w);
   }
   uint32_t Vers() const { return Word(4); }
   uint32_t Proc() const { return Word(5); }
   /* The words of the arguments start after the credentials and the verifier. */
   size_t ArgsWord() const
   {
      const size_t verf = 8 + (Word(7) + 3) / 4;
      return verf + 2 + (Word(verf + 1) + 3) / 4;
   }
   /* The string at word `i` of the request, and the word after it. */
   std::string StringAt(size_t i, size_t *next) const
   {
      const size_t len = Word(i);
      *next = i + 1 + (len + 3) / 4;
      return bytes.size() >= (i + 1) * 4 + len
                ? std::string(bytes.begin() + (i + 1) * 4, bytes.begin() + (i + 1) * 4 + len)
                : std::string();
   }
   /* Everything but the xid: what two clients asking the same send alike. */
   std::vector<uint8_t> AfterXid() const { return std::vector<uint8_t>(bytes.begin() + 4, bytes.end()); }
};

/* An accepted reply to `r` with `stat`, and the words of its body. */
Xdr
Accepted(const Request &r, uint32_t stat)
{
   Xdr x;
   x.U32(r.Word(0)).U32(REPLY).U32(MSG_ACCEPTED).U32(AUTH_NONE).U32(0).U32(stat);
   return x;
}

/* A UDP server at an address of the thread's network that answers what `answer` gives (no bytes: no reply). */
class Responder {
public:
   using Answer = std::function<std::vector<uint8_t>(const Request &)>;

   Responder(int family, const char *address, uint16_t port, Answer answer) : answer_(std::move(answer))
   {
      fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (family == AF_INET6) {
         auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
         a->sin6_family = AF_INET6;
         a->sin6_port = htons(port);
         inet_pton(AF_INET6, address, &a->sin6_addr);
         len = sizeof *a;
      } else {
         auto *a = reinterpret_cast<sockaddr_in *>(&ss);
         a->sin_family = AF_INET;
         a->sin_port = htons(port);
         inet_pton(AF_INET, address, &a->sin_addr);
         len = sizeof *a;
      }
      ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
      thread_ = std::thread([this] { Serve(); });
   }
   ~Responder()
   {
      stop_ = true;
      thread_.join();
      close(fd_);
   }
   Responder(const Responder &) = delete;
   Responder &operator=(const Responder &) = delete;

   bool Ok() const { return ok_; }
   std::vector<Request> Requests()
   {
      const std::lock_guard<std::mutex> guard(lock_);
      return requests_;
   }
   void Clear()
   {
      const std::lock_guard<std::mutex> guard(lock_);
      requests_.clear();
   }

private:
   void Serve()
   {
      while (!stop_) {
         pollfd p = {fd_, POLLIN, 0};
         if (poll(&p, 1, 20) <= 0) {
            continue;
         }
         uint8_t buf[9000];
         sockaddr_storage peer{};
         socklen_t plen = sizeof peer;
         const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
         if (n < 24) {
            continue;
         }
         Request r{std::vector<uint8_t>(buf, buf + n)};
         {
            const std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(r);
         }
         const std::vector<uint8_t> reply = answer_(r);
         if (!reply.empty()) {
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer), plen);
         }
      }
   }

   Answer answer_;
   int fd_ = -1;
   bool ok_ = false;
   std::atomic<bool> stop_{false};
   std::mutex lock_;
   std::vector<Request> requests_;
   std::thread thread_;
};

/* What a scripted rpcbind offers. */
struct RpcbindScript {
   bool isRpcbind = true;          // else every call is PROG_UNAVAIL, as from another program on the port
   std::vector<uint32_t> offered;  // the versions served; another is PROG_MISMATCH between their lowest and highest
   std::string uaddr;              // the universal address GETADDR gives ("" when the service is not registered)
   uint32_t port = 0;              // what GETPORT gives (0 when not registered)
};

std::vector<uint8_t>
RpcbindAnswer(const RpcbindScript &script, const Request &r)
{
   if (!script.isRpcbind || r.Word(3) != PMAPPROG) {
      return Accepted(r, PROG_UNAVAIL).Bytes();
   }
   bool offered = false;
   uint32_t low = ~0u;
   uint32_t high = 0;
   for (uint32_t v : script.offered) {
      offered = offered || v == r.Vers();
      low = v < low ? v : low;
      high = v > high ? v : high;
   }
   if (!offered) {
      return Accepted(r, PROG_MISMATCH).U32(low).U32(high).Bytes();
   }
   if (r.Proc() != 3) {
      return Accepted(r, PROC_UNAVAIL).Bytes();
   }
   if (r.Vers() == PMAPVERS) {
      return Accepted(r, SUCCESS).U32(script.port).Bytes();
   }
   return Accepted(r, SUCCESS).String(script.uaddr).Bytes();
}

/* A NULL call answered. */
std::vector<uint8_t>
NullAnswer(const Request &r)
{
   return Accepted(r, SUCCESS).Bytes();
}

/* What one creation asked of rpcbind and gave. */
struct Creation {
   std::vector<std::pair<uint32_t, uint32_t>> asked;  // version, procedure
   std::vector<std::vector<uint8_t>> requests;        // each after its xid
   bool made = false;
   std::string text;  // clnt_spcreateerror("error:") when none was made
   uint16_t port = 0;
   double seconds = 0;
};

void
Record(Responder &rpcbind, Creation *c)
{
   for (const Request &r : rpcbind.Requests()) {
      c->asked.emplace_back(r.Vers(), r.Proc());
      c->requests.push_back(r.AfterXid());
   }
}

uint16_t
PortOf(CLIENT *clnt)
{
   netbuf nb{};
   clnt_control(clnt, CLGET_SVC_ADDR, reinterpret_cast<char *>(&nb));
   const auto *sa = static_cast<const sockaddr *>(nb.buf);
   return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port
                                          : reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
}

Creation
TheLibrarys(Responder *rpcbind, const char *host)
{
   Creation c;
   if (rpcbind != nullptr) {
      rpcbind->Clear();
   }
   const auto start = Clock::now();
   CLIENT *clnt = clnt_create(host, kNfsProgram, kNfsVersion, "udp");
   c.seconds = SecondsSince(start);
   c.made = clnt != nullptr;
   if (clnt != nullptr) {
      c.port = PortOf(clnt);
      clnt_destroy(clnt);
   } else {
      c.text = clnt_spcreateerror("error:");
   }
   if (rpcbind != nullptr) {
      Record(*rpcbind, &c);
   }
   return c;
}

Creation
Ours(Responder *rpcbind, const char *host, long boundSeconds = 5)
{
   Creation c;
   if (rpcbind != nullptr) {
      rpcbind->Clear();
   }
   const auto start = Clock::now();
   CLIENT *clnt = transport::CreateClient(host, kNfsProgram, kNfsVersion, timeval{boundSeconds, 0});
   c.seconds = SecondsSince(start);
   c.made = clnt != nullptr;
   if (clnt != nullptr) {
      c.port = PortOf(clnt);
      clnt_destroy(clnt);
   } else {
      transport::ErrorText text;
      c.text = transport::FormatCreateError("error:", text.text, sizeof text.text);
   }
   if (rpcbind != nullptr) {
      Record(*rpcbind, &c);
   }
   return c;
}

#define ZANDONFS_SKIP_WITHOUT(condition, why)                                                                          \
   do {                                                                                                                \
      if (!(condition)) {                                                                                              \
         GTEST_SKIP() << why;                                                                                          \
      }                                                                                                                \
   } while (false)

const char kNeedsNetwork[] = "needs a network namespace of its own for the test thread (root)";

/* ---------------------------------------------------------------------------
 * rpcbind, side by side with the library.
 */

using Asked = std::vector<std::pair<uint32_t, uint32_t>>;

struct RpcbindCase {
   const char *name;
   RpcbindScript script;
   Asked asked;       // version and procedure of each query, in order
   const char *text;  // "" when a client is made
};

void
PrintTo(const RpcbindCase &c, std::ostream *os)
{
   *os << c.name;
}

const Asked kV4 = {{4, 3}};
const Asked kV4V3 = {{4, 3}, {3, 3}};
const Asked kV4V3V2 = {{4, 3}, {3, 3}, {2, 3}};

const RpcbindCase kRpcbindCases[] = {
   {"Version4Answers", {true, {2, 3, 4}, "127.0.0.1.8.1", 2049}, kV4, ""},
   {"Version3WhenThereIsNo4", {true, {2, 3}, "127.0.0.1.8.1", 2049}, kV4V3, ""},
   {"PortmapWhenThereIsNeither", {true, {2}, "", 2049}, kV4V3V2, ""},
   {"NotRegisteredAtVersion4", {true, {2, 3, 4}, "", 0}, kV4, "error:: RPC: Program not registered"},
   {"NotRegisteredWithPortmap", {true, {2}, "", 0}, kV4V3V2, "error:: RPC: Program not registered"},
   {"AnotherProgramOnItsPort", {false, {}, "", 0}, kV4V3V2, "error:: RPC: Port mapper failure - Program unavailable"},
};

class RpcbindQuery : public testing::TestWithParam<RpcbindCase> {};

TEST_P(RpcbindQuery, AsksAndAnswersAsTheLibrary)
{
   const RpcbindCase &row = GetParam();
   ThreadNetwork net;
   ZANDONFS_SKIP_WITHOUT(net.Ok(), kNeedsNetwork);
   const RpcbindScript script = row.script;
   Responder rpcbind(AF_INET, "127.0.0.1", 111, [script](const Request &r) { return RpcbindAnswer(script, r); });
   ASSERT_TRUE(rpcbind.Ok());
   const Creation theirs = TheLibrarys(&rpcbind, "127.0.0.1");
   const Creation ours = Ours(&rpcbind, "127.0.0.1");
   EXPECT_EQ(ours.asked, row.asked);
   EXPECT_EQ(theirs.asked, row.asked) << "the library asks so";
   EXPECT_EQ(ours.requests, theirs.requests) << "every query's bytes but its xid are the library's";
   EXPECT_EQ(ours.made, theirs.made);
   EXPECT_EQ(ours.text, theirs.text);
   EXPECT_EQ(ours.text, row.text);
   if (ours.made) {
      EXPECT_EQ(ours.port, kServicePort);
      EXPECT_EQ(ours.port, theirs.port);
   }
}

INSTANTIATE_TEST_SUITE_P(Scripts, RpcbindQuery, testing::ValuesIn(kRpcbindCases), CaseName<RpcbindCase>);

TEST(Creation, ANewClientStartsFromTheRoundTripsOfItsRpcbindQuery)
{
   ThreadNetwork net;
   ZANDONFS_SKIP_WITHOUT(net.Ok(), kNeedsNetwork);
   const RpcbindScript script{true, {2, 3, 4}, "127.0.0.1.8.1", 2049};
   Responder rpcbind(AF_INET, "127.0.0.1", 111, [script](const Request &r) { return RpcbindAnswer(script, r); });
   ASSERT_TRUE(rpcbind.Ok());
   CLIENT *clnt = transport::CreateClient("127.0.0.1", kNfsProgram, kNfsVersion, timeval{5, 0});
   ASSERT_NE(clnt, nullptr);
   // Measured on loopback: the floor, not the interval of an appliance nothing is known of.
   EXPECT_EQ(transport::FirstIntervalOf(clnt, NULLPROC), transport::kMinInterval);
   clnt_destroy(clnt);
}

TEST(Creation, NothingOnTheRpcbindPortEndsAtOnceAsTheLibrarysDoes)
{
   ThreadNetwork net;
   ZANDONFS_SKIP_WITHOUT(net.Ok(), kNeedsNetwork);
   const Creation theirs = TheLibrarys(nullptr, "127.0.0.1");
   const Creation ours = Ours(nullptr, "127.0.0.1", 10);
   EXPECT_FALSE(ours.made);
   EXPECT_EQ(ours.text, theirs.text);
   EXPECT_EQ(ours.text, "error:: RPC: Unable to receive");
   EXPECT_LT(ours.seconds, 1.0) << "an ICMP port unreachable is an answer: the creation does not wait its 10 s";
}

/* ---------------------------------------------------------------------------
 * Names: a lookup bounded by the creation's deadline, every address tried.
 */

class Names : public testing::Test {
protected:
   void SetUp() override
   {
      ZANDONFS_SKIP_WITHOUT(Isolated(), "needs a mount namespace of its own (isolate.sh) to show other name files");
      net_ = std::make_unique<ThreadNetwork>();
      ZANDONFS_SKIP_WITHOUT(net_->Ok(), kNeedsNetwork);
   }
   void TearDown() override { net_.reset(); }

   /* /etc/hosts with `lines` after localhost's. */
   std::unique_ptr<FileOverlay> Hosts(const std::string &lines)
   {
      return std::make_unique<FileOverlay>("/etc/hosts", "127.0.0.1 localhost\n" + lines);
   }

   std::unique_ptr<ThreadNetwork> net_;
};

TEST_F(Names, ALookupThatHangsEndsWithTheCreationsDeadline)
{
   // A name server that never answers, asked with a timeout far beyond the creation's bound.
   Responder dns(AF_INET, "127.0.0.1", 53, [](const Request &) { return std::vector<uint8_t>(); });
   ASSERT_TRUE(dns.Ok());
   FileOverlay resolver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
   ASSERT_TRUE(resolver.Ok());
   auto hosts = Hosts("");
   ASSERT_TRUE(hosts->Ok());
   const Creation ours = Ours(nullptr, "appliance.test", 2);
   EXPECT_FALSE(ours.made);
   EXPECT_EQ(ours.text, "error:: RPC: Unknown host");
   EXPECT_FALSE(dns.Requests().empty()) << "the name server was asked";
   EXPECT_LT(ours.seconds, 2.0 + 2.0) << "the lookup outlived the creation's 2 s";
}

TEST_F(Names, EveryAddressIsTriedInTurn)
{
   auto hosts = Hosts("127.0.0.5 appliance-two\n127.0.0.6 appliance-two\n");
   ASSERT_TRUE(hosts->Ok());
   // The resolver's order decides which comes first: rpcbind answers on the other only.
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   addrinfo *res = nullptr;
   ASSERT_EQ(getaddrinfo("appliance-two", nullptr, &hints, &res), 0);
   std::vector<std::string> order;
   for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof text);
      order.emplace_back(text);
   }
   freeaddrinfo(res);
   ASSERT_EQ(order.size(), 2u);
   const RpcbindScript script{true, {2, 3, 4}, order[1] + ".8.1", 2049};
   Responder rpcbind(AF_INET, order[1].c_str(), 111, [script](const Request &r) { return RpcbindAnswer(script, r); });
   ASSERT_TRUE(rpcbind.Ok());
   const Creation ours = Ours(&rpcbind, "appliance-two");
   EXPECT_TRUE(ours.made) << ours.text;
   EXPECT_EQ(ours.asked, kV4) << "the second address, after nothing answered on the first";
   EXPECT_EQ(ours.port, kServicePort);
}

TEST_F(Names, AnIPv6AddressServesAsWell)
{
   auto hosts = Hosts("::1 appliance-six\n");
   ASSERT_TRUE(hosts->Ok());
   const RpcbindScript script{true, {2, 3, 4}, "::1.8.1", 0};
   Responder rpcbind(AF_INET6, "::1", 111, [script](const Request &r) { return RpcbindAnswer(script, r); });
   Responder nfs(AF_INET6, "::1", kServicePort, NullAnswer);
   ZANDONFS_SKIP_WITHOUT(rpcbind.Ok() && nfs.Ok(), "no IPv6 loopback here");
   CLIENT *clnt = transport::CreateClient("appliance-six", kNfsProgram, kNfsVersion, timeval{5, 0});
   ASSERT_NE(clnt, nullptr);
   const auto noCoder = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
   const timeval wait = {5, 0};
   EXPECT_EQ(clnt_call(clnt, NULLPROC, noCoder, nullptr, noCoder, nullptr, wait), RPC_SUCCESS);
   clnt_destroy(clnt);
   const std::vector<Request> asked = rpcbind.Requests();
   ASSERT_EQ(asked.size(), 1u);
   size_t next = 0;
   const Request &q = asked[0];
   EXPECT_EQ(q.Vers(), 4u);
   EXPECT_EQ(q.StringAt(q.ArgsWord() + 2, &next), "udp6");
   EXPECT_EQ(q.StringAt(next, &next), "::1.0.111") << "rpcbind's own universal address, as the library sends it";
   EXPECT_EQ(nfs.Requests().size(), 1u);
}

}  // namespace
