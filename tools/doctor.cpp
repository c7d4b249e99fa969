/*
 * Walks the path from an appliance's name to a supported plug-in session step by step, and reports
 * where it first breaks, as text or JSON. The steps run in a fixed order because the early ones
 * find the address, the ports and the root handle that the later ones use. After the first failure
 * the remaining steps are still listed, but their work is not done. Calls into a started plug-in
 * run on a worker thread with a time limit. If one overruns, the report is made at once and the
 * process exits without unwinding.
 */
#include "doctor.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hints.h"
#include "host_log.h"
#include "json_report.h"
#include "nas_session.h"
#include "nfs_wire.h"
#include "plugin_library.h"
#include "vix_names.h"

namespace zandonfs::host {

namespace {

using Clock = std::chrono::steady_clock;

// NotRun is the state a step starts in. It is neither good nor bad: the report shows a dash and no
// time for it, and the search for the failed step passes over it.
enum class Verdict { Pass, Fail, NotRun };

// One row of the report. The cause and check are filled by Fail alone, and the log is filled by
// PluginStep alone, after the step's body has ended or overrun.
struct Step {
   std::string id;
   std::string title;
   Verdict verdict = Verdict::NotRun;
   double ms = 0;
   std::string detail;  // what was found, or what went wrong
   std::string cause;   // on failure: what usually causes it
   std::string check;   // on failure: what to look at
   std::vector<std::string> log;
};

const char *
VerdictWord(Verdict v)
{
   return v == Verdict::Pass ? "PASS" : v == Verdict::Fail ? "FAIL" : "-";
}

// These words go into the JSON report, where scripts may compare them, so they are kept apart from
// the ones printed in the table.
const char *
VerdictJson(Verdict v)
{
   return v == Verdict::Pass ? "pass" : v == Verdict::Fail ? "fail" : "notRun";
}

/* The time left of a step, for the calls it makes one after another. */
class Deadline {
public:
   // The end is fixed once, on a steady clock, so a change of the system time neither stretches
   // nor cuts the step.
   explicit Deadline(Millis bound) : end_(Clock::now() + bound) {}
   Millis Left() const
   {
      // The cast drops fractions and the result can be zero or negative once the end has passed,
      // so anything up to 1 ms is returned as 1 ms: 0.6 ms left becomes 0 and then 1, and so does
      // -20. A caller therefore can't learn from Left that time is up; it has to ask Passed.
      auto left = std::chrono::duration_cast<Millis>(end_ - Clock::now());
      return left.count() > 1 ? left : Millis(1);
   }
   bool Passed() const { return Clock::now() >= end_; }

private:
   Clock::time_point end_;
};

/* Runs `work` on a thread of its own and waits `bound` for it; false when it has not finished by then. */
bool
FinishesWithin(Millis bound, const std::function<void()> &work)
{
   // What the waiting thread and the worker share. It is held by a shared pointer that the worker
   // copies, because after a timeout the worker outlives this function's stack frame and still
   // locks the mutex and sets the flag.
   struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool finished = false;
   };
   auto done = std::make_shared<Done>();
   // The work is copied into the thread as well, since the caller's temporary function object may
   // be gone by the time a late worker is done with it. Whatever that function itself refers to
   // must live as long as the worker may run.
   std::thread worker([done, work] {
      work();
      std::lock_guard<std::mutex> lock(done->mutex);
      done->finished = true;
      done->cv.notify_all();
   });
   std::unique_lock<std::mutex> lock(done->mutex);
   // The predicate covers a spurious wake-up as well as a worker that finished before the wait
   // began, when its notification reached nobody.
   if (done->cv.wait_for(lock, bound, [&done] { return done->finished; })) {
      lock.unlock();
      // Joining makes what the work wrote visible here and leaves no thread behind, so the caller
      // may read its results without a lock.
      worker.join();
      return true;
   }
   worker.detach();  // the plug-in's call goes on; the tool reports and leaves without waiting for it
   return false;
}

struct StepName {
   const char *id, *title;
};

/* The plug-in's steps after it loads, in their order. */
/* The programs and versions a datastore's servers register, as doctor reports who holds them. */
struct Served {
   uint32_t prog, vers;
   const char *name;
};
// The order here is the order in which GroupText and the list of missing registrations name them,
// whatever order rpcbind gave. A registration that is not in this table is left out of the report.
constexpr Served kServed[] = {
   {NFS_PROGRAM, 2, "NFS v2"}, {NFS_PROGRAM, 3, "NFS v3"}, {NFS_PROGRAM, 4, "NFS v4"},
   {MOUNTPROG, 1, "MOUNT v1"}, {MOUNTPROG, 3, "MOUNT v3"},
};

// Program and version must both match; null means that doctor does not report on this
// registration.
const Served *
ServedOf(const RpcbindEntry &r)
{
   for (const Served &s : kServed) {
      if (s.prog == r.prog && s.vers == r.vers) {
         return &s;
      }
   }
   return nullptr;
}

/* One server's registrations, in words: "NFS v3 tcp,tcp6 2049, MOUNT v3 tcp 40799", with the owner where rpcbind
 * says it (once for the group when it is the same for all). */
std::string
GroupText(const std::vector<RpcbindEntry> &group)
{
   std::string owner = group.empty() ? "" : group.front().owner;
   // Keeps the owner only while all entries agree. With owners A, B, A the text becomes empty at B
   // and stays empty, since A no longer equals it.
   for (const RpcbindEntry &e : group) {
      owner = e.owner == owner ? owner : "";
   }
   const bool ownerOnce = !owner.empty() && owner != "unknown";
   std::string text;
   for (const Served &what : kServed) {
      // Marks entries that were already merged into an earlier one's text, so that they are not
      // told a second time.
      std::vector<bool> told(group.size(), false);
      for (size_t i = 0; i < group.size(); i++) {
         const RpcbindEntry &e = group[i];
         if (told[i] || e.prog != what.prog || e.vers != what.vers) {
            continue;
         }
         std::string netids = e.netid;
         for (size_t j = i + 1; j < group.size(); j++) {
            const RpcbindEntry &o = group[j];
            // Transports are joined only when port and owner agree too. NFS v3 on tcp 2049 and
            // tcp6 2049 becomes "NFS v3 tcp,tcp6 2049", while tcp6 on port 2050 would get a part
            // of its own.
            if (!told[j] && o.prog == e.prog && o.vers == e.vers && o.port == e.port && o.owner == e.owner) {
               netids += "," + o.netid;
               told[j] = true;
            }
         }
         text += (text.empty() ? "" : ", ") + std::string(what.name) + " " + netids + " " + std::to_string(e.port);
         // Reached with a known owner only when the owners in the group differ; otherwise the
         // owner stands once at the front of the whole text.
         if (!ownerOnce && !e.owner.empty() && e.owner != "unknown") {
            text += " (owner " + e.owner + ")";
         }
      }
   }
   return ownerOnce ? "(owner " + owner + ") " + text : text;
}

const char kBesideGuide[] = "docs/operating.md, \"Beside an NFS v3 or v4.1 server\"";

// SupportSteps and SessionSteps pick these by index: 0 is the session and 1 to 3 are the
// primitives, so a change of order must be made there too. ReportAndLeave and the failed-load path
// walk the whole table to list what did not run, which makes the ids the keys by which a step
// counts as listed.
constexpr StepName kSessionSteps[] = {
   {"start-session", "plug-in StartSession"},
   {"support-clone", "plug-in SupportStatus clone"},
   {"support-reserve", "plug-in SupportStatus reserve"},
   {"support-statx", "plug-in SupportStatus statx"},
};

class Doctor {
public:
   // The step's time comes in seconds and is kept in whole milliseconds, cut rather than rounded:
   // 2.5 becomes 2500. The options are held by reference, so they must outlive the Doctor.
   explicit Doctor(const Options &o)
       : o_(o), bound_(static_cast<int64_t>(o.stepTimeout * 1000.0)), appliance_(o.dataStore.appliance)
   {
   }

