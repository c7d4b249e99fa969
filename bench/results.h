/*
 * The machine-readable results of one benchmark program (its --json FILE),
 * which bench/run.sh gathers into one table: each row compares two sides
 * measured in the same rounds, with the ratio of their figures per round
 * and, where there is one, a target the median ratio is judged against.
 * Header-only, so that each benchmark program takes it as it is; with it
 * the small helpers the programs share to time and name what they measure.
 */
#ifndef ZANDONFS_BENCH_RESULTS_H
#define ZANDONFS_BENCH_RESULTS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zandonfs::bench {

/* One side of a row: what it is and its median figure. */
struct Side {
   std::string name;
   double value;
   std::string unit;  // "s", "us", "/s", "KiB"
};

/* How a row's median ratio is judged: at most, at least, or only shown. */
enum class Goal { kAtMost, kAtLeast, kShown };

inline double
MedianOf(std::vector<double> v)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   const size_t n = v.size();
   return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The seconds `work` takes, on the steady clock. */
inline double
SecondsOf(const std::function<void()> &work)
{
   const auto start = std::chrono::steady_clock::now();
   work();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* "2 GiB", "256 MiB": a size of whole MiB as the tables name it. */
inline std::string
SizeName(uint64_t bytes)
{
   constexpr uint64_t kMiB = uint64_t{1} << 20;
   const uint64_t mib = bytes / kMiB;
   return mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
}

class Results {
public:
   explicit Results(std::string bench) { doc_["bench"] = std::move(bench); }

   /* A row; `ratios` holds side A's figure over side B's for each round.  Returns whether the target is met. */
   bool Row(const std::string &measure, const Side &a, const Side &b, const std::vector<double> &ratios, Goal goal,
            double target = 0)
   {
      const double median = MedianOf(ratios);
      bool met = true;
      std::string verdict = "shown";
      std::string text = "-";
      char buf[32];
      if (goal != Goal::kShown) {
         met = goal == Goal::kAtMost ? median <= target : median >= target;
         verdict = met ? "met" : "missed";
         (void)std::snprintf(buf, sizeof buf, "%s %g", goal == Goal::kAtMost ? "<=" : ">=", target);  // short
         text = buf;
      }
      nlohmann::json row = {
         {"measure", measure},
         {"a", {{"name", a.name}, {"value", a.value}, {"unit", a.unit}}},
         {"b", {{"name", b.name}, {"value", b.value}, {"unit", b.unit}}},
         {"ratios", ratios},
         {"ratio",
          {{"min", ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end())},
           {"median", median},
           {"max", ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end())}}},
         {"target", text},
         {"verdict", verdict},
      };
      doc_["rows"].push_back(std::move(row));
      return met;
   }

   /* A measure left out, and why, in plain words. */
   void Skip(const std::string &what, const std::string &why)
   {
      doc_["skipped"].push_back({{"what", what}, {"why", why}});
   }

   /* One point of a plotted series: seconds of each round at a file size. */
   void Point(const std::string &series, uint64_t bytes, const std::vector<double> &seconds)
   {
      doc_["curve"].push_back({{"series", series}, {"bytes", bytes}, {"seconds", seconds}});
   }

   void Note(const std::string &key, const nlohmann::json &value) { doc_["notes"][key] = value; }

   /* Writes the document to `path` (nothing when it is empty); throws when it cannot. */
   void Write(const std::string &path) const
   {
      if (path.empty()) {
         return;
      }
      std::ofstream out(path);
      out << doc_.dump(2) << "\n";
      out.close();
      if (!out) {
         throw std::runtime_error("cannot write the results to " + path);
      }
   }

private:
   nlohmann::json doc_ = nlohmann::json::object();
};

}  // namespace zandonfs::bench

#endif
