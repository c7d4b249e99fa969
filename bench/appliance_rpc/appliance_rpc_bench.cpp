// The appliance's request path against a minimal RPC server, side by side in
// one run:
//   - NULL round trips to the appliance and to a minimal libtirpc UDP server
//     (a child of this program: svcudp_create and svc_run, answering NULL),
//     both through the same kind of client, in alternating blocks;
//   - LOOKUP round trips to the appliance against that NULL;
//   - CPU per request of each server (the time its threads ran, per call);
//   - STATX per second through the plug-in: 1 thread, 16 threads on 16
//     sessions, 16 threads on one session.
// Prints one table with a verdict per target; asserts nothing.  run.sh starts
// the appliance (registered with an rpcbind of its own) and passes its pid.
//
//   zandonfs-bench-appliance-rpc --plugin LIB --export-dir DIR --appliance-pid PID
//                                [--seconds S] [--reps N] [--calls N] [--rounds N] [--json FILE]
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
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

const char kExport[] = "/vol1";
const char kLocal[] = "/mnt/ds1";
const char kFile[] = "disk.img";
const timeval kCallTimeout = {25, 0};

struct Options {
   std::string plugin, exportDir, json;
   pid_t appliancePid = 0;
   int rounds = 5;  // of the three STATX throughputs, in turn
   double seconds = 2.0;
   int reps = 15;     // alternating blocks of each side
   int calls = 1000;  // calls in one block
};

[[noreturn]] void
Fail(const std::string &what)
{
   throw std::runtime_error(what);
}

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

template <typename T>
xdrproc_t
Coder(bool_t (*c)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(c);
}

sockaddr_in
Loopback(std::uint16_t port)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return addr;
}

// ---- the minimal server: what the RPC library does with no work behind it

void
AnswerNull(svc_req *request, SVCXPRT *xprt)
{
   if (request->rq_proc == NULLPROC) {
      (void)svc_sendreply(xprt, VoidCoder(), nullptr);
   } else {
      svcerr_noproc(xprt);
   }
}

struct Child {
   pid_t pid = -1;
   std::uint16_t port = 0;
};

// Forked before any thread starts; dies with this program.
Child
StartMinimalServer()
{
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0) {
      Fail("pipe2 failed");
   }
   const pid_t parent = ::getpid();
   const pid_t pid = ::fork();
   if (pid < 0) {
      Fail("fork failed");
   }
   if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) {
         ::_exit(1);
      }
      SVCXPRT *xprt = svcudp_create(RPC_ANYSOCK);
      // Protocol 0: not registered with rpcbind, the appliance holds NFS there.
      if (xprt == nullptr || !svc_register(xprt, NFS_PROGRAM, NFS_VERSION, AnswerNull, 0)) {
         ::_exit(1);
      }
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      ::getsockname(xprt->xp_fd, reinterpret_cast<sockaddr *>(&bound), &len);
      const std::uint16_t port = ntohs(bound.sin_port);
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      svc_run();
      ::_exit(0);
   }
   ::close(fds[1]);
   Child child;
   child.pid = pid;
   if (::read(fds[0], &child.port, sizeof child.port) != static_cast<ssize_t>(sizeof child.port)) {
      Fail("the minimal server did not start");
   }
   ::close(fds[0]);
   return child;
}

// ---- clients

CLIENT *
UdpClient(std::uint16_t port, rpcprog_t prog, rpcvers_t vers, bool unixCredentials)
{
   sockaddr_in addr = Loopback(port);
   int sock = RPC_ANYSOCK;
   CLIENT *client = clntudp_create(&addr, prog, vers, timeval{1, 0}, &sock);
   if (client == nullptr) {
      Fail(clnt_spcreateerror("clntudp_create"));
   }
   if (unixCredentials) {
      auth_destroy(client->cl_auth);
      client->cl_auth = authunix_create_default();
   }
   return client;
}

void
Destroy(CLIENT *client)
{
   auth_destroy(client->cl_auth);
   clnt_destroy(client);
}

void
Call(CLIENT *client, rpcproc_t proc, xdrproc_t args, void *argp, xdrproc_t res, void *resp)
{
   if (clnt_call(client, proc, args, static_cast<caddr_t>(argp), res, static_cast<caddr_t>(resp), kCallTimeout) !=
       RPC_SUCCESS) {
      Fail(clnt_sperror(client, "call"));
   }
}

std::uint16_t
RegisteredPort(rpcprog_t prog, rpcvers_t vers)
{
   sockaddr_in rpcbind = Loopback(PMAPPORT);
   const u_short port = pmap_getport(&rpcbind, prog, vers, IPPROTO_UDP);
   if (port == 0) {
      Fail("program " + std::to_string(prog) + " is not registered with rpcbind");
   }
   return port;
}

