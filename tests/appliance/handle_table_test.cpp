// The appliance's table of where each handle's file is: it stays bounded
// whatever clients look up, keeps the files in use, and a handle it dropped
// still finds its file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports.h"

namespace zandonfs::appliance {
namespace {

class HandleTableTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char dirTemplate[] = "/tmp/zandonfs-handles-XXXXXX";
      ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
      dir_ = dirTemplate;
      std::filesystem::create_directory(dir_ + "/d");
      std::FILE *f = std::fopen((dir_ + "/d/f").c_str(), "w");
      ASSERT_NE(f, nullptr);
      (void)std::fclose(f);
      exports_ = std::make_unique<Exports>(std::vector<ExportArg>{{"/vol1", dir_, {}, false, {}}}, LazyClone::Off);
      table_ = std::make_unique<HandleTable>(*exports_, FreshHandleKey());
      UniqueFd fd(::open((dir_ + "/d/f").c_str(), O_PATH | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(StatFile(fd.get(), file_), 0);
   }
   void TearDown() override { std::filesystem::remove_all(dir_); }

   // Handles of `count` files that do not exist, as a client looking up many names would leave.
   void IssueOthers(std::size_t count, const Handle *inUse = nullptr)
   {
      FileStat other = file_;
      for (std::size_t i = 0; i < count; ++i) {
         other.st.st_ino = static_cast<ino_t>(1000000000 + i);
         table_->Issue(Node{0, "other" + std::to_string(i)}, other);
         if (inUse && i % 1000 == 0) {
            table_->Find(*inUse);
         }
      }
   }

   std::string dir_;
   std::unique_ptr<Exports> exports_;
   std::unique_ptr<HandleTable> table_;
   FileStat file_;
};

TEST_F(HandleTableTest, StaysBoundedAndFindsADroppedFileAgain)
{
   const Handle h = table_->Issue(Node{0, "d/f"}, file_);
   IssueOthers(3 * HandleTable::kGeneration);
   EXPECT_LE(table_->Remembered(), 2 * HandleTable::kGeneration);
   std::optional<Node> node = table_->Find(h);  // forgotten: found by walking the export
   ASSERT_TRUE(node);
   EXPECT_EQ(node->rel, "d/f");
}

TEST_F(HandleTableTest, KeepsTheFilesInUse)
{
   const Handle h = table_->Issue(Node{0, "d/f"}, file_);
   IssueOthers(3 * HandleTable::kGeneration, &h);
   // Moved behind the table's back: a table that still knows the handle gives
   // the path it saw (a walk would give the new one).
   std::filesystem::rename(dir_ + "/d/f", dir_ + "/d/g");
   std::optional<Node> node = table_->Find(h);
   ASSERT_TRUE(node);
   EXPECT_EQ(node->rel, "d/f");
   node = table_->Relocate(h);
   ASSERT_TRUE(node);
   EXPECT_EQ(node->rel, "d/g");
}

// Handles whose file is gone cost one walk each, then are known to be stale
// without one.  Past the bound the handle least recently asked for is
// forgotten, one at a time: one asked for again and again stays known, and so
// do the others but the oldest.
TEST_F(HandleTableTest, RemembersStaleHandlesAndForgetsTheLeastRecentlyAskedFor)
{
   constexpr std::size_t kMore = 100;
   std::vector<Handle> gone;
   FileStat other = file_;
   std::size_t found = 0;
   for (std::size_t i = 0; i < HandleTable::kStaleLimit + kMore; ++i) {
      other.st.st_ino = static_cast<ino_t>(2000000000 + i);
      gone.push_back(table_->Issue(Node{0, "gone" + std::to_string(i)}, other));
      found += table_->Relocate(gone.back()) ? 1 : 0;  // not where the table saw it: a walk, which finds nothing
      if (i % 1000 == 0) {
         found += table_->Find(gone.front()) ? 1 : 0;
      }
   }
   EXPECT_EQ(found, 0u);
   EXPECT_EQ(table_->RememberedStale(), HandleTable::kStaleLimit);
   Node node;
   using K = HandleTable::Knowledge;
   EXPECT_EQ(table_->Known(gone.front(), node), K::Stale) << "asked for again and again";
   EXPECT_EQ(table_->Known(gone[1], node), K::Unknown) << "the least recently asked for goes first";
   EXPECT_EQ(table_->Known(gone[kMore], node), K::Unknown);
   EXPECT_EQ(table_->Known(gone[kMore + 1], node), K::Stale) << "one at a time, not all at once";
   EXPECT_EQ(table_->Known(gone.back(), node), K::Stale);
   Handle forged = gone.back();
   forged[31] ^= 1;
   EXPECT_EQ(table_->Known(forged, node), K::Forged);
}

// A handle given out again (its file came back under the same inode and
// birth) is no longer stale.
TEST_F(HandleTableTest, AHandleGivenOutAgainIsNoLongerStale)
{
   FileStat other = file_;
   other.st.st_ino = static_cast<ino_t>(1999999999);
   const Handle h = table_->Issue(Node{0, "back"}, other);
   EXPECT_FALSE(table_->Relocate(h));
   Node node;
   EXPECT_EQ(table_->Known(h, node), HandleTable::Knowledge::Stale);
   table_->Issue(Node{0, "back"}, other);
   EXPECT_EQ(table_->Known(h, node), HandleTable::Knowledge::Known);
   EXPECT_EQ(node.rel, "back");
}

// A worker trusts what the receiving thread vouched for: that handle, of
// that table, and nothing else.
TEST_F(HandleTableTest, AVouchedHandleIsTrustedOnlyAsItWasAndByItsOwnTable)
{
   const Handle h = table_->Issue(Node{0, "d/f"}, file_);
   Node node;
   ASSERT_EQ(table_->Known(h, node), HandleTable::Knowledge::Known);
   const HandleTable::Vouched vouched = HandleTable::VouchedHere();
   const HandleTable otherKey(*exports_, FreshHandleKey());
   Handle forged = h;
   forged[31] ^= 1;
   std::thread worker([&] {
      HandleTable::TrustHere(vouched);
      Node found;
      EXPECT_EQ(table_->Known(h, found), HandleTable::Knowledge::Known);
      EXPECT_EQ(otherKey.Known(h, found), HandleTable::Knowledge::Forged) << "another key's table";
      HandleTable::TrustHere(vouched);
      EXPECT_EQ(table_->Known(forged, found), HandleTable::Knowledge::Forged) << "a handle one bit away";
   });
   worker.join();
}

}  // namespace
}  // namespace zandonfs::appliance
