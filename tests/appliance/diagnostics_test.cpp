// End-to-end tests of what serves tests and diagnosis: the journal, the fault
// rules, the command line, rpcbind as a foreign client sees it, and clients
// served side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

// The journal is read straight after the calls return, without any wait, so the test passes only
// if each line is already written when its reply reaches the client. Exact counts and indexes are
// checked, so a request added between ClearJournal() and Journal() breaks them.
TEST_F(ApplianceTest, JournalRecordsTheDecodedRequestBeforeTheReply)
{
   Start();
   WriteFile(Local("src"), "0123456789");
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   // Drops the lines of the setup calls, such as the create above, so that the two copies below
   // are lines[0] and lines[1].
   Server().ClearJournal();
   ASSERT_EQ(CopyChunk(dst.file, 0, 10, "/vol1/src", true), NFS_OK);
   // The prefix "/vol1/" is 6 characters, and 6 + 1017 = 1023.
   const std::string longPath = "/vol1/" + std::string(1017, 'p');  // 1023 characters
   EXPECT_EQ(CopyChunk(dst.file, 2, 5, longPath), NFSERR_NAMETOOLONG);

   auto lines = Server().Journal();
   ASSERT_EQ(lines.size(), 2u);
   const nlohmann::json &copy = lines[0];
   EXPECT_EQ(copy["prog"], "nfs");
   EXPECT_EQ(copy["proc"], "copy");
   EXPECT_EQ(copy["procnum"], 30);
   EXPECT_EQ(copy["status"], 0);
   EXPECT_EQ(copy["reply"], "success");
   EXPECT_EQ(copy["uid"], ::geteuid());
   const nlohmann::json &args = copy["args"];
   EXPECT_EQ(args["file"], "/vol1/dst");
   EXPECT_EQ(args["offset"], 0);
   // The request carries a whole block of 8192 bytes although only 10 bytes of the source are to
   // be copied; the latter is chunk_len, on the next line.
   EXPECT_EQ(args["data_len"], 8192);
   EXPECT_EQ(args["chunk_len"], 10);
   EXPECT_EQ(args["flags"], "01010101");
   EXPECT_EQ(args["path"], "/vol1/src");
   // The path begins 8 bytes into the block and "/vol1/src" has 9 characters, so its NUL is at
   // index 17. The long path below gives 8 + 1023 = 1031 in the same way.
   EXPECT_EQ(args["path_nul"], 8 + 9);
   EXPECT_EQ(args["rest_zero"], true);

   EXPECT_EQ(lines[1]["args"]["path"], longPath);
   EXPECT_EQ(lines[1]["args"]["path_nul"], 1031) << "block() keeps 1023 characters and the NUL";
   EXPECT_EQ(lines[1]["args"]["offset"], 2);
   // 63 is the number of NFSERR_NAMETOOLONG, the status the second call returned: a refused
   // request is journalled too, with its decoded arguments.
   EXPECT_EQ(lines[1]["status"], 63);
   EXPECT_EQ(Server().Journal("xlookup").size(), 0u);
   EXPECT_EQ(StatOf(Server().JournalFile()).st_mode & 07777, 0640u) << "whatever the appliance's umask";
}

// One fault rule and the calls that show its effect. The rule is given to the appliance as it
// stands and looked for as it stands in the journal, so it must be spelt the way the journal
// repeats it.
struct FaultCase {
   const char *name;
   const char *rule;
   // Makes the calls and checks their outcome.
   std::function<void(ApplianceTest &)> check;
};

class FaultTest : public ApplianceTest, public ::testing::WithParamInterface<FaultCase> {};

// Each case gets an appliance started with its one rule. After the case's own checks the journal
// must hold at least one line whose "fault" equals the rule; value() yields "" for a line without
// that field, so requests the rule passed over do not count.
TEST_P(FaultTest, RuleShapesTheAnswer)
{
   ApplianceOptions options;
   options.faults = {GetParam().rule};
   Start(options);
   GetParam().check(*this);
   bool faulted = false;
   for (const auto &line : Server().Journal()) {
      faulted = faulted || line.value("fault", "") == GetParam().rule;
   }
   EXPECT_TRUE(faulted) << "the faulted request is journalled with its rule";
}

