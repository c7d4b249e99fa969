// End-to-end tests of the request path: the duplicate request cache answers
// only true retransmissions, runs big READs again rather than keeping them,
// stays within its bounds, and holds across the threads that receive.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "appliance_env.h"

// The sanitizers' allocators hold freed memory back (ASan's quarantine): the
// appliance's VmRSS says nothing about its own use under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZANDONFS_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZANDONFS_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kXid = 0x5151;

std::vector<unsigned char>
CreateArgs(const nfs_fh &dir, const char *name)
{
   createargs args{};
   args.where.dir = dir;
   args.where.name = const_cast<char *>(name);
   std::memset(&args.attributes, 0xFF, sizeof args.attributes);
   return Encode(xdr_createargs, args);
}

std::vector<unsigned char>
ReadArgs(const nfs_fh &file, std::uint32_t count)
{
   readargs args{};
   args.file = file;
   args.count = count;
   return Encode(xdr_readargs, args);
}

long
VmRssKiB(pid_t pid)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
         return std::stol(line.substr(6));
      }
   }
   return -1;
}

// Two CREATEs from one port with one xid that differ after it.
struct SameXidCase {
   const char *name;
   std::vector<unsigned char> (*first)(const nfs_fh &root);
   std::vector<unsigned char> (*second)(const nfs_fh &root);
   std::uint32_t secondStatus;       // what the second answers once it runs
   std::vector<const char *> files;  // what is in the export afterwards
};

class SameXidTest : public ApplianceTest, public ::testing::WithParamInterface<SameXidCase> {};

TEST_P(SameXidTest, IsANewRequest)
{
   Start();
   const SameXidCase &c = GetParam();
   nfs_fh top = Root();
   RawSocket sock(Server().Port());
   sock.Send(c.first(top));
   std::vector<unsigned char> first = sock.Receive(5000);
   ASSERT_FALSE(first.empty());
   EXPECT_EQ(WordAt(first, 6), 0u);
   sock.Send(c.second(top));
   std::vector<unsigned char> second = sock.Receive(5000);
   ASSERT_FALSE(second.empty());
   EXPECT_EQ(WordAt(second, 0), kXid);
   EXPECT_EQ(WordAt(second, 6), c.secondStatus) << "the second ran instead of getting the first's reply";
   for (const char *f : c.files) {
      EXPECT_TRUE(fs::exists(Local(f))) << f;
   }
   auto lines = Server().Journal("create");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0]["reply"], "success");
   EXPECT_EQ(lines[1]["reply"], "success");
}

INSTANTIATE_TEST_SUITE_P(Cache, SameXidTest,
                         ::testing::Values(SameXidCase{"OtherArguments",
                                                       [](const nfs_fh &r) {
                                                          return RootCallBytes(kXid, NFS_PROGRAM, NFS_VERSION,
                                                                               NFSPROC_CREATE, CreateArgs(r, "a"));
                                                       },
                                                       [](const nfs_fh &r) {
                                                          return RootCallBytes(kXid, NFS_PROGRAM, NFS_VERSION,
                                                                               NFSPROC_CREATE, CreateArgs(r, "b"));
                                                       },
                                                       NFS_OK,
                                                       {"a", "b"}},
                                           SameXidCase{"OtherCredentials",
                                                       [](const nfs_fh &r) {
                                                          return UnixCallBytes(kXid, NFS_PROGRAM, NFS_VERSION,
                                                                               NFSPROC_CREATE, 0, 0,
                                                                               CreateArgs(r, "a"));
                                                       },
                                                       [](const nfs_fh &r) {
                                                          return UnixCallBytes(kXid, NFS_PROGRAM, NFS_VERSION,
                                                                               NFSPROC_CREATE, 1000, 1000,
                                                                               CreateArgs(r, "a"));
                                                       },
                                                       NFSERR_EXIST,
                                                       {"a"}}),
                         [](const auto &c) { return std::string(c.param.name); });

