/*
 * Answers HTTP requests for the counters on one thread of its own. The constructor parses the
 * address, listens and starts Run, which waits on the listener and an eventfd; Answer then reads a
 * request head, builds the whole response and writes it before the next client is accepted.
 * Reading and writing share one deadline, which limits how long a slow client can keep others
 * waiting. The destructor signals the eventfd and joins the thread.
 */
#include "metrics_http.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "metrics.h"
#include "rpc_message.h"

namespace zandonfs::appliance {

namespace {

constexpr std::size_t kMaxRequest = 8192;  // a scraper's GET is a few hundred bytes
constexpr int kBacklog = 16;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it passed.
int
Remaining(Clock::time_point deadline)
{
   const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
   // Truncation makes 0.9 ms read as 0, that is, passed. The result is never negative, which poll
   // would take as waiting forever.
   return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline: false when it passed or the peer is gone.
bool
WaitFor(int fd, short events, Clock::time_point deadline)
{
   // The time left is worked out anew on each turn, so interrupting signals cannot stretch the
   // wait.
   while (true) {
      pollfd p{fd, events, 0};
      const int left = Remaining(deadline);
      const int n = left > 0 ? ::poll(&p, 1, left) : 0;
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A hangup or error alone gives false; a hangup together with readable data gives true, so
      // that data is still read.
      return n > 0 && (p.revents & events) != 0;
   }
}

// The request's head (up to its blank line); empty when it did not come
// whole, within the size bound, before the deadline.
std::string
ReadHead(int client, Clock::time_point deadline)
{
   std::string head;
   char buffer[1024];
   // The deadline covers the whole head, so a client sending one byte at a time gains no extra
   // time.
   while (head.size() < kMaxRequest && WaitFor(client, POLLIN, deadline)) {
      const ssize_t n = ::recv(client, buffer, std::min(sizeof buffer, kMaxRequest - head.size()), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n <= 0) {
         return {};
      }
      head.append(buffer, static_cast<std::size_t>(n));
      // Searches all that has come so far, because the blank line may be split between two reads.
      // Bare newlines are accepted too.
      if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
         return head;
      }
   }
   return {};
}

// Gives up silently on an error or at the deadline; the client can tell a cut response by its
// Content-Length.
void
WriteAll(int client, const std::string &data, Clock::time_point deadline)
{
   std::size_t sent = 0;
   while (sent < data.size() && WaitFor(client, POLLOUT, deadline)) {
      // Without MSG_NOSIGNAL, a client that closed early would raise SIGPIPE, which by default
      // ends the process.
      const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      sent += static_cast<std::size_t>(n);
   }
}

// Content-Length gives the body's size even when the body is withheld, so HEAD reports the same
// length as GET.
std::string
Response(const char *status, const char *type, const std::string &body, bool withBody)
{
   return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
          (withBody ? body : std::string());
}

// Whether the request line asks for the counters: GET (or HEAD) of /metrics.
bool
AsksForMetrics(const std::string &head, bool &headOnly)
{
   const std::string line = head.substr(0, head.find_first_of("\r\n"));
   const std::size_t space = line.find(' ');
   // The test for a missing first space is needed because npos + 1 wraps to 0 and would search
   // from the start again.
   const std::size_t space2 = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
   if (space2 == std::string::npos || line.compare(space2 + 1, 5, "HTTP/") != 0) {
      return false;
   }
   // "GET /metrics?x=1 HTTP/1.1" gives method "GET" and, with the query cut off, target
   // "/metrics".
   const std::string method = line.substr(0, space);
   std::string target = line.substr(space + 1, space2 - space - 1);
   target = target.substr(0, target.find('?'));
   headOnly = method == "HEAD";
   return (method == "GET" || headOnly) && target == "/metrics";
}

// The digit and length checks keep stoul from throwing. Five digits can still exceed the range:
// 70000 returns false with a truncated value in port, so port counts only on true. Port 0 passes.
bool
ParsePort(const std::string &text, std::uint16_t &port)
{
   if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   const unsigned long value = std::stoul(text);
   port = static_cast<std::uint16_t>(value);
   return value <= 65535;
}

std::string
AddressText(const sockaddr_storage &address)
{
   const std::string host = HostOf(address);
   const std::string shown = address.ss_family == AF_INET6 ? "[" + host + "]" : host;
   return shown + ":" + std::to_string(PortOf(address));
}

}  // namespace

// Splits at the last colon, since IPv6 addresses contain colons: "[::1]:9100" gives host "::1" and
// port 9100. Hosts must be numeric; names are not looked up. Sets length to the size of the chosen
// family's structure, which bind needs.
sockaddr_storage
MetricsAddressOf(const std::string &text, socklen_t &length)
{
   const std::string wrong = "--metrics \"" + text + "\" must be ADDR:PORT, [IPV6]:PORT or :PORT (loopback)";
   const std::size_t colon = text.rfind(':');
   std::uint16_t port = 0;
   if (colon == std::string::npos || !ParsePort(text.substr(colon + 1), port)) {
      throw std::runtime_error(wrong);
   }
   std::string host = text.substr(0, colon);
   if (host.empty()) {
      host = "127.0.0.1";
   } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
   }
   sockaddr_storage address{};
   auto &v4 = reinterpret_cast<sockaddr_in &>(address);
   auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
   if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      length = sizeof v4;
   } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      length = sizeof v6;
   } else {
      throw std::runtime_error(wrong);
   }
   return address;
}

