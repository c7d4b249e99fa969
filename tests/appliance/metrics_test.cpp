// End-to-end tests of --metrics: the counters move by exactly what was sent,
// only GET /metrics is served, and a client that sends nothing holds the
// endpoint only until its deadline, never the requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <sstream>

#include "appliance_env.h"

namespace zandonfs::test {
namespace {

constexpr std::uint16_t kMetricsPort = 9460;  // the test's own network namespace: nothing else listens
constexpr std::uint32_t kMiB = 1 << 20;

// A TCP connection to the metrics endpoint on loopback.
class Connection {
public:
   Connection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
   {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMetricsPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval wait{30, 0};  // longer than the endpoint's own deadline
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
   }
   ~Connection() { ::close(fd_); }
   Connection(const Connection &) = delete;
   Connection &operator=(const Connection &) = delete;

   bool Connected() const { return connected_; }

   // Sends `request` and reads the response until the server closes.
   std::string Exchange(const std::string &request)
   {
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
         return {};
      }
      std::string response;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
         response.append(buffer, static_cast<std::size_t>(n));
      }
      return response;
   }

private:
   int fd_;
   bool connected_ = false;
};

std::string
Get(const std::string &path, const std::string &method = "GET")
{
   Connection c;
   EXPECT_TRUE(c.Connected());
   return c.Exchange(method + " " + path + " HTTP/1.1\r\nHost: host1\r\n\r\n");
}

// The samples of a scrape by series ("name{labels}"), which must be a 200 response.
std::map<std::string, double>
Scrape()
{
   const std::string response = Get("/metrics");
   EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 200);
   std::map<std::string, double> samples;
   const std::size_t body = response.find("\r\n\r\n");
   std::istringstream lines(body == std::string::npos ? "" : response.substr(body + 4));
   std::string line;
   while (std::getline(lines, line)) {
      const std::size_t space = line.rfind(' ');
      if (!line.empty() && line[0] != '#' && space != std::string::npos) {
         samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
      }
   }
   return samples;
}

std::string
Requests(const std::string &program, const std::string &procedure, const std::string &status)
{
   return "zandonfs_requests_total{program=\"" + program + "\",procedure=\"" + procedure + "\",status=\"" + status +
          "\"}";
}

std::string
Labelled(const std::string &name, const std::string &procedure)
{
   return name + "{program=\"nfs\",procedure=\"" + procedure + "\"}";
}

class MetricsTest : public ApplianceTest {
protected:
   void SetUp() override
   {
      ApplianceOptions options = WithExports({"/vol1", "/closed"});
      // ":PORT" is loopback; /closed serves a client that is not this one.
      options.extraArgs = {"--metrics", ":" + std::to_string(kMetricsPort), "--allow", "/closed=192.0.2.1"};
      Start(options);
   }

   void Null(int times)
   {
      for (int i = 0; i < times; ++i) {
         ASSERT_EQ(nfsproc_null_2(nullptr, nullptr, Nfs()), RPC_SUCCESS);
      }
   }
};

TEST_F(MetricsTest, CountersMoveByWhatWasSent)
{
   SparseFile(Local("src"), kMiB, {{0, "head"}});
   SparseFile(Local("dst"), kMiB, {});
   const nfs_fh src = Lookup(Root(), "src").file;
   const nfs_fh dst = Lookup(Root(), "dst").file;
   std::map<std::string, double> before = Scrape();

   Null(3);
   ASSERT_EQ(Offload(Offload::ZeroFill, src, 0, Block(kMiB, 0, "")), NFS_OK);
   ASSERT_EQ(CopyChunk(dst, 0, kMiB, "/vol1/src"), NFS_OK);
   ASSERT_EQ(CopyChunk(dst, 0, kMiB, "/closed/src"), NFSERR_ACCES);  // refused on the way in
   ASSERT_EQ(Offload(Offload::ZeroFill, src, 1, Block(kMiB, 0, "")), NFSERR_FBIG);
   // The same NULL datagram twice: served once, then answered from the duplicate cache.
   RawSocket sock(Server().Port());
   const std::vector<unsigned char> call = CallBytes(0x7171, NFS_PROGRAM, NFS_VERSION, NFSPROC_NULL, {});
   for (int i = 0; i < 2; ++i) {
      sock.Send(call);
      ASSERT_FALSE(sock.Receive(5000).empty());
   }

   std::map<std::string, double> after = Scrape();
   const std::pair<std::string, double> moved[] = {
      {Requests("nfs", "null", "ok"), 4},
      {"zandonfs_request_duration_seconds_count{program=\"nfs\",procedure=\"null\"}", 4},
      {"zandonfs_request_duration_seconds_bucket{program=\"nfs\",procedure=\"null\",le=\"+Inf\"}", 4},
      {"zandonfs_reply_cache_hits_total", 1},
      {"zandonfs_reply_cache_in_progress_drops_total", 0},
      {Requests("nfs", "writezero", "ok"), 1},
      {Requests("nfs", "writezero", "fbig"), 1},
      {Requests("nfs", "copy", "ok"), 1},
      {Requests("nfs", "copy", "acces"), 1},
      {Labelled("zandonfs_refused_requests_total", "copy"), 1},
      {Labelled("zandonfs_refused_requests_total", "writezero"), 0},
      {Labelled("zandonfs_busy_drops_total", "copy"), 0},
      {"zandonfs_offload_bytes_total{operation=\"zeroed\"}", kMiB},
      {"zandonfs_offload_bytes_total{operation=\"copied\"}", kMiB},
      {"zandonfs_offload_bytes_total{operation=\"cloned\"}", 0},
      {Requests("nfs", "getattr", "ok"), 0},
   };
   for (const auto &[series, by] : moved) {
      ASSERT_EQ(after.count(series), 1u) << series << " is missing";
      EXPECT_EQ(after[series] - before[series], by) << series;
   }
}

TEST_F(MetricsTest, OnlyGetOfMetricsIsServed)
{
   const std::pair<std::string, std::string> asked[] = {
      {"GET", "/"}, {"GET", "/metricsx"}, {"GET", "/other/metrics"}, {"POST", "/metrics"}, {"DELETE", "/metrics"},
   };
   for (const auto &[method, path] : asked) {
      EXPECT_EQ(Get(path, method).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << method << " " << path;
   }
   EXPECT_EQ(Get("/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(MetricsTest, SilentOrEndlessClientsAreLetGo)
{
   const double nulls = Scrape()[Requests("nfs", "null", "ok")];
   Connection silent;
   ASSERT_TRUE(silent.Connected());
   Null(3);  // the requests never wait on the endpoint
   // Held until its deadline, then closed without a response.
   EXPECT_EQ(silent.Exchange(""), "");
   Connection endless;
   ASSERT_TRUE(endless.Connected());
   EXPECT_EQ(endless.Exchange("GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(16384, 'a')), "");
   const std::map<std::string, double> after = Scrape();
   EXPECT_EQ(after.at(Requests("nfs", "null", "ok")) - nulls, 3);
}

}  // namespace
}  // namespace zandonfs::test
