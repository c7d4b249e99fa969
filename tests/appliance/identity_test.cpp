// End-to-end tests of whom requests act as: each identity a client may send
// (root, a user with supplementary groups, AUTH_NONE, and those an export's
// --squash maps) against files and directories of known owners and modes.
// The file system's own checks decide, new files are the caller's, and a
// refusal leaves the files as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// Both ids differ from the 0 that owns the prepared files, so this caller is judged by the "other"
// permission bits, except in "shared", where membership of kSharedGroup lets the group bits count.
constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kGroup = 1000;
constexpr std::uint32_t kSharedGroup = 2000;  // may write /vol1/shared
// The owner expected of new files when a caller is mapped to the anonymous identity and the case
// gives no --anon-uid or --anon-gid.
constexpr std::uint32_t kNobody = 65534;

// What each case does, in this order: reading and writing root's 0600 file;
// creating in root's 0700 and 0755 directories, in one its group may write
// (0770, group 2000) and in a 01777 one; making root's file the user's; and
// setting 04755 on root's file; a hard link to the file it created in the
// 01777 one.
enum Op { kRead, kWrite, kCreateIn700, kCreateIn755, kCreateInShared, kCreateInOpen, kChown, kSetuid, kLink, kOps };
// Indexed by Op, as is IdentityCase::expected, so a new operation needs its entry at the same
// position in the enum, here and in each case's table.
const char *const kOpNames[kOps] = {
   "READ of 0600 root:root",     "WRITE of 0600 root:root",      "CREATE in 0700 root:root",
   "CREATE in 0755 root:root",   "CREATE in 0770 root:2000",     "CREATE in 01777 root:root",
   "SETATTR uid 1000 of root's", "SETATTR mode 04755 of root's", "LINK of its own file"};

// One caller and what it should get. The credentials and options shape SetUp, expected is compared
// operation by operation, and the owner ids are checked only after a CREATE that succeeds.
struct IdentityCase {
   const char *name;
   bool unixCredentials;  // AUTH_UNIX with the ids below; AUTH_NONE otherwise
   std::uint32_t uid, gid;
   // Supplementary groups; like uid and gid they are not sent when unixCredentials is false.
   std::vector<std::uint32_t> groups;
   // One element per command-line word, so a flag and its value are separate entries:
   // "--anon-uid", "4242".
   std::vector<std::string> options;  // the appliance's
   // Indexed by Op. An entry left out at the end would be zero, which is NFS_OK, and so would
   // silently expect success.
   std::array<nfsstat, kOps> expected;
   std::uint32_t ownerUid, ownerGid;  // of the files it creates
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of a dump of its bytes.
void
PrintTo(const IdentityCase &c, std::ostream *os)
{
   *os << c.name;
}

class IdentityTest : public ApplianceTest, public ::testing::WithParamInterface<IdentityCase> {
protected:
   // The files are made directly on disk by the test process, so their owners don't depend on the
   // identity under test. The credentials are switched only afterwards, and the root handle is
   // then fetched under them.
   void SetUp() override
   {
      ApplianceOptions options;
      options.extraArgs = GetParam().options;
      Start(options);
      Make("secret", 0600, 0, 0, false);
      Make("d700", 0700, 0, 0, true);
      Make("d755", 0755, 0, 0, true);
      Make("shared", 0770, 0, kSharedGroup, true);
      Make("open", 01777, 0, 0, true);
      if (GetParam().unixCredentials) {
         nfs_->SetUnixCredentials(GetParam().uid, GetParam().gid, GetParam().groups);
      } else {
         nfs_->SetNoCredentials();
      }
      root_ = Root();
   }

   // Needs a test process privileged enough to give files to uid 0 and to group 2000. A failed
   // ASSERT returns from this helper only; SetUp carries on, with the test already marked as
   // failed.
   void Make(const std::string &name, mode_t mode, uid_t uid, gid_t gid, bool dir)
   {
      const std::string path = Local(name);
      if (dir) {
         fs::create_directory(path);
      } else {
         WriteFile(path, "secret");
      }
      ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
      // An explicit chmod gives the exact bits whatever the umask took away at creation, and it
      // comes after chown, which may clear special bits.
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
   }

   // Looks the name up afresh under the case's identity. A failed lookup is recorded but still
   // returns the handle field, because ASSERT can't be used in a function that returns a value.
   nfs_fh Handle(const std::string &name)
   {
      LookupResult r = Lookup(root_, name);
      EXPECT_EQ(r.status, NFS_OK) << "LOOKUP needs no more than search permission on the root: " << name;
      return r.file;
   }

