/*
 * The fixture's appliance dies with the process that started it, even one
 * that aborts without running a destructor: no appliance is left behind
 * holding CTest's output pipe.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "appliance.h"

namespace zandonfs::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ApplianceLifetime, TheApplianceOfATestProcessThatAbortsIsGoneShortlyAfter)
{
   // Orphans of the aborted process become ours, so the appliance's end can be waited for.
   ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
   int fds[2];
   ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the appliance holds no end of it
   pid_t testProcess = fork();
   ASSERT_GE(testProcess, 0);
   if (testProcess == 0) {
      close(fds[0]);
      try {
         auto *appliance = new Appliance();
         std::string report =
            std::to_string(appliance->Pid()) + " " + std::filesystem::path(appliance->Dir()).parent_path().string();
         if (write(fds[1], report.data(), report.size()) < 0) {
            _exit(2);
         }
      } catch (...) {
         _exit(3);
      }
      abort();
   }
   close(fds[1]);
   std::string report;
   char buf[512];
   for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      report.append(buf, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   ASSERT_EQ(waitpid(testProcess, &status, 0), testProcess);
   ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "the test process's status " << status;
   const size_t blank = report.find(' ');
   ASSERT_NE(blank, std::string::npos) << "the test process reported no appliance";
   const pid_t appliance = static_cast<pid_t>(std::stol(report.substr(0, blank)));
   const std::string base = report.substr(blank + 1);

   pid_t ended = 0;
   for (auto deadline = Clock::now() + std::chrono::seconds(5); ended == 0 && Clock::now() < deadline;) {
      ended = waitpid(appliance, &status, WNOHANG);
      if (ended == 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   }
   if (ended == 0) {
      kill(appliance, SIGKILL);
      waitpid(appliance, &status, 0);
   }
   std::error_code ec;
   std::filesystem::remove_all(base, ec);
   EXPECT_EQ(ended, appliance) << "the appliance still ran 5 s after its test process aborted";
}

}  // namespace
}  // namespace zandonfs::test
