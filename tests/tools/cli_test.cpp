/* The command line: what each command takes, and the exit status of help and usage errors. */
#include <gtest/gtest.h>

#include "case_name.h"

#include <stdarg.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_cli.h"
#include "host_log.h"
#include "vix_names.h"

namespace zandonfs::host {
namespace {

// Checks the command line parser through tables of argument lists, then the text given for error
// codes and the formatting of log messages. Parse runs one list through ParseCommandLine and
// captures the return code, the filled Options and both output streams, and the parser tests judge
// that record. The tables cover three outcomes: -1 with options to go on with, kExitUsage with a
// message on the error stream, and kExitOk with help on the output stream. Rows that need a
// complete data store put these six arguments in front of their own.
const std::vector<std::string> kDataStore = {"--appliance", "nas1", "--export", "/vol1", "--mount", "/ds1"};

struct Parsed {
   // Here -1 means that the line was parsed and the command should run; the other values tested
   // are exit statuses to end with.
   int rc;
   Options options;
   std::string out, err;
};

// The list is taken by value because the program name is added to it. Parse({"--help"}) therefore
// hands the parser two arguments, with the program name at index 0 as main would receive it.
Parsed
Parse(std::vector<std::string> args)
{
   // This must come before the pointers are collected: inserting at the front moves the strings,
   // and pointers taken earlier would no longer be good.
   args.insert(args.begin(), "zandonfs-host");
   std::vector<const char *> argv;
   argv.reserve(args.size());
   for (const auto &a : args) {
      // The pointers belong to the strings in args, so args must stay unchanged until the parser
      // has returned. No null pointer ends the array; the count passed along is its only bound.
      argv.push_back(a.c_str());
   }
   Parsed p;
   std::ostringstream out, err;
   // Help and errors go to separate streams, so a test can tell which of the two the parser wrote
   // to.
   p.rc = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
   p.out = out.str();
   p.err = err.str();
   return p;
}

// The data store options come first, so rest can begin with further tool options such as -q and
// then name the command. WithDataStore({"support"}) gives seven arguments.
std::vector<std::string>
WithDataStore(std::vector<std::string> rest)
{
   std::vector<std::string> args = kDataStore;
   args.insert(args.end(), rest.begin(), rest.end());
   return args;
}

struct Accepted {
   const char *name;
   std::vector<std::string> args;
   // Checks only what is particular to the row, as the test body compares the three data store
   // fields itself. It is called unconditionally, so a row without a function would throw.
   std::function<void(const Options &)> check;
};

class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, Parses)
{
   Parsed p = Parse(GetParam().args);
   // An assertion rather than an expectation: after a refusal the options mean nothing, so the
   // test stops here and shows the parser's message.
   ASSERT_EQ(p.rc, -1) << p.err;
   EXPECT_EQ(p.options.dataStore.appliance, "nas1");
   EXPECT_EQ(p.options.dataStore.exportPath, "/vol1");
   EXPECT_EQ(p.options.dataStore.mount, "/ds1");
   GetParam().check(p.options);
}

INSTANTIATE_TEST_SUITE_P(
   CommandLines, AcceptedTest,
   ::testing::Values(
      Accepted{"SupportDefaultsToAll", WithDataStore({"support"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::Support);
                  // With no primitive named after the command, the parser fills in this word
                  // itself.
                  EXPECT_EQ(o.support, "all");
                  EXPECT_FALSE(o.hasTimeout);
                  EXPECT_EQ(o.dataStore.fsType, "NFS");
                  EXPECT_TRUE(o.plugin.empty());
               }},
      Accepted{"SupportOfOnePrimitive", WithDataStore({"support", "reserve"}),
               [](const Options &o) { EXPECT_EQ(o.support, "reserve"); }},
      Accepted{"StatXJson", WithDataStore({"statx", "--json", "/ds1/a"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::StatX);
                  EXPECT_EQ(o.file, "/ds1/a");
                  EXPECT_TRUE(o.json);
               }},
      Accepted{"ReserveDefaultStepIsOneChunk", WithDataStore({"reserve", "/ds1/a"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::Reserve);
                  // 128 MiB, which is 134217728 bytes, when no step is given.
                  EXPECT_EQ(o.progressStep, 128ull << 20);
               }},
      Accepted{"CloneFlagsAndStepWithUnit",
               WithDataStore({"clone", "--lazy", "--guarded", "--dry-run", "--skip-zeroes", "--progress-step", "64M",
                              "/ds1/a", "/ds1/b"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::Clone);
                  EXPECT_EQ(o.src, "/ds1/a");
                  EXPECT_EQ(o.dst, "/ds1/b");
                  // The four flags add up to 27. The rows below separate two of the bits: 1 is
                  // guarded, which is on by default, and 2 is lazy.
                  EXPECT_EQ(o.CloneFlags(), 1u | 2u | 8u | 16u);
                  EXPECT_EQ(o.progressStep, 64ull << 20);
                  EXPECT_FALSE(o.hasSrcDataStore);
               }},
      Accepted{"CloneAcrossDatastoresTakesTheApplianceByDefault",
               WithDataStore({"clone", "--src-export", "/vol2", "--src-mount", "/ds2", "/ds2/a", "/ds1/b"}),
               [](const Options &o) {
                  EXPECT_TRUE(o.hasSrcDataStore);
                  // No --src-appliance is given, so the source takes over the value of
                  // --appliance; its export and mount have to be named.
                  EXPECT_EQ(o.srcDataStore.appliance, "nas1");
                  EXPECT_EQ(o.srcDataStore.exportPath, "/vol2");
                  EXPECT_EQ(o.srcDataStore.mount, "/ds2");
                  EXPECT_EQ(o.CloneFlags(), 1u) << "GUARDED by default; SRCDATASTORE_VALID is set with the record";
               }},
      Accepted{"ForceDropsGuarded", WithDataStore({"clone", "--force", "/ds1/a", "/ds1/b"}),
               [](const Options &o) {
                  EXPECT_TRUE(o.force);
                  // Guarded is on unless told otherwise, so --force shows as bit 1 being gone,
                  // leaving 0.
                  EXPECT_EQ(o.CloneFlags(), 0u);
               }},
      Accepted{"RequireLazyAsksForLazy", WithDataStore({"-q", "clone", "--require-lazy", "/ds1/a", "/ds1/b"}),
               [](const Options &o) {
                  EXPECT_TRUE(o.requireLazy);
                  EXPECT_TRUE(o.quiet);
                  // Bit 2 is set although --lazy is not on the line, and the guarded default of 1
                  // stays, giving 3.
                  EXPECT_EQ(o.CloneFlags(), 1u | 2u);
               }},
      Accepted{"SessionOptions",
               {"--plugin", "/x/lib.so", "-v", "--appliance", "nas1", "--export", "/vol1", "--mount", "/ds1",
                "--fs-type", "NFS41", "--fs-version", "4", "--timeout-ms", "1500", "statx", "/ds1/a"},
               [](const Options &o) {
                  EXPECT_EQ(o.plugin, "/x/lib.so");
                  EXPECT_TRUE(o.verbose);
                  EXPECT_EQ(o.dataStore.fsType, "NFS41");
                  EXPECT_EQ(o.dataStore.fsVersion, 4u);
                  // Goes together with the value below: the flag tells a timeout that was given
                  // from one left out, as in the first row, where it is false.
                  EXPECT_TRUE(o.hasTimeout);
                  EXPECT_EQ(o.timeoutMS, 1500u);
               }},
      Accepted{"DoctorDefaults", WithDataStore({"doctor"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::Doctor);
                  EXPECT_EQ(o.stepTimeout, 5.0);
                  EXPECT_FALSE(o.json);
               }},
      Accepted{"DoctorJsonAndStepTimeout", WithDataStore({"doctor", "--json", "--step-timeout", "0.5"}),
               [](const Options &o) {
                  EXPECT_TRUE(o.json);
                  // One half has an exact binary form, so comparing for equality is sound here.
                  EXPECT_EQ(o.stepTimeout, 0.5);
               }},
      Accepted{"QualifyDefaults", WithDataStore({"qualify"}),
               [](const Options &o) {
                  EXPECT_EQ(o.command, Command::Qualify);
                  EXPECT_EQ(o.size, 300ull << 20);
                  EXPECT_EQ(o.reserveSize, 8ull << 20);
                  EXPECT_EQ(o.callTimeout, 10.0);
                  EXPECT_TRUE(o.jsonFile.empty());
                  EXPECT_FALSE(o.hasSrcDataStore);
               }},
      Accepted{"QualifyEveryOption",
               WithDataStore({"qualify", "--size", "1G", "--reserve-size", "64k", "--json-file", "/tmp/r.json",
                              "--call-timeout", "2", "--src-export", "/vol2", "--src-mount", "/ds2"}),
               [](const Options &o) {
                  EXPECT_EQ(o.size, 1ull << 30);
                  // The lower-case k counts as 1024 just as the upper-case units do, so 64k is
                  // 65536 bytes.
                  EXPECT_EQ(o.reserveSize, 64ull << 10);
                  EXPECT_EQ(o.jsonFile, "/tmp/r.json");
                  EXPECT_EQ(o.callTimeout, 2.0);
                  EXPECT_TRUE(o.hasSrcDataStore);
                  EXPECT_EQ(o.srcDataStore.appliance, "nas1");
                  EXPECT_EQ(o.srcDataStore.exportPath, "/vol2");
                  EXPECT_EQ(o.srcDataStore.mount, "/ds2");
               }},
      Accepted{"SizesInBinaryUnits",
               WithDataStore({"qualify", "--size", "1.5M", "--reserve-size", "64KiB"}),
               [](const Options &o) {
                  // A fraction is fine when it comes to whole bytes: 1.5 times 1048576 is 1572864.
                  EXPECT_EQ(o.size, 1572864u);
                  EXPECT_EQ(o.reserveSize, 65536u);
               }},
      Accepted{"StepOfZeroAndPlainBytes", WithDataStore({"clone", "--progress-step", "0", "/ds1/a", "/ds1/b"}),
               [](const Options &o) { EXPECT_EQ(o.progressStep, 0u); }},
      Accepted{"DataStoreOptionsAfterTheCommand",
               {"statx", "/ds1/a", "--appliance", "nas1", "--export", "/vol1", "--mount", "/ds1"},
               [](const Options &o) { EXPECT_EQ(o.file, "/ds1/a"); }}),
   zandonfs::test::CaseName<AcceptedTest::ParamType>);

struct Refused {
   const char *name;
   std::vector<std::string> args;
   const char *message;  // part of the usage message
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

// Looks for a fragment of the message, so the wording around it can change without breaking a row.
// Both checks are expectations, so a wrong status does not hide a wrong message.
TEST_P(RefusedTest, IsAUsageError)
{
   Parsed p = Parse(GetParam().args);
   EXPECT_EQ(p.rc, kExitUsage);
   EXPECT_NE(p.err.find(GetParam().message), std::string::npos) << p.err;
}

// Each row breaks one rule and is otherwise complete, so that the message can come only from that
// rule. Some values sit right at a limit: 4G is 4294967296, one more than a 32-bit size can hold,
// and 1.0000001k is 1024.0001024 bytes. The -1 rows show that a value starting with a dash is
// still read as the option's value, not as another option.
INSTANTIATE_TEST_SUITE_P(
   CommandLines, RefusedTest,
   ::testing::Values(
      Refused{"NoCommand", kDataStore, "subcommand"},
      Refused{"ForceAndGuarded", WithDataStore({"clone", "--force", "--guarded", "/ds1/a", "/ds1/b"}), "--force"},
      Refused{"NoAppliance", {"--export", "/vol1", "--mount", "/ds1", "support"}, "--appliance"},
      Refused{"UnknownPrimitive", WithDataStore({"support", "copy"}), "copy"},
      Refused{"StatXWithoutFile", WithDataStore({"statx"}), "file"},
      Refused{"CloneWithOneName", WithDataStore({"clone", "/ds1/a"}), "dst"},
      Refused{"SourceExportWithoutMount", WithDataStore({"clone", "--src-export", "/v2", "/a", "/b"}), "--src-mount"},
      Refused{"BadStep", WithDataStore({"clone", "--progress-step", "lots", "/a", "/b"}), "'lots' is not a size"},
      Refused{"NegativeStep", WithDataStore({"clone", "--progress-step", "-1", "/a", "/b"}),
              "--progress-step: -1 is negative"},
      Refused{"NegativeTimeout", WithDataStore({"--timeout-ms", "-1", "support"}), "--timeout-ms: -1 is negative"},
      Refused{"TimeoutOfZero", WithDataStore({"--timeout-ms", "0", "support"}), "0 is out of range"},
      Refused{"TimeoutWithAUnit", WithDataStore({"--timeout-ms", "5s", "support"}), "'5s' is not a whole number"},
      Refused{"DecimalLookingUnit", WithDataStore({"qualify", "--size", "10GB"}),
              "10GB: 'GB' is ambiguous: sizes are binary, so write G or GiB"},
      Refused{"UnknownUnit", WithDataStore({"qualify", "--size", "1.5x"}), "unknown unit 'x'"},
      Refused{"PartOfAByte", WithDataStore({"qualify", "--size", "1.0000001k"}), "not a whole number of bytes"},
      Refused{"UnknownCommand", WithDataStore({"copy", "/ds1/a", "/ds1/b"}),
              "unknown command 'copy': the commands are support, statx, reserve, clone, doctor, qualify"},
      Refused{"UnknownOption", WithDataStore({"statx", "--yaml", "/ds1/a"}), "--yaml"},
      Refused{"StepTimeoutOfZero", WithDataStore({"doctor", "--step-timeout", "0"}), "--step-timeout"},
      Refused{"QualifySizeBeyondNfsVersion2", WithDataStore({"qualify", "--size", "4G"}), "--size"},
      Refused{"QualifySizeOfZero", WithDataStore({"qualify", "--size", "0"}), "--size"},
      Refused{"QualifySecondExportWithoutMount", WithDataStore({"qualify", "--src-export", "/v2"}), "--src-mount"}),
   zandonfs::test::CaseName<RefusedTest::ParamType>);

class HelpTest : public ::testing::TestWithParam<const char *> {};

TEST_P(HelpTest, PrintsUsageAndSucceeds)
{
   std::vector<std::string> args;
   // An empty parameter stands for the tool's own help. It must add nothing, since an empty string
   // in the list would be an argument of its own.
   if (*GetParam() != '\0') {
      args.push_back(GetParam());
   }
   // No data store options are given, so help has to be answered before the parser insists on
   // them.
   args.push_back("--help");
   Parsed p = Parse(args);
   EXPECT_EQ(p.rc, kExitOk);
   EXPECT_NE(p.out.find("Usage: zandonfs-host"), std::string::npos) << p.out;
   EXPECT_NE(p.out.find("Exit status"), std::string::npos) << p.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpTest,
                         ::testing::Values("", "support", "statx", "reserve", "clone", "doctor", "qualify"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                            // Test names may not be empty, so the row for the tool itself needs a
                            // substitute.
                            return *p.param ? std::string(p.param) : std::string("Tool");
                         });

struct HelpOf {
   const char *name;
   std::string command;  // "" for the tool's own help
   std::vector<std::string> options;
};

class HelpDocumentsTest : public ::testing::TestWithParam<HelpOf> {};

// The leading dashes are part of the search, so --size is not found inside --reserve-size.
TEST_P(HelpDocumentsTest, EveryOption)
{
   std::vector<std::string> args;
   if (!GetParam().command.empty()) {
      args.push_back(GetParam().command);
   }
   args.push_back("--help");
   Parsed p = Parse(args);
   EXPECT_EQ(p.rc, kExitOk);
   for (const std::string &option : GetParam().options) {
      EXPECT_NE(p.out.find(option), std::string::npos) << option << " in:\n" << p.out;
   }
}

INSTANTIATE_TEST_SUITE_P(
   Commands, HelpDocumentsTest,
   ::testing::Values(
      HelpOf{"Tool",
             "",
             {"--plugin", "--verbose", "--quiet", "--appliance", "--export", "--mount", "--fs-type", "--fs-version",
              "--timeout-ms", "support", "statx", "reserve", "clone", "doctor", "qualify", "Exit status:"}},
      HelpOf{"Support", "support", {"--json"}}, HelpOf{"StatX", "statx", {"--json"}},
      HelpOf{"Reserve", "reserve", {"--progress-step", "--json"}},
      HelpOf{"Clone",
             "clone",
             {"--lazy", "--guarded", "--force", "--require-lazy", "--dry-run", "--skip-zeroes", "--progress-step",
              "--json", "--src-export", "--src-mount", "--src-appliance"}},
      HelpOf{"Doctor", "doctor", {"--step-timeout", "--json"}},
      HelpOf{"Qualify",
             "qualify",
             {"--size", "--reserve-size", "--json", "--json-file", "--call-timeout", "--src-export", "--src-mount"}}),
   zandonfs::test::CaseName<HelpDocumentsTest::ParamType>);

// There is no name field, so the instantiation below passes no name generator and the cases are
// numbered instead.
struct Code {
   VixError code;
   const char *text;
};
class VixErrorTextTest : public ::testing::TestWithParam<Code> {};
TEST_P(VixErrorTextTest, NamesTheCode)
{
   EXPECT_EQ(VixErrorText(GetParam().code), GetParam().text);
}
// Known codes give their name and number, and a gap such as 14 still shows its number. The last
// value is 2 to the power of 32: cut to 32 bits it would become 0 and read as VIX_OK.
INSTANTIATE_TEST_SUITE_P(Codes, VixErrorTextTest,
                         ::testing::Values(Code{VIX_OK, "VIX_OK (0)"}, Code{4, "VIX_E_FILE_NOT_FOUND (4)"},
                                           Code{10, "VIX_E_CANCELLED (10)"},
                                           Code{13021, "VIX_E_SNAPSHOT_HIERARCHY_TOODEEP (13021)"},
                                           Code{16000, "VIX_E_DISK_INVAL (16000)"}, Code{14, "unknown VixError (14)"},
                                           Code{0x100000000ull, "unknown VixError (4294967296)"}));

// Turns ordinary arguments into the va_list that FormatLogMessage takes, and formats twice from
// the same list. Once a function has read a va_list directly, the caller may not read it again, so
// equal results depend on the callee working on a copy.
std::string
Formatted(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   std::string first = FormatLogMessage(fmt, args);
   std::string again = FormatLogMessage(fmt, args);  // the list is only ever read through copies
   va_end(args);
   EXPECT_EQ(first, again);
   return first;
}

TEST(HostLogTest, FormatsThePluginsFormatAndArguments)
{
   // The space and newline at the end of the format are expected back unchanged; nothing is
   // trimmed.
   EXPECT_EQ(Formatted("ZandolinNasPlugin: mounted %s on host %s \n", "/vol1", "nas1"),
             "ZandolinNasPlugin: mounted /vol1 on host nas1 \n");
   // The ll suffixes matter: arguments of a variadic call are not converted to the format's types,
   // and %lld reads a long long.
   EXPECT_EQ(Formatted("offset=%lld size=%lld", 134217728ll, 1073741824ll), "offset=134217728 size=1073741824");
   // A long message must come back whole, not cut to some buffer size. The temporary string lives
   // until the full expression ends, so its pointer is good throughout the call.
   EXPECT_EQ(Formatted("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

}  // namespace
}  // namespace zandonfs::host