   int Run();

private:
   /* Runs the next step unless one failed before it. `body` fills in the step; an exception fails it. */
   void Next(const char *id, const char *title, const std::function<void(Step &)> &body);
   void Fail(Step &s, std::string detail, std::string cause, std::string check);
   /* A step of the plug-in's, on a thread bounded by the step's time; its log lines go with it. */
   void PluginStep(const char *id, const char *title, const std::function<void(Step &)> &body);

   void Resolve(Step &s);
   void RpcbindAnswers(Step &s);
   void Registered(Step &s, uint32_t prog, uint32_t vers, const char *what, uint16_t &port);
   void NfsNull(Step &s);
   void Probe(Step &s);
   void Servers(Step &s);
   void Mount(Step &s);
   /* The root handle MOUNT gave: does the appliance's NFS know it? False once the step failed. */
   bool RootKnown(Step &s, Millis bound);
   void RootLookup(Step &s);
   /* The plug-in's steps: it loads and Init takes the callbacks, a session starts, each primitive's support, and
    * Done does not panic. */
   void SessionSteps();
   void LoadPlugin(Step &s, std::unique_ptr<PluginLibrary> &library, std::optional<PluginInit> &init);
   void StartSession(Step &s, const PluginLibrary &library, std::optional<Session> &session);
   void SupportSteps(const std::optional<Session> &session);
   void CheckDone();

