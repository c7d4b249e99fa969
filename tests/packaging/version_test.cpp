/*
 * --version of both programs: the project's version and the width of the
 * build, on one line to standard output, exit status 0, whatever else the
 * command line lacks (the appliance's required --export, the host's command).
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "case_name.h"

#ifndef ZANDONFS_TEST_VERSION
#error "ZANDONFS_TEST_VERSION must be project(VERSION)"
#endif

namespace zandonfs::test {
namespace {

struct VersionCase {
   const char *name;
   const char *program;  // the path's variable, set by CMake
   const char *shown;    // the program's name on the line
   std::vector<std::string> args;
};

struct Outcome {
   int status = -1;
   std::string out;
};

Outcome
RunProgram(const std::string &program, const std::vector<std::string> &args)
{
   std::string command = "'" + program + "'";
   for (const std::string &a : args) {
      command += " '" + a + "'";
   }
   command += " 2>/dev/null";
   Outcome run;
   FILE *pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): fixed arguments of our own
   if (pipe == nullptr) {
      return run;
   }
   char buf[256];
   size_t n = 0;
   while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
      run.out.append(buf, n);
   }
   int status = pclose(pipe);
   run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   return run;
}

std::string
Width()
{
   return sizeof(void *) == 8 ? "x86-64" : "32-bit x86";
}

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, PrintsTheProjectsVersionAndTheBuildsWidth)
{
   const VersionCase &c = GetParam();
   const char *program = getenv(c.program);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
   ASSERT_NE(program, nullptr) << c.program << " is not set";
   Outcome run = RunProgram(program, c.args);
   EXPECT_EQ(run.status, 0) << run.out;
   EXPECT_EQ(run.out, std::string(c.shown) + " " + ZANDONFS_TEST_VERSION + " (" + Width() + ")\n");
}

INSTANTIATE_TEST_SUITE_P(
   Programs, VersionTest,
   ::testing::Values(VersionCase{"Host", "ZANDONFS_HOST_TOOL", "zandonfs-host", {"--version"}},
                     VersionCase{"HostWithDataStore",
                                 "ZANDONFS_HOST_TOOL",
                                 "zandonfs-host",
                                 {"--appliance", "nas1", "--export", "/vol1", "--mount", "/mnt/ds1", "--version"}},
                     VersionCase{"Appliance", "ZANDONFS_APPLIANCE", "zandonfs-appliance", {"--version"}},
                     VersionCase{"ApplianceWithExport",
                                 "ZANDONFS_APPLIANCE",
                                 "zandonfs-appliance",
                                 {"--export", "/vol1=/nonexistent", "--version"}}),
   CaseName<VersionCase>);

}  // namespace
}  // namespace zandonfs::test
