/*
 * zandonfs-host --json end to end: every command, on success and on failure, prints exactly one JSON document on
 * standard output, in one frame (command, ok, exitStatus, appliance, export, mount, error) with camelCase keys,
 * the command's own fields on success and the code, its name, the message and the plug-in's lines on failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "case_name.h"
#include "tool_runner.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;

// The tool is given host paths under this mount, while SetUp puts the files straight into the
// appliance's /vol1 directory. What follows the mount is therefore the name in the export:
// /mnt/ds1/src.img is src.img there.
const std::string kMount = "/mnt/ds1";
const std::string kFile = kMount + "/src.img";
// 3 MiB, 3145728 bytes. SetUp writes this much and the checks of statx and clone expect it back,
// so both sides follow a change here.
constexpr uint64_t kFileSize = 3u << 20;

std::vector<std::string>
OnDataStore(const std::string &exportPath, std::vector<std::string> rest)
{
   std::vector<std::string> args = {"--appliance", "127.0.0.1", "--export", exportPath, "--mount", kMount};
   args.insert(args.end(), rest.begin(), rest.end());
   return args;
}

std::vector<std::string>
OnVol1(std::vector<std::string> rest)
{
   return OnDataStore("/vol1", std::move(rest));
}

/* Every key of every object, at any depth, is camelCase; the names of primitives and counts are single words. */
void
ExpectCamelCaseKeys(const nlohmann::json &j, const std::string &where)
{
   // sizeBytes matches; size_bytes and SizeBytes do not. Being static, the expression is built
   // once and not again at each level of the recursion.
   static const std::regex camel("^[a-z][a-zA-Z0-9]*$");
   if (j.is_object()) {
      for (const auto &item : j.items()) {
         // EXPECT rather than ASSERT, so one run lists the wrong keys together. `where` grows on
         // the way down, as in "the document.error", and tells which object holds the key.
         EXPECT_TRUE(std::regex_match(item.key(), camel)) << "key \"" << item.key() << "\" in " << where;
         ExpectCamelCaseKeys(item.value(), where + "." + item.key());
      }
   } else if (j.is_array()) {
      // Elements share the suffix "[]", so a message names the array but not the index.
      for (const auto &item : j) {
         ExpectCamelCaseKeys(item, where + "[]");
      }
   }
}

