/*
 * zandonfs-host doctor end to end: against the reference appliance every step
 * passes; with one thing broken (the appliance stopped, the export missing,
 * the extension unavailable, rpcbind silent or refusing) the step that checks
 * it fails, within its bound, with the words that name the cause, and the
 * steps after it are not run.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appliance.h"
#include "case_name.h"
#include "loss.h"
#include "mount.h"
#include "nfs_prot.h"
#include "tool_runner.h"
#include "udp_relay.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;
using zandonfs::test::BlockedPort;
using zandonfs::test::Junk;
using zandonfs::test::RelayRule;
using zandonfs::test::UdpRelay;
namespace rpc = zandonfs::test::rpc;

// The same bound as kStepBoundMs, here in seconds as the text of the --step-timeout option. Change
// the two together, and with them the "1.50 s" that the PluginWaitsOnADroppedMount case expects in
// a message.
const char kStepTimeout[] = "1.5";
constexpr double kStepBoundMs = 1500;

// The ids in the order the tool reports them. Tests below also reach steps by position: 2 and 3
// are the registrations, 6 the servers, 7 the mount, 9 the plug-in's load and 10 its session. A
// step put in or taken out shifts those indexes too.
const std::vector<std::string> kStepIds = {"resolve",         "rpcbind",       "nfs-registered", "mount-registered",
                                           "nfs-null",        "support-probe", "servers",        "mount",
                                           "root-xlookup",    "plugin-load",   "start-session",  "support-clone",
                                           "support-reserve", "support-statx"};

std::vector<std::string>
Doctor(const std::string &appliance, const std::string &exportPath, std::vector<std::string> more)
{
   // The datastore options come before the word doctor and the options of the command after it.
   // What is passed in more is appended last, so it can hold only options of doctor itself, such
   // as --json.
   std::vector<std::string> args = {"--appliance", appliance, "--export",       exportPath,  "--mount",
                                    "/mnt/ds1",    "doctor",  "--step-timeout", kStepTimeout};
   args.insert(args.end(), more.begin(), more.end());
   return args;
}

TEST(DoctorTest, EveryStepPassesAgainstTheReferenceAppliance)
{
   Appliance appliance;
   ToolRun run = RunTool(Doctor("127.0.0.1", "/vol1", {"--json"}));
   // An assertion that ends the test: after a failed run the output may not be JSON, and parsing
   // it would hide the tool's own message.
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   nlohmann::json report = nlohmann::json::parse(run.out);
   EXPECT_TRUE(report.at("ok").get<bool>());
   EXPECT_TRUE(report.at("failedStep").is_null());
   // The loop and the fixed indexes further down rely on this count, so a report of another length
   // stops the test here.
   ASSERT_EQ(report.at("steps").size(), kStepIds.size()) << run.out;
   for (size_t i = 0; i < kStepIds.size(); i++) {
      const auto &step = report.at("steps").at(i);
      EXPECT_EQ(step.at("step"), kStepIds[i]);
      EXPECT_EQ(step.at("verdict"), "pass") << step.dump();
   }
   // The appliance serves NFS and MOUNT on one UDP port, so both registration steps and both of
   // its entries in the servers step name the same number.
   const std::string port = std::to_string(appliance.Port());
   EXPECT_EQ(report["steps"][2]["detail"], "UDP port " + port);
   EXPECT_EQ(report["steps"][3]["detail"], "UDP port " + port);
   EXPECT_EQ(report["steps"][6]["detail"], "the appliance (UDP port " + port + "): (owner superuser) NFS v2 udp " +
                                              port + ", MOUNT v1 udp " + port +
                                              "; no other server; not registered: NFS v3, NFS v4, MOUNT v3");
   // Step 10 is start-session, whose log holds the plug-in's lines in the order they came. The
   // first is compared whole, with the blank that ends it.
   auto log = report["steps"][10]["log"].get<std::vector<std::string>>();
   ASSERT_FALSE(log.empty());
   EXPECT_EQ(log.front(), "ZandolinNasPlugin: session request for 127.0.0.1 /vol1 /mnt/ds1 NFS 3 ");
}

TEST(DoctorTest, TheTableNamesEveryStepAndItsVerdict)
{
   Appliance appliance;
   ToolRun run = RunTool(Doctor("127.0.0.1", "/vol1", {}));
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   EXPECT_NE(run.out.find("MNT of the export"), std::string::npos) << run.out;
   EXPECT_NE(run.out.find("ZandolinNasPlugin: Checking support status"), std::string::npos) << run.out;
   // The newlines on both sides make this match a whole line, not a part of a longer one.
   EXPECT_NE(run.out.find("\ndoctor: every step passed\n"), std::string::npos) << run.out;
   EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

/* ---- one thing broken: the step that checks it fails ---- */

