/* File names against --mount, sizes and the clone lock's name: what the tool decides before any call. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "case_name.h"
#include "cli_numbers.h"
#include "clone_guard.h"
#include "hints.h"
#include "name_check.h"

namespace zandonfs::host {
namespace {

// A row with an `error` leaves the last two members empty, and they are not compared.
struct Name {
   const char *name;
   std::string file, mount;
   std::string error;     // "" when accepted
   std::string hostName;  // what the plug-in is given
   std::string relative;
};

class MountNameTest : public ::testing::TestWithParam<Name> {};

TEST_P(MountNameTest, IsCheckedLexically)
{
   MountedName out;
   // The whole message is compared, not a part of it. The third argument is the option's name,
   // which the expected messages quote.
   EXPECT_EQ(CheckUnderMount(GetParam().file, GetParam().mount, "--mount", out), GetParam().error);
   if (GetParam().error.empty()) {
      EXPECT_EQ(out.hostName, GetParam().hostName);
      EXPECT_EQ(out.relative, GetParam().relative);
   }
}

// The mount must match by whole components: /mnt/ds10 begins with the characters of /mnt/ds1 but
// lies outside it. Names are reduced first, so /mnt/ds1//vm/./old/../disk.img loses the empty part
// and the ".", "old/.." cancels out, and vm/disk.img remains. The mount point itself is accepted,
// with an empty relative name.
INSTANTIATE_TEST_SUITE_P(
   Names, MountNameTest,
   ::testing::Values(
      Name{"Plain", "/mnt/ds1/vm/disk.img", "/mnt/ds1", "", "/mnt/ds1/vm/disk.img", "vm/disk.img"},
      Name{"Outside", "/etc/passwd", "/mnt/ds1", "/etc/passwd is not under --mount /mnt/ds1", "", ""},
      Name{"Relative", "disk.img", "/mnt/ds1",
           "'disk.img' is a relative name: give the host path under --mount /mnt/ds1 (/mnt/ds1/disk.img)", "", ""},
      Name{"SiblingWithTheSamePrefix", "/mnt/ds10/disk.img", "/mnt/ds1",
           "/mnt/ds10/disk.img is not under --mount /mnt/ds1", "", ""},
      Name{"DotDotOutOfTheMount", "/mnt/ds1/../ds2/disk.img", "/mnt/ds1",
           "/mnt/ds1/../ds2/disk.img is not under --mount /mnt/ds1", "", ""},
      Name{"DotsAndDoubleSlashes", "/mnt/ds1//vm/./old/../disk.img", "/mnt/ds1", "", "/mnt/ds1/vm/disk.img",
           "vm/disk.img"},
      Name{"MountWithATrailingSlash", "/mnt/ds1/disk.img", "/mnt/ds1/", "", "/mnt/ds1/disk.img", "disk.img"},
      Name{"TheMountPointItself", "/mnt/ds1/", "/mnt/ds1", "", "/mnt/ds1", ""},
      Name{"RootMount", "/disk.img", "/", "", "/disk.img", "disk.img"},
      Name{"RelativeMount", "/mnt/ds1/disk.img", "mnt/ds1", "--mount mnt/ds1 is not an absolute path", "", ""}),
   zandonfs::test::CaseName<MountNameTest::ParamType>);

struct Size {
   const char *name;
   std::string text;
   // Not compared when an error is expected; those rows hold 0.
   uint64_t bytes;
   std::string error;  // a part of the message, "" when read
};

class SizeTest : public ::testing::TestWithParam<Size> {};

TEST_P(SizeTest, ReadsBinaryUnits)
{
   // No row expects 12345, so a parser that reports success without storing a result is noticed.
   uint64_t bytes = 12345;
   std::string why = ParseSize(GetParam().text, bytes);
   if (GetParam().error.empty()) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(bytes, GetParam().bytes);
   } else {
      EXPECT_NE(why.find(GetParam().error), std::string::npos) << why;
   }
}

INSTANTIATE_TEST_SUITE_P(
   Sizes, SizeTest,
   ::testing::Values(Size{"Bytes", "4096", 4096, ""}, Size{"Kilo", "64k", 65536, ""},
                     Size{"KibiWritten", "64KiB", 65536, ""}, Size{"Mega", "128M", 128ull << 20, ""},
                     Size{"Fraction", "1.5M", 1572864, ""}, Size{"FractionOfAKilo", "0.25k", 256, ""},
                     Size{"FractionOfATera", "1.125T", 1236950581248ull, ""},
                     Size{"TheLargest", "16777215.999999999T", 0, "not a whole number of bytes"},
                     Size{"AllOf64Bits", "18446744073709551615", UINT64_MAX, ""},
                     Size{"OneMoreThan64Bits", "18446744073709551616", 0, "too large"},
                     Size{"FractionNotWhole", "1.1k", 0, "not a whole number of bytes"},
                     Size{"Giga", "2G", 2ull << 30, ""}, Size{"Tera", "1T", 1ull << 40, ""},
                     Size{"ExplicitBytes", "10B", 10, ""}, Size{"Negative", "-1", 0, "-1 is negative"},
                     Size{"DecimalUnit", "10GB", 0, "ambiguous"}, Size{"UnknownUnit", "3x", 0, "unknown unit 'x'"},
                     Size{"Empty", "", 0, "is not a size"},
                     Size{"PartOfAByte", "0.5", 0, "not a whole number of bytes"},
                     Size{"TooLarge", "16777216T", 0, "too large"}, Size{"Words", "lots", 0, "is not a size"}),
   zandonfs::test::CaseName<SizeTest::ParamType>);

TEST(CloneLockTest, NameIsStableAndKeyedByEveryPart)
{
   const std::string name = CloneLock::FileName("127.0.0.1\n/vol1\nvm/disk.img");
   // The prefix is 15 characters long and 16 hash digits follow. The digits are taken from the
   // name itself, so this line checks the shape alone.
   EXPECT_EQ(name, "zandonfs-clone-" + name.substr(15, 16) + ".lock");
   EXPECT_EQ(name, CloneLock::FileName("127.0.0.1\n/vol1\nvm/disk.img"));
   EXPECT_NE(name, CloneLock::FileName("127.0.0.1\n/vol2\nvm/disk.img"));
   EXPECT_NE(name, CloneLock::FileName("127.0.0.2\n/vol1\nvm/disk.img"));
   EXPECT_NE(name, CloneLock::FileName("127.0.0.1\n/vol1\nvm/disk2.img"));
   // A literal name, because comparing two calls in one process would not show a hash that differs
   // between builds.
   EXPECT_EQ(CloneLock::FileName(""), "zandonfs-clone-cbf29ce484222325.lock") << "FNV-1a, the same in every build";
}

TEST(CloneLockTest, SecondHolderIsRefusedUntilTheFirstGoes)
{
   // The process id keeps two runs of this test at the same time from contending for one lock.
   const std::string key = "test\n/vol1\nlock-" + std::to_string(getpid());
   std::string path;
   {
      CloneLock first;
      ASSERT_EQ(first.Acquire(key), "");
      // Copied out, as `first` is gone by the time the file is removed below.
      path = first.Path();
      CloneLock second;  // another descriptor: flock excludes it as it would another process
      EXPECT_NE(second.Acquire(key).find("another zandonfs-host on this host is cloning onto this destination"),
                std::string::npos);
   }
   // Both earlier objects went out of scope above, so a lock that outlived its holder would show
   // up here.
   CloneLock third;
   EXPECT_EQ(third.Acquire(key), "") << "the lock went with the first holder";
   (void)unlink(path.c_str());
}

TEST(HintsTest, MountRefusalFromThePluginsLine)
{
   const std::vector<std::string> lines = {
      "ZandolinNasPlugin: could not mount /vol1 on host 127.0.0.1; status: (RPC=0 NFS=13).\n"};
   // The 13 is read from "NFS=13" in the line; 0 means that no refused mount was recognized. The
   // two checks below each change one input, the code and then the line, and expect 0.
   EXPECT_EQ(RefusedMountStatus(VIX_E_OBJECT_NOT_FOUND, lines), 13u);
   EXPECT_EQ(RefusedMountStatus(VIX_E_FAIL, lines), 0u) << "only the code a refused mount gives";
   EXPECT_EQ(RefusedMountStatus(VIX_E_OBJECT_NOT_FOUND, {"ZandolinNasPlugin: mounted /vol1 on host h \n"}), 0u);
   DataStore ds;
   ds.appliance = "nas1";
   ds.exportPath = "/vol1";
   ds.mount = "/mnt/ds1";
   const std::string text = MountRefusal(ds, 13);
   // rfind() with position 0 can match only at the start, so this reads "begins with".
   EXPECT_EQ(text.rfind("the appliance refused the mount of /vol1 (MOUNT answered permission denied (13))", 0), 0u)
      << text;
   EXPECT_NE(text.find("`zandonfs-host --appliance nas1 --export /vol1 --mount /mnt/ds1 doctor`"), std::string::npos)
      << text;
   // The hint about root must appear exactly when the test itself is not run as root, so the check
   // holds for either user.
   EXPECT_EQ(text.find("not running as root") != std::string::npos, geteuid() != 0) << text;
}

}  // namespace
}  // namespace zandonfs::host
