// End-to-end tests of stopping: on SIGTERM or SIGINT the appliance says so,
// takes no more requests, finishes the one in progress (its reply goes out),
// unregisters from rpcbind, says it stopped and exits 0; past --stop-wait it
// unregisters and exits 1 without it, saying that.
#include <arpa/inet.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// Several chunks give the test several chances to catch one while it is being written, should the
// first be finished too quickly.
constexpr int kChunks = 4;

// The appliance over one export with a journal, as the fixture starts it,
// with its end left to the test.
class OwnAppliance {
public:
   // Returns once the appliance has printed its port, so a test can send at once. A failure on the
   // way throws.
   explicit OwnAppliance(const std::string &stopWait)
   {
      const char *tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandonfs-stop-XXXXXX";
      // mkdtemp replaces the X characters in the string itself, so the pattern has to be writable
      // and is the directory's name afterwards.
      if (!::mkdtemp(pattern.data())) {
         throw std::runtime_error("mkdtemp failed");
      }
      base_ = pattern;
      fs::create_directories(Dir());
      const char *binary = std::getenv("ZANDONFS_APPLIANCE");  // NOLINT(concurrency-mt-unsafe): see above
      if (!binary || !*binary) {
         throw std::runtime_error("ZANDONFS_APPLIANCE is not set (CTest sets it to the built appliance)");
      }
      // Port 0 leaves the choice of port open, so runs do not collide; ReadPort learns the one
      // that was taken.
      std::vector<std::string> args = {
         binary,     "--port",         "0",           "--journal", base_ + "/journal.jsonl",
         "--export", "/vol1=" + Dir(), "--stop-wait", stopWait};
      // The pointers refer to the strings in args, which therefore must not change before execv.
      // The list is finished before fork and ends in the null pointer that execv requires.
      std::vector<char *> argv;
      argv.reserve(args.size() + 1);
      for (std::string &a : args)
         argv.push_back(a.data());
      argv.push_back(nullptr);
      int out[2];
      // Close-on-exec removes the child's original descriptors at execv. The copies made by dup2
      // do not inherit the flag, so standard output and error stay open in the appliance.
      if (::pipe2(out, O_CLOEXEC) != 0) {
         throw std::runtime_error("pipe2 failed");
      }
      const int err = ::open(ErrorsFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0) {
         throw std::runtime_error("cannot create " + ErrorsFile());
      }
      // The death signal covers only a parent that dies after prctl was called. Comparing the
      // parent's id afterwards catches one that died in between, and the child leaves.
      const pid_t parent = ::getpid();
      pid_ = ::fork();
      if (pid_ == 0) {
         ::prctl(PR_SET_PDEATHSIG, SIGKILL);
         if (::getppid() != parent)
            ::_exit(127);
         ::dup2(out[1], STDOUT_FILENO);
         ::dup2(err, STDERR_FILENO);
         ::execv(argv[0], argv.data());
         ::_exit(127);
      }
      ::close(out[1]);
      ::close(err);
      // The parent has closed its own copy of the write end, so a child that fails to start gives
      // end of file here and not a wait until the timeout.
      port_ = ReadPort(out[0]);
      ::close(out[0]);
   }

   ~OwnAppliance()
   {
      // A process is left here when a test ended before WaitExit reaped it; it is killed and
      // waited for before its directory is removed.
      if (pid_ > 0) {
         ::kill(pid_, SIGKILL);
         ::waitpid(pid_, nullptr, 0);
      }
      std::error_code ec;
      // The form with an error code does not throw, which matters in a destructor.
      fs::remove_all(base_, ec);
   }
   // A copy would kill the same process and remove the same directory a second time.
   OwnAppliance(const OwnAppliance &) = delete;
   OwnAppliance &operator=(const OwnAppliance &) = delete;

   std::string Dir() const { return base_ + "/vol1"; }
   std::string JournalFile() const { return base_ + "/journal.jsonl"; }
   std::string ErrorsFile() const { return base_ + "/stderr.txt"; }  // what it says
   int Port() const { return port_; }
   // Usable until WaitExit has reaped the process; after that pid_ no longer names it.
   void Signal(int sig) const { ::kill(pid_, sig); }

