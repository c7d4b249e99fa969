// The NFS and MOUNT programs' procedure tables: which procedures each
// defines, and which rows say they run long (served by a worker), may be
// re-run (big replies not kept for retransmissions) or carry a status, and
// what fault rules call them, over an empty list of exports; the fault rules
// naming procedures as the tables do, and their help naming every NFS one.
// Then the receive path, with a program of its own, doing what a row says and
// nothing by number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports.h"
#include "faults.h"
#include "fs.h"
#include "handle_key.h"
#include "journal.h"
#include "mount.h"
#include "mount_service.h"
#include "nfs_prot.h"
#include "nfs_service.h"
#include "program.h"
#include "rpc_server.h"

namespace za = zandonfs::appliance;

namespace {

// Well past the highest number either program defines.
constexpr std::uint32_t kScanned = 1024;

using Rows = std::map<std::uint32_t, std::string>;  // number -> row name

enum class Which { Nfs, Mount };

struct TableCase {
   const char *name;
   Which program;
   bool (*selects)(const za::Procedure &);
   Rows expected;
   std::string za::Procedure::*shown = &za::Procedure::name;  // what `expected` gives of each row
};

std::ostream &
operator<<(std::ostream &out, const TableCase &c)
{
   return out << c.name;
}

bool
Defined(const za::Procedure &)
{
   return true;
}

bool
RunsLong(const za::Procedure &p)
{
   return p.traits.runsLong;
}

bool
Repeatable(const za::Procedure &p)
{
   return p.traits.repeatable;
}

bool
CarriesStatus(const za::Procedure &p)
{
   return p.shape == za::ResultShape::StatusFirst;
}

Rows
Without(Rows rows, std::initializer_list<std::uint32_t> numbers)
{
   for (std::uint32_t n : numbers) {
      rows.erase(n);
   }
   return rows;
}

const Rows kNfsProcedures = {
   {NFSPROC_NULL, "null"},           {NFSPROC_GETATTR, "getattr"},
   {NFSPROC_SETATTR, "setattr"},     {NFSPROC_ROOT, "root"},
   {NFSPROC_LOOKUP, "lookup"},       {NFSPROC_READLINK, "readlink"},
   {NFSPROC_READ, "read"},           {NFSPROC_WRITECACHE, "writecache"},
   {NFSPROC_WRITE, "write"},         {NFSPROC_CREATE, "create"},
   {NFSPROC_REMOVE, "remove"},       {NFSPROC_RENAME, "rename"},
   {NFSPROC_LINK, "link"},           {NFSPROC_SYMLINK, "symlink"},
   {NFSPROC_MKDIR, "mkdir"},         {NFSPROC_RMDIR, "rmdir"},
   {NFSPROC_READDIR, "readdir"},     {NFSPROC_STATFS, "statfs"},
   {NFSPROC_WRITEZERO, "writezero"}, {NFSPROC_XLOOKUP, "xlookup"},
   {NFSPROC_ZANDOCOPY, "copy"},      {NFSPROC_ZANDOSUPPORT, "support"},
   {NFSPROC_ZANDOCLONE, "clone"},
};

const Rows kMountProcedures = {
   {MOUNTPROC_NULL, "null"},           {MOUNTPROC_MNT, "mnt"},         {MOUNTPROC_DUMP, "dump"},
   {MOUNTPROC_UMNT, "umnt"},           {MOUNTPROC_UMNTALL, "umntall"}, {MOUNTPROC_EXPORT, "export"},
   {MOUNTPROC_EXPORTALL, "exportall"},
};

// The two programs over no exports.
class ProgramsTest : public ::testing::Test {
protected:
   za::Exports exports_{{}, za::LazyClone::Off};
   za::HandleTable handles_{exports_, za::HandleKey{}};
   std::unique_ptr<za::Program> nfs_ = za::MakeNfsProgram(exports_, handles_);
   std::unique_ptr<za::Program> mount_ = za::MakeMountProgram(exports_, handles_);
};

class ProcedureTableTest : public ProgramsTest, public ::testing::WithParamInterface<TableCase> {
protected:
   // What the rows of `program` that `selects` picks show.
   static Rows Selected(const za::Program &program, const TableCase &c)
   {
      Rows rows;
      for (std::uint32_t n = 0; n < kScanned; ++n) {
         const za::Procedure *p = program.Proc(n);
         if (p != nullptr && c.selects(*p)) {
            rows.emplace(n, (*p).*c.shown);
         }
      }
      return rows;
   }
};

TEST_P(ProcedureTableTest, RowsAreExactlyThese)
{
   const TableCase &c = GetParam();
   EXPECT_EQ(Selected(c.program == Which::Nfs ? *nfs_ : *mount_, c), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
   Tables, ProcedureTableTest,
   ::testing::Values(
      TableCase{"NfsDefined", Which::Nfs, Defined, kNfsProcedures},
      TableCase{"NfsRunsLong",
                Which::Nfs,
                RunsLong,
                {{NFSPROC_WRITEZERO, "writezero"}, {NFSPROC_ZANDOCOPY, "copy"}, {NFSPROC_ZANDOCLONE, "clone"}}},
      TableCase{"NfsRepeatable", Which::Nfs, Repeatable, {{NFSPROC_READ, "read"}, {NFSPROC_READDIR, "readdir"}}},
      TableCase{"NfsCarryAStatus", Which::Nfs, CarriesStatus,
                Without(kNfsProcedures, {NFSPROC_NULL, NFSPROC_ROOT, NFSPROC_WRITECACHE, NFSPROC_ZANDOSUPPORT})},
      TableCase{"NfsFaultKeys", Which::Nfs, Defined, kNfsProcedures, &za::Procedure::faultKey},
      TableCase{"MountDefined", Which::Mount, Defined, kMountProcedures},
      TableCase{"MountRunsLong", Which::Mount, RunsLong, {}},
      TableCase{"MountRepeatable", Which::Mount, Repeatable, {}},
      TableCase{"MountCarryAStatus", Which::Mount, CarriesStatus, {{MOUNTPROC_MNT, "mnt"}}},
      TableCase{"MountFaultKeys",
                Which::Mount,
                Defined,
                {{MOUNTPROC_NULL, "mount.null"},
                 {MOUNTPROC_MNT, "mnt"},
                 {MOUNTPROC_DUMP, "mount.dump"},
                 {MOUNTPROC_UMNT, "mount.umnt"},
                 {MOUNTPROC_UMNTALL, "mount.umntall"},
                 {MOUNTPROC_EXPORT, "mount.export"},
                 {MOUNTPROC_EXPORTALL, "mount.exportall"}},
                &za::Procedure::faultKey}),
   [](const ::testing::TestParamInfo<TableCase> &param) { return std::string(param.param.name); });

// ---- fault rules: procedures named as the tables name them

struct RuleCase {
   const char *name;
   const char *rule;
   const char *refusal;  // the error, "" when the rule is taken
};

std::ostream &
operator<<(std::ostream &out, const RuleCase &c)
{
   return out << c.name;
}

class FaultRuleTest : public ProgramsTest, public ::testing::WithParamInterface<RuleCase> {
protected:
   std::string Refusal(const std::string &rule) const
   {
      try {
         za::FaultRules rules({rule}, {nfs_.get(), mount_.get()});
      } catch (const std::runtime_error &e) {
         return e.what();
      }
      return "";
   }
};

TEST_P(FaultRuleTest, TakenOrRefusedWithThisText)
{
   EXPECT_EQ(Refusal(GetParam().rule), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
   Names, FaultRuleTest,
   ::testing::Values(
      RuleCase{"NfsProcedure", "getattr@/vol1/x=status=NFSERR_ACCES", ""},
      RuleCase{"Extension", "writezero#3=status=28", ""}, RuleCase{"Mnt", "mnt=status=13", ""},
      RuleCase{"MntByItsFullName", "mount.mnt=status=13", ""}, RuleCase{"MountProcedure", "mount.dump=drop", ""},
      RuleCase{"MountNull", "mount.null=unavail", ""},
      RuleCase{"StatusOfAMountList", "mount.exportall=status=1",
               "fault rule \"mount.exportall=status=1\": mount.exportall has no result to carry a status; use drop "
               "or unavail"},
      RuleCase{"StatusOfAVoidResult", "writecache=status=5",
               "fault rule \"writecache=status=5\": writecache has no result to carry a status; use drop or unavail"},
      RuleCase{"StatusOfTheProbe", "support=status=NFSERR_IO",
               "fault rule \"support=status=NFSERR_IO\": support has no result to carry a status; use drop or "
               "unavail"},
      RuleCase{"MountNameAlone", "dump=drop", "fault rule \"dump=drop\": unknown procedure \"dump\""},
      RuleCase{"NfsNameWithAPrefix", "nfs.getattr=drop",
               "fault rule \"nfs.getattr=drop\": unknown procedure \"nfs.getattr\""},
      RuleCase{"NfsNameAsMount", "mount.getattr=drop",
               "fault rule \"mount.getattr=drop\": unknown procedure \"mount.getattr\""},
      RuleCase{"PrefixAlone", "mount.=drop", "fault rule \"mount.=drop\": unknown procedure \"mount.\""}),
   [](const ::testing::TestParamInfo<RuleCase> &param) { return std::string(param.param.name); });

// A rule applies to the row it names, by the key the server looks rules up with.
TEST_F(ProgramsTest, ARuleAppliesToTheRowItNames)
{
   za::FaultRules rules({"mount.mnt#2=drop", "null=unavail"}, {nfs_.get(), mount_.get()});
   const std::string &mnt = mount_->Proc(MOUNTPROC_MNT)->faultKey;
   EXPECT_FALSE(rules.Apply(mnt, {}));
   auto second = rules.Apply(mnt, {});
   ASSERT_TRUE(second);
   EXPECT_EQ(second->kind, za::FaultAction::Drop);
   auto nfsNull = rules.Apply(nfs_->Proc(NFSPROC_NULL)->faultKey, {});
   ASSERT_TRUE(nfsNull);
   EXPECT_EQ(nfsNull->kind, za::FaultAction::Unavailable);
   EXPECT_FALSE(rules.Apply(mount_->Proc(MOUNTPROC_NULL)->faultKey, {})) << "MOUNT's null is another procedure";
}

// The help lists the NFS procedures by hand: it is printed before there are programs.
TEST_F(ProgramsTest, TheHelpNamesEveryNfsProcedure)
{
   const std::string help = za::FaultRules::Help();
   std::set<std::string> words;
   std::string word;
   for (char c : help + " ") {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
         word += c;
      } else if (!word.empty()) {
         words.insert(word);
         word.clear();
      }
   }
   nfs_->Procedures().ForEach(
      [&](const za::Procedure &row) { EXPECT_EQ(words.count(row.faultKey), 1u) << row.faultKey; });
}

// ---- the receive path

constexpr std::uint32_t kProgram = 0x20005a46;  // in the range for local use
constexpr std::uint32_t kHeld = 1, kQuickProc = 2, kListing = 3, kChange = 4;
constexpr std::size_t kBigReply = 4000;  // well past what the cache keeps of a repeatable procedure

// A result of kBigReply bytes on the wire.
struct Big {
   char bytes[kBigReply];
};

bool_t
XdrBig(XDR *xdrs, Big *big)
{
   return xdr_opaque(xdrs, big->bytes, sizeof big->bytes);
}

// A program whose rows differ only in their traits: one held until the test
// lets it go, one quick, and two with big replies, one repeatable.
class TraitsProgram : public za::Program {
public:
   TraitsProgram() : released_(release_.get_future().share())
   {
      using S = za::ResultShape;
      procs_.Add(kHeld, za::MakeProc<za::NoBody, za::NoBody>(
                           "held", za::XdrNoBody, za::XdrNoBody, S::Void, za::kRunsLong, nullptr,
                           [this](const za::Caller &, za::NoBody &, za::NoBody &, za::Keep &) { released_.wait(); }));
      procs_.Add(kQuickProc, za::MakeProc<za::NoBody, za::NoBody>(
                                "quick", za::XdrNoBody, za::XdrNoBody, S::Void, za::kQuick, nullptr,
                                [](const za::Caller &, za::NoBody &, za::NoBody &, za::Keep &) {}));
      for (auto [number, traits] : {std::pair{kListing, za::kRepeatable}, std::pair{kChange, za::kQuick}}) {
         procs_.Add(number, za::MakeProc<za::NoBody, Big>("big", za::XdrNoBody, XdrBig, S::NoStatus, traits, nullptr,
                                                          [this, n = number](const za::Caller &, za::NoBody &, Big &,
                                                                             za::Keep &) { ++runs_[n]; }));
      }
   }

   std::uint32_t Number() const override { return kProgram; }
   std::uint32_t Version() const override { return 1; }
   const char *JournalName() const override { return "traits"; }
   const za::ProcedureTable &Procedures() const override { return procs_; }

   void Release()
   {
      std::call_once(releasing_, [this] { release_.set_value(); });
   }
   unsigned Runs(std::uint32_t p) const { return runs_[p].load(); }

private:
   za::ProcedureTable procs_;
   std::once_flag releasing_;
   std::promise<void> release_;
   std::shared_future<void> released_;
   mutable std::atomic<unsigned> runs_[kChange + 1]{};
};

// A CALL of `proc` with AUTH_NONE and no arguments.
std::vector<char>
CallOf(std::uint32_t xid, std::uint32_t proc)
{
   std::vector<char> bytes;
   for (std::uint32_t word : {xid, 0u, 2u, kProgram, 1u, proc, 0u, 0u, 0u, 0u}) {
      const std::uint32_t net = htonl(word);
      const char *p = reinterpret_cast<const char *>(&net);
      bytes.insert(bytes.end(), p, p + 4);
   }
   return bytes;
}

std::uint32_t
XidOf(const std::vector<char> &reply)
{
   std::uint32_t net = 0;
   if (reply.size() >= 4) {
      std::memcpy(&net, reply.data(), 4);
   }
   return ntohl(net);
}

// The server on a thread of its own and a client that talks to it over
// loopback; on the way out the held calls are let go and the server stopped.
class Serving {
public:
   Serving(za::RpcServer &server, TraitsProgram &program, timeval wait)
       : program_(program), stop_(::eventfd(0, EFD_CLOEXEC)), client_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
   {
      EXPECT_TRUE(stop_ && client_);
      ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      to_.sin_family = AF_INET;
      to_.sin_port = htons(server.Port());
      to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      serving_ = std::thread([&server, fd = stop_.get()] { server.Serve(fd); });
   }
   ~Serving()
   {
      program_.Release();
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
      serving_.join();
   }
   Serving(const Serving &) = delete;
   Serving &operator=(const Serving &) = delete;

   int Client() const { return client_.get(); }
   void Send(std::uint32_t xid, std::uint32_t proc) const
   {
      const std::vector<char> call = CallOf(xid, proc);
      ASSERT_EQ(
         ::sendto(client_.get(), call.data(), call.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_),
         static_cast<ssize_t>(call.size()));
   }
   // The next reply; empty when none came within the wait.
   std::vector<char> Receive() const
   {
      std::vector<char> reply(512);
      const ssize_t n = ::recv(client_.get(), reply.data(), reply.size(), 0);
      reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return reply;
   }

private:
   TraitsProgram &program_;
   za::UniqueFd stop_;
   za::UniqueFd client_;
   sockaddr_in to_{};
   std::thread serving_;
};

class ReceivePathTest : public ::testing::Test {
protected:
   za::Journal journal_;
   za::FaultRules faults_{{}};
   TraitsProgram program_;

   static za::RpcServer::Settings OneThread()
   {
      za::RpcServer::Settings settings;
      settings.bindAddress = "127.0.0.1";
      settings.threads = 1;
      settings.faultRules = false;
      return settings;
   }
};

// With one receiving thread, a quick call sent after one that runs long is
// answered while the long one still runs: a worker has it.
TEST_F(ReceivePathTest, ALongProcedureGoesToAWorker)
{
   za::RpcServer server(OneThread(), {&program_}, journal_, faults_);
   // A bound on a failure only: a receiving thread held by the long call never answers.
   const Serving serving(server, program_, timeval{10, 0});
   serving.Send(1, kHeld);
   serving.Send(2, kQuickProc);
   std::vector<char> replies[2];
   for (int i = 0; i < 2; ++i) {
      replies[i] = serving.Receive();
      if (i == 0) {
         program_.Release();
      }
   }
   EXPECT_EQ(XidOf(replies[0]), 2u) << "the quick call waited for the long one";
   EXPECT_EQ(XidOf(replies[1]), 1u);
}

// A retransmission of a repeatable procedure's big reply runs it again; of
// any other, it is answered from the cache.
TEST_F(ReceivePathTest, OnlyARepeatableProcedureRunsAgain)
{
   za::RpcServer server(OneThread(), {&program_}, journal_, faults_);
   sockaddr_storage peer{};
   auto &from = reinterpret_cast<sockaddr_in &>(peer);
   from.sin_family = AF_INET;
   from.sin_port = htons(800);
   from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   for (std::uint32_t proc : {kListing, kChange}) {
      const std::vector<char> call = CallOf(0x100 + proc, proc);
      for (int i = 0; i < 2; ++i) {
         EXPECT_GT(server.HandleDatagramForTest(call.data(), call.size(), peer, sizeof from).size(), kBigReply);
      }
   }
   EXPECT_EQ(program_.Runs(kListing), 2u);
   EXPECT_EQ(program_.Runs(kChange), 1u);
}

// Long calls beyond the queue's bound are dropped, not kept: while the first
// is held, the rest of a burst queue up to the bound and the others get no
// answer; a quick call is answered meanwhile; and a dropped call sent again
// is served, not taken for one still in progress.
TEST_F(ReceivePathTest, LongCallsPastTheQueuesBoundAreDroppedAndServedWhenSentAgain)
{
   constexpr std::uint32_t kBurst = 400;
   za::RpcServer server(OneThread(), {&program_}, journal_, faults_);
   const Serving serving(server, program_, timeval{2, 0});  // no reply for this long: no more are coming
   // Room for every reply of the burst, should the server keep every call (root may pass the system's limit).
   int room = 8 << 20;
   if (::setsockopt(serving.Client(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(serving.Client(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
   }
   for (std::uint32_t xid = 1; xid <= kBurst; ++xid) {
      serving.Send(xid, kHeld);
      if (xid % 50 == 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));  // within the socket's buffer
      }
   }
   serving.Send(0x9000, kQuickProc);
   EXPECT_EQ(XidOf(serving.Receive()), 0x9000u) << "the quick call is answered while the long ones wait";
   program_.Release();
   std::set<std::uint32_t> answered;
   for (std::vector<char> reply = serving.Receive(); !reply.empty(); reply = serving.Receive()) {
      answered.insert(XidOf(reply));
   }
   EXPECT_FALSE(answered.empty());
   ASSERT_LT(answered.size(), kBurst) << "every long call of the burst was kept";
   std::uint32_t dropped = 1;
   while (answered.count(dropped) != 0) {
      ++dropped;
   }
   serving.Send(dropped, kHeld);
   EXPECT_EQ(XidOf(serving.Receive()), dropped) << "a dropped call sent again is served";
}

}  // namespace
