// End-to-end tests: nothing outside an export is reached, handles go stale,
// retransmissions are not executed twice, malformed requests are refused.
#include <thread>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// The export holds "inside" (a file) and three links: "out" to a directory
// outside the export, "outfile" to a file outside it, "in" to "inside".
class ConfinementTest : public ApplianceTest {
protected:
   // Start has to come first, because Server() and the paths from Local depend on the running
   // appliance. The tests of this class therefore don't call Start themselves.
   void SetUp() override
   {
      ApplianceOptions options;
      options.lazyClone = "on";  // clones work on any file system
      Start(options);
      // A sibling of the server's directory, a single ".." away, so a path that climbed out would
      // find a real file and not fail merely because nothing is there.
      outside_ = Server().Dir() + "/../outside";
      fs::create_directories(outside_);
      WriteFile(outside_ + "/secret", "secret");
      WriteFile(Local("inside"), "inside");
      fs::create_symlink(outside_, Local("out"));
      fs::create_symlink(outside_ + "/secret", Local("outfile"));
      fs::create_symlink("inside", Local("in"));
   }
   // This runs after each test of the class and its derived classes, so a test that only checks a
   // status still has the outside directory verified here.
   void TearDown() override
   {
      EXPECT_EQ(ReadFile(outside_ + "/secret"), "secret") << "a file outside the export was changed";
      // The count is of directory entries; one means that "secret" is still alone there.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1)
         << "something was created outside the export";
   }
   std::string outside_;
};

TEST_F(ConfinementTest, LookupsStayInside)
{
   nfs_fh top = Root();
   EXPECT_EQ(Lookup(top, "..").status, NFSERR_ACCES);
   EXPECT_EQ(Lookup(top, "..", true).status, NFSERR_ACCES);
   LookupResult out = Lookup(top, "out");
   ASSERT_EQ(out.status, NFS_OK);
   EXPECT_EQ(out.attributes.type, NFLNK) << "a link is never followed by the appliance";
   // The link's target is a directory that does hold "secret", so NFSERR_NOTDIR shows that the
   // handle stands for the link and not for its target.
   EXPECT_EQ(Lookup(out.file, "secret").status, NFSERR_NOTDIR);
   EXPECT_EQ(Create(out.file, "planted").status, NFSERR_NOTDIR);
   // A name with a slash is refused before it can act as a path. Had it been followed, the new
   // file would lie beside the export's root directory.
   EXPECT_EQ(Create(top, "../planted").status, NFSERR_ACCES);
}

TEST_F(ConfinementTest, WritesThroughALinkAreRefused)
{
   // LOOKUP succeeds on the link, so the writes below carry a valid handle and have to be refused
   // for what it names.
   LookupResult link = Lookup(Root(), "outfile");
   ASSERT_EQ(link.status, NFS_OK);
   std::string text = "overwritten";
   writeargs w{};
   w.file = link.file;
   // The offset stays zero, so a write that followed the link would replace the start of "secret",
   // which TearDown would notice.
   w.data.data_len = static_cast<u_int>(text.size());
   w.data.data_val = text.data();
   attrstat res{};
   ASSERT_EQ(nfsproc_write_2(&w, &res, Nfs()), RPC_SUCCESS);
   // The exact status is left open for WRITE; what counts is that it fails.
   EXPECT_NE(res.status, NFS_OK);
   // Zero filling changes a file too, so it has to refuse the link's handle just as WRITE does.
   EXPECT_EQ(Offload(Offload::ZeroFill, link.file, 0, Block(3, 0, "")), NFSERR_IO);
}

// The path is what a client sends, beginning with an export's name, not a path on the local disk.
// One status is expected of both copy and clone.
struct SourcePathCase {
   const char *name;
   const char *path;
   nfsstat status;
};

class SourcePathTest : public ConfinementTest, public ::testing::WithParamInterface<SourcePathCase> {};

TEST_P(SourcePathTest, CopyAndCloneSourcesStayInside)
{
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   const std::string path = GetParam().path;
   // Six is the length of "inside" and also of "secret", so a copy that got out of the export
   // would bring the whole secret into dst.
   EXPECT_EQ(CopyChunk(dst.file, 0, 6, path), GetParam().status);
   // The clone goes into the same file as the copy before it. On success both leave the same six
   // bytes, and after two refusals the file must still be empty.
   EXPECT_EQ(Offload(Offload::Clone, dst.file, 0, Block(0, 0, path)), GetParam().status);
   if (GetParam().status == NFS_OK) {
      EXPECT_EQ(ReadFile(Local("dst")), "inside");
   } else {
      EXPECT_EQ(ReadFile(Local("dst")), "") << "a refused request touches nothing";
   }
}