INSTANTIATE_TEST_SUITE_P(
   Rules, FaultTest,
   ::testing::Values(FaultCase{"NullDropped", "null=drop",
                               [](ApplianceTest &f) {
                                  // The client's wait is shortened first because a dropped request
                                  // gets no answer at all: the call can end only by timing out,
                                  // and the case would otherwise last as long as the client's
                                  // usual timeout.
                                  f.ShortTimeout(f.Nfs(), 1);
                                  EXPECT_EQ(nfsproc_null_2(nullptr, nullptr, f.Nfs()), RPC_TIMEDOUT);
                               }},
                     FaultCase{"SupportUnavailable", "support=unavail",
                               [](ApplianceTest &f) {
                                  EXPECT_EQ(nfsproc_zandosupport_2(nullptr, nullptr, f.Nfs()), RPC_PROCUNAVAIL);
                               }},
                     FaultCase{"SupportDropped", "support=drop",
                               [](ApplianceTest &f) {
                                  f.ShortTimeout(f.Nfs(), 1);
                                  EXPECT_EQ(nfsproc_zandosupport_2(nullptr, nullptr, f.Nfs()), RPC_TIMEDOUT);
                                  // The same client is answered at once for another procedure, so
                                  // the timeout above comes from the rule and not from an
                                  // appliance that has stopped serving.
                                  EXPECT_EQ(nfsproc_null_2(nullptr, nullptr, f.Nfs()), RPC_SUCCESS);
                               }},
                     // A dropped request sent again is a retransmission: it stays unanswered, and the
                     // appliance goes on serving.
                     FaultCase{"DroppedStaysUnansweredWhenSentAgain", "null=drop",
                               [](ApplianceTest &f) {
                                  // One socket keeps one source port, and the same bytes carry the
                                  // same xid, so the second Send() is a retransmission and not a
                                  // new call. Each silence is waited out for 300 ms, and the last
                                  // call shows that the appliance still answers.
                                  RawSocket sock(f.Server().Port());
                                  const auto call = CallBytes(0x5EED, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {});
                                  sock.Send(call);
                                  EXPECT_TRUE(sock.Receive(300).empty());
                                  sock.Send(call);
                                  EXPECT_TRUE(sock.Receive(300).empty());
                                  EXPECT_EQ(nfsproc_zandosupport_2(nullptr, nullptr, f.Nfs()), RPC_SUCCESS);
                               }},
                     FaultCase{"MountRefused", "mnt=status=13",
                               [](ApplianceTest &f) {
                                  fhstatus res = f.MountExport("/vol1");
                                  EXPECT_EQ(res.fhs_status, 13u);
                               }},
                     FaultCase{"LookupOfOneName", "xlookup@b=status=NFSERR_IO",
                               [](ApplianceTest &f) {
                                  WriteFile(f.Local("a"), "");
                                  WriteFile(f.Local("b"), "");
                                  nfs_fh top = f.Root();
                                  // With true, Lookup() sends the xlookup call the rule names;
                                  // without it, plain LOOKUP. So "a" passes because the name
                                  // differs, and the last call on "b" passes because the procedure
                                  // differs.
                                  EXPECT_EQ(f.Lookup(top, "a", true).status, NFS_OK);
                                  EXPECT_EQ(f.Lookup(top, "b", true).status, NFSERR_IO);
                                  EXPECT_EQ(f.Lookup(top, "b").status, NFS_OK) << "plain LOOKUP is another procedure";
                               }},
                     FaultCase{"CreateReadOnly", "create=status=NFSERR_ROFS",
                               [](ApplianceTest &f) {
                                  EXPECT_EQ(f.Create(f.Root(), "new").status, NFSERR_ROFS);
                                  EXPECT_FALSE(std::filesystem::exists(f.Local("new")))
                                     << "a faulted request does no work";
                               }},
                     FaultCase{"ThirdCopyChunk", "copy#3=status=NFSERR_NOSPC",
                               [](ApplianceTest &f) {
                                  WriteFile(f.Local("src"), "data");
                                  LookupResult dst = f.Create(f.Root(), "dst");
                                  // The answers are collected and compared as a whole, so that the
                                  // place of the failure is checked too. With #3, calls 1 and 2
                                  // succeed, call 3 gets NFSERR_NOSPC and call 4 succeeds again:
                                  // the rule hits one call, not every call from the third on.
                                  std::vector<nfsstat> got;
                                  got.reserve(4);
                                  for (int i = 0; i < 4; ++i)
                                     got.push_back(f.CopyChunk(dst.file, 0, 4, "/vol1/src"));
                                  EXPECT_EQ(got, (std::vector<nfsstat>{NFS_OK, NFS_OK, NFSERR_NOSPC, NFS_OK}));
                               }},
                     FaultCase{"ThirdZeroFillChunk", "writezero#3=status=28",
                               [](ApplianceTest &f) {
                                  WriteFile(f.Local("disk"), "data");
                                  LookupResult disk = f.Lookup(f.Root(), "disk");
                                  std::vector<nfsstat> got;
                                  got.reserve(4);
                                  for (int i = 0; i < 4; ++i) {
                                     got.push_back(
                                        f.Offload(ApplianceTest::Offload::ZeroFill, disk.file, 0, f.Block(4, 0, "")));
                                  }
                                  // The rule says status=28 and the client sees NFSERR_NOSPC: a
                                  // number in a rule is as good as the name used in the copy case
                                  // above.
                                  EXPECT_EQ(got, (std::vector<nfsstat>{NFS_OK, NFS_OK, NFSERR_NOSPC, NFS_OK}));
                               }},
                     FaultCase{"HandlePath", "getattr@/vol1/x=status=NFSERR_ACCES",
                               [](ApplianceTest &f) {
                                  // GETATTR carries a handle and no name, so the rule matches the
                                  // path of the file behind the handle as clients see it, /vol1/x,
                                  // not its path in the local directory. The file y shows that
                                  // other handles are left alone.
                                  WriteFile(f.Local("x"), "");
                                  WriteFile(f.Local("y"), "");
                                  nfs_fh top = f.Root();
                                  EXPECT_EQ(f.Getattr(f.Lookup(top, "x").file), NFSERR_ACCES);
                                  EXPECT_EQ(f.Getattr(f.Lookup(top, "y").file), NFS_OK);
                               }}),
   [](const auto &c) { return std::string(c.param.name); });

