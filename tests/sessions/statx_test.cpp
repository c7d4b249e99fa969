/*
 * STATX end to end: the figures of files on the export's disk, what goes
 * out to the appliance for each kind of name, and counters left alone on
 * failure.
 */
#include "session_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace zandonfs::test {
namespace {

const uint64 kSentinel = 0xDEADBEEF;
const off_t kLargeSize = (5LL << 30) + 12345;  // beyond 32 bits: the size needs fileid's 16 bits

/* Files every case finds on the export. */
void
PopulateExport(const std::string &root)
{
   WriteFile(root + "/small", std::string(1000, 's'));
   // Sparse: a little data at both ends of a file of more than 4 GiB.
   WriteFile(root + "/large", std::string(70000, 'l'), 0, kLargeSize);
   WriteFile(root + "/large", std::string(5000, 'L'), kLargeSize - 5000);
   mkdir((root + "/a").c_str(), 0755);
   WriteFile(root + "/a/f", std::string(4097, 'f'));
}

struct StatCase {
   const char *name;
   std::string hostName;  // as the host names the file
   VixError expected;
   std::vector<std::string> lookups;  // the extended lookups the appliance receives, in order
   std::string onDisk;                // relative to the export: the figures are this file's ("" for zeros)
};

std::vector<StatCase>
StatCases()
{
   return {
      {"SmallFile", HostName("small"), VIX_OK, {"small"}, "small"},
      {"SparseFileBeyond4GiB", HostName("large"), VIX_OK, {"large"}, "large"},
      {"FileInADirectory", HostName("a/f"), VIX_OK, {"a", "f"}, "a/f"},
      {"DoubledAndTrailingSlashes", HostName("/a//f/"), VIX_OK, {"a", "f"}, "a/f"},
      {"Directory", HostName("a"), VIX_OK, {"a"}, "a"},
      // The export's root: no lookup at all, and the plug-in reports zeros for a path without components.
      {"MountPointItself", kLocalMount, VIX_OK, {}, ""},
      {"MountPointWithSlash", std::string(kLocalMount) + "/", VIX_OK, {}, ""},
      {"MissingFile", HostName("missing"), VIX_E_FILE_NOT_FOUND, {"missing"}, ""},
      {"MissingDirectory", HostName("nodir/f"), VIX_E_FILE_NOT_FOUND, {"nodir"}, ""},
      {"OutsideTheDatastore", "/mnt/other/small", VIX_E_INVALID_ARG, {}, ""},
      {"PrefixOfTheMountPoint", "/mnt/ds", VIX_E_INVALID_ARG, {}, ""},
      {"SiblingSharingThePrefix", "/mnt/ds10/small", VIX_E_INVALID_ARG, {}, ""},
      // 256 bytes cannot be encoded as an NFS name: the client refuses it before sending.
      {"ComponentOf256Bytes", HostName("a/" + std::string(256, 'n')), VIX_E_FAIL, {"a"}, ""},
   };
}

class StatXTest : public SessionTest, public ::testing::WithParamInterface<StatCase> {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      StartAppliance();
      PopulateExport(App().Dir("/vol1"));
      id_ = Open();
      ASSERT_NE(id_, 0u);
      LogRecorder::Clear();
      App().ClearJournal();
   }
   SessionID id_ = 0;
};

TEST_P(StatXTest, ReportsTheFiguresOfTheFileOnDisk)
{
   const StatCase &c = GetParam();
   PluginHost::StatX r = host_->Stat(id_, c.hostName, kSentinel);

   EXPECT_EQ(r.status, c.expected) << LogRecorder::Dump();
   EXPECT_EQ(LookupNames(), c.lookups) << JournalDump();
   EXPECT_EQ(App().Journal().size(), c.lookups.size()) << "STATX sends nothing but its lookups";
   auto logs = LogRecorder::Logs();
   ASSERT_FALSE(logs.empty());
   EXPECT_EQ(logs[0], "ZandolinNasPlugin: request for stats of '" + c.hostName + "' \n");
   if (c.expected != VIX_OK) {
      EXPECT_EQ(r.totalBytes, kSentinel);
      EXPECT_EQ(r.allocedBytes, kSentinel);
      EXPECT_EQ(r.uniqueBytes, kSentinel);
      return;
   }
   uint64 size = 0, alloced = 0;
   if (!c.onDisk.empty()) {
      struct stat st = StatOf(App().Dir("/vol1") + "/" + c.onDisk);
      size = static_cast<uint64>(st.st_size);
      alloced = static_cast<uint64>(st.st_blocks) * 512;
   }
   EXPECT_EQ(r.totalBytes, size);
   EXPECT_EQ(r.allocedBytes, alloced);
   EXPECT_EQ(r.uniqueBytes, alloced);
   // One pair of lines per lookup after the request line.
   EXPECT_EQ(logs.size(), 1 + 2 * c.lookups.size()) << LogRecorder::Dump();
}

INSTANTIATE_TEST_SUITE_P(Names, StatXTest, ::testing::ValuesIn(StatCases()),
                         [](const auto &tc) { return std::string(tc.param.name); });

class LargeFileTest : public StatXTest {};

TEST_F(LargeFileTest, TheSizeLineAndFigureCarryAllFortyEightBits)
{
   struct stat st = StatOf(App().Dir("/vol1") + "/large");
   EXPECT_GT(static_cast<uint64>(st.st_size), 0xFFFFFFFFull);
   EXPECT_LT(static_cast<uint64>(st.st_blocks) * 512, static_cast<uint64>(st.st_size)) << "the file is not sparse";
   PluginHost::StatX r = host_->Stat(id_, HostName("large"));
   ASSERT_EQ(r.status, VIX_OK);
   EXPECT_EQ(r.totalBytes, static_cast<uint64>(kLargeSize));
   std::vector<std::string> expected = {
      "ZandolinNasPlugin: request for stats of '" + HostName("large") + "' \n",
      "ZandolinNasPlugin: remote mount point:/vol1\n",
      "ZandolinNasPlugin: file size:" + std::to_string(kLargeSize) + "\n",
   };
   EXPECT_EQ(LogRecorder::Logs(), expected);
}

}  // namespace
}  // namespace zandonfs::test