// Unlike LOOKUP, a source path may pass through a link as long as it ends inside the export, hence
// "in" is accepted. In /vol1//etc/passwd the rest after the export is itself an absolute path,
// which must not replace the export's directory. /vol10/inside begins with the letters of /vol1
// but is not below it, so whole path components have to be compared.
INSTANTIATE_TEST_SUITE_P(Paths, SourcePathTest,
                         ::testing::Values(SourcePathCase{"Inside", "/vol1/inside", NFS_OK},
                                           SourcePathCase{"LinkInside", "/vol1/in", NFS_OK},
                                           SourcePathCase{"DotDot", "/vol1/../outside/secret", NFSERR_ACCES},
                                           SourcePathCase{"LinkedDirectory", "/vol1/out/secret", NFSERR_ACCES},
                                           SourcePathCase{"LinkedFile", "/vol1/outfile", NFSERR_ACCES},
                                           SourcePathCase{"AbsoluteBelowTheExport", "/vol1//etc/passwd", NFSERR_ACCES},
                                           SourcePathCase{"NoExport", "/etc/passwd", NFSERR_ACCES},
                                           SourcePathCase{"ExportPrefixOnly", "/vol10/inside", NFSERR_ACCES}),
                         [](const auto &c) { return std::string(c.param.name); });

TEST_F(ApplianceTest, UnknownAndRemovedFilesGiveStaleHandles)
{
   Start();
   nfs_fh forged{};
   // The handle has the right length but was never given out, so it passes decoding and has to
   // fail when it is looked up.
   std::memset(forged.data, 0x5A, sizeof forged.data);
   EXPECT_EQ(Getattr(forged), NFSERR_STALE);
   EXPECT_EQ(Lookup(forged, "x").status, NFSERR_STALE);
   EXPECT_EQ(Offload(Offload::ZeroFill, forged, 0, Block(1, 0, "")), NFSERR_STALE);

   LookupResult f = Create(Root(), "f");
   ASSERT_EQ(f.status, NFS_OK);
   EXPECT_EQ(Getattr(f.file), NFS_OK);
   // The file is removed on the disk and not through NFS, so the appliance is not told and has to
   // notice at the next use of the handle.
   fs::remove(Local("f"));
   EXPECT_EQ(Getattr(f.file), NFSERR_STALE);
   // A file system may give the new file the inode number of the old one, so neither the name nor
   // that number is enough to tell them apart.
   WriteFile(Local("f"), "a new file under the old name");
   EXPECT_EQ(Getattr(f.file), NFSERR_STALE) << "a handle names a file, not a name";
}

// CREATE's argument bytes for `name` in the export's root.
std::vector<unsigned char>
CreateArgs(const nfs_fh &dir, const char *name)
{
   createargs args{};
   args.where.dir = dir;
   args.where.name = const_cast<char *>(name);
   // A field with all bits set means "do not set" in NFS version 2, so the file is created without
   // any wish for its mode, owner, size or times.
   std::memset(&args.attributes, 0xFF, sizeof args.attributes);
   return Encode(xdr_createargs, args);
}

TEST_F(ApplianceTest, RetransmissionsGetTheCachedReply)
{
   Start();
   // Both sends use this one socket, so they come from the same address and port and carry the
   // same transaction id, as a real retransmission does.
   RawSocket sock(Server().Port());
   std::vector<unsigned char> call =
      RootCallBytes(0x1234, NFS_PROGRAM, NFS_VERSION, NFSPROC_CREATE, CreateArgs(Root(), "once"));
   sock.Send(call);
   // The first reply is awaited before the call is repeated. Sent earlier, the repeat could meet a
   // request still in progress and be dropped, which is the case of the next test.
   std::vector<unsigned char> first = sock.Receive(5000);
   sock.Send(call);
   std::vector<unsigned char> second = sock.Receive(5000);
   ASSERT_FALSE(first.empty());
   // Words are counted from 0 in four-byte units: transaction id, REPLY, accepted, verifier
   // flavour, verifier length, accept status, and then word 6, the first of the result. For CREATE
   // that is the NFS status.
   EXPECT_EQ(WordAt(first, 6), 0u) << "CREATE succeeded";
   EXPECT_EQ(first, second) << "a second execution would have answered NFSERR_EXIST";
   auto lines = Server().Journal("create");
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0]["reply"], "success");
   EXPECT_EQ(lines[1]["reply"], "duplicate");

   // Another client may use the same transaction id.
   RawSocket other(Server().Port());
   // A new socket has another source port. The same bytes are then a new call, which is executed
   // and finds "once" already there.
   other.Send(call);
   std::vector<unsigned char> third = other.Receive(5000);
   ASSERT_FALSE(third.empty());
   EXPECT_EQ(WordAt(third, 6), static_cast<std::uint32_t>(NFSERR_EXIST));
}

