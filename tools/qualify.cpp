/*
 * Runs a fixed list of cases against a live appliance: the plug-in does the work, and the tool's
 * own NFS calls make the input files and check the outcome. Run prepares connection, scratch
 * directories and plug-in session, passes each case through RunCase, closes the session, cleans up
 * and reports. A case returns its detail text or throws, and the exception's type decides between
 * a failed case, a skipped one and the end of the run. The order of cases matters: statx.img and
 * sparse.img are made by one case and used by later ones.
 */
#include "qualify.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancel.h"
#include "host_log.h"
#include "json_report.h"
#include "nas_session.h"
#include "nfs_wire.h"
#include "plugin_library.h"
#include "progress_meter.h"
#include "vix_names.h"

namespace zandonfs::host {

namespace {

using Clock = std::chrono::steady_clock;

// The order is fixed: Report uses the value as an index into its counts, and SetJsonFields reads
// them as pass, fail, skip.
enum class Result { Pass, Fail, Skip };

const char *
ResultWord(Result r)
{
   return r == Result::Pass ? "PASS" : r == Result::Fail ? "FAIL" : "SKIP";
}

/* The JSON report's word: lower case, as doctor's verdicts. */
const char *
ResultJson(Result r)
{
   return r == Result::Pass ? "pass" : r == Result::Fail ? "fail" : "skip";
}

struct Case {
   std::string id;
   Result result = Result::Pass;
   double ms = 0;
   std::string detail;  // what was checked, the reason of a failure, or why it was skipped
   std::vector<std::string> log;
};

/* A case that cannot go on: its reason becomes the case's failure. */
struct CaseFailure : std::runtime_error {
   using std::runtime_error::runtime_error;
};
// Thrown when the appliance or the options do not allow a case; it does not count against the run.
// RunCase catches this and CaseFailure, and any other exception ends the whole run.
struct CaseSkipped : std::runtime_error {
   using std::runtime_error::runtime_error;
};

/* The tool cannot prepare or clean up: no case can be judged. */
struct SetupError : std::runtime_error {
   using std::runtime_error::runtime_error;
};

constexpr uint32_t kBlock = NFS_MAXDATA;  // 8 KiB, the most one READ or WRITE carries

/* The bytes the tool writes at `offset` of its files: from the offset and a seed, so they need not be kept. */
void
Pattern(uint64_t offset, uint32_t length, uint32_t seed, std::vector<char> &out)
{
   out.resize(length);
   for (uint32_t i = 0; i < length; i++) {
      // The absolute offset goes in, not the index, so a block read back from the middle of a file
      // can be checked by itself. The unsigned arithmetic may wrap, which is well defined, and the
      // top byte of the product is kept.
      uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
      x ^= x >> 29;
      out[i] = static_cast<char>((x * 0xBF58476D1CE4E5B9ull) >> 56);
   }
}

struct Region {
   uint64_t begin, end;
};

/*
 * Where the sparse test file holds data: its start, both sides of every chunk boundary and its end;
 * everything else is a hole. Regions are merged where they meet.
 */
std::vector<Region>
WrittenRegions(uint64_t size)
{
   std::vector<Region> regions = {{0, std::min<uint64_t>(size, uint64_t{64} * 1024)}};
   // A boundary at b gets 16 KiB on either side. b == size is left out, since the tail region
   // below covers it.
   for (uint64_t b = kChunkSize; b < size; b += kChunkSize) {
      regions.push_back({b - uint64_t{2} * kBlock, std::min(size, b + uint64_t{2} * kBlock)});
   }
   // The merge relies on each begin being at or after the one before. That holds here: the last
   // boundary is below size, so its region begins more than 16 KiB before the end, earlier than
   // size - 12345. A file of up to 12345 bytes starts its tail at 0.
   regions.push_back({size > 12345 ? size - 12345 : 0, size});
   std::vector<Region> merged;
   for (const Region &r : regions) {
      // For size = 2 * kChunkSize + 4096 the second boundary's region ends at size and the tail
      // begins 8249 bytes before that boundary, inside the region, so the two become one. The gaps
      // between merged regions are what CheckContents takes for holes.
      if (!merged.empty() && r.begin <= merged.back().end) {
         merged.back().end = std::max(merged.back().end, r.end);
      } else {
         merged.push_back(r);
      }
   }
   return merged;
}

/* A progress record for one operation: counts the reports, answers "stop" on Ctrl-C or when told to. */
struct ProgressProbe {
   VixDiskLibNasPluginProgressRecord record{};
   int reports = 0;
   uint64_t bytes = 0;
   bool stopAtFirst = false;

