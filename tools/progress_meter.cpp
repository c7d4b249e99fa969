/*
 * Turns running byte counts into progress text: a bar redrawn in place on a terminal, or one plain
 * line per report elsewhere. Report and Complete change the figures and Show renders them with the
 * time elapsed since construction, so rate and time left are averages over the whole run. drawn_
 * records that the cursor stands on an unfinished bar line; ClearLine and Finish act only then.
 */
#include "progress_meter.h"

#include <stdio.h>

#include <cmath>
#include <string>

namespace zandonfs::host {

namespace {

std::string
Printf(const char *fmt, double a, const char *b)
{
   char buf[64];
   (void)snprintf(buf, sizeof buf, fmt, a, b);  // a figure below 1024 and a unit
   return buf;
}

int
Percent(const ProgressFigures &f)
{
   if (f.total == 0) {
      return 0;
   }
   // A count past the total is held at 100%, and the quotient is cut, not rounded: 134217728 of
   // 1073741824 is 12.5 and shows 12. The bar relies on this limit to keep its filled part within
   // the width.
   uint64_t done = f.done < f.total ? f.done : f.total;
   return static_cast<int>(static_cast<long double>(done) * 100 / f.total);
}

bool
HasRate(const ProgressFigures &f)
{
   return f.elapsedSeconds > 0 && f.done > 0;
}

std::string
Rate(const ProgressFigures &f)
{
   if (!HasRate(f)) {
      return "-- B/s";
   }
   return HumanBytes(static_cast<uint64_t>(static_cast<double>(f.done) / f.elapsedSeconds)) + "/s";
}

std::string
TimeLeft(const ProgressFigures &f)
{
   if (f.total == 0 || !HasRate(f)) {
      return "--:-- left";
   }
   uint64_t rest = f.done < f.total ? f.total - f.done : 0;
   // 256 MiB of 1 GiB in 2 s leaves 768 MiB, so 768 * 2 / 256 = 6 s, shown as 0:06. HasRate has
   // ruled out a zero divisor.
   return HumanDuration(static_cast<double>(rest) * f.elapsedSeconds / static_cast<double>(f.done)) + " left";
}

}  // namespace

std::string
HumanBytes(uint64_t bytes)
{
   static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
   if (bytes < 1024) {
      return std::to_string(bytes) + " B";
   }
   double value = static_cast<double>(bytes) / 1024;
   // The first division is done already, so unit 0 is KiB: 1536 bytes give 1.5 KiB.
   size_t unit = 0;
   while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
      value /= 1024;
      unit++;
   }
   return Printf("%.1f %s", value, kUnits[unit]);
}

std::string
HumanDuration(double seconds)
{
   // Written as a negation so that NaN, which fails every ordered comparison, becomes 0 just as
   // negative values do.
   if (!(seconds >= 0)) {
      seconds = 0;
   }
   auto whole = static_cast<unsigned long long>(std::llround(seconds));
   char buf[48];  // room for the largest figures of an unsigned long long
   if (whole >= 3600) {
      (void)snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
   } else {
      (void)snprintf(buf, sizeof buf, "%llu:%02llu", whole / 60, whole % 60);
   }
   return buf;
}

std::string
FormatProgressBar(const ProgressFigures &f, int width)
{
   std::string line;
   if (f.total != 0) {
      int filled = Percent(f) * width / 100;
      line = "[" + std::string(static_cast<size_t>(filled), '#') +
             std::string(static_cast<size_t>(width - filled), '-') + "] " + HumanBytes(f.done) + " / " +
             HumanBytes(f.total) + "  " + std::to_string(Percent(f)) + "%  ";
   } else {
      line = HumanBytes(f.done) + "  ";
   }
   return line + Rate(f) + "  " + TimeLeft(f);
}

std::string
FormatProgressLine(const ProgressFigures &f)
{
   std::string line = "progress: " + std::to_string(f.done);
   if (f.total != 0) {
      line += " of " + std::to_string(f.total) + " bytes (" + std::to_string(Percent(f)) + "%)";
   } else {
      line += " bytes";
   }
   return line + ", " + Rate(f) + ", " + TimeLeft(f);
}

ProgressMeter::ProgressMeter(FILE *out, bool terminal, uint64_t total)
    : out_(out), terminal_(terminal), start_(std::chrono::steady_clock::now())
{
   figures_.total = total;
   if (terminal_ && total > 0) {
      Show();
   }
}

void
ProgressMeter::Report(uint64_t increment)
{
   figures_.done += increment;
   reports_++;
   Show();
}

void
ProgressMeter::Complete()
{
   // An unknown total is 0, so nothing happens then. The step up to the total is not counted in
   // Reports().
   if (figures_.done < figures_.total) {
      figures_.done = figures_.total;
      Show();
   }
}

void
ProgressMeter::Show()
{
   figures_.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
   if (terminal_) {
      // The carriage return goes back to the first column, and the escape erases what a longer
      // earlier line left behind.
      fprintf(out_, "\r%s\033[K", FormatProgressBar(figures_).c_str());
      drawn_ = true;
   } else {
      fprintf(out_, "%s\n", FormatProgressLine(figures_).c_str());
   }
   (void)fflush(out_);  // progress only: the operation goes on without it
}

void
ProgressMeter::ClearLine()
{
   if (drawn_) {
      fputs("\r\033[K", out_);
      drawn_ = false;
   }
}

void
ProgressMeter::Redraw()
{
   if (terminal_) {
      Show();
   }
}

void
ProgressMeter::Finish()
{
   if (drawn_) {
      fputc('\n', out_);
      (void)fflush(out_);
      drawn_ = false;
   }
}

}  // namespace zandonfs::host
