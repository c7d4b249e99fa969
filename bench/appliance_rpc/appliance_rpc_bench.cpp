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
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "mount.h"
#include "nfs_prot.h"

namespace zandonfs::bench {
namespace {

using SessionID = VixDiskLibNasPluginSessionID;

// The same directory under its two names: kExport is what the MOUNT call asks for, kLocal the host
// path under which the plug-in's sessions know it. kFile lies in its root, so LOOKUP and STATX
// work on one file.
const char kExport[] = "/vol1";
const char kLocal[] = "/mnt/ds1";
const char kFile[] = "disk.img";

struct Options {
   std::string plugin, exportDir, json;
   pid_t appliancePid = 0;
   int rounds = 5;  // of the three STATX throughputs, in turn
   // With the defaults the STATX part measures for 5 rounds x 3 figures x 2 s = 30 s, besides a
   // warm-up of half a second.
   double seconds = 2.0;
   int reps = 15;     // alternating blocks of each side
   int calls = 1000;  // calls in one block
};

// Takes the port in host order and converts it here, so callers pass what RegisteredPort and the
// child's pipe give them, unconverted.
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
      // An error reply, so that a client calling anything else fails at once instead of waiting
      // out its timeout.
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
   // Carries the child's port to the parent, and its failure too: a child that exits before
   // writing closes the last write end, and the parent's read returns 0. For that the parent has
   // to close its own write end before it reads.
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
   }
   // Taken before the fork, for the child to compare with its getppid.
   const pid_t parent = ::getpid();
   const pid_t pid = ::fork();
   if (pid < 0) {
      throw std::runtime_error("fork failed");
   }
   if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after the prctl. One that died earlier
      // shows here as a changed parent pid, and the child leaves by itself.
      if (::getppid() != parent) {
         ::_exit(1);
      }
      // The library opens the socket and picks a free port, which getsockname then finds out.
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
      // Serves until killed; the child does not go back into the parent's code.
      svc_run();
      ::_exit(0);
   }
   ::close(fds[1]);
   Child child;
   child.pid = pid;
   // The port is written only after the service is registered on a bound socket, so requests sent
   // once this read returns wait in that socket even if svc_run has not begun.
   if (::read(fds[0], &child.port, sizeof child.port) != static_cast<ssize_t>(sizeof child.port)) {
      throw std::runtime_error("the minimal server did not start");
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
   // The timeval is the wait before a request is sent again, not the limit of the call, which Call
   // sets. One lost datagram thus adds about 1 s to its block: over 1000 calls, some 1000 us to
   // that block's mean.
   CLIENT *client = clntudp_create(&addr, prog, vers, timeval{1, 0}, &sock);
   if (client == nullptr) {
      throw std::runtime_error(clnt_spcreateerror("clntudp_create"));
   }
   if (unixCredentials) {
      UseUnixCredentials(client);
   }
   return client;
}

// Asks the rpcbind on loopback for the UDP port. Port 0 stands for every failure, be it an unknown
// program or an rpcbind that does not answer.
std::uint16_t
RegisteredPort(rpcprog_t prog, rpcvers_t vers)
{
   sockaddr_in rpcbind = Loopback(PMAPPORT);
   const u_short port = pmap_getport(&rpcbind, prog, vers, IPPROTO_UDP);
   if (port == 0) {
      throw std::runtime_error("program " + std::to_string(prog) + " is not registered with rpcbind");
   }
   return port;
}

// Gets the handle of the export's root, from which each LOOKUP starts. The client lives only for
// this one call.
nfs_fh
MountRoot(std::uint16_t mountPort)
{
   CLIENT *mnt = UdpClient(mountPort, MOUNTPROG, MOUNTVERS, true);
   fhstatus reply{};
   dirpath path = const_cast<char *>(kExport);
   Call(mnt, MOUNTPROC_MNT, CoderOf(xdr_dirpath), &path, CoderOf(xdr_fhstatus), &reply);
   if (reply.fhs_status != 0) {
      throw std::runtime_error("MNT failed");
   }
   nfs_fh root{};
   // The handle is copied out as bytes, since the MOUNT and NFS headers each have a type of their
   // own for it.
   std::memcpy(root.data, reply.fhstatus_u.fhs_fhandle, sizeof root.data);
   clnt_freeres(mnt, CoderOf(xdr_fhstatus), reinterpret_cast<caddr_t>(&reply));
   Destroy(mnt);
   return root;
}

