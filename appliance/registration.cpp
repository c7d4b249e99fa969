/*
 * Registers programs over UDP with this host's rpcbind, for IPv4, IPv6 or both as the served
 * address requires, and withdraws them on destruction. Construction refuses a program whose
 * registered port still answers, replaces a registration that is silent, and undoes its earlier
 * ones when a later one fails. A thread then checks each entry at an interval and registers again
 * what has vanished. Once started, that thread alone uses the entries until the destructor has
 * joined it, so the mutex guards only the stop flag.
 */
#include "registration.h"

#include <arpa/inet.h>
#include <netconfig.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_clnt.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zandonfs::appliance {

namespace {

sockaddr_in
Loopback(std::uint16_t port)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return addr;
}

// The detour through void (*)() is the usual way to convert between unlike function pointer types
// without a compiler warning; the RPC library calls it with its own arguments.
xdrproc_t
XdrVoid()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

// Does a server answer the NULL procedure of the program on this port?
bool
Answers(const Registration::Program &program, std::uint16_t port)
{
   sockaddr_in addr = Loopback(port);
   int sock = RPC_ANYSOCK;
   // The interval for sending again, not the limit: a lost datagram is repeated after a quarter
   // second, within the one second the call below may take.
   timeval wait{0, 250000};
   CLIENT *client = clntudp_create(&addr, program.first, program.second, wait, &sock);
   if (!client) {
      return false;
   }
   timeval timeout{1, 0};
   clnt_stat status = clnt_call(client, NULLPROC, XdrVoid(), nullptr, XdrVoid(), nullptr, timeout);
   clnt_destroy(client);
   // Any other outcome counts as no answer, a version mismatch or an unrelated service on the port
   // included, so RegisterIpv4 treats such a registration as left behind.
   return status == RPC_SUCCESS;
}

// A transport of /etc/netconfig ("udp", "udp6").
class Transport {
public:
   // Null when /etc/netconfig has no such entry, so callers test get() before they use it.
   explicit Transport(const char *netid) : config_(getnetconfigent(netid)) {}
   ~Transport()
   {
      if (config_) {
         freenetconfigent(config_);
      }
   }
   // A copy would free the same netconfig entry twice.
   Transport(const Transport &) = delete;
   Transport &operator=(const Transport &) = delete;
   netconfig *get() const { return config_; }

private:
   netconfig *config_;
};

// Removes the program's registration on one transport only.  The portmapper's
// UNSET would remove every transport's, and so the TCP registrations of an NFS
// server beside us (nfs-ganesha's MOUNT v1 over TCP).  rpcbind lets only the
// registration's owner unset it this way; for another, the portmapper's UNSET.
void
UnsetOn(const char *netid, const Registration::Program &p)
{
   Transport transport(netid);
   if (!transport.get() || !rpcb_unset(p.first, p.second, transport.get())) {
      // The portmapper protocol knows IPv4 only, so there is no such fallback for udp6.
      if (std::strcmp(netid, "udp") == 0) {
         pmap_unset(p.first, p.second);
      }
   }
}

// The port of a universal address, which ends in its two bytes: "::.8.1" is
// port 2049; 0 for none.
std::uint16_t
PortOfUniversal(const std::string &uaddr)
{
   const std::size_t low = uaddr.rfind('.');
   // In "::.8.1" low is index 4 and high index 2, giving 8 << 8 | 1 = 2049. A dot at index 0 is
   // ruled out first, because low - 1 would wrap around and the search would find that same dot
   // again.
   const std::size_t high = low == std::string::npos || low == 0 ? std::string::npos : uaddr.rfind('.', low - 1);
   if (high == std::string::npos) {
      return 0;
   }
   const unsigned long high8 = std::strtoul(uaddr.c_str() + high + 1, nullptr, 10);
   const unsigned long low8 = std::strtoul(uaddr.c_str() + low + 1, nullptr, 10);
   // Each part must fit a byte: "::.300.1" gives 0 rather than a port with bits spilled over.
   return high8 > 255 || low8 > 255 ? 0 : static_cast<std::uint16_t>(high8 << 8 | low8);
}

