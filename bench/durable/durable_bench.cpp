/*
 * The offloads with stable storage on (the appliance's default: every
 * modifying procedure synced before its reply) against the kernel doing the
 * same on the same disk, side by side in one process, interleaved over
 * rounds (the order of the sides alternating from one round to the next):
 *   - a clone of 2 GiB (--size-mib) through the plug-in's clone primitive (the copy
 *     procedure, 16 chunks of 128 MiB) against copy_file_range of the same
 *     source plus fdatasync; target: ratio of the times <= 1.1;
 *   - the same clone against the kernel doing the appliance's own recipe at
 *     its best: the same 128 MiB chunks, each copied in pieces (--piece-mib,
 *     8 MiB) whose write-back starts as each is done (sync_file_range with
 *     SYNC_FILE_RANGE_WRITE), and one fdatasync per chunk ("write-behind");
 *     target: ratio <= 1.05;
 *   - the reservation of 2 GiB through the plug-in's reserve primitive
 *     (16 zero-fill chunks) against fallocate(FALLOC_FL_ZERO_RANGE) of the
 *     same size plus fdatasync; target: ratio of the times <= 1.15.  For
 *     reference, not judged: the kernel zeroing in the plug-in's 16 chunks
 *     with an fdatasync after each, as the appliance syncs each request.
 * Starts its own appliance (ZANDONFS_APPLIANCE) exporting DIR, which must be
 * on a real disk, and loads the plug-in (ZANDONFS_PLUGIN) as the host does.
 * Both sides read the same source, which one warm-up of each side (left
 * out) brings into the page cache; each side writes a fresh destination that
 * is removed, and the file system synced, before the next side starts.
 * Prints one table, and with --json writes the same rows for bench/run.sh;
 * asserts nothing.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"
#include "clone_env.h"
#include "common.h"
#include "offload.h"
#include "plugin_host.h"

namespace zandonfs::bench {
namespace {

using test::LogRecorder;
using SessionID = VixDiskLibNasPluginSessionID;

// The kernel side works in the offloaded requests' chunks.
constexpr uint64_t kChunk = offload::kChunkSize;
const char kLocal[] = "/mnt/ds1";

struct Options {
   std::string dir;
   std::string json;         // where the machine-readable results go ("" for none)
   uint64_t sizeMiB = 2048;  // of the clone's source and of the reservation
   uint64_t pieceMiB = 8;    // of the kernel's write-behind
   int rounds = 5;
};

/* The file size of one run, set from --size-mib before anything is made. */
uint64_t gSize = 2048 * kMiB;
/* The piece of the kernel's write-behind, set from --piece-mib. */
uint64_t gPiece = 8 * kMiB;

const char kDescription[] =
   "The offloaded clone and reservation with stable storage on against copy_file_range and\n"
   "FALLOC_FL_ZERO_RANGE (each plus fdatasync), and the clone against the kernel copying the same chunks with\n"
   "write-behind, on the same disk, side by side and interleaved over rounds.\n"
   "Starts its own appliance ($ZANDONFS_APPLIANCE) exporting DIR and loads the plug-in ($ZANDONFS_PLUGIN).\n"
   "Prints one table; asserts nothing.";

void
AddOptions(CommandLine &app, Options &o)
{
   app.add_option("--dir", o.dir, "Where the files go: on a real disk, with 3 times the size free")
      ->required()
      ->type_name("DIR");
   app.AddNumber("--rounds", o.rounds, "Rounds of each side")
      ->check(CLI::Range(5, std::numeric_limits<int>::max()))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--size-mib", o.sizeMiB, "The size of the clone's source and of the reservation, in MiB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{std::numeric_limits<int>::max()}))
      ->capture_default_str()
      ->type_name("N");
   app.AddNumber("--piece-mib", o.pieceMiB, "The piece of the kernel's write-behind within each chunk, in MiB")
      ->check(CLI::Range(uint64_t{1}, kChunk / kMiB))
      ->capture_default_str()
      ->type_name("N");
   app.AddJson(o.json);
}