// A command line that must be refused, and a piece of the message expected. A case that leaves out
// the status gets 0, which stands for any failure and can never ask for success.
struct BadStartCase {
   const char *name;
   const char *args;
   const char *message;
   int status = 0;  // the exit status exactly (2: a mistake on the command line); 0: any but 0
};

class BadStartTest : public ::testing::TestWithParam<BadStartCase> {};

TEST_P(BadStartTest, RefusesWithAPlainMessage)
{
   // Registration is turned off so that a start cannot be refused over rpcbind before the mistake
   // under test is reported.
   auto [status, output] = RunCommand(ApplianceBinary() + " --no-register " + GetParam().args);
   if (GetParam().status != 0) {
      EXPECT_EQ(status, GetParam().status) << output;
      // The first newline must be the last character. Empty output would pass this line, as npos
      // equals size() - 1 when the size is 0, but it then fails the search for the message below.
      EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line: " << output;
   } else {
      EXPECT_NE(status, 0);
   }
   EXPECT_NE(output.find(GetParam().message), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
   Cli, BadStartTest,
   ::testing::Values(
      BadStartCase{"NoExport", "", "zandonfs-appliance: --export is required", 2},
      BadStartCase{"UnknownOption", "--export /vol1=/tmp --frobnicate", "not expected: --frobnicate", 2},
      BadStartCase{"ThreadsOutOfRange", "--export /vol1=/tmp --threads 0", "--threads: Value 0 not in range 1 to 256",
                   2},
      BadStartCase{"PortNotANumber", "--export /vol1=/tmp --port http", "--port", 2},
      BadStartCase{"CheckedOnly", "--check-arguments --export /vol1=/tmp --stop-wait=forever", "--stop-wait", 2},
      BadStartCase{"ExportWithoutDir", "--export /vol1", "must be PATH=DIR"},
      BadStartCase{"MissingDir", "--export /vol1=/nonexistent/dir", "cannot open the directory"},
      BadStartCase{"UnknownProcedure", "--export /vol1=/tmp --fault frobnicate=drop", "unknown procedure"},
      BadStartCase{"BadAction", "--export /vol1=/tmp --fault copy=explode", "must be status=S"},
      BadStartCase{"BadStatus", "--export /vol1=/tmp --fault copy=status=NFSERR_NOPE", "NFSERR_ name"},
      BadStartCase{"StatusOfVoid", "--export /vol1=/tmp --fault null=status=5", "no result"},
      BadStartCase{"BadCallNumber", "--export /vol1=/tmp --fault copy#0=drop", "call number"},
      BadStartCase{"BadLazyClone", "--export /vol1=/tmp --lazy-clone maybe", "lazy-clone"},
      BadStartCase{"AllowWithoutExport", "--export /vol1=/tmp --allow /vol2=127.0.0.1",
                   "\"/vol2\", which no --export serves"},
      BadStartCase{"AllowNotAnAddress", "--export /vol1=/tmp --allow /vol1=host1",
                   "not an IPv4 or IPv6 address or network"},
      BadStartCase{"AllowIpv6HostBits", "--export /vol1=/tmp --allow /vol1=2001:db8::1/32",
                   "the network is 2001:db8::/32"},
      BadStartCase{"AllowIpv6BadPrefix", "--export /vol1=/tmp --allow /vol1=::1/129", "prefix length from 0 to 128"},
      BadStartCase{"BindNotAnAddress", "--export /vol1=/tmp --bind host1", "not an IPv4 or IPv6 address"},
      BadStartCase{"AllowHostBits", "--export /vol1=/tmp --allow /vol1=127.0.0.0/8,10.1.2.3/8",
                   "the network is 10.0.0.0/8"},
      BadStartCase{"AllowBadPrefix", "--export /vol1=/tmp --allow /vol1=10.0.0.0/33", "prefix length"},
      BadStartCase{"ReadOnlyWithoutExport", "--export /vol1=/tmp --read-only /vol2", "--read-only names \"/vol2\""}),
   [](const auto &c) { return std::string(c.param.name); });

// --check-arguments: a good command line gives 0 at once, with nothing opened (the directory need not exist),
// said or served.
TEST(ApplianceCli, CheckArgumentsOnlyChecks)
{
   // The time limit ends an appliance that goes on to serve instead of exiting; timeout then
   // returns 124, which fails the check for 0.
   auto [status, output] =
      RunCommand("timeout 20 " + ApplianceBinary() + " --check-arguments --export /vol1=/nonexistent/dir --port 0");
   EXPECT_EQ(status, 0) << output;
   EXPECT_EQ(output, "");
}

TEST(ApplianceCli, HelpDocumentsEveryOption)
{
   auto [status, output] = RunCommand(ApplianceBinary() + " --help");
   EXPECT_EQ(status, 0);
   // This list is kept by hand: an option added to the appliance is checked only once it is named
   // here. The last two entries look for the grammar of the fault rules and for one of the status
   // names they take.
   for (const char *option : {"--export", "--bind", "--port", "--journal", "--lazy-clone", "--fault", "--threads",
                              "--no-register", "--state-file", "--unsafe-no-sync", "--stop-wait", "--allow",
                              "--insecure", "--read-only", "PROC[@MATCH][#N]=ACTION", "NFSERR_FBIG"}) {
      EXPECT_NE(output.find(option), std::string::npos) << option;
   }
}

// Two clashes with a running appliance, kept apart. The first command turns registration off, so
// only the port can clash; the second names no port and does register, so it must be refused over
// rpcbind.
TEST_F(ApplianceTest, RefusesATakenPortOrRegistration)
{
   Start();
   const std::string port = std::to_string(Server().Port());
   auto [portStatus, portOutput] = RunCommand(ApplianceBinary() + " --no-register --export /vol1=/tmp --port " + port);
   EXPECT_NE(portStatus, 0);
   EXPECT_NE(portOutput.find("already in use"), std::string::npos) << portOutput;
   auto [regStatus, regOutput] = RunCommand(ApplianceBinary() + " --export /vol1=/tmp");
   EXPECT_NE(regStatus, 0);
   EXPECT_NE(regOutput.find("already registered"), std::string::npos) << regOutput;
   // An NFS server beside it holds the registration most often: the refusal says how the two share rpcbind.
   EXPECT_NE(regOutput.find("\"Enable_UDP = false;\" in the NFS_CORE_PARAM block"), std::string::npos) << regOutput;
   EXPECT_NE(regOutput.find("\"Beside an NFS v3 or v4.1 server\" in docs/operating.md"), std::string::npos)
      << regOutput;
   EXPECT_EQ(Getattr(Root()), NFS_OK) << "the first appliance keeps its registration";
}

// A client's socket that takes datagrams from the appliance's address and
// port alone (a connected UDP socket drops any other), as a client that
// checks where its answer came from does.
class ConnectedClient {
public:
   // Connecting a UDP socket sends nothing. It fixes the peer, which lets Ask() use send() and
   // recv() without addresses, and has the kernel choose a free local port for this client.
   explicit ConnectedClient(int serverPort) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
   {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
         throw std::runtime_error("cannot make a client socket");
      }
   }
   ~ConnectedClient() { ::close(fd_); }
   ConnectedClient(const ConnectedClient &) = delete;
   ConnectedClient &operator=(const ConnectedClient &) = delete;

   // The reply to `call`, empty when none comes from the appliance's address and port.
   std::vector<unsigned char> Ask(const std::vector<unsigned char> &call) const
   {
      // Larger than any UDP payload over IPv4 (65507 bytes), so no reply is cut short. The buffer
      // is shrunk to what came, or to nothing when recv() fails.
      std::vector<unsigned char> reply(65536);
      pollfd p{fd_, POLLIN, 0};
      if (::send(fd_, call.data(), call.size(), 0) < 0 || ::poll(&p, 1, 5000) <= 0) {
         return {};
      }
      const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
      reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return reply;
   }

private:
   int fd_;
};

