/*
 * What the offload saves: a clone through the plug-in against what a user
 * would do without it, side by side in one process, interleaved over rounds
 * (each round starting with the next side), against an appliance that
 * run.sh started without a journal and with stable storage on.
 *
 * --mode copy, the export on the machine's disk; for each file size:
 *   - the offloaded clone (the plug-in's clone primitive: the copy procedure
 *     in 128 MiB chunks, each synced by the appliance);
 *   - copy_file_range of the same file on the appliance's disk, plus fdatasync;
 *   - the host copy through NFS version 2: READ and WRITE of 8 KiB with the
 *     generated NFS types, on 1 stream and on --streams streams (each its own
 *     client and its own part of the file); the protocol's offsets are 32 bits,
 *     so this side stops at 4 GiB (and at --host-copy-mib where given);
 *   - with --nfs3 URL, the host copy through NFS version 3 (nfs-cp against
 *     the NFS v3 server run.sh started on the same directory), plus fdatasync;
 *   - at --memory-mib, the highest resident memory (VmHWM, reset through
 *     /proc/PID/clear_refs before each clone) of this process, which holds the
 *     plug-in as the host does, and of the appliance.
 * --mode xfs, the export on a reflink-capable file system (run.sh makes one on
 *   a loop device), sparse sources with 1 MiB written at each GiB: the lazy
 *   clone (one clone request, which the appliance makes a FICLONE) of each
 *   --sizes-mib size against the FICLONE ioctl of the same file plus fsync,
 *   and the chunked clone (no lazy flag, holes skipped) of the largest; rows
 *   at --table-mib and the largest, every size on the plot.
 * Each side is timed until its data is on disk; each destination is removed
 * and the file system synced before the next side starts.
 * In every round, what a side that runs on the host (the clones, the host
 * copies) costs the host is counted outside its timing: the datagrams and IP
 * bytes it exchanged with the servers (nftables counter rules on the
 * appliance's UDP port and the NFS v3 server's TCP port, both directions,
 * read before and after; only in a network namespace of the benchmark's own)
 * and the CPU time, user + system (getrusage: of this process, or of nfs-cp
 * for the NFS v3 copy).  Prints progress and its rows, and with --json writes
 * them, with those costs as the note per_operation, for bench/run.sh;
 * asserts nothing.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.h"
#include "mount.h"
#include "nfs_prot.h"
#include "plugin_host.h"

extern char **environ;  // NOLINT(readability-redundant-declaration): handed to posix_spawn

namespace zandonfs::bench {
namespace {

using test::LogRecorder;
using SessionID = VixDiskLibNasPluginSessionID;

constexpr uint32_t kBlock = 8192;                 // NFS version 2's largest READ and WRITE
constexpr uint64_t kV2Limit = uint64_t{1} << 32;  // its offsets are 32 bits
const char kHost[] = "127.0.0.1";
const char kExport[] = "/vol1";
const char kLocal[] = "/mnt/ds1";
const char kV2One[] = "host copy (NFS v2, 8 KiB, 1 stream)";
const struct timeval kCallTimeout = {25, 0};

struct Options {
   std::string mode, dir, json, nfs3;
   std::vector<uint64_t> sizesMiB;        // as given
   uint64_t tableMiB = 0, memoryMiB = 0;  // as given, 0 when not
   uint64_t hostCopyMiB = 0;              // 0: no limit
   int rounds = 5, curveRounds = 5, streams = 8;
   pid_t appliancePid = 0;
   std::vector<uint64_t> sizes;             // bytes, each once, from the smallest
   uint64_t tableSize = 0, memorySize = 0;  // bytes
};

const char kDescription[] =
   "What the offload saves: a clone through the plug-in ($ZANDONFS_PLUGIN) against what a user would do\n"
   "without it, side by side and interleaved over rounds, against the appliance that serves EXPORT_DIR as\n"
   "/vol1 (bench/savings/run.sh starts it).  Prints progress and its rows; asserts nothing.";

void
AddOptions(CommandLine &app, Options &o)
{
   app.add_option("--mode", o.mode,
                  "copy: the offloaded clone against copy_file_range and the host's copies, on the machine's disk; "
                  "xfs: the lazy and chunked clones against FICLONE, on XFS with reflink")
      ->required()
      ->check(CLI::IsMember({"copy", "xfs"}));
   app.add_option("--dir", o.dir, "The directory the appliance serves as /vol1")->required()->type_name("EXPORT_DIR");
   app.AddNumber("--appliance-pid", o.appliancePid, "The appliance's process, whose peak memory is measured")
      ->required()
      ->check(CLI::Range(1, std::numeric_limits<pid_t>::max()))
      ->type_name("PID");
   app.AddNumber("--sizes-mib", o.sizesMiB, "The file sizes in MiB, separated by commas (--mode xfs: the lazy clone's)")
      ->required()
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
      ->type_name("LIST");
   app.AddNumber("--table-mib", o.tableMiB, "The size of the table's rows, one listed (the smallest)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
      ->type_name("N");
   app.AddNumber("--rounds", o.rounds, "Rounds at the table's size")
      ->check(CLI::Range(5, 1000))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--curve-rounds", o.curveRounds, "Rounds at the other sizes")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--streams", o.streams, "Streams of the host's parallel NFS v2 copy")
      ->check(CLI::Range(2, 64))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--host-copy-mib", o.hostCopyMiB,
                 "The largest size in MiB the host's NFS v2 copies run at (8 KiB a call, each WRITE synced: slow "
                 "on a loaded disk); 0 for every size they can address")
      ->capture_default_str()
      ->type_name("N");
   app.add_option("--nfs3", o.nfs3, "The NFS v3 server of the same directory, for the host's NFS v3 copy (nfs-cp)")
      ->type_name("nfs://HOST/DIR");
   app.AddNumber("--memory-mib", o.memoryMiB,
                 "The size whose clone's peak memory is measured, one listed (the largest)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
      ->type_name("N");
   app.AddJson(o.json);
   app.callback([&o] {
      std::vector<uint64_t> mib = o.sizesMiB;
      std::sort(mib.begin(), mib.end());
      mib.erase(std::unique(mib.begin(), mib.end()), mib.end());
      for (uint64_t m : mib) {
         o.sizes.push_back(m * kMiB);
      }
      o.tableSize = (o.tableMiB == 0 ? mib.front() : o.tableMiB) * kMiB;
      o.memorySize = (o.memoryMiB == 0 ? mib.back() : o.memoryMiB) * kMiB;
   });
}

/* ------------------------------------------------------------------ files on the appliance's disk */

