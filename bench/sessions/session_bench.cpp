/*
 * Sessions and STATX measured against the bare RPC transport, side by side
 * in one run against a running appliance:
 *   - StartSession+EndSession against the same round trips made bare with
 *     libtirpc (NFS client, ping, probe, MOUNT client, MNT);
 *   - STATX of a path of k components against k bare extended lookups, with
 *     the number of lookups the appliance received for one STATX;
 *   - process memory (VmRSS) and open descriptors around 10,000 session pairs;
 *   - STATX throughput with 1 and 16 host threads, on one session and on 16.
 * Prints one table; asserts nothing (run.sh starts what it needs).
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"
#include "results.h"
#include "vixDiskLibNasPlugin.h"

namespace {

using Clock = std::chrono::steady_clock;
using SessionID = VixDiskLibNasPluginSessionID;

const char kHost[] = "127.0.0.1";
const char kExport[] = "/vol1";
const char kLocal[] = "/mnt/bench";
const struct timeval kCallTimeout = {25, 0};

struct Options {
   std::string plugin, exportDir, journal, json;
   int pairs = 10000;
   int reps = 21;
   double seconds = 2.0;
};

/* ------------------------------------------------------------------ the plug-in, loaded as the host does */

void
IgnoreLog(const char *, va_list)
{
}

class Plugin {
public:
   explicit Plugin(const std::string &path)
   {
      handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) {
         // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror state of each thread apart
         throw std::runtime_error(std::string("dlopen: ") + dlerror());
      }
      auto **entry = *static_cast<VixDiskLibPlugin ***>(dlsym(handle_, VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME));
      nas_ = reinterpret_cast<VixDiskLibNasPlugin *>(entry[0]);
      if (nas_->diskLibPlugin.Init(IgnoreLog, IgnoreLog, IgnoreLog) != VIX_OK) {
         throw std::runtime_error("Init failed");
      }
   }
   ~Plugin()
   {
      nas_->diskLibPlugin.Done();
      dlclose(handle_);
   }
   SessionID Start() const
   {
      std::string type = "NFS", ip = kHost, rmp = kExport, lmp = kLocal;
      VixDiskLibNasPluginDataStoreParams ds{&type[0], 3, &ip[0], &rmp[0], &lmp[0]};
      VixDiskLibNasPluginSessionParams params{10000};
      SessionID id = 0;
      if (nas_->StartSession(&ds, &params, &id) != VIX_OK) {
         throw std::runtime_error("StartSession failed");
      }
      return id;
   }
   void End(SessionID id) const { nas_->EndSession(id); }
   uint64 Stat(SessionID id, const std::string &hostName) const
   {
      VixDiskLibNasPluginStatXResult result{};
      VixDiskLibNasPluginStatXParams params{};
      std::string name = hostName;
      params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
      params.common.result = &result.common;
      params.fileName = &name[0];
      nas_->ExecPrimitive(id, &params.common);
      if (result.common.status != VIX_OK) {
         throw std::runtime_error("STATX of " + hostName + " failed: " + std::to_string(result.common.status));
      }
      return result.totalBytes;
   }

private:
   void *handle_ = nullptr;
   VixDiskLibNasPlugin *nas_ = nullptr;
};

/* ------------------------------------------------------------------ the same round trips, bare */

CLIENT *
BareClient(rpcprog_t prog, rpcvers_t vers)
{
   CLIENT *clnt = clnt_create(kHost, prog, vers, "udp");
   if (clnt == nullptr) {
      throw std::runtime_error(clnt_spcreateerror("clnt_create"));
   }
   auth_destroy(clnt->cl_auth);
   clnt->cl_auth = authunix_create_default();
   return clnt;
}

void
BareDestroy(CLIENT *clnt)
{
   auth_destroy(clnt->cl_auth);
   clnt_destroy(clnt);
}

void
BareCall(CLIENT *clnt, rpcproc_t proc, xdrproc_t args, void *argp, xdrproc_t res, void *resp)
{
   if (clnt_call(clnt, proc, args, static_cast<caddr_t>(argp), res, static_cast<caddr_t>(resp), kCallTimeout) !=
       RPC_SUCCESS) {
      throw std::runtime_error(clnt_sperror(clnt, "bare call"));
   }
}

xdrproc_t
Void()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

template <typename T>
xdrproc_t
Coder(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(coder);
}

