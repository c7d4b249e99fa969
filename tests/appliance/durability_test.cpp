// End-to-end tests of stable storage: every modifying procedure has synced
// what it changed when its reply leaves, once per file or directory.  strace,
// attached to the appliance, records every sync (with the path of its
// descriptor) and every datagram sent from the appliance's port, in the order
// they happen: a sync after the reply, of the wrong file, missing or repeated
// shows; with --unsafe-no-sync none may happen.  The starts of write-back
// (sync_file_range) that a long copy makes on the way are recorded too.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include "appliance_env.h"
#include "fs.h"

namespace zandonfs::test {
namespace {

namespace fs = std::filesystem;

// strace attached to a process until stop().
class Trace {
public:
   Trace(pid_t traced, std::string file) : file_(std::move(file))
   {
      const std::string pid = std::to_string(traced);
      pid_ = ::fork();
      if (pid_ == 0) {
         ::execlp("strace", "strace", "-f", "-yy", "-qq", "-e",
                  "trace=fsync,fdatasync,syncfs,sync,sync_file_range,sendto,sendmsg", "-e", "signal=none", "-o",
                  file_.c_str(), "-p", pid.c_str(), static_cast<char *>(nullptr));
         ::_exit(127);
      }
   }
   ~Trace() { Stop(); }
   Trace(const Trace &) = delete;
   Trace &operator=(const Trace &) = delete;

   bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

   // strace detaches, leaving the appliance running, and writes what it has.
   void Stop()
   {
      if (pid_ > 0) {
         ::kill(pid_, SIGTERM);
         ::waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }

   std::vector<std::string> Lines() const
   {
      std::vector<std::string> out;
      std::ifstream in(file_);
      for (std::string line; std::getline(in, line);) {
         out.push_back(line);
      }
      return out;
   }

private:
   std::string file_;
   pid_t pid_ = -1;
};

struct Event {
   bool reply = false;
   std::string sync;      // "fsync PATH" with PATH relative to the export ("." for its root)
   bool started = false;  // a write-back started (sync_file_range), which makes nothing stable
};

// The syncs and the sends from `port` among strace's lines.
std::vector<Event>
EventsOf(const std::vector<std::string> &lines, int port, const std::string &exportDir)
{
   static const std::regex sync(R"(^\d+\s+(fsync|fdatasync|syncfs|sync|sync_file_range)\((?:\d+<([^>]*)>)?)");
   static const std::regex send(R"(^\d+\s+(?:sendto|sendmsg)\(\d+<UDP:\[[^\]]*:(\d+)\]>)");
   std::vector<Event> events;
   for (const std::string &line : lines) {
      std::smatch m;
      if (std::regex_search(line, m, sync)) {
         std::string path = m[2].str();
         if (path == exportDir) {
            path = ".";
         } else if (path.compare(0, exportDir.size() + 1, exportDir + "/") == 0) {
            path = path.substr(exportDir.size() + 1);
         }
         events.push_back({false, m[1].str() + " " + path, m[1].str() == "sync_file_range"});
      } else if (std::regex_search(line, m, send) && std::stoi(m[1].str()) == port) {
         events.push_back({true, ""});
      }
   }
   return events;
}

class DurabilityTest;

struct DurabilityCase {
   const char *name;
   std::function<nfsstat(DurabilityTest &)> request;
   std::vector<std::string> syncs;  // before the reply, in any order
   std::size_t pieces = 0;          // of the write-back started on the way, at least
   // The export's root ("fsync .") is not synced where its file system commits
   // a new entry with the new file's own sync (appliance::JournalsInOrder).
   bool rootWithFile = false;
};

constexpr std::uint32_t kBigSize = 24u << 20;  // pieces of write-back on the way

void
PrintTo(const DurabilityCase &c, std::ostream *os)
{
   *os << c.name;
}

// The export holds f (8 KiB), src (3 MiB, sparse), an empty dst, a/g, and
// the empty directories b and e.
class DurabilityTest : public ApplianceTest, public ::testing::WithParamInterface<std::tuple<DurabilityCase, bool>> {
protected:
   void SetUp() override
   {
      ApplianceOptions options;
      options.lazyClone = "on";  // clones work on any file system
      if (!std::get<1>(GetParam())) {
         options.extraArgs = {"--unsafe-no-sync"};
      }
      Start(options);
      WriteFile(Local("f"), std::string(8192, 'f'));
      SparseFile(Local("src"), 3u << 20, {{0, "head"}, {2u << 20, "middle"}});
      WriteFile(Local("dst"), "");
      for (const char *dir : {"a", "b", "e"}) {
         fs::create_directories(Local(dir));
      }
      WriteFile(Local("a/g"), "g");
      WriteFile(Local("big"), std::string(kBigSize, 'b'));
      top = Root();
      const std::pair<const char *, nfs_fh *> handles[] = {{"f", &f}, {"a", &a}, {"b", &b}, {"dst", &dst}};
      for (const auto &[name, fh] : handles) {
         LookupResult l = Lookup(top, name);
         ASSERT_EQ(l.status, NFS_OK) << name;
         *fh = l.file;
      }
   }