// Each receiving thread has a socket of its own on the one port, and the
// kernel hands each client to one of them by the hash of its address and
// port: clients on many ports reach them all, and each must be answered from
// the port it asked, its retransmission too (the duplicate cache is the
// sockets' together).
TEST_F(ApplianceTest, AnswersEveryClientFromThePortItAsked)
{
   ApplianceOptions options;
   options.extraArgs = {"--threads", "8", "--insecure"};  // the clients' ports are any
   Start(options);
   // All 64 sockets are open at the same time, so each has a local port of its own. Made and
   // closed one after another, they could be given the same port again and reach fewer of the 8
   // threads.
   std::vector<std::unique_ptr<ConnectedClient>> clients(64);
   for (auto &client : clients) {
      client = std::make_unique<ConnectedClient>(Server().Port());
   }
   // Encode() needs a variable of the coder's own type, here a char *, to take by reference.
   // Encoding only reads the string, so casting the const away does no harm; the same holds in
   // MountAndLookUp().
   char *path = const_cast<char *>("/vol1");
   const std::vector<unsigned char> mount = Encode(xdr_dirpath, path);
   for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      // NULL calls use the xids 100 to 163 and the MNT calls 1100 to 1163, so no call shares its
      // xid with another and only the deliberate second MNT looks like a retransmission.
      const auto xid = static_cast<std::uint32_t>(100 + i);
      const std::vector<unsigned char> null =
         clients[i]->Ask(CallBytes(xid, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {}));
      // An accepted reply with an empty verifier has a header of six words, 24 bytes, which is all
      // that NULL returns. The result of MNT starts at word 6 with its status, hence at least 28
      // bytes below.
      ASSERT_GE(null.size(), 24u) << "NULL";
      EXPECT_EQ(WordAt(null, 0), xid);
      const std::vector<unsigned char> call =
         UnixCallBytes(xid + 1000, MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, 0, 0, mount);
      const std::vector<unsigned char> first = clients[i]->Ask(call);
      ASSERT_GE(first.size(), 28u);
      EXPECT_EQ(WordAt(first, 6), 0u) << "MNT";
      EXPECT_EQ(clients[i]->Ask(call), first) << "the retransmitted MNT";
   }
}

