/*
 * Gives the tests two ways to talk to the appliance over UDP. RpcClient wraps an RPC library
 * client and owns its credentials, which can be replaced between calls. RawSocket sends and
 * receives plain datagrams from a chosen source address and port, and the byte builders make the
 * RPC messages to send through it. A reply comes back as raw bytes, empty if none arrived, and
 * WordAt picks numbers out of it.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "reserved_port.h"

namespace zandonfs::test {

RpcClient::RpcClient(std::uint32_t program, std::uint32_t version)
{
   client_ = clnt_create("127.0.0.1", program, version, "udp");
   if (!client_) {
      throw std::runtime_error(std::string("clnt_create: ") + clnt_spcreateerror("127.0.0.1"));
   }
   // clnt_create has already installed credentials, and the client does not free them when they
   // are replaced. The default ones carry this process's own user and groups.
   auth_destroy(client_->cl_auth);
   client_->cl_auth = authunix_create_default();
}

void
RpcClient::SetUnixCredentials(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t> &groups)
{
   std::vector<gid_t> list(groups.begin(), groups.end());
   // authunix_create takes a writable char pointer, so a string literal will not do.
   char machine[] = "host1";
   AUTH *auth = authunix_create(machine, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                                static_cast<int>(list.size()), list.empty() ? nullptr : list.data());
   if (!auth) {
      throw std::runtime_error("authunix_create failed");
   }
   // The old credentials are destroyed only after the new ones exist, so a failure above leaves
   // the client usable.
   auth_destroy(client_->cl_auth);
   client_->cl_auth = auth;
}

void
RpcClient::SetNoCredentials()
{
   AUTH *auth = authnone_create();
   if (!auth) {
      throw std::runtime_error("authnone_create failed");
   }
   auth_destroy(client_->cl_auth);
   client_->cl_auth = auth;
}

RpcClient::~RpcClient()
{
   if (client_) {
      // clnt_destroy leaves the credentials alone, and they are reached through the client, so
      // they go first.
      auth_destroy(client_->cl_auth);
      clnt_destroy(client_);
   }
}

RawSocket::RawSocket(int serverPort) : port_(serverPort)
{
   fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (fd_ < 0 || !test::BindLoopbackClient(fd_)) {
      throw std::runtime_error("cannot open a UDP socket");
   }
   EnlargeReceiveBuffer();
}

namespace {

bool
BindSourcePort(int fd, in_addr_t address, int sourcePort)
{
   // The two special values are requests for a kind of port; anything else is taken as the exact
   // port to bind.
   if (sourcePort == kAnyPort || sourcePort == kAnyPrivilegedPort) {
      return test::BindClient(fd, address, sourcePort == kAnyPrivilegedPort);
   }
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = address;
   local.sin_port = htons(static_cast<std::uint16_t>(sourcePort));
   return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

// The same for an IPv6 source.
bool
BindSourcePort6(int fd, const in6_addr &address, int sourcePort)
{
   // Keeps the socket to IPv6, so it does not compete with an IPv4 socket for the same port.
   const int only = 1;
   ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
   sockaddr_in6 local{};
   local.sin6_family = AF_INET6;
   local.sin6_addr = address;
   if (sourcePort != kAnyPrivilegedPort) {
      // Port 0 lets the kernel choose a free one.
      local.sin6_port = htons(static_cast<std::uint16_t>(sourcePort == kAnyPort ? 0 : sourcePort));
      return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
   }
   // Tries 1023 down to 600 and keeps the first free port.
   for (unsigned port = 1023; port >= 600; --port) {
      local.sin6_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
         return true;
      }
      // Only a port in use is worth passing over. Another error, such as a lack of privilege,
      // would recur for each port, so it ends the search with errno intact for the caller's
      // message.
      if (errno != EADDRINUSE) {
         return false;
      }
   }
   return false;
}

// Stores the socket in `fd` even if binding then fails, so the caller has to close it. Returns
// false with errno set.
bool
OpenSource(const std::string &sourceAddress, int sourcePort, int &fd, int &family)
{
   in_addr v4{};
   in6_addr v6{};
   if (::inet_pton(AF_INET, sourceAddress.c_str(), &v4) == 1) {
      family = AF_INET;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      return fd >= 0 && BindSourcePort(fd, v4.s_addr, sourcePort);
   }
   if (::inet_pton(AF_INET6, sourceAddress.c_str(), &v6) == 1) {
      family = AF_INET6;
      fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      return fd >= 0 && BindSourcePort6(fd, v6, sourcePort);
   }
   // inet_pton does not set errno for text that is no address, and the caller reports errno. Host
   // names end here too, as they are not resolved.
   errno = EINVAL;
   return false;
}

}  // namespace

RawSocket::RawSocket(const std::string &sourceAddress, int sourcePort, int serverPort) : port_(serverPort)
{
   if (!OpenSource(sourceAddress, sourcePort, fd_, family_)) {
      // Saved at once, because close and the string building below may change errno.
      const int error = errno;
      if (fd_ >= 0) {
         ::close(fd_);
      }
      const std::string port = sourcePort == kAnyPrivilegedPort ? "a privileged port"
                               : sourcePort == kAnyPort         ? "any port"
                                                                : "port " + std::to_string(sourcePort);
      throw std::runtime_error("cannot open a UDP socket on " + sourceAddress + " with " + port + ": " +
                               std::system_category().message(error));
   }
   EnlargeReceiveBuffer();
}

void
RawSocket::EnlargeReceiveBuffer() const
{
   // Tests send windows of requests without retransmitting: the replies (8 KiB READs among them) must all fit
   // while a loaded machine is slow to read them.  Root may pass the system's limit; otherwise it caps the size.
   const int size = 4 << 20;
   if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   }
}

RawSocket::~RawSocket()
{
   ::close(fd_);
}

void
RawSocket::Send(const std::vector<unsigned char> &datagram) const
{
   // The destination must be of the socket's own family; either way it is this machine's loopback
   // address. A failed send is not reported and shows up as a missing reply.
   if (family_ == AF_INET6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(static_cast<std::uint16_t>(port_));
      to.sin6_addr = in6addr_loopback;
      ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      return;
   }
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_port = htons(static_cast<std::uint16_t>(port_));
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::vector<unsigned char>
RawSocket::Receive(int timeoutMs) const
{
   pollfd p{fd_, POLLIN, 0};
   // A timeout and a failed poll both give an empty result.
   if (::poll(&p, 1, timeoutMs) <= 0) {
      return {};
   }
   // Larger than any UDP payload over IPv4, so a reply is not cut short. An error or an empty
   // datagram also ends up as an empty vector.
   std::vector<unsigned char> buf(65536);
   ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
   buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
   return buf;
}

std::vector<unsigned char>
Exchange(int port, const std::vector<unsigned char> &request, int timeoutMs)
{
   // The socket lasts for this one request and closes on return.
   RawSocket sock(port);
   sock.Send(request);
   return sock.Receive(timeoutMs);
}

std::vector<unsigned char>
CallBytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
          const std::vector<unsigned char> &args)
{
   // The header is ten words, 40 bytes, and `args` follows as it is, so it must already be XDR
   // encoded.
   std::vector<unsigned char> out;
   // xid, CALL, rpcvers 2, prog, vers, proc, cred AUTH_NONE (0, 0), verf AUTH_NONE (0, 0)
   for (std::uint32_t w : {xid, 0u, 2u, prog, vers, proc, 0u, 0u, 0u, 0u}) {
      for (int s = 24; s >= 0; s -= 8)
         out.push_back(static_cast<unsigned char>(w >> s));
   }
   out.insert(out.end(), args.begin(), args.end());
   return out;
}

std::vector<unsigned char>
UnixCallBytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, std::uint32_t uid,
              std::uint32_t gid, const std::vector<unsigned char> &args, const std::vector<std::uint32_t> &groups)
{
   std::vector<unsigned char> out;
   // Appends one word high byte first, as XDR requires.
   auto word = [&out](std::uint32_t w) {
      for (int s = 24; s >= 0; s -= 8)
         out.push_back(static_cast<unsigned char>(w >> s));
   };
   // xid, CALL, rpcvers 2, prog, vers, proc, cred AUTH_UNIX (1, 28 bytes and 4 a group), then after it verf
   // AUTH_NONE (0, 0)
   for (std::uint32_t w : {xid, 0u, 2u, prog, vers, proc, 1u, static_cast<std::uint32_t>(28 + 4 * groups.size())})
      word(w);
   // stamp, machine name "host1" (5 bytes, padded to 8), uid, gid, the groups; the verifier
   word(0);
   // Stamp, name length, padded name, uid, gid and group count take 4 + 4 + 8 + 4 + 4 + 4 = 28
   // bytes, the length declared above; two groups make it 36. A change to the name must change
   // that number as well.
   word(5);
   for (char c : {'h', 'o', 's', 't', '1', '\0', '\0', '\0'})
      out.push_back(static_cast<unsigned char>(c));
   for (std::uint32_t w : {uid, gid, static_cast<std::uint32_t>(groups.size())})
      word(w);
   // The number of groups is not limited here, so a test can go past the 16 the protocol allows.
   for (std::uint32_t g : groups)
      word(g);
   for (std::uint32_t w : {0u, 0u})
      word(w);
   out.insert(out.end(), args.begin(), args.end());
   return out;
}

std::uint32_t
WordAt(const std::vector<unsigned char> &b, std::size_t index)
{
   // `index` counts words, not bytes: index 2 reads bytes 8 to 11.
   std::size_t i = index * 4;
   // An empty result from Receive throws here too, rather than being read past its end.
   if (i + 4 > b.size()) {
      throw std::out_of_range("reply too short");
   }
   // Each byte is widened before the shift, since shifting a promoted byte left by 24 could
   // overflow a signed int.
   return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
}

}  // namespace zandonfs::test