// The port rpcbind holds for a program on udp6 (0: none), from its list of
// registrations (asked for the address, it would fit it to the asker's
// transport), over its local socket, where rpcb_set registers too.
std::uint16_t
HeldIpv6Port(const Registration::Program &program)
{
   sockaddr_un local{};
   local.sun_family = AF_UNIX;
   // One byte less than the array, which was zeroed above, so the path stays terminated even if it
   // were cut.
   std::strncpy(local.sun_path, _PATH_RPCBINDSOCK, sizeof local.sun_path - 1);
   netbuf where{sizeof local, sizeof local, &local};  // the library copies maxlen bytes into a buffer of len
   const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   CLIENT *client = fd < 0 ? nullptr : clnt_vc_create(fd, &where, RPCBPROG, RPCBVERS, 0, 0);
   if (!client) {
      // With no client made, the socket still belongs to this function.
      if (fd >= 0) {
         ::close(fd);
      }
      return 0;
   }
   // From here the client owns the socket, and clnt_destroy closes it.
   clnt_control(client, CLSET_FD_CLOSE, nullptr);
   rpcblist_ptr list = nullptr;
   timeval timeout{2, 0};
   const clnt_stat status =
      clnt_call(client, RPCBPROC_DUMP, XdrVoid(), nullptr, reinterpret_cast<xdrproc_t>(xdr_rpcblist_ptr),
                reinterpret_cast<char *>(&list), timeout);
   clnt_destroy(client);
   std::uint16_t port = 0;
   // After a failed call the list may be incomplete, so it is not read, only freed below. An
   // address that yields no port does not end the search.
   for (const rp__list *e = status == RPC_SUCCESS ? list : nullptr; e && port == 0; e = e->rpcb_next) {
      const rpcb &m = e->rpcb_map;
      if (m.r_prog == program.first && m.r_vers == program.second && m.r_netid && m.r_addr &&
          std::strcmp(m.r_netid, "udp6") == 0) {
         port = PortOfUniversal(m.r_addr);
      }
   }
   // The decoder allocated the list and its strings; m.r_addr and the others must not be used
   // after this.
   xdr_free(reinterpret_cast<xdrproc_t>(xdr_rpcblist_ptr), reinterpret_cast<char *>(&list));
   return port;
}

// Does a server answer the NULL procedure of the program on this port of ::1?
bool
AnswersIpv6(const Registration::Program &program, netconfig *udp6, std::uint16_t port)
{
   sockaddr_in6 addr{};
   addr.sin6_family = AF_INET6;
   addr.sin6_port = htons(port);
   addr.sin6_addr = in6addr_loopback;
   netbuf where{sizeof addr, sizeof addr, &addr};
   CLIENT *client = clnt_tli_create(RPC_ANYFD, udp6, &where, program.first, program.second, 0, 0);
   if (!client) {
      return false;
   }
   timeval wait{0, 250000};
   // clnt_tli_create takes no retry interval, unlike clntudp_create in Answers, so the same 250 ms
   // is set here.
   clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char *>(&wait));
   timeval timeout{1, 0};
   clnt_stat status = clnt_call(client, NULLPROC, XdrVoid(), nullptr, XdrVoid(), nullptr, timeout);
   clnt_destroy(client);
   return status == RPC_SUCCESS;
}

std::string
Describe(const Registration::Program &p)
{
   return "program " + std::to_string(p.first) + " version " + std::to_string(p.second);
}

// A program over UDP held by another running server.  The usual one is an NFS
// server serving the same exports with its UDP services on: nfs-ganesha
// registers MOUNT v1 over UDP beside v3.
std::runtime_error
HeldByAnother(const Registration::Program &p, const std::string &where)
{
   return std::runtime_error(
      Describe(p) + " is already registered with rpcbind (" + where +
      ") by a running server; stop it first.  If it is an NFS server serving the same exports over NFS v3 or v4 "
      "(nfs-ganesha), keep it off UDP: \"Enable_UDP = false;\" in the NFS_CORE_PARAM block of "
      "/etc/ganesha/ganesha.conf, restart it, then start this appliance (see \"Beside an NFS v3 or v4.1 server\" in "
      "docs/operating.md; the kernel's NFS server: rpc.nfsd and rpc.mountd --no-udp)");
}

}  // namespace

// A constructor that throws gets no destructor call, so what was registered before the failure is
// undone here. The thread starts last: it never meets a half-filled list, and a failure leaves no
// thread to join.
Registration::Registration(const std::vector<Program> &programs, const sockaddr_storage &address)
{
   try {
      RegisterAll(programs, address);
   } catch (...) {
      for (const Entry &e : registered_) {
         Unset(e);
      }
      throw;
   }
   keeper_ = std::thread([this] { KeepRegistered(); });
}

void
Registration::KeepRegistered()
{
   std::unique_lock<std::mutex> lock(mutex_);
   while (!wake_.wait_for(lock, kCheckInterval, [this] { return stopping_; })) {
      // Calls to rpcbind can take seconds. Without the lock the destructor can set the flag
      // meanwhile, though its join still waits for this round to finish.
      lock.unlock();
      for (Entry &e : registered_) {
         Check(e);
      }
      lock.lock();
   }
}

