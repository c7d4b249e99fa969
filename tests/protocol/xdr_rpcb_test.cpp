/*
 * RPCBIND coders of the built library, reached with dlsym as a host reaches
 * them, against bytes worked out by hand from RFC 1833.  In memory program
 * and version numbers are unsigned long (8 bytes on x86-64); on the wire
 * each is one 4-byte word.  The RPC library exports coders of the same names
 * with 4-byte fields: this executable links it, so the checks also show that
 * the library's symbols are its own.
 */
#include "rpcb_prot.h"
#include "xdr_golden.h"

#include <stddef.h>

#include <stdexcept>
#include <string>

#include "plugin_host.h"

namespace {

using zandonfs::test::Golden;
using zandonfs::test::PluginHost;

PluginHost &
Library()
{
   static PluginHost host(zandonfs::test::PluginPath(), RTLD_NOW | RTLD_LOCAL, false);
   return host;
}

template <typename T>
bool_t (*PluginCoder(const char *name))(XDR *, T *)
{
   void *fn = Library().Symbol(name);
   if (fn == nullptr) {
      throw std::runtime_error(std::string("the library has no ") + name);
   }
   return reinterpret_cast<bool_t (*)(XDR *, T *)>(fn);
}

char *
Str(const char *s)
{
   return const_cast<char *>(s);
}

TEST(RpcbLayout, UnsignedLongInMemory)
{
   EXPECT_EQ(2 * sizeof(unsigned long) + 3 * sizeof(char *), sizeof(rpcb));
   EXPECT_EQ(sizeof(unsigned long), offsetof(rpcb, r_vers));
}

TEST(RpcbLayout, CodersAreTheLibrarysOwn)
{
   void *rpcLibrary = dlopen("libtirpc.so.3", RTLD_NOW | RTLD_NOLOAD);
   ASSERT_NE(nullptr, rpcLibrary);
   for (const char *name : {"xdr_rpcb", "xdr_rpcblist_ptr", "xdr_netbuf", "xdr_rpcb_stat", "xdr_rpcb_entry"}) {
      void *theirs = dlsym(rpcLibrary, name);
      void *ours = Library().Symbol(name);
      ASSERT_NE(nullptr, ours) << name;
      EXPECT_NE(theirs, ours) << name << " resolves to the RPC library's coder";
   }
   dlclose(rpcLibrary);
}

const Golden<rpcb> kRpcbCases[] = {
   {"PortmapperOverUdp",
    [](rpcb &r) {
       r.r_prog = 100000;
       r.r_vers = 4;
       r.r_netid = Str("udp");
       r.r_addr = Str("0.0.0.0.0.111");
       r.r_owner = Str("superuser");
    },
    {
       0x000186a0,  // r_prog 100000
       0x00000004,  // r_vers 4
       0x00000003,  // r_netid length
       0x75647000,  // "udp" + 1 zero
       0x0000000d,  // r_addr length 13
       0x302e302e,  // "0.0."
       0x302e302e,  // "0.0."
       0x302e3131,  // "0.11"
       0x31000000,  // "1" + 3 zeroes
       0x00000009,  // r_owner length
       0x73757065,  // "supe"
       0x72757365,  // "ruse"
       0x72000000,  // "r" + 3 zeroes
    },
    [](const rpcb &r) {
       // With 4-byte fields the version would land in the upper half of r_prog.
       EXPECT_EQ(100000ul, r.r_prog);
       EXPECT_EQ(4ul, r.r_vers);
       EXPECT_STREQ("udp", r.r_netid);
       EXPECT_STREQ("superuser", r.r_owner);
    }},
   {"EmptyStrings",
    [](rpcb &r) {
       r.r_prog = 0xFFFFFFFFul;
       r.r_vers = 1;
       r.r_netid = r.r_addr = r.r_owner = Str("");
    },
    {
       0xffffffff,  // r_prog
       0x00000001,  // r_vers
       0x00000000,  // r_netid length 0
       0x00000000,  // r_addr length 0
       0x00000000,  // r_owner length 0
    }},
};
GOLDEN_SUITE(RpcbWire, rpcb, PluginCoder<rpcb>("xdr_rpcb"), kRpcbCases);

const Golden<rpcblist_ptr> kRpcblistCases[] = {
   {"TwoMappings",
    [](rpcblist_ptr &l) {
       static rp__list second = {{100003, 2, Str("udp"), Str("b"), Str("o")}, nullptr};
       static rp__list first = {{100000, 4, Str("udp"), Str("a"), Str("")}, &second};
       l = &first;
    },
    {
       0x00000001,  // mapping present
       0x000186a0,  //   r_prog 100000
       0x00000004,  //   r_vers 4
       0x00000003,  //   r_netid length
       0x75647000,  //   "udp" + 1 zero
       0x00000001,  //   r_addr length
       0x61000000,  //   "a" + 3 zeroes
       0x00000000,  //   r_owner length 0
       0x00000001,  //   rpcb_next present
       0x000186a3,  //     r_prog 100003
       0x00000002,  //     r_vers 2
       0x00000003,  //     r_netid length
       0x75647000,  //     "udp" + 1 zero
       0x00000001,  //     r_addr length
       0x62000000,  //     "b" + 3 zeroes
       0x00000001,  //     r_owner length
       0x6f000000,  //     "o" + 3 zeroes
       0x00000000,  //     rpcb_next absent
    },
    [](const rpcblist_ptr &l) {
       ASSERT_NE(nullptr, l);
       EXPECT_EQ(100000ul, l->rpcb_map.r_prog);
       ASSERT_NE(nullptr, l->rpcb_next);
       EXPECT_EQ(100003ul, l->rpcb_next->rpcb_map.r_prog);
       EXPECT_EQ(2ul, l->rpcb_next->rpcb_map.r_vers);
       EXPECT_EQ(nullptr, l->rpcb_next->rpcb_next);
    }},
};
GOLDEN_SUITE(RpcblistWire, rpcblist_ptr, PluginCoder<rpcblist_ptr>("xdr_rpcblist_ptr"), kRpcblistCases);

const Golden<netbuf> kNetbufCases[] = {
   {"MaxlenThenCountedBytes",
    [](netbuf &n) {
       n.maxlen = 16;
       n.buf.buf_len = 6;
       n.buf.buf_val = Str("\x7f\x00\x00\x01\x00\x6f");
    },
    {
       0x00000010,  // maxlen 16
       0x00000006,  // buf length
       0x7f000001,  // buf[0..3]
       0x006f0000,  // buf[4..5] + 2 zeroes
    }},
};
GOLDEN_SUITE(NetbufWire, netbuf, PluginCoder<netbuf>("xdr_netbuf"), kNetbufCases);

}  // namespace
