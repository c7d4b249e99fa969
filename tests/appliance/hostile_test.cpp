// Hostile clients cost the appliance little.  A flood of handles of removed
// files, or of big requests, from a client an export refuses or serves,
// leaves NULL and the other clients answered and the appliance's memory
// bounded; MOUNT DUMP answers only the clients an export serves, from a
// bounded list; MOUNT EXPORT names each export's networks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZANDONFS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZANDONFS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZANDONFS_ASAN)
// Not measured: AddressSanitizer's quarantine keeps up to 256 MiB of freed memory.
constexpr std::size_t kMemoryBound = 0;
#elif defined(__SANITIZE_THREAD__) || defined(ZANDONFS_TSAN)
// ThreadSanitizer's shadow memory grows with what the appliance touches.
constexpr std::size_t kMemoryBound = 160 * kMiB;
#else
// How much a flood may grow the appliance.
constexpr std::size_t kMemoryBound = 40 * kMiB;
#endif
// How long a bystander waits for an answer before it counts the request as
// unanswered: far beyond what a receiving thread takes for one.
constexpr int kPatienceMs = 2000;

// Ports the appliance accepts: privileged ones when it insists (as root it
// is started without --insecure).
int
SourcePort()
{
   return ::geteuid() == 0 ? kAnyPrivilegedPort : kAnyPort;
}

// Resident memory of a process (VmRSS in /proc/PID/status).
std::size_t
ResidentBytes(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/status");
   for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) {
         return std::stoul(line.substr(6)) * 1024;
      }
   }
   ADD_FAILURE() << "no VmRSS for process " << pid;
   return 0;
}

// The reply with `xid`, within `timeoutMs`; empty when none came.
std::vector<unsigned char>
AnswerTo(const RawSocket &socket, std::uint32_t xid, int timeoutMs)
{
   const auto deadline = Clock::now() + milliseconds(timeoutMs);
   while (true) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      std::vector<unsigned char> reply =
         left > 0 ? socket.Receive(static_cast<int>(left)) : std::vector<unsigned char>();
      if (reply.empty() || (reply.size() >= 4 && WordAt(reply, 0) == xid)) {
         return reply;
      }
   }
}

// A client that asks the same thing every 100 ms from its own address while
// a flood goes on, and counts what it got.
class Bystander {
public:
   Bystander(const std::string &address, int serverPort, std::uint32_t proc, std::vector<unsigned char> args)
       : socket_(address, SourcePort(), serverPort), proc_(proc), args_(std::move(args)), thread_([this] { Run(); })
   {
   }
   ~Bystander() { Stop(); }
   Bystander(const Bystander &) = delete;
   Bystander &operator=(const Bystander &) = delete;

   void Stop()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
   }

   // After Stop().
   int Asked() const { return asked_; }
   int Unanswered() const { return unanswered_; }
   int Wrong() const { return wrong_; }  // answered, but not with success (and NFS_OK where there is a status)
   long LongestMs() const { return longestMs_; }

private:
   void Run()
   {
      std::uint32_t xid = 0x6100000 + proc_ * 0x10000;
      while (!stop_) {
         const auto sent = Clock::now();
         socket_.Send(UnixCallBytes(++xid, NFS_PROGRAM, NFS_VERSION, proc_, 0, 0, args_));
         const std::vector<unsigned char> reply = AnswerTo(socket_, xid, kPatienceMs);
         longestMs_ = std::max<long>(longestMs_, std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
         ++asked_;
         if (reply.empty()) {
            ++unanswered_;
         } else if (reply.size() < 24 || WordAt(reply, 5) != 0 ||
                    (proc_ != NFSPROC_NULL && (reply.size() < 28 || WordAt(reply, 6) != NFS_OK))) {
            ++wrong_;
         }
         std::this_thread::sleep_for(milliseconds(100));
      }
   }

   RawSocket socket_;
   const std::uint32_t proc_;
   const std::vector<unsigned char> args_;
   std::atomic<bool> stop_{false};
   int asked_ = 0, unanswered_ = 0, wrong_ = 0;
   long longestMs_ = 0;
   std::thread thread_;  // last: it starts with everything else in place
};

// Sends each call in turn, round and round, each time with a new xid (no
// retransmission the duplicate cache could answer), `perSecond` of them for
// `seconds`, reading no reply.
void
Flood(const RawSocket &socket, const std::vector<std::vector<unsigned char>> &calls, int perSecond, int seconds)
{
   const auto start = Clock::now();
   const auto end = start + std::chrono::seconds(seconds);
   for (std::uint32_t sent = 0; Clock::now() < end; ++sent) {
      std::vector<unsigned char> call = calls[sent % calls.size()];
      const std::uint32_t xid = 0x70000000 + sent;
      for (int i = 0; i < 4; ++i) {
         call[i] = static_cast<unsigned char>(xid >> (24 - 8 * i));
      }
      socket.Send(call);
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / perSecond) * (sent + 1));
   }
}

