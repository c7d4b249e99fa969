/*
 * Gives the benchmark programs their common ground: reading options, preparing files, driving the
 * plug-in and bare RPC clients, and timing both. Failures are thrown as exceptions, which the Main
 * template turns into a message and an exit status. The timing functions know nothing of what they
 * time: SideBySide builds on MicrosPerCall and MiddleOf, and StatsPerSecond hands LoadedPlugin's
 * Stat to PerSecond. A LoadedPlugin has to outlive its sessions, and each session from Start is
 * closed with End.
 */
#include "common.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace zandonfs::bench {

namespace {

constexpr uint64_t kGiB = 1024 * kMiB;
// The limit for a whole call, including the times the client sends it again.
const struct timeval kCallTimeout = {25, 0};

void
IgnoreLog(const char *, va_list)
{
}

}  // namespace

/* ------------------------------------------------------------------ the command line */

CommandLine::CommandLine(std::string description, std::string name) : CLI::App(std::move(description), std::move(name))
{
   // Defaults are copied into an option when it is added, so this has to come before the first
   // one.
   option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void
CommandLine::AddPluginAndExportDir(std::string &plugin, std::string &exportDir)
{
   add_option("--plugin", plugin, "The plug-in library to load")->required()->type_name("LIB");
   add_option("--export-dir", exportDir, "The directory the appliance serves as /vol1")->required()->type_name("DIR");
}

CLI::Option *
CommandLine::AddJson(std::string &path)
{
   return add_option("--json", path, "Also write the results to FILE as JSON, for bench/run.sh")->type_name("FILE");
}

int
CommandLine::Parse(int argc, char **argv)
{
   try {
      parse(argc, argv);
   } catch (const CLI::ParseError &e) {
      // CLI11 reports --help as an exception too, with code 0. exit prints the help or the error,
      // and its various error codes all become 1.
      return exit(e) == 0 ? 0 : 1;
   }
   return -1;
}

/* A sign and decimal digits, the leading zeros dropped: CLI11 alone would read "010" as eight and take "0x10". */
CLI::Validator
CommandLine::Decimal()
{
   // An empty string returned means accepted; the edited text is what the next validator or the
   // conversion reads.
   return CLI::Validator(
      [](std::string &text) {
         // Index of the first digit, past a minus sign if there is one. A plus sign is refused, as
         // is a text with no digits.
         const size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
         if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
            return "needs a whole number in decimal, not '" + text + "'";
         }
         // Erases the leading zeros but keeps the last digit: "010" becomes "10", "-007" becomes
         // "-7", and "000", where no other digit is found, becomes "0".
         text.erase(digits, std::min(text.find_first_not_of('0', digits), text.size() - 1) - digits);
         return std::string();
      },
      "");
}

/* ------------------------------------------------------------------ files on the appliance's disk */

void
Fail(const std::string &what)
{
   // NOLINTNEXTLINE(concurrency-mt-unsafe): the programs fail this way on their main threads, none other running
   throw std::runtime_error(what + ": " + std::strerror(errno));
}

void
SyncFs(const std::string &dir)
{
   // syncfs takes any descriptor on the file system, so the directory itself will do.
   const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
   if (fd < 0 || ::syncfs(fd) != 0) {
      Fail("cannot sync " + dir);
   }
   ::close(fd);
}

void
MakeSource(const std::string &path, uint64_t size, bool sparse)
{
   const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   // The size is set first, so what a sparse file leaves unwritten reads as zeros and takes no
   // blocks.
   if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      Fail("cannot create " + path);
   }
   std::vector<char> block(kMiB, 'z');
   const uint64_t step = sparse ? kGiB : kMiB;
   for (uint64_t at = 0; at < size; at += step) {
      for (size_t i = 0; i < block.size(); i += 4096) {
         // The low byte of the 4 KiB block's number in the file: offset 8192 gets 2. Neighbouring
         // blocks differ, and the values come round again after 256 blocks.
         block[i] = static_cast<char>((at + i) >> 12);
      }
      // The last piece may be short: a size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
      if (::pwrite(fd, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
         Fail("cannot write " + path);
      }
   }
   if (::fsync(fd) != 0) {
      Fail("cannot sync " + path);
   }
   ::close(fd);
}

void
CopyAndSync(int in, int out, uint64_t size, const std::string &to)
{
   for (uint64_t left = size; left > 0;) {
      // Null offsets make the call use and advance the descriptors' own positions, so both must
      // stand where the copy is to begin. It may copy less than asked, hence the loop.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      // 0 means the source ended before size bytes; going on would loop forever.
      if (n <= 0) {
         Fail("copy_file_range to " + to);
      }
      left -= static_cast<uint64_t>(n);
   }
   if (::fdatasync(out) != 0) {
      Fail("fdatasync of " + to);
   }
}

long
StatusKiB(pid_t pid, const std::string &field)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      // The colon makes the whole name match, not just its beginning. stol skips the blanks and
      // stops at the unit: "VmRSS:   5120 kB" gives 5120.
      if (line.rfind(field + ":", 0) == 0) {
         return std::stol(line.substr(field.size() + 1));
      }
   }
   throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

/* ------------------------------------------------------------------ the plug-in, loaded as the host does */

