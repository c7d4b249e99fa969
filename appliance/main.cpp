// zandonfs-appliance: the reference storage appliance.  Serves NFS version 2
// with the offload extensions and MOUNT version 1 over UDP, from local
// directories.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "exports.h"
#include "faults.h"
#include "journal.h"
#include "metrics_http.h"
#include "mount_service.h"
#include "nfs_service.h"
#include "registration.h"
#include "rpc_server.h"
#include "zandonfs_version.h"

namespace za = zandonfs::appliance;

namespace {

// Turns a command line into a running UDP file server and takes it down again on a signal. CLI11
// fills one Options object, the parsing helpers turn its strings into export settings, and Run
// builds the exports, handle table, programs, journal and server in that order, since the later
// ones take references or pointers to the earlier. A watcher thread turns a stop signal into a
// readable descriptor, on which Run's blocking Serve call ends. Failures travel as exceptions up
// to main, which prints one line and picks the exit status.
constexpr int kUsageError = 2;  // the command line is wrong

// The raw values of the command line, still unparsed where they are strings. The initial values
// here are the defaults, and --help shows those registered with capture_default_str, so a default
// is changed here and nowhere else.
struct Options {
   std::vector<std::string> exports;
   std::vector<std::string> allow;
   std::vector<std::string> readOnly;
   std::vector<std::string> squash;
   std::uint32_t anonUid = za::kNobody;
   std::uint32_t anonGid = za::kNobody;
   bool insecure = false;
   std::string bind = "0.0.0.0";
   std::uint16_t port = 0;
   std::string journal;
   std::string lazyClone = "auto";
   std::vector<std::string> faults;
   unsigned threads = 8;
   unsigned stopWait = 30;
   bool noRegister = false;
   std::string stateFile;
   bool unsafeNoSync = false;
   bool checkArguments = false;
   std::string metrics;
};

// Shown at the top of --help. It promises the exit statuses and the start of the ready line, which
// Run and main produce separately, so a change to either belongs here too.
const char *const kDescription =
   "zandonfs-appliance: a reference storage appliance for the zandonfs offload plug-in.\n"
   "Serves NFS program 100003 version 2 (RFC 1094 procedures 0-17 and the offload\n"
   "extensions 28 zero-fill, 29 extended lookup, 30 copy, 31 support probe, 32 clone)\n"
   "and MOUNT program 100005 version 1 on one UDP port, registered with rpcbind.\n"
   "Prints one line \"zandonfs-appliance: ready on port N ...\" when it serves.  SIGTERM,\n"
   "SIGINT or SIGHUP stops it, said in a line: no more requests are taken, those in\n"
   "progress get --stop-wait seconds (30) at most to finish, then it unregisters from\n"
   "rpcbind and exits, with a last line: 0 when they all finished, 1 when some were\n"
   "still running (or when it cannot start).  A mistake on the command line exits 2.\n";

// Printed below the options as the first part of the footer. The closing blank line sets it apart
// from the fault rules' help, which main appends.
const char *const kNotes = "\nBehaviour worth knowing:\n"
                           "  Every modifying procedure (WRITE, SETATTR, CREATE, REMOVE, RENAME, LINK,\n"
                           "  SYMLINK, MKDIR, RMDIR, zero-fill, copy, clone) has its data and metadata on\n"
                           "  stable storage before it replies: the file synced (fdatasync, or fsync where\n"
                           "  its attributes changed) and each directory whose entries changed.\n"
                           "  --unsafe-no-sync drops that, for experiments only.\n"
                           "  Handles are 32 bytes (export index, inode number, a tag of the birth time and\n"
                           "  a MAC under the handle key).  With --state-file the key is kept and handles\n"
                           "  stay valid across restarts; without it they last as long as the run.  A\n"
                           "  handle whose file was removed or replaced, or that was not made with the key,\n"
                           "  gets NFSERR_STALE.  Nothing\n"
                           "  outside an export is reached: '..' at an export's root, a symbolic link leading\n"
                           "  out and a copy or clone path outside its export get NFSERR_ACCES.\n"
                           "  Each request acts on the files as its caller: AUTH_UNIX's uid, gid and groups\n"
                           "  (root as root unless --squash), AUTH_NONE as the anonymous user; the file\n"
                           "  system's permission checks decide and new files are the caller's.\n"
                           "  Each export serves the clients --allow names for it (loopback only without\n"
                           "  it), from privileged source ports (below 1024) unless --insecure is given.\n"
                           "  Anyone else gets error 13 (EACCES) from MNT and NFSERR_ACCES from every NFS\n"
                           "  procedure with a handle of that export, or with a copy or clone source in it;\n"
                           "  NULL and the support probe, which name no export, are answered.\n"
                           "  GETATTR, LOOKUP and the like report sizes over 4 GiB - 1 as 0xFFFFFFFF, blocks in\n"
                           "  512-byte units; the extended lookup (29) carries the full 48-bit figures.\n"
                           "  CREATE of an existing name gives NFSERR_EXIST.\n"
                           "  Zero-fill (28) and copy (30) chunks must lie within the file (the source for\n"
                           "  copy): a chunk starting or running past its end gives NFSERR_FBIG.  Copy flag\n"
                           "  bytes 01010101 keep the source's holes; flags other than 00000000 and 01010101\n"
                           "  give NFSERR_IO.  A request block without a NUL-terminated path gives\n"
                           "  NFSERR_NAMETOOLONG.  Clone (32) on a file system without FICLONE gives\n"
                           "  NFSERR_IO unless --lazy-clone=on.\n"
                           "  A retransmitted request (the same datagram again from the same address and port)\n"
                           "  is answered from a cache of the last 4096 replies (16 MiB at most); one arriving\n"
                           "  while the first is still being worked on is dropped; one of a READ or READDIR\n"
                           "  whose reply was too big to keep runs again.\n\n";

// Binds each option to a field of `o` by reference: nothing is written until app.parse runs, so
// `o` must stay at the same address until then. The checks attached here run during the parse and
// fail as a CLI::ParseError, which main reports with kUsageError.
void
AddOptions(CLI::App &app, Options &o)
{
   // The one option that must be given, so ParseExports has at least one string to work on once
   // the parse has succeeded.
   app.add_option("--export", o.exports,
                  "PATH=DIR: serve local directory DIR as export PATH (e.g. /vol1=/srv/vol1); repeatable")
      ->required()
      ->type_name("PATH=DIR");
   app.add_option("--allow", o.allow,
                  "PATH=CIDR[,CIDR...]: the clients export PATH serves, IPv4 or IPv6 networks (192.0.2.0/24, "
                  "2001:db8::/32) or single addresses; repeatable.  An export without --allow serves loopback clients "
                  "only (127.0.0.0/8 and ::1)")
      ->type_name("PATH=CIDR");
   app.add_option("--read-only", o.readOnly,
                  "serve export PATH read-only: every change (WRITE, SETATTR, CREATE, REMOVE, RENAME, LINK, SYMLINK, "
                  "MKDIR, RMDIR, zero-fill, copy or clone into it) gets NFSERR_ROFS; repeatable")
      ->type_name("PATH");
   app.add_option("--squash", o.squash,
                  "PATH=root|all: export PATH treats root (uid 0, gid 0) or every client as the anonymous user "
                  "(--anon-uid, --anon-gid); without it, requests act with the caller's AUTH_UNIX uid, gid and "
                  "groups, root as root, and AUTH_NONE as the anonymous user; repeatable")
      ->type_name("PATH=root|all");
   // The range stops at 0xFFFFFFFE because 0xFFFFFFFF is the "nobody" id that IdentityOf replaces
   // with this very value; setfsuid would take it as "no change" and the thread would keep the uid
   // it had.
   app.add_option("--anon-uid", o.anonUid, "uid of the anonymous user")
      ->check(CLI::Range(0u, 0xFFFFFFFEu))
      ->capture_default_str();
   app.add_option("--anon-gid", o.anonGid, "gid of the anonymous user")
      ->check(CLI::Range(0u, 0xFFFFFFFEu))
      ->capture_default_str();
   app.add_flag("--insecure", o.insecure,
                "accept requests from source ports at or above 1024 (unprivileged clients, tests); by default "
                "they are refused like a client the export does not serve");
   app.add_option("--bind", o.bind,
                  "IPv4 or IPv6 address to listen on; :: takes IPv4 clients too (as IPv4-mapped addresses, which "
                  "--allow matches as their IPv4 form)")
      ->capture_default_str();
   app.add_option("--port", o.port, "UDP port to listen on; 0 picks a free one")->capture_default_str();
   app.add_option("--journal", o.journal,
                  "append one JSON line per request received to FILE, written before the reply is sent")
      ->type_name("FILE");
   // The membership check is what lets LazyCloneOf treat everything other than "on" and "off" as
   // "auto".
   app.add_option("--lazy-clone", o.lazyClone,
                  "auto: lazy-clone marker only on exports whose file system can clone (FICLONE, probed at "
                  "start); on: marker everywhere, a clone falls back to a full copy; off: never")
      ->check(CLI::IsMember({"auto", "on", "off"}))
      ->capture_default_str();
   app.add_option("--fault", o.faults, "fault rule PROC[@MATCH][#N]=ACTION (see below); repeatable")->type_name("RULE");
   app.add_option("--threads", o.threads,
                  "threads receiving and serving requests, and as many workers for the long ones "
                  "(zero-fill, copy, clone) and as many for handles whose file must be looked for")
      ->check(CLI::Range(1u, 256u))
      ->capture_default_str();
   app.add_option("--stop-wait", o.stopWait, "seconds the requests in progress get to finish after SIGTERM or SIGINT")
      ->check(CLI::Range(0u, 3600u))
      ->capture_default_str();
   app.add_flag("--no-register", o.noRegister, "do not register with rpcbind (clients must be given the port)");
   app.add_option("--state-file", o.stateFile,
                  "keep the key that signs file handles in FILE (created, mode 0600, when missing), so that "
                  "handles stay valid across restarts; without it, a restart makes every handle stale")
      ->type_name("FILE");
   app.add_flag("--unsafe-no-sync", o.unsafeNoSync,
                "reply before changes reach stable storage (no fsync or fdatasync); a crash of the machine can "
                "lose acknowledged writes.  For experiments only; off by default");
   app.add_option("--metrics", o.metrics,
                  "serve counters in the Prometheus text format over HTTP (GET /metrics) on TCP ADDR:PORT, "
                  "[IPV6]:PORT, or :PORT for loopback; unauthenticated, so bind it to loopback or a management "
                  "network.  Off by default")
      ->type_name("ADDR:PORT");
   app.add_flag("--check-arguments", o.checkArguments,
                "check the command line (option names, values and their ranges) and exit: 0 when it is good, 2 "
                "with the reason when not; nothing is opened or served");
}

// Finds the export an option refers to by exact comparison, so "/vol1/" does not match "/vol1".
// With two exports of the same path the first one is returned. The pointer leads into the vector
// and is good only until the vector grows; `option` serves the error text alone.
za::ExportArg *
ExportNamed(std::vector<za::ExportArg> &exports, const std::string &path, const char *option)
{
   for (za::ExportArg &e : exports) {
      if (e.path == path) {
         return &e;
      }
   }
   throw std::runtime_error(std::string(option) + " names \"" + path + "\", which no --export serves");
}

// --allow PATH=CIDR[,CIDR...]
void
ParseAllow(const std::string &given, std::vector<za::ExportArg> &exports)
{
   // The first '=' splits path from networks, so an export path with '=' in it cannot be named.
   // Both sides must be non-empty: "=::1" and "/vol1=" are refused here.
   const std::size_t eq = given.find('=');
   if (eq == std::string::npos || eq == 0 || eq + 1 == given.size()) {
      throw std::runtime_error("--allow \"" + given + "\" must be PATH=CIDR[,CIDR...], e.g. /vol1=192.0.2.0/24");
   }
   za::ExportArg *e = ExportNamed(exports, given.substr(0, eq), "--allow");
   std::size_t start = eq + 1;
   while (true) {
      const std::size_t comma = given.find(',', start);
      const std::string item = given.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // ParseNetwork sees a single item, so its message is wrapped with the whole option as given,
      // to show which of several --allow options is meant.
      try {
         e->clients.push_back(za::ParseNetwork(item));
      } catch (const std::runtime_error &err) {
         throw std::runtime_error("--allow \"" + given + "\": " + err.what());
      }
      if (comma == std::string::npos) {
         return;
      }
      start = comma + 1;
   }
}

// --squash PATH=root|all
void
ParseSquashOption(const std::string &given, std::vector<za::ExportArg> &exports)
{
   // Unlike --allow, an empty value passes this test: ParseSquash refuses it, along with every
   // word other than "root", "all" and "none".
   const std::size_t eq = given.find('=');
   if (eq == std::string::npos || eq == 0) {
      throw std::runtime_error("--squash \"" + given + "\" must be PATH=root or PATH=all, e.g. /vol1=root");
   }
   try {
      // The right side of an assignment is evaluated first (since C++17), so when both the squash
      // word and the path are wrong, the message is about the word. A repeated option for one path
      // overwrites the earlier choice.
      ExportNamed(exports, given.substr(0, eq), "--squash")->identities.squash = za::ParseSquash(given.substr(eq + 1));
   } catch (const std::runtime_error &err) {
      throw std::runtime_error("--squash \"" + given + "\": " + err.what());
   }
}

// Builds the exports first and applies the other options to them afterwards, so the order of
// options on the command line does not matter: --allow may come before the --export it names.
// Throws std::runtime_error at the first string that does not parse or names no export.
std::vector<za::ExportArg>
ParseExports(const Options &o)
{
   std::vector<za::ExportArg> parsed;
   for (const std::string &g : o.exports) {
      // Only the first '=' counts, so the directory may contain more: "/a=/srv/x=y" gives path
      // "/a" and directory "/srv/x=y".
      std::size_t eq = g.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == g.size()) {
         throw std::runtime_error("--export \"" + g + "\" must be PATH=DIR, e.g. /vol1=/srv/vol1");
      }
      // Starts without clients, writable, and with the default IdentityMap (no squash, 65534 for
      // both anonymous ids); the loops below fill in the rest. The initialiser goes by position
      // and must follow the order of ExportArg's members.
      parsed.push_back({g.substr(0, eq), g.substr(eq + 1), {}, false, {}});
   }
   for (const std::string &a : o.allow) {
      ParseAllow(a, parsed);
   }
   for (const std::string &r : o.readOnly) {
      ExportNamed(parsed, r, "--read-only")->readOnly = true;
   }
   // The anonymous ids are one setting for the whole appliance and go to every export, squashed or
   // not: AUTH_NONE callers act under them even when squash is none.
   for (za::ExportArg &e : parsed) {
      e.identities.anonUid = o.anonUid;
      e.identities.anonGid = o.anonGid;
   }
   for (const std::string &q : o.squash) {
      ParseSquashOption(q, parsed);
   }
   return parsed;
}