void
SyncFile(const std::string &path, bool metadata)
{
   const int fd = ::open(path.c_str(), O_RDONLY);
   if (fd < 0 || (metadata ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
      Fail("cannot sync " + path);
   }
   ::close(fd);
}

uint64_t
SizeOf(const std::string &path)
{
   struct stat st {};
   if (::stat(path.c_str(), &st) != 0) {
      Fail("cannot stat " + path);
   }
   return static_cast<uint64_t>(st.st_size);
}

/* copy_file_range of the whole file, then fdatasync: the kernel's copy on the same disk. */
void
KernelCopy(const std::string &from, const std::string &to, uint64_t size)
{
   const int in = ::open(from.c_str(), O_RDONLY);
   const int out = ::open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   if (in < 0 || out < 0) {
      Fail("cannot open " + from + " and " + to);
   }
   CopyAndSync(in, out, size, to);
   ::close(in);
   ::close(out);
}

/* FICLONE of the whole file into a new one, then fsync of it and of its directory, as the appliance does. */
void
KernelClone(const std::string &dir, const std::string &from, const std::string &to)
{
   const int in = ::open(from.c_str(), O_RDONLY);
   const int out = ::open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   if (in < 0 || out < 0) {
      Fail("cannot open " + from + " and " + to);
   }
   if (::ioctl(out, FICLONE, in) != 0 || ::fsync(out) != 0) {
      Fail("FICLONE to " + to);
   }
   ::close(in);
   ::close(out);
   SyncFile(dir, true);
}

/* ------------------------------------------------------------------ memory of a process */

/* Resets the process's VmHWM to its present resident size (clear_refs 5). */
void
ResetPeak(pid_t pid)
{
   std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
   out << "5\n";
   out.close();
   if (!out) {
      throw std::runtime_error("cannot reset the peak memory of process " + std::to_string(pid));
   }
}

/* ------------------------------------------------------------------ the host copy through NFS version 2 */

CLIENT *
NfsClient(unsigned long program, unsigned long version)
{
   CLIENT *c = clnt_create(kHost, program, version, "udp");
   if (c == nullptr) {
      throw std::runtime_error(std::string("no client for the appliance: ") + clnt_spcreateerror(kHost));
   }
   // A datagram lost on a loaded machine is sent again after a second, not the library's 15.
   struct timeval retry = {1, 0};
   struct timeval total = kCallTimeout;
   (void)clnt_control(c, CLSET_RETRY_TIMEOUT, reinterpret_cast<char *>(&retry));
   (void)clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&total));
   // As the host's own NFS client calls: with the caller's identity (root, as the benchmark runs), which the
   // appliance acts as; AUTH_NONE would be its anonymous user.
   UseUnixCredentials(c);
   return c;
}

