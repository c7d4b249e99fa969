/*
 * MOUNT version 1 coders against bytes worked out by hand from RFC 1094
 * appendix A: the handle without a length word, the status union, paths and
 * the chained lists.
 */
#include "mount.h"
#include "xdr_golden.h"

namespace {

using zandonfs::test::Cat;
using zandonfs::test::Golden;
using zandonfs::test::Words;

char *
Str(const char *s)
{
   return const_cast<char *>(s);
}

const Words kHandle = {
   0xf0f1f2f3,  // fhandle[0..3]
   0xf4f5f6f7,  // fhandle[4..7]
   0xf8f9fafb,  // fhandle[8..11]
   0xfcfdfeff,  // fhandle[12..15]
   0x00000000,  // fhandle[16..19]
   0x00000000,  // fhandle[20..23]
   0x00000000,  // fhandle[24..27]
   0xdeadbeef,  // fhandle[28..31]
};

void
FillHandle(fhandle fh)
{
   for (int i = 0; i < 16; i++) {
      fh[i] = static_cast<char>(0xf0 + i);
   }
   memset(fh + 16, 0, 12);
   const unsigned char kTail[] = {0xde, 0xad, 0xbe, 0xef};
   memcpy(fh + 28, kTail, sizeof kTail);
}

const Golden<fhstatus> kFhstatusCases[] = {
   {"RefusedIsFourBytes",
    [](fhstatus &r) { r.fhs_status = 13; },
    {
       0x0000000d,  // fhs_status 13, no handle
    },
    [](const fhstatus &r) {
       fhandle zero{};
       EXPECT_EQ(0, memcmp(r.fhstatus_u.fhs_fhandle, zero, sizeof zero)) << "the handle was touched";
    }},
   {"MountedIs36Bytes",
    [](fhstatus &r) {
       r.fhs_status = 0;
       FillHandle(r.fhstatus_u.fhs_fhandle);
    },
    Cat({{
            0x00000000,  // fhs_status 0
         },
         kHandle}),
    [](const fhstatus &r) { EXPECT_EQ(static_cast<char>(0xef), r.fhstatus_u.fhs_fhandle[31]); }},
};
GOLDEN_SUITE(FhstatusWire, fhstatus, xdr_fhstatus, kFhstatusCases);

const Golden<dirpath> kDirpathCases[] = {
   {"FiveBytesThreeFill",
    [](dirpath &p) { p = Str("/vol1"); },
    {
       0x00000005,  // length
       0x2f766f6c,  // "/vol"
       0x31000000,  // "1" + 3 zeroes
    }},
};
GOLDEN_SUITE(DirpathWire, dirpath, xdr_dirpath, kDirpathCases);

const Golden<exports> kExportsCases[] = {
   {"TwoExportsOneGroup",
    [](exports &e) {
       static groupnode group = {Str("hostA"), nullptr};
       static exportnode second = {Str("/vol2"), nullptr, nullptr};
       static exportnode first = {Str("/v1"), &group, &second};
       e = &first;
    },
    {
       0x00000001,  // export present
       0x00000003,  //   ex_dir length
       0x2f763100,  //   "/v1" + 1 zero
       0x00000001,  //   ex_groups: group present
       0x00000005,  //     gr_name length
       0x686f7374,  //     "host"
       0x41000000,  //     "A" + 3 zeroes
       0x00000000,  //     gr_next absent
       0x00000001,  //   ex_next present
       0x00000005,  //     ex_dir length
       0x2f766f6c,  //     "/vol"
       0x32000000,  //     "2" + 3 zeroes
       0x00000000,  //     ex_groups absent
       0x00000000,  //     ex_next absent
    },
    [](const exports &e) {
       ASSERT_NE(nullptr, e);
       EXPECT_STREQ("/v1", e->ex_dir);
       ASSERT_NE(nullptr, e->ex_groups);
       EXPECT_STREQ("hostA", e->ex_groups->gr_name);
       ASSERT_NE(nullptr, e->ex_next);
       EXPECT_STREQ("/vol2", e->ex_next->ex_dir);
       EXPECT_EQ(nullptr, e->ex_next->ex_next);
    }},
   {"NoExports",
    [](exports &e) { e = nullptr; },
    {
       0x00000000,  // no export
    }},
};
GOLDEN_SUITE(ExportsWire, exports, xdr_exports, kExportsCases);

const Golden<mountlist> kMountlistCases[] = {
   {"OneMount",
    [](mountlist &m) {
       static mountbody body = {Str("host1"), Str("/vol1"), nullptr};
       m = &body;
    },
    {
       0x00000001,  // mount present
       0x00000005,  //   ml_hostname length
       0x686f7374,  //   "host"
       0x31000000,  //   "1" + 3 zeroes
       0x00000005,  //   ml_directory length
       0x2f766f6c,  //   "/vol"
       0x31000000,  //   "1" + 3 zeroes
       0x00000000,  //   ml_next absent
    }},
};
GOLDEN_SUITE(MountlistWire, mountlist, xdr_mountlist, kMountlistCases);

}  // namespace
