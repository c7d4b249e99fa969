/*
 * Progress of a clone or a reservation as the plug-in reports it: each
 * report is the number of bytes done since the previous one. On a terminal
 * the meter redraws one bar line; elsewhere it prints one plain line per report.
 */
#ifndef ZANDONFS_TOOLS_PROGRESS_METER_H
#define ZANDONFS_TOOLS_PROGRESS_METER_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>

namespace zandonfs::host {

/* 512 B, 1.5 KiB, 300.0 MiB, 2.0 GiB ... (binary units). */
std::string HumanBytes(uint64_t bytes);

/* m:ss, or h:mm:ss from an hour on. */
std::string HumanDuration(double seconds);

/* What one report shows; total 0 means the size is not known. */
struct ProgressFigures {
   uint64_t done = 0;
   uint64_t total = 0;
   double elapsedSeconds = 0;
};

/* "[#####-----] 128.0 MiB / 1.0 GiB  12%  256.0 MiB/s  0:03 left", `width` characters of bar. */
std::string FormatProgressBar(const ProgressFigures &f, int width = 30);

/* "progress: 134217728 of 1073741824 bytes (12%), 256.0 MiB/s, 0:03 left" */
std::string FormatProgressLine(const ProgressFigures &f);

class ProgressMeter {
public:
   ProgressMeter(FILE *out, bool terminal, uint64_t total);

   /* Adds one report's increment and shows the new state. */
   void Report(uint64_t increment);
   /* Shows the whole size as done, if the reports have not got there (once). */
   void Complete();
   /* Ends the bar's line, if one is drawn. */
   void Finish();
   /* Clears the bar's line so that other text can be written on the terminal. */
   void ClearLine();
   /* Draws the bar again after ClearLine (on a terminal only). */
   void Redraw();

   uint64_t Done() const { return figures_.done; }
   int Reports() const { return reports_; }

private:
   void Show();

   FILE *out_;
   bool terminal_;
   bool drawn_ = false;
   int reports_ = 0;
   ProgressFigures figures_;
   std::chrono::steady_clock::time_point start_;
};

}  // namespace zandonfs::host

#endif