   explicit ProgressProbe(uint64_t step, bool stop = false) : stopAtFirst(stop)
   {
      record.private_ = this;
      record.updateBytes = step;
      record.callback = &OnReport;
   }
   // record.private_ points at this object, so a copy's callback would count into the original.
   ProgressProbe(const ProgressProbe &) = delete;
   ProgressProbe &operator=(const ProgressProbe &) = delete;

   static Bool OnReport(VixDiskLibNasPluginProgressRecord *r)
   {
      auto *self = static_cast<ProgressProbe *>(r->private_);
      self->reports++;
      self->bytes += r->progressBytes;
      // FALSE asks the plug-in to stop. The report is counted first, so CancelCase sees the one
      // that stopped it.
      return self->stopAtFirst || CancelRequested() ? FALSE : TRUE;
   }
};

class Qualify {
public:
   // o_ keeps a reference, so the options must outlive this object. A callTimeout of 2.5 gives a
   // bound of 2500. The process id as seed makes the file contents differ between most runs.
   explicit Qualify(const Options &o)
       : o_(o), bound_(static_cast<int64_t>(o.callTimeout * 1000.0)), seed_(static_cast<uint32_t>(getpid()))
   {
   }
   int Run();

private:
   /* One export seen through the tool's own NFS calls, with the scratch directory made in it. */
   struct Export {
      // path is the export's name on the appliance, and mount is where the host has it mounted. An
      // empty path stands for an export that was not given.
      std::string path, mount;
      Handle root, scratch;
      // Set only once Mkdir has succeeded, so CleanUp does not touch a directory this run did not
      // make.
      bool made = false;
   };

   void Prepare();
   void CleanUp(Export &e);
   void RunCase(const char *id, const std::function<std::string()> &body);
   std::string HostName(const Export &e, const std::string &name) const
   {
      // This is the name the plug-in gets; the tool's own calls reach the same file through
      // e.scratch and the bare name.
      return e.mount + "/" + scratchName_ + "/" + name;
   }

   /* Writes a file of `size` bytes through NFS: a sparse file with the written regions, or all of it. */
   Handle WriteFile(const Export &e, const std::string &name, uint64_t size, bool sparse);
   /* Reads `length` bytes at `offset` through NFS. */
   void ReadRange(const Handle &file, uint64_t offset, uint32_t length, std::vector<char> &out);
   /* Checks a file against the pattern in its written regions and against zeroes in samples of its holes. */
   std::string CheckContents(const Export &e, const std::string &name, uint64_t size, bool sparse,
                             const std::string &against);
   LookupResult LookUp(const Export &e, const std::string &name);
   std::string Expect(VixError got, VixError want, const std::string &what);

   std::string SupportCase(const char *name, VixDiskLibNasPluginPrimitiveID prim);
   std::string StatXCase();
   std::string ReserveCase();
   std::string CloneCase();
   std::string GuardedCase();
   std::string DryRunCase();
   std::string LazyCase();
   std::string CrossExportCase();
   std::string CancelCase();

   int Report();
   void SetJsonFields(const int (&counts)[3]) const;
   bool WriteJsonFile(int exitStatus) const;

   const Options &o_;
   Millis bound_;
   uint32_t seed_;
   in_addr addr_{};
   std::unique_ptr<NfsClient> nfs_;
   std::string scratchName_;
   Export dst_, src_;
   // Declared in the order they depend on each other: the session needs Init, and both need the
   // loaded library. Destruction in reverse order, or the resets in Run, must keep to that.
   std::unique_ptr<PluginLibrary> library_;
   std::optional<PluginInit> init_;
   std::optional<Session> session_;
   std::vector<Case> cases_;
   bool interrupted_ = false;
   std::string cleanupError_;