/* Two client creations, ping, probe, MNT: what StartSession sends. */
nfs_fh
BareSessionStart()
{
   CLIENT *nfs = BareClient(NFS_PROGRAM, NFS_VERSION);
   BareCall(nfs, NFSPROC_NULL, Void(), nullptr, Void(), nullptr);
   BareCall(nfs, NFSPROC_ZANDOSUPPORT, Void(), nullptr, Void(), nullptr);
   CLIENT *mnt = BareClient(MOUNTPROG, MOUNTVERS);
   fhstatus reply;
   memset(&reply, 0, sizeof reply);
   dirpath path = const_cast<char *>(kExport);
   BareCall(mnt, MOUNTPROC_MNT, Coder(xdr_dirpath), &path, Coder(xdr_fhstatus), &reply);
   nfs_fh root;
   memcpy(root.data, reply.fhstatus_u.fhs_fhandle, sizeof root.data);
   clnt_freeres(mnt, Coder(xdr_fhstatus), reinterpret_cast<caddr_t>(&reply));
   BareDestroy(mnt);
   BareDestroy(nfs);
   return root;
}

void
BareLookups(CLIENT *nfs, const nfs_fh &root, const std::vector<std::string> &components)
{
   nfs_fh dir = root;
   for (const auto &c : components) {
      diropres reply;
      memset(&reply, 0, sizeof reply);
      diropargs args;
      args.dir = dir;
      args.name = const_cast<char *>(c.c_str());
      BareCall(nfs, NFSPROC_XLOOKUP, Coder(xdr_diropargs), &args, Coder(xdr_diropres), &reply);
      if (reply.status != NFS_OK) {
         throw std::runtime_error("bare lookup of " + c + " failed");
      }
      dir = reply.diropres_u.diropres.file;
      clnt_freeres(nfs, Coder(xdr_diropres), reinterpret_cast<caddr_t>(&reply));
   }
}

/* ------------------------------------------------------------------ measuring */

/* Mean microseconds per call of `fn`, over `n` calls. */
double
MicrosPerCall(int n, const std::function<void()> &fn)
{
   auto t0 = Clock::now();
   for (int i = 0; i < n; i++) {
      fn();
   }
   return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double
Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

/*
 * Both sides in alternating short blocks, so that load from elsewhere on the
 * machine touches both alike; each side's cost is its fastest block (the
 * least disturbed), its median is printed beside it.
 */
struct Sides {
   double plugin, bare, pluginMedian, bareMedian;
   std::vector<double> ratios;  // the plug-in's block over the bare block that followed it
};

Sides
SideBySide(int reps, int n, const std::function<void()> &plugin, const std::function<void()> &bare)
{
   std::vector<double> p, b;
   plugin();
   bare();
   for (int r = 0; r < reps; r++) {
      p.push_back(MicrosPerCall(n, plugin));
      b.push_back(MicrosPerCall(n, bare));
   }
   std::vector<double> ratios;
   for (size_t i = 0; i < p.size(); i++) {
      ratios.push_back(p[i] / b[i]);
   }
   return {*std::min_element(p.begin(), p.end()), *std::min_element(b.begin(), b.end()), Median(p), Median(b), ratios};
}

std::string
Fmt2(const char *fmt, double best, double median)
{
   char buf[64];
   (void)snprintf(buf, sizeof buf, fmt, best, median);  // two timings of a few figures each
   return buf;
}

long
VmRssKiB()
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
         return std::stol(line.substr(6));
      }
   }
   return -1;
}

int
OpenFds()
{
   int n = 0;
   DIR *dir = opendir("/proc/self/fd");
   if (dir == nullptr) {
      return -1;
   }
   while (readdir(dir) != nullptr) {  // NOLINT(concurrency-mt-unsafe): a stream no other thread sees
      n++;
   }
   closedir(dir);
   return n;
}

/* Extended lookups the appliance has journalled so far. */
size_t
JournalLookups(const std::string &journal)
{
   std::ifstream in(journal);
   std::string line;
   size_t n = 0;
   while (std::getline(in, line)) {
      if (line.find("\"proc\":\"xlookup\"") != std::string::npos) {
         n++;
      }
   }
   return n;
}

/* A chain of k components ending in a file: d1/d2/.../f, created in the export. */
std::vector<std::string>
MakeChain(const std::string &exportDir, int k)
{
   std::vector<std::string> components;
   std::string dir = exportDir;
   for (int i = 1; i < k; i++) {
      components.push_back("k" + std::to_string(k) + "d" + std::to_string(i));
      dir += "/" + components.back();
      mkdir(dir.c_str(), 0755);
   }
   components.push_back("k" + std::to_string(k) + "file");
   const std::string file = dir + "/" + components.back();
   int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
   if (fd < 0 || ftruncate(fd, off_t{4096} * k) != 0) {
      throw std::runtime_error("cannot create " + file);
   }
   close(fd);
   return components;
}