// The programs are kept as pointers and read by the serving thread on each scrape, so they must
// outlive this object.
MetricsServer::MetricsServer(const std::string &address, std::vector<const Program *> programs,
                             std::chrono::milliseconds deadline)
    : programs_(std::move(programs)), deadline_(deadline), quit_(::eventfd(0, EFD_CLOEXEC))
{
   socklen_t length = 0;
   sockaddr_storage bound = MetricsAddressOf(address, length);
   listener_.Reset(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
   if (!listener_ || !quit_) {
      throw std::runtime_error(std::string("cannot set up --metrics: ") + ErrnoText(errno));
   }
   // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
   const int on = 1;
   ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
   if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&bound), length) != 0 ||
       ::listen(listener_.get(), kBacklog) != 0) {
      throw std::runtime_error("cannot listen on TCP " + address + " for --metrics: " + ErrnoText(errno));
   }
   ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&bound), &length);
   // Taken from the bound socket, so port 0 is shown as the port the kernel picked.
   listening_ = AddressText(bound);
   // Started last: Run uses the members set above, and a throw before this point leaves no thread
   // to join.
   thread_ = std::thread([this] { Run(); });
}

MetricsServer::~MetricsServer()
{
   // An eventfd takes an 8-byte value. The write must precede the join, or Run would never leave
   // its poll; a client being answered is finished first.
   const std::uint64_t one = 1;
   (void)!::write(quit_.get(), &one, sizeof one);
   thread_.join();
}

void
MetricsServer::Run()
{
   while (true) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
         continue;  // EINTR
      }
      // Checked before the listener, so waiting clients cannot put off the shutdown.
      if (p[1].revents != 0) {
         return;
      }
      // The client is non-blocking so that recv and send cannot wait past the deadline; UniqueFd
      // closes it at the end of each turn.
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client) {
         Answer(client.get());
      }
   }
}

// One request, one response, then the connection is closed.
void
MetricsServer::Answer(int client)
{
   const Clock::time_point deadline = Clock::now() + deadline_;
   const std::string head = ReadHead(client, deadline);
   if (head.empty()) {
      return;  // too slow, too big or gone: nothing is owed
   }
   bool headOnly = false;
   const std::string response =
      AsksForMetrics(head, headOnly)
         ? Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics::Exposition(programs_), !headOnly)
         : Response("404 Not Found", "text/plain; charset=utf-8", "only GET /metrics is served\n", true);
   WriteAll(client, response, deadline);
}

}  // namespace zandonfs::appliance
