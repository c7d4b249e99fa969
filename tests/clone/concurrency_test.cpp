/*
 * Clones and reservations from several host threads at once, on one session
 * and on several: every result is right, and each progress callback runs on
 * the thread that made the request.
 */
#include <sys/stat.h>

#include <thread>

#include "clone_env.h"

namespace zandonfs::test::clone {
namespace {

struct Task {
   bool reserve = false;
   VixDiskLibNasPluginSessionID session = 0;
   std::string src, dst;  // reservation: src only
   uint64_t size = 0;
   // Filled in by the task's thread.
   VixError result = 0xFFFFFFFF;
   std::thread::id thread;
   std::vector<std::thread::id> callbackThreads;
   std::vector<uint64_t> reports;
};

struct ConcurrencyCase {
   const char *name;
   size_t sessions;  // tasks are spread over this many sessions on /vol1
   size_t tasks;
};

class Concurrent : public CloneEnv, public ::testing::WithParamInterface<ConcurrencyCase> {
protected:
   void Run(Task &task)
   {
      task.thread = std::this_thread::get_id();
      PluginHost::Progress progress(1);
      progress.onReport = [&task](PluginHost::Progress &) {
         task.callbackThreads.push_back(std::this_thread::get_id());
      };
      task.result = task.reserve ? Host().Reserve(task.session, Local(task.src), &progress)
                                 : Host().Clone(task.session, Local(task.src), Local(task.dst), 0, &progress);
      task.reports = progress.reports;
   }
};

TEST_P(Concurrent, RequestsAllSucceedWithTheirOwnProgress)
{
   const ConcurrencyCase &c = GetParam();
   StartAppliance();
   std::vector<VixDiskLibNasPluginSessionID> sessions{Session()};
   while (sessions.size() < c.sessions) {
      sessions.push_back(OpenSession(0));
   }
   std::vector<Task> tasks(c.tasks);
   for (size_t i = 0; i < tasks.size(); i++) {
      Task &t = tasks[i];
      t.reserve = i % 2 == 1;
      t.session = sessions[i % sessions.size()];
      t.src = "src" + std::to_string(i) + ".img";
      t.dst = "dst" + std::to_string(i) + ".img";
      // Two chunks each, so that a progress check falls between two requests.
      t.size = kChunk + 4096 * (i + 1);
      MakeSparseFile(Disk(t.src), t.size, static_cast<unsigned>(i));
   }

   std::vector<std::thread> threads;
   threads.reserve(tasks.size());
   for (auto &t : tasks) {
      threads.emplace_back([this, &t] { Run(t); });
   }
   for (auto &th : threads) {
      th.join();
   }

   for (size_t i = 0; i < tasks.size(); i++) {
      const Task &t = tasks[i];
      SCOPED_TRACE((t.reserve ? "reservation " : "clone ") + std::to_string(i));
      EXPECT_EQ(t.result, VIX_OK);
      EXPECT_EQ(t.reports, (std::vector<uint64_t>{kChunk, t.size - kChunk}));
      EXPECT_EQ(t.callbackThreads, std::vector<std::thread::id>(t.reports.size(), t.thread));
      if (t.reserve) {
         struct stat st;
         ASSERT_EQ(stat(Disk(t.src).c_str(), &st), 0);
         EXPECT_EQ(static_cast<uint64_t>(st.st_size), t.size);
         EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, t.size);
      } else {
         EXPECT_TRUE(SameContents(Disk(t.src), Disk(t.dst)));
      }
   }
   size_t clones = tasks.size() / 2, reservations = tasks.size() - clones;
   EXPECT_EQ(Requests("copy").size(), 2 * clones);
   EXPECT_EQ(Requests("writezero").size(), 2 * reservations);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Concurrent,
                         ::testing::Values(ConcurrencyCase{"OneSession", 1, 6}, ConcurrencyCase{"ThreeSessions", 3, 6}),
                         CaseName<ConcurrencyCase>);

}  // namespace
}  // namespace zandonfs::test::clone