   // The exit status, or -1 when it has not exited within `seconds`.
   int WaitExit(int seconds)
   {
      // Twenty looks a second, 50 ms apart: 35 seconds are 700 rounds. The value returned is the
      // raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS.
      for (int i = 0; i < seconds * 20; ++i) {
         int status = 0;
         if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the number may be given to another process, so the destructor must not
            // signal it.
            pid_ = -1;
            return status;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return -1;
   }

private:
   static int ReadPort(int fd)
   {
      std::string text;
      // The line may arrive in pieces, so reading goes on until a newline is there.
      while (text.find('\n') == std::string::npos) {
         pollfd p{fd, POLLIN, 0};
         char buf[256];
         // Timeout, poll error, read error and end of file all end up as zero or less and are
         // reported in the same way. The 20 seconds apply to each piece.
         ssize_t n = ::poll(&p, 1, 20000) > 0 ? ::read(fd, buf, sizeof buf) : 0;
         if (n <= 0) {
            throw std::runtime_error("the appliance printed no ready line");
         }
         text.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t at = text.find("port ");
      // The 5 skips "port " itself, and strtol stops at the first character that is no digit:
      // "port 2049" gives 2049. Without the word the result is 0.
      return at == std::string::npos ? 0 : static_cast<int>(std::strtol(text.c_str() + at + 5, nullptr, 10));
   }

   std::string base_;
   pid_t pid_ = -1;
   int port_ = 0;
};

// Asks the rpcbind on this host for the UDP port; 0 means that the program is not registered.
u_short
RegisteredPort(rpcprog_t prog, rpcvers_t vers)
{
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return pmap_getport(&rpcbind, prog, vers, IPPROTO_UDP);
}

std::vector<unsigned char>
CopyCall(std::uint32_t xid, const nfs_fh &dst, std::uint32_t index)
{
   std::vector<char> data = ApplianceTest::Block(static_cast<std::uint32_t>(kChunk), 0, "/vol1/src");
   writeargs args{};
   args.file = dst;
   // The offset field carries the number of the chunk and not a position in bytes.
   args.offset = index;
   args.data.data_len = static_cast<u_int>(data.size());
   args.data.data_val = data.data();
   return RootCallBytes(xid, NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, Encode(xdr_writeargs, args));
}

struct StopCase {
   const char *name;
   int signal;
   const char *stopWait;  // --stop-wait
   // Decides what is expected of the reply, the size of dst, the exit code and the journal.
   bool finished;         // the chunk in progress finishes (else the appliance leaves without it)
   const char *said;      // the line when the signal comes
   const char *last;      // the last line
};

void
PrintTo(const StopCase &c, std::ostream *os)
{
   *os << c.name;
}

class StopTest : public ::testing::TestWithParam<StopCase> {};

// A copy of four chunks, each sent when the one before is answered; the
// signal comes while one is seen being written.
TEST_P(StopTest, TakesNoMoreRequestsThenUnregistersAndExits)
{
   const StopCase &c = GetParam();
   OwnAppliance appliance(c.stopWait);
   std::vector<std::pair<std::uint64_t, std::string>> ends;
   // Marks the last three bytes of each chunk; the first mark is at kChunk - 3 and the fourth ends
   // the file.
   for (int i = 1; i <= kChunks; ++i)
      ends.emplace_back(i * kChunk - 3, "end");
   ApplianceTest::SparseFile(appliance.Dir() + "/src", kChunks * kChunk, ends);
   // Being registered now is what gives the zero after the exit its meaning.
   ASSERT_NE(RegisteredPort(NFS_PROGRAM, NFS_VERSION), 0);

   RpcClient mount(MOUNTPROG, MOUNTVERS);
   RpcClient nfs(NFS_PROGRAM, NFS_VERSION);
   fhstatus mounted{};
   char *exportPath = const_cast<char *>("/vol1");
   ASSERT_EQ(mountproc_mnt_1(&exportPath, &mounted, mount.get()), RPC_SUCCESS);
   createargs create{};
   // MOUNT and NFS have separate types for the same handle bytes, so they are copied across.
   std::memcpy(create.where.dir.data, mounted.fhstatus_u.fhs_fhandle, sizeof create.where.dir.data);
   create.where.name = const_cast<char *>("dst");
   std::memset(&create.attributes, 0xFF, sizeof create.attributes);
   diropres created{};
   ASSERT_EQ(nfsproc_create_2(&create, &created, nfs.get()), RPC_SUCCESS);
   ASSERT_EQ(created.status, NFS_OK);
   const nfs_fh dst = created.diropres_u.diropres.file;
   const std::string dstPath = appliance.Dir() + "/dst";

   RawSocket sock(appliance.Port());
   int caught = -1;
   for (int i = 0; i < kChunks && caught < 0; ++i) {
      // The transaction id differs for each chunk. A repeated one would be taken for a
      // retransmission, and 700 + i also identifies the chunk in the reply and in the journal.
      sock.Send(CopyCall(700 + i, dst, static_cast<std::uint32_t>(i)));
      for (;;) {
         // The short wait makes this loop alternate quickly between looking for the reply and
         // looking at the file.
         std::vector<unsigned char> reply = sock.Receive(1);
         if (!reply.empty()) {
            ASSERT_EQ(WordAt(reply, 6), 0u) << "chunk " << i;
            break;  // done before it was seen under way: the next one
         }
         // The chunks before this one fill exactly i * kChunk bytes, so anything beyond that shows
         // that chunk i has begun. For i = 2 the file has to be longer than two chunks.
         if (ApplianceTest::StatOf(dstPath).st_size > static_cast<off_t>(i * kChunk)) {
            caught = i;
            break;
         }
      }
   }
   ASSERT_GE(caught, 0) << "no chunk was seen being written";
   appliance.Signal(c.signal);

   // A chunk that may finish gets as long as the stop wait of its rows, 30 seconds; where no reply
   // is expected, two seconds of silence are enough.
   std::vector<unsigned char> reply = sock.Receive(c.finished ? 30000 : 2000);
   if (c.finished) {
      ASSERT_FALSE(reply.empty()) << "the chunk in progress is answered";
      EXPECT_EQ(WordAt(reply, 0), static_cast<std::uint32_t>(700 + caught));
      EXPECT_EQ(WordAt(reply, 6), 0u);
      // With caught = 1, two whole chunks have to be there.
      EXPECT_EQ(ApplianceTest::StatOf(dstPath).st_size, static_cast<off_t>((caught + 1) * kChunk))
         << "the chunk is whole";
   } else {
      EXPECT_TRUE(reply.empty()) << "the appliance left before the chunk was done";
   }

   RawSocket late(appliance.Port());
   // The NULL procedure does no work, so a server still taking requests would have answered well
   // within the wait.
   late.Send(CallBytes(1, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {}));
   EXPECT_TRUE(late.Receive(500).empty()) << "a request after the signal is not taken";

   // Five seconds more than the longest stop wait in the table.
   const int status = appliance.WaitExit(35);
   ASSERT_NE(status, -1) << "still running 35 s after the signal";
   // Both parts are needed: a process killed by a signal has no exit code to compare.
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.finished ? 0 : 1)) << "status " << status;
   // Holds for the early exit too, since the appliance unregisters in both cases.
   EXPECT_EQ(RegisteredPort(NFS_PROGRAM, NFS_VERSION), 0);
   EXPECT_EQ(RegisteredPort(MOUNTPROG, MOUNTVERS), 0);
   bool journalled = false;
   std::istringstream journal(ReadFile(appliance.JournalFile()));
   for (std::string line; std::getline(journal, line);) {
      const nlohmann::json l = nlohmann::json::parse(line);
      // The id ties the line to the caught chunk; the chunks answered before it have success lines
      // of their own.
      journalled = journalled || (l["proc"] == "copy" && l["xid"] == 700 + caught && l["reply"] == "success");
   }
   EXPECT_EQ(journalled, c.finished) << "the chunk is journalled as done when it finished";