   // NULL calls until the reply to one shows in the trace: strace follows every thread by then.
   void WaitForTrace(const Trace &trace)
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
         ASSERT_TRUE(trace.Running()) << "strace did not start or stopped (tests/install-deps.sh installs it)";
         ASSERT_EQ(nfsproc_null_2(nullptr, nullptr, Nfs()), RPC_SUCCESS);
         for (const Event &e : EventsOf(trace.Lines(), Server().Port(), "")) {
            if (e.reply) {
               return;
            }
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      FAIL() << "strace showed no reply of the appliance within 10 s";
   }

public:
   nfs_fh top{}, f{}, a{}, b{}, dst{};

   static diropargs Dirop(const nfs_fh &dir, const char *name)
   {
      diropargs d{};
      d.dir = dir;
      d.name = const_cast<char *>(name);
      return d;
   }

   nfsstat Write()
   {
      std::string data(4096, 'w');
      writeargs w{};
      w.file = f;
      w.data.data_len = static_cast<u_int>(data.size());
      w.data.data_val = data.data();
      attrstat res{};
      EXPECT_EQ(nfsproc_write_2(&w, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }

   nfsstat Setattr()
   {
      sattrargs s{};
      s.file = f;
      s.attributes = UnsetAttributes();
      s.attributes.mode = 0600;
      attrstat res{};
      EXPECT_EQ(nfsproc_setattr_2(&s, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }

   nfsstat Remove(bool directory, const char *name)
   {
      diropargs d = Dirop(top, name);
      nfsstat res{};
      EXPECT_EQ(directory ? nfsproc_rmdir_2(&d, &res, Nfs()) : nfsproc_remove_2(&d, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Rename(const nfs_fh &from, const char *fromName, const nfs_fh &to, const char *toName)
   {
      renameargs r{};
      r.from = Dirop(from, fromName);
      r.to = Dirop(to, toName);
      nfsstat res{};
      EXPECT_EQ(nfsproc_rename_2(&r, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Link()
   {
      linkargs l{};
      l.from = f;
      l.to = Dirop(top, "l");
      nfsstat res{};
      EXPECT_EQ(nfsproc_link_2(&l, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Symlink()
   {
      symlinkargs s{};
      s.from = Dirop(top, "s");
      s.to = const_cast<char *>("f");
      s.attributes = UnsetAttributes();
      nfsstat res{};
      EXPECT_EQ(nfsproc_symlink_2(&s, &res, Nfs()), RPC_SUCCESS);
      return res;
   }

   nfsstat Mkdir()
   {
      createargs c{};
      c.where = Dirop(top, "d");
      c.attributes = UnsetAttributes();
      diropres res{};
      EXPECT_EQ(nfsproc_mkdir_2(&c, &res, Nfs()), RPC_SUCCESS);
      return res.status;
   }
};

TEST_P(DurabilityTest, SyncsWhatChangedBeforeTheReply)
{
   const auto &[c, synced] = GetParam();
   const std::string exportDir = fs::canonical(Server().Dir()).string();
   Trace trace(Server().Pid(), exportDir + "/../trace");
   WaitForTrace(trace);
   const std::size_t mark = trace.Lines().size();
   EXPECT_EQ(c.request(*this), NFS_OK);
   trace.Stop();

   std::vector<std::string> lines = trace.Lines();
   lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
   std::string dump;
   for (const std::string &line : lines) {
      dump += line.substr(0, 160) + "\n";
   }
   const std::vector<Event> events = EventsOf(lines, Server().Port(), exportDir);
   auto reply = std::find_if(events.begin(), events.end(), [](const Event &e) { return e.reply; });
   ASSERT_NE(reply, events.end()) << "no reply in the trace:\n" << dump;
   std::vector<std::string> before, after;
   std::size_t started = 0;  // before the first sync
   for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->started) {
         started += before.empty() && it < reply ? 1 : 0;
      } else if (!it->reply) {
         (it < reply ? before : after).push_back(it->sync);
      }
   }
   EXPECT_GE(started, synced ? c.pieces : 0) << "write-back started before the sync:\n" << dump;
   if (!synced) {
      EXPECT_EQ(started, 0u) << "write-back started where nothing syncs:\n" << dump;
   }
   std::vector<std::string> expected = synced ? c.syncs : std::vector<std::string>{};
   const int root = ::open(exportDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   ASSERT_GE(root, 0) << exportDir;
   if (c.rootWithFile && appliance::JournalsInOrder(root)) {
      expected.erase(std::remove(expected.begin(), expected.end(), "fsync ."), expected.end());
   }
   ::close(root);
   std::sort(before.begin(), before.end());
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(before, expected) << dump;
   EXPECT_TRUE(after.empty()) << "synced after the reply:\n" << dump;
}

using T = DurabilityTest;

INSTANTIATE_TEST_SUITE_P(
   Procedures, DurabilityTest,
   ::testing::Combine(
      ::testing::Values(
         DurabilityCase{"Write", [](T &d) { return d.Write(); }, {"fdatasync f"}},
         DurabilityCase{"Setattr", [](T &d) { return d.Setattr(); }, {"fsync f"}},
         DurabilityCase{
            "Create", [](T &d) { return d.Create(d.top, "new").status; }, {"fsync new", "fsync ."}, 0, true},
         DurabilityCase{"Remove", [](T &d) { return d.Remove(false, "f"); }, {"fsync ."}},
         DurabilityCase{
            "RenameAcrossDirectories", [](T &d) { return d.Rename(d.a, "g", d.b, "h"); }, {"fsync a", "fsync b"}},
         DurabilityCase{"RenameInOneDirectory", [](T &d) { return d.Rename(d.top, "f", d.top, "f2"); }, {"fsync ."}},
         DurabilityCase{"Link", [](T &d) { return d.Link(); }, {"fsync .", "fsync f"}},
         DurabilityCase{"Symlink", [](T &d) { return d.Symlink(); }, {"fsync ."}},
         DurabilityCase{"Mkdir", [](T &d) { return d.Mkdir(); }, {"fsync d", "fsync ."}},
         DurabilityCase{"Rmdir", [](T &d) { return d.Remove(true, "e"); }, {"fsync ."}},
         DurabilityCase{"ZeroFill",
                        [](T &d) { return d.Offload(T::Offload::ZeroFill, d.f, 0, T::Block(4096, 0, "")); },
                        {"fdatasync f"}},
         // One sync for the whole chunk, however many pieces its data and holes make.
         DurabilityCase{
            "CopyChunk", [](T &d) { return d.CopyChunk(d.dst, 0, 3u << 20, "/vol1/src", true); }, {"fdatasync dst"}},
         // A chunk's pieces have their write-back started as each is copied, before the chunk's one sync.
         DurabilityCase{"CopyChunkInPieces",
                        [](T &d) { return d.CopyChunk(d.dst, 0, kBigSize, "/vol1/big"); },
                        {"fdatasync dst"},
                        2},
         DurabilityCase{"Clone",
                        [](T &d) { return d.Offload(T::Offload::Clone, d.dst, 0, T::Block(0, 0, "/vol1/src")); },
                        {"fsync dst"}}),
      ::testing::Bool()),
   [](const auto &c) {
      return std::string(std::get<0>(c.param).name) + (std::get<1>(c.param) ? "" : "WithUnsafeNoSync");
   });

}  // namespace
}  // namespace zandonfs::test