nfs_fh
MountRoot(std::uint16_t mountPort)
{
   CLIENT *mnt = UdpClient(mountPort, MOUNTPROG, MOUNTVERS, true);
   fhstatus reply{};
   dirpath path = const_cast<char *>(kExport);
   Call(mnt, MOUNTPROC_MNT, Coder(xdr_dirpath), &path, Coder(xdr_fhstatus), &reply);
   if (reply.fhs_status != 0) {
      Fail("MNT failed");
   }
   nfs_fh root{};
   std::memcpy(root.data, reply.fhstatus_u.fhs_fhandle, sizeof root.data);
   clnt_freeres(mnt, Coder(xdr_fhstatus), reinterpret_cast<caddr_t>(&reply));
   Destroy(mnt);
   return root;
}

void
LookupOnce(CLIENT *nfs, const nfs_fh &dir, const char *name)
{
   diropargs args{};
   args.dir = dir;
   args.name = const_cast<char *>(name);
   diropres reply{};
   Call(nfs, NFSPROC_LOOKUP, Coder(xdr_diropargs), &args, Coder(xdr_diropres), &reply);
   if (reply.status != NFS_OK) {
      Fail(std::string("LOOKUP of ") + name + " failed");
   }
   clnt_freeres(nfs, Coder(xdr_diropres), reinterpret_cast<caddr_t>(&reply));
}

// ---- measuring

double
MicrosPerCall(int n, const std::function<void()> &fn)
{
   const auto t0 = Clock::now();
   for (int i = 0; i < n; ++i) {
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

// Each side's cost is its fastest block (the least disturbed by the rest of
// the machine); the blocks alternate so that disturbance touches both alike.
struct Sides {
   double a, b, aMedian, bMedian;
   std::vector<double> ratios;  // each block of A over the block of B that followed it
};

Sides
SideBySide(const Options &o, const std::function<void()> &a, const std::function<void()> &b)
{
   std::vector<double> as, bs;
   MicrosPerCall(o.calls / 4, a);
   MicrosPerCall(o.calls / 4, b);
   for (int r = 0; r < o.reps; ++r) {
      as.push_back(MicrosPerCall(o.calls, a));
      bs.push_back(MicrosPerCall(o.calls, b));
   }
   std::vector<double> ratios;
   for (std::size_t i = 0; i < as.size(); ++i) {
      ratios.push_back(as[i] / bs[i]);
   }
   return {*std::min_element(as.begin(), as.end()), *std::min_element(bs.begin(), bs.end()), Median(as), Median(bs),
           ratios};
}

// Nanoseconds the threads of a process have run (sum over /proc/PID/task/*/schedstat).
double
CpuNanos(pid_t pid)
{
   const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
   DIR *dir = ::opendir(tasks.c_str());
   if (dir == nullptr) {
      Fail("cannot read " + tasks);
   }
   double total = 0;
   // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream no other thread sees
   while (dirent *d = ::readdir(dir)) {
      if (d->d_name[0] == '.') {
         continue;
      }
      std::ifstream in(tasks + "/" + d->d_name + "/schedstat");
      double ran = 0;
      if (in >> ran) {
         total += ran;
      }
   }
   ::closedir(dir);
   return total;
}

double
CpuMicrosPerCall(pid_t pid, int n, const std::function<void()> &fn)
{
   fn();
   const double before = CpuNanos(pid);
   for (int i = 0; i < n; ++i) {
      fn();
   }
   return (CpuNanos(pid) - before) / 1000.0 / n;
}

// ---- the plug-in, loaded as the host does

void
IgnoreLog(const char *, va_list)
{
}

class Plugin {
public:
   explicit Plugin(const std::string &path)
   {
      handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) {
         // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror state of each thread apart
         Fail(std::string("dlopen: ") + ::dlerror());
      }
      auto **entry = *static_cast<VixDiskLibPlugin ***>(::dlsym(handle_, VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME));
      nas_ = reinterpret_cast<VixDiskLibNasPlugin *>(entry[0]);
      if (nas_->diskLibPlugin.Init(IgnoreLog, IgnoreLog, IgnoreLog) != VIX_OK) {
         Fail("the plug-in's Init failed");
      }
   }
   ~Plugin()
   {
      nas_->diskLibPlugin.Done();
      ::dlclose(handle_);
   }
   Plugin(const Plugin &) = delete;
   Plugin &operator=(const Plugin &) = delete;

   SessionID Start() const
   {
      std::string type = "NFS", ip = "127.0.0.1", remote = kExport, local = kLocal;
      VixDiskLibNasPluginDataStoreParams ds{&type[0], 3, &ip[0], &remote[0], &local[0]};
      VixDiskLibNasPluginSessionParams params{10000};
      SessionID id = 0;
      if (nas_->StartSession(&ds, &params, &id) != VIX_OK) {
         Fail("StartSession failed");
      }
      return id;
   }
   void end(SessionID id) const { nas_->EndSession(id); }
   void Stat(SessionID id, const std::string &hostName) const
   {
      VixDiskLibNasPluginStatXResult result{};
      VixDiskLibNasPluginStatXParams params{};
      std::string name = hostName;
      params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
      params.common.result = &result.common;
      params.fileName = &name[0];
      nas_->ExecPrimitive(id, &params.common);
      if (result.common.status != VIX_OK) {
         Fail("STATX of " + hostName + " failed: " + std::to_string(result.common.status));
      }
   }

private:
   void *handle_ = nullptr;
   VixDiskLibNasPlugin *nas_ = nullptr;
};

// STATX per second with `threads` host threads, on one session or one each.
double
StatsPerSecond(const Plugin &plugin, int threads, bool sessionEach, double seconds)
{
   const std::string file = std::string(kLocal) + "/" + kFile;
   std::vector<SessionID> sessions;
   sessions.reserve(static_cast<std::size_t>(threads));
   for (int t = 0; t < (sessionEach ? threads : 1); ++t) {
      sessions.push_back(plugin.Start());
   }
   std::atomic<bool> stop{false};
   std::atomic<long> done{0};
   std::vector<std::thread> pool;
   pool.reserve(static_cast<std::size_t>(threads));
   const auto t0 = Clock::now();
   for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
         const SessionID id = sessions[sessionEach ? static_cast<std::size_t>(t) : 0];
         long n = 0;
         while (!stop.load(std::memory_order_relaxed)) {
            plugin.Stat(id, file);
            ++n;
         }
         done += n;
      });
   }
   std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
   stop = true;
   for (auto &th : pool) {
      th.join();
   }
   const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
   for (SessionID id : sessions) {
      plugin.end(id);
   }
   return static_cast<double>(done.load()) / elapsed;
}

