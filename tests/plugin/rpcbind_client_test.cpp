/*
 * The library's RPCBIND client against the rpcbind of this machine (a real
 * peer, private to the test): the calls are reached with dlsym and run on a
 * client handle made by the RPC library's own clnt_create.  Decoding the
 * replies into records with unsigned long fields also shows that the calls
 * use the library's own coders.
 */
#include "rpcb_prot.h"

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "case_name.h"
#include "plugin_host.h"

namespace {

using zandonfs::test::PluginHost;

const char kAddressPattern[] = R"(^(0\.0\.0\.0|127\.0\.0\.1)\.0\.111$)";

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
   EXPECT_TRUE(std::regex_match(addr, std::regex(kAddressPattern))) << addr;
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
         found = found || (m.r_vers == RPCBVERS4 && strcmp(m.r_netid, "udp") == 0 &&
                           std::regex_match(m.r_addr, std::regex(kAddressPattern)));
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
};

const BindingCase kBindingCases[] = {
   {"LinkedHostLocal", ZANDONFS_BIND_HOST_LINKED, "local"},
   {"LinkedHostGlobal", ZANDONFS_BIND_HOST_LINKED, "global"},
   {"UnlinkedHostLocal", ZANDONFS_BIND_HOST_UNLINKED, "local"},
   {"UnlinkedHostGlobal", ZANDONFS_BIND_HOST_UNLINKED, "global"},
};

class SymbolBinding : public testing::TestWithParam<BindingCase> {};

TEST_P(SymbolBinding, EachLibraryKeepsItsOwnCoders)
{
   const BindingCase &c = GetParam();
   // Every word comes from the build, none from outside.
   std::string command =
      std::string("'") + c.host + "' '" + zandonfs::test::PluginPath() + "' " + c.mode + " 2>&1";
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(nullptr, pipe) << command;
   std::string output;
   char buf[512];
   while (fgets(buf, sizeof buf, pipe) != nullptr) {
      output += buf;
   }
   int status = pclose(pipe);
   ASSERT_TRUE(WIFEXITED(status)) << "the host died (status " << status << "):\n" << output;
   EXPECT_EQ(0, WEXITSTATUS(status)) << output;
   std::string firstLine = output.substr(0, output.find('\n'));
   EXPECT_TRUE(std::regex_match(firstLine, std::regex(kAddressPattern))) << output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, SymbolBinding, testing::ValuesIn(kBindingCases),
                         zandonfs::test::CaseName<BindingCase>);

}  // namespace
