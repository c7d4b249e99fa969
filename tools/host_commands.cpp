/*
 * Runs the chosen command and turns its outcome into text, a JSON record and an exit status.
 * RunCommand sends doctor and qualify to their own runners; for the others it checks the names,
 * loads the plug-in, initialises it, opens a session and hands that to RunOnSession. The Run
 * functions end in Succeed or Fail, which also settle what becomes of the log lines HostLog has
 * held. Clone and reserve go through a Progress, whose callback both feeds the meter and carries
 * Ctrl-C to the plug-in.
 */
#include "host_commands.h"

#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cancel.h"
#include "clone_guard.h"
#include "doctor.h"
#include "hints.h"
#include "host_log.h"
#include "json_report.h"
#include "name_check.h"
#include "nas_session.h"
#include "plugin_library.h"
#include "progress_meter.h"
#include "qualify.h"
#include "vix_names.h"

namespace zandonfs::host {

namespace {

/* Shows the held log lines that explain the failure, then the code. */
int
Fail(VixError code, const std::string &what)
{
   JsonReport::Failure(code, what);
   HostLog::Flush();
   fprintf(stderr, "error: %s: %s\n", VixErrorText(code).c_str(), what.c_str());
   return kExitFailed;
}

/* The answer is on standard output: when it could not all be written, the command failed. */
int
Succeed()
{
   HostLog::Discard();
   return StandardOutputWritten() ? kExitOk : kExitFailed;
}

// The plug-in calls this during an operation, and FALSE asks it to cancel. Under --quiet private_
// is null, yet the callback still runs, so Ctrl-C keeps working without a meter.
Bool
OnProgress(VixDiskLibNasPluginProgressRecord *record)
{
   if (record->private_ != nullptr) {
      static_cast<ProgressMeter *>(record->private_)->Report(record->progressBytes);
   }
   return CancelRequested() ? FALSE : TRUE;
}

/* The progress record of one operation, with its meter on standard error unless quiet. */
class Progress {
public:
   // record_ points at this object's own meter_, so copying is deleted: a copy's record would
   // still point at the first object's meter.
   Progress(uint64_t step, uint64_t total, bool quiet)
       : meter_(stderr, isatty(STDERR_FILENO) == 1, total), shown_(!quiet)
   {
      record_.private_ = shown_ ? &meter_ : nullptr;
      record_.updateBytes = step;
      record_.callback = &OnProgress;
      HostLog::AttachMeter(shown_ ? &meter_ : nullptr);
   }
   // Covers paths that leave without calling Finish. After an explicit Finish(true) this second
   // run passes false, so Complete is not repeated.
   ~Progress() { Finish(false); }
   Progress(const Progress &) = delete;
   Progress &operator=(const Progress &) = delete;