/* The file system under `dir` by name; tmpfs and ramfs are refused, since nothing there reaches a disk. */
std::string
DiskOf(const std::string &dir)
{
   struct statfs fs {};
   struct stat st {};
   if (::statfs(dir.c_str(), &fs) != 0 || ::stat(dir.c_str(), &st) != 0) {
      Fail("cannot stat " + dir);
   }
   const auto type = static_cast<unsigned long>(fs.f_type);
   if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
      throw std::runtime_error(dir + " is in memory (tmpfs or ramfs), not on a disk");
   }
   std::string name;
   switch (type) {
   case EXT4_SUPER_MAGIC:  // the same number for ext2 and ext3
      name = "ext4";
      break;
   case XFS_SUPER_MAGIC:
      name = "xfs";
      break;
   case BTRFS_SUPER_MAGIC:
      name = "btrfs";
      break;
   default: {
      char hex[32];
      (void)std::snprintf(hex, sizeof hex, "type 0x%lx", type);  // a few figures: it fits
      name = hex;
   }
   }
   return name + " on device " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

/* A fresh file of the run's size that is all hole, as the host has it before it reserves the space. */
void
MakeHole(const std::string &path)
{
   const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(gSize)) != 0) {
      Fail("cannot create " + path);
   }
   ::close(fd);
}

/* One measure: the seconds of each side per round. */
struct Measure {
   const char *name;
   double target;
   std::vector<double> offload, kernel, chunked;
};

/* copy_file_range of [at, at + length) at the same place, a piece at a time, each piece's write-back started. */
void
CopyBehind(int in, int out, uint64_t at, uint64_t length)
{
   for (uint64_t done = 0; done < length;) {
      const uint64_t want = std::min(gPiece, length - done);
      loff_t from = static_cast<loff_t>(at + done);
      loff_t to = from;
      const ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(want), 0);
      if (n <= 0) {
         Fail("copy_file_range");
      }
      if (::sync_file_range(out, static_cast<off_t>(at + done), n, SYNC_FILE_RANGE_WRITE) != 0) {
         Fail("sync_file_range");
      }
      done += static_cast<uint64_t>(n);
   }
}

class Bench {
public:
   explicit Bench(const std::string &dir) : dir_(dir), appliance_(Options(dir))
   {
      if (host_.Start("127.0.0.1", "/vol1", kLocal, &session_, 120000) != VIX_OK) {
         throw std::runtime_error("StartSession failed:\n" + LogRecorder::Dump());
      }
      MakeSource(Disk("src.img"), gSize, false);
      SyncFs(dir_);
   }
   ~Bench()
   {
      host_.End(session_);
      ::unlink(Disk("src.img").c_str());
   }
   Bench(const Bench &) = delete;
   Bench &operator=(const Bench &) = delete;

   /* One of each side left out of the figures, the clone checked byte for byte. */
   void WarmUp()
   {
      OffloadClone("warm-up-clone.img", true);
      KernelClone("warm-up-copy.img");
      KernelChunks("warm-up-chunks-copy.img");
      OffloadReserve("warm-up-reserve.img");
      KernelReserve("warm-up-zero.img", false);
      KernelReserve("warm-up-chunks.img", true);
   }