// One full LOOKUP, as timed by Run. A reply with an error status throws, so a failed lookup does
// not pass for a quick one.
void
LookupOnce(CLIENT *nfs, const nfs_fh &dir, const char *name)
{
   diropargs args{};
   args.dir = dir;
   args.name = const_cast<char *>(name);
   // Zeroed because XDR decoding allocates where it finds a null pointer and writes through any
   // other.
   diropres reply{};
   Call(nfs, NFSPROC_LOOKUP, CoderOf(xdr_diropargs), &args, CoderOf(xdr_diropres), &reply);
   if (reply.status != NFS_OK) {
      throw std::runtime_error(std::string("LOOKUP of ") + name + " failed");
   }
   clnt_freeres(nfs, CoderOf(xdr_diropres), reinterpret_cast<caddr_t>(&reply));
}

// ---- measuring

// Nanoseconds the threads of a process have run (sum over /proc/PID/task/*/schedstat).
double
CpuNanos(pid_t pid)
{
   const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
   DIR *dir = ::opendir(tasks.c_str());
   if (dir == nullptr) {
      throw std::runtime_error("cannot read " + tasks);
   }
   // Only threads alive now are listed under task, so the difference of two sums is the time run
   // in between as long as the same threads are there both times.
   double total = 0;
   // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream no other thread sees
   while (dirent *d = ::readdir(dir)) {
      if (d->d_name[0] == '.') {
         continue;
      }
      std::ifstream in(tasks + "/" + d->d_name + "/schedstat");
      double ran = 0;
      // The first figure of schedstat is the time on the CPU. A thread that ended after readdir
      // named it gives no figure and adds nothing.
      if (in >> ran) {
         total += ran;
      }
   }
   ::closedir(dir);
   return total;
}

// Reads the server's CPU time before and after n calls made from here; the first call is left out.
// For example, 20,000,000 ns over 10,000 calls is 20,000 us, or 2.0 us per call. n must be above
// 0.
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

// ---- the table

void
Row(const std::string &measure, const std::string &figure, const std::string &target = "", const char *verdict = "")
{
   // Longer texts are not cut; they push the later columns to the right.
   std::printf("%-50s %24s  %-20s %s\n", measure.c_str(), figure.c_str(), target.c_str(), verdict);
}

const char *
VerdictOf(bool met)
{
   return met ? "met" : "MISSED";
}

const char kDescription[] =
   "The appliance's request path against a minimal RPC server (a child of this program), side by side in one\n"
   "run: NULL and LOOKUP round trips, the CPU per request of each server, and STATX per second through the\n"
   "plug-in on 1 and 16 threads.  bench/appliance_rpc/run.sh starts the appliance, which serves DIR as /vol1,\n"
   "and passes its pid.  Prints one table with a verdict per target; asserts nothing.";

void
AddOptions(CommandLine &app, Options &o)
{
   app.AddPluginAndExportDir(o.plugin, o.exportDir);
   // Decimal runs before the range check, as a transform goes ahead of the checks. 0 and negative
   // numbers name no single process and are refused.
   app.AddNumber("--appliance-pid", o.appliancePid, "The appliance's process, whose CPU time is measured")
      ->required()
      ->check(CLI::Range(1, std::numeric_limits<pid_t>::max()))
      ->type_name("PID");
   // Added with plain add_option because it may have a fraction, which the decimal check of
   // AddNumber would refuse.
   app.add_option("--seconds", o.seconds, "Seconds of each STATX throughput")->capture_default_str()->type_name("S");
   // SideBySide takes the fastest and the middle block, so there has to be at least one.
   app.AddAtLeast("--reps", o.reps, 1, "Alternating blocks of each side (fewer than 1 count as 1)")
      ->capture_default_str()
      ->type_name("N");
   // The warm-up is a quarter of a block: with 4 calls it is still one call, with fewer it would
   // be none.
   app.AddAtLeast("--calls", o.calls, 4, "Calls in one block (fewer than 4 count as 4)")
      ->capture_default_str()
      ->type_name("N");
   app.AddAtLeast("--rounds", o.rounds, 5, "Rounds of the three STATX throughputs (fewer than 5 count as 5)")
      ->capture_default_str()
      ->type_name("N");
   app.AddJson(o.json);
}