   VixDiskLibNasPluginProgressRecord &Record() { return record_; }
   /* After a success the meter shows the whole size: the plug-in does not report a last
    * remainder smaller than the step. */
   void Finish(bool succeeded)
   {
      // Detached first, so that HostLog is not left with a meter that is about to be destroyed.
      HostLog::AttachMeter(nullptr);
      if (!shown_) {
         return;
      }
      if (succeeded) {
         meter_.Complete();
      }
      meter_.Finish();
   }

private:
   ProgressMeter meter_;
   bool shown_;
   VixDiskLibNasPluginProgressRecord record_{};
};

struct SupportRow {
   const char *name;
   VixDiskLibNasPluginPrimitiveID prim;
};
// Each name serves as the command-line word, the label in the text and the key in the JSON record.
constexpr SupportRow kPrimitives[] = {
   {"clone", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
   {"reserve", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE},
   {"statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX},
};

/* {"supported": true}, or false with the code the plug-in answered. */
nlohmann::json
SupportJson(VixError code)
{
   if (code == VIX_OK) {
      return {{"supported", true}};
   }
   const char *name = VixErrorName(code);
   return {{"supported", false}, {"code", code}, {"codeName", name != nullptr ? nlohmann::json(name) : nullptr}};
}

// A refusal does not stop the loop: if clone is supported but reserve and statx are not, all three
// rows are printed and the error names reserve, the first to fail.
int
RunSupport(const Options &o, const Session &s)
{
   VixError firstFailure = VIX_OK;
   std::string failed;
   nlohmann::json primitives = nlohmann::json::object();
   for (const auto &row : kPrimitives) {
      if (o.support != "all" && o.support != row.name) {
         continue;
      }
      VixError code = SupportOf(s, row.prim);
      primitives[row.name] = SupportJson(code);
      if (code == VIX_OK) {
         PrintText("%s: supported\n", row.name);
      } else {
         PrintText("%s: not supported (%s)\n", row.name, VixErrorText(code).c_str());
         if (firstFailure == VIX_OK) {
            firstFailure = code;
            failed = row.name;
         }
      }
   }
   JsonReport::Set("primitives", primitives);
   if (firstFailure != VIX_OK) {
      (void)fflush(stdout);  // the rows come before the error that explains them
      return Fail(firstFailure, "support for " + failed);
   }
   return Succeed();
}

std::string
FigureRow(const char *label, uint64 bytes)
{
   // The column is 20 wide because the largest 64-bit value, 18446744073709551615, has 20 digits.
   char buf[128];
   (void)snprintf(buf, sizeof buf, "  %-10s %20llu bytes  (%s)\n", label, static_cast<unsigned long long>(bytes),
                  HumanBytes(bytes).c_str());  // about 60 characters at most
   return buf;
}

int
RunStatX(const Options &o, const Session &s)
{
   // Set before the call, so that the record of a failure names the file as well.
   JsonReport::Set("file", o.file);
   StatXFigures f = StatX(s, o.file);
   if (f.status != VIX_OK) {
      return Fail(f.status, "statx of " + o.file);
   }
   JsonReport::Set("totalBytes", f.totalBytes);
   JsonReport::Set("allocatedBytes", f.allocedBytes);
   JsonReport::Set("uniqueBytes", f.uniqueBytes);
   PrintText("%s\n%s%s%s", o.file.c_str(), FigureRow("total", f.totalBytes).c_str(),
             FigureRow("allocated", f.allocedBytes).c_str(), FigureRow("unique", f.uniqueBytes).c_str());
   return Succeed();
}

/* Log lines of a look-up the tool makes for itself (the size for the progress bar) are not
 * the operation's: they are left out of what a failure shows. */
class QuietProbe {
public:
   // Remembers how many lines are held now, so that lines from before the probe survive the drop.
   QuietProbe() : mark_(HostLog::Held().size()) {}
   ~QuietProbe() { HostLog::DropSince(mark_); }
   QuietProbe(const QuietProbe &) = delete;
   QuietProbe &operator=(const QuietProbe &) = delete;

private:
   size_t mark_;
};

/* The file's size for the progress bar, 0 when unknown; a failure is left for the operation to report. */
uint64_t
SizeForProgress(const Session &s, const std::string &file)
{
   QuietProbe quiet;
   StatXFigures f = StatX(s, file);
   return f.status == VIX_OK ? f.totalBytes : 0;
}

int
RunReserve(const Options &o, const Session &s)
{
   JsonReport::Set("file", o.file);
   uint64_t total = SizeForProgress(s, o.file);
   Progress progress(o.progressStep, total, o.quiet);
   VixError code = Reserve(s, o.file, progress.Record());
   // The meter is finished before Fail or PrintText writes, so their output does not mix with a
   // live progress line.
   progress.Finish(code == VIX_OK);
   if (code != VIX_OK) {
      return Fail(code, "reserve of " + o.file);
   }
   JsonReport::Set("sizeBytes", total);
   PrintText("reserved %s (%s)\n", o.file.c_str(), HumanBytes(total).c_str());
   return Succeed();
}

/* The source's size, through a session of its own datastore when it lies on another. */
uint64_t
SourceSize(const Options &o, const Session &dst)
{
   if (!o.hasSrcDataStore) {
      return SizeForProgress(dst, o.src);
   }
   // Declared before the session, so it is destroyed after it: lines logged while that session
   // starts or ends are dropped too.
   QuietProbe quiet;
   Session src(dst.Nas(), o.srcDataStore, o.hasTimeout, o.timeoutMS);
   return src.Status() == VIX_OK ? SizeForProgress(src, o.src) : 0;
}

int
RunClone(Options &o, const Session &s, CloneGuard &guard)
{
   std::string what = "clone of " + o.src + " to " + o.dst;
   JsonReport::Set("src", o.src);
   JsonReport::Set("dst", o.dst);
   JsonReport::Set("dryRun", o.dryRun);
   uint64_t total = o.dryRun ? 0 : SourceSize(o, s);
   // Starts as cancelled, so that skipping the block below reports a cancellation without the
   // plug-in having been called.
   VixError code = VIX_E_CANCELLED;
   if (!CancelRequested()) {  // a Ctrl-C before the clone began creates nothing
      Progress progress(o.dryRun ? 0 : o.progressStep, total, o.quiet);
      code = Clone(s, o.src, o.dst, o.CloneFlags(), progress.Record(), o.hasSrcDataStore ? &o.srcDataStore : nullptr);
      progress.Finish(code == VIX_OK && !o.dryRun);
   }
   const bool lazy = code == VIX_OK && !o.dryRun && guard.ClonedLazily();
   // The clone itself succeeded here, but as a full copy. Changing the code sends it down the
   // failure path, where the guard's CleanUp is told of it.
   if (code == VIX_OK && o.requireLazy && !o.dryRun && !lazy) {
      code = VIX_E_NOT_SUPPORTED;
      what += ": --require-lazy, and the plug-in made a full copy";
   }
   if (code != VIX_OK) {
      int rc = Fail(code, what);
      guard.CleanUp(code);
      // 130 needs both the plug-in's VIX_E_CANCELLED and a Ctrl-C. A cancellation nobody asked
      // for, or another error that arrives after Ctrl-C, gives 1.
      return code == VIX_E_CANCELLED && CancelRequested() ? kExitInterrupted : rc;
   }
   if (o.dryRun) {
      PrintText("dry run: %s can be cloned to %s%s\n", o.src.c_str(), o.dst.c_str(), guard.DryRunNote().c_str());
   } else {
      JsonReport::Set("sizeBytes", total);
      JsonReport::Set("method", lazy ? "lazy" : "fullCopy");
      PrintText("cloned %s to %s (%s): %s\n", o.src.c_str(), o.dst.c_str(), HumanBytes(total).c_str(),
                CloneGuard::MethodText(lazy));
   }
   return Succeed();
}

int
RunOnSession(Options &o, const Session &s, CloneGuard &guard)
{
   switch (o.command) {
   case Command::Support:
      return RunSupport(o, s);
   case Command::StatX:
      return RunStatX(o, s);
   case Command::Reserve:
      return RunReserve(o, s);
   case Command::Clone:
      return RunClone(o, s, guard);
   case Command::Doctor:
   case Command::Qualify:
      break;  // they start their sessions themselves
   }
   return kExitUsage;
}

}  // namespace

int
RunCommand(Options &o)
{
   if (o.command == Command::Doctor) {
      return RunDoctor(o);
   }
   if (o.command == Command::Qualify) {
      return RunQualify(o);
   }
   // Names are checked before the library is loaded, so a bad path is a usage error and the
   // plug-in never sees it.
   if (std::string why = CheckCommandNames(o); !why.empty()) {
      JsonReport::ToolFailure(why);
      fprintf(stderr, "error: %s\n", why.c_str());
      return kExitUsage;
   }
   CloneGuard guard(o);
   // Prepare answers with an exit status, or a negative number to go on; the -1 lets the other
   // commands pass the same test.
   if (int rc = o.command == Command::Clone ? guard.Prepare() : -1; rc >= 0) {
      return rc;
   }
   PluginLibrary library(o.plugin.empty() ? DefaultPluginPath() : o.plugin);
   // The inner block makes the session end first, then the plug-in's initialisation, both while
   // the library is still loaded and before the panic check below.
   int rc;
   {
      PluginInit init(library.Nas());
      if (init.Status() != VIX_OK) {
         return Fail(init.Status(), "Init of " + library.Path());
      }
      Session session(library.Nas(), o.dataStore, o.hasTimeout, o.timeoutMS);
      if (session.Status() != VIX_OK) {
         // Read from the held lines before Fail flushes them; 0 means no refused mount was found,
         // and the message then stops at the datastore.
         const uint32_t refused = RefusedMountStatus(session.Status(), HostLog::Held());
         return Fail(session.Status(), "session for " + o.dataStore.Describe() +
                                          (refused != 0 ? ": " + MountRefusal(o.dataStore, refused) : ""));
      }
      rc = RunOnSession(o, session, guard);
   }
   // A panic during the teardown overrides rc, even when the command itself had succeeded.
   if (HostLog::Panicked()) {
      JsonReport::ToolFailure("the plug-in called its panic callback at Done");
      fprintf(stderr, "error: the plug-in called its panic callback at Done\n");
      return kExitFailed;
   }
   return rc;
}

}  // namespace zandonfs::host
