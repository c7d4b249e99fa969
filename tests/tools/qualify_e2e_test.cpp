/*
 * zandonfs-host qualify end to end: against the reference appliance every
 * case passes (or is skipped for the reason given); with a fault rule on the
 * appliance exactly the case it hits fails and the others still pass; the
 * scratch directory is gone afterwards, also after Ctrl-C.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "case_name.h"
#include "tool_runner.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;

const std::vector<std::string> kCases = {"support-clone", "support-reserve", "support-statx", "statx",
                                         "reserve",       "clone",           "guarded",       "dry-run",
                                         "lazy",          "cross-export",    "cancel"};

/* Just over one chunk: the smallest test file whose clone and cancellation span a chunk boundary. */
const char kSize[] = "129M";

std::vector<std::string>
Qualify(const std::string &jsonFile, std::vector<std::string> more, const std::string &size = kSize)
{
   std::vector<std::string> args = {"--appliance", "127.0.0.1", "--export", "/vol1",       "--mount", "/mnt/ds1",
                                    "qualify",     "--size",    size,       "--json-file", jsonFile};
   args.insert(args.end(), more.begin(), more.end());
   return args;
}

const std::vector<std::string> kSecondExport = {"--src-export", "/vol2", "--src-mount", "/mnt/ds2"};

std::vector<std::string>
Entries(const std::string &dir)
{
   std::vector<std::string> names;
   for (const auto &e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
   }
   return names;
}

nlohmann::json
ReadReport(const std::string &path)
{
   std::ifstream in(path);
   return nlohmann::json::parse(in);
}

/* Each case's result, by case. */
std::map<std::string, std::string>
Results(const nlohmann::json &report)
{
   std::map<std::string, std::string> results;
   for (const auto &c : report.at("cases")) {
      results[c.at("case").get<std::string>()] = c.at("result").get<std::string>();
   }
   return results;
}

class QualifyTest : public ::testing::Test {
protected:
   void Start(std::vector<std::string> faults, const std::string &lazyClone = "on")
   {
      ApplianceOptions options;
      options.exports = {"/vol1", "/vol2"};
      options.faults = std::move(faults);
      options.lazyClone = lazyClone;
      appliance_ = std::make_unique<Appliance>(options);
      json_ = appliance_->Dir("/vol1") + "/../report.json";
   }
   void ExpectExportsEmpty() const
   {
      EXPECT_TRUE(Entries(appliance_->Dir("/vol1")).empty()) << "left in /vol1";
      EXPECT_TRUE(Entries(appliance_->Dir("/vol2")).empty()) << "left in /vol2";
   }

   std::unique_ptr<Appliance> appliance_;
   std::string json_;
};

/* ---- the reference appliance ---- */

struct Clean {
   const char *name;
   std::string lazyClone;
   std::vector<std::string> args;
   std::string size;
   std::map<std::string, std::string> skipped;  // case -> words of the reason
};

class QualifyCleanTest : public QualifyTest, public ::testing::WithParamInterface<Clean> {};

TEST_P(QualifyCleanTest, NothingFailsAndNothingIsLeft)
{
   Start({}, GetParam().lazyClone);
   ToolRun run = RunTool(Qualify(json_, GetParam().args, GetParam().size));
   EXPECT_EQ(run.status, 0) << run.out << run.err;
   EXPECT_EQ(run.err, "");
   nlohmann::json report = ReadReport(json_);
   EXPECT_TRUE(report.at("ok").get<bool>());
   std::vector<std::string> order;
   for (const auto &c : report.at("cases")) {
      const std::string id = c.at("case").get<std::string>();
      order.push_back(id);
      auto skip = GetParam().skipped.find(id);
      if (skip == GetParam().skipped.end()) {
         EXPECT_EQ(c.at("result"), "pass") << c.dump();
      } else {
         EXPECT_EQ(c.at("result"), "skip") << c.dump();
         EXPECT_NE(c.at("detail").get<std::string>().find(skip->second), std::string::npos) << c.dump();
      }
      EXPECT_NE(run.out.find(c.at("result").get<std::string>()), std::string::npos);
   }
   EXPECT_EQ(order, kCases);
   ExpectExportsEmpty();
}

INSTANTIATE_TEST_SUITE_P(Appliances, QualifyCleanTest,
                         ::testing::Values(Clean{"EveryCase", "on", kSecondExport, kSize, {}},
                                           Clean{"WithoutLazyCloneSecondExportOrSecondChunk",
                                                 "off",
                                                 {},
                                                 "5M",
                                                 {{"lazy", "does not mark files of /vol1"},
                                                  {"cross-export", "no second export given"},
                                                  {"cancel", "--size over 128M"}}}),
                         zandonfs::test::CaseName<QualifyCleanTest::ParamType>);

