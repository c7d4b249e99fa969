// A client's address as the access rules compare it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zandonfs::appliance {

// 16 bytes of IPv6, an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d):
// one rule for an IPv4 network then matches its clients whether they come over
// an IPv4 socket or over a dual-stack IPv6 one, where the kernel maps them.
using ClientAddress = std::array<std::uint8_t, 16>;

// An IPv4 address, in host byte order.
inline ClientAddress
Ipv4Client(std::uint32_t address)
{
   ClientAddress a{};
   a[10] = 0xFF;
   a[11] = 0xFF;
   for (int i = 0; i < 4; ++i) {
      a[12 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
   }
   return a;
}

inline bool
IsIpv4Mapped(const ClientAddress &a)
{
   static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
   return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

// The address of a peer; all zero (no rule matches it) for a family other than IPv4 and IPv6.
inline ClientAddress
ClientAddressOf(const sockaddr_storage &peer)
{
   ClientAddress a{};
   if (peer.ss_family == AF_INET) {
      a = Ipv4Client(ntohl(reinterpret_cast<const sockaddr_in &>(peer).sin_addr.s_addr));
   } else if (peer.ss_family == AF_INET6) {
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, a.size());
   }
   return a;
}

}  // namespace zandonfs::appliance