struct Broken {
   const char *name;
   // Handed to the appliance as they are. A rule such as mnt=status=13 hits the tool's own MNT and
   // fails the mount step; with #2, as in mnt#2=drop, that step passes and the plug-in's MNT in
   // start-session is the one that fails.
   std::vector<std::string> faults;  // the appliance's fault rules
   bool stopAppliance = false;
   // Empty means that port 111 is left alone and the case needs no firewall rule.
   std::optional<BlockedPort::Mode> rpcbindPort;  // an nftables rule on port 111
   std::string exportPath = "/vol1";
   std::string appliance = "127.0.0.1";
   // One of kStepIds. The steps before it must pass and those after it must be notRun.
   std::string step;                // the step that fails
   // Each of these must occur somewhere in the three texts joined together; which of the three
   // holds it is not checked.
   std::vector<std::string> words;  // in its detail, cause and check
   // The last member, so a case that leaves it out of its initializer gets false and no lower
   // limit on the step's time.
   bool waitsOutTheBound = false;   // the failing step ends at its bound (a silent peer)
};

class DoctorFailureTest : public ::testing::TestWithParam<Broken> {};

TEST_P(DoctorFailureTest, TheRightStepFailsWithItsCause)
{
   const Broken &c = GetParam();
   // Asked before the appliance starts, and just for the cases with a port rule, so the other
   // cases run on machines where such a rule cannot be set.
   if (c.rpcbindPort) {
      ZANDONFS_SKIP_WITHOUT_LOSS();
   }
   ApplianceOptions options;
   options.faults = c.faults;
   // Held by pointer so that a case can stop it in the middle of the test. It is started and then
   // destroyed, while rpcbind stays up: the rpcbind step still passes and nfs-registered is the
   // one that fails.
   auto appliance = std::make_unique<Appliance>(options);
   if (c.stopAppliance) {
      appliance.reset();
   }
   // Declared after the appliance and filled once that has started. Destruction runs in reverse,
   // so the rule on port 111 is gone before the appliance is stopped.
   std::optional<BlockedPort> blocked;
   if (c.rpcbindPort) {
      blocked.emplace(111, *c.rpcbindPort);
   }
   ToolRun run = RunTool(Doctor(c.appliance, c.exportPath, {"--json"}));
   EXPECT_EQ(run.status, 1) << run.out << run.err;
   nlohmann::json report = nlohmann::json::parse(run.out);
   EXPECT_FALSE(report.at("ok").get<bool>());
   EXPECT_EQ(report.at("failedStep"), c.step) << run.out;
   // True until the failing step has been seen. With c.step "mount", the steps at 0 to 6 must say
   // pass, the one at 7 fail, and those at 8 to 13 notRun.
   bool before = true;
   for (const auto &step : report.at("steps")) {
      if (step.at("step") == c.step) {
         EXPECT_EQ(step.at("verdict"), "fail");
         // The separators keep an expected phrase from matching across the end of one text and the
         // start of the next.
         std::string text = step.at("detail").get<std::string>() + " / " + step.at("cause").get<std::string>() + " / " +
                            step.at("check").get<std::string>();
         for (const std::string &w : c.words) {
            EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
         }
         // At most 2500 ms: the bound of 1500 and a second of slack for a busy machine.
         EXPECT_LT(step.at("ms").get<double>(), kStepBoundMs + 1000) << "the step keeps to its bound";
         if (c.waitsOutTheBound) {
            // At least 1350 ms. A step that ended sooner would have given up on a peer that might
            // still have answered.
            EXPECT_GE(step.at("ms").get<double>(), kStepBoundMs * 0.9) << "a silent peer is given the whole bound";
         }
         before = false;
      } else {
         EXPECT_EQ(step.at("verdict"), before ? "pass" : "notRun") << step.dump();
      }
   }
   // If no id in the report equals c.step, the flag is still true here. This catches a misspelt or
   // renamed id, for which the loop alone would merely see passes.
   EXPECT_FALSE(before) << "no step " << c.step << " in " << run.out;
}