TEST_F(QualifyTest, TheCloneIsComparedAcrossEveryChunkBoundary)
{
   Start({});
   ToolRun run = RunTool(Qualify(json_, {}));
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   EXPECT_NE(run.out.find("2 chunks (skip zeroes), 1 progress report; both files read back: same bytes as the "
                          "source"),
             std::string::npos)
      << run.out;
   // The tool's READs of the clone: at the end of the first chunk and the start of the second among them.
   std::set<uint64_t> offsets;
   for (const auto &line : appliance_->Journal("read")) {
      if (line.at("args").contains("offset")) {
         offsets.insert(line.at("args").at("offset").get<uint64_t>());
      }
   }
   EXPECT_EQ(offsets.count((128u << 20) - 8192), 1u);
   EXPECT_EQ(offsets.count(128u << 20), 1u);
}

/* ---- a fault on the appliance: exactly the case it hits fails ---- */

struct Fault {
   const char *name;
   std::vector<std::string> rules;
   std::string failing;  // the one case that fails
   std::string words;    // in its detail or its plug-in lines
};

class QualifyFaultTest : public QualifyTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(QualifyFaultTest, OnlyTheAffectedCaseFails)
{
   Start(GetParam().rules);
   ToolRun run = RunTool(Qualify(json_, kSecondExport));
   EXPECT_EQ(run.status, 1) << run.out << run.err;
   nlohmann::json report = ReadReport(json_);
   EXPECT_FALSE(report.at("ok").get<bool>());
   for (const auto &c : report.at("cases")) {
      if (c.at("case") == GetParam().failing) {
         EXPECT_EQ(c.at("result"), "fail") << c.dump();
         std::string text = c.at("detail").get<std::string>();
         for (const auto &line : c.at("log")) {
            text += "\n" + line.get<std::string>();
         }
         EXPECT_NE(text.find(GetParam().words), std::string::npos) << text;
      } else {
         EXPECT_EQ(c.at("result"), "pass") << c.dump();
      }
   }
   EXPECT_EQ(report.at("counts").at("fail"), 1);
   EXPECT_NE(run.out.find("FAIL"), std::string::npos) << run.out;
   ExpectExportsEmpty();
}

INSTANTIATE_TEST_SUITE_P(
   Faults, QualifyFaultTest,
   ::testing::Values(
      // The multi-chunk clone's second chunk; the cancellation stops before its second, the others have one.
      Fault{"CopyChunkFails", {"copy#2=status=NFSERR_IO"}, "clone", "Failed write to /mnt/ds1/"},
      // The first probe is the session's; the second is SupportStatus of clone.
      Fault{"ProbeRefused", {"support#2=unavail"}, "support-clone", "Remote machine does not support hardware offload"},
      // Only the lazy case sends a clone request; the plug-in waits out its 25 s call timeout.
      Fault{"CloneDropped", {"clone=drop"}, "lazy", "(RPC=5 NFS=0)"}),
   zandonfs::test::CaseName<QualifyFaultTest::ParamType>);

/* ---- Ctrl-C: the cases left are skipped and the scratch directory still goes ---- */

TEST_F(QualifyTest, CtrlCStopsTheRunAndStillCleansUp)
{
   // The tool's first WRITE goes unanswered for its whole call timeout: time to press Ctrl-C.
   Start({"write#1=drop"});
   int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
   ASSERT_GE(devNull, 0);
   pid_t pid = SpawnTool(Qualify(json_, {"--call-timeout", "3"}), devNull, devNull);
   close(devNull);
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (appliance_->Journal("write").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_FALSE(appliance_->Journal("write").empty()) << "no WRITE came";
   ASSERT_EQ(kill(pid, SIGINT), 0);
   EXPECT_EQ(WaitTool(pid), 1);
   nlohmann::json report = ReadReport(json_);
   EXPECT_TRUE(report.at("interrupted").get<bool>());
   std::map<std::string, std::string> results = Results(report);
   EXPECT_EQ(results["statx"], "fail") << report.dump(2);
   for (const char *later : {"reserve", "clone", "cancel"}) {
      EXPECT_EQ(results[later], "skip") << later;
   }
   ExpectExportsEmpty();
   EXPECT_FALSE(appliance_->Journal("rmdir").empty()) << "the scratch directory was removed through NFS";
}

}  // namespace
}  // namespace zandonfs::host::test
