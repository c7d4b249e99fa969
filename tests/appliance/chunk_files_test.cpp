// End-to-end tests of the files the appliance keeps open from one zero-fill
// chunk to the next: a chunk never writes into a file its handle no longer
// names (removed, or replaced by a rename), nor with the access another
// caller or an earlier mode gave, and a removed file's descriptor is not
// held on to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kOwner = 1000;
constexpr std::uint32_t kOther = 1001;
constexpr std::uint32_t kSize = 64 * 1024;

class ChunkFilesTest : public ApplianceTest {
protected:
   // /vol1/disk: kSize bytes of 'o', owned by kOwner, with `mode`.
   void MakeDisk(mode_t mode)
   {
      Start();
      WriteFile(Local("disk"), std::string(kSize, 'o'));
      ASSERT_EQ(::chown(Local("disk").c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(::chmod(Local("disk").c_str(), mode), 0);
      LookupResult disk = Walk("disk");
      ASSERT_EQ(disk.status, NFS_OK);
      disk_ = disk.file;
   }

   nfsstat ZeroChunk() { return Offload(Offload::ZeroFill, disk_, 0, Block(kSize, 0, "")); }

   nfsstat Remove(const char *name)
   {
      nfs_fh root = Root();
      diropargs d{root, const_cast<char *>(name)};
      nfsstat res{};
      EXPECT_EQ(nfsproc_remove_2(&d, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Rename(const char *from, const char *to)
   {
      nfs_fh root = Root();
      renameargs r{{root, const_cast<char *>(from)}, {root, const_cast<char *>(to)}};
      nfsstat res{};
      EXPECT_EQ(nfsproc_rename_2(&r, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Setattr(std::uint32_t mode, std::uint32_t size)
   {
      sattrargs s{};
      s.file = disk_;
      s.attributes = UnsetAttributes();
      s.attributes.mode = mode;
      s.attributes.size = size;
      attrstat res{};
      EXPECT_EQ(nfsproc_setattr_2(&s, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }

   // The appliance's descriptors of files that no name holds any more.
   std::vector<std::string> RemovedFilesHeld() const
   {
      std::vector<std::string> held;
      for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(appliance_->Pid()) + "/fd")) {
         std::error_code ec;
         const std::string target = fs::read_symlink(entry.path(), ec).string();
         if (!ec && target.find(" (deleted)") != std::string::npos) {
            held.push_back(target);
         }
      }
      return held;
   }

   nfs_fh disk_{};
};

// Between two chunks of the same handle, through the appliance: what changes, and the status the second chunk gets.
// The ...Locally ones behind the appliance's back, on its own file system.
enum class Change {
   RemovedAndCreatedAgain,
   ReplacedByRename,
   MadeReadOnly,
   Shortened,
   RemovedLocally,
   MadeReadOnlyLocally
};

struct ChangeCase {
   const char *name;
   Change change;
   nfsstat second;
};

void
PrintTo(const ChangeCase &c, std::ostream *os)
{
   *os << c.name;
}

class ChunkAfterChangeTest : public ChunkFilesTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
   void Apply(Change change)
   {
      switch (change) {
      case Change::RemovedAndCreatedAgain:
         nfs_->SetUnixCredentials(0, 0);  // the export's root directory is root's
         ASSERT_EQ(Remove("disk"), NFS_OK);
         WriteFile(Local("disk"), "new");
         break;
      case Change::ReplacedByRename:
         WriteFile(Local("other"), "new");
         nfs_->SetUnixCredentials(0, 0);
         ASSERT_EQ(Rename("other", "disk"), NFS_OK);
         break;
      case Change::MadeReadOnly:
         ASSERT_EQ(Setattr(0444, kUnset), NFS_OK);
         break;
      case Change::Shortened:
         ASSERT_EQ(Setattr(kUnset, kSize / 2), NFS_OK);
         break;
      case Change::RemovedLocally:
         ASSERT_EQ(::unlink(Local("disk").c_str()), 0);
         WriteFile(Local("disk"), "new");
         break;
      case Change::MadeReadOnlyLocally:
         ASSERT_EQ(::chmod(Local("disk").c_str(), 0444), 0);
         break;
      }
      nfs_->SetUnixCredentials(kOwner, kOwner);
   }
};

TEST_P(ChunkAfterChangeTest, TheSecondChunkActsOnTheFileTheHandleNamesNow)
{
   MakeDisk(0644);
   nfs_->SetUnixCredentials(kOwner, kOwner);
   ASSERT_EQ(ZeroChunk(), NFS_OK);
   // The first chunk's file, with data again, held here to see what the second chunk does to it.
   const int first = ::open(Local("disk").c_str(), O_RDWR);
   ASSERT_GE(first, 0);
   const std::string data(kSize, 'd');
   ASSERT_EQ(::pwrite(first, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

   Apply(GetParam().change);
   if (GetParam().change != Change::RemovedLocally) {
      // Its space goes at once, not when a later chunk or age closes it.
      EXPECT_EQ(RemovedFilesHeld(), std::vector<std::string>{}) << "a removed file is held open";
   }
   EXPECT_EQ(ZeroChunk(), GetParam().second);

   struct stat st {};
   ASSERT_EQ(::fstat(first, &st), 0);
   std::string now(static_cast<std::size_t>(st.st_size), '\0');
   EXPECT_EQ(::pread(first, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
   ::close(first);
   EXPECT_EQ(now, data.substr(0, now.size()))
      << "the second chunk wrote into a file it may not write or its handle no longer names";
   if (st.st_nlink == 0) {
      EXPECT_EQ(ReadFile(Local("disk")), "new") << "the file that took the name was written";
   }
}

INSTANTIATE_TEST_SUITE_P(
   Changes, ChunkAfterChangeTest,
   ::testing::Values(ChangeCase{"RemovedAndCreatedAgain", Change::RemovedAndCreatedAgain, NFSERR_STALE},
                     ChangeCase{"ReplacedByRename", Change::ReplacedByRename, NFSERR_STALE},
                     ChangeCase{"MadeReadOnly", Change::MadeReadOnly, NFSERR_ACCES},
                     ChangeCase{"Shortened", Change::Shortened, NFSERR_FBIG},
                     ChangeCase{"RemovedLocally", Change::RemovedLocally, NFSERR_STALE},
                     ChangeCase{"MadeReadOnlyLocally", Change::MadeReadOnlyLocally, NFSERR_ACCES}),
   [](const ::testing::TestParamInfo<ChangeCase> &p) { return std::string(p.param.name); });

// The owner's chunk leaves the file open; a caller who may not write it, asking next, is refused.
struct CallerCase {
   const char *name;
   std::uint32_t uid, gid;
   std::vector<std::uint32_t> groups;  // the first caller's; the second has none
};

void
PrintTo(const CallerCase &c, std::ostream *os)
{
   *os << c.name;
}

class ChunkCallersTest : public ChunkFilesTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(ChunkCallersTest, ACallerWhoMayNotWriteIsRefusedTheFileAnotherLeftOpen)
{
   MakeDisk(0664);  // kOwner's group may write it too
   const CallerCase &c = GetParam();
   nfs_->SetUnixCredentials(c.uid, c.gid, c.groups);
   ASSERT_EQ(ZeroChunk(), NFS_OK);
   const std::string data(kSize, 'd');
   WriteFile(Local("disk"), data);

   nfs_->SetUnixCredentials(kOther, kOther);
   EXPECT_EQ(ZeroChunk(), NFSERR_ACCES);
   EXPECT_TRUE(ReadFile(Local("disk")) == data) << "written by a caller who may not write it";
}

INSTANTIATE_TEST_SUITE_P(Callers, ChunkCallersTest,
                         ::testing::Values(CallerCase{"AnotherUser", kOwner, kOwner, {}},
                                           CallerCase{"TheSameUserWithTheWritersGroup", kOther, kOther, {kOwner}}),
                         [](const ::testing::TestParamInfo<CallerCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zandonfs::test