std::string
Join(const std::vector<std::string> &components)
{
   std::string path;
   for (const auto &c : components) {
      path += (path.empty() ? "" : "/") + c;
   }
   return path;
}

/* STATX per second with `threads` host threads, on one session or one per thread. */
double
StatThroughput(const Plugin &plugin, int threads, bool sessionPerThread, double seconds, const std::string &file)
{
   std::vector<SessionID> sessions;
   sessions.reserve(static_cast<size_t>(sessionPerThread ? threads : 1));
   for (int t = 0; t < (sessionPerThread ? threads : 1); t++) {
      sessions.push_back(plugin.Start());
   }
   std::atomic<bool> stop{false};
   std::atomic<long> done{0};
   std::vector<std::thread> pool;
   pool.reserve(static_cast<size_t>(threads));
   auto t0 = Clock::now();
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         SessionID id = sessions[sessionPerThread ? t : 0];
         long n = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            plugin.Stat(id, file);
            n++;
         }
         done += n;
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &th : pool) {
      th.join();
   }
   double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
   for (SessionID id : sessions) {
      plugin.End(id);
   }
   return static_cast<double>(done.load()) / elapsed;
}

/* Bare lookups per second with `threads` threads sharing one client handle, or one handle each. */
double
BareLookupThroughput(const nfs_fh &root, int threads, bool clientPerThread, double seconds)
{
   std::vector<CLIENT *> clients;
   clients.reserve(static_cast<size_t>(clientPerThread ? threads : 1));
   for (int t = 0; t < (clientPerThread ? threads : 1); t++) {
      clients.push_back(BareClient(NFS_PROGRAM, NFS_VERSION));
   }
   std::atomic<bool> stop{false};
   std::atomic<long> done{0};
   std::vector<std::thread> pool;
   pool.reserve(static_cast<size_t>(threads));
   auto t0 = Clock::now();
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         CLIENT *clnt = clients[clientPerThread ? t : 0];
         long n = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            BareLookups(clnt, root, {"k1file"});
            n++;
         }
         done += n;
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &th : pool) {
      th.join();
   }
   double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
   for (CLIENT *c : clients) {
      BareDestroy(c);
   }
   return static_cast<double>(done.load()) / elapsed;
}

Options
ParseOptions(int argc, char **argv)
{
   Options o;
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string key = argv[i], value = argv[i + 1];
      if (key == "--plugin") {
         o.plugin = value;
      } else if (key == "--export-dir") {
         o.exportDir = value;
      } else if (key == "--journal") {
         o.journal = value;
      } else if (key == "--pairs") {
         o.pairs = std::stoi(value);
      } else if (key == "--seconds") {
         o.seconds = std::stod(value);
      } else if (key == "--reps") {
         o.reps = std::max(5, std::stoi(value));
      } else if (key == "--json") {
         o.json = value;
      } else {
         throw std::runtime_error("unknown option " + key);
      }
   }
   if (o.plugin.empty() || o.exportDir.empty() || o.journal.empty()) {
      throw std::runtime_error("usage: session_bench --plugin LIB --export-dir DIR --journal FILE "
                               "[--pairs N] [--seconds S] [--reps N (>= 5)] [--json FILE]");
   }
   return o;
}

void
Row(const char *what, const std::string &figure, const std::string &target)
{
   printf("%-58s %22s   %s\n", what, figure.c_str(), target.c_str());
}

std::string
Fmt(const char *fmt, double v)
{
   char buf[64];
   (void)snprintf(buf, sizeof buf, fmt, v);  // a rate or a ratio of a few figures
   return buf;
}

}  // namespace