// ---- the table

std::string
Fmt(const char *format, double a, double b = 0)
{
   char buf[96];
   (void)std::snprintf(buf, sizeof buf, format, a, b);  // a few figures
   return buf;
}

void
Row(const std::string &measure, const std::string &figure, const std::string &target = "", const char *verdict = "")
{
   std::printf("%-50s %24s  %-20s %s\n", measure.c_str(), figure.c_str(), target.c_str(), verdict);
}

const char *
VerdictOf(bool met)
{
   return met ? "met" : "MISSED";
}

Options
ParseOptions(int argc, char **argv)
{
   Options o;
   for (int i = 1; i + 1 < argc; i += 2) {
      const std::string key = argv[i], value = argv[i + 1];
      if (key == "--plugin") {
         o.plugin = value;
      } else if (key == "--export-dir") {
         o.exportDir = value;
      } else if (key == "--appliance-pid") {
         o.appliancePid = static_cast<pid_t>(std::stol(value));
      } else if (key == "--seconds") {
         o.seconds = std::stod(value);
      } else if (key == "--reps") {
         o.reps = std::max(1, std::stoi(value));
      } else if (key == "--calls") {
         o.calls = std::max(4, std::stoi(value));
      } else if (key == "--rounds") {
         o.rounds = std::max(5, std::stoi(value));
      } else if (key == "--json") {
         o.json = value;
      } else {
         Fail("unknown option " + key);
      }
   }
   if (o.plugin.empty() || o.exportDir.empty() || o.appliancePid <= 0) {
      Fail("usage: zandonfs-bench-appliance-rpc --plugin LIB --export-dir DIR --appliance-pid PID "
           "[--seconds S] [--reps N] [--calls N] [--rounds N (>= 5)] [--json FILE]");
   }
   return o;
}

}  // namespace

