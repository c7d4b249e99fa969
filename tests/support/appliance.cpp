/*
 * Runs the appliance binary as a child process for a test and reads back its journal. The
 * constructor makes a temporary base directory, turns the options into a command line and hands it
 * to Start, which forks and waits for the ready line on the child's stdout to learn the port.
 * Restart reuses the stored command line and that port after a Stop. The child's pid is the shared
 * state: above zero it means a process that Stop still has to end and reap. Journal reads begin at
 * an offset that ClearJournal moves forward.
 */
#include "appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zandonfs::test {

namespace {

constexpr int kReadyTimeoutMs = 20000;

std::string
MakeTempBase()
{
   const char *tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing in the tests sets it
   std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zandonfs-appliance-XXXXXX";
   // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the
   // pattern.
   std::vector<char> buffer(pattern.begin(), pattern.end());
   buffer.push_back('\0');
   if (!::mkdtemp(buffer.data())) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): appliances start one at a time, from the thread that owns them
      throw std::runtime_error("cannot create a temporary directory from " + pattern + ": " + std::strerror(errno));
   }
   return buffer.data();
}

// "/vol1" -> "vol1", "/a/b" -> "a_b"
std::string
DirNameOf(const std::string &exportPath)
{
   std::string name;
   for (char c : exportPath) {
      // Leading slashes add nothing because the name is still empty; later ones become
      // underscores.
      if (c == '/') {
         if (!name.empty())
            name += '_';
      } else {
         name += c;
      }
   }
   // The path "/" leaves no characters, and an empty name would make the export the base directory
   // itself, where the journal and state file lie.
   return name.empty() ? "root" : name;
}

// Reads stdout of the child until a full line arrives or the time is up.
std::string
ReadReadyLine(int fd)
{
   std::string text;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
   // The line may come in several pieces, so text is gathered until a newline shows up. The
   // deadline is fixed once, and each poll gets only what is left of it.
   while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from poll, which would make it wait without end.
      if (left.count() <= 0) {
         throw std::runtime_error("the appliance printed no ready line within 20 s");
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR)
         continue;
      // Nothing to read yet: back to the top, where the deadline decides whether to go on.
      if (r <= 0)
         continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
         continue;
      // A read of 0 is end of file: no process holds the write end any more. Start closes the
      // parent's copy before calling this, or a dead child would go unnoticed until the deadline.
      if (n <= 0) {
         throw std::runtime_error("the appliance exited before it was ready (see its message above)");
      }
      text.append(buf, static_cast<std::size_t>(n));
   }
   return text.substr(0, text.find('\n'));
}

int
PortOf(const std::string &line)
{
   const std::string prefix = "zandonfs-appliance: ready";
   // For "zandonfs-appliance: ready, port 40123" this finds the "p" of "port "; five characters
   // further the figures begin, and the result is 40123.
   std::size_t at = line.find("port ");
   if (line.compare(0, prefix.size(), prefix) != 0 || at == std::string::npos) {
      throw std::runtime_error("unexpected first line from the appliance: " + line);
   }
   const char *figures = line.c_str() + at + 5;
   char *end = nullptr;
   long port = std::strtol(figures, &end, 10);
   // end == figures means that no digit was found. A number too big for long comes back as
   // LONG_MAX and fails the range check.
   if (end == figures || port <= 0 || port > 65535) {
      throw std::runtime_error("no port in the first line from the appliance: " + line);
   }
   return static_cast<int>(port);
}

}  // namespace

Appliance::Appliance(ApplianceOptions options)
{
   const char *binary = std::getenv("ZANDONFS_APPLIANCE");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   if (!binary || !*binary) {
      throw std::runtime_error("ZANDONFS_APPLIANCE is not set (CTest sets it to the built appliance)");
   }
   // Made outside the try block: if this throws, there is neither a directory nor a child to clean
   // up.
   base_ = MakeTempBase();
   journalFile_ = base_ + "/journal.jsonl";
   // Port 0 is only the request; the port in use is read from the ready line and kept in port_.
   std::vector<std::string> args = {binary, "--port", "0", "--lazy-clone", options.lazyClone};
   if (options.journal) {
      args.push_back("--journal");
      args.push_back(journalFile_);
   }
   // Clients that are not root cannot bind privileged ports.
   if (::geteuid() != 0) {
      args.push_back("--insecure");
   }
   try {
      for (const std::string &path : options.exports) {
         // A directory given in exportDirs is used as it stands and not created; other exports get
         // a new one below the base.
         auto given = options.exportDirs.find(path);
         std::string dir = given != options.exportDirs.end() ? given->second : base_ + "/" + DirNameOf(path);
         if (given == options.exportDirs.end()) {
            std::filesystem::create_directories(dir);
         }
         dirs_[path] = dir;
         args.push_back("--export");
         args.push_back(path + "=" + dir);  // NOLINT(performance-inefficient-string-concatenation)
      }
      for (const std::string &rule : options.faults) {
         args.push_back("--fault");
         args.push_back(rule);
      }
      if (options.stateFile) {
         stateFile_ = base_ + "/state";
         args.push_back("--state-file");
         args.push_back(stateFile_);
      }
      args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
      Start(args);
   } catch (...) {
      // The destructor does not run for an object whose constructor throws, so child and directory
      // are cleaned up here. The error_code form of remove_all reports a failed removal without
      // throwing, which lets the first exception through.
      Stop();
      std::error_code ec;
      std::filesystem::remove_all(base_, ec);
      throw;
   }
}