bool
AnyLineHas(const nlohmann::json &lines, const std::string &part)
{
   for (const auto &line : lines) {
      // get() throws if an element is not a string, which fails the test: the log has to be a list
      // of plain strings.
      if (line.get<std::string>().find(part) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// One run of the tool and what its document must hold. The exit status decides which members
// count: `fields` is needed at 0, while the code, message and log members are read on failure.
struct Outcome {
   const char *name;
   std::vector<std::string> args;
   int exitStatus;
   const char *command;      // nullptr: a command line that does not parse
   const char *codeName;     // the plug-in's code on failure; nullptr: none (success, or the tool's own failure)
   // Compared only when codeName is set. Without one the document must hold null here, not the 0
   // that such rows carry.
   uint64_t code;            // its number
   std::string messagePart;  // of error.message
   std::string logPart;      // of a line of error.log; empty: no line asked for
   std::function<void(const nlohmann::json &)> fields;  // the command's own, on success
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of the bytes of the struct.
void
PrintTo(const Outcome &c, std::ostream *os)
{
   *os << c.name;
}

class JsonOutputTest : public ::testing::TestWithParam<Outcome> {
protected:
   // GoogleTest runs this before every row, so each row starts with an appliance object and files
   // of its own. The clone row and the dry run row can thus both name new.img as their
   // destination.
   void SetUp() override
   {
      ApplianceOptions options;
      options.exports = {"/vol1"};
      appliance_ = std::make_unique<Appliance>(options);
      // The stream is a temporary: it is closed, and the data flushed, at the end of the
      // statement, before the tool is started.
      std::ofstream(appliance_->Dir("/vol1") + "/src.img", std::ios::binary) << std::string(kFileSize, 'z');
      std::ofstream(appliance_->Dir("/vol1") + "/dst.img", std::ios::binary) << "taken";
      // Opening the stream is what creates the file. Nothing is written, so reserve has a file of
      // 0 bytes and must report sizeBytes 0.
      std::ofstream(appliance_->Dir("/vol1") + "/hole.img", std::ios::binary).flush();
   }

   std::unique_ptr<Appliance> appliance_;
};

TEST_P(JsonOutputTest, OneDocumentOnStandardOutput)
{
   const Outcome &c = GetParam();
   ToolRun run = RunTool(c.args);
   // Checked before parsing, so that a tool that stopped early is reported with both of its
   // outputs and not as a JSON error.
   ASSERT_EQ(run.status, c.exitStatus) << run.out << run.err;
   nlohmann::json doc;
   // parse() refuses anything after the first document: no second one, no text before or after.
   ASSERT_NO_THROW(doc = nlohmann::json::parse(run.out)) << "standard output:\n" << run.out;
   ASSERT_TRUE(doc.is_object()) << run.out;
   ExpectCamelCaseKeys(doc, "the document");

   // A default-built json value is null, so a command line that does not parse must still carry
   // the key, with null in it. at() throws on an absent key, so the lookups here also prove that
   // the frame is complete.
   EXPECT_EQ(doc.at("command"), c.command != nullptr ? nlohmann::json(c.command) : nlohmann::json()) << run.out;
   EXPECT_EQ(doc.at("exitStatus"), c.exitStatus);
   EXPECT_EQ(doc.at("ok"), c.exitStatus == 0);
   // Without a parsed command line, nothing is asked of the values of these three keys.
   if (c.command != nullptr) {
      EXPECT_EQ(doc.at("appliance"), "127.0.0.1");
      EXPECT_EQ(doc.at("mount"), kMount);
      EXPECT_TRUE(doc.at("export").is_string());
   }
   const nlohmann::json &error = doc.at("error");
   if (c.exitStatus == 0) {
      EXPECT_TRUE(error.is_null()) << run.out;
      // Calling an empty std::function throws std::bad_function_call; the assertion stops a
      // success row that forgot its checks with a readable message.
      ASSERT_TRUE(c.fields) << "a success checks the command's own fields";
      c.fields(doc);
      return;
   }
   ASSERT_TRUE(error.is_object()) << run.out;
   EXPECT_EQ(error.at("codeName"), c.codeName != nullptr ? nlohmann::json(c.codeName) : nlohmann::json()) << run.out;
   // For a clone onto an existing file both codeName and code must be null, since the refusal is
   // the tool's own.
   EXPECT_EQ(error.at("code"), c.codeName != nullptr ? nlohmann::json(c.code) : nlohmann::json()) << run.out;
   EXPECT_NE(error.at("message").get<std::string>().find(c.messagePart), std::string::npos) << run.out;
   ASSERT_TRUE(error.at("log").is_array()) << run.out;
   // An empty part would match any line, yet still fail on an empty log, so the check is skipped.
   // The log must be an array either way.
   if (!c.logPart.empty()) {
      EXPECT_TRUE(AnyLineHas(error.at("log"), c.logPart)) << c.logPart << " in:\n" << run.out;
   }
}

void
SupportsAll(const nlohmann::json &doc)
{
   for (const char *primitive : {"clone", "reserve", "statx"}) {
      EXPECT_EQ(doc.at("primitives").at(primitive).at("supported"), true) << primitive;
   }
}

void
FiguresOfSrc(const nlohmann::json &doc)
{
   EXPECT_EQ(doc.at("file"), kFile);
   EXPECT_EQ(doc.at("totalBytes"), kFileSize);
   // A lower bound, because the space allocated depends on the file system below the export and
   // may exceed the 3145728 bytes written.
   EXPECT_GE(doc.at("allocatedBytes").get<uint64_t>(), kFileSize);
   // The value is left open; only its type, a number without a sign, is fixed.
   EXPECT_TRUE(doc.at("uniqueBytes").is_number_unsigned());
   EXPECT_FALSE(doc.contains("allocedBytes"));
}

void
ClonedSrc(const nlohmann::json &doc)
{
   EXPECT_EQ(doc.at("src"), kFile);
   EXPECT_EQ(doc.at("dst"), kMount + "/new.img");
   EXPECT_EQ(doc.at("dryRun"), false);
   EXPECT_EQ(doc.at("sizeBytes"), kFileSize);
}

void
DoctorPassed(const nlohmann::json &doc)
{
   EXPECT_TRUE(doc.at("failedStep").is_null());
   // Without this an empty list would pass, as the loop below would check nothing.
   ASSERT_FALSE(doc.at("steps").empty());
   for (const auto &step : doc.at("steps")) {
      EXPECT_EQ(step.at("verdict"), "pass") << step.dump();
   }
}

void
QualifyPassed(const nlohmann::json &doc)
{
   EXPECT_EQ(doc.at("counts").at("fail"), 0);
   // 129 MiB is 135266304 bytes. Callers have to run qualify with --size 129M for this to hold.
   EXPECT_EQ(doc.at("sizeBytes"), 129u << 20);
   ASSERT_FALSE(doc.at("cases").empty());
   for (const auto &c : doc.at("cases")) {
      // Results other than "pass" are accepted as long as they are not "fail", in step with the
      // zero count above.
      EXPECT_NE(c.at("result"), "fail") << c.dump();
   }
}

// Rows with a codeName expect the plug-in's failure; failure rows without one expect the tool to
// fail by itself. The row for a plug-in that does not load spells out its arguments because
// --plugin comes first. The last row leaves out the file that statx needs, hence exit status 2 and
// a null command.
INSTANTIATE_TEST_SUITE_P(
   Commands, JsonOutputTest,
   ::testing::Values(
      Outcome{"SupportSucceeds", OnVol1({"support", "--json"}), 0, "support", nullptr, 0, "", "", SupportsAll},
      Outcome{"StatXSucceeds", OnVol1({"statx", "--json", kFile}), 0, "statx", nullptr, 0, "", "", FiguresOfSrc},
      Outcome{"ReserveSucceeds", OnVol1({"reserve", "--json", kMount + "/hole.img"}), 0, "reserve", nullptr, 0, "", "",
              [](const nlohmann::json &doc) {
                 EXPECT_EQ(doc.at("file"), kMount + "/hole.img");
                 EXPECT_EQ(doc.at("sizeBytes"), 0u);
              }},
      Outcome{"CloneSucceeds", OnVol1({"clone", "--json", kFile, kMount + "/new.img"}), 0, "clone", nullptr, 0, "", "",
              ClonedSrc},
      Outcome{"DryRunSucceeds", OnVol1({"clone", "--json", "--dry-run", kFile, kMount + "/new.img"}), 0, "clone",
              nullptr, 0, "", "",
              [](const nlohmann::json &doc) {
                 EXPECT_EQ(doc.at("dryRun"), true);
                 // A dry run must leave the key out altogether; a null or 0 would fail.
                 EXPECT_FALSE(doc.contains("sizeBytes"));
              }},
      Outcome{"DoctorSucceeds", OnVol1({"doctor", "--json"}), 0, "doctor", nullptr, 0, "", "", DoctorPassed},
      Outcome{"QualifySucceeds", OnVol1({"qualify", "--json", "--size", "129M"}), 0, "qualify", nullptr, 0, "", "",
              QualifyPassed},

      Outcome{"SupportOfAnUnknownExport", OnDataStore("/nope", {"support", "--json"}), 1, "support",
              "VIX_E_OBJECT_NOT_FOUND", 25, "session for", "could not mount /nope", nullptr},
      Outcome{"StatXOfAMissingFile", OnVol1({"statx", "--json", kMount + "/missing"}), 1, "statx",
              "VIX_E_FILE_NOT_FOUND", 4, "statx of " + kMount + "/missing",
              "request for stats of '" + kMount + "/missing'", nullptr},
      Outcome{"ReserveOfAMissingFile", OnVol1({"reserve", "--json", kMount + "/missing"}), 1, "reserve",
              "VIX_E_FILE_NOT_FOUND", 4, "reserve of " + kMount + "/missing", "", nullptr},
      // The tool refuses before the plug-in is asked: no code of the plug-in's, no log.
      Outcome{"CloneOntoAnExistingFile", OnVol1({"clone", "--json", kFile, kMount + "/dst.img"}), 1, "clone", nullptr,
              0, "dst.img exists: a clone does not overwrite it unless --force is given", "", nullptr},
      Outcome{"DoctorOfAnUnknownExport", OnDataStore("/nope", {"doctor", "--json", "--step-timeout", "2"}), 1, "doctor",
              nullptr, 0, "MNT of the export", "", nullptr},
      Outcome{"QualifyOfAnUnknownExport", OnDataStore("/nope", {"qualify", "--json"}), 1, "qualify", nullptr, 0,
              "qualify cannot run", "", nullptr},
      Outcome{"APluginThatDoesNotLoad",
              {"--plugin", ZANDONFS_TEST_PLAIN_FILE, "--appliance", "127.0.0.1", "--export", "/vol1", "--mount", kMount,
               "statx", "--json", kFile},
              1,
              "statx",
              nullptr,
              0,
              "invalid ELF header",
              "",
              nullptr},
      Outcome{"ACommandLineThatDoesNotParse", OnVol1({"statx", "--json"}), 2, nullptr, nullptr, 0, "file", "",
              nullptr}),
   zandonfs::test::CaseName<JsonOutputTest::ParamType>);

// Counts matches that do not overlap: "aa" is found twice in "aaaa". `part` must not be empty,
// because the search moves on by its length.
size_t
Occurrences(const std::string &text, const std::string &part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      count++;
   }
   return count;
}

/* With -v the plug-in's lines are on standard error as they come, and in the document; never twice on the error. */
TEST(JsonVerboseTest, ShowsEachLineOnceAndKeepsItForTheDocument)
{
   Appliance appliance;
   ToolRun run = RunTool(OnVol1({"-v", "statx", "--json", kMount + "/missing"}));
   ASSERT_EQ(run.status, 1) << run.err;
   const std::string line = "request for stats of '" + kMount + "/missing'";
   // Exactly one: a second would mean that the final error repeats a line already shown as it
   // came.
   EXPECT_EQ(Occurrences(run.err, line), 1u) << run.err;
   nlohmann::json doc = nlohmann::json::parse(run.out);
   EXPECT_TRUE(AnyLineHas(doc.at("error").at("log"), line)) << run.out;
}

/* qualify --json-file writes the document --json prints: the same frame, in a file, beside the text. */
TEST(QualifyJsonFileTest, HoldsTheDocumentBesideTheText)
{
   Appliance appliance;
   // The ".." puts the report next to the exported directory and not inside it.
   const std::string file = appliance.Dir("/vol1") + "/../report.json";
   ToolRun run = RunTool(OnVol1({"qualify", "--size", "129M", "--json-file", file}));
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   // The leading newline asks for a line that begins with "qualify: " after earlier output, not
   // for the word anywhere in the text.
   EXPECT_NE(run.out.find("\nqualify: "), std::string::npos) << "the text stays on standard output:\n" << run.out;
   std::ifstream in(file);
   // A file that was not written, or that holds more than one document, makes parse() throw and so
   // fails the test.
   nlohmann::json doc = nlohmann::json::parse(in);
   ExpectCamelCaseKeys(doc, "the file");
   EXPECT_EQ(doc.at("command"), "qualify");
   EXPECT_EQ(doc.at("ok"), true);
   EXPECT_EQ(doc.at("exitStatus"), 0);
   EXPECT_TRUE(doc.at("error").is_null());
   QualifyPassed(doc);
}

}  // namespace
}  // namespace zandonfs::host::test