// A burst of one datagram meets several receiving threads: it runs once, and
// every reply is that run's.
TEST_F(ApplianceTest, RetransmissionBurstRunsOnce)
{
   Start();
   RawSocket sock(Server().Port());
   const std::vector<unsigned char> call =
      RootCallBytes(kXid, NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, CreateArgs(Root(), "once"));
   constexpr int kCopies = 32;
   for (int i = 0; i < kCopies; ++i) {
      sock.Send(call);
   }
   std::vector<std::vector<unsigned char>> replies;
   for (std::vector<unsigned char> r = sock.Receive(5000); !r.empty(); r = sock.Receive(500)) {
      replies.push_back(std::move(r));
   }
   ASSERT_FALSE(replies.empty());
   EXPECT_EQ(WordAt(replies[0], 6), 0u);
   for (const auto &r : replies) {
      EXPECT_EQ(r, replies[0]);
   }
   auto lines = Server().Journal("create");
   ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCopies));
   int ran = 0;
   for (const auto &l : lines) {
      ran += l["reply"] == "success";
      EXPECT_TRUE(l["reply"] == "success" || l["reply"] == "duplicate" || l["reply"] == "in_progress") << l;
   }
   EXPECT_EQ(ran, 1);
}

// A retransmitted CREATE that reaches another server over the same
// directory (a second head, whose reply cache never saw it) is answered with
// the file the first run made, and leaves it as it is; anything that is not
// that very datagram is a new CREATE of an existing name.
struct OtherServerCase {
   const char *name;
   bool sameSocket;                                          // from the first CREATE's source port
   std::vector<unsigned char> (*again)(const nfs_fh &root);  // what reaches the second server
   std::uint32_t status;
};

std::vector<unsigned char>
FirstCreate(const nfs_fh &root)
{
   return RootCallBytes(kXid, NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, CreateArgs(root, "disk.img"));
}

class OtherServerTest : public ApplianceTest, public ::testing::WithParamInterface<OtherServerCase> {};

TEST_P(OtherServerTest, AnswersOnlyTheRetransmission)
{
   const OtherServerCase &c = GetParam();
   ApplianceOptions first;
   first.stateFile = true;
   Start(first);
   ApplianceOptions second;
   second.exportDirs = {{"/vol1", Server().Dir()}};
   second.extraArgs = {"--state-file", Server().StateFile(), "--no-register"};
   Appliance other(second);
   const nfs_fh top = Root();
   RawSocket sock(Server().Port());
   sock.Send(FirstCreate(top));
   const std::vector<unsigned char> made = sock.Receive(5000);
   ASSERT_GE(made.size(), 60u);
   ASSERT_EQ(WordAt(made, 6), 0u);
   // The host wrote into the file meanwhile: no answer may truncate it.
   std::ofstream(Local("disk.img")) << "data";

   RawSocket another(other.Port());
   RawSocket &from = c.sameSocket ? sock : another;
   from.SetServerPort(other.Port());
   from.Send(c.again(top));
   const std::vector<unsigned char> reply = from.Receive(5000);
   ASSERT_GE(reply.size(), 28u);
   EXPECT_EQ(WordAt(reply, 6), c.status);
   if (c.status == NFS_OK) {
      ASSERT_GE(reply.size(), 60u);
      EXPECT_TRUE(std::equal(made.begin() + 28, made.begin() + 60, reply.begin() + 28)) << "another handle";
   }
   std::ifstream kept(Local("disk.img"));
   EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "data");
}

INSTANTIATE_TEST_SUITE_P(Cache, OtherServerTest,
                         ::testing::Values(OtherServerCase{"TheSameDatagram", true, FirstCreate, NFS_OK},
                                           OtherServerCase{"AnotherPort", false, FirstCreate, NFSERR_EXIST},
                                           OtherServerCase{"AnotherXid", true,
                                                           [](const nfs_fh &r) {
                                                              return RootCallBytes(kXid + 1, NFS_PROGRAM, NFS_VERSION,
                                                                                   NFSPROC_CREATE,
                                                                                   CreateArgs(r, "disk.img"));
                                                           },
                                                           NFSERR_EXIST},
                                           OtherServerCase{"OtherCredentials", true,
                                                           [](const nfs_fh &r) {
                                                              return UnixCallBytes(kXid, NFS_PROGRAM, NFS_VERSION,
                                                                                   NFSPROC_CREATE, 0, 1000,
                                                                                   CreateArgs(r, "disk.img"));
                                                           },
                                                           NFSERR_EXIST}),
                         [](const auto &c) { return std::string(c.param.name); });

