/*
 * The process at its open-file limit: StartSession and the primitives fail
 * with a code and their line, and the process goes on.  The limit is lowered
 * to the descriptors in use and the rest filled up; both are undone before
 * the test ends.
 */
#include "session_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zandonfs::test {
namespace {

const char kCreationLine[] = "ZandolinNasPlugin: could not create RPC client for the remote host 127.0.0.1 error:: ";

bool
HasLogStartingWith(const std::string &prefix)
{
   for (const std::string &line : LogRecorder::Logs()) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
         return true;
      }
   }
   return false;
}

/* Every descriptor the process may open is open, until destruction. */
class DescriptorsExhausted {
public:
   DescriptorsExhausted()
   {
      getrlimit(RLIMIT_NOFILE, &saved_);
      rlimit lowered = saved_;
      lowered.rlim_cur = static_cast<rlim_t>(OpenFdCount()) + 16;
      setrlimit(RLIMIT_NOFILE, &lowered);
      for (;;) {
         int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
         if (fd < 0) {
            exhausted_ = errno == EMFILE;
            break;
         }
         fillers_.push_back(fd);
      }
   }
   ~DescriptorsExhausted()
   {
      for (int fd : fillers_) {
         close(fd);
      }
      setrlimit(RLIMIT_NOFILE, &saved_);
   }
   DescriptorsExhausted(const DescriptorsExhausted &) = delete;
   DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

   bool Exhausted() const { return exhausted_; }

private:
   rlimit saved_{};
   std::vector<int> fillers_;
   bool exhausted_ = false;
};

class FdLimit : public SessionTest {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      ApplianceOptions options;
      options.exports = {"/vol1", "/vol2"};
      StartAppliance(options);
      for (int t = 0; t < 4; t++) {
         WriteFile(App().Dir("/vol1") + "/f" + std::to_string(t), std::string(1000 + t, 'x'));
      }
      WriteFile(App().Dir("/vol2") + "/src", std::string(3000, 's'));
      // A session before the limit: what the RPC library opens once is then open too.
      id_ = Open("/vol1", kLocalMount, 2000);
      ASSERT_NE(id_, 0u);
      LogRecorder::Clear();
   }
   SessionID id_ = 0;
};

TEST_F(FdLimit, StartSessionFailsWithTheCreationLine)
{
   VixError err;
   SessionID id = 0xDEADBEEF;
   {
      DescriptorsExhausted full;
      ASSERT_TRUE(full.Exhausted());
      err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, 2000);
   }
   EXPECT_EQ(err, VIX_E_FAIL) << LogRecorder::Dump();
   EXPECT_EQ(id, 0u);
   EXPECT_TRUE(HasLogStartingWith(kCreationLine)) << LogRecorder::Dump();
}

TEST_F(FdLimit, PrimitivesOfAnEarlierSessionReturnACode)
{
   const VixError kUnset = 0xFFFFFFFF;
   std::vector<VixError> statx(4, kUnset);
   VixError clone = kUnset;
   bool exhausted = false;
   // Four at once: the ones that find the session's client busy would need clients of their own.  The threads
   // start and end away from the limit: the sanitizers' checks of a thread's start and end need a descriptor.
   std::atomic<int> running{0}, done{0};
   std::atomic<bool> go{false}, release{false};
   std::vector<std::thread> threads;
   threads.reserve(4);
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
         running++;
         while (!go.load()) {
            std::this_thread::yield();
         }
         statx[t] = host_->Stat(id_, HostName("f" + std::to_string(t))).status;
         done++;
         while (!release.load()) {
            std::this_thread::yield();
         }
      });
   }
   while (running.load() < 4) {
      std::this_thread::yield();
   }
   {
      DescriptorsExhausted full;
      exhausted = full.Exhausted();
      go = true;
      while (done.load() < 4) {
         std::this_thread::yield();
      }
      // A source on another datastore needs a session of its own.
      DataStore src;
      src.remoteMountPoint = "/vol2";
      src.localMountPoint = kLocalMount2;
      clone = host_->Clone(id_, HostName("src", kLocalMount2), HostName("dst"),
                           VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID, nullptr, src.Params());
   }
   release = true;
   for (auto &thread : threads) {
      thread.join();
   }
   ASSERT_TRUE(exhausted);
   for (int t = 0; t < 4; t++) {
      EXPECT_NE(statx[t], kUnset) << "thread " << t;
   }
   EXPECT_EQ(clone, VIX_E_FAIL) << LogRecorder::Dump();
   EXPECT_TRUE(HasLogStartingWith(kCreationLine)) << LogRecorder::Dump();
   // Below the limit again, the session serves as before.
   EXPECT_EQ(host_->Stat(id_, HostName("f0")).status, VIX_OK) << LogRecorder::Dump();
}

}  // namespace
}  // namespace zandonfs::test