   // 25576 bytes: three full blocks and a short one of 1000, so the end of the file falls inside a
   // block.
   static constexpr uint64_t kSmallSize = 3 * kBlock + 1000;  // the STATX, guarded and lazy source
   static constexpr uint64_t kCrossSize = 5 * kBlock + 77;
};

// A mismatch throws CaseFailure, so the statements after a call may take the wanted status as
// given.
std::string
Qualify::Expect(VixError got, VixError want, const std::string &what)
{
   if (got != want) {
      throw CaseFailure(what + " returned " + VixErrorText(got) + ", expected " + VixErrorText(want));
   }
   return "";
}

void
Qualify::Prepare()
{
   std::string why;
   if (!ResolveHost(o_.dataStore.appliance, bound_, addr_, why)) {
      throw SetupError(o_.dataStore.appliance + " does not resolve: " + why);
   }
   Rpcbind rpcbind(addr_, bound_);
   uint16_t nfsPort = 0, mountPort = 0;
   CallResult r = rpcbind.GetPort(NFS_PROGRAM, NFS_VERSION, nfsPort);
   if (r.Ok()) {
      r = rpcbind.GetPort(MOUNTPROG, MOUNTVERS, mountPort);
   }
   // GetPort reports an unregistered program as a successful call with port 0, so both the call
   // and the numbers are tested. r holds the first failed call, because the second is skipped
   // after a failure.
   if (!r.Ok() || nfsPort == 0 || mountPort == 0) {
      throw SetupError("the appliance's rpcbind does not name its NFS version 2 and MOUNT version 1 ports" +
                       (r.Ok() ? std::string() : ": " + r.text));
   }
   nfs_ = std::make_unique<NfsClient>(addr_, nfsPort, bound_);
   MountClient mount(addr_, mountPort, bound_);
   dst_.path = o_.dataStore.exportPath;
   dst_.mount = o_.dataStore.mount;
   if (o_.hasSrcDataStore) {
      src_.path = o_.srcDataStore.exportPath;
      src_.mount = o_.srcDataStore.mount;
   }
   for (Export *e : {&dst_, &src_}) {
      if (e->path.empty()) {
         continue;
      }
      NfsResult m = mount.Mnt(e->path, e->root);
      if (!m.Ok()) {
         throw SetupError("MOUNT of " + e->path + ": " + m.Text());
      }
   }
   timespec now{};
   (void)clock_gettime(CLOCK_REALTIME, &now);
   // Process id and clock make a name that other runs are unlikely to use. Should it exist
   // already, MKDIR fails and the run ends instead of mixing with foreign files.
   char name[64];
   (void)snprintf(name, sizeof name, "zandonfs-qualify-%u-%lx", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec));
   scratchName_ = name;
   for (Export *e : {&dst_, &src_}) {
      if (e->path.empty()) {
         continue;
      }
      LookupResult d = nfs_->Mkdir(e->root, scratchName_, 0755);
      if (!d.result.Ok()) {
         throw SetupError("cannot make the scratch directory " + e->path + "/" + scratchName_ + ": " + d.result.Text());
      }
      e->scratch = d.file;
      e->made = true;
   }
   // The plug-in comes last, so trouble with ports, MOUNT or the directories shows up before any
   // plug-in code runs. If loading fails, the directories are already marked for CleanUp.
   library_ = std::make_unique<PluginLibrary>(o_.plugin.empty() ? DefaultPluginPath() : o_.plugin);
   init_.emplace(library_->Nas());
   if (init_->Status() != VIX_OK) {
      throw SetupError("Init of " + library_->Path() + " returned " + VixErrorText(init_->Status()));
   }
   session_.emplace(library_->Nas(), o_.dataStore, o_.hasTimeout, o_.timeoutMS);
   if (session_->Status() != VIX_OK) {
      throw SetupError("StartSession for " + o_.dataStore.Describe() + " returned " + VixErrorText(session_->Status()) +
                       " (zandonfs-host doctor names the step that fails)");
   }
}

// A failed call does not throw; the loop goes on to the next name, so that as little as possible
// stays behind. The first failure is kept in cleanupError_ for Run and Report.
void
Qualify::CleanUp(Export &e)
{
   if (!e.made) {
      return;
   }
   std::vector<std::string> names;
   NfsResult listed = nfs_->ReadDir(e.scratch, names);
   std::string failure = listed.Ok() ? "" : "cannot list " + e.path + "/" + scratchName_ + ": " + listed.Text();
   for (const std::string &name : names) {
      NfsResult r = nfs_->Remove(e.scratch, name);
      if (!r.Ok() && failure.empty()) {
         failure = "cannot remove " + e.path + "/" + scratchName_ + "/" + name + ": " + r.Text();
      }
   }
   NfsResult r = nfs_->Rmdir(e.root, scratchName_);
   if (!r.Ok() && failure.empty()) {
      failure = "cannot remove " + e.path + "/" + scratchName_ + ": " + r.Text();
   }
   e.made = !r.Ok();
   if (!failure.empty() && cleanupError_.empty()) {
      cleanupError_ = failure;
   }
}

LookupResult
Qualify::LookUp(const Export &e, const std::string &name)
{
   return nfs_->XLookup(e.scratch, name);
}

Handle
Qualify::WriteFile(const Export &e, const std::string &name, uint64_t size, bool sparse)
{
   // The full size is set at creation, so the ranges not written afterwards are holes and the file
   // has its final length from the start.
   LookupResult made = nfs_->Create(e.scratch, name, 0644, static_cast<uint32_t>(size));
   if (!made.result.Ok()) {
      throw CaseFailure("the tool could not create " + name + " through NFS: " + made.result.Text());
   }
   std::vector<Region> regions = sparse ? WrittenRegions(size) : std::vector<Region>{{0, size}};
   std::vector<char> block;
   for (const Region &r : regions) {
      for (uint64_t at = r.begin; at < r.end; at += kBlock) {
         // The last piece of a region may be short: 25576 bytes go out as 8192 three times and
         // then 1000.
         auto length = static_cast<uint32_t>(std::min<uint64_t>(kBlock, r.end - at));
         Pattern(at, length, seed_, block);
         NfsResult w = nfs_->Write(made.file, static_cast<uint32_t>(at), block.data(), length);
         if (!w.Ok()) {
            throw CaseFailure("the tool could not write " + name + " at " + std::to_string(at) +
                              " through NFS: " + w.Text());
         }
      }
   }
   return made.file;
}

void
Qualify::ReadRange(const Handle &file, uint64_t offset, uint32_t length, std::vector<char> &out)
{
   out.clear();
   std::vector<char> piece;
   // A READ may bring less than was asked for, so the loop goes on from what has arrived. At the
   // end of the file out stays shorter than length, and callers must check the size as well as the
   // bytes.
   while (out.size() < length) {
      uint64_t at = offset + out.size();
      auto want = static_cast<uint32_t>(std::min<uint64_t>(kBlock, length - out.size()));
      NfsResult r = nfs_->Read(file, static_cast<uint32_t>(at), want, piece);
      if (!r.Ok()) {
         throw CaseFailure("READ at " + std::to_string(at) + ": " + r.Text());
      }
      if (piece.empty()) {
         return;  // the end of the file
      }
      out.insert(out.end(), piece.begin(), piece.end());
   }
}

std::string
Qualify::CheckContents(const Export &e, const std::string &name, uint64_t size, bool sparse, const std::string &against)
{
   LookupResult f = LookUp(e, name);
   if (!f.result.Ok()) {
      throw CaseFailure("the tool cannot look " + name + " up: " + f.result.Text());
   }
   if (Size48(f.attributes) != size) {
      throw CaseFailure(name + " holds " + std::to_string(Size48(f.attributes)) + " bytes, expected " +
                        std::to_string(size));
   }
   std::vector<char> got, want;
   uint64_t compared = 0;
   std::vector<Region> regions = sparse ? WrittenRegions(size) : std::vector<Region>{{0, size}};
   for (const Region &r : regions) {
      for (uint64_t at = r.begin; at < r.end; at += kBlock) {
         auto length = static_cast<uint32_t>(std::min<uint64_t>(kBlock, r.end - at));
         ReadRange(f.file, at, length, got);
         Pattern(at, length, seed_, want);
         // Vectors of different length are unequal, so a short read counts as a difference too.
         if (got != want) {
            std::string why = name;
            why += " differs from " + against + " in the 8 KiB at byte " + std::to_string(at);
            throw CaseFailure(why);
         }
         compared += length;
      }
   }
   // The holes: one 8 KiB block from every 8 MiB of them, at an offset that moves from sample to sample.
   constexpr uint64_t kSampleEvery = 8ull << 20;
   uint64_t samples = 0;
   uint64_t holeStart = 0;
   // Hole i lies before region i, and the turn past the last region covers what follows it up to
   // size. A fully written file skips the loop.
   for (size_t i = 0; sparse && i <= regions.size(); i++) {
      uint64_t holeEnd = i < regions.size() ? regions[i].begin : size;
      // A gap under one block is left out, which also keeps holeEnd - kBlock from going below
      // zero.
      for (uint64_t at = holeStart; at + kBlock <= holeEnd; at += kSampleEvery) {
         // The shift moves among the 1024 block positions of an 8 MiB step: sample 0 reads at the
         // start of its step, sample 1 lies 751 blocks (6152192 bytes) into its own, sample 2 lies
         // 478. Near the end of a hole the offset is pulled back to the last full block.
         uint64_t offset = std::min(holeEnd - kBlock, at + (samples * 7919 * kBlock) % kSampleEvery);
         ReadRange(f.file, offset, kBlock, got);
         if (got.size() != kBlock || std::any_of(got.begin(), got.end(), [](char c) { return c != 0; })) {
            throw CaseFailure(name + " is not zero in the hole at byte " + std::to_string(offset));
         }
         samples++;
      }
      if (i < regions.size()) {
         holeStart = regions[i].end;
      }
   }
   std::string text = "same bytes as " + against + ": all " + HumanBytes(compared) + " written";
   if (sparse) {
      text += ", zeroes in " + std::to_string(samples) + " sampled 8 KiB blocks of the holes";
   }
   return text;
}

void
Qualify::RunCase(const char *id, const std::function<std::string()> &body)
{
   Case c;
   c.id = id;
   // After Ctrl-C the remaining cases are still recorded, as skipped, so the report lists them
   // too.
   if (interrupted_ || CancelRequested()) {
      interrupted_ = true;
      c.result = Result::Skip;
      c.detail = "interrupted (Ctrl-C)";
      cases_.push_back(c);
      return;
   }
   // The held log grows over the run, so the lines from this index on belong to this case.
   const size_t mark = HostLog::Held().size();
   auto start = Clock::now();
   try {
      c.detail = body();
   } catch (const CaseSkipped &e) {
      c.result = Result::Skip;
      c.detail = e.what();
   } catch (const CaseFailure &e) {
      c.result = Result::Fail;
      c.detail = e.what();
   }
   c.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
   // Ctrl-C makes each ProgressProbe answer stop, so whatever this case concluded, even a pass,
   // may be a result of the interruption and is turned into a failure.
   if (CancelRequested() && !interrupted_) {
      interrupted_ = true;
      c.result = Result::Fail;
      c.detail = "interrupted (Ctrl-C): " + c.detail;
   }
   std::vector<std::string> held = HostLog::Held();
   for (size_t i = mark; i < held.size(); i++) {
      std::string line = held[i];
      while (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      c.log.push_back(line);
   }
   cases_.push_back(c);
}

std::string
Qualify::SupportCase(const char *name, VixDiskLibNasPluginPrimitiveID prim)
{
   Expect(SupportOf(*session_, prim), VIX_OK, std::string("SupportStatus of ") + name);
   return std::string(name) + " is supported";
}

// The statx.img made here stays for the guarded, dry-run and lazy cases, so this one has to come
// before them.
std::string
Qualify::StatXCase()
{
   WriteFile(dst_, "statx.img", kSmallSize, false);
   StatXFigures f = StatX(*session_, HostName(dst_, "statx.img"));
   Expect(f.status, VIX_OK, "STATX");
   LookupResult own = LookUp(dst_, "statx.img");
   if (!own.result.Ok()) {
      throw CaseFailure("the tool cannot look statx.img up: " + own.result.Text());
   }
   // The appliance counts blocks of 512 bytes. A freshly written file shares nothing with another,
   // so its unique bytes are expected to equal its allocated ones.
   const uint64_t allocated = Blocks48(own.attributes) * 512;
   if (f.totalBytes != kSmallSize || f.allocedBytes != allocated || f.uniqueBytes != allocated) {
      throw CaseFailure("STATX gave total " + std::to_string(f.totalBytes) + ", allocated " +
                        std::to_string(f.allocedBytes) + ", unique " + std::to_string(f.uniqueBytes) + "; expected " +
                        std::to_string(kSmallSize) + " and the appliance's " + std::to_string(allocated) + " twice");
   }
   return "total " + std::to_string(f.totalBytes) + ", allocated and unique " + std::to_string(allocated) +
          " bytes, as written and as the appliance counts them";
}

std::string
Qualify::ReserveCase()
{
   LookupResult made = nfs_->Create(dst_.scratch, "reserve.img", 0644, static_cast<uint32_t>(o_.reserveSize));
   if (!made.result.Ok()) {
      throw CaseFailure("the tool could not create reserve.img through NFS: " + made.result.Text());
   }
   const std::string name = HostName(dst_, "reserve.img");
   StatXFigures before = StatX(*session_, name);
   Expect(before.status, VIX_OK, "STATX before the reservation");
   ProgressProbe progress(kChunkSize);
   Expect(Reserve(*session_, name, progress.record), VIX_OK, "RESVSPACE");
   StatXFigures after = StatX(*session_, name);
   Expect(after.status, VIX_OK, "STATX after the reservation");
   if (after.totalBytes != o_.reserveSize) {
      throw CaseFailure("the reservation changed the size to " + std::to_string(after.totalBytes));
   }
   // An appliance may allocate more than the size, for instance by rounding up to its own blocks,
   // so only less is a failure.
   if (after.allocedBytes < o_.reserveSize) {
      throw CaseFailure("after the reservation " + std::to_string(after.allocedBytes) + " of " +
                        std::to_string(o_.reserveSize) + " bytes are allocated");
   }
   return "allocated " + HumanBytes(before.allocedBytes) + " before, " + HumanBytes(after.allocedBytes) +
          " after, of " + HumanBytes(o_.reserveSize);
}

std::string
Qualify::CloneCase()
{
   WriteFile(dst_, "sparse.img", o_.size, true);
   ProgressProbe progress(kChunkSize);
   Expect(Clone(*session_, HostName(dst_, "sparse.img"), HostName(dst_, "clone.img"),
                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES, progress.record, nullptr),
          VIX_OK, "CLONEFILE");
   const uint64_t chunks = (o_.size + kChunkSize - 1) / kChunkSize;
   // The source is checked before the clone, so damage to it is not blamed on the clone. Both are
   // compared with the generated pattern, not with each other. sparse.img stays for CancelCase.
   CheckContents(dst_, "sparse.img", o_.size, true, "what the tool wrote");
   return std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") + " (skip zeroes), " +
          std::to_string(progress.reports) + (progress.reports == 1 ? " progress report" : " progress reports") +
          "; both files read back: " + CheckContents(dst_, "clone.img", o_.size, true, "the source");
}

std::string
Qualify::GuardedCase()
{
   WriteFile(dst_, "guarded.img", kBlock, false);
   ProgressProbe progress(kChunkSize);
   Expect(Clone(*session_, HostName(dst_, "statx.img"), HostName(dst_, "guarded.img"),
                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED, progress.record, nullptr),
          VIX_E_FILE_ALREADY_EXISTS, "a guarded CLONEFILE onto an existing file");
   // Both files follow the same pattern from byte 0, so it is the size, 8192 against the 25576 of
   // statx.img, that would give an overwrite away.
   CheckContents(dst_, "guarded.img", kBlock, false, "what the tool wrote");
   return "VIX_E_FILE_ALREADY_EXISTS (12); the existing file is unchanged";
}

std::string
Qualify::DryRunCase()
{
   ProgressProbe progress(kChunkSize);
   Expect(Clone(*session_, HostName(dst_, "statx.img"), HostName(dst_, "dryrun.img"),
                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN, progress.record, nullptr),
          VIX_OK, "a dry-run CLONEFILE");
   LookupResult l = LookUp(dst_, "dryrun.img");
   // Finding the file is a failure and NFSERR_NOENT is the proof wanted. Anything else, such as a
   // timeout, proves neither and fails the case below.
   if (l.result.call.Ok() && l.result.status == NFS_OK) {
      throw CaseFailure("the dry run created dryrun.img");
   }
   if (!l.result.call.Ok() || l.result.status != NFSERR_NOENT) {
      throw CaseFailure("the tool cannot tell whether dryrun.img exists: " + l.result.Text());
   }
   return "VIX_OK and no file created";
}

std::string
Qualify::LazyCase()
{
   LookupResult source = LookUp(dst_, "statx.img");
   if (!source.result.Ok()) {
      throw CaseFailure("the tool cannot look statx.img up: " + source.result.Text());
   }
   if (source.attributes.nlink != kLazyCloneMarker) {
      throw CaseSkipped("the appliance does not mark files of " + dst_.path + " as lazily clonable");
   }
   const size_t mark = HostLog::Held().size();
   ProgressProbe progress(kChunkSize);
   Expect(Clone(*session_, HostName(dst_, "statx.img"), HostName(dst_, "lazy.img"),
                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY, progress.record, nullptr),
          VIX_OK, "a lazy CLONEFILE");
   std::vector<std::string> held = HostLog::Held();
   bool lazy = false;
   // A full copy would also return VIX_OK with the same bytes, so the log is the evidence. The
   // text must match what the plug-in writes.
   for (size_t i = mark; i < held.size(); i++) {
      lazy = lazy || held[i].find("Start Lazy Clone procedure") != std::string::npos;
   }
   if (!lazy) {
      throw CaseFailure("the file is marked, but the plug-in copied instead of cloning lazily");
   }
   return "one clone request; " + CheckContents(dst_, "lazy.img", kSmallSize, false, "the source");
}

std::string
Qualify::CrossExportCase()
{
   if (!o_.hasSrcDataStore) {
      throw CaseSkipped("no second export given (--src-export, --src-mount)");
   }
   WriteFile(src_, "cross.img", kCrossSize, false);
   DataStore srcDataStore = o_.srcDataStore;
   ProgressProbe progress(kChunkSize);
   // The session was opened for the destination's data store, so the source's own is passed with
   // the call; the other cases stay within one export and pass nullptr.
   Expect(Clone(*session_, HostName(src_, "cross.img"), HostName(dst_, "cross.img"), 0, progress.record, &srcDataStore),
          VIX_OK, "CLONEFILE from " + src_.path);
   return "from " + src_.path + ": " + CheckContents(dst_, "cross.img", kCrossSize, false, "the source");
}

std::string
Qualify::CancelCase()
{
   if (o_.size <= kChunkSize) {
      throw CaseSkipped("the test file has one chunk; cancelling in the middle needs --size over 128M");
   }
   const size_t mark = HostLog::Held().size();
   ProgressProbe progress(1, true);  // a report before every chunk but the first, and "stop" at the first
   VixError code = Clone(*session_, HostName(dst_, "sparse.img"), HostName(dst_, "cancel.img"),
                         VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES, progress.record, nullptr);
   Expect(code, VIX_E_CANCELLED, "a CLONEFILE whose progress callback answers stop");
   if (progress.reports != 1) {
      throw CaseFailure("the progress callback was called " + std::to_string(progress.reports) +
                        " times, expected once");
   }
   // The space at the end keeps a longer number that starts with the same digits from matching.
   const std::string line = "Operation cancelled by caller offset=" + std::to_string(kChunkSize) + " ";
   std::vector<std::string> held = HostLog::Held();
   bool logged = false;
   for (size_t i = mark; i < held.size(); i++) {
      logged = logged || held[i].find(line) != std::string::npos;
   }
   if (!logged) {
      throw CaseFailure("the plug-in did not log where it stopped (\"" + line + "...\")");
   }
   return "VIX_E_CANCELLED (10) at the second chunk, offset " + std::to_string(kChunkSize);
}

int
Qualify::Run()
{
   // Has to come before the first case: RunCase, LazyCase and CancelCase all look back into the
   // held log.
   HostLog::KeepAll();
   int rc;
   try {
      Prepare();
      RunCase("support-clone", [this] { return SupportCase("clone", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE); });
      RunCase("support-reserve", [this] { return SupportCase("reserve", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE); });
      RunCase("support-statx", [this] { return SupportCase("statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX); });
      RunCase("statx", [this] { return StatXCase(); });
      RunCase("reserve", [this] { return ReserveCase(); });
      RunCase("clone", [this] { return CloneCase(); });
      RunCase("guarded", [this] { return GuardedCase(); });
      RunCase("dry-run", [this] { return DryRunCase(); });
      RunCase("lazy", [this] { return LazyCase(); });
      RunCase("cross-export", [this] { return CrossExportCase(); });
      RunCase("cancel", [this] { return CancelCase(); });
      // Means that the cases were run or recorded, not that they passed; Report judges that.
      rc = kExitOk;
   } catch (const std::exception &e) {
      JsonReport::ToolFailure(std::string("qualify cannot run: ") + e.what());
      HostLog::Flush();
      fprintf(stderr, "error: qualify cannot run: %s\n", e.what());
      rc = kExitFailed;
   }
   // The session goes before the PluginInit it depends on, and both before CleanUp, so the plug-in
   // is finished with the files when they are removed.
   session_.reset();
   init_.reset();
   // Without nfs_, Prepare failed before making any directory. For a source export that was not
   // given, CleanUp returns at once.
   if (nfs_) {
      CleanUp(dst_);
      CleanUp(src_);
   }
   if (!cleanupError_.empty()) {
      JsonReport::ToolFailure("qualify could not clean up: " + cleanupError_);
      fprintf(stderr, "error: qualify could not clean up: %s\n", cleanupError_.c_str());
   }
   // A run that ended early has no verdict to print. A cleanup error alone goes on to Report,
   // which makes the run fail.
   if (rc != kExitOk) {
      return rc;
   }
   return Report();
}

void
Qualify::SetJsonFields(const int (&counts)[3]) const
{
   nlohmann::json list = nlohmann::json::array();
   std::string failed;
   for (const Case &c : cases_) {
      list.push_back(
         {{"case", c.id}, {"result", ResultJson(c.result)}, {"ms", c.ms}, {"detail", c.detail}, {"log", c.log}});
      if (c.result == Result::Fail) {
         failed += (failed.empty() ? "" : ", ") + c.id;
      }
   }
   JsonReport::Set("scratch", o_.dataStore.exportPath + "/" + scratchName_);
   JsonReport::Set("sizeBytes", o_.size);
   JsonReport::Set("interrupted", interrupted_);
   JsonReport::Set("counts", {{"pass", counts[0]}, {"fail", counts[1]}, {"skip", counts[2]}});
   JsonReport::Set("cases", list);
   // A failed case is named ahead of the interruption. The second branch is for a Ctrl-C noticed
   // before a case began, with nothing failed.
   if (!failed.empty()) {
      JsonReport::ToolFailure(std::to_string(counts[1]) + (counts[1] == 1 ? " case" : " cases") + " failed: " + failed,
                              {});
   } else if (interrupted_) {
      JsonReport::ToolFailure("interrupted (Ctrl-C)", {});
   }
}

/* --json-file: the document --json prints, also in a file. */
bool
Qualify::WriteJsonFile(int exitStatus) const
{
   std::ofstream out(o_.jsonFile, std::ios::trunc);
   out << JsonReport::Document(exitStatus).dump(2) << "\n";
   // Closed before the test, because buffered data may fail to reach the file only at this point.
   out.close();
   if (!out) {
      fprintf(stderr, "error: cannot write the report to %s\n", o_.jsonFile.c_str());
      return false;
   }
   return true;
}

int
Qualify::Report()
{
   // Each case has its own copy of its log lines by now, so the held ones can go.
   HostLog::Discard();
   int counts[3] = {0, 0, 0};
   for (const Case &c : cases_) {
      counts[static_cast<int>(c.result)]++;
   }
   // Skipped cases do not count against the run; an interruption, a cleanup error or a panic does,
   // even when no case failed.
   const bool passed =
      counts[static_cast<int>(Result::Fail)] == 0 && !interrupted_ && cleanupError_.empty() && !HostLog::Panicked();
   PrintText("qualify: %s, scratch directory %s/%s, test file %s\n", o_.dataStore.Describe().c_str(),
             o_.dataStore.exportPath.c_str(), scratchName_.c_str(), HumanBytes(o_.size).c_str());
   for (const Case &c : cases_) {
      PrintText("%-4s %9s  %-16s %s\n", ResultWord(c.result), FormatMillis(c.ms).c_str(), c.id.c_str(),
                c.detail.c_str());
      if (c.result == Result::Fail) {
         for (const std::string &line : c.log) {
            PrintText("                 | %s\n", line.c_str());
         }
      }
   }
   PrintText("qualify: %d passed, %d failed, %d skipped%s\n", counts[0], counts[1], counts[2],
             interrupted_ ? "; interrupted" : "");
   if (HostLog::Panicked()) {
      JsonReport::ToolFailure("the plug-in called its panic callback at Done", {});
   }
   SetJsonFields(counts);
   // Fixed before the file is written, because the document itself carries the exit status. A
   // failed write of the file or of standard output can still turn success into failure
   // afterwards.
   const int rc = passed ? kExitOk : kExitFailed;
   if (!o_.jsonFile.empty() && !WriteJsonFile(rc)) {
      return kExitFailed;
   }
   if (!StandardOutputWritten()) {
      return kExitFailed;
   }
   return rc;
}

}  // namespace

int
RunQualify(const Options &options)
{
   Qualify qualify(options);
   return qualify.Run();
}

}  // namespace zandonfs::host