TEST_F(ApplianceTest, RetransmissionsOfARequestInProgressAreDropped)
{
   Start();
   // The source has the full length of one chunk, but only its last three bytes are written.
   SparseFile(Local("src"), kChunk, {{kChunk - 3, "end"}});
   LookupResult dst = Create(Root(), "dst");
   ASSERT_EQ(dst.status, NFS_OK);
   // The copy request travels in WRITE's argument structure, with this block as the data. args
   // points into it, so it has to live until Encode has run.
   std::vector<char> data = Block(static_cast<std::uint32_t>(kChunk), 0, "/vol1/src");
   writeargs args{};
   args.file = dst.file;
   args.data.data_len = static_cast<u_int>(data.size());
   args.data.data_val = data.data();
   RawSocket sock(Server().Port());
   std::vector<unsigned char> call =
      RootCallBytes(77, NFS_PROGRAM, NFS_VERSION, NFSPROC_ZANDOCOPY, Encode(xdr_writeargs, args));
   sock.Send(call);
   sock.Send(call);  // while a 128 MiB copy runs
   std::vector<unsigned char> reply = sock.Receive(20000);
   ASSERT_FALSE(reply.empty());
   EXPECT_EQ(WordAt(reply, 6), 0u);
   // The wait gives a second reply time to arrive; without it a late one would go unnoticed.
   EXPECT_TRUE(sock.Receive(500).empty()) << "only one reply";
   auto lines = Server().Journal("copy");
   ASSERT_EQ(lines.size(), 2u);
   // The dropped call was sent second but is journalled first, since the copy gets its line only
   // when it is done.
   EXPECT_EQ(lines[0]["reply"], "in_progress");
   EXPECT_EQ(lines[1]["reply"], "success");
}

// The arguments are bytes already in XDR form, so a row can hold what a proper encoder would not
// produce.
struct RawCase {
   const char *name;
   std::uint32_t prog, vers, proc;
   std::vector<unsigned char> args;
   std::uint32_t acceptStat;  // word 5 of an accepted reply
};

class MalformedRequestTest : public ApplianceTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(MalformedRequestTest, IsRefusedAndTheServerGoesOn)
{
   Start();
   const RawCase &c = GetParam();
   std::vector<unsigned char> reply = Exchange(Server().Port(), CallBytes(9, c.prog, c.vers, c.proc, c.args), 5000);
   // An accepted reply without a result has six words, 24 bytes. This is checked first because
   // word 5 is read below.
   ASSERT_GE(reply.size(), 24u);
   EXPECT_EQ(WordAt(reply, 0), 9u);
   EXPECT_EQ(WordAt(reply, 2), 0u) << "MSG_ACCEPTED";
   EXPECT_EQ(WordAt(reply, 5), c.acceptStat);
   // A normal call afterwards shows that the bad one did not bring the server down.
   EXPECT_EQ(Getattr(Root()), NFS_OK);
}

