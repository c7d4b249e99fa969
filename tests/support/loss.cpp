#include "loss.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zandonfs::test {

namespace {

const char kTable[] = "zandonfs_loss";
const char kBlockTable[] = "zandonfs_blocked_port";

struct Outcome {
   int status = -1;  // the exit code, -1 when it could not run or was killed
   std::string output;
};

/* Runs nft with `args`, its output and errors captured. */
Outcome
Nft(const std::vector<std::string> &args)
{
   int out[2];
   if (::pipe2(out, O_CLOEXEC) != 0) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the rule is made and removed from the one thread that owns it
      return {-1, std::string("pipe: ") + std::strerror(errno)};
   }
   std::vector<std::string> all = {"nft"};
   all.insert(all.end(), args.begin(), args.end());
   std::vector<char *> argv;
   argv.reserve(all.size() + 1);
   for (std::string &a : all) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   pid_t pid = ::fork();
   if (pid < 0) {
      ::close(out[0]);
      ::close(out[1]);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): see the pipe above
      return {-1, std::string("fork: ") + std::strerror(errno)};
   }
   if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
   }
   ::close(out[1]);
   Outcome o;
   char buf[512];
   ssize_t n;
   while ((n = ::read(out[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         break;
      }
      o.output.append(buf, static_cast<size_t>(n));
   }
   ::close(out[0]);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return o;
}

std::string
Describe(const std::vector<std::string> &args, const Outcome &o)
{
   std::string text = "nft";
   for (const std::string &a : args) {
      text += " " + a;
   }
   return text + " failed (exit " + std::to_string(o.status) + "): " + o.output;
}

void
Must(const std::vector<std::string> &args)
{
   Outcome o = Nft(args);
   if (o.status != 0) {
      throw std::runtime_error(Describe(args, o));
   }
}

}  // namespace

std::string
LossUnavailable()
{
   const char *isolated = std::getenv("ZANDONFS_ISOLATED");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   if (isolated == nullptr || std::string(isolated) != "1") {
      return "random loss is made only in a network namespace of the test's own: run the test through "
             "tests/support/isolate.sh as root (ZANDONFS_ISOLATED is not 1 here)";
   }
   Outcome o = Nft({"--version"});
   if (o.status != 0) {
      return "nft (nftables) cannot run here (" + o.output + "); tests/install-deps.sh installs it";
   }
   return "";
}

RandomLoss::RandomLoss(unsigned percent)
{
   const std::string why = LossUnavailable();
   if (!why.empty()) {
      throw std::runtime_error(why);
   }
   if (percent > 100) {
      throw std::runtime_error("a loss of " + std::to_string(percent) + " % is no share of the datagrams");
   }
   Nft({"delete", "table", "inet", kTable});  // left behind by an earlier one, if any
   Must({"add", "table", "inet", kTable});
   Must({"add", "chain", "inet", kTable, "input", "{ type filter hook input priority 0; policy accept; }"});
   // rpcbind's datagrams pass first, by rules of their own: nft (1.0.6) merges "udp sport != 111 udp dport != 111"
   // into one comparison of both ports together, which lets through only datagrams from port 111 to port 111.
   Must({"add", "rule", "inet", kTable, "input", "udp", "sport", "111", "accept"});
   Must({"add", "rule", "inet", kTable, "input", "udp", "dport", "111", "accept"});
   Must({"add", "rule", "inet", kTable, "input", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
         std::to_string(percent), "counter", "drop"});
}

RandomLoss::~RandomLoss()
{
   Nft({"delete", "table", "inet", kTable});
}

BlockedPort::BlockedPort(uint16_t port, Mode mode)
{
   const std::string why = LossUnavailable();
   if (!why.empty()) {
      throw std::runtime_error(why);
   }
   Nft({"delete", "table", "inet", kBlockTable});  // left behind by an earlier one, if any
   Must({"add", "table", "inet", kBlockTable});
   Must({"add", "chain", "inet", kBlockTable, "input", "{ type filter hook input priority 0; policy accept; }"});
   std::vector<std::string> rule = {"add", "rule", "inet", kBlockTable, "input", "udp", "dport", std::to_string(port)};
   if (mode == Drop) {
      rule.emplace_back("drop");
   } else {
      rule.insert(rule.end(), {"reject", "with", "icmp", "type", "port-unreachable"});
   }
   Must(rule);
}

BlockedPort::~BlockedPort()
{
   Nft({"delete", "table", "inet", kBlockTable});
}

uint64_t
RandomLoss::Dropped() const
{
   Outcome o = Nft({"list", "table", "inet", kTable});
   const std::string key = "counter packets ";
   size_t at = o.output.find(key);
   if (o.status != 0 || at == std::string::npos) {
      throw std::runtime_error(Describe({"list", "table", "inet", kTable}, o));
   }
   return std::strtoull(o.output.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace zandonfs::test