TEST_F(ApplianceTest, RpcinfoReachesBothPrograms)
{
   Start();
   // 100003 version 2 is NFS and 100005 version 1 is MOUNT. With -u, rpcinfo asks rpcbind for the
   // UDP port and then calls procedure 0 there, so both the registration and the service behind it
   // are tested.
   for (const char *program : {"100003 2", "100005 1"}) {
      auto [status, output] = RunCommand(std::string("rpcinfo -u 127.0.0.1 ") + program);
      EXPECT_EQ(status, 0) << output;
      EXPECT_NE(output.find("ready and waiting"), std::string::npos) << output;
   }
}

// ---- the address it listens on ----

struct BindCase {
   const char *name;
   const char *bind;
   bool ipv4;  // served from 127.0.0.1, and registered on udp
   bool ipv6;  // served from ::1, and registered on udp6
};

// GoogleTest finds this by argument type and prints the case's name in its messages; without it
// the parameter would show as raw bytes.
void
PrintTo(const BindCase &c, std::ostream *os)
{
   *os << c.name;
}

bool
HasIpv6Loopback()
{
   // Asks the kernel by binding, since IPv6 can be compiled in and yet have no loopback address.
   // The port stays 0, meaning any free one, so a port already in use cannot make the answer
   // false.
   const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   sockaddr_in6 local{};
   local.sin6_family = AF_INET6;
   local.sin6_addr = in6addr_loopback;
   const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
   if (fd >= 0) {
      ::close(fd);
   }
   return bound;
}

