/*
 * Random loss against none, interleaved over rounds (the order alternating
 * from one round to the next):
 *   - a clone of 1 GiB (eight copy chunks) timed without loss and with it;
 *     target: the lossy clone takes at most twice as long;
 *   - STATX and the support query under loss, counted as successes out of
 *     the queries spread over the rounds; target: every one succeeds.
 * Starts its own appliance (ZANDONFS_APPLIANCE) and loads the plug-in
 * (ZANDONFS_PLUGIN) as the host does; the loss is an nftables rule, so it
 * runs only in a network namespace of its own (run.sh puts it in one).
 * One clone before the rounds warms the caches and is left out.  Prints
 * one table; asserts nothing.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "clone_env.h"
#include "common.h"
#include "loss.h"
#include "plugin_host.h"

namespace zandonfs::bench {
namespace {

using test::LogRecorder;
using SessionID = VixDiskLibNasPluginSessionID;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
const char kLocal[] = "/mnt/ds1";

struct Options {
   int rounds = 5;
   int queries = 100;
   unsigned lossPercent = 5;
};

const char kDescription[] =
   "A clone, STATX and the support query under random loss (an nftables rule, so in a network namespace of\n"
   "its own: bench/network/run.sh makes one) against the same without it, interleaved over rounds.  Starts\n"
   "its own appliance ($ZANDONFS_APPLIANCE) and loads the plug-in ($ZANDONFS_PLUGIN).  Prints one table;\n"
   "asserts nothing.";

void
AddOptions(CommandLine &app, Options &o)
{
   app.AddNumber("--rounds", o.rounds, "Rounds of each side")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--queries", o.queries, "Queries of each kind per side, spread over the rounds")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--loss", o.lossPercent, "The share of datagrams dropped, in per cent")
      ->check(CLI::Range(0U, 100U))
      ->capture_default_str()
      ->type_name("PERCENT");
}

struct Tally {
   std::vector<double> cloneSeconds;
   int cloneFailures = 0;
   int statx = 0, support = 0, asked = 0;
};

class Bench {
public:
   explicit Bench(const Options &o) : options_(o)
   {
      if (host_.Start("127.0.0.1", "/vol1", kLocal, &session_) != VIX_OK) {
         throw std::runtime_error("StartSession failed:\n" + LogRecorder::Dump());
      }
      test::clone::MakeSparseFile(Disk("src.img"), kGiB);
      std::ofstream(Disk("f")) << "0123456789";
   }
   ~Bench() { host_.End(session_); }
   Bench(const Bench &) = delete;
   Bench &operator=(const Bench &) = delete;

   /* One clone left out of the figures: the first reads the source's blocks into the cache. */
   void WarmUp()
   {
      const VixError err = host_.Clone(session_, Host("src.img"), Host("warm-up.img"), 0);
      ::unlink(Disk("warm-up.img").c_str());
      if (err != VIX_OK) {
         throw std::runtime_error("the warm-up clone failed:\n" + LogRecorder::Dump());
      }
      LogRecorder::Clear();
   }

   void Round(int round, bool lossy, int queries)
   {
      Tally &side = lossy ? lossy_ : plain_;
      std::optional<test::RandomLoss> loss;
      if (lossy) {
         loss.emplace(options_.lossPercent);
      }
      const std::string dst = "dst" + std::to_string(round) + (lossy ? "-lossy" : "-plain") + ".img";
      VixError err = VIX_E_FAIL;
      const double seconds = SecondsOf([&] { err = host_.Clone(session_, Host("src.img"), Host(dst), 0); });
      for (int i = 0; i < queries; i++) {
         side.statx += host_.Stat(session_, Host("f")).status == VIX_OK ? 1 : 0;
         side.support += host_.Support(session_, VIXDISKLIB_NASPLUGIN_PRIM_STATX) == VIX_OK ? 1 : 0;
      }
      side.asked += queries;
      if (loss) {
         dropped_ += loss->Dropped();
      }
      loss.reset();
      const bool exact = err == VIX_OK && test::clone::SameContents(Disk("src.img"), Disk(dst));
      side.cloneSeconds.push_back(seconds);
      side.cloneFailures += exact ? 0 : 1;
      std::printf("round %d %-12s clone %7.3f s%s\n", round + 1, lossy ? "with loss" : "without loss", seconds,
                  exact ? "" : " (failed or not byte-exact)");
      (void)std::fflush(stdout);  // a progress line: the table at the end is what counts
      ::unlink(Disk(dst).c_str());
      LogRecorder::Clear();
   }

   void Report() const
   {
      std::vector<double> ratios;
      ratios.reserve(plain_.cloneSeconds.size());
      for (size_t i = 0; i < plain_.cloneSeconds.size(); i++) {
         ratios.push_back(lossy_.cloneSeconds[i] / plain_.cloneSeconds[i]);
      }
      const double medianRatio = MedianOf(ratios);
      const bool cloneMet = medianRatio <= 2.0 && lossy_.cloneFailures == 0 && plain_.cloneFailures == 0;
      std::printf("\n%u %% loss: %llu datagrams dropped in all\n\n", options_.lossPercent,
                  static_cast<unsigned long long>(dropped_));
      std::printf("%-26s %-14s %-14s %-22s %-10s %s\n", "measure", "without loss", "with loss", "ratio min/median/max",
                  "target", "verdict");
      char ratio[64];
      // Three ratios and two short texts of a few figures each: none is cut short.
      (void)std::snprintf(ratio, sizeof ratio, "%.2f/%.2f/%.2f", *std::min_element(ratios.begin(), ratios.end()),
                          medianRatio, *std::max_element(ratios.begin(), ratios.end()));
      char plain[32], lossy[32];
      (void)std::snprintf(plain, sizeof plain, "%.3f s", MedianOf(plain_.cloneSeconds));
      (void)std::snprintf(lossy, sizeof lossy, "%.3f s", MedianOf(lossy_.cloneSeconds));
      std::printf("%-26s %-14s %-14s %-22s %-10s %s\n", "1 GiB clone (median)", plain, lossy, ratio, "<= 2",
                  cloneMet ? "met" : "missed");
      if (plain_.cloneFailures + lossy_.cloneFailures > 0) {
         std::printf("%-26s %-14d %-14d\n", "  clones failed", plain_.cloneFailures, lossy_.cloneFailures);
      }
      Count("STATX successes", plain_.statx, lossy_.statx);
      Count("support successes", plain_.support, lossy_.support);
   }

