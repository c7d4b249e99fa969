/*
 * Gathers what a command reports into one process-wide state and turns it into a single JSON
 * document. Start or StartForUsageError resets that state and switches it on; commands then add
 * fields and failures, and Write builds the document and prints it once the exit status is known.
 * A failure takes a copy of the log lines held at that moment, so it has to be recorded before
 * they are flushed or discarded.
 */
#include "json_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "host_log.h"
#include "vix_names.h"

namespace zandonfs::host {

namespace {

// With --json-file alone, active is set and toStdout is not: the document can be fetched with
// Document, and Write prints nothing.
struct State {
   bool active = false;    // the document is kept
   bool toStdout = false;  // and printed: --json
   bool written = false;
   nlohmann::json command;  // null: a command line that did not parse
   nlohmann::json dataStore = nlohmann::json::object();
   nlohmann::json fields = nlohmann::json::object();
   nlohmann::json error;  // null until a failure
};

// Not recursive. Start calls into HostLog while holding it, so HostLog must not call back here
// under its own lock, or the two could deadlock.
std::mutex gMutex;
State gState;

/* The held lines as the plug-in wrote them, without their line ends. */
std::vector<std::string>
HeldLines()
{
   std::vector<std::string> lines = HostLog::Held();
   for (std::string &line : lines) {
      while (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
   }
   return lines;
}

void
SetError(nlohmann::json code, nlohmann::json codeName, const std::string &message, const std::vector<std::string> &log)
{
   std::lock_guard<std::mutex> lock(gMutex);
   // The first error stays, with its own log lines; a failure that follows from it does not
   // replace it.
   if (!gState.active || !gState.error.is_null()) {
      return;
   }
   gState.error = {{"code", code}, {"codeName", codeName}, {"message", message}, {"log", log}};
}

// The caller holds gMutex; locking it again here would deadlock.
nlohmann::json
DocumentLocked(int exitStatus)
{
   nlohmann::json doc = gState.fields;
   // The order settles clashes: datastore keys replace command fields of the same name, and the
   // frame keys set below replace both.
   doc.update(gState.dataStore);
   doc["command"] = gState.command;
   doc["ok"] = exitStatus == kExitOk;
   doc["exitStatus"] = exitStatus;
   doc["error"] = gState.error;
   if (exitStatus != kExitOk && gState.error.is_null()) {
      // Every failure says something, even one no command described.
      doc["error"] = {{"code", nullptr},
                      {"codeName", nullptr},
                      {"message", "exit status " + std::to_string(exitStatus)},
                      {"log", nlohmann::json::array()}};
   }
   // A failure that the command got past is left out, so ok true is paired with a null error.
   if (exitStatus == kExitOk) {
      doc["error"] = nullptr;
   }
   return doc;
}

}  // namespace

const char *
CommandName(Command command)
{
   switch (command) {
   case Command::Support:
      return "support";
   case Command::StatX:
      return "statx";
   case Command::Reserve:
      return "reserve";
   case Command::Clone:
      return "clone";
   case Command::Doctor:
      return "doctor";
   case Command::Qualify:
      return "qualify";
   }
   return "unknown";
}

bool
JsonRequested(int argc, const char *const *argv)
{
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--") == 0) {
         return false;  // what follows are names, not options
      }
      // The match is for the whole word, so --json-file does not count.
      if (strcmp(argv[i], kJsonFlag) == 0) {
         return true;
      }
   }
   return false;
}

void
JsonReport::Start(const Options &options)
{
   std::lock_guard<std::mutex> lock(gMutex);
   gState = State();
   gState.active = options.json || !options.jsonFile.empty();
   gState.toStdout = options.json;
   if (gState.active) {
      HostLog::KeepAll();  // with -v too, a failure's document has the plug-in's lines
   }
   gState.command = CommandName(options.command);
   gState.dataStore = {{"appliance", options.dataStore.appliance},
                       {"export", options.dataStore.exportPath},
                       {"mount", options.dataStore.mount}};
}

void
JsonReport::StartForUsageError()
{
   std::lock_guard<std::mutex> lock(gMutex);
   // No options were parsed, so command stays null and the appliance, export and mount keys are
   // absent.
   gState = State();
   gState.active = true;
   gState.toStdout = true;
}

bool
JsonReport::Active()
{
   std::lock_guard<std::mutex> lock(gMutex);
   return gState.toStdout;
}

void
JsonReport::Set(const std::string &key, nlohmann::json value)
{
   std::lock_guard<std::mutex> lock(gMutex);
   if (gState.active) {
      gState.fields[key] = std::move(value);
   }
}

void
JsonReport::Failure(VixError code, const std::string &message)
{
   const char *name = VixErrorName(code);
   // A code without a known name gets a null codeName. HeldLines runs before SetError takes
   // gMutex.
   SetError(static_cast<uint64_t>(code), name != nullptr ? nlohmann::json(name) : nlohmann::json(), message,
            HeldLines());
}

void
JsonReport::ToolFailure(const std::string &message)
{
   SetError(nullptr, nullptr, message, HeldLines());
}

void
JsonReport::ToolFailure(const std::string &message, const std::vector<std::string> &log)
{
   SetError(nullptr, nullptr, message, log);
}

nlohmann::json
JsonReport::Document(int exitStatus)
{
   std::lock_guard<std::mutex> lock(gMutex);
   return DocumentLocked(exitStatus);
}

int
JsonReport::Write(int exitStatus)
{
   std::string text;
   {
      std::lock_guard<std::mutex> lock(gMutex);
      if (!gState.toStdout || gState.written) {
         return exitStatus;
      }
      // Marked inside the lock, before printing, so a second call cannot print another document,
      // even if this one fails to go out.
      gState.written = true;
      text = DocumentLocked(exitStatus).dump(2) + "\n";
   }
   return StandardOutputWritten(text) ? exitStatus : kExitFailed;
}

void
JsonReport::Reset()
{
   std::lock_guard<std::mutex> lock(gMutex);
   gState = State();
}

void
PrintText(const char *fmt, ...)
{
   if (JsonReport::Active()) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   const std::string text = FormatLogMessage(fmt, args);
   va_end(args);
   (void)fputs(text.c_str(), stdout);  // a failed write shows in the flush that ends the command
}

}  // namespace zandonfs::host