// MNT of /vol1 and LOOKUP of f in it (a file of 4 bytes) from `client`.
void
MountAndLookUp(const RawSocket &client)
{
   char *path = const_cast<char *>("/vol1");
   client.Send(UnixCallBytes(2, MOUNTPROG, MOUNTVERS, MOUNTPROC_MNT, 0, 0, Encode(xdr_dirpath, path)));
   std::vector<unsigned char> reply = client.Receive(5000);
   diropargs lookup{};
   // The handle follows the status word, at byte 28. This size check must come before the memcpy,
   // which would otherwise read past the end of a short reply or of an empty one after a timeout.
   ASSERT_GE(reply.size(), 28u + sizeof lookup.dir.data) << "MNT";
   ASSERT_EQ(WordAt(reply, 6), 0u) << "MNT";
   std::memcpy(lookup.dir.data, reply.data() + 28, sizeof lookup.dir.data);
   lookup.name = const_cast<char *>("f");
   client.Send(UnixCallBytes(3, NFS_PROGRAM, NFS_VERSION, NFSPROC_LOOKUP, 0, 0, Encode(xdr_diropargs, lookup)));
   reply = client.Receive(5000);
   // 84 bytes are 21 words, so word 20 can be read. Words 0 to 5 are the header, 6 the status, 7
   // to 14 the 32-byte handle; the attributes start at 15 with type, mode, links, uid and gid,
   // which puts the size at 20.
   ASSERT_GE(reply.size(), 84u) << "LOOKUP";
   EXPECT_EQ(WordAt(reply, 6), static_cast<std::uint32_t>(NFS_OK)) << "LOOKUP";
   EXPECT_EQ(WordAt(reply, 20), 4u) << "the size in the attributes LOOKUP gives";
}

