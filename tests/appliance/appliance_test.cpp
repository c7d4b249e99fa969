// End-to-end tests of zandonfs-appliance through the generated client calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "client.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMarker = 0x9123683E;
constexpr std::uint64_t kChunk = 128ull << 20;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;

std::string readFile(const std::string& path) {
  // If the open fails the result is empty, with no error reported to the test.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream lives for this one statement, so the data is flushed and the file closed before the
  // appliance is asked about it.
  std::ofstream(path, std::ios::binary) << content;
}

ApplianceOptions withExports(std::vector<std::string> exports) {
  ApplianceOptions o;
  o.exports = std::move(exports);
  return o;
}

// What lookup, walk and create return; on any status but NFS_OK the other two fields remain zero.
struct Lookup {
  nfsstat status = NFS_OK;
  nfs_fh file{};
  fattr attributes{};
};

// The appliance and one client of each program, with the calls the tests use.
class ApplianceTest : public ::testing::Test {
 protected:
  void start(ApplianceOptions options = {}) {
    // The server must be up before the clients are made, as clnt_create asks the port mapper where
    // the program listens.
    appliance_ = std::make_unique<Appliance>(std::move(options));
    nfs_ = std::make_unique<RpcClient>(NFS_PROGRAM, NFS_VERSION);
    mount_ = std::make_unique<RpcClient>(MOUNTPROG, MOUNTVERS);
  }

  Appliance& appliance() { return *appliance_; }
  CLIENT* nfs() { return nfs_->get(); }
  CLIENT* mnt() { return mount_->get(); }
  std::string local(const std::string& rel, const std::string& exportPath = "/vol1") {
    return appliance_->dir(exportPath) + "/" + rel;
  }

  fhstatus mountExport(const char* path, clnt_stat* rpc = nullptr) {
    fhstatus res{};
    char* arg = const_cast<char*>(path);
    clnt_stat st = mountproc_mnt_1(&arg, &res, mnt());
    // A caller who passes `rpc` takes over the check of the call itself; otherwise a failed call
    // fails the test here.
    if (rpc) *rpc = st;
    else EXPECT_EQ(st, RPC_SUCCESS);
    return res;
  }

  // Mounts the export anew on each call, so walk() also sends a MOUNT request before its lookups.
  nfs_fh root(const char* exportPath = "/vol1") {
    fhstatus res = mountExport(exportPath);
    EXPECT_EQ(res.fhs_status, 0u);
    nfs_fh fh{};
    std::memcpy(fh.data, res.fhstatus_u.fhs_fhandle, sizeof fh.data);
    return fh;
  }

  Lookup lookup(const nfs_fh& dir, const std::string& name, bool extended = false) {
    diropargs args{};
    args.dir = dir;
    args.name = const_cast<char*>(name.c_str());
    diropres res{};
    clnt_stat st = extended ? nfsproc_xlookup_2(&args, &res, nfs()) : nfsproc_lookup_2(&args, &res, nfs());
    EXPECT_EQ(st, RPC_SUCCESS);
    Lookup out;
    out.status = res.status;
    // The union holds a handle and attributes for NFS_OK alone, so they are not copied otherwise.
    if (res.status == NFS_OK) {
      out.file = res.diropres_u.diropres.file;
      out.attributes = res.diropres_u.diropres.attributes;
    }
    return out;
  }

