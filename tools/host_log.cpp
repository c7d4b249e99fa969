#include "host_log.h"

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "progress_meter.h"

namespace zandonfs::host {

namespace {

/* The plug-in calls back only on the host's calling thread, but a lock keeps that an assumption we need not make. */
std::mutex gMutex;
FILE *gOut = stderr;
bool gVerbose = false;
bool gKeepAll = false;
bool gPanicked = false;
ProgressMeter *gMeter = nullptr;
/* A held line, and whether it was written when it came (-v, a warning): a flush does not write it twice. */
struct HeldLine {
   std::string text;
   bool shown;
};
std::vector<HeldLine> gHeld;

/* A message without its own line end still gets a line of its own. */
void
Write(const std::string &text)
{
   if (gMeter != nullptr) {
      gMeter->ClearLine();
   }
   fputs(text.c_str(), gOut);
   if (text.empty() || text.back() != '\n') {
      fputc('\n', gOut);
   }
   (void)fflush(gOut);  // standard error: nowhere left to report a failure
   if (gMeter != nullptr) {
      gMeter->Redraw();
   }
}

void
Emit(const char *fmt, va_list args, bool always)
{
   std::string text = FormatLogMessage(fmt, args);
   std::lock_guard<std::mutex> lock(gMutex);
   const bool now = gVerbose || always;
   if (now) {
      Write(text);
   }
   if (!now || gKeepAll) {
      gHeld.push_back({text, now});
   }
}

}  // namespace

std::string
FormatLogMessage(const char *fmt, va_list args)
{
   if (fmt == nullptr) {
      return {};
   }
   va_list measure;
   va_copy(measure, args);
   // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the caller's va_start, unseen here, began the list
   int n = vsnprintf(nullptr, 0, fmt, measure);
   va_end(measure);
   if (n <= 0) {
      return {};
   }
   std::string text(static_cast<size_t>(n) + 1, '\0');
   va_list print;
   va_copy(print, args);
   (void)vsnprintf(&text[0], text.size(), fmt, print);  // sized by the measurement above
   va_end(print);
   text.resize(static_cast<size_t>(n));
   return text;
}

void
HostLog::Configure(FILE *out, bool verbose)
{
   std::lock_guard<std::mutex> lock(gMutex);
   gOut = out;
   gVerbose = verbose;
}

void
HostLog::KeepAll()
{
   std::lock_guard<std::mutex> lock(gMutex);
   gKeepAll = true;
}

void
HostLog::AttachMeter(ProgressMeter *meter)
{
   std::lock_guard<std::mutex> lock(gMutex);
   gMeter = meter;
}

void
HostLog::Flush()
{
   std::lock_guard<std::mutex> lock(gMutex);
   for (const auto &line : gHeld) {
      if (!line.shown) {
         Write(line.text);
      }
   }
   gHeld.clear();
}

void
HostLog::Discard()
{
   std::lock_guard<std::mutex> lock(gMutex);
   gHeld.clear();
}

std::vector<std::string>
HostLog::Held()
{
   std::lock_guard<std::mutex> lock(gMutex);
   std::vector<std::string> texts;
   texts.reserve(gHeld.size());
   for (const auto &line : gHeld) {
      texts.push_back(line.text);
   }
   return texts;
}

void
HostLog::DropSince(size_t count)
{
   std::lock_guard<std::mutex> lock(gMutex);
   if (count < gHeld.size()) {
      gHeld.resize(count);
   }
}

bool
HostLog::Panicked()
{
   std::lock_guard<std::mutex> lock(gMutex);
   return gPanicked;
}

void
HostLog::LogFunc(const char *fmt, va_list args)
{
   Emit(fmt, args, false);
}

/* Warnings and panics come only from the last Done, about sessions left open: always shown. */
void
HostLog::WarnFunc(const char *fmt, va_list args)
{
   Emit(fmt, args, true);
}

void
HostLog::PanicFunc(const char *fmt, va_list args)
{
   Emit(fmt, args, true);
   std::lock_guard<std::mutex> lock(gMutex);
   gPanicked = true;
}

}  // namespace zandonfs::host
