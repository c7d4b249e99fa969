/*
 * NFS version 2 coders against bytes worked out by hand from RFC 1094 and
 * RFC 4506: handles and cookies without length words, strings with zero fill,
 * result unions with and without body, chains, and the bounds.
 */
#include "mount.h"
#include "nfs_prot.h"
#include "xdr_golden.h"

namespace {

using zandonfs::test::Cat;
using zandonfs::test::Golden;
using zandonfs::test::Words;

// The record types hold plain char pointers, so a literal needs the cast. The result must not be
// written through or handed to xdr_free.
char *
Str(const char *s)
{
   return const_cast<char *>(s);
}

/* Handle bytes 00 01 02 ... 1f. */
void
FillHandle(nfs_fh &fh)
{
   for (int i = 0; i < NFS_FHSIZE; i++) {
      fh.data[i] = static_cast<char>(i);
   }
}

// The bytes set by FillHandle, read as big-endian words: bytes 4 to 7 give 0x04050607. The two
// must change together.
const Words kHandle = {
   0x00010203,  // data[0..3]
   0x04050607,  // data[4..7]
   0x08090a0b,  // data[8..11]
   0x0c0d0e0f,  // data[12..15]
   0x10111213,  // data[16..19]
   0x14151617,  // data[20..23]
   0x18191a1b,  // data[24..27]
   0x1c1d1e1f,  // data[28..31]
};

// Neighbouring fields get different values, so coding two of them in the wrong order changes the
// expected words in kAttr.
void
FillAttr(fattr &a)
{
   a.type = NFREG;
   // Octal: 0100000 marks a regular file and is 0x8000, 0644 is 0x1a4, together 0x81a4.
   a.mode = 0100644;
   a.nlink = 1;
   a.uid = 1000;
   a.gid = 100;
   a.size = 16;
   a.blocksize = 4096;
   a.rdev = 0;
   a.blocks = 32;
   a.fsid = 7;
   a.fileid = 0x00030001;
   a.atime = {0x5F5E1000, 1};
   a.mtime = {2, 3};
   a.ctime = {4, 5};
}

// Seventeen words, 68 bytes: eleven single fields and three times of two words each. With the
// status word and the 32-byte handle this makes the 104 bytes of a successful diropres.
const Words kAttr = {
   0x00000001,  // type NFREG
   0x000081a4,  // mode 0100644
   0x00000001,  // nlink
   0x000003e8,  // uid 1000
   0x00000064,  // gid 100
   0x00000010,  // size 16
   0x00001000,  // blocksize 4096
   0x00000000,  // rdev
   0x00000020,  // blocks 32
   0x00000007,  // fsid
   0x00030001,  // fileid
   0x5f5e1000,  // atime.seconds
   0x00000001,  // atime.useconds
   0x00000002,  // mtime.seconds
   0x00000003,  // mtime.useconds
   0x00000004,  // ctime.seconds
   0x00000005,  // ctime.useconds
};

// ---------------------------------------------------------------------------

const Golden<nfs_fh> kNfsFhCases[] = {
   {"ThirtyTwoBytesNoLength", FillHandle, kHandle},
};
GOLDEN_SUITE(NfsFhWire, nfs_fh, xdr_nfs_fh, kNfsFhCases);

/* nfscookie is an array type; the record wraps it so the table can hold one. */
struct Cookie {
   nfscookie c;
};
// An array parameter decays to a pointer to its element, so xdr_nfscookie does not take a pointer
// to the record. This adapter has the form of a coder for Cookie and passes the result on.
bool_t
CookieCoder(XDR *xdrs, Cookie *c)
{
   return xdr_nfscookie(xdrs, c->c);
}
const Golden<Cookie> kCookieCases[] = {
   {"FourBytesNoLength",
    [](Cookie &c) { memcpy(c.c, "\x01\x02\x03\x04", 4); },
    {
       0x01020304,  // cookie
    }},
};
GOLDEN_SUITE(NfsCookieWire, Cookie, CookieCoder, kCookieCases);

// Lengths 0, 3, 4 and 5 need 0, 1, 0 and 3 fill bytes to reach a multiple of four. The length word
// counts neither the fill nor the terminator.
const Golden<filename> kFilenameCases[] = {
   {"Empty",
    [](filename &f) { f = Str(""); },
    {
       0x00000000,  // length 0, no bytes
    }},
   {"ThreeBytesOneFill",
    [](filename &f) { f = Str("abc"); },
    {
       0x00000003,  // length
       0x61626300,  // "abc" + 1 zero
    }},
   {"FourBytesNoFill",
    [](filename &f) { f = Str("abcd"); },
    {
       0x00000004,  // length
       0x61626364,  // "abcd"
    }},
   {"FiveBytesThreeFill",
    [](filename &f) { f = Str("hello"); },
    {
       0x00000005,  // length
       0x68656c6c,  // "hell"
       0x6f000000,  // "o" + 3 zeroes
    }},
};
GOLDEN_SUITE(FilenameWire, filename, xdr_filename, kFilenameCases);

const Golden<diropargs> kDiropargsCases[] = {
   {"HandleThenName",
    [](diropargs &a) {
       FillHandle(a.dir);
       a.name = Str("vm1.img");
    },
    Cat({kHandle,
         {
            0x00000007,  // name length
            0x766d312e,  // "vm1."
            0x696d6700,  // "img" + 1 zero
         }})},
};
GOLDEN_SUITE(DiropargsWire, diropargs, xdr_diropargs, kDiropargsCases);

const Golden<diropres> kDiropresCases[] = {
   {"NoentIsFourBytes",
    [](diropres &r) { r.status = NFSERR_NOENT; },
    {
       0x00000002,  // status NFSERR_NOENT, no body
    },
    [](const diropres &r) {
       // This relies on the record having been zero before decoding; any byte written to the body
       // despite the error status then shows as a difference.
       diropokres zero{};
       EXPECT_EQ(0, memcmp(&r.diropres_u.diropres, &zero, sizeof zero)) << "the body was touched";
    }},
   {"OkIs104BytesHandleAndAttributes",
    [](diropres &r) {
       // The status selects the union's arm, so without NFS_OK the handle and attributes filled in
       // below would not be encoded.
       r.status = NFS_OK;
       FillHandle(r.diropres_u.diropres.file);
       FillAttr(r.diropres_u.diropres.attributes);
    },
    Cat({{
            0x00000000,  // status NFS_OK
         },
         kHandle,
         kAttr}),
    [](const diropres &r) {
       // fileid lies well inside the attributes and byte 31 ends the handle, so together they show
       // that both parts were decoded at the right positions.
       EXPECT_EQ(0x00030001u, r.diropres_u.diropres.attributes.fileid);
       EXPECT_EQ(static_cast<char>(0x1f), r.diropres_u.diropres.file.data[31]);
    }},
   {"UnknownStatusHasNoBody",
    [](diropres &r) { r.status = static_cast<nfsstat>(10); },
    {
       0x0000000a,  // status 10, outside the enumeration, no body
    },
    [](const diropres &r) { EXPECT_EQ(10, static_cast<int>(r.status)); }},
};
GOLDEN_SUITE(DiropresWire, diropres, xdr_diropres, kDiropresCases);

const Golden<attrstat> kAttrstatCases[] = {
   {"OkCarriesAttributes",
    [](attrstat &r) {
       r.status = NFS_OK;
       FillAttr(r.attrstat_u.attributes);
    },
    Cat({{
            0x00000000,  // status NFS_OK
         },
         kAttr})},
   {"StaleIsStatusOnly",
    [](attrstat &r) { r.status = NFSERR_STALE; },
    {
       0x00000046,  // status NFSERR_STALE (70)
    }},
};
GOLDEN_SUITE(AttrstatWire, attrstat, xdr_attrstat, kAttrstatCases);

const Golden<sattr> kSattrCases[] = {
   {"UnchangedFieldsAllOnes",
    [](sattr &s) {
       s.mode = 0644;
       // In NFS version 2 a field of all ones means "leave this attribute as it is". The coder
       // must pass the value through unchanged, in both words of each time as well.
       s.uid = s.gid = s.size = 0xFFFFFFFF;
       s.atime = {0xFFFFFFFF, 0xFFFFFFFF};
       s.mtime = {0xFFFFFFFF, 0xFFFFFFFF};
    },
    {
       0x000001a4,  // mode 0644
       0xffffffff,  // uid unchanged
       0xffffffff,  // gid unchanged
       0xffffffff,  // size unchanged
       0xffffffff,  // atime.seconds unchanged
       0xffffffff,  // atime.useconds unchanged
       0xffffffff,  // mtime.seconds unchanged
       0xffffffff,  // mtime.useconds unchanged
    }},
};
GOLDEN_SUITE(SattrWire, sattr, xdr_sattr, kSattrCases);

/* An 8192-byte block whose bytes count 0, 1, 2, ... modulo 256. */
char *
CountingBlock()
{
   // Static because data_val only stores the pointer, which has to stay valid after this function
   // and the lambda calling it have returned. Each call writes the same contents again, so sharing
   // the buffer does no harm.
   static char block[NFS_MAXDATA];
   for (int i = 0; i < NFS_MAXDATA; i++) {
      block[i] = static_cast<char>(i);
   }
   return block;
}

Words
CountingBlockWords()
{
   Words w;
   for (uint32_t i = 0; i < NFS_MAXDATA; i += 4) {
      // Packs four successive counts, the first in the top byte. At i = 252 this gives 0xfcfdfeff
      // and at i = 256 it starts over with 0x00010203. NFS_MAXDATA is a multiple of four, so the
      // block needs no fill.
      w.push_back(((i & 0xFF) << 24) | (((i + 1) & 0xFF) << 16) | (((i + 2) & 0xFF) << 8) | ((i + 3) & 0xFF));
   }
   return w;
}

// The fixed part is a 32-byte handle, three words and the data length, 48 bytes in all; with 8192
// bytes of data that makes 8240.
const Golden<writeargs> kWriteargsCases[] = {
   {"FullBlockIs8240Bytes",
    [](writeargs &a) {
       FillHandle(a.file);
       a.beginoffset = 0;
       a.offset = 2;
       a.totalcount = 0;
       a.data.data_len = NFS_MAXDATA;
       a.data.data_val = CountingBlock();
    },
    Cat({kHandle,
         {
            0x00000000,  // beginoffset
            0x00000002,  // offset (chunk index 2)
            0x00000000,  // totalcount
            0x00002000,  // data length 8192
         },
         CountingBlockWords()})},
   {"ShortDataIsFilled",
    [](writeargs &a) {
       FillHandle(a.file);
       // Three different values, so an exchange of beginoffset, offset and totalcount would show;
       // in the full block two of them are zero.
       a.beginoffset = 1;
       a.offset = 0x12345678;
       a.totalcount = 3;
       // data_len decides how much is sent, not a terminator, so opaque data may contain zero
       // bytes. Five bytes take eight on the wire, after a length word that still says 5.
       a.data.data_len = 5;
       a.data.data_val = Str("\x11\x22\x33\x44\x55");
    },
    Cat({kHandle,
         {
            0x00000001,  // beginoffset
            0x12345678,  // offset
            0x00000003,  // totalcount
            0x00000005,  // data length
            0x11223344,  // data[0..3]
            0x55000000,  // data[4] + 3 zeroes
         }})},
};
GOLDEN_SUITE(WriteargsWire, writeargs, xdr_writeargs, kWriteargsCases);

const Golden<readdirres> kReaddirresCases[] = {
   {"TwoEntryChain",
    [](readdirres &r) {
       // The entries are static because the record keeps pointers to them after the lambda
       // returns. The second one comes first in the code since the first needs its address. On the
       // wire a 1 precedes each entry and a 0 ends the chain, before eof.
       static entry second = {0x22, Str("b1.img"), {0, 0, 0, 2}, nullptr};
       static entry first = {0x11, Str("a"), {0, 0, 0, 1}, &second};
       r.status = NFS_OK;
       r.readdirres_u.reply.entries = &first;
       r.readdirres_u.reply.eof = TRUE;
    },
    {
       0x00000000,  // status NFS_OK
       0x00000001,  // entries present
       0x00000011,  //   fileid
       0x00000001,  //   name length
       0x61000000,  //   "a" + 3 zeroes
       0x00000001,  //   cookie
       0x00000001,  //   nextentry present
       0x00000022,  //     fileid
       0x00000006,  //     name length
       0x62312e69,  //     "b1.i"
       0x6d670000,  //     "mg" + 2 zeroes
       0x00000002,  //     cookie
       0x00000000,  //     nextentry absent
       0x00000001,  // eof TRUE
    },
    [](const readdirres &r) {
       const entry *e = r.readdirres_u.reply.entries;
       // These ASSERTs guard the dereferences that follow: a chain cut short is then reported as a
       // failure instead of crashing the test.
       ASSERT_NE(nullptr, e);
       EXPECT_STREQ("a", e->name);
       ASSERT_NE(nullptr, e->nextentry);
       EXPECT_STREQ("b1.img", e->nextentry->name);
       EXPECT_EQ(nullptr, e->nextentry->nextentry);
       EXPECT_TRUE(r.readdirres_u.reply.eof);
    }},
   {"EmptyDirectory",
    [](readdirres &r) {
       r.status = NFS_OK;
       // Entries is not set here, which counts on the record starting out zeroed. A null chain is
       // a single zero word, and eof still follows it.
       r.readdirres_u.reply.eof = TRUE;
    },
    {
       0x00000000,  // status NFS_OK
       0x00000000,  // entries absent
       0x00000001,  // eof TRUE
    }},
   {"NotdirIsStatusOnly",
    [](readdirres &r) { r.status = NFSERR_NOTDIR; },
    {
       0x00000014,  // status NFSERR_NOTDIR (20)
    }},
};
GOLDEN_SUITE(ReaddirresWire, readdirres, xdr_readdirres, kReaddirresCases);

const Golden<readlinkres> kReadlinkresCases[] = {
   {"OkCarriesPath",
    [](readlinkres &r) {
       r.status = NFS_OK;
       r.readlinkres_u.data = Str("/a/b");
    },
    {
       0x00000000,  // status NFS_OK
       0x00000004,  // path length
       0x2f612f62,  // "/a/b"
    }},
};
GOLDEN_SUITE(ReadlinkresWire, readlinkres, xdr_readlinkres, kReadlinkresCases);

const Golden<statfsres> kStatfsresCases[] = {
   {"OkCarriesFiveCounters",
    [](statfsres &r) {
       r.status = NFS_OK;
       // The initializers follow the order of the struct's members. All five values differ, so
       // counters in the wrong order would change the words.
       r.statfsres_u.reply = {8192, 4096, 1000, 500, 400};
    },
    {
       0x00000000,  // status NFS_OK
       0x00002000,  // tsize
       0x00001000,  // bsize
       0x000003e8,  // blocks
       0x000001f4,  // bfree
       0x00000190,  // bavail
    }},
};
GOLDEN_SUITE(StatfsresWire, statfsres, xdr_statfsres, kStatfsresCases);

// ---------------------------------------------------------------------------
// Bounds: the largest value encodes and decodes, one more byte fails both ways.

struct Bound {
   const char *name;
   // The largest length still accepted; the test also tries limit + 1.
   size_t limit;
   /* Encodes (or decodes) a value of n bytes; true when the coder accepted it. */
   bool (*encode)(size_t n);
   bool (*decode)(size_t n);
};

std::string
Filler(size_t n)
{
   return std::string(n, 'x');
}

/* The wire form of a string or opaque of n bytes 'x': length, bytes, fill. */
std::vector<unsigned char>
CountedBytes(size_t n)
{
   std::vector<unsigned char> b = zandonfs::test::BigEndian({static_cast<uint32_t>(n)});
   // Rounds the data up to a multiple of four after the 4-byte length: n = 255 gives 4 + 256 bytes
   // with one zero of fill, and n = 1025 gives 4 + 1028. The memset below covers just the n data
   // bytes, so the fill stays zero.
   b.resize(4 + (n + 3) / 4 * 4, 0);
   memset(b.data() + 4, 'x', n);
   return b;
}

template <typename T>
bool
EncodeString(bool_t (*coder)(XDR *, T *), size_t n)
{
   std::string s = Filler(n);
   // Points into s, which therefore has to live until the encoding is done. A std::string keeps a
   // terminator after its last character, which the string coder needs to find the length.
   T value = &s[0];
   std::vector<unsigned char> out;
   // The length word and the fill add at most 7 bytes, so n + 64 is ample room. A refusal then
   // comes from the coder's bound and not from a full buffer.
   return zandonfs::test::Encode(coder, value, &out, n + 64);
}

template <typename T>
bool
DecodeString(bool_t (*coder)(XDR *, T *), size_t n)
{
   // The message is complete even for a length over the limit, so a failed decode cannot be blamed
   // on missing input.
   std::vector<unsigned char> wire = CountedBytes(n);
   T value;
   size_t consumed;
   bool ok = zandonfs::test::Decode(coder, wire.data(), wire.size(), &value, &consumed);
   // Runs after a failed decode too, because a coder may have allocated memory before it gave up.
   // The outcome is already saved in ok.
   zandonfs::test::Release(coder, &value);
   return ok;
}

bool
EncodeWriteData(size_t n)
{
   std::vector<char> data(n, 'x');
   writeargs a{};
   a.data.data_len = static_cast<u_int>(n);
   // The record only borrows the vector's storage, so nothing here may free it through the record.
   a.data.data_val = data.data();
   std::vector<unsigned char> out;
   // The handle, three words, length and fill take at most 51 bytes beyond the data, so 128 spare
   // bytes leave the bound as the only reason to fail.
   return zandonfs::test::Encode(xdr_writeargs, a, &out, n + 128);
}

bool
DecodeWriteData(size_t n)
{
   // The three zero words stand for beginoffset, offset and totalcount. The counted data appended
   // below completes the message: 44 + 4 + 8192 = 8240 bytes at the limit, and 8244 for one byte
   // more, because of the fill.
   std::vector<unsigned char> wire = zandonfs::test::BigEndian(Cat({kHandle, {0, 0, 0}}));
   std::vector<unsigned char> data = CountedBytes(n);
   wire.insert(wire.end(), data.begin(), data.end());
   writeargs a;
   size_t consumed;
   bool ok = zandonfs::test::Decode(xdr_writeargs, wire.data(), wire.size(), &a, &consumed);
   zandonfs::test::Release(xdr_writeargs, &a);
   return ok;
}

// The table holds plain function pointers, so the lambdas that tie a coder to the string helpers
// must capture nothing. Both directions share one limit per row.
const Bound kBounds[] = {
   {"Filename", NFS_MAXNAMLEN, [](size_t n) { return EncodeString(xdr_filename, n); },
    [](size_t n) { return DecodeString(xdr_filename, n); }},
   {"Nfspath", NFS_MAXPATHLEN, [](size_t n) { return EncodeString(xdr_nfspath, n); },
    [](size_t n) { return DecodeString(xdr_nfspath, n); }},
   {"Dirpath", MNTPATHLEN, [](size_t n) { return EncodeString(xdr_dirpath, n); },
    [](size_t n) { return DecodeString(xdr_dirpath, n); }},
   {"MountName", MNTNAMLEN, [](size_t n) { return EncodeString(xdr_name, n); },
    [](size_t n) { return DecodeString(xdr_name, n); }},
   {"WriteData", NFS_MAXDATA, EncodeWriteData, DecodeWriteData},
};

class BoundTest : public testing::TestWithParam<Bound> {};

TEST_P(BoundTest, LimitPassesOneMoreFails)
{
   const Bound &b = GetParam();
   EXPECT_TRUE(b.encode(b.limit)) << b.limit << " bytes should encode";
   // Trying both the limit and its successor pins the bound exactly: a coder that is one too
   // strict fails the first check, one too generous fails this one.
   EXPECT_FALSE(b.encode(b.limit + 1)) << b.limit + 1 << " bytes should not encode";
   EXPECT_TRUE(b.decode(b.limit)) << b.limit << " bytes should decode";
   EXPECT_FALSE(b.decode(b.limit + 1)) << b.limit + 1 << " bytes should not decode";
}

INSTANTIATE_TEST_SUITE_P(Coders, BoundTest, testing::ValuesIn(kBounds), zandonfs::test::CaseName<Bound>);

// The bounds test takes its limits from the headers' constants, so a wrong constant used by the
// coder as well could pass there. The literals here catch that, and the sizes show that both
// handle types are exactly 32 bytes, without padding.
TEST(BoundValues, MatchTheProtocol)
{
   EXPECT_EQ(255, NFS_MAXNAMLEN);
   EXPECT_EQ(1024, NFS_MAXPATHLEN);
   EXPECT_EQ(8192, NFS_MAXDATA);
   EXPECT_EQ(1024, MNTPATHLEN);
   EXPECT_EQ(255, MNTNAMLEN);
   EXPECT_EQ(32u, sizeof(nfs_fh));
   EXPECT_EQ(32u, sizeof(fhandle));
}

}  // namespace
