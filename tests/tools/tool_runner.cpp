#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace zandonfs::host::test {

namespace {

struct Pipe {
   int fd[2] = {-1, -1};
   Pipe()
   {
      if (pipe2(fd, O_CLOEXEC) != 0) {
         // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run the tool from their one thread
         throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
      }
   }
   ~Pipe()
   {
      CloseRead();
      CloseWrite();
   }
   void CloseRead()
   {
      if (fd[0] >= 0)
         close(fd[0]);
      fd[0] = -1;
   }
   void CloseWrite()
   {
      if (fd[1] >= 0)
         close(fd[1]);
      fd[1] = -1;
   }
};

bool
ReadSome(int fd, std::string &into)
{
   char buf[4096];
   ssize_t n = read(fd, buf, sizeof buf);
   if (n < 0 && errno == EINTR) {
      return true;
   }
   if (n <= 0) {
      return false;
   }
   into.append(buf, static_cast<size_t>(n));
   return true;
}

/*
 * The tool's clone locks go to the first of /run/lock, $XDG_RUNTIME_DIR and
 * /tmp that it may write; a test's namespace has a /run of its own without
 * /run/lock.  They land in a directory of the test process's own, removed
 * with the process, instead of staying behind in /tmp.
 */
class LockDirectory {
public:
   LockDirectory()
   {
      char path[] = "/tmp/zandonfs-tool-locks-XXXXXX";
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run the tool from their one thread
      if (getenv("XDG_RUNTIME_DIR") != nullptr || mkdtemp(path) == nullptr) {
         return;
      }
      dir_ = path;
      // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the test starts any thread
      (void)setenv("XDG_RUNTIME_DIR", path, 0);
   }
   ~LockDirectory()
   {
      if (dir_.empty()) {
         return;
      }
      if (DIR *d = opendir(dir_.c_str())) {
         // NOLINTNEXTLINE(concurrency-mt-unsafe): at exit, from the one thread
         while (const dirent *e = readdir(d)) {
            (void)unlinkat(dirfd(d), e->d_name, 0);  // "." and ".." are refused, the rest are lock files
         }
         closedir(d);
      }
      (void)rmdir(dir_.c_str());
   }
   LockDirectory(const LockDirectory &) = delete;
   LockDirectory &operator=(const LockDirectory &) = delete;

private:
   std::string dir_;
};

}  // namespace

pid_t
SpawnTool(const std::vector<std::string> &args, int outFd, int errFd)
{
   static const LockDirectory locks;
   std::vector<char *> argv;
   std::string tool = ZANDONFS_HOST_TOOL;
   argv.push_back(&tool[0]);
   std::vector<std::string> copies = args;
   for (auto &a : copies) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
   posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
   pid_t pid = -1;
   int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run the tool from their one thread
      throw std::runtime_error(std::string("cannot run ") + argv[0] + ": " + strerror(rc));
   }
   return pid;
}

int
WaitTool(pid_t pid)
{
   int wstatus = 0;
   while (waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) {
         // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests run the tool from their one thread
         throw std::runtime_error(std::string("waitpid: ") + strerror(errno));
      }
   }
   return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string
ReadAll(int fd)
{
   std::string text;
   while (ReadSome(fd, text)) {
   }
   return text;
}

ToolRun
RunTool(const std::vector<std::string> &args)
{
   Pipe out, err;
   pid_t pid = SpawnTool(args, out.fd[1], err.fd[1]);
   out.CloseWrite();
   err.CloseWrite();
   ToolRun run;
   bool outOpen = true, errOpen = true;
   while (outOpen || errOpen) {
      pollfd fds[2] = {{outOpen ? out.fd[0] : -1, POLLIN, 0}, {errOpen ? err.fd[0] : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
         break;
      }
      if (outOpen && fds[0].revents != 0)
         outOpen = ReadSome(out.fd[0], run.out);
      if (errOpen && fds[1].revents != 0)
         errOpen = ReadSome(err.fd[0], run.err);
   }
   run.status = WaitTool(pid);
   return run;
}

ToolRun
RunToolWithOutputOn(int outFd, const std::vector<std::string> &args)
{
   Pipe err;
   pid_t pid = SpawnTool(args, outFd, err.fd[1]);
   err.CloseWrite();
   ToolRun run;
   run.err = ReadAll(err.fd[0]);
   run.status = WaitTool(pid);
   return run;
}

}  // namespace zandonfs::host::test