   void Round(int round)
   {
      const std::string r = std::to_string(round + 1);
      const bool offloadFirst = round % 2 == 0;
      double o = 0, k = 0, c = 0;
      // Each round starts with the next of the three clone sides.
      for (int turn = 0; turn < 3; turn++) {
         switch ((turn + round) % 3) {
         case 0:
            o = OffloadClone("clone-" + r + ".img", false);
            break;
         case 1:
            k = KernelClone("copy-" + r + ".img");
            break;
         default:
            c = KernelChunks("chunks-copy-" + r + ".img");
         }
      }
      clone_.offload.push_back(o);
      clone_.kernel.push_back(k);
      clone_.chunked.push_back(c);
      // The offload first, then the kernel's two; or the kernel's two first, then the offload.
      if (offloadFirst) {
         o = OffloadReserve("reserve-" + r + ".img");
      }
      k = KernelReserve("zero-" + r + ".img", false);
      c = KernelReserve("chunks-" + r + ".img", true);
      if (!offloadFirst) {
         o = OffloadReserve("reserve-" + r + ".img");
      }
      reserve_.offload.push_back(o);
      reserve_.kernel.push_back(k);
      reserve_.chunked.push_back(c);
      std::printf("round %-2d clone %.3f s, copy_file_range %.3f s (write-behind chunks %.3f s); reserve %.4f s "
                  "(%s first), ZERO_RANGE %.4f s (in synced 128 MiB chunks %.4f s)\n",
                  round + 1, clone_.offload.back(), clone_.kernel.back(), clone_.chunked.back(),
                  reserve_.offload.back(), offloadFirst ? "offload" : "kernel", reserve_.kernel.back(),
                  reserve_.chunked.back());
      (void)std::fflush(stdout);  // a progress line: the table at the end is what counts
   }

   /* The table, and the same rows in `results`; true when every target is met. */
   bool Report(Results &results) const
   {
      std::printf("\n%-40s %-12s %-12s %-22s %-8s %s\n", "measure (time, median)", "offload", "kernel",
                  "ratio min/median/max", "target", "verdict");
      const std::string size = SizeName(gSize);
      const std::string cloneName = "offloaded " + size + " clone";
      const bool clone = Row(clone_, "copy_file_range+fdatasync", cloneName.c_str(), results);
      const bool behind = ChunkRow(clone_, cloneName.c_str(), results);
      const bool reserve = Row(reserve_, "ZERO_RANGE+fdatasync", ("RESVSPACE of " + size).c_str(), results);
      Reference(reserve_);
      std::printf("(ratio = offload time / kernel time per round; each side timed until its data is on disk)\n");
      return clone && behind && reserve;
   }

private:
   static test::ApplianceOptions Options(const std::string &dir)
   {
      test::ApplianceOptions o;
      o.exportDirs["/vol1"] = dir;  // no --unsafe-no-sync: stable storage on
      return o;
   }

   bool Row(const Measure &m, const char *kernelName, const char *offloadName, Results &results) const
   {
      std::vector<double> ratios;
      ratios.reserve(m.offload.size());
      for (size_t i = 0; i < m.offload.size(); i++) {
         ratios.push_back(m.offload[i] / m.kernel[i]);
      }
      const double median = MedianOf(ratios);
      char what[64], offload[32], kernel[32], ratio[64], target[16];
      // Short names and a few figures each: none is cut short.
      (void)std::snprintf(what, sizeof what, "%s %s vs %s", SizeName(gSize).c_str(), m.name, kernelName);
      (void)std::snprintf(offload, sizeof offload, "%.4f s", MedianOf(m.offload));
      (void)std::snprintf(kernel, sizeof kernel, "%.4f s", MedianOf(m.kernel));
      (void)std::snprintf(ratio, sizeof ratio, "%.3f/%.3f/%.3f", *std::min_element(ratios.begin(), ratios.end()),
                          median, *std::max_element(ratios.begin(), ratios.end()));
      (void)std::snprintf(target, sizeof target, "<= %.2f", m.target);
      const bool met = median <= m.target;
      results.Row(std::string(offloadName) + " vs " + kernelName, {offloadName, MedianOf(m.offload), "s"},
                  {kernelName, MedianOf(m.kernel), "s"}, ratios, Goal::kAtMost, m.target);
      std::printf("%-40s %-12s %-12s %-22s %-8s %s\n", what, offload, kernel, ratio, target, met ? "met" : "missed");
      return met;
   }