LoadedPlugin::LoadedPlugin(const std::string &path, std::string local) : local_(std::move(local))
{
   // RTLD_NOW resolves the functions here, so a missing one fails at loading and no lookup falls
   // into a timing.
   handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
   if (handle_ == nullptr) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror state of each thread apart
      throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
   }
   // The symbol is a variable holding a pointer to an array of plug-in pointers, hence the extra
   // dereference. The first entry is taken as the NAS plug-in.
   auto **entry = *static_cast<VixDiskLibPlugin ***>(::dlsym(handle_, VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME));
   nas_ = reinterpret_cast<VixDiskLibNasPlugin *>(entry[0]);
   if (nas_->diskLibPlugin.Init(IgnoreLog, IgnoreLog, IgnoreLog) != VIX_OK) {
      throw std::runtime_error("the plug-in's Init failed");
   }
}

LoadedPlugin::~LoadedPlugin()
{
   // Done is code of the library, so it has to run before dlclose unmaps it.
   nas_->diskLibPlugin.Done();
   ::dlclose(handle_);
}

VixDiskLibNasPluginSessionID
LoadedPlugin::Start() const
{
   // Local copies, because the parameters take pointers to writable characters.
   std::string type = "NFS", ip = "127.0.0.1", remote = "/vol1", local = local_;
   VixDiskLibNasPluginDataStoreParams ds{&type[0], 3, &ip[0], &remote[0], &local[0]};
   VixDiskLibNasPluginSessionParams params{10000};
   VixDiskLibNasPluginSessionID id = 0;
   if (nas_->StartSession(&ds, &params, &id) != VIX_OK) {
      throw std::runtime_error("StartSession failed");
   }
   return id;
}

void
LoadedPlugin::End(VixDiskLibNasPluginSessionID id) const
{
   nas_->EndSession(id);
}

// Only the common part of the parameters is passed; it points to the common part of the result,
// where the status comes back. Both are locals, so several threads can call this at once.
uint64
LoadedPlugin::Stat(VixDiskLibNasPluginSessionID id, const std::string &hostName) const
{
   VixDiskLibNasPluginStatXResult result{};
   VixDiskLibNasPluginStatXParams params{};
   std::string name = hostName;
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
   params.common.result = &result.common;
   params.fileName = &name[0];
   nas_->ExecPrimitive(id, &params.common);
   if (result.common.status != VIX_OK) {
      throw std::runtime_error("STATX of " + hostName + " failed: " + std::to_string(result.common.status));
   }
   return result.totalBytes;
}

/* ------------------------------------------------------------------ the same round trips, bare */

xdrproc_t
VoidCoder()
{
   // xdr_void encodes and decodes nothing, so a null pointer can go with it as argument or result.
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

void
Call(CLIENT *client, rpcproc_t proc, xdrproc_t args, void *argp, xdrproc_t res, void *resp)
{
   if (clnt_call(client, proc, args, static_cast<caddr_t>(argp), res, static_cast<caddr_t>(resp), kCallTimeout) !=
       RPC_SUCCESS) {
      throw std::runtime_error(clnt_sperror(client, "bare call"));
   }
}

void
UseUnixCredentials(CLIENT *client)
{
   // The old credentials go first, while the client still points to them.
   auth_destroy(client->cl_auth);
   client->cl_auth = authunix_create_default();
}

void
Destroy(CLIENT *client)
{
   // clnt_destroy leaves the credentials alone, so they are freed before it, while the client can
   // still be read.
   auth_destroy(client->cl_auth);
   clnt_destroy(client);
}

/* ------------------------------------------------------------------ measuring */

double
MicrosPerCall(int n, const std::function<void()> &fn)
{
   // A steady clock, which setting the system time does not move. 1000 calls in 25 ms give 25 us;
   // n must not be 0.
   const auto t0 = std::chrono::steady_clock::now();
   for (int i = 0; i < n; i++) {
      fn();
   }
   return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Sorts its own copy, so the caller's figures keep their order. Of 5 figures it takes index 2, of
// 4 also index 2; v must not be empty.
double
MiddleOf(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

Sides
SideBySide(int reps, int calls, int warmUp, const std::function<void()> &a, const std::function<void()> &b)
{
   std::vector<double> as, bs;
   MicrosPerCall(warmUp, a);
   MicrosPerCall(warmUp, b);
   for (int r = 0; r < reps; r++) {
      as.push_back(MicrosPerCall(calls, a));
      bs.push_back(MicrosPerCall(calls, b));
   }
   std::vector<double> ratios;
   ratios.reserve(as.size());
   for (size_t i = 0; i < as.size(); i++) {
      // Pairs blocks that ran one after the other, so a slow spell that covers both largely
      // cancels out.
      ratios.push_back(as[i] / bs[i]);
   }
   return {*std::min_element(as.begin(), as.end()), *std::min_element(bs.begin(), bs.end()), MiddleOf(as), MiddleOf(bs),
           ratios};
}

double
StatsPerSecond(const LoadedPlugin &plugin, int threads, bool sessionEach, double seconds, const std::string &file)
{
   std::vector<VixDiskLibNasPluginSessionID> sessions;
   sessions.reserve(static_cast<size_t>(sessionEach ? threads : 1));
   for (int t = 0; t < (sessionEach ? threads : 1); t++) {
      sessions.push_back(plugin.Start());
   }
   // Sessions are opened before and closed after this, outside the measured time. Thread t uses
   // session t, or all use session 0.
   const double rate = PerSecond(threads, seconds, [&](int t) { plugin.Stat(sessions[sessionEach ? t : 0], file); });
   for (VixDiskLibNasPluginSessionID id : sessions) {
      plugin.End(id);
   }
   return rate;
}

std::string
Fmt(const char *format, double a, double b)
{
   // Longer text is cut to 95 characters. A format with one conversion leaves b unused; each
   // conversion must be for a double.
   char buf[96];
   (void)std::snprintf(buf, sizeof buf, format, a, b);  // a few figures each
   return buf;
}

}  // namespace zandonfs::bench
