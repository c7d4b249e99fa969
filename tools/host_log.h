/*
 * The log, warning and panic callbacks this host gives to the plug-in's
 * Init. The plug-in's lines are kept unchanged: written to standard error at
 * once when verbose, otherwise held until the command knows whether it failed.
 */
#ifndef ZANDONFS_TOOLS_HOST_LOG_H
#define ZANDONFS_TOOLS_HOST_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "vixDiskLib.h"

namespace zandonfs::host {

class ProgressMeter;

/* printf formatting of a format and its va_list; the list itself is left unread. */
std::string FormatLogMessage(const char *fmt, va_list args);

/* The callbacks have no context argument, so the sink is process-wide. */
class HostLog {
public:
   static void Configure(FILE *out, bool verbose);
   /* Keeps every line, also those written at once, for a report that lists each step's lines. */
   static void KeepAll();
   /* While a meter draws on the same terminal, log lines clear its line first. */
   static void AttachMeter(ProgressMeter *meter);

   /* Writes the held lines not yet written out (after a failure) and forgets them. */
   static void Flush();
   /* Forgets the held lines (after a success). */
   static void Discard();
   static std::vector<std::string> Held();
   /* Forgets the held lines from the `count`-th on (those of a probe that does not matter). */
   static void DropSince(size_t count);
   static bool Panicked();

   static void LogFunc(const char *fmt, va_list args);
   static void WarnFunc(const char *fmt, va_list args);
   static void PanicFunc(const char *fmt, va_list args);
};

}  // namespace zandonfs::host

#endif
