/*
 * --json: every command's one document on standard output, success or failure.
 *
 * Each document has the same frame, keys in camelCase:
 *   command, ok, exitStatus, appliance, export, mount,  then the command's own fields,
 *   error: null, or {code, codeName, message, log}: the plug-in's result code and its name (null for a failure
 *          of the tool itself, such as a usage error or a library that does not load), what failed, and the
 *          plug-in's log lines held for the failure.
 * The commands add their fields as they go; the document is written once, when the tool's exit status is known.
 * Without --json nothing here writes anything, and the text output is the commands' own.
 */
#ifndef ZANDONFS_TOOLS_JSON_REPORT_H
#define ZANDONFS_TOOLS_JSON_REPORT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_cli.h"
#include "vixDiskLib.h"

namespace zandonfs::host {

/* The name --json has on the command line, and the command names of the documents. */
constexpr char kJsonFlag[] = "--json";
const char *CommandName(Command command);

/* Whether the words ask for JSON output: for a command line that does not parse, whose options are unknown. */
bool JsonRequested(int argc, const char *const *argv);

/* Process-wide, like the log sink: the plug-in's callbacks and the commands' failures meet here. */
class JsonReport {
public:
   /* Keeps the document for this command line when it has --json (or qualify's --json-file); without, every call
    * is a no-op. */
   static void Start(const Options &options);
   /* On for a command line that did not parse: the document names no command. */
   static void StartForUsageError();
   /* Whether the document goes to standard output (--json), in place of the text. */
   static bool Active();

   /* One field of the command's own. */
   static void Set(const std::string &key, nlohmann::json value);
   /* The plug-in's code: the first failure is the one reported; the log lines held now go with it. */
   static void Failure(VixError code, const std::string &message);
   /* A failure of the tool's own, without a plug-in code: with the log lines held now, or with those given. */
   static void ToolFailure(const std::string &message);
   static void ToolFailure(const std::string &message, const std::vector<std::string> &log);

   /* The whole document as it would be written with this exit status. */
   static nlohmann::json Document(int exitStatus);
   /* With --json, writes the document to standard output, once: later calls write nothing. The exit status to
    * leave with: `exitStatus`, or kExitFailed when the document could not be written. Without --json, `exitStatus`. */
   static int Write(int exitStatus);

   /* Back to off, with nothing held (for tests). */
   static void Reset();
};

/* printf to standard output, for the text output a command prints only without --json. */
void PrintText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zandonfs::host

#endif