// What an export does with the identities clients send, for the start's lines.
std::string
IdentitiesText(const za::IdentityMap &map)
{
   const std::string anon = "uid " + std::to_string(map.anonUid) + " gid " + std::to_string(map.anonGid);
   // None leaves the switch by a break and shares the final return, so the function has a result
   // after the switch too, and without a default case compilers can warn when a new Squash value
   // is not handled.
   switch (map.squash) {
   case za::Squash::All:
      return "every request acts as the anonymous user (" + anon + ")";
   case za::Squash::Root:
      return "requests act as their callers, root and AUTH_NONE as the anonymous user (" + anon + ")";
   case za::Squash::None:
      break;
   }
   return "requests act as their callers, root as root, AUTH_NONE as the anonymous user (" + anon + ")";
}

// Who may use each export, said at start.
void
SayAccess(const za::Exports &exports, bool insecure)
{
   // One line per export, on stderr: Run keeps stdout for the ready line, which a starting program
   // may be waiting to read. A read-only export with no squash ends in ", read-only; requests act
   // as their callers, root as root, ...".
   for (std::size_t i = 0; i < exports.Size(); ++i) {
      const za::Export &e = exports[i];
      std::string clients;
      for (const za::Network &n : e.clients) {
         clients += (clients.empty() ? "" : ", ") + za::NetworkText(n);
      }
      std::fprintf(stderr, "zandonfs-appliance: export %s serves %s%s%s; %s\n", e.path.c_str(),
                   e.clientsNamed ? "" : "loopback clients only (no --allow): ", clients.c_str(),
                   e.readOnly ? ", read-only" : "", IdentitiesText(e.identities).c_str());
   }
   if (insecure) {
      std::fprintf(stderr, "zandonfs-appliance: --insecure: requests from unprivileged source ports are accepted\n");
   }
}