   // Read after the exit, so the last line is complete.
   const std::string errors = ReadFile(appliance.ErrorsFile());
   EXPECT_NE(errors.find(std::string("zandonfs-appliance: ") + c.said + "\n"), std::string::npos) << errors;
   // Starting two from the end skips the final newline and finds the one before the last line. In
   // "a\nb\n" the search starts at 2 and finds 1, so the last line begins at 2. With a single line
   // nothing is found and it begins at 0.
   const std::size_t lastLine = errors.rfind('\n', errors.size() - 2);
   EXPECT_EQ(errors.substr(lastLine == std::string::npos ? 0 : lastLine + 1),
             std::string("zandonfs-appliance: ") + c.last + "\n");
}

// The seconds in the texts repeat the stopWait of the row and have to be changed with it. In the
// last row the wait is 0, so the appliance leaves while the caught chunk is running, and that is
// the one request it counts.
INSTANTIATE_TEST_SUITE_P(
   Signals, StopTest,
   ::testing::Values(StopCase{"Sigterm", SIGTERM, "30", true,
                              "stopping on SIGTERM: no more requests are taken; those in progress get 30 s to "
                              "finish",
                              "stopped: every request finished, unregistered from rpcbind"},
                     StopCase{"Sigint", SIGINT, "30", true,
                              "stopping on SIGINT: no more requests are taken; those in progress get 30 s to "
                              "finish",
                              "stopped: every request finished, unregistered from rpcbind"},
                     StopCase{"SigtermPastTheWait", SIGTERM, "0", false,
                              "stopping on SIGTERM: no more requests are taken; those in progress get 0 s to "
                              "finish",
                              "exiting 0 s after the stop signal with requests in progress (1)"}),
   [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