// A call of another RPC version is told the one served (RFC 5531:
// MSG_DENIED, RPC_MISMATCH, from 2 to 2).
class RpcVersionTest : public ApplianceTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RpcVersionTest, GetsRpcMismatch)
{
   Start();
   std::vector<unsigned char> call = CallBytes(0x77, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {});
   for (int i = 0; i < 4; ++i) {
      // Word 2 of a call, bytes 8 to 11, is the RPC version, most significant byte first. The
      // shifts are 24, 16, 8 and 0, so version 3 becomes 0, 0, 0, 3.
      call[8 + i] = static_cast<unsigned char>(GetParam() >> (24 - 8 * i));
   }
   std::vector<unsigned char> reply = Exchange(Server().Port(), call, 5000);
   // A denied reply carries no verifier, so the two supported versions end it at exactly six
   // words, and the words mean something else than in an accepted one.
   ASSERT_EQ(reply.size(), 24u);
   EXPECT_EQ(WordAt(reply, 0), 0x77u);
   EXPECT_EQ(WordAt(reply, 1), 1u) << "REPLY";
   EXPECT_EQ(WordAt(reply, 2), 1u) << "MSG_DENIED";
   EXPECT_EQ(WordAt(reply, 3), 0u) << "RPC_MISMATCH";
   EXPECT_EQ(WordAt(reply, 4), 2u) << "lowest version";
   EXPECT_EQ(WordAt(reply, 5), 2u) << "highest version";
   EXPECT_EQ(Getattr(Root()), NFS_OK);
}

// The values are the neighbours of the supported version 2 and both ends of the 32-bit range.
INSTANTIATE_TEST_SUITE_P(Raw, RpcVersionTest, ::testing::Values(0u, 1u, 3u, 0xFFFFFFFFu));

// A name whose XDR length runs past a NUL ("f\0zz") is refused as a whole
// (NFSERR_ACCES, as a name with a '/'), never taken for the name before the
// NUL.  Sent as root, whom nothing else stops.
std::vector<unsigned char>
Name(const std::string &name)
{
   // The string is encoded by hand because the XDR string routine measures with strlen and would
   // itself cut the name at the NUL. Length, bytes and zero padding to a multiple of four follow
   // each other: "f\0x" has 3 bytes, gets one byte of padding and takes 8 in all, while "f\0zz"
   // needs none.
   std::vector<unsigned char> out;
   for (int s = 24; s >= 0; s -= 8) {
      out.push_back(static_cast<unsigned char>(name.size() >> s));
   }
   out.insert(out.end(), name.begin(), name.end());
   out.resize(out.size() + (4 - name.size() % 4) % 4, 0);
   return out;
}

std::vector<unsigned char>
Dirop(const nfs_fh &dir, const std::string &name)
{
   // A file handle has a fixed length in XDR, so it goes out without a length word in front of the
   // name.
   std::vector<unsigned char> out(dir.data, dir.data + sizeof dir.data);
   std::vector<unsigned char> n = Name(name);
   out.insert(out.end(), n.begin(), n.end());
   return out;
}

std::vector<unsigned char>
Unset(std::size_t words)
{
   // Eight words cover the settable attributes of NFS version 2: mode, uid, gid, size and two
   // times of two words each.
   return std::vector<unsigned char>(4 * words, 0xFF);
}

// Appends the parts from left to right, which has to be the order of the fields in the call. The
// first part is taken by value and grown.
template <typename... Parts>
std::vector<unsigned char>
Join(std::vector<unsigned char> first, const Parts &...rest)
{
   (first.insert(first.end(), rest.begin(), rest.end()), ...);
   return first;
}

struct CutNameCase {
   const char *name;
   std::uint32_t prog, vers, proc;
   // A function and not ready bytes, because the root handle exists only once the appliance of the
   // test is running.
   std::vector<unsigned char> (*args)(const nfs_fh &root);
   std::vector<const char *> absent;  // what must not be there afterwards
};

// googletest finds this overload by the argument's type; without it a failing case would be shown
// as the raw bytes of the structure.
void
PrintTo(const CutNameCase &c, std::ostream *os)
{
   *os << c.name;
}

class CutNameTest : public ApplianceTest, public ::testing::WithParamInterface<CutNameCase> {};

TEST_P(CutNameTest, IsRefused)
{
   Start();
   // "f" has to exist: a name cut at the NUL would then be found by LOOKUP and deleted by REMOVE,
   // so a wrong reading cannot pass as a missing file.
   WriteFile(Local("f"), "f");
   const CutNameCase &c = GetParam();
   std::vector<unsigned char> reply =
      Exchange(Server().Port(), RootCallBytes(9, c.prog, c.vers, c.proc, c.args(Root())), 5000);
   // One word more than the bare header, since the status in word 6 is read below.
   ASSERT_GE(reply.size(), 28u);
   EXPECT_EQ(WordAt(reply, 5), 0u) << "SUCCESS";
   EXPECT_EQ(WordAt(reply, 6), 13u) << "NFSERR_ACCES (EACCES from MNT)";
   EXPECT_EQ(ReadFile(Local("f")), "f") << "f itself is left alone";
   for (const char *name : c.absent) {
      // symlink_status does not follow links, so a symbolic link made by mistake is seen even if
      // its target is missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(Local(name)))) << name;
   }
   auto lines = Server().Journal();
   ASSERT_FALSE(lines.empty());
   // The last line is the one for this request; calls made to get the root handle may have left
   // lines before it.
   EXPECT_EQ(lines.back()["refused"], "a string argument holds a NUL");
}