private:
   void Count(const char *measure, int plain, int lossy) const
   {
      char a[32], b[32], target[32];
      // Two ints and a slash each: they fit.
      (void)std::snprintf(a, sizeof a, "%d/%d", plain, plain_.asked);
      (void)std::snprintf(b, sizeof b, "%d/%d", lossy, lossy_.asked);
      (void)std::snprintf(target, sizeof target, "%d/%d", lossy_.asked, lossy_.asked);
      std::printf("%-26s %-14s %-14s %-22s %-10s %s\n", measure, a, b, "-", target,
                  lossy == lossy_.asked ? "met" : "missed");
   }
   std::string Disk(const std::string &rel) const { return appliance_.Dir("/vol1") + "/" + rel; }
   static std::string Host(const std::string &rel) { return std::string(kLocal) + "/" + rel; }

   Options options_;
   test::Appliance appliance_;
   test::PluginHost host_;
   SessionID session_ = 0;
   Tally plain_, lossy_;
   uint64_t dropped_ = 0;
};

void
Run(const Options &options)
{
   const std::string why = test::LossUnavailable();
   if (!why.empty()) {
      throw std::runtime_error(why);
   }
   std::printf("plug-in: %s\n%d rounds, %u %% loss, %d queries of each kind per side\n\n", test::PluginPath().c_str(),
               options.rounds, options.lossPercent, options.queries);
   Bench bench(options);
   bench.WarmUp();
   for (int round = 0; round < options.rounds; round++) {
      // The queries spread over the rounds; the order of the sides alternates.
      const int queries = options.queries / options.rounds + (round < options.queries % options.rounds ? 1 : 0);
      const bool lossyFirst = round % 2 == 1;
      bench.Round(round, lossyFirst, queries);
      bench.Round(round, !lossyFirst, queries);
   }
   bench.Report();
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   return Main(argc, argv, "zandonfs-bench-network", kDescription, AddOptions, Run);
}
