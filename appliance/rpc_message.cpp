/*
 * Reads peer addresses, credentials and the start of foreign-version calls straight from their
 * bytes, and writes reply headers through the XDR library. Each public ReplyEncoder method fills
 * one form of the reply message and ends in Encode(), which writes from the start of the buffer.
 * One encoder can therefore replace a result that failed to encode with an error reply.
 */
#include "rpc_message.h"

#include <arpa/inet.h>

namespace zandonfs::appliance {

namespace {

// AUTH_UNIX's body: stamp, machine name (255 bytes at most), uid, gid and up
// to 16 more gids, read in place.
bool
ReadUnixCredentials(const opaque_auth &cred, Caller &caller)
{
   const auto *p = reinterpret_cast<const unsigned char *>(cred.oa_base);
   const std::size_t n = cred.oa_length;
   std::size_t at = 0;
   auto word = [&](std::uint32_t &v) {
      // `at` never passes `n`, so the subtraction cannot wrap.
      if (n - at < 4) {
         return false;
      }
      v = (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
      at += 4;
      return true;
   };
   std::uint32_t stamp = 0, nameLength = 0, uid = 0, gid = 0, groups = 0;
   // The name is padded to a multiple of 4: 5 bytes occupy 8. The 255 limit is tested before
   // rounding, since a length near 2^32 would wrap to a small number and pass the size check.
   if (!word(stamp) || !word(nameLength) || nameLength > 255 || n - at < ((nameLength + 3u) & ~3u)) {
      return false;
   }
   at += (nameLength + 3u) & ~3u;
   if (!word(uid) || !word(gid) || !word(groups) || groups > 16 || n - at < std::size_t{4} * groups) {
      return false;
   }
   // Written only once the whole body has been checked, so a refused one leaves `caller` as it
   // was. The group words were counted above, so word() cannot fail in the loop.
   caller.uid = uid;
   caller.gid = gid;
   caller.groups.resize(groups);
   for (std::uint32_t &g : caller.groups) {
      word(g);
   }
   return true;
}

}  // namespace

namespace {

// Written here rather than by inet_ntop, which goes through printf.
std::string
Ipv4Text(const unsigned char *b)
{
   // Holds the longest form, 15 characters. No terminator is written, hence the string built from
   // a pointer range.
   char text[INET_ADDRSTRLEN];
   char *p = text;
   for (int i = 0; i < 4; ++i) {
      if (i > 0) {
         *p++ = '.';
      }
      const unsigned v = b[i];
      if (v >= 100) {
         *p++ = static_cast<char>('0' + v / 100);
      }
      // Tests the whole value, not the tens digit, so that 105 keeps its inner zero while 7 gets
      // no leading one.
      if (v >= 10) {
         *p++ = static_cast<char>('0' + v / 10 % 10);
      }
      *p++ = static_cast<char>('0' + v % 10);
   }
   return std::string(text, p);
}

}  // namespace

// An IPv4 client of a dual-stack socket in its own form, as the access rules see it.
std::string
HostOf(const sockaddr_storage &peer)
{
   if (peer.ss_family == AF_INET) {
      return Ipv4Text(reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr));
   }
   // Stays empty for a family that is neither IPv4 nor IPv6.
   char text[INET6_ADDRSTRLEN] = "";
   if (peer.ss_family == AF_INET6) {
      const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
         return Ipv4Text(reinterpret_cast<const unsigned char *>(&a) + 12);
      }
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
   }
   return text;
}

std::uint16_t
PortOf(const sockaddr_storage &peer)
{
   if (peer.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
   }
   return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
}

bool
ReadCredentials(const opaque_auth &cred, Caller &caller)
{
   // The ids in `caller` are left unset, and any body is ignored.
   if (cred.oa_flavor == AUTH_NONE) {
      return true;
   }
   return cred.oa_flavor == AUTH_UNIX && ReadUnixCredentials(cred, caller);
}

std::optional<std::uint32_t>
OtherRpcVersionCall(const char *data, std::size_t size)
{
   if (size < 12) {
      return std::nullopt;
   }
   const auto *p = reinterpret_cast<const unsigned char *>(data);
   auto word = [p](std::size_t i) {
      return (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
   };
   // A version 2 call that failed to decode for another reason yields nothing here, so it is not
   // answered as a version mismatch.
   if (word(1) != CALL || word(2) == RPC_MSG_VERSION) {
      return std::nullopt;
   }
   return word(0);
}

std::size_t
ReplyEncoder::Accepted(accept_stat stat, xdrproc_t coder, void *where, std::uint32_t low, std::uint32_t high)
{
   msg_.rm_reply.rp_stat = MSG_ACCEPTED;
   msg_.acpted_rply.ar_verf = _null_auth;
   msg_.acpted_rply.ar_stat = stat;
   // Only these two statuses carry data after the status word; for others the coder and the
   // versions are ignored.
   if (stat == SUCCESS) {
      msg_.acpted_rply.ar_results.where = static_cast<caddr_t>(where);
      msg_.acpted_rply.ar_results.proc = coder;
   } else if (stat == PROG_MISMATCH) {
      msg_.acpted_rply.ar_vers.low = low;
      msg_.acpted_rply.ar_vers.high = high;
   }
   return Encode();
}

std::size_t
ReplyEncoder::DeniedRpcVersion()
{
   msg_.rm_reply.rp_stat = MSG_DENIED;
   msg_.rjcted_rply.rj_stat = RPC_MISMATCH;
   msg_.rjcted_rply.rj_vers.low = 2;
   msg_.rjcted_rply.rj_vers.high = 2;
   return Encode();
}

std::size_t
ReplyEncoder::DeniedAuth(auth_stat why)
{
   msg_.rm_reply.rp_stat = MSG_DENIED;
   msg_.rjcted_rply.rj_stat = AUTH_ERROR;
   msg_.rjcted_rply.rj_why = why;
   return Encode();
}

std::size_t
ReplyEncoder::Encode()
{
   XDR xdrs;
   // The limit is the buffer's size, not its capacity, so `out_` must be sized before encoding.
   xdrmem_create(&xdrs, out_.data(), static_cast<u_int>(out_.size()), XDR_ENCODE);
   const bool ok = xdr_replymsg(&xdrs, &msg_);
   // Zero can stand for failure because an encoded reply holds at least its xid. The position is
   // read before the stream is destroyed.
   const std::size_t length = ok ? xdr_getpos(&xdrs) : 0;
   xdr_destroy(&xdrs);
   return length;
}

}  // namespace zandonfs::appliance