class NfsV2 {
public:
   NfsV2()
   {
      CLIENT *mnt = NfsClient(MOUNTPROG, MOUNTVERS);
      fhstatus res{};
      char *path = const_cast<char *>(kExport);
      const bool ok = mountproc_mnt_1(&path, &res, mnt) == RPC_SUCCESS && res.fhs_status == 0;
      clnt_destroy(mnt);
      if (!ok) {
         throw std::runtime_error("MNT of /vol1 failed");
      }
      std::memcpy(root_.data, res.fhstatus_u.fhs_fhandle, sizeof root_.data);
   }

   /* Copies `from` to a new `to` in the export's root: LOOKUP, CREATE, then READ and WRITE of 8 KiB. */
   void Copy(const std::string &from, const std::string &to, uint64_t size, int streams) const
   {
      if (size > kV2Limit) {
         throw std::runtime_error("NFS version 2 cannot reach past 4 GiB");
      }
      std::vector<CLIENT *> clients;
      clients.reserve(static_cast<size_t>(streams));
      for (int i = 0; i < streams; i++) {
         clients.push_back(NfsClient(NFS_PROGRAM, NFS_VERSION));
      }
      const nfs_fh src = Lookup(clients[0], from);
      const nfs_fh dst = Create(clients[0], to);
      const uint64_t blocks = (size + kBlock - 1) / kBlock;
      std::vector<std::string> errors(static_cast<size_t>(streams));
      std::vector<std::thread> pool;
      pool.reserve(static_cast<size_t>(streams));
      for (int i = 0; i < streams; i++) {
         const uint64_t first = blocks * static_cast<uint64_t>(i) / static_cast<uint64_t>(streams);
         const uint64_t last = blocks * static_cast<uint64_t>(i + 1) / static_cast<uint64_t>(streams);
         pool.emplace_back([&, i, first, last] {
            errors[static_cast<size_t>(i)] = Stream(clients[static_cast<size_t>(i)], src, dst, first, last, size);
         });
      }
      for (auto &t : pool) {
         t.join();
      }
      for (CLIENT *c : clients) {
         clnt_destroy(c);
      }
      for (const std::string &e : errors) {
         if (!e.empty()) {
            throw std::runtime_error(
               std::string("the NFS version 2 copy to ").append(to).append(" failed: ").append(e));
         }
      }
   }

private:
   nfs_fh Lookup(CLIENT *c, const std::string &name) const
   {
      diropargs args{root_, const_cast<char *>(name.c_str())};
      diropres res{};
      if (nfsproc_lookup_2(&args, &res, c) != RPC_SUCCESS || res.status != NFS_OK) {
         throw std::runtime_error("LOOKUP of " + name + " failed");
      }
      return res.diropres_u.diropres.file;
   }

   nfs_fh Create(CLIENT *c, const std::string &name) const
   {
      createargs args{};
      args.where = {root_, const_cast<char *>(name.c_str())};
      std::memset(&args.attributes, 0xFF, sizeof args.attributes);  // every attribute left unset
      args.attributes.mode = 0644;
      diropres res{};
      if (nfsproc_create_2(&args, &res, c) != RPC_SUCCESS || res.status != NFS_OK) {
         throw std::runtime_error("CREATE of " + name + " failed");
      }
      return res.diropres_u.diropres.file;
   }

   /* Blocks [first, last) one READ and one WRITE each; "" or what went wrong. */
   static std::string Stream(CLIENT *c, const nfs_fh &src, const nfs_fh &dst, uint64_t first, uint64_t last,
                             uint64_t size)
   {
      std::vector<char> buffer(kBlock);
      for (uint64_t b = first; b < last; b++) {
         const uint64_t offset = b * kBlock;
         const auto count = static_cast<u_int>(std::min<uint64_t>(kBlock, size - offset));
         readargs rargs{src, static_cast<u_int>(offset), count, 0};
         readres rres{};
         // The reply's data lands in our buffer, so there is nothing to free.
         rres.readres_u.reply.data.data_val = buffer.data();
         if (nfsproc_read_2(&rargs, &rres, c) != RPC_SUCCESS || rres.status != NFS_OK ||
             rres.readres_u.reply.data.data_len != count) {
            return "READ at " + std::to_string(offset) + ": " + clnt_sperror(c, "");
         }
         writeargs wargs{dst, 0, static_cast<u_int>(offset), 0, {count, buffer.data()}};
         attrstat wres{};
         if (nfsproc_write_2(&wargs, &wres, c) != RPC_SUCCESS || wres.status != NFS_OK) {
            return "WRITE at " + std::to_string(offset) + ": " + clnt_sperror(c, "");
         }
      }
      return "";
   }