int
main(int argc, char **argv)
try {
   Options o = ParseOptions(argc, argv);
   Plugin plugin(o.plugin);
   zandonfs::bench::Results results("sessions");
   printf("%-58s %22s   %s\n", "measure", "figure", "target");

   // StartSession against its bare round trips.
   Sides start = SideBySide(
      o.reps, 100, [&] { plugin.End(plugin.Start()); }, [] { BareSessionStart(); });
   Row("StartSession+EndSession (us, best / median)", Fmt2("%.1f / %.1f", start.plugin, start.pluginMedian), "");
   Row("bare: 2 clnt_create + ping + probe + MNT (us)", Fmt2("%.1f / %.1f", start.bare, start.bareMedian), "");
   Row("ratio StartSession / bare (best / median)",
       Fmt2("%.3f / %.3f", start.plugin / start.bare, start.pluginMedian / start.bareMedian), "<= 1.2");
   results.Row("StartSession+EndSession vs its bare calls", {"StartSession+EndSession", start.pluginMedian, "us"},
               {"2 clnt_create + ping + probe + MNT", start.bareMedian, "us"}, start.ratios,
               zandonfs::bench::Goal::kAtMost, 1.2);

   // STATX of k components against k bare lookups.
   nfs_fh root = BareSessionStart();
   CLIENT *bare = BareClient(NFS_PROGRAM, NFS_VERSION);
   SessionID session = plugin.Start();
   for (int k : {1, 2, 4, 8}) {
      std::vector<std::string> chain = MakeChain(o.exportDir, k);
      const std::string hostName = std::string(kLocal) + "/" + Join(chain);
      size_t before = JournalLookups(o.journal);
      plugin.Stat(session, hostName);
      size_t sent = JournalLookups(o.journal) - before;
      Sides stat = SideBySide(
         o.reps, 200 / k, [&] { plugin.Stat(session, hostName); }, [&] { BareLookups(bare, root, chain); });
      std::string label = "STATX, k=" + std::to_string(k);
      Row((label + ": lookups sent for one STATX").c_str(), std::to_string(sent), "= " + std::to_string(k));
      Row((label + ": STATX (us, best / median)").c_str(), Fmt2("%.1f / %.1f", stat.plugin, stat.pluginMedian), "");
      Row((label + ": k bare lookups (us)").c_str(), Fmt2("%.1f / %.1f", stat.bare, stat.bareMedian), "");
      Row((label + ": ratio (best / median)").c_str(),
          Fmt2("%.3f / %.3f", stat.plugin / stat.bare, stat.pluginMedian / stat.bareMedian), "<= 1.1");
      results.Row("STATX vs k bare lookups, k=" + std::to_string(k), {"STATX", stat.pluginMedian, "us"},
                  {std::to_string(k) + " bare lookups", stat.bareMedian, "us"}, stat.ratios,
                  zandonfs::bench::Goal::kAtMost, 1.1);
   }
   plugin.End(session);

   // Memory and descriptors around many session pairs (after a warm-up that brings in what is cached once).
   for (int i = 0; i < 200; i++) {
      plugin.End(plugin.Start());
   }
   long rss0 = VmRssKiB();
   int fds0 = OpenFds();
   for (int i = 0; i < o.pairs; i++) {
      plugin.End(plugin.Start());
   }
   long rss1 = VmRssKiB();
   int fds1 = OpenFds();
   std::string pairs = std::to_string(o.pairs);
   Row(("VmRSS before/after " + pairs + " pairs (KiB)").c_str(), std::to_string(rss0) + " / " + std::to_string(rss1),
       "growth no more than the bare row's");
   Row(("open fds before/after " + pairs + " pairs").c_str(), std::to_string(fds0) + " / " + std::to_string(fds1),
       "equal");
   // The same client creations made bare: what the RPC library itself keeps per clnt_create.
   long bareRss0 = VmRssKiB();
   for (int i = 0; i < o.pairs; i++) {
      BareSessionStart();
   }
   Row(("bare: VmRSS before/after " + pairs + " bare starts (KiB)").c_str(),
       std::to_string(bareRss0) + " / " + std::to_string(VmRssKiB()), "the library's own share");

   // Throughput.
   const std::string file = std::string(kLocal) + "/k1file";
   double one = StatThroughput(plugin, 1, false, o.seconds, file);
   double shared16 = StatThroughput(plugin, 16, false, o.seconds, file);
   double own16 = StatThroughput(plugin, 16, true, o.seconds, file);
   Row("STATX/s, 1 thread, 1 session", Fmt("%.0f", one), "");
   Row("STATX/s, 16 threads, 1 session", Fmt("%.0f", shared16), Fmt("x%.2f of 1 thread", shared16 / one));
   Row("STATX/s, 16 threads, 16 sessions", Fmt("%.0f", own16), Fmt("x%.2f of 1 thread", own16 / one));
   double bare1 = BareLookupThroughput(root, 1, false, o.seconds);
   double bareShared = BareLookupThroughput(root, 16, false, o.seconds);
   double bareOwn = BareLookupThroughput(root, 16, true, o.seconds);
   Row("bare lookups/s, 1 thread, 1 client", Fmt("%.0f", bare1), "");
   Row("bare lookups/s, 16 threads, 1 shared client", Fmt("%.0f", bareShared),
       Fmt("x%.2f of 1 thread", bareShared / bare1));
   Row("bare lookups/s, 16 threads, 16 clients", Fmt("%.0f", bareOwn), Fmt("x%.2f of 1 thread", bareOwn / bare1));
   BareDestroy(bare);
   results.Write(o.json);
   return 0;
} catch (const std::exception &e) {
   fprintf(stderr, "session_bench: %s\n", e.what());
   return 1;
}
