/*
 * The plug-in against an rpcbind that stops answering: a session that is
 * being started fails within its timeout with the creation line, and a
 * session started before goes on serving every thread of the host.
 *
 * The rpcbind silenced is the test's own, started beside it by isolate.sh
 * (a sibling process in the same network namespace), stopped with SIGSTOP.
 */
#include "session_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "case_name.h"

namespace zandonfs::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string
ReadLink(const std::string &path)
{
   char buf[256];
   ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
   return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

/* Whether isolate.sh gave this process a network namespace and an rpcbind of its own. */
bool
Isolated()
{
   const char *isolated = getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
   return isolated != nullptr && std::string(isolated) == "1";
}

/* The name, state and parent of a process, from /proc/PID/stat ("pid (name) state ppid ..."). */
struct ProcessStat {
   std::string name;
   char state = '?';
   pid_t parent = 0;
};

ProcessStat
StatOfProcess(const std::string &pid)
{
   std::ifstream in("/proc/" + pid + "/stat");
   std::string line;
   std::getline(in, line);
   ProcessStat st;
   // The name may hold blanks and parentheses: it ends at the last ')'.
   const size_t open = line.find('(');
   const size_t close = line.rfind(')');
   if (open == std::string::npos || close == std::string::npos || close < open) {
      return st;
   }
   st.name = line.substr(open + 1, close - open - 1);
   std::istringstream rest(line.substr(close + 1));
   rest >> st.state >> st.parent;
   return st;
}

/* The rpcbind isolate.sh started for this test: a child of our parent, in our network namespace; 0 when none. */
pid_t
OwnRpcbind()
{
   const std::string ownNet = ReadLink("/proc/self/ns/net");
   const pid_t parent = getppid();
   std::error_code ec;
   for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) {
         continue;
      }
      const ProcessStat st = StatOfProcess(pid);
      if (st.name == "rpcbind" && st.parent == parent && ReadLink("/proc/" + pid + "/ns/net") == ownNet) {
         return static_cast<pid_t>(std::stol(pid));
      }
   }
   return 0;
}

char
ProcessState(pid_t pid)
{
   return StatOfProcess(std::to_string(pid)).state;
}

/*
 * rpcbind stopped for the lifetime of the object.  A watcher process resumes
 * it when this process lets go of the pipe, so that even a test that dies
 * leaves isolate.sh an rpcbind that can be ended.
 */
class RpcbindStall {
public:
   explicit RpcbindStall(pid_t rpcbind) : rpcbind_(rpcbind)
   {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
         throw std::runtime_error("pipe2 failed");
      }
      watcher_ = fork();
      if (watcher_ == 0) {
         close(fds[1]);
         char c;
         while (read(fds[0], &c, 1) != 0 && errno == EINTR) {
         }
         kill(rpcbind_, SIGCONT);
         _exit(0);
      }
      close(fds[0]);
      hold_ = fds[1];
      kill(rpcbind_, SIGSTOP);
      for (int i = 0; i < 200 && ProcessState(rpcbind_) != 'T'; i++) {
         std::this_thread::sleep_for(milliseconds(5));
      }
      stopped_ = ProcessState(rpcbind_) == 'T';
   }
   ~RpcbindStall()
   {
      close(hold_);
      kill(rpcbind_, SIGCONT);
      waitpid(watcher_, nullptr, 0);
   }
   RpcbindStall(const RpcbindStall &) = delete;
   RpcbindStall &operator=(const RpcbindStall &) = delete;

   bool Stopped() const { return stopped_; }

private:
   pid_t rpcbind_;
   pid_t watcher_ = -1;
   int hold_ = -1;
   bool stopped_ = false;
};

class RpcbindTest : public SessionTest {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      if (!Isolated()) {
         GTEST_SKIP()
            << "needs a network namespace and rpcbind of its own (isolate.sh); the machine's is never stopped";
      }
      rpcbind_ = OwnRpcbind();
      ASSERT_GT(rpcbind_, 0) << "no rpcbind of isolate.sh beside this process";
   }
   pid_t rpcbind_ = 0;
};

struct SilentCase {
   const char *name;
   long long timeoutMS;
};

class SilentRpcbind : public RpcbindTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentRpcbind, StartSessionFailsWithTheCreationLineWithinTheTimeout)
{
   const SilentCase &c = GetParam();
   StartAppliance();  // registered, so that only the silence of rpcbind stands in the way
   RpcbindStall stall(rpcbind_);
   ASSERT_TRUE(stall.Stopped());

   SessionID id = 0xDEADBEEF;
   const Clock::time_point start = Clock::now();
   VixError err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, c.timeoutMS);
   const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

   EXPECT_EQ(err, VIX_E_FAIL) << LogRecorder::Dump();
   EXPECT_EQ(id, 0u);
   EXPECT_LE(elapsed.count(), c.timeoutMS + 1000) << "a session timeout of " << c.timeoutMS << " ms";
   // clnt_spcreateerror("error:") of a port lookup that rpcbind never answered.
   EXPECT_TRUE(LogRecorder::HasLog(
      "ZandolinNasPlugin: could not create RPC client for the remote host 127.0.0.1 error:: RPC: Timed out\n"))
      << LogRecorder::Dump();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SilentRpcbind,
                         ::testing::Values(SilentCase{"TwoSeconds", 2000}, SilentCase{"TenSeconds", 10000}),
                         CaseName<SilentCase>);

TEST_F(RpcbindTest, SixteenThreadsOfASessionStartedBeforeTheStallAreServedPromptly)
{
   const int kThreads = 16;
   const int kRequestsPerThread = 10;
   StartAppliance();
   for (int t = 0; t < kThreads; t++) {
      WriteFile(App().Dir("/vol1") + "/f" + std::to_string(t), std::string(1000 + 37 * t, 'x'));
   }
   SessionID id = Open("/vol1", kLocalMount, 5000);
   ASSERT_NE(id, 0u);
   RpcbindStall stall(rpcbind_);
   ASSERT_TRUE(stall.Stopped());

   std::atomic<int> wrong{0};
   std::atomic<long long> slowestMS{0};
   std::vector<std::thread> threads;
   threads.reserve(kThreads);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         const std::string name = HostName("f" + std::to_string(t));
         for (int i = 0; i < kRequestsPerThread; i++) {
            const Clock::time_point start = Clock::now();
            PluginHost::StatX r = host_->Stat(id, name);
            const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            long long seen = slowestMS.load();
            while (ms > seen && !slowestMS.compare_exchange_weak(seen, ms)) {
            }
            if (r.status != VIX_OK || r.totalBytes != 1000 + 37 * static_cast<uint64>(t)) {
               wrong++;
            }
         }
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong.load(), 0) << LogRecorder::Dump();
   EXPECT_LE(slowestMS.load(), 5000) << "the slowest STATX, in ms";
}

}  // namespace
}  // namespace zandonfs::test