// Compares the port rpcbind holds with ours. Another port means Taken and is left alone; none
// means registering again, which gives Ours or, if refused, Lost. An unreachable rpcbind also
// reads as none, and the set then fails. A Taken entry recovers by itself: once the other server's
// registration is gone, the next round finds none and sets ours.
void
Registration::Check(Entry &e)
{
   const Program &p = e.program;
   sockaddr_in rpcbind = Loopback(PMAPPORT);
   const std::uint16_t held = e.ipv6 ? HeldIpv6Port(p) : pmap_getport(&rpcbind, p.first, p.second, IPPROTO_UDP);
   const char *netid = e.ipv6 ? "udp6" : "udp";
   State now = State::Ours;
   if (held != 0 && held != e.port) {
      now = State::Taken;
   } else if (held == 0) {
      Transport transport(netid);
      // Used for udp6 only; RegisterIpv4 leaves the entry's address unfilled.
      netbuf where{sizeof(sockaddr_in6), sizeof(sockaddr_in6), &e.address};
      const bool set = e.ipv6 ? transport.get() && rpcb_set(p.first, p.second, transport.get(), &where)
                              : pmap_set(p.first, p.second, IPPROTO_UDP, e.port);
      now = set ? State::Ours : State::Lost;
      if (set) {
         std::fprintf(stderr,
                      "zandonfs-appliance: the registration of %s (%s) with rpcbind was gone (an NFS server "
                      "beside this one removes MOUNT v1 when it starts or stops; a restarted rpcbind has none): "
                      "registered again\n",
                      Describe(p).c_str(), netid);
      }
   }
   // Reported on a change of state only, so a registration lost for many rounds gives one message,
   // not one a round.
   if (now != e.state && now == State::Taken) {
      std::fprintf(stderr,
                   "zandonfs-appliance: %s (%s) is now registered with rpcbind by another server (port %u): "
                   "clients asking rpcbind reach that one; stop it, or keep it off UDP, and restart this appliance\n",
                   Describe(p).c_str(), netid, static_cast<unsigned>(held));
   } else if (now != e.state && now == State::Lost) {
      std::fprintf(stderr,
                   "zandonfs-appliance: the registration of %s (%s) is gone and rpcbind refuses it again "
                   "(is rpcbind running?); trying again\n",
                   Describe(p).c_str(), netid);
   }
   e.state = now;
}

// An IPv4 address registers udp alone, a specific IPv6 address such as ::1 udp6 alone, and the
// wildcard :: both, being taken to serve IPv4 clients too. The address is read as IPv6 only after
// its family has been tested.
void
Registration::RegisterAll(const std::vector<Program> &programs, const sockaddr_storage &address)
{
   const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
   const bool ipv6 = address.ss_family == AF_INET6;
   const bool ipv4 = !ipv6 || IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
   for (const Program &p : programs) {
      if (ipv4) {
         RegisterIpv4(p, ipv6 ? ntohs(v6.sin6_port) : ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port));
      }
      if (ipv6) {
         RegisterIpv6(p, address);
      }
   }
}

void
Registration::RegisterIpv4(const Program &p, std::uint16_t port)
{
   sockaddr_in rpcbind = Loopback(PMAPPORT);
   // Zero stands both for no registration and for an rpcbind that cannot be asked; the second case
   // shows when pmap_set fails below.
   u_short held = pmap_getport(&rpcbind, p.first, p.second, IPPROTO_UDP);
   if (held != 0 && Answers(p, held)) {
      throw HeldByAnother(p, "UDP port " + std::to_string(held));
   }
   if (held != 0) {
      UnsetOn("udp", p);  // left behind by a server that is gone
   }
   if (!pmap_set(p.first, p.second, IPPROTO_UDP, port)) {
      throw std::runtime_error("cannot register " + Describe(p) +
                               " with rpcbind (is rpcbind running, and is the registration free?)");
   }
   // Listed only once rpcbind has accepted it, so undoing a failed construction does not touch the
   // registration of the server that caused the refusal.
   Entry e;
   e.program = p;
   e.port = port;
   registered_.push_back(e);
}

void
Registration::RegisterIpv6(const Program &p, const sockaddr_storage &address)
{
   Transport udp6("udp6");
   if (!udp6.get()) {
      throw std::runtime_error("cannot register " + Describe(p) + " with rpcbind over IPv6: no udp6 in /etc/netconfig");
   }
   const std::uint16_t held = HeldIpv6Port(p);
   if (held != 0 && AnswersIpv6(p, udp6.get(), held)) {
      throw HeldByAnother(p, "UDP over IPv6, port " + std::to_string(held));
   }
   if (held != 0) {
      rpcb_unset(p.first, p.second, udp6.get());  // left behind by a server that is gone
   }
   // The length is that of sockaddr_in6, not of the larger storage around it. The cast is needed
   // because a netbuf has no const buffer.
   netbuf where{sizeof(sockaddr_in6), sizeof(sockaddr_in6), const_cast<sockaddr_storage *>(&address)};
   if (!rpcb_set(p.first, p.second, udp6.get(), &where)) {
      throw std::runtime_error("cannot register " + Describe(p) +
                               " with rpcbind over IPv6 (is rpcbind running, and is the registration free?)");
   }
   Entry e;
   e.program = p;
   e.ipv6 = true;
   // Kept whole, not just its port, because Check hands it to rpcb_set again when the registration
   // vanishes.
   e.address = address;
   e.port = ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
   registered_.push_back(e);
}

void
Registration::Unset(const Entry &e)
{
   UnsetOn(e.ipv6 ? "udp6" : "udp", e.program);
}

Registration::~Registration()
{
   {
      // Set under the mutex, so that the thread cannot test the flag, miss the notification and
      // then sleep a full interval.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
   }
   wake_.notify_all();
   // Joined before anything is unset: a round still running could find a registration gone and put
   // it back.
   keeper_.join();
   for (const Entry &e : registered_) {
      Unset(e);
   }
}

}  // namespace zandonfs::appliance
