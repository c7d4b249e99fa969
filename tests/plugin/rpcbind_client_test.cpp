/*
 * The library's RPCBIND client against the rpcbind of this machine (a real
 * peer, private to the test): the calls are reached with dlsym and run on a
 * client handle made by the RPC library's own clnt_create.  Decoding the
 * replies into records with unsigned long fields also shows that the calls
 * use the library's own coders.
 */
#include "rpcb_prot.h"

#include <rpc/pmap_clnt.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "plugin_host.h"

namespace {

using zandonfs::test::PluginHost;

/* rpcbind's universal address over udp: any address or the loopback, port 111. */
bool
IsPortmapperAddress(const std::string &addr)
{
   return addr == "0.0.0.0.0.111" || addr == "127.0.0.1.0.111";
}

char *
Str(const char *s)
{
   return const_cast<char *>(s);
}

class RpcbindClient : public testing::Test {
protected:
   static void SetUpTestSuite() { host_ = new PluginHost(zandonfs::test::PluginPath(), RTLD_NOW | RTLD_LOCAL, false); }
   static void TearDownTestSuite()
   {
      delete host_;
      host_ = nullptr;
   }

   void SetUp() override
   {
      clnt_ = clnt_create("127.0.0.1", RPCBPROG, RPCBVERS4, "udp");
      ASSERT_NE(nullptr, clnt_) << clnt_spcreateerror("clnt_create");
   }
   void TearDown() override
   {
      if (clnt_ != nullptr) {
         clnt_destroy(clnt_);
      }
   }

   template <typename F>
   F *Call(const char *name)
   {
      void *fn = host_->Symbol(name);
      EXPECT_NE(nullptr, fn) << name;
      return reinterpret_cast<F *>(fn);
   }

   template <typename T>
   void Release(const char *coder, T *result)
   {
      xdr_free(reinterpret_cast<xdrproc_t>(host_->Symbol(coder)), reinterpret_cast<char *>(result));
   }

   /* The universal address of (prog, vers) over udp, as rpcbproc_getaddr_4 answers. */
   std::string GetAddr(unsigned long prog, unsigned long vers, char ***resultOut = nullptr)
   {
      rpcb query{};
      query.r_prog = prog;
      query.r_vers = vers;
      query.r_netid = Str("udp");
      query.r_addr = Str("");
      query.r_owner = Str("");
      char **result = Call<char **(rpcb *, CLIENT *)>("rpcbproc_getaddr_4")(&query, clnt_);
      if (resultOut != nullptr) {
         *resultOut = result;
      }
      if (result == nullptr || *result == nullptr) {
         ADD_FAILURE() << "rpcbproc_getaddr_4 failed";
         return "";
      }
      std::string addr = *result;
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char *>(result));
      EXPECT_EQ(nullptr, *result) << "xdr_free left the string";
      return addr;
   }

   static PluginHost *host_;
   CLIENT *clnt_ = nullptr;
};

PluginHost *RpcbindClient::host_ = nullptr;

TEST_F(RpcbindClient, GetaddrOfThePortmapperIsPort111)
{
   std::string addr = GetAddr(RPCBPROG, RPCBVERS4);
   EXPECT_TRUE(IsPortmapperAddress(addr)) << addr;
}

TEST_F(RpcbindClient, GetaddrReturnsTheSameRecordEachTime)
{
   char **first = nullptr, **second = nullptr;
   std::string a = GetAddr(RPCBPROG, RPCBVERS4, &first);
   std::string b = GetAddr(RPCBPROG, 3, &second);
   EXPECT_EQ(first, second);
   EXPECT_EQ(a, b);
}

TEST_F(RpcbindClient, GetaddrOfAnUnregisteredProgramIsEmpty)
{
   EXPECT_EQ("", GetAddr(0x3FFFFF17, 1));
}

TEST_F(RpcbindClient, GettimeIsTheClock)
{
   u_int *t = Call<u_int *(void *, CLIENT *)>("rpcbproc_gettime_4")(nullptr, clnt_);
   ASSERT_NE(nullptr, t);
   long long diff = static_cast<long long>(*t) - static_cast<long long>(time(nullptr));
   EXPECT_LE(llabs(diff), 60) << "rpcbind says " << *t;
}

TEST_F(RpcbindClient, DumpListsThePortmapper)
{
   rpcblist_ptr *list = Call<rpcblist_ptr *(void *, CLIENT *)>("rpcbproc_dump_4")(nullptr, clnt_);
   ASSERT_NE(nullptr, list);
   bool found = false;
   int entries = 0;
   for (rp__list *l = *list; l != nullptr; l = l->rpcb_next, entries++) {
      const rpcb &m = l->rpcb_map;
      ASSERT_NE(nullptr, m.r_netid);
      ASSERT_NE(nullptr, m.r_addr);
      // Every field in its own slot: no version number in the program's upper half.
      EXPECT_LE(m.r_prog, 0xFFFFFFFFul);
      if (m.r_prog == RPCBPROG) {
         EXPECT_GE(m.r_vers, 2ul);
         EXPECT_LE(m.r_vers, 4ul);
         found = found || (m.r_vers == RPCBVERS4 && strcmp(m.r_netid, "udp") == 0 && IsPortmapperAddress(m.r_addr));
      }
   }
   EXPECT_TRUE(found) << "no udp mapping of program 100000 version 4 among " << entries;
   Release("xdr_rpcblist_ptr", list);
   EXPECT_EQ(nullptr, *list);
}

