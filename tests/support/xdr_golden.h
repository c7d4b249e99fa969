/*
 * Golden-byte checks of XDR coders: a record, the XDR words it must become
 * (written one word per line in the tests), and both directions.
 *
 * Include the protocol header the coder belongs to before this one.
 */
#ifndef ZANDONFS_TEST_XDR_GOLDEN_H
#define ZANDONFS_TEST_XDR_GOLDEN_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

namespace zandonfs::test {

using Words = std::vector<uint32_t>;

/* Concatenates word lists, so that a handle or attribute block is written once. */
inline Words
Cat(std::initializer_list<Words> parts)
{
   Words all;
   for (const Words &p : parts) {
      all.insert(all.end(), p.begin(), p.end());
   }
   return all;
}

inline std::vector<unsigned char>
BigEndian(const Words &words)
{
   std::vector<unsigned char> bytes;
   for (uint32_t w : words) {
      bytes.push_back(static_cast<unsigned char>(w >> 24));
      bytes.push_back(static_cast<unsigned char>(w >> 16));
      bytes.push_back(static_cast<unsigned char>(w >> 8));
      bytes.push_back(static_cast<unsigned char>(w));
   }
   return bytes;
}

/* Bytes as hexadecimal words, so that a mismatch shows which word differs. */
inline std::vector<std::string>
HexWords(const unsigned char *bytes, size_t n)
{
   std::vector<std::string> out;
   for (size_t i = 0; i < n; i += 4) {
      char word[16];
      uint32_t w = 0;
      for (size_t j = i; j < i + 4; j++) {
         w = (w << 8) | (j < n ? bytes[j] : 0);
      }
      (void)snprintf(word, sizeof word, "%08x", static_cast<unsigned>(w));  // eight digits fit
      out.push_back(word);
   }
   return out;
}

/* The library's call and free operations take coders of one untyped signature. */
template <typename T>
xdrproc_t
AsXdrProc(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(coder));
}

template <typename T>
struct Golden {
   const char *name;
   std::function<void(T &)> fill;              // the record to encode
   Words wire;                                 // what it must become
   std::function<void(const T &)> check = {};  // further checks on the decoded record
};

template <typename T>
bool
Encode(bool_t (*coder)(XDR *, T *), T &value, std::vector<unsigned char> *out, size_t room)
{
   std::vector<unsigned char> buf(room + 16);
   XDR xdrs;
   xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(room), XDR_ENCODE);
   bool ok = coder(&xdrs, &value) != 0;
   buf.resize(xdr_getpos(&xdrs));
   xdr_destroy(&xdrs);
   *out = buf;
   return ok;
}

template <typename T>
bool
Decode(bool_t (*coder)(XDR *, T *), const unsigned char *bytes, size_t n, T *value, size_t *consumed)
{
   // T may be a pointer typedef (exports); the coder allocates into a null one.
   memset(static_cast<void *>(value), 0, sizeof *value);  // NOLINT(bugprone-sizeof-expression)
   XDR xdrs;
   xdrmem_create(&xdrs, reinterpret_cast<char *>(const_cast<unsigned char *>(bytes)), static_cast<u_int>(n),
                 XDR_DECODE);
   bool ok = coder(&xdrs, value) != 0;
   *consumed = xdr_getpos(&xdrs);
   xdr_destroy(&xdrs);
   return ok;
}

template <typename T>
void
Release(bool_t (*coder)(XDR *, T *), T *value)
{
   xdr_free(AsXdrProc(coder), reinterpret_cast<char *>(value));
}

/*
 * Encodes the record and compares with the words; decodes the words, checks
 * that every byte was consumed and that the decoded record encodes to the
 * same words; and checks that the words without their last one do not decode.
 */
template <typename T>
void
ExpectGolden(bool_t (*coder)(XDR *, T *), const Golden<T> &c)
{
   const std::vector<unsigned char> wire = BigEndian(c.wire);
   T value;
   memset(static_cast<void *>(&value), 0, sizeof value);  // NOLINT(bugprone-sizeof-expression): see Decode
   c.fill(value);

   std::vector<unsigned char> encoded;
   ASSERT_TRUE(Encode(coder, value, &encoded, wire.size() + 64)) << "encoding failed";
   EXPECT_EQ(HexWords(encoded.data(), encoded.size()), HexWords(wire.data(), wire.size()));

   T decoded;
   size_t consumed = 0;
   ASSERT_TRUE(Decode(coder, wire.data(), wire.size(), &decoded, &consumed)) << "decoding failed";
   EXPECT_EQ(consumed, wire.size()) << "decoding left bytes unread";
   std::vector<unsigned char> again;
   EXPECT_TRUE(Encode(coder, decoded, &again, wire.size() + 64));
   EXPECT_EQ(HexWords(again.data(), again.size()), HexWords(wire.data(), wire.size()))
      << "the decoded record does not hold what the words say";
   if (c.check) {
      c.check(decoded);
   }
   Release(coder, &decoded);

   if (!wire.empty()) {
      T partial;
      EXPECT_FALSE(Decode(coder, wire.data(), wire.size() - 4, &partial, &consumed))
         << "decoding succeeded without the last word";
      Release(coder, &partial);
   }
}

}  // namespace zandonfs::test

/* One table of golden cases per message type: GOLDEN_SUITE(NfsFh, nfs_fh, xdr_nfs_fh, kNfsFhCases). */
#define GOLDEN_SUITE(Suite, Type, coderExpr, cases)                                                                    \
   class Suite : public testing::TestWithParam<zandonfs::test::Golden<Type>> {};                                       \
   TEST_P(Suite, EncodesToTheWordsAndDecodesThem)                                                                      \
   {                                                                                                                   \
      zandonfs::test::ExpectGolden<Type>((coderExpr), GetParam());                                                     \
   }                                                                                                                   \
   INSTANTIATE_TEST_SUITE_P(Wire, Suite, testing::ValuesIn(cases),                                                     \
                            zandonfs::test::CaseName<zandonfs::test::Golden<Type>>)

#endif