   nfs_fh root_{};
};

/* ------------------------------------------------------------------ the host copy through NFS version 3 */

/* nfs-cp FROM_URL TO_URL, its own output left out; throws unless it copied. */
void
NfsCp(const std::string &from, const std::string &to)
{
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   std::vector<std::string> words = {"nfs-cp", from, to};
   std::vector<char *> argv;
   argv.reserve(words.size() + 1);
   for (std::string &w : words) {
      argv.push_back(w.data());
   }
   argv.push_back(nullptr);
   pid_t pid = 0;
   const int err = posix_spawnp(&pid, "nfs-cp", &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (err != 0) {
      errno = err;
      Fail("cannot run nfs-cp");
   }
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("nfs-cp " + from + " " + to + " failed (status " + std::to_string(status) + ")");
   }
}

/* ------------------------------------------------------------------ what a side costs the host */

/* Packets and IP bytes (headers included) each way between the host and the servers. */
struct Traffic {
   uint64_t requests = 0, requestBytes = 0, replies = 0, replyBytes = 0;

   Traffic operator-(const Traffic &o) const
   {
      return {requests - o.requests, requestBytes - o.requestBytes, replies - o.replies, replyBytes - o.replyBytes};
   }
};

/* What one run of a side cost the host. */
struct Cost {
   Traffic wire;
   double cpu = 0;      // seconds of user + system time
   double seconds = 0;  // of the wall clock
};

/* The CPU time, user + system, of this process (RUSAGE_SELF) or of its children waited for (RUSAGE_CHILDREN). */
double
CpuSeconds(int who)
{
   rusage u{};
   if (::getrusage(who, &u) != 0) {
      Fail("getrusage");
   }
   const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
   return seconds(u.ru_utime) + seconds(u.ru_stime);
}

/* Runs the program `words[0]` (found on PATH) with its output captured: its exit status (-1 when it did not run
 * or was killed) and what it printed. */