  // Walks a relative path with the extended lookup, as the plug-in does.
  Lookup walk(const std::string& rel) {
    Lookup at{NFS_OK, root(), {}};
    std::size_t start = 0;
    // One lookup per component, each in the directory the last one returned. "a/b/f" gives "a",
    // "b" and "f"; if "b" is missing, the loop ends with the status of that lookup and "f" is not
    // asked for.
    while (at.status == NFS_OK && start <= rel.size()) {
      std::size_t slash = rel.find('/', start);
      std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      at = lookup(at.file, part, true);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return at;
  }

  static sattr unsetAttributes() {
    sattr s;
    // Fields left at all ones are not applied by the server, so a test sets just those it wants to
    // see on the file.
    std::memset(&s, 0xFF, sizeof s);
    return s;
  }

  Lookup create(const nfs_fh& dir, const std::string& name, sattr attributes = unsetAttributes()) {
    createargs args{};
    args.where.dir = dir;
    args.where.name = const_cast<char*>(name.c_str());
    args.attributes = attributes;
    diropres res{};
    EXPECT_EQ(nfsproc_create_2(&args, &res, nfs()), RPC_SUCCESS);
    Lookup out;
    out.status = res.status;
    if (res.status == NFS_OK) {
      out.file = res.diropres_u.diropres.file;
      out.attributes = res.diropres_u.diropres.attributes;
    }
    return out;
  }

  nfsstat getattr(const nfs_fh& fh, fattr* attributes = nullptr) {
    attrstat res{};
    nfs_fh arg = fh;
    EXPECT_EQ(nfsproc_getattr_2(&arg, &res, nfs()), RPC_SUCCESS);
    // The caller's structure is left as it was when the call returns an error status.
    if (attributes && res.status == NFS_OK) *attributes = res.attrstat_u.attributes;
    return res.status;
  }

  // A request block: chunk length, flag bytes, path field.
  static std::vector<char> block(std::uint32_t chunkLength, std::uint32_t flags, const std::string& path) {
    std::vector<char> b(8192, 0);
    for (int i = 0; i < 4; ++i) {
      // Shifts of 24, 16, 8 and 0 put the high byte first, whatever the host's byte order.
      b[static_cast<std::size_t>(i)] = static_cast<char>(chunkLength >> (24 - 8 * i));
      b[static_cast<std::size_t>(4 + i)] = static_cast<char>(flags >> (24 - 8 * i));
    }
    // The field starts after the eight bytes above; the rest of the block is already zero, which
    // ends the path.
    std::memcpy(b.data() + 8, path.data(), std::min<std::size_t>(path.size(), 1023));
    return b;
  }

  enum class Offload { ZeroFill, Copy, Clone };

  nfsstat offload(Offload kind, const nfs_fh& file, std::uint32_t index, std::vector<char> data) {
    writeargs args{};
    args.file = file;
    args.offset = index;
    args.data.data_len = static_cast<u_int>(data.size());
    // Points into the by-value parameter, which outlives the call.
    args.data.data_val = data.data();
    attrstat res{};
    clnt_stat st = kind == Offload::ZeroFill ? nfsproc_writezero_2(&args, &res, nfs())
                   : kind == Offload::Copy   ? nfsproc_zandocopy_2(&args, &res, nfs())
                                             : nfsproc_zandoclone_2(&args, &res, nfs());
    EXPECT_EQ(st, RPC_SUCCESS);
    return res.status;
  }

  nfsstat copyChunk(const nfs_fh& dst, std::uint32_t index, std::uint32_t length, const std::string& srcPath,
                    bool keepHoles = false) {
    // Keeping holes sets all four flag bytes to 1.
    return offload(Offload::Copy, dst, index, block(length, keepHoles ? 0x01010101 : 0, srcPath));
  }

  // The appliance is declared first and so destroyed last, after both clients.
  std::unique_ptr<Appliance> appliance_;
  std::unique_ptr<RpcClient> nfs_;
  std::unique_ptr<RpcClient> mount_;
};

// ---- MOUNT ----

TEST_F(ApplianceTest, MountGivesTheRootHandleAndRefusesUnknownPaths) {
  start(withExports({"/vol1", "/vol2"}));
  fhstatus one = mountExport("/vol1");
  fhstatus two = mountExport("/vol2");
  ASSERT_EQ(one.fhs_status, 0u);
  ASSERT_EQ(two.fhs_status, 0u);
  EXPECT_NE(std::memcmp(one.fhstatus_u.fhs_fhandle, two.fhstatus_u.fhs_fhandle, FHSIZE), 0);
  // This mounts /vol1 a second time, which matters for the count of mounts below.
  EXPECT_EQ(std::memcmp(one.fhstatus_u.fhs_fhandle, mountExport("/vol1").fhstatus_u.fhs_fhandle, FHSIZE), 0)
      << "a handle is stable while the appliance runs";
  // MOUNT reports a Unix error number; 2 is ENOENT. The second path begins with an exported name
  // and must still be refused.
  EXPECT_EQ(mountExport("/nope").fhs_status, 2u);
  EXPECT_EQ(mountExport("/vol1/..").fhs_status, 2u);

  exports list = nullptr;
  ASSERT_EQ(mountproc_export_1(nullptr, &list, mnt()), RPC_SUCCESS);
  std::vector<std::string> dirs;
  // The names are copied into strings, because the list is freed below.
  for (exportnode* n = list; n; n = n->ex_next) dirs.push_back(n->ex_dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/vol1", "/vol2"}));
  clnt_freeres(mnt(), reinterpret_cast<xdrproc_t>(xdr_exports), reinterpret_cast<char*>(&list));

  mountlist mounts = nullptr;
  ASSERT_EQ(mountproc_dump_1(nullptr, &mounts, mnt()), RPC_SUCCESS);
  int seen = 0;
  for (mountbody* m = mounts; m; m = m->ml_next) {
    // The client connects over loopback, so that address is what the server records.
    EXPECT_STREQ(m->ml_hostname, "127.0.0.1");
    ++seen;
  }
  // Three mounts succeeded, two of them of /vol1, so a repeated mount is listed once and the
  // refused paths are not listed.
  EXPECT_EQ(seen, 2);
  clnt_freeres(mnt(), reinterpret_cast<xdrproc_t>(xdr_mountlist), reinterpret_cast<char*>(&mounts));

  ASSERT_EQ(mountproc_umntall_1(nullptr, nullptr, mnt()), RPC_SUCCESS);
  // XDR decodes into whatever a non-null pointer names, so the list pointer must be null before it
  // is used again.
  mounts = nullptr;
  ASSERT_EQ(mountproc_dump_1(nullptr, &mounts, mnt()), RPC_SUCCESS);
  EXPECT_EQ(mounts, nullptr);
}

// ---- NFS: the RFC procedures ----

TEST_F(ApplianceTest, LookupWalkCreateWriteAndReadBack) {
  // The default options have to export /vol1, since local() and walk() fall back on it.
  start();
  fs::create_directories(local("a/b"));
  writeFile(local("a/b/f"), "hello");
  Lookup f = walk("a/b/f");
  ASSERT_EQ(f.status, NFS_OK);
  EXPECT_EQ(f.attributes.type, NFREG);
  EXPECT_EQ(f.attributes.size, 5u);

  // The handle found here is the parent directory for each create below.
  Lookup dir = walk("a");
  sattr attributes = unsetAttributes();
  attributes.mode = 0640;
  attributes.uid = 1234;
  attributes.gid = 4321;
  Lookup created = create(dir.file, "new");
  ASSERT_EQ(created.status, NFS_OK);
  // The first file was created with no attributes given; this one asks for a mode and an owner,
  // which are then checked on the host's file system. Giving a file to another user takes
  // privilege on Linux.
  Lookup again = create(dir.file, "owned", attributes);
  ASSERT_EQ(again.status, NFS_OK);
  struct stat st {};
  ASSERT_EQ(::stat(local("a/owned").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permission bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(create(dir.file, "new").status, NFSERR_EXIST);

  std::string text = "written through NFS";
  writeargs w{};
  w.file = created.file;
  // Starting at 3 in an empty file leaves a three-byte gap, so the 19 bytes of text make the size
  // 22.
  w.offset = 3;
  w.data.data_len = static_cast<u_int>(text.size());
  w.data.data_val = text.data();
  attrstat wres{};
  ASSERT_EQ(nfsproc_write_2(&w, &wres, nfs()), RPC_SUCCESS);
  ASSERT_EQ(wres.status, NFS_OK);
  EXPECT_EQ(wres.attrstat_u.attributes.size, text.size() + 3);

  readargs r{};
  r.file = created.file;
  r.offset = 3;
  // Asks for more than is there: the reply must stop at the end of the file, with 19 bytes.
  r.count = 8192;
  readres rres{};
  ASSERT_EQ(nfsproc_read_2(&r, &rres, nfs()), RPC_SUCCESS);
  ASSERT_EQ(rres.status, NFS_OK);
  // The data has no terminator, so its length comes from the reply.
  EXPECT_EQ(std::string(rres.readres_u.reply.data.data_val, rres.readres_u.reply.data.data_len), text);
  // Decoding allocated the data, so it is released once compared.
  clnt_freeres(nfs(), reinterpret_cast<xdrproc_t>(xdr_readres), reinterpret_cast<char*>(&rres));
  // The gap must read as three zero bytes on the host too.
  EXPECT_EQ(readFile(local("a/new")), std::string(3, '\0') + text);
}

}  // namespace
}  // namespace zandonfs::test