int
main(int argc, char **argv)
try {
   const Options o = ParseOptions(argc, argv);
   const Child minimal = StartMinimalServer();
   struct Reap {
      pid_t pid;
      ~Reap()
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
      }
   } reap{minimal.pid};

   {
      std::ofstream(o.exportDir + "/" + kFile) << std::string(4096, 'd');
   }
   const std::uint16_t nfsPort = RegisteredPort(NFS_PROGRAM, NFS_VERSION);
   const nfs_fh root = MountRoot(RegisteredPort(MOUNTPROG, MOUNTVERS));
   CLIENT *applianceNull = UdpClient(nfsPort, NFS_PROGRAM, NFS_VERSION, false);
   CLIENT *minimalNull = UdpClient(minimal.port, NFS_PROGRAM, NFS_VERSION, false);
   CLIENT *applianceLookup = UdpClient(nfsPort, NFS_PROGRAM, NFS_VERSION, true);
   auto nullTo = [](CLIENT *c) { return [c] { Call(c, NULLPROC, VoidCoder(), nullptr, VoidCoder(), nullptr); }; };
   auto lookup = [&] { LookupOnce(applianceLookup, root, kFile); };

   using zandonfs::bench::Goal;
   zandonfs::bench::Results results("appliance_rpc");
   Row("measure", "figure", "target", "verdict");
   const Sides null = SideBySide(o, nullTo(applianceNull), nullTo(minimalNull));
   Row("NULL round trip, appliance (us, best / median)", Fmt("%.1f / %.1f", null.a, null.aMedian));
   Row("NULL round trip, minimal server (us)", Fmt("%.1f / %.1f", null.b, null.bMedian));
   Row("ratio NULL appliance / minimal (best / median)",
       Fmt("%.2f / %.2f", null.a / null.b, null.aMedian / null.bMedian), "<= 1.3", VerdictOf(null.a / null.b <= 1.3));
   results.Row("NULL round trip: appliance vs a minimal RPC server", {"appliance", null.aMedian, "us"},
               {"minimal server", null.bMedian, "us"}, null.ratios, Goal::kAtMost, 1.3);

   const Sides look = SideBySide(o, lookup, nullTo(minimalNull));
   Row("LOOKUP round trip, appliance (us, best / median)", Fmt("%.1f / %.1f", look.a, look.aMedian));
   Row("NULL round trip, minimal server (us)", Fmt("%.1f / %.1f", look.b, look.bMedian));
   Row("ratio LOOKUP / minimal NULL (best / median)", Fmt("%.2f / %.2f", look.a / look.b, look.aMedian / look.bMedian),
       "<= 1.5", VerdictOf(look.a / look.b <= 1.5));
   results.Row("LOOKUP round trip vs a minimal server's NULL", {"appliance LOOKUP", look.aMedian, "us"},
               {"minimal server NULL", look.bMedian, "us"}, look.ratios, Goal::kAtMost, 1.5);

   const int cpuCalls = o.calls * 10;
   Row("appliance CPU per NULL (us)", Fmt("%.1f", CpuMicrosPerCall(o.appliancePid, cpuCalls, nullTo(applianceNull))));
   Row("minimal server CPU per NULL (us)", Fmt("%.1f", CpuMicrosPerCall(minimal.pid, cpuCalls, nullTo(minimalNull))));
   Row("appliance CPU per LOOKUP (us)", Fmt("%.1f", CpuMicrosPerCall(o.appliancePid, cpuCalls, lookup)));
   Destroy(applianceNull);
   Destroy(minimalNull);
   Destroy(applianceLookup);

   const Plugin plugin(o.plugin);
   StatsPerSecond(plugin, 4, true, o.seconds / 4);  // warm-up
   // The three in turn, each round starting one later, so that the machine's load touches each alike.
   std::vector<double> ones, owns, shareds, ownRatios, sharedRatios;
   for (int r = 0; r < o.rounds; ++r) {
      double figures[3] = {0, 0, 0};
      for (int turn = 0; turn < 3; ++turn) {
         const int which = (turn + r) % 3;
         figures[which] = StatsPerSecond(plugin, which == 0 ? 1 : 16, which == 1, o.seconds);
      }
      ones.push_back(figures[0]);
      owns.push_back(figures[1]);
      shareds.push_back(figures[2]);
      ownRatios.push_back(figures[1] / figures[0]);
      sharedRatios.push_back(figures[2] / figures[0]);
   }
   const double one = Median(ones), own = Median(owns), shared = Median(shareds);
   results.Row("STATX/s: 16 threads on 16 sessions vs 1 thread", {"16 threads, 16 sessions", own, "/s"},
               {"1 thread", one, "/s"}, ownRatios, Goal::kAtLeast, 8);
   results.Row("STATX/s: 16 threads on 1 session vs 1 thread", {"16 threads, 1 session", shared, "/s"},
               {"1 thread", one, "/s"}, sharedRatios, Goal::kAtLeast, 6);
   results.Note("cores", std::thread::hardware_concurrency());
   Row("STATX/s, 1 thread, 1 session (median of rounds)", Fmt("%.0f", one));
   Row("STATX/s, 16 threads, 16 sessions", Fmt("%.0f (x%.2f)", own, Median(ownRatios)), ">= x8 of 1 thread",
       VerdictOf(Median(ownRatios) >= 8));
   Row("STATX/s, 16 threads, 1 session", Fmt("%.0f (x%.2f)", shared, Median(sharedRatios)), ">= x6 of 1 thread",
       VerdictOf(Median(sharedRatios) >= 6));
   Row("cores on this machine", std::to_string(std::thread::hardware_concurrency()));
   results.Write(o.json);
   return 0;
} catch (const std::exception &e) {
   std::fprintf(stderr, "zandonfs-bench-appliance-rpc: %s\n", e.what());
   return 1;
}
