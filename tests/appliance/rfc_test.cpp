// End-to-end tests of the appliance: MOUNT and the RFC 1094 procedures.
#include <algorithm>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// ---- MOUNT ----

TEST_F(ApplianceTest, MountGivesTheRootHandleAndRefusesUnknownPaths)
{
   // Two exports let the test show that their root handles differ and that EXPORT lists them in
   // the order given here.
   Start(WithExports({"/vol1", "/vol2"}));
   fhstatus one = MountExport("/vol1");
   fhstatus two = MountExport("/vol2");
   ASSERT_EQ(one.fhs_status, 0u);
   ASSERT_EQ(two.fhs_status, 0u);
   EXPECT_NE(std::memcmp(one.fhstatus_u.fhs_fhandle, two.fhstatus_u.fhs_fhandle, FHSIZE), 0);
   EXPECT_EQ(std::memcmp(one.fhstatus_u.fhs_fhandle, MountExport("/vol1").fhstatus_u.fhs_fhandle, FHSIZE), 0)
      << "a handle is stable while the appliance runs";
   // MNT answers with a Unix errno rather than an NFS status; 2 is ENOENT. The path /vol1/.. gets
   // it as well, so export names are matched as given and not resolved first.
   EXPECT_EQ(MountExport("/nope").fhs_status, 2u);
   EXPECT_EQ(MountExport("/vol1/..").fhs_status, 2u);

   exports list = nullptr;
   ASSERT_EQ(mountproc_export_1(nullptr, &list, Mnt()), RPC_SUCCESS);
   std::vector<std::string> dirs;
   for (exportnode *n = list; n; n = n->ex_next)
      dirs.push_back(n->ex_dir);
   EXPECT_EQ(dirs, (std::vector<std::string>{"/vol1", "/vol2"}));
   // The list was allocated while the reply was decoded and has to be released through the same
   // XDR routine. The names were copied into dirs before this, so nothing points into it any more.
   clnt_freeres(Mnt(), reinterpret_cast<xdrproc_t>(xdr_exports), reinterpret_cast<char *>(&list));

   mountlist mounts = nullptr;
   ASSERT_EQ(mountproc_dump_1(nullptr, &mounts, Mnt()), RPC_SUCCESS);
   int seen = 0;
   for (mountbody *m = mounts; m; m = m->ml_next) {
      EXPECT_STREQ(m->ml_hostname, "127.0.0.1");
      ++seen;
   }
   // Five MNT calls were made: /vol1 twice, /vol2 once and two refused paths. Two entries mean
   // that a repeated mount is listed once and a refused one not at all.
   EXPECT_EQ(seen, 2);
   clnt_freeres(Mnt(), reinterpret_cast<xdrproc_t>(xdr_mountlist), reinterpret_cast<char *>(&mounts));

   ASSERT_EQ(mountproc_umntall_1(nullptr, nullptr, Mnt()), RPC_SUCCESS);
   // XDR decoding fills whatever a non-null pointer already refers to, so the second DUMP starts
   // from null.
   mounts = nullptr;
   ASSERT_EQ(mountproc_dump_1(nullptr, &mounts, Mnt()), RPC_SUCCESS);
   EXPECT_EQ(mounts, nullptr);
}

// ---- NFS: the RFC procedures ----