// The explicit lengths keep the NUL inside the strings; built from the bare literal they would end
// before it. In RenameTo the source name is valid and only the target is cut, and in SymlinkTarget
// it is the link's text, so the check has to cover the later strings of a call as well.
INSTANTIATE_TEST_SUITE_P(
   Raw, CutNameTest,
   ::testing::Values(CutNameCase{"Lookup",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_LOOKUP,
                                 [](const nfs_fh &r) { return Dirop(r, std::string("f\0zz", 4)); },
                                 {}},
                     CutNameCase{"ExtendedLookup",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_XLOOKUP,
                                 [](const nfs_fh &r) { return Dirop(r, std::string("f\0zz", 4)); },
                                 {}},
                     CutNameCase{"Remove",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_REMOVE,
                                 [](const nfs_fh &r) { return Dirop(r, std::string("f\0x", 3)); },
                                 {}},
                     CutNameCase{"Create",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_CREATE,
                                 [](const nfs_fh &r) { return Join(Dirop(r, std::string("g\0h", 3)), Unset(8)); },
                                 {"g"}},
                     CutNameCase{"Mkdir",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_MKDIR,
                                 [](const nfs_fh &r) { return Join(Dirop(r, std::string("g\0h", 3)), Unset(8)); },
                                 {"g"}},
                     CutNameCase{"RenameTo",
                                 NFS_PROGRAM,
                                 NFS_VERSION,
                                 NFSPROC_RENAME,
                                 [](const nfs_fh &r) { return Join(Dirop(r, "f"), Dirop(r, std::string("g\0h", 3))); },
                                 {"g"}},
                     CutNameCase{
                        "SymlinkTarget",
                        NFS_PROGRAM,
                        NFS_VERSION,
                        NFSPROC_SYMLINK,
                        [](const nfs_fh &r) { return Join(Dirop(r, "l"), Name(std::string("f\0/etc", 6)), Unset(8)); },
                        {"l"}},
                     CutNameCase{"Mount",
                                 MOUNTPROG,
                                 MOUNTVERS,
                                 MOUNTPROC_MNT,
                                 [](const nfs_fh &) { return Name(std::string("/vol1\0x", 7)); },
                                 {}}),
   [](const auto &c) { return std::string(c.param.name); });

// The last three rows are well formed up to the header and differ in how far the dispatch gets: a
// known version without that procedure, a known program without that version, and an unknown
// program.
INSTANTIATE_TEST_SUITE_P(
   Raw, MalformedRequestTest,
   ::testing::Values(RawCase{"TruncatedHandle", NFS_PROGRAM, NFS_VERSION, NFSPROC_GETATTR, {1, 2, 3}, GARBAGE_ARGS},
                     RawCase{"NameOverTheBound", NFS_PROGRAM, NFS_VERSION, NFSPROC_XLOOKUP,
                             [] {
                                // The handle's content does not matter, because decoding has to
                                // fail at the name before any handle is looked up.
                                std::vector<unsigned char> a(32, 0);
                                a.insert(a.end(), {0, 0, 1, 0});  // 256 bytes
                                // 256 is a multiple of four, so no padding is due and the length
                                // is all that is wrong with these arguments.
                                a.insert(a.end(), 256, 'n');
                                return a;
                             }(),
                             GARBAGE_ARGS},
                     RawCase{"UndefinedProcedure", NFS_PROGRAM, NFS_VERSION, 20, {}, PROC_UNAVAIL},
                     RawCase{"OtherVersion", NFS_PROGRAM, 3, 0, {}, PROG_MISMATCH},
                     RawCase{"OtherProgram", 100099, 1, 0, {}, PROG_UNAVAIL}),
   [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zandonfs::test