   nfsstat Read()
   {
      readargs args{};
      args.file = Handle("secret");
      args.count = 100;
      readres res{};
      EXPECT_EQ(nfsproc_read_2(&args, &res, Nfs()), RPC_SUCCESS);
      const nfsstat status = res.status;
      // Frees what decoding the reply allocated for the data; the status was copied out beforehand
      // so that res isn't needed afterwards.
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_readres), reinterpret_cast<char *>(&res));
      return status;
   }

   nfsstat Write()
   {
      writeargs args{};
      args.file = Handle("secret");
      char data[] = "SECRET";
      // Six bytes leave out the terminating NUL and match the length of "secret", so a write that
      // goes through shows as changed content, not as a changed size.
      args.data.data_len = 6;
      args.data.data_val = data;
      attrstat res{};
      EXPECT_EQ(nfsproc_write_2(&args, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }

   // A new file "new" in `dir`, whose owner must then be the case's.
   nfsstat CreateIn(const std::string &dir)
   {
      // Only a mode is asked for, no uid or gid, so the ownership checked below has to come from
      // the identity the request acts as.
      sattr attributes = UnsetAttributes();
      attributes.mode = 0644;
      LookupResult made = Create(Handle(dir), "new", attributes);
      const std::string path = Local(dir + "/new");
      if (made.status == NFS_OK) {
         const struct stat st = StatOf(path);
         EXPECT_EQ(st.st_uid, GetParam().ownerUid) << path;
         EXPECT_EQ(st.st_gid, GetParam().ownerGid) << path;
         // The reply must name the same owner as the file on disk, not the ids the client sent.
         EXPECT_EQ(made.attributes.uid, GetParam().ownerUid);
      } else {
         EXPECT_FALSE(fs::exists(path)) << "nothing is left of a refused CREATE";
      }
      return made.status;
   }

   nfsstat Setattr(const sattr &attributes)
   {
      sattrargs args{};
      args.file = Handle("secret");
      args.attributes = attributes;
      attrstat res{};
      EXPECT_EQ(nfsproc_setattr_2(&args, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }

   // Relies on kCreateInOpen having made "open/new" earlier in the same test, which is why kLink
   // comes after it in Op.
   nfsstat LinkOwn()
   {
      linkargs args{};
      args.from = Lookup(Handle("open"), "new").file;
      args.to.dir = Handle("open");
      args.to.name = const_cast<char *>("link");
      // The reply is a bare status. If the call itself fails, this may still read NFS_OK, and the
      // check on RPC_SUCCESS is what reports it.
      nfsstat res = NFS_OK;
      EXPECT_EQ(nfsproc_link_2(&args, &res, Nfs()), RPC_SUCCESS);
      if (res == NFS_OK) {
         // Equal inode numbers show a second name for the same file, not a copy.
         EXPECT_EQ(StatOf(Local("open/link")).st_ino, StatOf(Local("open/new")).st_ino);
      }
      return res;
   }

   nfsstat Run(Op op)
   {
      // Fresh for each operation, so the uid that kChown sets is not sent again with kSetuid's
      // mode.
      sattr s = UnsetAttributes();
      switch (op) {
      case kRead:
         return Read();
      case kWrite:
         return Write();
      case kCreateIn700:
         return CreateIn("d700");
      case kCreateIn755:
         return CreateIn("d755");
      case kCreateInShared:
         return CreateIn("shared");
      case kCreateInOpen:
         return CreateIn("open");
      case kChown:
         s.uid = kUser;
         return Setattr(s);
      case kSetuid:
         s.mode = 04755;
         return Setattr(s);
      case kLink:
         return LinkOwn();
      default:
         // No case expects this status, so an Op added without a branch above fails its
         // comparison.
         return NFSERR_IO;
      }
   }

   nfs_fh root_{};
};

TEST_P(IdentityTest, TheFileSystemDecides)
{
   const IdentityCase &c = GetParam();
   // The operations run in enum order on shared files, and later ones build on earlier ones.
   // EXPECT lets the rest run after a mismatch, and the name tells which one it was.
   for (int op = 0; op < kOps; ++op) {
      EXPECT_EQ(Run(static_cast<Op>(op)), c.expected[op]) << kOpNames[op];
   }
   // What was refused left root's file as it was.
   const struct stat secret = StatOf(Local("secret"));
   if (c.expected[kWrite] != NFS_OK) {
      EXPECT_EQ(ReadFile(Local("secret")), "secret");
   }
   if (c.expected[kSetuid] != NFS_OK) {
      // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a stray 04000 would show
      // as well as changed permissions.
      EXPECT_EQ(secret.st_mode & 07777, 0600u);
   }
   if (c.expected[kChown] != NFS_OK) {
      EXPECT_EQ(secret.st_uid, 0u);
   }
}

constexpr nfsstat kOk = NFS_OK;
// In the tables below this is refusal by permission bits, on reads, writes and creates; kPerm is
// for the changes of owner and mode, which a caller who doesn't own the file may not make.
constexpr nfsstat kAcces = NFSERR_ACCES;
constexpr nfsstat kPerm = NFSERR_PERM;

// The fifth result, CREATE in "shared", tells the mappings apart. SquashedRoot sends group 2000
// and keeps it, so it may create there although its files belong to 65534; AllSquashed sends the
// same group but loses it and gets kAcces. Only Root passes the first four, and the 01777
// directory is open to each caller.
INSTANTIATE_TEST_SUITE_P(
   Callers, IdentityTest,
   ::testing::Values(IdentityCase{"Root", true, 0, 0, {}, {}, {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk}, 0, 0},
                     IdentityCase{"UserWithGroups",
                                  true,
                                  kUser,
                                  kGroup,
                                  {kGroup, kSharedGroup},
                                  {},
                                  {kAcces, kAcces, kAcces, kAcces, kOk, kOk, kPerm, kPerm, kOk},
                                  kUser,
                                  kGroup},
                     IdentityCase{"UserWithoutTheGroup",
                                  true,
                                  kUser,
                                  kGroup,
                                  {kGroup},
                                  {},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  kUser,
                                  kGroup},
                     IdentityCase{"AuthNone",
                                  false,
                                  0,
                                  0,
                                  {},
                                  {},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  kNobody,
                                  kNobody},
                     IdentityCase{"AuthNoneWithAnonIds",
                                  false,
                                  0,
                                  0,
                                  {},
                                  {"--anon-uid", "4242", "--anon-gid", "4343"},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  4242,
                                  4343},
                     IdentityCase{"NobodyOnTheWire",  // 0xFFFFFFFF would leave setfsuid as it was: root
                                  true,
                                  0xFFFFFFFF,
                                  0xFFFFFFFF,
                                  {},
                                  {},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  kNobody,
                                  kNobody},
                     IdentityCase{"SquashedRoot",
                                  true,
                                  0,
                                  0,
                                  {0, kSharedGroup},
                                  {"--squash", "/vol1=root"},
                                  {kAcces, kAcces, kAcces, kAcces, kOk, kOk, kPerm, kPerm, kOk},
                                  kNobody,
                                  kNobody},
                     IdentityCase{"UserUnderRootSquash",
                                  true,
                                  kUser,
                                  kGroup,
                                  {kSharedGroup},
                                  {"--squash", "/vol1=root"},
                                  {kAcces, kAcces, kAcces, kAcces, kOk, kOk, kPerm, kPerm, kOk},
                                  kUser,
                                  kGroup},
                     IdentityCase{"AllSquashed",
                                  true,
                                  kUser,
                                  kGroup,
                                  {kSharedGroup},
                                  {"--squash", "/vol1=all"},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  kNobody,
                                  kNobody},
                     IdentityCase{"AllSquashedRootWithAnonIds",
                                  true,
                                  0,
                                  0,
                                  {},
                                  {"--squash", "/vol1=all", "--anon-uid", "4242", "--anon-gid", "4343"},
                                  {kAcces, kAcces, kAcces, kAcces, kAcces, kOk, kPerm, kPerm, kOk},
                                  4242,
                                  4343}),
   [](const auto &c) { return std::string(c.param.name); });

// The appliance's own work runs as the appliance: after a restart, the walk
// that finds the file of a handle it has not seen reads a directory the
// caller may search but not read, and the caller then reaches the file.
// Without a journal, whose describing of the request would walk first.
TEST_F(ApplianceTest, TheWalkForAnUnknownHandleRunsAsTheAppliance)
{
   ApplianceOptions options;
   options.stateFile = true;
   options.journal = false;
   Start(options);
   fs::create_directory(Local("d711"));
   WriteFile(Local("d711/f"), "f");
   // Others get only the search bit: uid 1000 can reach "f" by name but cannot list the directory.
   ASSERT_EQ(::chmod(Local("d711").c_str(), 0711), 0);
   nfs_->SetUnixCredentials(kUser, kGroup);
   LookupResult f = Lookup(Lookup(Root(), "d711").file, "f");
   ASSERT_EQ(f.status, NFS_OK) << "searching needs no read permission";

   Server().Restart();
   // Sent before any new lookup, so since the restart the test has given the appliance only the
   // old handle, not the path of "f".
   EXPECT_EQ(Getattr(f.file), NFS_OK);
   readdirargs rd{};
   // The counterpart check: the same caller is refused a listing of d711, so the GETATTR above
   // can't have succeeded through the caller's own right to read it.
   rd.dir = Lookup(Root(), "d711").file;
   rd.count = 1024;
   readdirres res{};
   ASSERT_EQ(nfsproc_readdir_2(&rd, &res, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(res.status, NFSERR_ACCES) << "the caller itself may not read the directory";
   clnt_freeres(Nfs(), reinterpret_cast<xdrproc_t>(xdr_readdirres), reinterpret_cast<char *>(&res));
}

}  // namespace
}  // namespace zandonfs::test