   /* The clone against the kernel copying the same chunks with write-behind: the cost of the requests alone. */
   bool ChunkRow(const Measure &m, const char *offloadName, Results &results) const
   {
      std::vector<double> ratios;
      ratios.reserve(m.offload.size());
      for (size_t i = 0; i < m.offload.size(); i++) {
         ratios.push_back(m.offload[i] / m.chunked[i]);
      }
      const double median = MedianOf(ratios);
      const double target = 1.05;
      char kernelName[64], offload[32], kernel[32], ratio[64], goal[16];
      // Short names and a few figures each: none is cut short.
      (void)std::snprintf(kernelName, sizeof kernelName, "chunks, %llu MiB write-behind",
                          static_cast<unsigned long long>(gPiece / kMiB));
      (void)std::snprintf(offload, sizeof offload, "%.4f s", MedianOf(m.offload));
      (void)std::snprintf(kernel, sizeof kernel, "%.4f s", MedianOf(m.chunked));
      (void)std::snprintf(ratio, sizeof ratio, "%.3f/%.3f/%.3f", *std::min_element(ratios.begin(), ratios.end()),
                          median, *std::max_element(ratios.begin(), ratios.end()));
      (void)std::snprintf(goal, sizeof goal, "<= %.2f", target);
      results.Row(std::string(offloadName) + " vs " + kernelName, {offloadName, MedianOf(m.offload), "s"},
                  {kernelName, MedianOf(m.chunked), "s"}, ratios, Goal::kAtMost, target);
      std::printf("%-40s %-12s %-12s %-22s %-8s %s\n", ("  vs " + std::string(kernelName)).c_str(), offload, kernel,
                  ratio, goal, median <= target ? "met" : "missed");
      return median <= target;
   }

   /* The offload against the kernel zeroing in synced chunks: where the difference comes from, not judged. */
   static void Reference(const Measure &m)
   {
      std::vector<double> ratios;
      ratios.reserve(m.offload.size());
      for (size_t i = 0; i < m.offload.size(); i++) {
         ratios.push_back(m.offload[i] / m.chunked[i]);
      }
      char kernel[32], ratio[64];
      // A few figures each: none is cut short.
      (void)std::snprintf(kernel, sizeof kernel, "%.4f s", MedianOf(m.chunked));
      (void)std::snprintf(ratio, sizeof ratio, "%.3f/%.3f/%.3f", *std::min_element(ratios.begin(), ratios.end()),
                          MedianOf(ratios), *std::max_element(ratios.begin(), ratios.end()));
      std::printf("%-40s %-12s %-12s %-22s %-8s %s\n", "  for reference: vs synced 128 MiB chunks", "", kernel, ratio,
                  "-", "not judged");
   }

   double OffloadClone(const std::string &name, bool check)
   {
      VixError err = VIX_E_FAIL;
      const double seconds = SecondsOf([&] { err = host_.Clone(session_, Host("src.img"), Host(name), 0); });
      if (err != VIX_OK) {
         throw std::runtime_error("the clone to " + name + " failed:\n" + LogRecorder::Dump());
      }
      if (test::clone::FileSize(Disk(name)) != gSize ||
          (check && !test::clone::SameContents(Disk("src.img"), Disk(name)))) {
         throw std::runtime_error("the clone to " + name + " is not a copy of the source");
      }
      Done(name);
      return seconds;
   }