   void RpcbindFailure(Step &s, const CallResult &r);
   int Report();
   void ReportJson(const Step *failure) const;
   [[noreturn]] void ReportAndLeave();
   /* Over UDP, as the plug-in asks: plain `rpcinfo -p` asks over TCP, which a firewall may let through. */
   std::string Rpcinfo() const { return "`rpcinfo -T udp -p " + appliance_ + "`"; }

   const Options &o_;
   Millis bound_;
   std::string appliance_;
   std::vector<Step> steps_;
   // Once true it stays true, and from then on Next lists steps without running them. That is what
   // lets each body rely on the results of the steps before it.
   bool failed_ = false;

   in_addr addr_{};
   // Registered writes the two ports and Mount the root handle below. Later steps read them
   // without a check, since a port of 0 or a refused mount has already failed its step.
   uint16_t nfsPort_ = 0, mountPort_ = 0;
   Handle root_;
};

void
Doctor::Next(const char *id, const char *title, const std::function<void(Step &)> &body)
{
   Step s;
   s.id = id;
   s.title = title;
   // The step is still added to the list, so that a report shows the same rows up to the end of
   // the run whether or not something failed.
   if (failed_) {
      s.detail = "not run: an earlier step failed";
      steps_.push_back(s);
      return;
   }
   auto start = Clock::now();
   // A body starts out as passed and has to call Fail to change that; one that just returns has
   // passed. The exception handler below only sees what is thrown on this thread.
   s.verdict = Verdict::Pass;
   try {
      body(s);
   } catch (const std::exception &e) {
      Fail(s, e.what(), "the tool could not make the call", "the resources of this machine (sockets, memory)");
   }
   s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
   failed_ = failed_ || s.verdict == Verdict::Fail;
   // The step joins the list only after its body has ended, so while a body runs, the last entry
   // of the list is still the step before it.
   steps_.push_back(s);
}

void
Doctor::Fail(Step &s, std::string detail, std::string cause, std::string check)
{
   s.verdict = Verdict::Fail;
   s.detail = std::move(detail);
   s.cause = std::move(cause);
   s.check = std::move(check);
}

void
Doctor::Resolve(Step &s)
{
   std::string why;
   // Fills the address that all the network steps below use.
   if (!ResolveHost(appliance_, bound_, addr_, why)) {
      Fail(s, appliance_ + " does not resolve: " + why, "a mistyped appliance name, or a name service that is down",
           "the name in the name service or the hosts file, or give the appliance's address");
      return;
   }
   s.detail = appliance_ + " is " + AddressText(addr_);
}

void
Doctor::RpcbindFailure(Step &s, const CallResult &r)
{
   // Shared by the step that pings rpcbind and those that ask it for a port, because the same
   // failure means the same thing in both. The outcome decides the advice: an active refusal means
   // that the machine was reached and nothing listens, while silence points to a firewall or a
   // machine that is down.
   std::string at = "UDP port 111 of " + AddressText(addr_);
   switch (r.outcome) {
   case CallOutcome::Refused:
      Fail(s, "nothing listens on " + at + " (port unreachable)",
           "rpcbind is not running on the appliance, or the address is another machine's",
           "that rpcbind runs on the appliance: " + Rpcinfo() + " from here");
      break;
   case CallOutcome::NoAnswer:
      Fail(s, "no answer from " + at + ": " + r.text,
           "a firewall drops UDP to or from port 111, or the appliance is down or unreachable",
           "firewalls between this host and the appliance for UDP port 111; that the appliance is up");
      break;
   default:
      Fail(s, "rpcbind on " + at + ": " + r.text, "the address is not the appliance's, or its rpcbind misbehaves",
           Rpcinfo());
      break;
   }
}

void
Doctor::RpcbindAnswers(Step &s)
{
   Rpcbind rpcbind(addr_, bound_);
   CallResult r = rpcbind.Null();
   if (!r.Ok()) {
      RpcbindFailure(s, r);
      return;
   }
   s.detail = "answers on UDP port 111";
}

void
Doctor::Registered(Step &s, uint32_t prog, uint32_t vers, const char *what, uint16_t &port)
{
   Rpcbind rpcbind(addr_, bound_);
   CallResult r = rpcbind.GetPort(prog, vers, port);
   if (!r.Ok()) {
      RpcbindFailure(s, r);
      return;
   }
   // The call to rpcbind succeeds even for a program it does not know; it answers with port 0.
   // This is therefore a separate failure from rpcbind not answering, and its advice can say that
   // the appliance's host is up.
   if (port == 0) {
      Fail(s,
           std::string(what) + " (program " + std::to_string(prog) + " version " + std::to_string(vers) +
              ") is not registered for UDP",
           std::string("the appliance's ") + what +
              " service is not running, or serves other versions or TCP only; or rpcbind was restarted after the "
              "appliance started and lost its registrations (rpcbind answers, so the appliance's host is up)",
           Rpcinfo() + " must list " + std::to_string(prog) + " " + std::to_string(vers) +
              " udp; if the appliance runs, restart it so that it registers again; the appliance's NFS settings");
      return;
   }
   s.detail = "UDP port " + std::to_string(port);
}

void
Doctor::NfsNull(Step &s)
{
   NfsClient nfs(addr_, nfsPort_, bound_);
   CallResult r = nfs.Null();
   // rpcbind only repeats what was registered with it, so this call is the first proof that a
   // service is behind the port. Each kind of failure points elsewhere: silence to a firewall, a
   // refusal to a stale registration, and another answer to a service that is not NFS version 2.
   if (r.Ok()) {
      s.detail = "answers on UDP port " + std::to_string(nfsPort_);
      return;
   }
   std::string port = "UDP port " + std::to_string(nfsPort_);
   if (r.outcome == CallOutcome::NoAnswer) {
      Fail(s, "NULL to NFS at " + port + ": " + r.text,
           "a firewall lets rpcbind's port through but not the NFS port, or the NFS service hangs",
           "firewalls for " + port + "; the appliance's NFS service");
   } else if (r.outcome == CallOutcome::Refused) {
      Fail(s, "NULL to NFS at " + port + ": " + r.text,
           "a stale registration: the NFS service stopped without unregistering",
           "restart the appliance's NFS service");
   } else {
      Fail(s, "NULL to NFS at " + port + ": " + r.text, "the service at that port is not NFS version 2",
           Rpcinfo() + "; the appliance's NFS settings");
   }
}

void
Doctor::Probe(Step &s)
{
   NfsClient nfs(addr_, nfsPort_, bound_);
   // NULL was answered at this same port one step before, so a failure here is put down to the
   // extension and no longer to the network or the NFS service.
   CallResult r = nfs.SupportProbe();
   if (r.Ok()) {
      s.detail = "the offload extension answers (procedure 31)";
      return;
   }
   const std::string check = "that the appliance's software has the offload extension and that it is enabled";
   if (r.outcome == CallOutcome::ProcUnavail) {
      Fail(s, "the support probe: " + r.text,
           "the appliance serves NFS version 2 without the offload extension (extension missing or turned off)", check);
   } else if (r.outcome == CallOutcome::NoAnswer) {
      Fail(s, "the support probe: " + r.text,
           "NULL is answered but not the probe: the appliance ignores the extension's procedures", check);
   } else {
      Fail(s, "the support probe: " + r.text, "the appliance refuses the extension's procedures", check);
   }
}

void
Doctor::Servers(Step &s)
{
   Rpcbind rpcbind(addr_, bound_);
   std::vector<RpcbindEntry> list;
   CallResult r = rpcbind.Dump(list);
   // This step informs and does not judge: without a list from rpcbind it still passes, so that
   // the mount steps after it run. The JSON report then has no list of servers.
   if (!r.Ok()) {
      s.detail = "rpcbind does not list its registrations (" + r.text + "): not known";
      return;
   }
   std::vector<RpcbindEntry> ours, others;
   nlohmann::json servers = nlohmann::json::array();
   for (const RpcbindEntry &e : list) {
      if (ServedOf(e) == nullptr) {
         continue;
      }
      // The appliance serves UDP on the port where its NFS v2 answered the probe; anything else is another's.
      const bool appliance = e.netid.rfind("udp", 0) == 0 && e.port == nfsPort_;
      (appliance ? ours : others).push_back(e);
      servers.push_back({{"program", e.prog},
                         {"version", e.vers},
                         {"netid", e.netid},
                         {"port", e.port},
                         {"owner", e.owner},
                         {"server", appliance ? "appliance" : "other"}});
   }
   std::string missing;
   // Looks through the whole list, the appliance's entries and the others' alike, so "not
   // registered" means that nobody holds it. With only NFS v2 and MOUNT v1 in the list, the text
   // is "NFS v3, NFS v4, MOUNT v3".
   for (const Served &want : kServed) {
      bool held = false;
      for (const RpcbindEntry &e : list) {
         held = held || (e.prog == want.prog && e.vers == want.vers);
      }
      missing += held ? "" : (missing.empty() ? "" : ", ") + std::string(want.name);
   }
   JsonReport::Set("servers", servers);
   s.detail = "the appliance (UDP port " + std::to_string(nfsPort_) + "): " + GroupText(ours);
   s.detail += others.empty() ? "; no other server" : "; another server: " + GroupText(others);
   if (!missing.empty()) {
      s.detail += "; not registered: " + missing;
   }
}

bool
Doctor::RootKnown(Step &s, Millis bound)
{
   // MOUNT and NFS may be answered by different servers, and a handle made by one means nothing to
   // the other. Looking up "." with the fresh handle finds this out while the mount step can still
   // name the cause.
   NfsClient nfs(addr_, nfsPort_, bound);
   LookupResult dot = nfs.Lookup(root_, ".");
   constexpr uint32_t kStale = 70;
   if (!dot.result.call.Ok() || dot.result.status != kStale) {
      return true;  // the root lookup step says what else is wrong with it
   }
   const std::string mountAt = "UDP port " + std::to_string(mountPort_);
   const std::string nfsAt = "UDP port " + std::to_string(nfsPort_);
   // Different ports show that a second server answers MOUNT. When the ports are equal that can't
   // be said, so the text only states that the handles do not fit.
   std::string cause = "the MOUNT v1 that answers over UDP is not the appliance's: ";
   cause += mountPort_ != nfsPort_ ? "another server holds it (" + mountAt + ", while the appliance's NFS v2 is at " +
                                        nfsAt + "), most often an NFS server beside the appliance with UDP on"
                                   : "its handles are not those of the NFS v2 at the same port";
   Fail(s,
        "MOUNT at " + mountAt + " gave a root handle for " + o_.dataStore.exportPath + " that the NFS v2 at " + nfsAt +
           " does not know: " + NfsStatusText(kStale),
        cause,
        Rpcinfo() +
           ": 100005 1 udp must be the appliance's port; keep the other server off UDP (nfs-ganesha: "
           "Enable_UDP = false in NFS_CORE_PARAM), then restart the appliance so that it registers MOUNT v1 "
           "again; " +
           std::string(kBesideGuide));
   return false;
}

void
Doctor::Mount(Step &s)
{
   // One time limit spans the mount and the call that follows it. If MNT takes 1.5 s of a 2 s
   // step, the check of the handle or the export list gets about 0.5 s.
   Deadline deadline(bound_);
   MountClient mount(addr_, mountPort_, bound_);
   NfsResult r = mount.Mnt(o_.dataStore.exportPath, root_);
   if (r.Ok()) {
      // When the handle is stale, RootKnown has already filled in the failure, so the detail must
      // not be overwritten here.
      if (RootKnown(s, deadline.Left())) {
         s.detail = "mounted " + o_.dataStore.exportPath;
      }
      return;
   }
   if (!r.call.Ok()) {
      Fail(s, "MNT at UDP port " + std::to_string(mountPort_) + ": " + r.call.text,
           "a firewall drops the MOUNT port, or the MOUNT service hangs",
           "firewalls for UDP port " + std::to_string(mountPort_) + "; the appliance's MOUNT service");
      return;
   }
   std::vector<std::string> exports;
   mount.SetBound(deadline.Left());
   std::string list = "the appliance's export list";
   // The list of exports only improves the advice. If no time is left or the call fails, the
   // general wording above stays. For exports /a and /b it reads "the export path; the appliance
   // exports /a, /b".
   if (!deadline.Passed() && mount.Exports(exports).Ok()) {
      list = "the export path; the appliance exports ";
      for (size_t i = 0; i < exports.size(); i++) {
         list += (i > 0 ? ", " : "") + exports[i];
      }
      if (exports.empty()) {
         list += "nothing";
      }
   }
   // Status 13 is read in two ways. Without root the tool can't normally use a privileged source
   // port, so that is blamed first; as root, the export's access list is the likelier reason. The
   // choices below test this flag before the plain status for that reason.
   const bool unprivileged = r.status == 13 && geteuid() != 0;
   std::string cause = r.status == 2    ? "a wrong export path: the appliance has no such export"
                       : unprivileged   ? UnprivilegedPortHint()
                       : r.status == 13 ? "the export is not exported to this host"
                                        : "the appliance refuses to mount the export";
   std::string check = unprivileged     ? "run as root, or let the appliance take unprivileged ports (--insecure)"
                       : r.status == 13 ? "the export's access list on the appliance (this host's address)"
                                        : list;
   Fail(s, "MOUNT refused " + o_.dataStore.exportPath + ": " + NfsStatusText(r.status), cause, check);
}

void
Doctor::RootLookup(Step &s)
{
   Deadline deadline(bound_);
   NfsClient nfs(addr_, nfsPort_, bound_);
   // This is the last check that can fail the step. What follows only adds to the detail, so an
   // unreadable or empty root directory does not turn it into a failure.
   LookupResult root = nfs.XLookup(root_, ".");
   if (!root.result.Ok()) {
      if (root.result.call.outcome == CallOutcome::ProcUnavail) {
         Fail(s, "the extended lookup of the root: " + root.result.Text(),
              "the appliance's offload extension lacks the extended lookup (procedure 29)",
              "the appliance's software and its offload extension");
      } else {
         Fail(s, "the extended lookup of the root: " + root.result.Text(),
              "the root handle from MOUNT is not accepted, or the extension misbehaves",
              "the export on the appliance; mount it again");
      }
      return;
   }
   if (root.attributes.nlink == kLazyCloneMarker) {
      s.detail = "answers; the root carries the lazy-clone marker";
      return;
   }
   // Appliances mark files that can be cloned lazily; a file in the root says whether this export's do.
   s.detail = "answers; no lazy-clone marker on the root";
   std::vector<std::string> names;
   nfs.SetBound(deadline.Left());
   // Passed has to be asked here because Left gives at least 1 ms and would let one more call
   // start after the step's time is over.
   if (deadline.Passed() || !nfs.ReadDir(root_, names).Ok()) {
      return;
   }
   // Bounds the calls made for a large directory. Names that turn out to be directories or fail
   // the lookup count as well, so with eight of those first, the detail says nothing about files.
   // The first regular file settles the question.
   constexpr size_t kMaxLooks = 8;
   for (size_t i = 0; i < names.size() && i < kMaxLooks && !deadline.Passed(); i++) {
      nfs.SetBound(deadline.Left());
      LookupResult file = nfs.XLookup(root_, names[i]);
      if (file.result.Ok() && file.attributes.type == NFREG) {
         s.detail += file.attributes.nlink == kLazyCloneMarker
                        ? "; its file '" + names[i] + "' carries it: lazy clones are offered"
                        : "; nor its file '" + names[i] + "': lazy clones are not offered";
         return;
      }
   }
}

void
Doctor::PluginStep(const char *id, const char *title, const std::function<void(Step &)> &body)
{
   // Lines held before the step belong to earlier ones; those from this position on are taken as
   // the step's own.
   const size_t mark = HostLog::Held().size();
   bool overran = false;
   Next(id, title, [&](Step &s) {
      // The call fills a record of its own: one that overruns may still write to it while the report is made.
      auto own = std::make_shared<Step>(s);
      // On an overrun the worker still uses the body by reference. That holds because this
      // function never returns in that case: ReportAndLeave below ends the process while the
      // caller's frames, with the session and the library, still stand.
      if (FinishesWithin(bound_, [&body, own] { body(*own); })) {
         // Copied only after the worker was joined. The record began as a copy of this step, so it
         // carries the id, the title and the passing verdict, and changes to failed only if the
         // body called Fail.
         s = *own;
      } else {
         overran = true;
         Fail(s, std::string(title) + " did not return within " + FormatMillis(static_cast<double>(bound_.count())),
              "the plug-in waits on a call the appliance does not answer",
              "the earlier steps passed, so the appliance's load; --step-timeout");
      }
   });
   // A step that was skipped made no calls, so lines that came in meanwhile are not credited to
   // it.
   if (steps_.back().verdict != Verdict::NotRun) {
      std::vector<std::string> held = HostLog::Held();
      for (size_t i = mark; i < held.size(); i++) {
         std::string line = held[i];
         // The report puts one line break after each line, so the plug-in's own are taken off.
         while (!line.empty() && line.back() == '\n') {
            line.pop_back();
         }
         steps_.back().log.push_back(line);
      }
   }
   if (overran) {
      ReportAndLeave();
   }
}

void
Doctor::LoadPlugin(Step &s, std::unique_ptr<PluginLibrary> &library, std::optional<PluginInit> &init)
{
   std::string path = o_.plugin.empty() ? DefaultPluginPath() : o_.plugin;
   try {
      // Runs through Next and not PluginStep, so loading and Init have no time limit. Only the
      // loader's own error gets this advice; other exceptions go up to Next and its general text.
      library = std::make_unique<PluginLibrary>(path);
   } catch (const PluginLoadError &e) {
      Fail(s, e.what(), "the file is not the plug-in of this tool's width, or libtirpc of that width is missing",
           "--plugin FILE: the 64-bit tool loads libzandonfs-vaai-plugin.so, the 32-bit one "
           "libzandonfs-vaai-plugin-32.so; `ldd FILE`");
      return;
   }
   init.emplace(library->Nas());
   if (init->Status() != VIX_OK) {
      Fail(s, "Init returned " + VixErrorText(init->Status()), "the plug-in refuses the host's log callbacks",
           "the plug-in's build");
      return;
   }
   s.detail = library->Path() + ": " + library->Nas().diskLibPlugin.name + " " +
              std::to_string(library->Nas().diskLibPlugin.majorVersion) + "." +
              std::to_string(library->Nas().diskLibPlugin.minorVersion);
}

void
Doctor::StartSession(Step &s, const PluginLibrary &library, std::optional<Session> &session)
{
   // Without --timeout-ms the session gets the step's time, so that its ping ends within the step.
   const bool hasTimeout = true;
   const uint64_t timeoutMS = o_.hasTimeout ? o_.timeoutMS : static_cast<uint64_t>(bound_.count());
   // The session is put in place even when it fails to start, and its status is read afterwards.
   // The caller owns it, and so ends it before it lets go of the plug-in.
   session.emplace(library.Nas(), o_.dataStore, hasTimeout, timeoutMS);
   VixError code = session->Status();
   if (code == VIX_OK) {
      s.detail = "session started (timeout " + std::to_string(timeoutMS) + " ms)";
      return;
   }
   // A general pointer to the plug-in's lines, replaced below only for the codes whose usual cause
   // is known.
   std::string cause = "see the plug-in's lines and their table in docs/operating.md";
   if (code == VIX_E_NOT_SUPPORTED) {
      cause = "the datastore's type is not NFS or NFS41 (--fs-type), or the offload probe failed";
   } else if (code == VIX_E_OBJECT_NOT_FOUND) {
      cause = "the plug-in could not mount the export";
   } else if (code == VIX_E_HOST_CONNECTION_LOST) {
      cause = "the plug-in's NFS ping went unanswered within the session timeout";
   }
   Fail(s, "StartSession returned " + VixErrorText(code), cause, "the plug-in's lines below");
}

void
Doctor::SupportSteps(const std::optional<Session> &session)
{
   struct Primitive {
      StepName step;
      const char *name;
      VixDiskLibNasPluginPrimitiveID prim;
   };
   const Primitive primitives[] = {
      {kSessionSteps[1], "clone", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
      {kSessionSteps[2], "reserve", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE},
      {kSessionSteps[3], "statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX},
   };
   for (const Primitive &p : primitives) {
      PluginStep(p.step.id, p.step.title, [&](Step &s) {
         // The dereference relies on the session step having passed: had it failed, Next would not
         // call this body.
         VixError code = SupportOf(*session, p.prim);
         if (code == VIX_OK) {
            s.detail = std::string(p.name) + " is supported";
            return;
         }
         Fail(s, std::string(p.name) + " is not supported: " + VixErrorText(code),
              "the appliance does not offload this primitive on this datastore",
              "the appliance's offload setting for the export; the plug-in's lines below");
      });
   }
}

void
Doctor::CheckDone()
{
   // Adds its row directly, since Next would mark it as not run after an earlier failure, and a
   // panic must show then too. Without a panic there is no such row.
   if (HostLog::Panicked()) {
      Step s;
      s.id = "plugin-done";
      s.title = "plug-in Done";
      Fail(s, "the plug-in called its panic callback at Done", "a session was left open", "the tool's build");
      steps_.push_back(s);
      failed_ = true;
   }
}

void
Doctor::SessionSteps()
{
   // The order of these declarations matters: on an early return they are destroyed in reverse, so
   // the init object goes first and the library, whose function table it was built from, last.
   std::unique_ptr<PluginLibrary> library;
   std::optional<PluginInit> init;
   Next("plugin-load", "plug-in loads", [&](Step &s) { LoadPlugin(s, library, init); });
   if (failed_) {
      // The bodies are empty because Next does not call them after a failure; this only lists the
      // session steps as not run.
      for (const StepName &n : kSessionSteps) {
         Next(n.id, n.title, [](Step &) {});
      }
      return;
   }
   std::optional<Session> session;
   PluginStep(kSessionSteps[0].id, kSessionSteps[0].title, [&](Step &s) { StartSession(s, *library, session); });
   SupportSteps(session);
   // The session ends before the plug-in is shut down, and the panic flag is read after both,
   // since a panic at that point would otherwise be missed. The library is still loaded
   // throughout.
   session.reset();
   init.reset();
   CheckDone();
}

int
Doctor::Run()
{
   HostLog::KeepAll();
   Next("resolve", "name resolves", [this](Step &s) { Resolve(s); });
   Next("rpcbind", "rpcbind answers", [this](Step &s) { RpcbindAnswers(s); });
   Next("nfs-registered", "NFS v2 registered (UDP)",
        [this](Step &s) { Registered(s, NFS_PROGRAM, NFS_VERSION, "NFS", nfsPort_); });
   Next("mount-registered", "MOUNT v1 registered (UDP)",
        [this](Step &s) { Registered(s, MOUNTPROG, MOUNTVERS, "MOUNT", mountPort_); });
   Next("nfs-null", "NFS answers NULL", [this](Step &s) { NfsNull(s); });
   Next("support-probe", "offload probe (31)", [this](Step &s) { Probe(s); });
   Next("servers", "who serves NFS and MOUNT", [this](Step &s) { Servers(s); });
   Next("mount", "MNT of the export", [this](Step &s) { Mount(s); });
   Next("root-xlookup", "root extended lookup (29)", [this](Step &s) { RootLookup(s); });
   SessionSteps();
   return Report();
}

void
Doctor::ReportJson(const Step *failure) const
{
   nlohmann::json steps = nlohmann::json::array();
   for (const Step &s : steps_) {
      nlohmann::json j = {{"step", s.id}, {"title", s.title},   {"verdict", VerdictJson(s.verdict)},
                          {"ms", s.ms},   {"detail", s.detail}, {"log", s.log}};
      // Only a failed step has these two keys, so a reader of the JSON must not expect them on the
      // others.
      if (s.verdict == Verdict::Fail) {
         j["cause"] = s.cause;
         j["check"] = s.check;
      }
      steps.push_back(j);
   }
   JsonReport::Set("stepTimeoutSeconds", o_.stepTimeout);
   // JSON null when no step failed, so the key is present either way.
   JsonReport::Set("failedStep", failure != nullptr ? nlohmann::json(failure->id) : nlohmann::json());
   JsonReport::Set("steps", steps);
   if (failure != nullptr) {
      JsonReport::ToolFailure("step \"" + failure->title + "\" failed: " + failure->detail, failure->log);
   }
}

int
Doctor::Report()
{
   HostLog::Discard();
   const Step *failure = nullptr;
   // The first failure is the one to explain. A later one can only come from the check of Done,
   // and is still shown in its own row. The pointer stays valid because no step is added from here
   // on.
   for (const Step &s : steps_) {
      if (s.verdict == Verdict::Fail) {
         failure = &s;
         break;
      }
   }
   if (o_.json) {
      ReportJson(failure);
   } else {
      printf("doctor: %s, each step within %.1f s\n", o_.dataStore.Describe().c_str(), o_.stepTimeout);
      for (size_t i = 0; i < steps_.size(); i++) {
         const Step &s = steps_[i];
         std::string time = s.verdict == Verdict::NotRun ? "-" : FormatMillis(s.ms);
         printf("%2zu  %-4s %9s  %-30s %s\n", i + 1, VerdictWord(s.verdict), time.c_str(), s.title.c_str(),
                s.detail.c_str());
         for (const std::string &line : s.log) {
            printf("                      | %s\n", line.c_str());
         }
      }
      if (failure == nullptr) {
         printf("doctor: every step passed\n");
      } else {
         printf("doctor: step \"%s\" failed: %s\n  usually: %s\n  check:   %s\n", failure->title.c_str(),
                failure->detail.c_str(), failure->cause.c_str(), failure->check.c_str());
      }
   }
   // A report that could not be written counts as a failure, even when the steps passed, so that a
   // full disk or a closed pipe does not look like success.
   if (!StandardOutputWritten()) {
      return kExitFailed;
   }
   return failure == nullptr ? kExitOk : kExitFailed;
}

void
Doctor::ReportAndLeave()
{
   // The plug-in is still inside a call on another thread: neither its session nor Done can be undone safely.
   for (const StepName &n : kSessionSteps) {
      bool listed = false;
      for (const Step &s : steps_) {
         // The step that overran and those before it are in the list already; only the rest are
         // added, and as one has failed, Next marks them as not run.
         listed = listed || s.id == n.id;
      }
      if (!listed) {
         Next(n.id, n.title, [](Step &) {});
      }
   }
   (void)Report();
   // Ends the process without running destructors or exit handlers, which would reach into the
   // plug-in while its call is still going on. No buffered output is flushed by this either, so
   // the report has to be complete before it.
   _exit(JsonReport::Write(kExitFailed));
}

}  // namespace

int
RunDoctor(const Options &options)
{
   Doctor doctor(options);
   return doctor.Run();
}

}  // namespace zandonfs::host
