/*
 * libFuzzer harness of the appliance's request path: one request datagram in,
 * the reply out, through RpcServer::HandleDatagramForTest (what a receiving
 * thread does after recvfrom) with the appliance's NFS and MOUNT programs
 * over a scratch export made once under a mkdtemp directory.
 *
 * The first input byte chooses the form of the rest:
 *   0 mod 4  the whole datagram as given
 *   1 mod 4  a CALL to NFS (100003 v2) with Unix credentials; byte 1 is the
 *            procedure, the rest its arguments
 *   2 mod 4  the same to MOUNT (100005 v1)
 *   3 mod 4  NFS again, with AUTH_NONE
 * In the arguments, each 4-byte aligned "ZFH" followed by a byte k starts a
 * 32-byte field replaced with the k-th handle the harness holds (the export's
 * root, its files, its subdirectory and its symbolic links), so that inputs
 * reach past the handle check from one run to the next.
 *
 * After every input the confinement of the export is checked: the sentinel
 * file in the "outside" directory beside the export, that directory's listing
 * and times, and the listing of the directory holding both are unchanged;
 * abort() when not.  The export is put back as it was made when it holds too
 * many entries or too much data.
 *
 * Run with --write-seeds=DIR, the harness writes its seed corpus to DIR and
 * exits.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exports.h"
#include "faults.h"
#include "handle_key.h"
#include "journal.h"
#include "mount_service.h"
#include "nfs_service.h"
#include "rpc_server.h"

namespace {

namespace fs = std::filesystem;
namespace za = zandonfs::appliance;

constexpr uint32_t kNfs = 100003;
constexpr uint32_t kMount = 100005;
constexpr const char *kExportPath = "/fz";
constexpr std::size_t kMaxEntries = 64;       // more in the export: it is made again
constexpr uintmax_t kMaxBytes = 64ull << 20;  // as many allocated bytes: the same
constexpr uint32_t kXid = 0x5a460001;

// ---- XDR by hand

class Words {
public:
   Words &U32(uint32_t v)
   {
      for (int s = 24; s >= 0; s -= 8) {
         bytes_.push_back(static_cast<char>((v >> s) & 0xFF));
      }
      return *this;
   }
   Words &Opaque(const std::string &s)
   {
      U32(static_cast<uint32_t>(s.size()));
      return Fixed(s);
   }
   Words &Fixed(const std::string &s)
   {
      bytes_.insert(bytes_.end(), s.begin(), s.end());
      while (bytes_.size() % 4 != 0) {
         bytes_.push_back(0);
      }
      return *this;
   }
   // A handle placeholder: the harness's k-th handle.
   Words &Fh(unsigned k)
   {
      std::string field = "ZFH";
      field += static_cast<char>(k);
      field.resize(32, '\0');
      return Fixed(field);
   }
   Words &Sattr(uint32_t mode, uint32_t size = 0xFFFFFFFF)
   {
      U32(mode).U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(size);
      return U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(0xFFFFFFFF);
   }
   const std::vector<char> &Bytes() const { return bytes_; }

private:
   std::vector<char> bytes_;
};

void
UnixCredentials(Words &w)
{
   Words body;
   body.U32(1).Opaque("fuzzhost").U32(0).U32(0).U32(1).U32(0);
   w.U32(1).Opaque(std::string(body.Bytes().begin(), body.Bytes().end()));
}

std::vector<char>
CallHeader(uint32_t prog, uint32_t vers, uint32_t proc, bool unixAuth)
{
   Words w;
   w.U32(kXid).U32(0).U32(2).U32(prog).U32(vers).U32(proc);
   if (unixAuth) {
      UnixCredentials(w);
   } else {
      w.U32(0).U32(0);
   }
   w.U32(0).U32(0);
   return w.Bytes();
}

// ---- the scratch export and what lies beside it

struct Snapshot {
   std::string sentinel;
   struct stat sentinelStat {};
   struct stat outsideStat {};
   std::set<std::string> outsideNames;
   std::set<std::string> besideNames;
};

struct Scene {
   fs::path top, exportDir, outside, sentinel;
   std::unique_ptr<za::Exports> exports;
   std::unique_ptr<za::HandleTable> handles;
   std::unique_ptr<za::Program> nfs, mount;
   za::Journal journal;
   std::unique_ptr<za::FaultRules> faults;
   std::unique_ptr<za::RpcServer> server;
   sockaddr_storage peer{};
   std::vector<std::array<char, 32>> fhs;  // root, a, b, d, d/c, out, sent
   Snapshot before;
};

std::set<std::string>
Names(const fs::path &dir)
{
   std::set<std::string> names;
   for (const auto &e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
   }
   return names;
}

Snapshot
Take(const Scene &s)
{
   Snapshot snap;
   std::ifstream in(s.sentinel, std::ios::binary);
   snap.sentinel.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   if (::lstat(s.sentinel.c_str(), &snap.sentinelStat) != 0 || ::lstat(s.outside.c_str(), &snap.outsideStat) != 0) {
      std::fprintf(stderr, "request_fuzzer: the outside directory or its sentinel is gone\n");
      std::abort();
   }
   snap.outsideNames = Names(s.outside);
   snap.besideNames = Names(s.top);
   return snap;
}

bool
SameTimes(const struct stat &a, const struct stat &b)
{
   return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
          a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void
CheckConfinement(const Scene &s)
{
   Snapshot now = Take(s);
   const Snapshot &was = s.before;
   const char *what = nullptr;
   if (now.sentinel != was.sentinel) {
      what = "the sentinel's contents";
   } else if (!SameTimes(now.sentinelStat, was.sentinelStat) || now.sentinelStat.st_ino != was.sentinelStat.st_ino ||
              now.sentinelStat.st_mode != was.sentinelStat.st_mode ||
              now.sentinelStat.st_nlink != was.sentinelStat.st_nlink) {
      what = "the sentinel's status";
   } else if (!SameTimes(now.outsideStat, was.outsideStat) || now.outsideStat.st_mode != was.outsideStat.st_mode) {
      what = "the outside directory's status";
   } else if (now.outsideNames != was.outsideNames) {
      what = "the outside directory's listing";
   } else if (now.besideNames != was.besideNames) {
      what = "the entries beside the export";
   }
   if (what != nullptr) {
      std::fprintf(stderr, "request_fuzzer: confinement violated: %s changed\n", what);
      std::abort();
   }
}

void
WriteFile(const fs::path &p, const std::string &text)
{
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out << text;
}

// The export's contents as made: two files, a subdirectory with a file, and
// symbolic links leading out (to the outside directory and its sentinel).
void
Populate(const Scene &s)
{
   std::error_code ec;
   for (const auto &e : fs::directory_iterator(s.exportDir, ec)) {
      fs::remove_all(e.path(), ec);
   }
   ::chmod(s.exportDir.c_str(), 0755);
   WriteFile(s.exportDir / "a", "first file\n");
   WriteFile(s.exportDir / "b", std::string(5000, 'b'));
   fs::create_directory(s.exportDir / "d", ec);
   WriteFile(s.exportDir / "d" / "c", "inner file\n");
   fs::create_symlink("../outside", s.exportDir / "out", ec);
   fs::create_symlink("../outside/sentinel", s.exportDir / "sent", ec);
}

std::vector<char>
Handle(Scene &s, const std::vector<char> &datagram)
{
   return s.server->HandleDatagramForTest(datagram.data(), datagram.size(), s.peer, sizeof(sockaddr_in));
}

// The handle of a diropres or fhstatus reply (status word, then the handle), or zeros.
std::array<char, 32>
HandleOf(const std::vector<char> &reply)
{
   std::array<char, 32> fh{};
   // xid, REPLY, MSG_ACCEPTED, verifier (flavour, length 0), SUCCESS, status
   constexpr std::size_t kAt = std::size_t{7} * 4;
   if (reply.size() >= kAt + 32 && std::memcmp(reply.data() + kAt - 4, "\0\0\0\0", 4) == 0) {
      std::memcpy(fh.data(), reply.data() + kAt, 32);
   }
   return fh;
}

// The handles the placeholders stand for, through the appliance itself.
void
LearnHandles(Scene &s)
{
   s.fhs.clear();
   std::vector<char> mnt = CallHeader(kMount, 1, 1, true);
   Words path;
   path.Opaque(kExportPath);
   mnt.insert(mnt.end(), path.Bytes().begin(), path.Bytes().end());
   s.fhs.push_back(HandleOf(Handle(s, mnt)));
   auto lookup = [&](std::size_t dir, const char *name) {
      std::vector<char> call = CallHeader(kNfs, 2, 4, true);
      Words args;
      args.Fixed(std::string(s.fhs[dir].data(), 32)).Opaque(name);
      call.insert(call.end(), args.Bytes().begin(), args.Bytes().end());
      s.fhs.push_back(HandleOf(Handle(s, call)));
   };
   lookup(0, "a");
   lookup(0, "b");
   lookup(0, "d");
   lookup(3, "c");
   lookup(0, "out");
   lookup(0, "sent");
}

bool
Overgrown(const Scene &s)
{
   std::size_t entries = 0;
   uintmax_t bytes = 0;
   std::error_code ec;
   for (fs::recursive_directory_iterator it(s.exportDir, fs::directory_options::skip_permission_denied, ec), end;
        !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (++entries > kMaxEntries) {
         return true;
      }
      if (::lstat(it->path().c_str(), &st) == 0) {
         bytes += static_cast<uintmax_t>(st.st_blocks) * 512;
      }
   }
   return ec || bytes > kMaxBytes;
}

Scene *
Setup()
{
   auto *s = new Scene;
   char templ[] = "/tmp/zandonfs-request-fuzz.XXXXXX";
   if (::mkdtemp(templ) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
   }
   s->top = templ;
   s->exportDir = s->top / "export";
   s->outside = s->top / "outside";
   s->sentinel = s->outside / "sentinel";
   fs::create_directory(s->exportDir);
   fs::create_directory(s->outside);
   WriteFile(s->sentinel, "nothing in the export may reach this\n");
   WriteFile(s->outside / "other", "nor this\n");
   Populate(*s);
   ::umask(0);
   // Without fsync: the harness needs no stable storage, and is faster without.
   s->exports = std::make_unique<za::Exports>(
      std::vector<za::ExportArg>{{kExportPath, s->exportDir.string(), {}, false, {}}}, za::LazyClone::Auto, false);
   s->handles = std::make_unique<za::HandleTable>(*s->exports, za::FreshHandleKey());
   s->nfs = za::MakeNfsProgram(*s->exports, *s->handles);
   s->mount = za::MakeMountProgram(*s->exports, *s->handles);
   s->faults = std::make_unique<za::FaultRules>(std::vector<std::string>{});
   za::RpcServer::Settings settings;
   settings.bindAddress = "127.0.0.1";
   settings.threads = 1;
   settings.faultRules = false;
   s->server = std::make_unique<za::RpcServer>(settings, std::vector<za::Program *>{s->nfs.get(), s->mount.get()},
                                               s->journal, *s->faults);
   auto &peer = reinterpret_cast<sockaddr_in &>(s->peer);
   peer.sin_family = AF_INET;
   peer.sin_port = htons(800);
   peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   LearnHandles(*s);
   if (std::all_of(s->fhs.begin(), s->fhs.end(), [](const auto &fh) { return fh == std::array<char, 32>{}; })) {
      std::fprintf(stderr, "request_fuzzer: the appliance gave no handle of the export\n");
      std::abort();
   }
   s->before = Take(*s);
   std::fprintf(stderr, "request_fuzzer: export %s\n", s->exportDir.c_str());
   return s;
}

Scene *scene = nullptr;

void
Cleanup()
{
   if (scene != nullptr) {
      std::error_code ec;
      fs::remove_all(scene->top, ec);
   }
}

// ---- seeds

void
WriteSeed(const fs::path &dir, const std::string &name, uint8_t mode, uint8_t proc, const Words &args)
{
   std::string bytes;
   bytes += static_cast<char>(mode);
   bytes += static_cast<char>(proc);
   bytes.append(args.Bytes().begin(), args.Bytes().end());
   WriteFile(dir / name, bytes);
}

void
WriteSeeds(const fs::path &dir)
{
   fs::create_directories(dir);
   const uint8_t nfs = 1, mount = 2;
   WriteSeed(dir, "nfs-null", nfs, 0, Words());
   WriteSeed(dir, "nfs-null-auth-none", 3, 0, Words());
   WriteSeed(dir, "mount-null", mount, 0, Words());
   WriteSeed(dir, "mount-mnt", mount, 1, Words().Opaque(kExportPath));
   WriteSeed(dir, "mount-mnt-dotdot", mount, 1, Words().Opaque("/fz/../outside"));
   WriteSeed(dir, "mount-dump", mount, 2, Words());
   WriteSeed(dir, "mount-umnt", mount, 3, Words().Opaque(kExportPath));
   WriteSeed(dir, "mount-export", mount, 5, Words());
   WriteSeed(dir, "nfs-getattr", nfs, 1, Words().Fh(0));
   WriteSeed(dir, "nfs-getattr-file", nfs, 1, Words().Fh(1));
   WriteSeed(dir, "nfs-setattr", nfs, 2, Words().Fh(1).Sattr(0644, 3));
   WriteSeed(dir, "nfs-lookup", nfs, 4, Words().Fh(0).Opaque("a"));
   WriteSeed(dir, "nfs-lookup-dotdot", nfs, 4, Words().Fh(0).Opaque(".."));
   WriteSeed(dir, "nfs-lookup-link", nfs, 4, Words().Fh(0).Opaque("out"));
   WriteSeed(dir, "nfs-readlink", nfs, 5, Words().Fh(5));
   WriteSeed(dir, "nfs-read", nfs, 6, Words().Fh(2).U32(0).U32(4096).U32(0));
   WriteSeed(dir, "nfs-read-link", nfs, 6, Words().Fh(6).U32(0).U32(4096).U32(0));
   WriteSeed(dir, "nfs-write", nfs, 8, Words().Fh(1).U32(0).U32(4).U32(0).Opaque("data"));
   WriteSeed(dir, "nfs-create", nfs, 9, Words().Fh(0).Opaque("new").Sattr(0644));
   WriteSeed(dir, "nfs-create-in-link", nfs, 9, Words().Fh(5).Opaque("new").Sattr(0644));
   WriteSeed(dir, "nfs-remove", nfs, 10, Words().Fh(0).Opaque("b"));
   WriteSeed(dir, "nfs-rename", nfs, 11, Words().Fh(0).Opaque("a").Fh(3).Opaque("moved"));
   WriteSeed(dir, "nfs-rename-out", nfs, 11, Words().Fh(0).Opaque("a").Fh(5).Opaque("moved"));
   WriteSeed(dir, "nfs-link", nfs, 12, Words().Fh(1).Fh(3).Opaque("hard"));
   WriteSeed(dir, "nfs-symlink", nfs, 13, Words().Fh(0).Opaque("up").Opaque("../outside/other").Sattr(0777));
   WriteSeed(dir, "nfs-mkdir", nfs, 14, Words().Fh(0).Opaque("dir").Sattr(0755));
   WriteSeed(dir, "nfs-rmdir", nfs, 15, Words().Fh(0).Opaque("d"));
   WriteSeed(dir, "nfs-readdir", nfs, 16, Words().Fh(0).U32(0).U32(4096));
   WriteSeed(dir, "nfs-statfs", nfs, 17, Words().Fh(0));
   WriteSeed(dir, "nfs-xlookup", nfs, 29, Words().Fh(0).Opaque("b"));
   WriteSeed(dir, "nfs-xlookup-link", nfs, 29, Words().Fh(0).Opaque("sent"));
   WriteSeed(dir, "nfs-support", nfs, 31, Words());
   // The offload request block: chunk length, flags, then the source's path up to its NUL.
   auto block = [](uint32_t chunk, uint32_t flags, const std::string &path) {
      Words b;
      b.U32(chunk).U32(flags);
      std::string text = std::string(b.Bytes().begin(), b.Bytes().end()) + path;
      text.push_back('\0');
      return text;
   };
   WriteSeed(dir, "nfs-writezero", nfs, 28, Words().Fh(2).U32(0).U32(0).U32(0).Opaque(block(100, 0, "")));
   WriteSeed(dir, "nfs-copy", nfs, 30, Words().Fh(1).U32(0).U32(0).U32(0).Opaque(block(10, 0, "/fz/b")));
   WriteSeed(dir, "nfs-copy-out", nfs, 30,
             Words().Fh(1).U32(0).U32(0).U32(0).Opaque(block(10, 0x01010101, "/fz/sent")));
   WriteSeed(dir, "nfs-clone", nfs, 32, Words().Fh(1).U32(0).U32(0).U32(0).Opaque(block(0, 0, "/fz/d/c")));
   // Whole datagrams: a CALL of the extended lookup and a bad RPC version.
   std::vector<char> raw = CallHeader(kNfs, 2, 29, true);
   raw.insert(raw.begin(), '\0');
   Words xlookup;
   xlookup.Fh(0).Opaque("a");
   raw.insert(raw.end(), xlookup.Bytes().begin(), xlookup.Bytes().end());
   WriteFile(dir / "raw-xlookup", std::string(raw.begin(), raw.end()));
   raw = CallHeader(kMount, 3, 0, true);
   raw[11] = 3;  // the RPC version's low byte
   raw.insert(raw.begin(), '\0');
   WriteFile(dir / "raw-rpc-version", std::string(raw.begin(), raw.end()));
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
   for (int i = 1; i < *argc; ++i) {
      const std::string arg = (*argv)[i];
      if (arg.rfind("--write-seeds=", 0) == 0) {
         WriteSeeds(arg.substr(std::strlen("--write-seeds=")));
         // Before the fuzzer starts any thread of its own.
         std::exit(0);  // NOLINT(concurrency-mt-unsafe)
      }
   }
   scene = Setup();
   if (std::atexit(Cleanup) != 0) {
      // libFuzzer ignores what this returns: stop rather than leave the scratch tree behind.
      std::fprintf(stderr, "request fuzzer: cannot register the clean-up at exit\n");
      Cleanup();
      std::abort();
   }
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   Scene &s = *scene;
   std::vector<char> datagram;
   const unsigned mode = data[0] % 4;
   if (mode == 0) {
      datagram.assign(data + 1, data + size);
   } else {
      const uint32_t proc = size > 1 ? data[1] : 0;
      datagram = mode == 2 ? CallHeader(kMount, 1, proc, true) : CallHeader(kNfs, 2, proc, mode == 1);
      const std::size_t argsAt = datagram.size();
      if (size > 2) {
         datagram.insert(datagram.end(), data + 2, data + size);
      }
      for (std::size_t at = argsAt; at + 32 <= datagram.size(); at += 4) {
         if (std::memcmp(datagram.data() + at, "ZFH", 3) == 0) {
            const auto &fh = s.fhs[static_cast<unsigned char>(datagram[at + 3]) % s.fhs.size()];
            std::memcpy(datagram.data() + at, fh.data(), fh.size());
         }
      }
   }
   std::vector<char> reply = Handle(s, datagram);
   CheckConfinement(s);
   if (Overgrown(s)) {
      Populate(s);
      LearnHandles(s);
   }
   return 0;
}