// The initializers are positional, in the order of the members of Broken. Some cases differ in one
// rule to tell two steps apart: with support and xlookup both unavailable the support-probe step
// fails first, while with xlookup alone the probe passes and root-xlookup fails.
INSTANTIATE_TEST_SUITE_P(
   Steps, DoctorFailureTest,
   ::testing::Values(
      Broken{"NameDoesNotResolve", {}, false, std::nullopt, "/vol1", "nas1.invalid", "resolve", {"does not resolve"}},
      Broken{"RpcbindSilent",
             {},
             false,
             BlockedPort::Drop,
             "/vol1",
             "127.0.0.1",
             "rpcbind",
             {"no answer from UDP port 111", "firewall"},
             true},
      Broken{"NothingListensOnRpcbindsPort",
             {},
             false,
             BlockedPort::Reject,
             "/vol1",
             "127.0.0.1",
             "rpcbind",
             {"nothing listens on UDP port 111", "rpcbind is not running"}},
      Broken{"ApplianceStopped",
             {},
             true,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "nfs-registered",
             {"program 100003 version 2", "not registered for UDP", "rpcinfo -T udp -p 127.0.0.1", "restart it"}},
      Broken{"NfsSilent",
             {"null=drop"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "nfs-null",
             {"no answer", "firewall"},
             true},
      Broken{"ExtensionUnavailable",
             {"support=unavail", "xlookup=unavail"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "support-probe",
             {"procedure 31 unavailable", "without the offload extension"}},
      Broken{"ExtendedLookupUnavailable",
             {"xlookup=unavail"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "root-xlookup",
             {"procedure 29 unavailable", "extended lookup"}},
      Broken{"ExportMissing",
             {},
             false,
             std::nullopt,
             "/nope",
             "127.0.0.1",
             "mount",
             {"MOUNT refused /nope", "no such file or directory (2)", "wrong export path", "exports /vol1"}},
      Broken{"ExportRefusedToThisHost",
             {"mnt=status=13"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "mount",
             {"permission denied (13)", "not exported to this host"}},
      Broken{"PluginCannotMount",
             {"mnt#2=status=NFSERR_NOENT"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "start-session",
             {"VIX_E_OBJECT_NOT_FOUND (25)", "could not mount the export"}},
      // The tool's own MNT is answered, the plug-in's is not: the plug-in's step ends at its bound.
      Broken{"PluginWaitsOnADroppedMount",
             {"mnt#2=drop"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "start-session",
             {"plug-in StartSession did not return within 1.50 s", "does not answer"},
             true},
      Broken{"SupportRefusedToThePlugin",
             {"support#3=unavail"},
             false,
             std::nullopt,
             "/vol1",
             "127.0.0.1",
             "support-clone",
             {"clone is not supported", "VIX_E_NOT_SUPPORTED (6)"}}),
   zandonfs::test::CaseName<DoctorFailureTest::ParamType>);

/*
 * The tool calls through the plug-in's own client, so it rides what the plug-in rides: a reply with the
 * call's xid that does not decode does not end the call (the real reply follows it), and a lost request or
 * reply is sent again in time.
 */
TEST(DoctorTest, ItsCallsRideJunkAndLossAsThePluginsDo)
{
   Appliance appliance;
   // Stands between the tool and the appliance's port, so requests and replies can be dropped or
   // preceded by junk, and are recorded for the checks at the end.
   UdpRelay relay(appliance.Port());
   Junk cutOff;
   cutOff.from = Junk::From::RelayPort;
   cutOff.kind = Junk::Kind::Truncated;
   // MNT meets two troubles, this junk ahead of the real reply and the lost reply of the third
   // rule, so the mount step passes only if the call outlives both.
   relay.AddRule(RelayRule::InjectBeforeRequest(rpc::kMountProgram, rpc::kMnt, cutOff));
   relay.AddRule(RelayRule::DropRequest(rpc::kNfsProgram, rpc::kSupport));
   relay.AddRule(RelayRule::DropReply(rpc::kMountProgram, rpc::kMnt));
   ToolRun run = RunTool(Doctor("127.0.0.1", "/vol1", {"--json"}));
   ASSERT_EQ(run.status, 0) << run.out << run.err << relay.Dump();
   nlohmann::json report = nlohmann::json::parse(run.out);
   EXPECT_TRUE(report.at("ok").get<bool>()) << run.out;
   // The tool is given an address and no port, so this count also shows that its calls did go
   // through the relay.
   EXPECT_EQ(relay.Injected(), 1U) << relay.Dump();
   const auto probes = relay.Events(zandonfs::test::Direction::Request, rpc::kNfsProgram, rpc::kSupport);
   // The next line reads the first two events, so fewer than two must end the test here.
   ASSERT_GE(probes.size(), 2U) << relay.Dump();
   // An equal xid marks the second request as the same call sent again; a new call made after a
   // failure would carry another.
   EXPECT_EQ(probes[0].xid, probes[1].xid) << "the tool's lost probe is sent again\n" << relay.Dump();
}

TEST(DoctorTest, TheTableEndsWithTheFailingStepItsCauseAndWhatToCheck)
{
   Appliance appliance;
   ToolRun run = RunTool(Doctor("127.0.0.1", "/nope", {}));
   EXPECT_EQ(run.status, 1) << run.out << run.err;
   // Searched for as one string, so the order of the three lines, their indents and the line
   // breaks are checked along with the words.
   EXPECT_NE(run.out.find("doctor: step \"MNT of the export\" failed: MOUNT refused /nope: no such file or directory "
                          "(2)\n  usually: a wrong export path: the appliance has no such export\n  check:   the "
                          "export path; the appliance exports /vol1\n"),
             std::string::npos)
      << run.out;
}

TEST(DoctorTest, APluginThatDoesNotLoadFailsItsStep)
{
   Appliance appliance;
   // The arguments are written out because --plugin has to stand before the word doctor, where the
   // helper has no place for it. No step timeout is given, so the tool's default holds.
   ToolRun run = RunTool({"--plugin", ZANDONFS_TEST_PLAIN_FILE, "--appliance", "127.0.0.1", "--export", "/vol1",
                          "--mount", "/mnt/ds1", "doctor", "--json"});
   EXPECT_EQ(run.status, 1) << run.out << run.err;
   nlohmann::json report = nlohmann::json::parse(run.out);
   EXPECT_EQ(report.at("failedStep"), "plugin-load");
   // The words are the dynamic loader's own for a file that is no ELF object. Step 9 is
   // plugin-load; the network steps before it do not need the library.
   EXPECT_NE(report["steps"][9]["detail"].get<std::string>().find("invalid ELF header"), std::string::npos) << run.out;
}

/* ---- beside another server: an NFS v3/v4 server on the same machine's rpcbind ---- */

sockaddr_in
LocalRpcbind()
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(PMAPPORT);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return addr;
}

/* Registrations the test makes for another server, removed when it ends. */
class OtherServer {
public:
   // The port is in host byte order. The pair is remembered only after pmap_set succeeds, so the
   // destructor does not remove a registration that this object failed to make.
   void Set(u_long prog, u_long vers, int protocol, u_short port)
   {
      ASSERT_TRUE(pmap_set(prog, vers, protocol, port)) << prog << " " << vers;
      set_.emplace_back(prog, vers);
   }
   ~OtherServer()
   {
      for (const auto &[prog, vers] : set_) {
         // Takes no protocol: it removes the program and version for UDP and TCP alike.
         pmap_unset(prog, vers);
      }
   }

private:
   std::vector<std::pair<u_long, u_long>> set_;
};

// NFS v3, v4 and MOUNT v3 over TCP, as nfs-ganesha kept off UDP registers them: another server's (a TCP port is
// not the appliance's, even of the number of its UDP port), and nothing fails.
TEST(DoctorTest, SaysWhichServerHoldsEachProgram)
{
   Appliance appliance;
   OtherServer other;
   other.Set(NFS_PROGRAM, 3, IPPROTO_TCP, 2049);
   // The TCP port has the number of the appliance's UDP port on purpose: a tool that compared port
   // numbers alone would count this server as the appliance.
   other.Set(NFS_PROGRAM, 4, IPPROTO_TCP, static_cast<u_short>(appliance.Port()));
   other.Set(MOUNTPROG, 3, IPPROTO_TCP, 20048);
   ToolRun run = RunTool(Doctor("127.0.0.1", "/vol1", {"--json"}));
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   nlohmann::json report = nlohmann::json::parse(run.out);
   const std::string port = std::to_string(appliance.Port());
   EXPECT_EQ(report["steps"][6]["detail"],
             "the appliance (UDP port " + port + "): (owner superuser) NFS v2 udp " + port + ", MOUNT v1 udp " + port +
                "; another server: (owner superuser) NFS v3 tcp 2049, NFS v4 tcp " + port + ", MOUNT v3 tcp 20048");
   int others = 0;
   for (const auto &e : report.at("servers")) {
      // Both the transport and the port must match, as in the tool's own rule.
      const bool ours = e.at("netid") == "udp" && e.at("port") == appliance.Port();
      EXPECT_EQ(e.at("server"), ours ? "appliance" : "other") << e.dump();
      others += ours ? 0 : 1;
   }
   // The three registrations made above, and nothing else, belong to the other server.
   EXPECT_EQ(others, 3) << report.at("servers").dump();
}

// Another server took MOUNT v1 over UDP (rpcbind keeps one registration, the last one set): its MNT answers, with
// a handle the appliance's NFS does not know. The MOUNT step fails with that cause, not a later step with a puzzle.
TEST(DoctorTest, AMountV1OfAnotherServerFailsTheMountStep)
{
   Appliance appliance;
   ApplianceOptions unregistered;
   // Unregistered, so that starting it leaves the first appliance's entries in rpcbind as they
   // are. Only its MOUNT port is then put in by hand.
   unregistered.extraArgs = {"--no-register"};
   Appliance another(unregistered);
   // Takes out the first appliance's MOUNT v1 so that the other port can take its place. Its NFS
   // v2 stays, so the tool gets MOUNT from one server and NFS from the other.
   pmap_unset(MOUNTPROG, MOUNTVERS);
   OtherServer other;
   other.Set(MOUNTPROG, MOUNTVERS, IPPROTO_UDP, static_cast<u_short>(another.Port()));
   ToolRun run = RunTool(Doctor("127.0.0.1", "/vol1", {"--json"}));
   EXPECT_EQ(run.status, 1) << run.out << run.err;
   nlohmann::json report = nlohmann::json::parse(run.out);
   ASSERT_EQ(report.at("failedStep"), "mount") << run.out;
   const auto &step = report["steps"][7];
   const std::string text = step.at("detail").get<std::string>() + " / " + step.at("cause").get<std::string>() + " / " +
                            step.at("check").get<std::string>();
   // The MOUNT port is the second appliance's and the NFS port the first one's, so a message that
   // swapped them would not match.
   std::string unknown = "MOUNT at UDP port " + std::to_string(another.Port());
   unknown += " gave a root handle for /vol1 that the NFS v2 at UDP port " + std::to_string(appliance.Port());
   unknown += " does not know: stale file handle (70)";
   for (const std::string &w :
        {unknown, std::string("the MOUNT v1 that answers over UDP is not the appliance's: another server holds it"),
         std::string("Enable_UDP = false"), std::string("restart the appliance"),
         std::string("Beside an NFS v3 or v4.1 server")}) {
      EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
   }
   const sockaddr_in rpcbind = LocalRpcbind();
   // pmap_getport takes a pointer to a non-const address and may change its port, so it is given a
   // copy.
   sockaddr_in copy = rpcbind;
   // Asked after the run: the tool reports the wrong registration but must not alter it.
   EXPECT_EQ(pmap_getport(&copy, MOUNTPROG, MOUNTVERS, IPPROTO_UDP), another.Port()) << "as the test set it";
}

}  // namespace
}  // namespace zandonfs::host::test