   double KernelClone(const std::string &name)
   {
      const int in = ::open(Disk("src.img").c_str(), O_RDONLY);
      const int out = ::open(Disk(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (in < 0 || out < 0) {
         Fail("cannot open the files of the kernel copy");
      }
      const std::string to = Disk(name);
      const double seconds = SecondsOf([&] { CopyAndSync(in, out, gSize, to); });
      ::close(in);
      ::close(out);
      Done(name);
      return seconds;
   }

   /* The appliance's recipe done by the kernel: 128 MiB chunks copied with write-behind, an fdatasync after each. */
   double KernelChunks(const std::string &name)
   {
      const int in = ::open(Disk("src.img").c_str(), O_RDONLY);
      const int out = ::open(Disk(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (in < 0 || out < 0) {
         Fail("cannot open the files of the kernel's chunks");
      }
      const double seconds = SecondsOf([&] {
         for (uint64_t at = 0; at < gSize; at += kChunk) {
            CopyBehind(in, out, at, std::min(kChunk, gSize - at));
            if (::fdatasync(out) != 0) {
               Fail("fdatasync");
            }
         }
      });
      ::close(in);
      ::close(out);
      Done(name);
      return seconds;
   }

   double OffloadReserve(const std::string &name)
   {
      MakeHole(Disk(name));
      SyncFs(dir_);
      VixError err = VIX_E_FAIL;
      const double seconds = SecondsOf([&] { err = host_.Reserve(session_, Host(name)); });
      struct stat st {};
      if (err != VIX_OK || ::stat(Disk(name).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_blocks) * 512 < gSize) {
         throw std::runtime_error("the reservation of " + name + " failed:\n" + LogRecorder::Dump());
      }
      Done(name);
      return seconds;
   }

   /* ZERO_RANGE over the whole file and one fdatasync, or per 128 MiB chunk with an fdatasync after each. */
   double KernelReserve(const std::string &name, bool chunked)
   {
      MakeHole(Disk(name));
      SyncFs(dir_);
      const int fd = ::open(Disk(name).c_str(), O_WRONLY);
      if (fd < 0) {
         Fail("cannot open " + name);
      }
      const double seconds = SecondsOf([&] {
         const uint64_t step = chunked ? kChunk : gSize;
         for (uint64_t at = 0; at < gSize; at += step) {
            const uint64_t length = std::min(step, gSize - at);
            if (::fallocate(fd, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(at), static_cast<off_t>(length)) != 0) {
               Fail("fallocate(FALLOC_FL_ZERO_RANGE)");
            }
            if ((chunked || at + step >= gSize) && ::fdatasync(fd) != 0) {
               Fail("fdatasync");
            }
         }
      });
      ::close(fd);
      Done(name);
      return seconds;
   }

   /* A destination removed, and the file system synced, so that nothing of it lands in the next side's time. */
   void Done(const std::string &name)
   {
      ::unlink(Disk(name).c_str());
      SyncFs(dir_);
      LogRecorder::Clear();
   }

   std::string Disk(const std::string &rel) const { return dir_ + "/" + rel; }
   static std::string Host(const std::string &rel) { return std::string(kLocal) + "/" + rel; }

   std::string dir_;
   test::Appliance appliance_;
   test::PluginHost host_;
   SessionID session_ = 0;
   Measure clone_{"clone", 1.1, {}, {}, {}};
   Measure reserve_{"reserve", 1.15, {}, {}, {}};
};

void
Run(const Options &options)
{
   std::printf("plug-in: %s\nfiles in %s (%s)\n", test::PluginPath().c_str(), options.dir.c_str(),
               DiskOf(options.dir).c_str());
   std::printf("stable storage on (the appliance's default); %d rounds, chunks of %llu MiB, one warm-up of each "
               "side left out\n\n",
               options.rounds, static_cast<unsigned long long>(kChunk / kMiB));
   gSize = options.sizeMiB * kMiB;
   gPiece = options.pieceMiB * kMiB;
   Results results("durable");
   results.Note("size_bytes", gSize);
   results.Note("rounds", options.rounds);
   results.Note("disk", DiskOf(options.dir));
   Bench bench(options.dir);
   bench.WarmUp();
   for (int round = 0; round < options.rounds; round++) {
      bench.Round(round);
   }
   bench.Report(results);
   results.Write(options.json);
}

}  // namespace
}  // namespace zandonfs::bench

int
main(int argc, char **argv)
{
   using namespace zandonfs::bench;
   return Main(argc, argv, "zandonfs-bench-durable", kDescription, AddOptions, Run);
}