// The handle key: from the state file when one is given, else for this run.
za::HandleKey
HandleKeyOf(const std::string &stateFile)
{
   if (stateFile.empty()) {
      std::fprintf(stderr, "zandonfs-appliance: no --state-file: file handles will not survive a restart (clients get "
                           "NFSERR_STALE for the handles they hold and must mount again)\n");
      return za::FreshHandleKey();
   }
   // LoadHandleKey reports through `origin` what it did to the file. An ordinary read is silent;
   // creating or rewriting the file is said, because it changed something on disk. Its exceptions
   // are left to main, so an unusable state file stops the start instead of falling back to a
   // fresh key, which would make clients' handles stale.
   za::KeyOrigin origin = za::KeyOrigin::Read;
   za::HandleKey key = za::LoadHandleKey(stateFile, origin);
   if (origin == za::KeyOrigin::Created) {
      std::fprintf(stderr, "zandonfs-appliance: created the state file \"%s\" with a new handle key\n",
                   stateFile.c_str());
   } else if (origin == za::KeyOrigin::Marked) {
      std::fprintf(stderr,
                   "zandonfs-appliance: the state file \"%s\" had no format marker (an earlier version wrote it): "
                   "its key is kept and the file rewritten with the marker\n",
                   stateFile.c_str());
   }
   return key;
}