void
Run(const Options &o)
{
   const Child minimal = StartMinimalServer();
   // Ends the child however Run is left, also by an exception, and collects its exit status so
   // that no zombie stays behind.
   struct Reap {
      pid_t pid;
      ~Reap()
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
      }
   } reap{minimal.pid};

   {
      // Written straight into the served directory, not through NFS. The unnamed stream closes at
      // the end of the statement, so the 4096 bytes are in the file before the first LOOKUP.
      std::ofstream(o.exportDir + "/" + kFile) << std::string(4096, 'd');
   }
   const std::uint16_t nfsPort = RegisteredPort(NFS_PROGRAM, NFS_VERSION);
   const nfs_fh root = MountRoot(RegisteredPort(MOUNTPROG, MOUNTVERS));
   // Both NULL clients keep the library's default credentials, so the two servers get the same
   // request; only the LOOKUP client sends AUTH_UNIX.
   CLIENT *applianceNull = UdpClient(nfsPort, NFS_PROGRAM, NFS_VERSION, false);
   CLIENT *minimalNull = UdpClient(minimal.port, NFS_PROGRAM, NFS_VERSION, false);
   CLIENT *applianceLookup = UdpClient(nfsPort, NFS_PROGRAM, NFS_VERSION, true);
   // The inner lambda copies the pointer, as the parameter c is gone by the time it is called.
   auto nullTo = [](CLIENT *c) { return [c] { Call(c, NULLPROC, VoidCoder(), nullptr, VoidCoder(), nullptr); }; };
   auto lookup = [&] { LookupOnce(applianceLookup, root, kFile); };

   Results results("appliance_rpc");
   Row("measure", "figure", "target", "verdict");
   // By default 250 calls of warm-up on each side, then 15 pairs of blocks of 1000 calls.
   const Sides null = SideBySide(o.reps, o.calls, o.calls / 4, nullTo(applianceNull), nullTo(minimalNull));
   Row("NULL round trip, appliance (us, best / median)", Fmt("%.1f / %.1f", null.a, null.aMiddle));
   Row("NULL round trip, minimal server (us)", Fmt("%.1f / %.1f", null.b, null.bMiddle));
   // The verdict rests on the fastest blocks: 24 us against 20 us is 1.20 and met, 28 against 20
   // is 1.40 and MISSED. The results row below takes the middle blocks and the ratio of each pair
   // instead.
   Row("ratio NULL appliance / minimal (best / median)",
       Fmt("%.2f / %.2f", null.a / null.b, null.aMiddle / null.bMiddle), "<= 1.3", VerdictOf(null.a / null.b <= 1.3));
   results.Row("NULL round trip: appliance vs a minimal RPC server", {"appliance", null.aMiddle, "us"},
               {"minimal server", null.bMiddle, "us"}, null.ratios, Goal::kAtMost, 1.3);

   // The minimal server's NULL is measured again, so that its blocks alternate with the LOOKUP
   // blocks and see the same load.
   const Sides look = SideBySide(o.reps, o.calls, o.calls / 4, lookup, nullTo(minimalNull));
   Row("LOOKUP round trip, appliance (us, best / median)", Fmt("%.1f / %.1f", look.a, look.aMiddle));
   Row("NULL round trip, minimal server (us)", Fmt("%.1f / %.1f", look.b, look.bMiddle));
   Row("ratio LOOKUP / minimal NULL (best / median)", Fmt("%.2f / %.2f", look.a / look.b, look.aMiddle / look.bMiddle),
       "<= 1.5", VerdictOf(look.a / look.b <= 1.5));
   results.Row("LOOKUP round trip vs a minimal server's NULL", {"appliance LOOKUP", look.aMiddle, "us"},
               {"minimal server NULL", look.bMiddle, "us"}, look.ratios, Goal::kAtMost, 1.5);

   const int cpuCalls = o.calls * 10;
   Row("appliance CPU per NULL (us)", Fmt("%.1f", CpuMicrosPerCall(o.appliancePid, cpuCalls, nullTo(applianceNull))));
   Row("minimal server CPU per NULL (us)", Fmt("%.1f", CpuMicrosPerCall(minimal.pid, cpuCalls, nullTo(minimalNull))));
   Row("appliance CPU per LOOKUP (us)", Fmt("%.1f", CpuMicrosPerCall(o.appliancePid, cpuCalls, lookup)));
   // The lambda lookup refers to applianceLookup, so it must not be called from here on.
   Destroy(applianceNull);
   Destroy(minimalNull);
   Destroy(applianceLookup);

   const LoadedPlugin plugin(o.plugin, kLocal);
   const std::string file = std::string(kLocal) + "/" + kFile;
   StatsPerSecond(plugin, 4, true, o.seconds / 4, file);  // warm-up
   // The three in turn, each round starting one later, so that the machine's load touches each alike.
   std::vector<double> ones, owns, shareds, ownRatios, sharedRatios;
   for (int r = 0; r < o.rounds; ++r) {
      double figures[3] = {0, 0, 0};
      for (int turn = 0; turn < 3; ++turn) {
         // 0 is one thread, 1 is 16 threads on a session each, 2 is 16 threads on one session.
         // Round 0 runs 0, 1, 2; round 1 runs 1, 2, 0; round 2 runs 2, 0, 1.
         const int which = (turn + r) % 3;
         figures[which] = StatsPerSecond(plugin, which == 0 ? 1 : 16, which == 1, o.seconds, file);
      }
      ones.push_back(figures[0]);
      owns.push_back(figures[1]);
      shareds.push_back(figures[2]);
      // Ratios are taken within a round, whose figures ran close together in time, and their
      // middle gives the verdict; it can differ from the quotient of the two medians printed.
      ownRatios.push_back(figures[1] / figures[0]);
      sharedRatios.push_back(figures[2] / figures[0]);
   }
   const double one = MiddleOf(ones), own = MiddleOf(owns), shared = MiddleOf(shareds);
   results.Row("STATX/s: 16 threads on 16 sessions vs 1 thread", {"16 threads, 16 sessions", own, "/s"},
               {"1 thread", one, "/s"}, ownRatios, Goal::kAtLeast, 8);
   results.Row("STATX/s: 16 threads on 1 session vs 1 thread", {"16 threads, 1 session", shared, "/s"},
               {"1 thread", one, "/s"}, sharedRatios, Goal::kAtLeast, 6);
   // Recorded because 16 threads can scale only as far as there are cores; the library gives 0
   // where it cannot tell.
   results.Note("cores", std::thread::hardware_concurrency());
   Row("STATX/s, 1 thread, 1 session (median of rounds)", Fmt("%.0f", one));
   Row("STATX/s, 16 threads, 16 sessions", Fmt("%.0f (x%.2f)", own, MiddleOf(ownRatios)), ">= x8 of 1 thread",
       VerdictOf(MiddleOf(ownRatios) >= 8));
   Row("STATX/s, 16 threads, 1 session", Fmt("%.0f (x%.2f)", shared, MiddleOf(sharedRatios)), ">= x6 of 1 thread",
       VerdictOf(MiddleOf(sharedRatios) >= 6));
   Row("cores on this machine", std::to_string(std::thread::hardware_concurrency()));
   results.Write(o.json);
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   // A missed target leaves the exit status at 0; only a refused command line or an exception
   // makes it 1.
   return Main(argc, argv, "zandonfs-bench-appliance-rpc", kDescription, AddOptions, Run);
}