std::pair<int, std::string>
Capture(std::vector<std::string> words)
{
   int out[2];
   if (::pipe2(out, O_CLOEXEC) != 0) {
      Fail("pipe");
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, out[1], 1);
   posix_spawn_file_actions_adddup2(&actions, out[1], 2);
   std::vector<char *> argv;
   argv.reserve(words.size() + 1);
   for (std::string &w : words) {
      argv.push_back(w.data());
   }
   argv.push_back(nullptr);
   pid_t pid = 0;
   const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   ::close(out[1]);
   if (err != 0) {
      ::close(out[0]);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): programs are run from the main thread only, between the sides
      return {-1, "cannot run " + words[0] + ": " + std::strerror(err)};
   }
   std::string text;
   char buf[4096];
   ssize_t n = 0;
   while ((n = ::read(out[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         break;
      }
      text.append(buf, static_cast<size_t>(n));
   }
   ::close(out[0]);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

/*
 * nftables counters, in a table of the benchmark's own, of the packets to the watched ports (requests) and from
 * them (replies).  On loopback each packet passes the input hook once, so the one chain there sees both ways.
 * Only in a network namespace of the benchmark's own: the machine's rules are never touched.
 */
class WireCounter {
public:
   using Port = std::pair<std::string, uint16_t>;  // "udp" or "tcp", and the port

   /* Throws std::runtime_error (with nft's words) when the rules cannot be made. */
   explicit WireCounter(const std::vector<Port> &ports)
   {
      (void)Capture({"nft", "delete", "table", "inet", kTable});  // left behind by an earlier run, if any
      Nft({"add", "table", "inet", kTable});
      Nft({"add", "chain", "inet", kTable, "input", "{ type filter hook input priority 0; policy accept; }"});
      Nft({"add", "counter", "inet", kTable, "requests"});
      Nft({"add", "counter", "inet", kTable, "replies"});
      for (const Port &p : ports) {
         const std::string port = std::to_string(p.second);
         Nft({"add", "rule", "inet", kTable, "input", p.first, "dport", port, "counter", "name", "requests"});
         Nft({"add", "rule", "inet", kTable, "input", p.first, "sport", port, "counter", "name", "replies"});
      }
   }
   ~WireCounter() { (void)Capture({"nft", "delete", "table", "inet", kTable}); }
   WireCounter(const WireCounter &) = delete;
   WireCounter &operator=(const WireCounter &) = delete;

   /* What the counters hold now. */
   Traffic Read() const
   {
      const nlohmann::json doc = nlohmann::json::parse(Nft({"-j", "list", "counters", "table", "inet", kTable}));
      Traffic t;
      for (const nlohmann::json &item : doc.at("nftables")) {
         if (!item.contains("counter")) {
            continue;
         }
         const nlohmann::json &c = item["counter"];
         const bool request = c.at("name") == "requests";
         (request ? t.requests : t.replies) = c.at("packets").get<uint64_t>();
         (request ? t.requestBytes : t.replyBytes) = c.at("bytes").get<uint64_t>();
      }
      return t;
   }

private:
   static constexpr const char *kTable = "zandonfs_savings";

   static std::string Nft(std::vector<std::string> args)
   {
      std::string text = "nft";
      for (const std::string &a : args) {
         text += " " + a;
      }
      args.insert(args.begin(), "nft");
      auto [status, output] = Capture(std::move(args));
      if (status != 0) {
         throw std::runtime_error(text + " failed (exit " + std::to_string(status) + "): " + output);
      }
      return output;
   }
};

/* The port rpcbind on this host gives for a program's version over `protocol` (IPPROTO_UDP or _TCP); throws when
 * it gives none. */
uint16_t
RegisteredPort(unsigned long program, unsigned long version, unsigned protocol)
{
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   const u_short port = pmap_getport(&rpcbind, program, version, protocol);
   if (port == 0) {
      throw std::runtime_error("program " + std::to_string(program) + " version " + std::to_string(version) +
                               " is not registered with rpcbind");
   }
   return port;
}

/* ------------------------------------------------------------------ the benchmark */

/* One side of a comparison: a name and its work on a fresh destination (returns the seconds). */
struct Contender {
   /* `who`: whose CPU time is the host's (RUSAGE_SELF, or RUSAGE_CHILDREN for a program it runs), for a side that
    * runs on the host (`host`); the others run on the appliance's disk. */
   Contender(std::string n, std::function<double(const std::string &dst)> r, bool h = false, int w = RUSAGE_SELF)
       : name(std::move(n)), run(std::move(r)), host(h), who(w)
   {
   }
   std::string name;
   std::function<double(const std::string &dst)> run;
   bool host;
   int who;
   std::vector<double> seconds;
   std::vector<Cost> costs;  // of each round where they were counted
};

class Bench {
public:
   explicit Bench(const Options &o) : o_(o), results_(o.mode == "copy" ? "savings" : "lazy")
   {
      if (host_.Start(kHost, kExport, kLocal, &session_, 120000) != VIX_OK) {
         throw std::runtime_error("StartSession failed:\n" + LogRecorder::Dump());
      }
      results_.Note("rounds", o.rounds);
      results_.Note("curve_rounds", o.curveRounds);
      results_.Note("streams", o.streams);
      CountWire();
   }
   ~Bench() { host_.End(session_); }
   Bench(const Bench &) = delete;
   Bench &operator=(const Bench &) = delete;

   void Copies()
   {
      NfsV2 v2;
      for (uint64_t size : o_.sizes) {
         const std::string src = "src-" + std::to_string(size / kMiB) + ".img";
         MakeSource(Disk(src), size, false);
         SyncFs(o_.dir);
         std::vector<Contender> sides;
         sides.push_back(
            {"offloaded clone", [&, size](const std::string &dst) { return Offload(src, dst, 0, size); }, true});
         sides.push_back({"copy_file_range", [&, size](const std::string &dst) {
                             return SecondsOf([&] { KernelCopy(Disk(src), Disk(dst), size); });
                          }});
         if (size > kV2Limit) {
            results_.Skip("NFS v2 host copy of " + SizeName(size),
                          "NFS version 2 offsets are 32 bits: nothing past 4 GiB can be read or written");
         } else if (o_.hostCopyMiB != 0 && size > o_.hostCopyMiB * kMiB) {
            results_.Skip("NFS v2 host copy of " + SizeName(size), "left out above " + SizeName(o_.hostCopyMiB * kMiB) +
                                                                      " to fit the run's time (--host-copy-mib)");
         } else {
            sides.push_back(
               {kV2One, [&, size](const std::string &dst) { return SecondsOf([&] { v2.Copy(src, dst, size, 1); }); },
                true});
            sides.push_back(
               {"host copy (NFS v2, 8 KiB, " + std::to_string(o_.streams) + " streams)",
                [&, size](const std::string &dst) { return SecondsOf([&] { v2.Copy(src, dst, size, o_.streams); }); },
                true});
         }
         if (!o_.nfs3.empty()) {
            sides.push_back({"host copy (NFS v3, nfs-cp)",
                             [&](const std::string &dst) {
                                return SecondsOf([&] {
                                   NfsCp(o_.nfs3 + "/" + src, o_.nfs3 + "/" + dst);
                                   SyncFile(Disk(dst), false);
                                });
                             },
                             true, RUSAGE_CHILDREN});
         }
         // One clone and one kernel copy first, left out: the source in the page cache for every side alike.
         Once(sides[0], "warm-up", false);
         Once(sides[1], "warm-up", false);
         const int rounds = size == o_.tableSize ? o_.rounds : o_.curveRounds;
         const bool memory = size == o_.memorySize;
         for (int r = 0; r < rounds; r++) {
            for (size_t turn = 0; turn < sides.size(); turn++) {
               Contender &side = sides[(turn + static_cast<size_t>(r)) % sides.size()];
               if (memory && &side == &sides[0]) {
                  Peaks(side, size);
               } else {
                  Once(side, "r" + std::to_string(r + 1), true);
               }
            }
            Progress(size, r, sides);
         }
         for (const Contender &side : sides) {
            results_.Point(side.name, size, side.seconds);
         }
         if (size == o_.tableSize) {
            // The one-stream copy is what the offload is judged against; the others are shown beside it.
            for (size_t i = 2; i < sides.size(); i++) {
               Compare(sides[i].name + " of " + SizeName(size) + " vs offloaded clone", sides[i], sides[0],
                       sides[i].name == kV2One ? Goal::kAtLeast : Goal::kShown, 5);
            }
            CostRows(sides, size);
         }
         NoteCosts(sides, size);
         ::unlink(Disk(src).c_str());
         SyncFs(o_.dir);
      }
      if (std::find(o_.sizes.begin(), o_.sizes.end(), o_.memorySize) != o_.sizes.end()) {
         const std::string size = SizeName(o_.memorySize);
         results_.Row("plug-in's process: peak memory during a " + size + " clone",
                      {"VmHWM during the clone", static_cast<double>(hostPeak_), "KiB"},
                      {"VmRSS before it", static_cast<double>(hostBefore_), "KiB"}, hostRatios_, Goal::kShown);
         results_.Row("appliance: peak memory during a " + size + " clone",
                      {"VmHWM during the clone", static_cast<double>(appliancePeak_), "KiB"},
                      {"VmRSS before it", static_cast<double>(applianceBefore_), "KiB"}, applianceRatios_,
                      Goal::kShown);
      }
   }

   void Lazy()
   {
      std::vector<Contender> sides;
      std::vector<std::string> sources;
      for (uint64_t size : o_.sizes) {
         const std::string src = "sparse-" + std::to_string(size / kMiB) + ".img";
         MakeSource(Disk(src), size, true);
         sources.push_back(src);
         sides.push_back({"lazy clone " + SizeName(size),
                          [&, src, size](const std::string &dst) { return Offload(src, dst, kLazy, size); },
                          size == o_.tableSize});
         sides.push_back({"FICLONE " + SizeName(size), [&, src](const std::string &dst) {
                             return SecondsOf([&] { KernelClone(o_.dir, Disk(src), Disk(dst)); });
                          }});
      }
      const uint64_t largest = o_.sizes.back();
      sides.push_back({"chunked clone " + SizeName(largest), [&, largest](const std::string &dst) {
                          return Offload(sources.back(), dst, kSkipZeroes, largest);
                       }});
      SyncFs(o_.dir);
      for (Contender &side : sides) {
         Once(side, "warm-up", false);
      }
      for (int r = 0; r < o_.rounds; r++) {
         for (size_t turn = 0; turn < sides.size(); turn++) {
            Once(sides[(turn + static_cast<size_t>(r)) % sides.size()], "r" + std::to_string(r + 1), true);
         }
         Progress(largest, r, sides);
      }
      // Every size on the plot; in the table the table's size and the largest.
      size_t table = 0;
      for (size_t i = 0; i < o_.sizes.size(); i++) {
         results_.Point("lazy clone", o_.sizes[i], sides[2 * i].seconds);
         if (o_.sizes[i] == o_.tableSize) {
            table = i;
         }
      }
      const size_t last = o_.sizes.size() - 1;
      std::vector<size_t> rows = {table};
      if (last != table) {
         rows.push_back(last);
      }
      for (size_t i : rows) {
         Compare("lazy clone of " + SizeName(o_.sizes[i]) + " vs FICLONE", sides[2 * i], sides[2 * i + 1],
                 Goal::kAtMost, 1.5);
      }
      if (last != table) {
         Compare("lazy clone of " + SizeName(largest) + " vs of " + SizeName(o_.sizes[table]), sides[2 * last],
                 sides[2 * table], Goal::kAtMost, 2);
      }
      NoteCosts(sides, o_.sizes[table]);
      Compare("chunked clone of " + SizeName(largest) + " vs FICLONE", sides.back(), sides[sides.size() - 2],
              Goal::kShown, 0);
      for (const std::string &src : sources) {
         ::unlink(Disk(src).c_str());
      }
   }

   void Write() const { results_.Write(o_.json); }

private:
   static constexpr uint32_t kLazy = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY;
   static constexpr uint32_t kSkipZeroes = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES;

   double Offload(const std::string &src, const std::string &dst, uint32_t flags, uint64_t size)
   {
      VixError err = VIX_E_FAIL;
      const double seconds = SecondsOf([&] { err = host_.Clone(session_, Host(src), Host(dst), flags); });
      if (err != VIX_OK || SizeOf(Disk(dst)) != size) {
         throw std::runtime_error("the clone to " + dst + " failed:\n" + LogRecorder::Dump());
      }
      LogRecorder::Clear();
      return seconds;
   }

   /* One run of a side on a fresh destination, which is removed and synced away after. */
   void Once(Contender &side, const std::string &tag, bool keep)
   {
      // A name never used before: the NFS v3 server keeps names it saw, and the files are removed behind it.
      const std::string dst = "dst-" + std::to_string(++made_) + "-" + tag + ".img";
      const bool count = keep && side.host;
      const Traffic wire = count ? Wire() : Traffic{};
      const double cpu = count ? CpuSeconds(side.who) : 0;
      const double seconds = side.run(dst);
      if (count) {
         const double spent = CpuSeconds(side.who) - cpu;
         side.costs.push_back({Wire() - wire, spent, seconds});
      }
      if (keep) {
         side.seconds.push_back(seconds);
      }
      ::unlink(Disk(dst).c_str());
      SyncFs(o_.dir);
   }

   /* The clone's run with the peak memory of both processes measured around it. */
   void Peaks(Contender &side, uint64_t size)
   {
      const pid_t self = ::getpid();
      const long hostBefore = StatusKiB(self, "VmRSS");
      const long applianceBefore = StatusKiB(o_.appliancePid, "VmRSS");
      ResetPeak(self);
      ResetPeak(o_.appliancePid);
      Once(side, "memory-" + std::to_string(size / kMiB), true);
      const long host = StatusKiB(self, "VmHWM");
      const long appliance = StatusKiB(o_.appliancePid, "VmHWM");
      hostRatios_.push_back(static_cast<double>(host) / static_cast<double>(hostBefore));
      applianceRatios_.push_back(static_cast<double>(appliance) / static_cast<double>(applianceBefore));
      if (host > hostPeak_) {
         hostPeak_ = host;
         hostBefore_ = hostBefore;
      }
      if (appliance > appliancePeak_) {
         appliancePeak_ = appliance;
         applianceBefore_ = applianceBefore;
      }
   }

   /* Counts the traffic with the appliance (and the NFS v3 server) where this runs in a namespace of its own;
    * else says why not. */
   void CountWire()
   {
      const char *isolated = std::getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): read before threads
      if (isolated == nullptr || std::string(isolated) != "1") {
         wireWhy_ = "counted only in a network namespace of the benchmark's own (run.sh as root)";
      } else {
         try {
            std::vector<WireCounter::Port> ports = {{"udp", RegisteredPort(NFS_PROGRAM, NFS_VERSION, IPPROTO_UDP)}};
            if (!o_.nfs3.empty()) {
               ports.emplace_back("tcp", RegisteredPort(NFS_PROGRAM, 3, IPPROTO_TCP));
            }
            wire_ = std::make_unique<WireCounter>(ports);
         } catch (const std::exception &e) {
            wireWhy_ = e.what();
         }
      }
      if (wire_ == nullptr) {
         results_.Skip("bytes on the wire", wireWhy_);
      }
   }

   Traffic Wire() const { return wire_ == nullptr ? Traffic{} : wire_->Read(); }

   /* The costs of the sides that ran on the host at one size, each round's, for the report's page. */
   void NoteCosts(const std::vector<Contender> &sides, uint64_t size)
   {
      nlohmann::json list = nlohmann::json::array();
      for (const Contender &side : sides) {
         if (side.costs.empty()) {
            continue;
         }
         nlohmann::json rounds = nlohmann::json::array();
         for (const Cost &c : side.costs) {
            rounds.push_back({{"requests", c.wire.requests},
                              {"request_bytes", c.wire.requestBytes},
                              {"replies", c.wire.replies},
                              {"reply_bytes", c.wire.replyBytes},
                              {"cpu_s", c.cpu},
                              {"seconds", c.seconds}});
         }
         list.push_back({{"side", side.name}, {"rounds", rounds}});
      }
      costs_.push_back({{"bytes", size}, {"sides", list}});
      results_.Note("per_operation", costs_);
      results_.Note("wire_counted", wire_ != nullptr);
   }

   /* Bytes on the wire and host CPU of each host copy against the offloaded clone's (sides[0]), per round. */
   void CostRows(const std::vector<Contender> &sides, uint64_t size)
   {
      const Contender &clone = sides[0];
      const auto total = [](const Cost &c) { return static_cast<double>(c.wire.requestBytes + c.wire.replyBytes); };
      const auto cpu = [](const Cost &c) { return c.cpu; };
      for (const Contender &side : sides) {
         if (&side == &clone || side.costs.empty()) {
            continue;
         }
         if (wire_ != nullptr) {
            CostRow("bytes on the wire: " + side.name + " of " + SizeName(size) + " vs offloaded clone", side, clone,
                    total, "B");
         }
         CostRow("host CPU: " + side.name + " of " + SizeName(size) + " vs offloaded clone", side, clone, cpu, "s");
      }
   }

   void CostRow(const std::string &measure, const Contender &a, const Contender &b,
                const std::function<double(const Cost &)> &figure, const std::string &unit)
   {
      std::vector<double> as, bs, ratios;
      for (size_t i = 0; i < a.costs.size() && i < b.costs.size(); i++) {
         as.push_back(figure(a.costs[i]));
         bs.push_back(figure(b.costs[i]));
         ratios.push_back(bs.back() > 0 ? as.back() / bs.back() : 0);
      }
      results_.Row(measure, {a.name, MedianOf(as), unit}, {b.name, MedianOf(bs), unit}, ratios, Goal::kShown);
      std::printf("%-58s %12.4g %s %12.4g %s  ratio %.4g\n", measure.c_str(), MedianOf(as), unit.c_str(), MedianOf(bs),
                  unit.c_str(), MedianOf(ratios));
   }

   void Compare(const std::string &measure, const Contender &a, const Contender &b, Goal goal, double target)
   {
      std::vector<double> ratios;
      for (size_t i = 0; i < a.seconds.size() && i < b.seconds.size(); i++) {
         ratios.push_back(a.seconds[i] / b.seconds[i]);
      }
      const bool met = results_.Row(measure, {a.name, MedianOf(a.seconds), "s"}, {b.name, MedianOf(b.seconds), "s"},
                                    ratios, goal, target);
      std::printf("%-58s %10.4f s %10.4f s  ratio %.3f  %s\n", measure.c_str(), MedianOf(a.seconds),
                  MedianOf(b.seconds), MedianOf(ratios), goal == Goal::kShown ? "shown" : (met ? "met" : "missed"));
   }

   static void Progress(uint64_t size, int round, const std::vector<Contender> &sides)
   {
      std::printf("%s round %d:", SizeName(size).c_str(), round + 1);
      for (const Contender &side : sides) {
         std::printf("  %s %.3f s", side.name.c_str(), side.seconds.empty() ? 0.0 : side.seconds.back());
      }
      std::printf("\n");
      (void)std::fflush(stdout);  // a progress line: the rows at the end are what counts
   }

   std::string Disk(const std::string &rel) const { return o_.dir + "/" + rel; }
   static std::string Host(const std::string &rel) { return std::string(kLocal) + "/" + rel; }

   const Options &o_;
   Results results_;
   test::PluginHost host_;
   SessionID session_ = 0;
   unsigned made_ = 0;                               // destinations made so far
   nlohmann::json costs_ = nlohmann::json::array();  // of each size, for the report's page
   std::unique_ptr<WireCounter> wire_;
   std::string wireWhy_;  // why there is no counter
   long hostPeak_ = 0, hostBefore_ = 0, appliancePeak_ = 0, applianceBefore_ = 0;
   std::vector<double> hostRatios_, applianceRatios_;
};

void
Run(const Options &options)
{
   std::printf("plug-in: %s\nexport: %s; %d rounds at the table's size, %d at the others\n", test::PluginPath().c_str(),
               options.dir.c_str(), options.rounds, options.curveRounds);
   Bench bench(options);
   if (options.mode == "copy") {
      bench.Copies();
   } else {
      bench.Lazy();
   }
   bench.Write();
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   return Main(argc, argv, "zandonfs-bench-savings", kDescription, AddOptions, Run);
}