za::LazyClone
LazyCloneOf(const std::string &s)
{
   return s == "on" ? za::LazyClone::On : s == "off" ? za::LazyClone::Off : za::LazyClone::Auto;
}

// SIGTERM, SIGINT and SIGHUP arrive through a descriptor, blocked in every
// thread (call before any thread starts).
za::UniqueFd
StopSignals()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGINT);
   sigaddset(&set, SIGHUP);
   // Threads inherit the mask of the one that creates them, hence the need to run before the
   // serving threads exist. A thread with these signals unblocked could take one with the default
   // action, which ends the process at once instead of reaching the descriptor.
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   za::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
   if (!fd) {
      throw std::runtime_error("cannot set up signal handling");
   }
   return fd;
}

// Takes the unsigned type of signalfd_siginfo's ssi_signo, so Watch can pass the field as it is.
const char *
SignalName(std::uint32_t signo)
{
   switch (signo) {
   case SIGTERM:
      return "SIGTERM";
   case SIGINT:
      return "SIGINT";
   case SIGHUP:
      return "SIGHUP";
   default:
      return "a signal";
   }
}

// Says when a stop signal comes, then passes it on to the server through
// Fd() (an eventfd, readable from then on): the line comes when the stop
// begins, not once the requests in progress are done.
class StopWatch {
public:
   // The descriptors are initialised in the order the members are declared, and the thread starts
   // last, in the body, once both eventfds are known to be good: Watch never sees a member that is
   // not ready.
   explicit StopWatch(unsigned stopWait)
       : signals_(StopSignals()), stop_(::eventfd(0, EFD_CLOEXEC)), quit_(::eventfd(0, EFD_CLOEXEC)),
         stopWait_(stopWait)
   {
      if (!stop_ || !quit_) {
         throw std::runtime_error("cannot set up signal handling");
      }
      thread_ = std::thread([this] { Watch(); });
   }
   // Wakes Watch if it still waits for a signal; if it has already returned, the count in quit_ is
   // simply never read. The join must follow, since destroying a joinable std::thread calls
   // std::terminate, and it keeps the descriptors open until Watch is done with them.
   ~StopWatch()
   {
      Post(quit_.get());
      thread_.join();
   }
   StopWatch(const StopWatch &) = delete;
   StopWatch &operator=(const StopWatch &) = delete;

