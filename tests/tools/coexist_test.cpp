/*
 * The datastore as a host uses it: nfs-ganesha serves the export's data path
 * over NFS v3 and v4 on TCP (with the configuration the appliance's package
 * ships), the reference appliance serves offload over UDP on the same
 * directory, one rpcbind.  A user-space NFS client (libnfs) writes a sparse
 * disk of several chunks through ganesha, zandonfs-host clones it through the
 * plug-in, and the client reads the clone back through ganesha: the same
 * bytes, and the attributes the file system holds, also when ganesha had
 * looked at the destination before.
 */
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance.h"
#include "case_name.h"
#include "nfs_data_path.h"
#include "mount.h"
#include "nfs_prot.h"
#include "offload.h"
#include "tool_runner.h"

namespace zandonfs::host::test {
namespace {

using zandonfs::test::Appliance;
using zandonfs::test::ApplianceOptions;

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
constexpr uint64_t kChunk = offload::kChunkSize;

/* Runs a program to its end; its exit status (-1 when it could not run), both outputs in `output`. */
int
RunProgram(const std::vector<std::string> &argv, std::string &output)
{
   const std::string command = [&argv] {
      std::string c;
      for (const std::string &a : argv) {
         c += "'" + a + "' ";
      }
      return c + "2>&1";
   }();
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return -1;
   }
   char buf[512];
   size_t n = 0;
   while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
      output.append(buf, n);
   }
   const int status = pclose(pipe);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool
Isolated()
{
   const char *isolated = getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   return isolated != nullptr && std::string(isolated) == "1";
}

/* A fresh directory under /tmp, removed with what it holds. */
class TempDir {
public:
   TempDir()
   {
      char tmpl[] = "/tmp/zandonfs-coexist-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      path_ = tmpl;
   }
   ~TempDir()
   {
      std::string out;
      (void)RunProgram({"rm", "-rf", "--one-file-system", path_}, out);
   }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;
   const std::string &Path() const { return path_; }

private:
   std::string path_;
};

/* A reflink-capable XFS on a loop device, mounted in the test's private mount namespace; Problem() when not. */
class XfsImage {
public:
   explicit XfsImage(const std::string &top) : image_(top + "/xfs.img"), dir_(top + "/xfs")
   {
      std::string out;
      if (!Isolated()) {
         problem_ = "not in a private mount namespace (run through isolate.sh as root)";
      } else if (RunProgram({"truncate", "-s", "1G", image_}, out) != 0 || mkdir(dir_.c_str(), 0755) != 0) {
         problem_ = "cannot make the image: " + out;
      } else if (RunProgram({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image_}, out) != 0) {
         problem_ = "mkfs.xfs -m reflink=1 failed: " + out;
      } else if (RunProgram({"mount", "-o", "loop", image_, dir_}, out) != 0) {
         problem_ = "mounting the image on a loop device was refused: " + out;
      }
      mounted_ = problem_.empty();
   }
   ~XfsImage()
   {
      if (mounted_) {
         umount2(dir_.c_str(), MNT_DETACH);  // the loop device goes with the last reference (autoclear)
      }
   }
   XfsImage(const XfsImage &) = delete;
   XfsImage &operator=(const XfsImage &) = delete;
   const std::string &Problem() const { return problem_; }
   const std::string &Dir() const { return dir_; }

private:
   std::string image_, dir_, problem_;
   bool mounted_ = false;
};

/* nfs-ganesha serving `dir` as /vol1, with the shipped configuration, in this namespace; stopped by its pid. */
class Ganesha {
public:
   Ganesha(const std::string &top, const std::string &dir, bool udp) : top_(top)
   {
      WriteConfig(dir, udp);
      pid_ = fork();
      if (pid_ == 0) {
         execlp("ganesha.nfsd", "ganesha.nfsd", "-F", "-f", (top_ + "/ganesha.conf").c_str(), "-L",
                (top_ + "/ganesha.log").c_str(), "-p", (top_ + "/ganesha.pid").c_str(), "-N", "NIV_EVENT", nullptr);
         _exit(127);
      }
      if (pid_ < 0 || !Registered()) {
         throw std::runtime_error("nfs-ganesha did not register NFS v3 within 20 s: " + Log());
      }
   }
   ~Ganesha()
   {
      if (pid_ <= 0) {
         return;
      }
      kill(pid_, SIGTERM);
      for (int i = 0; i < 400 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }
   Ganesha(const Ganesha &) = delete;
   Ganesha &operator=(const Ganesha &) = delete;

   std::string Log() const
   {
      std::ifstream in(top_ + "/ganesha.log");
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

private:
   // The shipped file, with the test's directory and client, and what a ganesha of a test needs: no grace
   // period, its recovery state in the test's directory, numeric owners over NFS v4.
   void WriteConfig(const std::string &dir, bool udp)
   {
      std::ifstream in(ZANDONFS_GANESHA_SAMPLE);
      std::stringstream sample;
      sample << in.rdbuf();
      std::string text = sample.str();
      auto replace = [&text](const std::string &from, const std::string &to) {
         const size_t at = text.find(from);
         if (at == std::string::npos) {
            throw std::runtime_error("the sample configuration has no " + from);
         }
         text.replace(at, from.size(), to);
      };
      replace("Path = /srv/vol1;", "Path = " + dir + ";");
      replace("Clients = 192.0.2.0/24;", "Clients = 127.0.0.1;");
      replace("Minor_Versions = 0, 1;", "Minor_Versions = 0, 1;\n   Graceless = true;\n   RecoveryRoot = " + top_ +
                                           "/recovery;\n   Only_Numeric_Owners = true;");
      if (udp) {
         replace("Enable_UDP = false;", "Enable_UDP = true;");
      }
      mkdir((top_ + "/recovery").c_str(), 0700);
      std::ofstream(top_ + "/ganesha.conf") << text << "NFS_KRB5 {\n   Active_krb5 = false;\n}\n";
   }

   bool Registered() const
   {
      for (int i = 0; i < 400; i++) {
         sockaddr_in rpcbind{};
         rpcbind.sin_family = AF_INET;
         rpcbind.sin_port = htons(PMAPPORT);
         rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (pmap_getport(&rpcbind, NFS_PROGRAM, 3, IPPROTO_TCP) != 0) {
            return true;
         }
         if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
   }

   std::string top_;
   pid_t pid_ = -1;
};

/* The disk: three chunks of the offload, data at the start, across the first chunk boundary, inside the second
 * chunk and in the last bytes; holes between. */
constexpr uint64_t kDiskSize = 2 * kChunk + 5 * kMiB;

std::vector<std::pair<uint64_t, std::string>>
DiskExtents()
{
   auto pattern = [](size_t n, char seed) {
      std::string s(n, '\0');
      for (size_t i = 0; i < n; i++) {
         s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
      }
      return s;
   };
   return {{0, pattern(size_t{64} * 1024, 'a')},
           {kChunk - 4096, pattern(8192, 'b')},
           {kChunk + 70 * kMiB, pattern(kMiB, 'c')},
           {kDiskSize - 3, "end"}};
}

std::string
DiskBytes()
{
   std::string all(kDiskSize, '\0');
   for (const auto &[offset, bytes] : DiskExtents()) {
      all.replace(offset, bytes.size(), bytes);
   }
   return all;
}

/* Whether every extent of the file's data is shared with another file (a lazy clone's). */
bool
AllExtentsShared(const std::string &path)
{
   const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   constexpr size_t kMax = 64;
   std::vector<char> buf(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
   auto *fm = reinterpret_cast<fiemap *>(buf.data());
   fm->fm_length = FIEMAP_MAX_OFFSET;
   fm->fm_flags = FIEMAP_FLAG_SYNC;
   fm->fm_extent_count = kMax;
   bool ok = ioctl(fd, FS_IOC_FIEMAP, fm) == 0 && fm->fm_mapped_extents > 0;
   close(fd);
   for (size_t i = 0; ok && i < fm->fm_mapped_extents; i++) {
      ok = (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
   }
   return ok;
}

/* Why this machine cannot run ganesha for a test ("" when it can). */
std::string
WhyNoGanesha()
{
   std::string out;
   if (geteuid() != 0) {
      return "nfs-ganesha's VFS back end needs root";
   }
   if (!Isolated()) {
      return "not in a private network namespace: ganesha would take the machine's port 2049 and rpcbind";
   }
   if (RunProgram({"sh", "-c", "command -v ganesha.nfsd"}, out) != 0) {
      return "ganesha.nfsd is not installed (tests/install-deps.sh installs nfs-ganesha and nfs-ganesha-vfs)";
   }
   return "";
}

struct Case {
   const char *name;
   int version;          // the NFS version the clone is read back and looked at with
   bool lazy;            // a lazy clone on a reflink file system
   bool lookedAtBefore;  // the destination existed and ganesha had read it before the clone
};

class CoexistTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoexistTest, TheDataPathSeesTheCloneAsTheFileSystemHoldsIt)
{
   const Case &c = GetParam();
   if (const std::string why = WhyNoGanesha(); !why.empty()) {
      GTEST_SKIP() << why;
   }
   TempDir top;
   std::optional<XfsImage> xfs;
   std::string dir = top.Path() + "/vol1";
   if (c.lazy) {
      xfs.emplace(top.Path());
      if (!xfs->Problem().empty()) {
         GTEST_SKIP() << "no reflink file system for a lazy clone: " << xfs->Problem();
      }
      dir = xfs->Dir();
   } else {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   }
   // ganesha first: it removes every MOUNT v1 registration when it starts.
   Ganesha ganesha(top.Path(), dir, false);
   ApplianceOptions options;
   options.exportDirs = {{"/vol1", dir}};
   options.lazyClone = c.lazy ? "auto" : "off";
   Appliance appliance(options);
   // Written over NFS v3 always: libnfs 4.0's NFS v4 WRITE fails to encode against ganesha 4.3 (nfs-cp's too).
   DataPathClient writer(3);
   std::optional<DataPathClient> v4;
   if (c.version == 4) {
      v4.emplace(4);
   }
   DataPathClient &client = v4 ? *v4 : writer;
   writer.WriteSparse("disk.img", kDiskSize, DiskExtents());
   if (c.lookedAtBefore) {
      writer.WriteSparse("clone.img", kMiB, {{0, "old contents"}});
      EXPECT_EQ(client.Read("clone.img").substr(0, 12), "old contents");
      EXPECT_EQ(client.Stat("clone.img").size, kMiB);
   }
   std::vector<std::string> args = {"--appliance",       "127.0.0.1",         "--export", "/vol1",
                                    "--mount",           "/mnt/ds1",          "clone",    "--force",
                                    "/mnt/ds1/disk.img", "/mnt/ds1/clone.img"};
   if (c.lazy) {
      args.insert(args.end(), {"--lazy", "--require-lazy"});
   } else {
      args.emplace_back("--skip-zeroes");  // holes stay holes where the file system keeps them
   }
   ToolRun run = RunTool(args);
   ASSERT_EQ(run.status, 0) << run.out << run.err << ganesha.Log();
   EXPECT_NE(run.out.find(c.lazy ? "lazy clone (shared blocks)" : "full copy on the appliance"), std::string::npos)
      << run.out;

   EXPECT_TRUE(client.Read("clone.img") == DiskBytes()) << "the clone read back through ganesha differs";
   struct stat local {};
   ASSERT_EQ(stat((dir + "/clone.img").c_str(), &local), 0);
   const SeenAttributes seen = client.Stat("clone.img");
   EXPECT_EQ(seen.size, kDiskSize);
   EXPECT_EQ(seen.size, static_cast<uint64_t>(local.st_size));
   EXPECT_EQ(seen.mode & 07777, local.st_mode & 07777);
   EXPECT_EQ(seen.uid, local.st_uid);
   EXPECT_EQ(seen.gid, local.st_gid);
   EXPECT_LT(static_cast<uint64_t>(local.st_blocks) * 512, kDiskSize / 4) << "the holes stay holes";
   if (c.lazy) {
      EXPECT_TRUE(AllExtentsShared(dir + "/clone.img")) << "a lazy clone shares the source's blocks";
   }
}

INSTANTIATE_TEST_SUITE_P(DataPaths, CoexistTest,
                         ::testing::Values(Case{"Nfs3FullCopy", 3, false, false},
                                           Case{"Nfs3OverADestinationGaneshaHadRead", 3, false, true},
                                           Case{"Nfs4FullCopy", 4, false, false},
                                           Case{"Nfs4OverADestinationGaneshaHadRead", 4, false, true},
                                           Case{"Nfs3LazyOnXfs", 3, true, true}),
                         zandonfs::test::CaseName<CoexistTest::ParamType>);

u_short
TcpPortOf(u_long prog, u_long vers)
{
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return pmap_getport(&rpcbind, prog, vers, IPPROTO_TCP);
}

// Both register with the one rpcbind, doctor tells whose each registration is, and the appliance's stop leaves
// ganesha's.
TEST(CoexistRegistrationsTest, BothServeAndDoctorTellsThemApart)
{
   if (const std::string why = WhyNoGanesha(); !why.empty()) {
      GTEST_SKIP() << why;
   }
   TempDir top;
   const std::string dir = top.Path() + "/vol1";
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   Ganesha ganesha(top.Path(), dir, false);
   ApplianceOptions options;
   options.exportDirs = {{"/vol1", dir}};
   std::optional<Appliance> appliance(std::in_place, options);
   ToolRun run = RunTool({"--appliance", "127.0.0.1", "--export", "/vol1", "--mount", "/mnt/ds1", "doctor", "--json"});
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   const nlohmann::json report = nlohmann::json::parse(run.out);
   std::vector<std::string> held;
   for (const auto &e : report.at("servers")) {
      if (e.at("netid") == "udp" || e.at("netid") == "tcp") {
         held.push_back(std::to_string(e.at("program").get<int>()) + " v" + std::to_string(e.at("version").get<int>()) +
                        " " + e.at("netid").get<std::string>() + " " + e.at("server").get<std::string>());
      }
   }
   std::sort(held.begin(), held.end());
   EXPECT_EQ(held, (std::vector<std::string>{"100003 v2 udp appliance", "100003 v3 tcp other", "100003 v4 tcp other",
                                             "100005 v1 tcp other", "100005 v1 udp appliance", "100005 v3 tcp other"}))
      << run.out;
   const u_short nfs3 = TcpPortOf(NFS_PROGRAM, 3), mount1 = TcpPortOf(MOUNTPROG, MOUNTVERS);
   appliance.reset();
   EXPECT_EQ(TcpPortOf(NFS_PROGRAM, 3), nfs3);
   EXPECT_EQ(TcpPortOf(MOUNTPROG, MOUNTVERS), mount1) << "ganesha's MOUNT v1 over TCP stays";
   EXPECT_NE(mount1, 0);
}

// ganesha removes every transport's MOUNT v1 when it stops: the appliance registers its own again and serves on.
TEST(CoexistRegistrationsTest, GaneshasStopLeavesTheApplianceServing)
{
   if (const std::string why = WhyNoGanesha(); !why.empty()) {
      GTEST_SKIP() << why;
   }
   TempDir top;
   const std::string dir = top.Path() + "/vol1";
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::optional<Ganesha> ganesha(std::in_place, top.Path(), dir, false);
   ApplianceOptions options;
   options.exportDirs = {{"/vol1", dir}};
   Appliance appliance(options);
   ganesha.reset();
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   u_short mount = 0;
   for (int i = 0; i < 100 && mount != appliance.Port(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sockaddr_in copy = rpcbind;
      mount = pmap_getport(&copy, MOUNTPROG, MOUNTVERS, IPPROTO_UDP);
   }
   EXPECT_EQ(mount, appliance.Port()) << "MOUNT v1 over UDP registered again within 10 s";
   ToolRun run = RunTool({"--appliance", "127.0.0.1", "--export", "/vol1", "--mount", "/mnt/ds1", "doctor"});
   EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// With its UDP services on, ganesha holds MOUNT v1 over UDP: the appliance refuses to start, naming the fix.
TEST(CoexistRegistrationsTest, WithGaneshasUdpOnTheApplianceRefusesAndNamesTheFix)
{
   if (const std::string why = WhyNoGanesha(); !why.empty()) {
      GTEST_SKIP() << why;
   }
   TempDir top;
   const std::string dir = top.Path() + "/vol1";
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   Ganesha ganesha(top.Path(), dir, true);
   const char *binary = getenv("ZANDONFS_APPLIANCE");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   ASSERT_NE(binary, nullptr);
   std::string out;
   EXPECT_NE(RunProgram({"timeout", "20", binary, "--export", "/vol1=" + dir}, out), 0) << out;
   EXPECT_NE(out.find("program 100005 version 1 is already registered with rpcbind (UDP port"), std::string::npos)
      << out;
   EXPECT_NE(out.find("\"Enable_UDP = false;\" in the NFS_CORE_PARAM block"), std::string::npos) << out;
}

}  // namespace
}  // namespace zandonfs::host::test
