// The MAC of the appliance's file handles against the published HMAC-SHA-256
// vectors (RFC 4231): short and long keys (a key longer than a block is
// hashed first), data of one block and of several.
#include <gtest/gtest.h>

#include <string>

#include "handle_key.h"

namespace zandonfs::appliance {
namespace {

// Runs each key and message of a table through HmacSha256Of and compares the digest, spelled out
// by Hex, with the expected text. One parameterized body serves the whole table, so another vector
// needs only another row. A separate test draws two keys and requires them to differ.
struct MacCase {
   const char *name;
   std::string key;
   std::string data;
   const char *mac;  // hex
};

std::string
Hex(const Digest &d)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char b : d) {
      // High four bits first, and two digits even for a small byte: 0x0b gives "0b", not "b".
      out += digits[b >> 4];
      out += digits[b & 0xF];
   }
   return out;
}

std::string
BytesFrom1To25()
{
   std::string key;
   // Appends the bytes 0x01 to 0x19, the 25-byte key of Case4.
   for (char c = 1; c <= 25; ++c) {
      key += c;
   }
   return key;
}

class MacTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacTest, MatchesTheRfc4231Vector)
{
   const MacCase &c = GetParam();
   // Read through unsigned char, '\xaa' is the byte 0xaa even where plain char is signed.
   const Digest mac = HmacSha256Of(reinterpret_cast<const unsigned char *>(c.key.data()), c.key.size(),
                                   reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size());
   // Hex returns a std::string, so this compares text, not pointers; the expected digits must be
   // lower case.
   EXPECT_EQ(Hex(mac), c.mac);
}

// SHA-256 works on 64-byte blocks: the 4-byte key of Case2 is padded, the 131-byte keys of Case6
// and Case7 are hashed first. Names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
   Rfc4231, MacTest,
   ::testing::Values(
      MacCase{"Case1", std::string(20, '\x0b'), "Hi There",
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      MacCase{"Case2", "Jefe", "what do ya want for nothing?",
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      MacCase{"Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
              "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      MacCase{"Case4", BytesFrom1To25(), std::string(50, '\xcd'),
              "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      MacCase{"Case6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      MacCase{"Case7", std::string(131, '\xaa'),
              "This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to be hashed before being used by the HMAC algorithm.",
              "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
   [](const auto &c) { return std::string(c.param.name); });

TEST(HandleKey, FreshKeysDiffer)
{
   // A constant key, or one kept between calls, would fail here.
   EXPECT_NE(FreshHandleKey(), FreshHandleKey());
}

}  // namespace
}  // namespace zandonfs::appliance