class BindTest : public ::testing::TestWithParam<BindCase> {};

// NULL, MNT and LOOKUP from each family's loopback address; what rpcbind
// lists for each family while it runs, a second appliance on the same address
// refused, and nothing left registered once it stops.
TEST_P(BindTest, ServesAndRegistersTheFamiliesOfItsAddress)
{
   const BindCase &c = GetParam();
   // Every case sends from ::1, also those that expect silence there, so without that address the
   // IPv4 cases are skipped as well.
   if (!HasIpv6Loopback()) {
      GTEST_SKIP() << "no IPv6 loopback address here";
   }
   ApplianceOptions options;
   options.extraArgs = {"--bind", c.bind};
   // Held in an optional so that reset() can stop the appliance in the middle of the test, before
   // the last look at rpcbind.
   std::optional<Appliance> appliance(std::in_place, options);
   WriteFile(appliance->Dir() + "/f", "data");
   const int sourcePort = ::geteuid() == 0 ? kAnyPrivilegedPort : kAnyPort;
   for (const auto &[source, served] : {std::pair{"127.0.0.1", c.ipv4}, std::pair{"::1", c.ipv6}}) {
      SCOPED_TRACE(source);
      RawSocket client(source, sourcePort, appliance->Port());
      client.Send(CallBytes(1, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {}));
      // A reply that is due may take up to 5 s. Where none is due the whole wait is always spent,
      // so it is kept to half a second.
      EXPECT_EQ(!client.Receive(served ? 5000 : 500).empty(), served) << "NULL";
      if (served) {
         MountAndLookUp(client);
      }
   }
   const std::tuple<std::string, const char *, bool> families[] = {{"udp", "127.0.0.1", c.ipv4},
                                                                   {"udp6", "::1", c.ipv6}};
   for (const auto &[netid, host, registered] : families) {
      auto [status, output] = RunCommand("rpcinfo -T " + netid + " " + host + " 100003 2");
      EXPECT_EQ(status == 0, registered) << netid << ": " << output;
   }
   // Bounded: one that is not refused would serve on.
   auto [second, secondOutput] =
      RunCommand("timeout 20 " + ApplianceBinary() + " --export /vol1=/tmp --bind " + c.bind);
   // A second appliance that served until the time limit would also end with a nonzero status, so
   // it is the message below that proves the refusal.
   EXPECT_NE(second, 0);
   EXPECT_NE(secondOutput.find("already registered"), std::string::npos) << secondOutput;
   appliance.reset();
   for (const auto &[netid, host, registered] : families) {
      auto [status, output] = RunCommand("rpcinfo -T " + netid + " " + host + " 100005 1");
      EXPECT_NE(status, 0) << netid << " after the stop: " << output;
   }
}

INSTANTIATE_TEST_SUITE_P(Addresses, BindTest,
                         ::testing::Values(BindCase{"Ipv4Any", "0.0.0.0", true, false},
                                           BindCase{"Ipv6Loopback", "::1", false, true},
                                           BindCase{"DualStack", "::", true, true},
                                           BindCase{"Ipv4MappedIsIpv4", "::ffff:127.0.0.1", true, false}),
                         [](const auto &c) { return std::string(c.param.name); });

// What an NFS v3 server beside it registers over TCP (nfs-ganesha: MOUNT v1 and v3, NFS v3) is its own: the
// appliance neither minds it at start nor removes it when it stops.
TEST_F(ApplianceTest, LeavesAnotherServersTcpRegistrations)
{
   constexpr u_short kOtherPort = 20048;
   // Registered before the appliance starts, so that its start has to cope with the entry.
   // pmap_set() only records the number in rpcbind; nothing has to listen on the port.
   ASSERT_TRUE(pmap_set(MOUNTPROG, MOUNTVERS, IPPROTO_TCP, kOtherPort));
   Start();
   appliance_.reset();
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // pmap_getport() returns 0 for what is not registered.
   EXPECT_EQ(pmap_getport(&rpcbind, MOUNTPROG, MOUNTVERS, IPPROTO_UDP), 0) << "its own is gone";
   EXPECT_EQ(pmap_getport(&rpcbind, MOUNTPROG, MOUNTVERS, IPPROTO_TCP), kOtherPort) << "the other server's stays";
   // Removes the entry for the test's TCP port, which would otherwise outlive the test in rpcbind.
   // The checks above are EXPECT and not ASSERT, so this line is reached even when one of them
   // fails.
   pmap_unset(MOUNTPROG, MOUNTVERS);
}