// Creates `count` empty files, 1 000 to a directory d0, d1, ...
void
ManyFiles(const std::string &root, std::size_t count)
{
   for (std::size_t i = 0; i < count; ++i) {
      const std::string dir = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) {
         fs::create_directory(dir);
      }
      const int fd = ::open((dir + "/f" + std::to_string(i % 1000)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
   }
}

// ---- a flood of handles whose files are gone

constexpr std::size_t kExportFiles = 60000;
constexpr std::size_t kStaleHandles = 4500;

struct StaleCase {
   const char *name;
   bool restart;  // the appliance starts again: it knows none of the handles (the key is kept)
};

void
PrintTo(const StaleCase &c, std::ostream *os)
{
   *os << c.name;
}

class StaleFloodTest : public ApplianceTest, public ::testing::WithParamInterface<StaleCase> {
protected:
   // Handles of the files d0/f0, d0/f1, ... of ManyFiles().
   std::vector<nfs_fh> LookUp(std::size_t count)
   {
      std::vector<nfs_fh> handles;
      LookupResult dir;
      for (std::size_t i = 0; i < count; ++i) {
         if (i % 1000 == 0) {
            dir = Lookup(Root(), "d" + std::to_string(i / 1000));
         }
         LookupResult f = Lookup(dir.file, "f" + std::to_string(i % 1000));
         EXPECT_EQ(f.status, NFS_OK);
         handles.push_back(f.file);
      }
      return handles;
   }
};

// Each handle is authentic and its file gone: finding that out reads the
// whole export, which must hold up neither NULL nor another client, and is
// done once per handle.
TEST_P(StaleFloodTest, NullAndOtherClientsKeepTheirAnswers)
{
   ApplianceOptions options;
   options.stateFile = true;
   Start(options);
   ManyFiles(Server().Dir(), kExportFiles);
   WriteFile(Local("live"), "here");
   LookupResult live = Lookup(Root(), "live");
   ASSERT_EQ(live.status, NFS_OK);
   std::vector<std::vector<unsigned char>> flood;
   for (nfs_fh &fh : LookUp(kStaleHandles)) {
      flood.push_back(UnixCallBytes(0x5000000 + static_cast<std::uint32_t>(flood.size()), NFS_PROGRAM, NFS_VERSION,
                                    NFSPROC_GETATTR, 0, 0, Encode(xdr_nfs_fh, fh)));
   }
   for (std::size_t i = 0; i < kStaleHandles; ++i) {
      fs::remove(Local("d" + std::to_string(i / 1000) + "/f" + std::to_string(i % 1000)));
   }
   if (GetParam().restart) {
      Server().Restart();
   }
   const std::size_t before = ResidentBytes(Server().Pid());

   RawSocket flooder("127.0.0.2", SourcePort(), Server().Port());
   Bystander null("127.0.0.3", Server().Port(), NFSPROC_NULL, {});
   Bystander other("127.0.0.4", Server().Port(), NFSPROC_GETATTR, Encode(xdr_nfs_fh, live.file));
   Flood(flooder, flood, 2000, 8);
   null.Stop();
   other.Stop();
   const std::size_t after = ResidentBytes(Server().Pid());
   std::size_t stale = 0, dropped = 0;
   for (const nlohmann::json &line : Server().Journal("getattr")) {
      stale += line["status"] == NFSERR_STALE ? 1 : 0;
      dropped += line.contains("busy") ? 1 : 0;
   }
   std::cout << "NULL: " << null.Asked() << " asked, longest wait " << null.LongestMs()
             << " ms; GETATTR of a live file: longest " << other.LongestMs() << " ms; memory grew "
             << (after - std::min(after, before)) / 1024 << " KiB; flood: " << stale << " answered stale, " << dropped
             << " dropped\n";

   EXPECT_GT(null.Asked(), 20);
   EXPECT_EQ(null.Unanswered(), 0) << "NULL answered throughout (within " << kPatienceMs << " ms each)";
   EXPECT_EQ(null.Wrong(), 0);
   EXPECT_EQ(other.Unanswered(), 0) << "another client's GETATTR answered throughout";
   EXPECT_EQ(other.Wrong(), 0);
   if (kMemoryBound > 0) {
      EXPECT_LT(after, before + kMemoryBound);
   }

   // And the flooder gets the right answer for its handles (when it asks
   // again: the ones past its share were dropped).
   std::uint32_t status = ~0u;
   for (std::uint32_t attempt = 0; attempt < 20 && status == ~0u; ++attempt) {
      std::vector<unsigned char> again = flood.back();
      again[3] = static_cast<unsigned char>(0xA0 + attempt);  // a new xid for each try
      flooder.Send(again);
      const std::vector<unsigned char> reply = AnswerTo(flooder, WordAt(again, 0), 1000);
      status = reply.size() >= 28 ? WordAt(reply, 6) : ~0u;
   }
   EXPECT_EQ(status, static_cast<std::uint32_t>(NFSERR_STALE));
}

INSTANTIATE_TEST_SUITE_P(Stale, StaleFloodTest,
                         ::testing::Values(StaleCase{"RemovedBehindTheAppliance", false},
                                           StaleCase{"AfterARestart", true}),
                         [](const auto &c) { return std::string(c.param.name); });

// ---- a flood of big datagrams of long requests

constexpr std::size_t kBigDatagram = std::size_t{60} * 1000;
constexpr int kBigDatagrams = 6000;

struct BigCase {
   const char *name;
   const char *source;
   nfsstat answer;  // what the flooder's requests that are answered get
};

void
PrintTo(const BigCase &c, std::ostream *os)
{
   *os << c.name;
}

class BigFloodTest : public ApplianceTest, public ::testing::WithParamInterface<BigCase> {};

// Copy requests padded to 60 KB: a refused client's cost no more than their
// replies, a served client's wait as their arguments (not their datagrams)
// on a bounded queue; either way the appliance's memory stays bounded and
// NULL is answered throughout.
TEST_P(BigFloodTest, MemoryStaysBoundedAndNullAnswered)
{
   const BigCase &c = GetParam();
   // The source is in an export both clients may read, the destination in one only 127.0.0.1 may use.
   ApplianceOptions options;
   options.exports = {"/vol1", "/vol2"};
   options.extraArgs = {"--allow", "/vol1=127.0.0.1"};
   Start(options);
   WriteFile(Local("src", "/vol2"), std::string(1 << 20, 's'));
   WriteFile(Local("dst"), "");
   LookupResult dst = Lookup(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   writeargs copy{};
   copy.file = dst.file;
   std::vector<char> block = Block(4096, 0, "/vol2/src");
   copy.data.data_len = static_cast<u_int>(block.size());
   copy.data.data_val = block.data();
   std::vector<unsigned char> call =
      UnixCallBytes(0x5800000, NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, 0, 0, Encode(xdr_writeargs, copy));
   call.resize(kBigDatagram);  // bytes past the arguments, which the appliance need not keep
   const std::size_t before = ResidentBytes(Server().Pid());

   RawSocket flooder(c.source, SourcePort(), Server().Port());
   Bystander null("127.0.0.3", Server().Port(), NFSPROC_NULL, {});
   Flood(flooder, {call}, 1000, kBigDatagrams / 1000);
   null.Stop();
   const std::size_t after = ResidentBytes(Server().Pid());
   std::cout << "memory grew " << (after - std::min(after, before)) / 1024 << " KiB; NULL: longest wait "
             << null.LongestMs() << " ms; " << Server().Journal("copy").size() << " copy requests received\n";
   if (kMemoryBound > 0) {
      EXPECT_LT(after, before + kMemoryBound);
   }
   EXPECT_EQ(null.Unanswered(), 0);
   EXPECT_EQ(null.Wrong(), 0);

   std::map<std::uint32_t, int> statuses;  // of the replies still in the flooder's socket
   for (std::vector<unsigned char> r = flooder.Receive(1000); !r.empty(); r = flooder.Receive(1000)) {
      ++statuses[r.size() >= 28 && WordAt(r, 5) == 0 ? WordAt(r, 6) : ~0u];
   }
   ASSERT_FALSE(statuses.empty());
   EXPECT_EQ(statuses.begin()->first, static_cast<std::uint32_t>(c.answer));
   EXPECT_EQ(statuses.size(), 1u) << "every answer is " << c.answer;
   EXPECT_EQ(ReadFile(Local("dst")).size(), c.answer == NFS_OK ? 4096u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Big, BigFloodTest,
                         ::testing::Values(BigCase{"RefusedClient", "127.0.0.2", NFSERR_ACCES},
                                           BigCase{"ServedClient", "127.0.0.1", NFS_OK}),
                         [](const auto &c) { return std::string(c.param.name); });

// ---- MOUNT DUMP and EXPORT

constexpr int kMounts = 1200;  // from as many addresses, more than the list keeps

std::vector<unsigned char>
CallFrom(const std::string &address, int serverPort, std::uint32_t xid, std::uint32_t proc,
         const std::vector<unsigned char> &args, std::size_t *sent = nullptr)
{
   RawSocket socket(address, SourcePort(), serverPort);
   const std::vector<unsigned char> request = UnixCallBytes(xid, MOUNTPROG, MOUNTVERS, proc, 0, 0, args);
   if (sent) {
      *sent = request.size();
   }
   socket.Send(request);
   return AnswerTo(socket, xid, 5000);
}

// The (host, directory) pairs of a DUMP reply.
std::vector<std::pair<std::string, std::string>>
MountsIn(std::vector<unsigned char> reply)
{
   std::vector<std::pair<std::string, std::string>> out;
   if (reply.size() < 24 || WordAt(reply, 5) != 0) {
      ADD_FAILURE() << "DUMP not answered with success";
      return out;
   }
   XDR xdrs;
   xdrmem_create(&xdrs, reinterpret_cast<char *>(reply.data()) + 24, static_cast<u_int>(reply.size() - 24), XDR_DECODE);
   mountlist list = nullptr;
   EXPECT_TRUE(xdr_mountlist(&xdrs, &list));
   for (mountbody *m = list; m; m = m->ml_next) {
      out.emplace_back(m->ml_hostname, m->ml_directory);
   }
   xdr_destroy(&xdrs);
   xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountlist), reinterpret_cast<char *>(&list));
   return out;
}

std::string
ServedAddress(int i)
{
   return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// Served clients see the latest mounts of the exports that serve them, as
// many as fit one reply; a client no export serves gets an empty list, no
// bigger than a few times its request.
TEST_F(ApplianceTest, DumpAnswersServedClientsFromABoundedList)
{
   ApplianceOptions options;
   options.exports = {"/vol1", "/vol2"};
   options.extraArgs = {"--allow", "/vol1=127.1.0.0/16", "--allow", "/vol2=127.3.0.0/16"};
   Start(options);
   char *path = const_cast<char *>("/vol1");
   for (int i = 0; i < kMounts; ++i) {
      const std::vector<unsigned char> reply =
         CallFrom(ServedAddress(i), Server().Port(), 0x6300 + i, MOUNTPROC_MNT, Encode(xdr_dirpath, path));
      ASSERT_GE(reply.size(), 28u);
      ASSERT_EQ(WordAt(reply, 6), 0u) << "MNT from " << ServedAddress(i);
   }
   char *other = const_cast<char *>("/vol2");
   CallFrom("127.3.0.1", Server().Port(), 0x6200, MOUNTPROC_MNT, Encode(xdr_dirpath, other));

   std::size_t requestSize = 0;
   const std::vector<unsigned char> refused =
      CallFrom("127.2.0.1", Server().Port(), 0x6100, MOUNTPROC_DUMP, {}, &requestSize);
   std::cout << "DUMP from an unserved client: " << requestSize << " bytes in, " << refused.size() << " out\n";
   EXPECT_LE(refused.size(), 4 * requestSize);
   EXPECT_TRUE(MountsIn(refused).empty());

   const auto listed = MountsIn(CallFrom("127.1.0.1", Server().Port(), 0x6101, MOUNTPROC_DUMP, {}));
   EXPECT_FALSE(listed.empty());
   EXPECT_LT(listed.size(), static_cast<std::size_t>(kMounts)) << "bounded";
   const auto has = [&listed](const std::string &host) {
      return std::any_of(listed.begin(), listed.end(), [&](const auto &m) { return m.first == host; });
   };
   EXPECT_TRUE(has(ServedAddress(kMounts - 1))) << "the latest mount";
   EXPECT_FALSE(has(ServedAddress(0))) << "the first mounts are forgotten";
   EXPECT_FALSE(has("127.3.0.1")) << "mounts of an export that does not serve the client";
   EXPECT_EQ(MountsIn(CallFrom("127.3.0.1", Server().Port(), 0x6102, MOUNTPROC_DUMP, {})),
             (std::vector<std::pair<std::string, std::string>>{{"127.3.0.1", "/vol2"}}));
}

// What `showmount -e` shows: each export with the networks it serves.
TEST_F(ApplianceTest, ExportListsEachExportsNetworks)
{
   ApplianceOptions options;
   options.exports = {"/vol1", "/vol2"};
   options.extraArgs = {"--allow", "/vol1=127.0.0.1,192.0.2.0/24"};
   Start(options);
   exports list = nullptr;
   ASSERT_EQ(mountproc_export_1(nullptr, &list, Mnt()), RPC_SUCCESS);
   std::map<std::string, std::vector<std::string>> shown;
   for (exportnode *e = list; e; e = e->ex_next) {
      std::vector<std::string> &groups = shown[e->ex_dir];
      for (groupnode *g = e->ex_groups; g; g = g->gr_next) {
         groups.emplace_back(g->gr_name);
      }
   }
   xdr_free(reinterpret_cast<xdrproc_t>(xdr_exports), reinterpret_cast<char *>(&list));
   const std::map<std::string, std::vector<std::string>> expected = {{"/vol1", {"127.0.0.1", "192.0.2.0/24"}},
                                                                     {"/vol2", {"127.0.0.0/8", "::1"}}};
   EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace zandonfs::test