TEST_F(ApplianceTest, LookupWalkCreateWriteAndReadBack)
{
   Start();
   // The tree is made directly in the exported directory, behind the appliance's back, so the walk
   // has to find it on disk.
   fs::create_directories(Local("a/b"));
   WriteFile(Local("a/b/f"), "hello");
   LookupResult f = Walk("a/b/f");
   ASSERT_EQ(f.status, NFS_OK);
   EXPECT_EQ(f.attributes.type, NFREG);
   EXPECT_EQ(f.attributes.size, 5u);

   LookupResult dir = Walk("a");
   // Mode, owner and group are given and the other fields stay unset. The first file is created
   // without these attributes, so only "owned" is checked for them.
   sattr attributes = UnsetAttributes();
   attributes.mode = 0640;
   attributes.uid = 1234;
   attributes.gid = 4321;
   LookupResult created = Create(dir.file, "new");
   ASSERT_EQ(created.status, NFS_OK);
   LookupResult again = Create(dir.file, "owned", attributes);
   ASSERT_EQ(again.status, NFS_OK);
   struct stat st {};
   ASSERT_EQ(::stat(Local("a/owned").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   EXPECT_EQ(st.st_uid, 1234u);
   EXPECT_EQ(st.st_gid, 4321u);
   // A second CREATE of the same name reports the clash instead of emptying or reusing the file.
   EXPECT_EQ(Create(dir.file, "new").status, NFSERR_EXIST);

   std::string text = "written through NFS";
   writeargs w{};
   w.file = created.file;
   // The file is empty, so writing the 19 bytes of text at offset 3 leaves a gap of three bytes in
   // front and gives a size of 22.
   w.offset = 3;
   w.data.data_len = static_cast<u_int>(text.size());
   w.data.data_val = text.data();
   attrstat wres{};
   ASSERT_EQ(nfsproc_write_2(&w, &wres, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(wres.status, NFS_OK);
   EXPECT_EQ(wres.attrstat_u.attributes.size, text.size() + 3);

   readargs r{};
   r.file = created.file;
   r.offset = 3;
   // More is asked for than the 19 bytes left after offset 3; the short reply has to carry the
   // real length in data_len.
   r.count = 8192;
   readres rres{};
   ASSERT_EQ(nfsproc_read_2(&r, &rres, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(rres.status, NFS_OK);
   // The data is not NUL-terminated, so the string is built from pointer and length, before the
   // buffer is freed below.
   EXPECT_EQ(std::string(rres.readres_u.reply.data.data_val, rres.readres_u.reply.data.data_len), text);
   clnt_freeres(Nfs(), reinterpret_cast<xdrproc_t>(xdr_readres), reinterpret_cast<char *>(&rres));
   // Read from the disk, the gap before offset 3 shows up as three NUL bytes.
   EXPECT_EQ(ReadFile(Local("a/new")), std::string(3, '\0') + text);
}

TEST_F(ApplianceTest, DirectoriesLinksRenameAndAttributes)
{
   Start();
   nfs_fh top = Root();
   createargs mk{};
   mk.where.dir = top;
   mk.where.name = const_cast<char *>("d");
   mk.attributes = UnsetAttributes();
   mk.attributes.mode = 0750;
   diropres made{};
   ASSERT_EQ(nfsproc_mkdir_2(&mk, &made, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(made.status, NFS_OK);
   EXPECT_EQ(made.diropres_u.diropres.attributes.type, NFDIR);
   EXPECT_EQ(StatOf(Local("d")).st_mode & 07777, 0750u);
   // This handle is taken under the name "d" and deliberately used on after the directory has
   // become "e".
   nfs_fh d = made.diropres_u.diropres.file;

   LookupResult f = Create(d, "f");
   ASSERT_EQ(f.status, NFS_OK);

   // RENAME keeps handles valid, for the directory and what lies below it.
   renameargs mv{};
   mv.from.dir = top;
   mv.from.name = const_cast<char *>("d");
   mv.to.dir = top;
   mv.to.name = const_cast<char *>("e");
   nfsstat st = NFS_OK;
   ASSERT_EQ(nfsproc_rename_2(&mv, &st, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(st, NFS_OK);
   EXPECT_EQ(Getattr(f.file), NFS_OK);
   EXPECT_EQ(Lookup(d, "f").status, NFS_OK);

   linkargs ln{};
   ln.from = f.file;
   ln.to.dir = top;
   ln.to.name = const_cast<char *>("hard");
   ASSERT_EQ(nfsproc_link_2(&ln, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFS_OK);
   // Equal inode numbers prove a hard link; a copy would have the same content but another number.
   EXPECT_EQ(StatOf(Local("hard")).st_ino, StatOf(Local("e/f")).st_ino);

   symlinkargs sl{};
   // In SYMLINK, from is the place of the new link and to is its text, which is stored as it
   // stands.
   sl.from.dir = top;
   sl.from.name = const_cast<char *>("soft");
   sl.to = const_cast<char *>("e/f");
   sl.attributes = UnsetAttributes();
   ASSERT_EQ(nfsproc_symlink_2(&sl, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFS_OK);
   LookupResult soft = Lookup(top, "soft");
   ASSERT_EQ(soft.status, NFS_OK);
   EXPECT_EQ(soft.attributes.type, NFLNK);
   readlinkres target{};
   ASSERT_EQ(nfsproc_readlink_2(&soft.file, &target, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(target.status, NFS_OK);
   EXPECT_STREQ(target.readlinkres_u.data, "e/f");
   clnt_freeres(Nfs(), reinterpret_cast<xdrproc_t>(xdr_readlinkres), reinterpret_cast<char *>(&target));
   // A link has no size: the request is refused, its owner left as it was too.
   sattrargs linkSize{};
   linkSize.file = soft.file;
   linkSize.attributes = UnsetAttributes();
   // Zero is a real size here, since an unset field is all ones. The owner goes into the same
   // request to show that no part of it is applied when the size is refused.
   linkSize.attributes.size = 0;
   linkSize.attributes.uid = 1000;
   attrstat linkRes{};
   ASSERT_EQ(nfsproc_setattr_2(&linkSize, &linkRes, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(linkRes.status, NFSERR_IO);
   struct stat linkSt {};
   // lstat looks at the link itself; stat would follow it and report the owner of e/f.
   ASSERT_EQ(::lstat(Local("soft").c_str(), &linkSt), 0);
   EXPECT_EQ(linkSt.st_uid, ::geteuid());
   EXPECT_EQ(fs::read_symlink(Local("soft")), "e/f");

   sattrargs sa{};
   sa.file = f.file;
   sa.attributes = UnsetAttributes();
   // The file is still empty, so this size extends it, and the mode has to be applied in the same
   // request.
   sa.attributes.size = 12345;
   sa.attributes.mode = 0600;
   attrstat sares{};
   ASSERT_EQ(nfsproc_setattr_2(&sa, &sares, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(sares.status, NFS_OK);
   EXPECT_EQ(sares.attrstat_u.attributes.size, 12345u);
   EXPECT_EQ(StatOf(Local("e/f")).st_mode & 07777, 0600u);

   // READDIR in small pieces: cookies carry on where the last reply stopped.
   std::vector<std::string> names;
   readdirargs rd{};
   // The zeroed cookie in rd asks for the start of the directory, and the small count below forces
   // several replies.
   rd.dir = top;
   rd.count = 64;
   for (bool eof = false; !eof;) {
      readdirres res{};
      ASSERT_EQ(nfsproc_readdir_2(&rd, &res, Nfs()), RPC_SUCCESS);
      ASSERT_EQ(res.status, NFS_OK);
      for (entry *e = res.readdirres_u.reply.entries; e; e = e->nextentry) {
         names.push_back(e->name);
         // Each entry overwrites the cookie, so after the loop it is that of the last entry
         // received, from which the next call goes on.
         std::memcpy(rd.cookie, e->cookie, NFS_COOKIESIZE);
      }
      eof = res.readdirres_u.reply.eof;
      // Names, cookie and eof have been copied out by now; the entries are freed in each round
      // because res is a new variable in the next.
      clnt_freeres(Nfs(), reinterpret_cast<xdrproc_t>(xdr_readdirres), reinterpret_cast<char *>(&res));
   }
   // The protocol promises no order. After sorting, an entry skipped or repeated between two
   // replies would still make the comparison fail.
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{".", "..", "e", "hard", "soft"}));

   statfsres sf{};
   ASSERT_EQ(nfsproc_statfs_2(&top, &sf, Nfs()), RPC_SUCCESS);
   ASSERT_EQ(sf.status, NFS_OK);
   EXPECT_GT(sf.statfsres_u.reply.blocks, 0u);

   // The same arguments serve twice: first the directory still holds "f" and is kept, then "f" is
   // removed and it goes.
   diropargs rm{top, const_cast<char *>("e")};
   ASSERT_EQ(nfsproc_rmdir_2(&rm, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFSERR_NOTEMPTY);
   diropargs unlink{d, const_cast<char *>("f")};
   ASSERT_EQ(nfsproc_remove_2(&unlink, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFS_OK);
   ASSERT_EQ(nfsproc_rmdir_2(&rm, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFS_OK);
   EXPECT_FALSE(fs::exists(Local("e")));
   ASSERT_EQ(nfsproc_remove_2(&unlink, &st, Nfs()), RPC_SUCCESS);
   EXPECT_EQ(st, NFSERR_STALE) << "the directory's handle is gone with it";
}

// One lookup per row. It starts in the object that setup makes, or in the export's root when setup
// is empty.
struct StatusCase {
   const char *name;
   const char *setup;  // a file or directory made first: "f" for a file, "d/" for a directory
   const char *lookupName;
   nfsstat expected;
};

class LookupStatusTest : public ApplianceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(LookupStatusTest, GivesTheRfcStatus)
{
   Start();
   std::string setup = GetParam().setup;
   if (!setup.empty() && setup.back() == '/') {
      fs::create_directories(Local(setup));
   } else if (!setup.empty()) {
      WriteFile(Local(setup), "x");
   }
   // The trailing slash is cut off: "d/" gives "d". For "f" find returns npos, and substr then
   // takes the whole string.
   LookupResult at = Walk(setup.empty() ? std::string() : setup.substr(0, setup.find('/')));
   // Without a setup the start is the root handle, whatever Walk made of the empty path.
   if (setup.empty())
      at = LookupResult{NFS_OK, Root(), {}};
   ASSERT_EQ(at.status, NFS_OK);
   EXPECT_EQ(Lookup(at.file, GetParam().lookupName).status, GetParam().expected);
}

// The two ".." rows differ in their start: from "d" the parent is the root and may be reached,
// from the root it would leave the export. "a/b" is refused as a name, not walked as a path.
INSTANTIATE_TEST_SUITE_P(Rfc, LookupStatusTest,
                         ::testing::Values(StatusCase{"Missing", "", "nothing", NFSERR_NOENT},
                                           StatusCase{"InAFile", "f", "x", NFSERR_NOTDIR},
                                           StatusCase{"Dot", "d/", ".", NFS_OK},
                                           StatusCase{"DotDotBelowTheRoot", "d/", "..", NFS_OK},
                                           StatusCase{"DotDotAtTheRoot", "", "..", NFSERR_ACCES},
                                           StatusCase{"Slash", "", "a/b", NFSERR_ACCES}),
                         [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