// ---------------------------------------------------------------------------
// Symbol binding in both directions: hosts that link the RPC library and
// hosts that do not, loading the library locally and globally.  Each runs in
// its own process, against the same rpcbind.

struct BindingCase {
   const char *name;
   const char *host;
   const char *mode;
   bool linksRpcLibrary;
};

const BindingCase kBindingCases[] = {
   {"LinkedHostLocal", ZANDONFS_BIND_HOST_LINKED, "local", true},
   {"LinkedHostGlobal", ZANDONFS_BIND_HOST_LINKED, "global", true},
   {"UnlinkedHostLocal", ZANDONFS_BIND_HOST_UNLINKED, "local", false},
   {"UnlinkedHostGlobal", ZANDONFS_BIND_HOST_UNLINKED, "global", false},
};

/* A program registered over udp in three versions, version v on port 1024 + v; the hosts ask for version 2. */
const rpcprog_t kProbeProgram = 0x3FFFFF20;
const rpcvers_t kProbeVersions[] = {1, 2, 3};
const rpcvers_t kProbeVersion = 2;
const unsigned kProbePort = 1026;
const char kProbeAddressEnd[] = ".4.2";

class SymbolBinding : public testing::TestWithParam<BindingCase> {
protected:
   // Registering is allowed only with the rpcbind private to this test.
   static void SetUpTestSuite()
   {
      const char *isolated = getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing sets it
      isolated_ = isolated != nullptr && strcmp(isolated, "1") == 0;
      if (isolated_) {
         registered_ = true;
         for (rpcvers_t v : kProbeVersions) {
            registered_ = registered_ && pmap_set(kProbeProgram, v, IPPROTO_UDP, static_cast<u_short>(1024 + v));
         }
      }
   }
   static void TearDownTestSuite()
   {
      if (isolated_) {
         for (rpcvers_t v : kProbeVersions) {
            pmap_unset(kProbeProgram, v);
         }
      }
   }
   void SetUp() override
   {
      if (!isolated_) {
         GTEST_SKIP() << "needs an rpcbind of its own (run through ctest as root)";
      }
#ifdef ZANDONFS_SANITIZED
      if (!GetParam().linksRpcLibrary) {
         GTEST_SKIP() << "AddressSanitizer's XDR interceptors find the RPC library only when it is loaded at "
                         "start-up; a host that loads it later crashes in the interceptor itself";
      }
#endif
      ASSERT_TRUE(registered_) << "could not register the probe program";
   }

   static bool isolated_;
   static bool registered_;
};

bool SymbolBinding::isolated_ = false;
bool SymbolBinding::registered_ = false;

bool
EndsWith(const std::string &s, const std::string &suffix)
{
   return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST_P(SymbolBinding, EachLibraryKeepsItsOwnCoders)
{
   const BindingCase &c = GetParam();
   // Every word comes from the build, none from outside.
   // The full stack lets the suppression of the RPC library's own leak match.
   std::string command =
      std::string(
         "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=print_suppressions=0:suppressions='") +
      ZANDONFS_RPC_LIBRARY_SUPP + "' '" + c.host + "' '" + zandonfs::test::PluginPath() + "' " + c.mode + " " +
      std::to_string(kProbeProgram) + " " + std::to_string(kProbeVersion) + " 2>&1";
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(nullptr, pipe) << command;
   std::vector<std::string> lines;
   std::string output;
   char buf[512];
   while (fgets(buf, sizeof buf, pipe) != nullptr) {
      output += buf;
      std::string line = buf;
      lines.push_back(line.substr(0, line.find('\n')));
   }
   int status = pclose(pipe);
   ASSERT_TRUE(WIFEXITED(status)) << "the host died (status " << status << "):\n" << output;
   EXPECT_EQ(0, WEXITSTATUS(status)) << output;
   ASSERT_EQ(3u, lines.size()) << output;
   EXPECT_TRUE(IsPortmapperAddress(lines[0])) << "the plug-in's lookup of rpcbind:\n" << output;
   EXPECT_TRUE(EndsWith(lines[1], kProbeAddressEnd)) << "the plug-in's lookup of the probe program:\n" << output;
   EXPECT_EQ(std::to_string(kProbePort), lines[2]) << "the RPC library's own lookup found the wrong version:\n"
                                                   << output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, SymbolBinding, testing::ValuesIn(kBindingCases), zandonfs::test::CaseName<BindingCase>);

}  // namespace