   // Still owned by this object: whoever polls it must not close it, and must be done with it
   // before the StopWatch goes.
   int Fd() const { return stop_.get(); }

private:
   // An eventfd takes writes of exactly eight bytes and adds them to its counter. A counter above
   // zero keeps the descriptor readable until someone reads it, so a post made before the other
   // side polls is not lost.
   static void Post(int fd)
   {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
   }

   // Handles one signal at most and then returns. The signals stay blocked afterwards, so a second
   // SIGTERM while requests finish does not cut the wait short.
   void Watch()
   {
      // signals_ is looked at first: when a signal and the destructor's post are both there, the
      // signal is still reported.
      pollfd p[2] = {{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      signalfd_siginfo info{};
      if ((p[0].revents & POLLIN) == 0 || ::read(signals_.get(), &info, sizeof info) != sizeof info) {
         return;  // leaving without a signal
      }
      std::fprintf(stderr,
                   "zandonfs-appliance: stopping on %s: no more requests are taken; those in progress get %u s "
                   "to finish\n",
                   SignalName(info.ssi_signo), stopWait_);
      Post(stop_.get());
   }

   za::UniqueFd signals_;
   za::UniqueFd stop_;
   za::UniqueFd quit_;
   unsigned stopWait_;
   // Declared last, after everything Watch uses.
   std::thread thread_;
};

// The transports served, as rpcbind names them.
const char *
TransportsOf(const sockaddr_storage &address)
{
   if (address.ss_family != AF_INET6) {
      return "udp";
   }
   return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr) ? "udp and udp6" : "udp6";
}

std::string
ExportSummary(const za::Exports &exports)
{
   std::string text;
   for (std::size_t i = 0; i < exports.Size(); ++i) {
      // Gives, for example, "/vol1 (lazy clone), /vol2" when only the first export carries the
      // marker.
      text += (i ? ", " : "") + exports[i].path + (exports[i].marker ? " (lazy clone)" : "");
   }
   return text;
}

// Starts, serves until a stop signal and returns 0 when every request finished. The objects are
// locals destroyed in reverse order, so the server goes before the journal, programs and exports
// it works with; keep that in mind when moving a declaration.
int
Run(const Options &o)
{
   // The default action of SIGPIPE would end the whole process on a write to a pipe without a
   // reader; ignored, the write just fails with EPIPE.
   if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {  // stdout may be a pipe nobody reads after the ready line
      throw std::runtime_error("cannot ignore SIGPIPE");
   }
   ::umask(0);  // CREATE and MKDIR honour the client's mode exactly
   // Parses the export options first, so a mistake in them ends the start before the state file or
   // the journal is touched.
   za::Exports exports(ParseExports(o), LazyCloneOf(o.lazyClone), !o.unsafeNoSync, o.insecure);
   SayAccess(exports, o.insecure);
   if (o.unsafeNoSync) {
      std::fprintf(stderr,
                   "zandonfs-appliance: warning: --unsafe-no-sync: replies come before changes reach stable storage; "
                   "a crash can lose writes clients were told are done\n");
   }
   za::HandleTable handles(exports, HandleKeyOf(o.stateFile));
   // Requests act as their callers, which only a process that may change its file-system ids can.
   const za::Identity &self = za::ApplianceIdentity();
   // The probe must differ from the appliance's own identity, because ActingAs reports success
   // without a system call when nothing changes. Root (uid 0) probes with uid 1, and a process
   // running as uid 1 probes with 2. A non-empty answer is the reason, and ends the start here
   // rather than refusing each request later.
   if (const std::string cannot = za::CannotActAsOthers(za::Identity{self.uid == 1 ? 2u : 1u, 1, {}});
       !cannot.empty()) {
      throw std::runtime_error(cannot);
   }
   auto nfs = za::MakeNfsProgram(exports, handles);
   auto mount = za::MakeMountProgram(exports, handles);
   za::FaultRules faults(o.faults, {nfs.get(), mount.get()});  // rules name procedures of the programs' tables
   // Journal holds a mutex and cannot be copied or moved. Both arms are temporaries, so the chosen
   // one is constructed directly in `journal`; a named Journal in either arm would not compile.
   za::Journal journal = o.journal.empty() ? za::Journal() : za::Journal(o.journal);
   // Created ahead of the RPC and metrics servers so that threads they start inherit the blocked
   // signals, and destroyed after them, so the descriptor handed to Serve outlives its use.
   StopWatch stop(o.stopWait);
   za::RpcServer::Settings settings;
   settings.bindAddress = o.bind;
   settings.port = o.port;
   settings.threads = o.threads;
   settings.faultRules = !o.faults.empty();
   settings.stopWait = std::chrono::seconds(o.stopWait);
   za::RpcServer server(settings, {nfs.get(), mount.get()}, journal, faults);
   // Optional, as is the registration below: without the option no object is made, and no TCP port
   // is opened for it.
   std::optional<za::MetricsServer> metrics;
   if (!o.metrics.empty()) {
      metrics.emplace(o.metrics, std::vector<const za::Program *>{nfs.get(), mount.get()});
      std::fprintf(stderr, "zandonfs-appliance: metrics on http://%s/metrics (unauthenticated)\n",
                   metrics->Listening().c_str());
   }
   // Comes after the server because rpcbind must be told the address really in use: with --port 0
   // the port is known only once the server has one.
   std::optional<za::Registration> registration;
   if (!o.noRegister) {
      registration.emplace(
         std::vector<za::Registration::Program>{{nfs->Number(), nfs->Version()}, {mount->Number(), mount->Version()}},
         server.Address());
   }
   // Printed after the registration, so whoever waits for this line can then find the service
   // through rpcbind as well. The program numbers are plain text here, while the registration
   // takes them from the programs.
   std::printf("zandonfs-appliance: ready on port %u (NFS 100003 v2, MOUNT 100005 v1, %s) exports %s\n", server.Port(),
               TransportsOf(server.Address()), ExportSummary(exports).c_str());
   (void)std::fflush(stdout);  // serving goes on whether or not anyone reads the ready line
   // Blocks for the whole life of the service, until the stop descriptor becomes readable and the
   // requests in progress have finished or used up their --stop-wait seconds; false means some are
   // still running.
   const bool finished = server.Serve(stop.Fd());
   // Done before the result is looked at, because std::_Exit below runs no destructors and would
   // leave the entries in rpcbind. With --no-register the optional is empty and this does nothing.
   registration.reset();
   if (!finished) {
      // Their threads still use the server and the exports: leave without destroying them.
      std::fprintf(stderr, "zandonfs-appliance: exiting %u s after the stop signal with requests in progress (%u)\n",
                   o.stopWait, server.Unfinished());
      (void)std::fflush(stdout);
      // Skips destructors and exit handlers, and does not flush stdio either, hence the flush of
      // stdout just before.
      std::_Exit(1);
   }
   std::fprintf(stderr, "zandonfs-appliance: stopped: every request finished%s\n",
                o.noRegister ? "" : ", unregistered from rpcbind");
   return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   try {
      // Declared before `app`, which keeps references to its fields.
      Options options;
      CLI::App app(kDescription, "zandonfs-appliance");
      app.set_version_flag("--version", "zandonfs-appliance " ZANDONFS_VERSION " (" ZANDONFS_BUILD_WIDTH ")",
                           "print the version and the build's width, and exit");
      AddOptions(app, options);
      app.footer(std::string(kNotes) + za::FaultRules::Help());
      try {
         // --help and --version also leave the parse as exceptions, told apart from mistakes by
         // their exit code of 0; app.exit then prints the text they ask for.
         app.parse(argc, argv);
      } catch (const CLI::ParseError &e) {
         if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help, --version
         }
         // One line and one status for every mistake on the command line, which
         // the start script reports as a mistake in its settings.
         std::fprintf(stderr, "zandonfs-appliance: %s (see --help)\n", e.what());
         return kUsageError;
      }
      // Leaves before Run, so no export, state file, journal or socket is touched.
      if (options.checkArguments) {
         return 0;
      }
      return Run(options);
   } catch (const std::exception &e) {
      // The single place where failures thrown by Run's steps are reported, which is why those
      // steps throw plain sentences without the program's name.
      std::fprintf(stderr, "zandonfs-appliance: %s\n", e.what());
      return 1;
   }
}