void
Appliance::Start(const std::vector<std::string> &args)
{
   args_ = args;
   int out[2];
   // With O_CLOEXEC the child's two pipe descriptors close at execv; the copy dup2 puts on stdout
   // does not carry the flag and stays open.
   if (::pipe2(out, O_CLOEXEC) != 0) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): see makeTempBase
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
   }
   // Built before the fork, so that the child has nothing to allocate before execv. The pointers
   // refer to the strings in args, and the list must end in a null pointer.
   std::vector<char *> argv;
   argv.reserve(args.size() + 1);
   for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   const pid_t parent = ::getpid();
   pid_ = ::fork();
   if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): see makeTempBase
      throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
   }
   if (pid_ == 0) {
      // Dies with the test process however that ends (a failed assertion, an abort), so that no appliance is
      // left holding CTest's output pipe.  The signal comes when the forking thread ends: start appliances on
      // a thread that outlives them.  A parent already gone before the request is seen here.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) {
         ::_exit(127);
      }
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the child of the fork has a single thread
      std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
   }
   ::close(out[1]);
   // On failure only the pipe is closed here. The child may still run and pid_ still names it, so
   // ending it is left to the constructor's handler or, after a Restart, to the destructor.
   try {
      port_ = PortOf(ReadReadyLine(out[0]));
   } catch (...) {
      ::close(out[0]);
      throw;
   }
   ::close(out[0]);
}

void
Appliance::Stop()
{
   // Makes a second Stop harmless, and keeps kill from being called with 0 or -1, which address a
   // process group or every process that may be signalled.
   if (pid_ <= 0) {
      return;
   }
   ::kill(pid_, SIGTERM);
   int status = 0;
   // 200 rounds of 50 ms make the 10 s.
   for (int i = 0; i < 200; ++i) {  // 10 s, then no more patience
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // 0 means the child still runs. An error other than EINTR means there is no child to wait
      // for, so that counts as stopped too.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
         pid_ = -1;
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   // Marks the test as failed but goes on, so that the child is still killed and reaped.
   ADD_FAILURE() << "the appliance did not stop within 10 s of SIGTERM; killing it";
   ::kill(pid_, SIGKILL);
   ::waitpid(pid_, &status, 0);
   pid_ = -1;
}

void
Appliance::Restart(double awaySeconds)
{
   // The stored command line still asks for the port as first given, often 0; the copy gets the
   // port really in use, say "--port 40123", so that clients find the new process there.
   std::vector<std::string> args = args_;
   for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--port") {
         args[i + 1] = std::to_string(port_);
      }
   }
   // Must come before Start: the old process has to give up the port and be reaped before pid_ is
   // overwritten.
   Stop();
   std::this_thread::sleep_for(std::chrono::duration<double>(awaySeconds));
   Start(args);
}

Appliance::~Appliance()
{
   Stop();
   // A destructor must not let an exception out, hence the error_code form.
   std::error_code ec;
   std::filesystem::remove_all(base_, ec);
}

std::string
Appliance::Dir(const std::string &exportPath) const
{
   auto it = dirs_.find(exportPath);
   if (it == dirs_.end()) {
      throw std::runtime_error("the appliance has no export " + exportPath);
   }
   return it->second;
}

std::vector<nlohmann::json>
Appliance::Journal() const
{
   std::vector<nlohmann::json> lines;
   std::ifstream in(journalFile_);
   // Skips what was there at the last ClearJournal. Without a journal file the stream has already
   // failed, the loop does not run and the result is empty.
   in.seekg(journalStart_);
   std::string line;
   while (std::getline(in, line)) {
      if (!line.empty()) {
         lines.push_back(nlohmann::json::parse(line));
      }
   }
   return lines;
}

std::vector<nlohmann::json>
Appliance::Journal(const std::string &proc) const
{
   std::vector<nlohmann::json> all = Journal();
   std::vector<nlohmann::json> some;
   for (auto &line : all) {
      // A line without "proc" yields a null value, which equals no string, so it is left out.
      if (line.value("proc", nlohmann::json()) == proc) {
         some.push_back(std::move(line));
      }
   }
   return some;
}

void
Appliance::ClearJournal()
{
   // Opened at its end, so tellg gives the size. The file itself is left untouched, as the running
   // appliance may still be writing to it; only the starting point for later reads moves.
   std::ifstream in(journalFile_, std::ios::ate);
   journalStart_ = in ? static_cast<long>(in.tellg()) : 0;
}

}  // namespace zandonfs::test