// READ changes nothing: a big reply is not kept, its retransmission runs
// again; a small one is answered from the cache like any other.
struct ReadCase {
   const char *name;
   std::uint32_t count;
   const char *again;  // the retransmission's journal reply
};

class RetransmittedReadTest : public ApplianceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RetransmittedReadTest, GetsTheSameData)
{
   Start();
   const std::string content(8192, 'r');
   WriteFile(Local("disk.img"), content);
   LookupResult file = Lookup(Root(), "disk.img");
   RawSocket sock(Server().Port());
   const std::vector<unsigned char> call =
      CallBytes(kXid, NFS_PROGRAM, NFS_VERSION, NFSPROC_READ, ReadArgs(file.file, GetParam().count));
   sock.Send(call);
   std::vector<unsigned char> first = sock.Receive(5000);
   sock.Send(call);
   std::vector<unsigned char> second = sock.Receive(5000);
   ASSERT_FALSE(first.empty());
   ASSERT_EQ(second.size(), first.size());
   EXPECT_EQ(WordAt(first, 6), 0u);
   EXPECT_EQ(WordAt(first, 7 + 17), GetParam().count) << "the data's length after the attributes";
   EXPECT_TRUE(std::equal(first.end() - GetParam().count, first.end(), second.end() - GetParam().count));
   auto lines = Server().Journal("read");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0]["reply"], "success");
   EXPECT_EQ(lines[1]["reply"], GetParam().again);
}

INSTANTIATE_TEST_SUITE_P(Cache, RetransmittedReadTest,
                         ::testing::Values(ReadCase{"Big", 8192, "success"}, ReadCase{"Small", 100, "duplicate"}),
                         [](const auto &c) { return std::string(c.param.name); });

// A long run of requests, each new, grows the appliance's memory by little
// more than the cache's 4096 entries without their data: 4096 kept 8 KiB
// READ replies would be 34 MiB.
struct RunCase {
   const char *name;
   std::uint32_t proc;
   std::vector<unsigned char> (*args)(const nfs_fh &file);
};

class LongRunTest : public ApplianceTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LongRunTest, KeepsMemoryFlat)
{
#ifdef ZANDONFS_SANITIZED_ALLOCATOR
   GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: VmRSS measures it, not the appliance";
#endif
   Start();
   WriteFile(Local("disk.img"), std::string(8192, 'r'));
   LookupResult file = Lookup(Root(), "disk.img");
   const std::vector<unsigned char> args = GetParam().args(file.file);
   RawSocket sock(Server().Port());
   std::uint32_t xid = 1;
   auto run = [&](int calls) {
      constexpr int kWindow = 8;  // 8 READ replies fit in the socket's receive buffer
      for (int done = 0; done < calls; done += kWindow) {
         for (int i = 0; i < kWindow; ++i) {
            sock.Send(CallBytes(xid++, NFS_PROGRAM, NFS_VERSION, GetParam().proc, args));
         }
         for (int i = 0; i < kWindow; ++i) {
            ASSERT_FALSE(sock.Receive(5000).empty()) << "call " << xid - kWindow + i << " unanswered";
         }
      }
   };
   run(256);  // every thread's buffers in use
   ASSERT_FALSE(HasFatalFailure());
   const long before = VmRssKiB(Server().Pid());
   run(20000);  // five times the cache's 4096 entries
   ASSERT_FALSE(HasFatalFailure());
   const long after = VmRssKiB(Server().Pid());
   EXPECT_LT(after - before, 4096) << "VmRSS " << before << " KiB, then " << after << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Cache, LongRunTest,
                         ::testing::Values(RunCase{"Read", NFSPROC_READ,
                                                   [](const nfs_fh &f) { return ReadArgs(f, 8192); }},
                                           RunCase{"Getattr", NFSPROC_GETATTR,
                                                   [](const nfs_fh &f) {
                                                      nfs_fh arg = f;
                                                      return Encode(xdr_nfs_fh, arg);
                                                   }}),
                         [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