// An NFS server beside it removes every transport's MOUNT v1 when it starts and stops (rpcinfo -d does the same):
// the appliance registers its own again within a few of its checks.
TEST_F(ApplianceTest, RegistersAgainWhatAnotherRemoved)
{
   Start();
   auto [status, output] = RunCommand("rpcinfo -d 100005 1");
   ASSERT_EQ(status, 0) << output;
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   u_short port = 0;
   // Port 0 means not registered yet. 100 tries 100 ms apart give the 10 s named below, and the
   // first port found ends the wait.
   for (int i = 0; i < 100 && port == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // pmap_getport() may change the port in the address it is given, so every try starts from a
      // fresh copy.
      sockaddr_in copy = rpcbind;
      port = pmap_getport(&copy, MOUNTPROG, MOUNTVERS, IPPROTO_UDP);
   }
   EXPECT_EQ(port, Server().Port()) << "registered again within 10 s";
   EXPECT_EQ(Getattr(Root()), NFS_OK);
}

TEST_F(ApplianceTest, UnregistersOnSigterm)
{
   Start();
   // The stop must be complete when reset() returns, because rpcinfo asks right after it.
   appliance_.reset();
   auto [status, output] = RunCommand("rpcinfo -u 127.0.0.1 100003 2");
   EXPECT_NE(status, 0) << output;
}

// A long copy of one client does not hold up another client's lookups: the
// lookups are answered (and journalled) while the copy is still running.
TEST_F(ApplianceTest, ServesOtherClientsDuringALongCopy)
{
   Start();
   // A full chunk that is a hole except for its last three bytes, so the source is long without
   // the test writing all of it.
   SparseFile(Local("src"), kChunk, {{kChunk - 3, "end"}});
   LookupResult dst = Create(Root(), "dst");
   WriteFile(Local("small"), "");
   nfs_fh top = Root();
   Server().ClearJournal();
   // The copy has a client of its own because a client handle carries one call at a time, and this
   // thread goes on using the fixture's. The lambda takes dst by reference, which holds as long as
   // the join below comes before the end of the test.
   std::thread copier([&] {
      RpcClient other(NFS_PROGRAM, NFS_VERSION);
      std::vector<char> data = Block(static_cast<std::uint32_t>(kChunk), 0, "/vol1/src");
      writeargs args{};
      args.file = dst.file;
      args.data.data_len = static_cast<u_int>(data.size());
      args.data.data_val = data.data();
      attrstat res{};
      EXPECT_EQ(nfsproc_zandocopy_2(&args, &res, other.get()), RPC_SUCCESS);
      EXPECT_EQ(res.status, NFS_OK);
   });
   // The copy's journal line is written when it is done: count the lookups
   // answered before it, once the copy is under way (the file starts growing).
   int during = 0;
   // Each round reads the journal first and stops at the copy's line, then does one lookup and
   // counts it only if dst has grown, so lookups answered before the copy began are left out. The
   // limit on rounds ends the loop should that line never appear.
   for (int i = 0; i < 100000; ++i) {
      bool copyDone = false;
      for (auto &l : Server().Journal())
         copyDone = copyDone || l["proc"] == "copy";
      if (copyDone)
         break;
      EXPECT_EQ(Lookup(top, "small", true).status, NFS_OK);
      if (StatOf(Local("dst")).st_size > 0)
         ++during;
   }
   copier.join();
   EXPECT_GT(during, 0) << "lookups were answered while the copy ran";
}

}  // namespace
}  // namespace zandonfs::test
