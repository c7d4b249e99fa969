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
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "mount.h"
#include "nfs_prot.h"

namespace zandonfs::bench {
namespace {

using SessionID = VixDiskLibNasPluginSessionID;

const char kHost[] = "127.0.0.1";
const char kExport[] = "/vol1";
const char kLocal[] = "/mnt/bench";

struct Options {
   std::string plugin, exportDir, journal, json;
   int pairs = 10000;
   int held = 10000;
   int reps = 21;
   double seconds = 2.0;
};

/* ------------------------------------------------------------------ the same round trips, bare */

CLIENT *
BareClient(rpcprog_t prog, rpcvers_t vers)
{
   CLIENT *clnt = clnt_create(kHost, prog, vers, "udp");
   if (clnt == nullptr) {
      throw std::runtime_error(clnt_spcreateerror("clnt_create"));
   }
   UseUnixCredentials(clnt);
   return clnt;
}

/* Two client creations, ping, probe, MNT: what StartSession sends. */
nfs_fh
BareSessionStart()
{
   CLIENT *nfs = BareClient(NFS_PROGRAM, NFS_VERSION);
   Call(nfs, NFSPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr);
   Call(nfs, NFSPROC_ZANDOSUPPORT, VoidCoder(), nullptr, VoidCoder(), nullptr);
   CLIENT *mnt = BareClient(MOUNTPROG, MOUNTVERS);
   fhstatus reply;
   memset(&reply, 0, sizeof reply);
   dirpath path = const_cast<char *>(kExport);
   Call(mnt, MOUNTPROC_MNT, CoderOf(xdr_dirpath), &path, CoderOf(xdr_fhstatus), &reply);
   nfs_fh root;
   memcpy(root.data, reply.fhstatus_u.fhs_fhandle, sizeof root.data);
   clnt_freeres(mnt, CoderOf(xdr_fhstatus), reinterpret_cast<caddr_t>(&reply));
   Destroy(mnt);
   Destroy(nfs);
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
      Call(nfs, NFSPROC_XLOOKUP, CoderOf(xdr_diropargs), &args, CoderOf(xdr_diropres), &reply);
      if (reply.status != NFS_OK) {
         throw std::runtime_error("bare lookup of " + c + " failed");
      }
      dir = reply.diropres_u.diropres.file;
      clnt_freeres(nfs, CoderOf(xdr_diropres), reinterpret_cast<caddr_t>(&reply));
   }
}

/* ------------------------------------------------------------------ measuring */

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

/* Bare lookups per second with `threads` threads sharing one client handle, or one handle each. */
double
BareLookupThroughput(const nfs_fh &root, int threads, bool clientPerThread, double seconds)
{
   std::vector<CLIENT *> clients;
   clients.reserve(static_cast<size_t>(clientPerThread ? threads : 1));
   for (int t = 0; t < (clientPerThread ? threads : 1); t++) {
      clients.push_back(BareClient(NFS_PROGRAM, NFS_VERSION));
   }
   const double rate =
      PerSecond(threads, seconds, [&](int t) { BareLookups(clients[clientPerThread ? t : 0], root, {"k1file"}); });
   for (CLIENT *c : clients) {
      Destroy(c);
   }
   return rate;
}

const char kDescription[] =
   "Sessions and STATX through the plug-in measured against the same round trips made bare with the RPC\n"
   "library, side by side in one run against a running appliance (bench/sessions/run.sh starts it) that\n"
   "serves DIR as /vol1 and journals to FILE.  Prints one table; asserts nothing.";

void
AddOptions(CommandLine &app, Options &o)
{
   app.AddPluginAndExportDir(o.plugin, o.exportDir);
   app.add_option("--journal", o.journal, "The appliance's journal, which counts the lookups of a STATX")
      ->required()
      ->type_name("FILE");
   app.AddNumber("--pairs", o.pairs, "StartSession+EndSession pairs around which memory and descriptors are counted")
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--held", o.held, "Sessions held at once, then all ended, around which memory is counted")
      ->capture_default_str()
      ->type_name("N");
   app.add_option("--seconds", o.seconds, "Seconds of each STATX and lookup throughput")
      ->capture_default_str()
      ->type_name("S");
   app.AddAtLeast("--reps", o.reps, 5, "Alternating blocks of each side (fewer than 5 count as 5)")
      ->capture_default_str()
      ->type_name("N");
   app.AddJson(o.json);
}

void
Row(const char *what, const std::string &figure, const std::string &target)
{
   printf("%-58s %22s   %s\n", what, figure.c_str(), target.c_str());
}

/*
 * Many sessions held at once and then all ended: the heap in use (mallinfo2) tells a leak, which stays in use,
 * from memory the allocator keeps, which shows only in VmRSS.
 */
void
HeldSessions(const LoadedPlugin &plugin, int count, Results &results)
{
   const size_t inUse0 = mallinfo2().uordblks;
   long heldRss0 = StatusKiB(::getpid(), "VmRSS");
   std::vector<SessionID> sessions;
   sessions.reserve(static_cast<size_t>(count));
   for (int i = 0; i < count; i++) {
      sessions.push_back(plugin.Start());
   }
   long heldRss1 = StatusKiB(::getpid(), "VmRSS");
   for (SessionID id : sessions) {
      plugin.End(id);
   }
   std::vector<SessionID>().swap(sessions);
   long heldRss2 = StatusKiB(::getpid(), "VmRSS");
   const size_t inUse1 = mallinfo2().uordblks;
   std::string held = std::to_string(count);
   Row(("VmRSS before/holding/after " + held + " held sessions (KiB)").c_str(),
       std::to_string(heldRss0) + " / " + std::to_string(heldRss1) + " / " + std::to_string(heldRss2),
       "after <= before + 5 MiB");
   Row(("heap in use before/after " + held + " held sessions (KiB)").c_str(),
       std::to_string(inUse0 / 1024) + " / " + std::to_string(inUse1 / 1024), "equal: nothing leaked");
   results.Row("VmRSS after " + held + " held sessions ended", {"after", static_cast<double>(heldRss2), "KiB"},
               {"before", static_cast<double>(heldRss0), "KiB"},
               {static_cast<double>(heldRss2) / static_cast<double>(heldRss0)}, Goal::kShown);
}

/* Memory and descriptors around many session pairs and many held sessions, and what the library keeps itself. */
void
Memory(const LoadedPlugin &plugin, const Options &o, Results &results)
{
   // Memory and descriptors around many session pairs (after a warm-up that brings in what is cached once).
   for (int i = 0; i < 200; i++) {
      plugin.End(plugin.Start());
   }
   long rss0 = StatusKiB(::getpid(), "VmRSS");
   int fds0 = OpenFds();
   for (int i = 0; i < o.pairs; i++) {
      plugin.End(plugin.Start());
   }
   long rss1 = StatusKiB(::getpid(), "VmRSS");
   int fds1 = OpenFds();
   std::string pairs = std::to_string(o.pairs);
   Row(("VmRSS before/after " + pairs + " pairs (KiB)").c_str(), std::to_string(rss0) + " / " + std::to_string(rss1),
       "growth no more than the bare row's");
   Row(("open fds before/after " + pairs + " pairs").c_str(), std::to_string(fds0) + " / " + std::to_string(fds1),
       "equal");
   HeldSessions(plugin, o.held, results);

   // The same client creations made bare: what the RPC library itself keeps per clnt_create.
   long bareRss0 = StatusKiB(::getpid(), "VmRSS");
   for (int i = 0; i < o.pairs; i++) {
      BareSessionStart();
   }
   Row(("bare: VmRSS before/after " + pairs + " bare starts (KiB)").c_str(),
       std::to_string(bareRss0) + " / " + std::to_string(StatusKiB(::getpid(), "VmRSS")), "the library's own share");
}

void
Run(const Options &o)
{
   const LoadedPlugin plugin(o.plugin, kLocal);
   Results results("sessions");
   printf("%-58s %22s   %s\n", "measure", "figure", "target");

   // StartSession against its bare round trips.
   Sides start = SideBySide(
      o.reps, 100, 1, [&] { plugin.End(plugin.Start()); }, [] { BareSessionStart(); });
   Row("StartSession+EndSession (us, best / median)", Fmt("%.1f / %.1f", start.a, start.aMiddle), "");
   Row("bare: 2 clnt_create + ping + probe + MNT (us)", Fmt("%.1f / %.1f", start.b, start.bMiddle), "");
   Row("ratio StartSession / bare (best / median)",
       Fmt("%.3f / %.3f", start.a / start.b, start.aMiddle / start.bMiddle), "<= 1.2");
   results.Row("StartSession+EndSession vs its bare calls", {"StartSession+EndSession", start.aMiddle, "us"},
               {"2 clnt_create + ping + probe + MNT", start.bMiddle, "us"}, start.ratios, Goal::kAtMost, 1.2);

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
         o.reps, 200 / k, 1, [&] { plugin.Stat(session, hostName); }, [&] { BareLookups(bare, root, chain); });
      std::string label = "STATX, k=" + std::to_string(k);
      Row((label + ": lookups sent for one STATX").c_str(), std::to_string(sent), "= " + std::to_string(k));
      Row((label + ": STATX (us, best / median)").c_str(), Fmt("%.1f / %.1f", stat.a, stat.aMiddle), "");
      Row((label + ": k bare lookups (us)").c_str(), Fmt("%.1f / %.1f", stat.b, stat.bMiddle), "");
      Row((label + ": ratio (best / median)").c_str(), Fmt("%.3f / %.3f", stat.a / stat.b, stat.aMiddle / stat.bMiddle),
          "<= 1.1");
      results.Row("STATX vs k bare lookups, k=" + std::to_string(k), {"STATX", stat.aMiddle, "us"},
                  {std::to_string(k) + " bare lookups", stat.bMiddle, "us"}, stat.ratios, Goal::kAtMost, 1.1);
   }
   plugin.End(session);

   Memory(plugin, o, results);

   // Throughput.
   const std::string file = std::string(kLocal) + "/k1file";
   double one = StatsPerSecond(plugin, 1, false, o.seconds, file);
   double shared16 = StatsPerSecond(plugin, 16, false, o.seconds, file);
   double own16 = StatsPerSecond(plugin, 16, true, o.seconds, file);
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
   Destroy(bare);
   results.Write(o.json);
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   return Main(argc, argv, "zandonfs-bench-sessions", kDescription, AddOptions, Run);
}
