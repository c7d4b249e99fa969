/*
 * Passes datagrams between RPC clients and two loopback targets, and loses, repeats, delays or
 * adds some as rules ask. The relay's thread polls two front sockets and one upstream socket per
 * client and front; requests go from front to upstream, replies the other way. Both pass through
 * Decide, Record, Inject and Deliver in that order, and a reply gets its program and procedure
 * from the call remembered under the same client and xid. Rules, events and the injected count are
 * shared with the test's threads under one mutex.
 */
#include "udp_relay.h"

#include "reserved_port.h"
#include "test_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zandonfs::test {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// More than the 65507 bytes an IPv4 UDP datagram can carry, so no read is cut short.
constexpr size_t kMaxDatagram = 65536;
constexpr uint32_t kMsgCall = 0;
constexpr uint32_t kMsgReply = 1;
constexpr uint32_t kSystemErr = 5;  // accept_stat SYSTEM_ERR

[[noreturn]] void
Fail(const std::string &what)
{
   // strerror_r (the GNU form, as the plug-in's): the relay's own thread opens sockets too.
   char text[256];
   throw std::runtime_error("udp relay: " + what + ": " + strerror_r(errno, text, sizeof text));
}

sockaddr_in
Loopback(uint16_t port)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return addr;
}

uint16_t
PortOf(int fd)
{
   sockaddr_in addr{};
   socklen_t len = sizeof addr;
   if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      Fail("getsockname");
   }
   return ntohs(addr.sin_port);
}

/* A non-blocking UDP socket bound to a free loopback port. */
/* A socket on a loopback port; `toAppliance`: one the appliance accepts requests from. */
Fd
BoundSocket(bool toAppliance = false)
{
   Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
   if (fd.get() < 0) {
      Fail("socket");
   }
   int size = 4 * static_cast<int>(kMaxDatagram);
   ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   sockaddr_in addr = Loopback(0);
   // Both branches yield true on failure; the comparison with 0 belongs to the plain bind alone.
   if (toAppliance ? !BindLoopbackClient(fd.get())
                   : ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      Fail("bind");
   }
   return fd;
}

// The caller must have checked that 4 * (index + 1) bytes are there; memcpy spares any need for
// alignment.
uint32_t
Word(const Bytes &bytes, size_t index)
{
   uint32_t w = 0;
   std::memcpy(&w, bytes.data() + 4 * index, sizeof w);
   return ntohl(w);
}

void
PutWord(Bytes &bytes, uint32_t w)
{
   w = htonl(w);
   bytes.append(reinterpret_cast<const char *>(&w), sizeof w);
}

/* The RPC header of a datagram, as far as the relay reads it. */
struct Header {
   bool call = false;
   bool reply = false;
   uint32_t xid = 0, program = 0, version = 0, procedure = 0;
};

// Sets neither call nor reply for what it cannot place; the xid is still read when 8 bytes are
// there.
Header
ReadHeader(const Bytes &bytes)
{
   Header h;
   if (bytes.size() < 8) {
      return h;
   }
   h.xid = Word(bytes, 0);
   const uint32_t type = Word(bytes, 1);
   // Word 5 ends at byte 24, hence the size; word 2 is the RPC version, and calls of another
   // version count as unplaced.
   if (type == kMsgCall && bytes.size() >= 24 && Word(bytes, 2) == 2) {
      h.call = true;
      h.program = Word(bytes, 3);
      h.version = Word(bytes, 4);
      h.procedure = Word(bytes, 5);
   } else if (type == kMsgReply) {
      h.reply = true;
   }
   return h;
}

Bytes
JunkBytes(const Junk &junk, uint32_t callXid)
{
   // The complement differs from the call's xid in every bit, so it cannot match that call:
   // 0x00000001 gives 0xFFFFFFFE.
   const uint32_t xid = junk.callXid ? callXid : ~callXid;
   Bytes bytes;
   PutWord(bytes, xid);
   if (junk.kind == Junk::Kind::ErrorReply) {
      PutWord(bytes, kMsgReply);
      PutWord(bytes, 0);  // MSG_ACCEPTED
      PutWord(bytes, 0);  // verifier AUTH_NONE
      PutWord(bytes, 0);  // of no bytes
      PutWord(bytes, kSystemErr);
   } else if (junk.kind == Junk::Kind::Truncated) {
      PutWord(bytes, kMsgReply);
      PutWord(bytes, 0);  // MSG_ACCEPTED
      PutWord(bytes, 0);  // verifier AUTH_NONE
      PutWord(bytes, 0);  // of no bytes
      PutWord(bytes, 0);  // SUCCESS, and no results after it
   } else {
      PutWord(bytes, 0x7A616E64);  // neither CALL nor REPLY
      PutWord(bytes, 0xFFFFFFFF);
      bytes += "\x01\x02\x03";  // and not even whole words
   }
   return bytes;
}

std::string
ClientKey(size_t front, const sockaddr_in &client)
{
   // One byte for the front, four for the address and two for the port: fixed widths, so two
   // clients cannot share a key. With the front in it, one client socket has separate upstreams
   // for the two fronts.
   std::string key(1, static_cast<char>(front));
   key.append(reinterpret_cast<const char *>(&client.sin_addr), sizeof client.sin_addr);
   key.append(reinterpret_cast<const char *>(&client.sin_port), sizeof client.sin_port);
   return key;
}

std::string
CallKey(const std::string &clientKey, uint32_t xid)
{
   return clientKey + std::string(reinterpret_cast<const char *>(&xid), sizeof xid);
}

}  // namespace

/* ------------------------------------------------------------------ rules */

RelayRule
RelayRule::DropRequest(uint32_t program, uint32_t procedure, unsigned nth)
{
   // The other makers start from this rule, directly or through DropReply, and change what
   // differs. count keeps the default of RelayRule.
   RelayRule r;
   r.direction = Direction::Request;
   r.program = program;
   r.procedure = procedure;
   r.first = nth;
   r.action = Action::Drop;
   return r;
}

RelayRule
RelayRule::DropReply(uint32_t program, uint32_t procedure, unsigned nth)
{
   RelayRule r = DropRequest(program, procedure, nth);
   r.direction = Direction::Reply;
   return r;
}

RelayRule
RelayRule::DuplicateReply(uint32_t program, uint32_t procedure, unsigned nth)
{
   RelayRule r = DropReply(program, procedure, nth);
   r.action = Action::Duplicate;
   return r;
}

RelayRule
RelayRule::DelayReply(uint32_t program, uint32_t procedure, std::chrono::milliseconds delay, unsigned nth)
{
   RelayRule r = DropReply(program, procedure, nth);
   r.action = Action::Delay;
   r.delay = delay;
   return r;
}

RelayRule
RelayRule::InjectBeforeRequest(uint32_t program, uint32_t procedure, Junk junk, unsigned nth)
{
   RelayRule r = DropRequest(program, procedure, nth);
   r.action = Action::Inject;
   r.junk = junk;
   return r;
}

const char *
ToString(RelayEvent::Fate fate)
{
   switch (fate) {
   case RelayEvent::Fate::Forwarded:
      return "forwarded";
   case RelayEvent::Fate::Dropped:
      return "dropped";
   case RelayEvent::Fate::Duplicated:
      return "duplicated";
   case RelayEvent::Fate::Delayed:
      return "delayed";
   }
   return "?";
}

/* ------------------------------------------------------------------ the relay */

struct UdpRelay::Impl {
   struct Front {
      Fd fd;
      uint16_t target = 0;
   };
   // One per client and front, so the socket a reply comes in on tells which client it is for.
   struct Upstream {
      Fd fd;  // connected to the front's target
      size_t front = 0;
      sockaddr_in client{};
      std::string key;
   };
   struct Scheduled {
      Clock::time_point due;
      // Not owned: the sockets live until Impl is destroyed, and upstreams are not removed before
      // that.
      int fd;
      std::optional<sockaddr_in> to;  // unset: the socket is connected
      Bytes bytes;
   };
   struct Call {
      uint32_t program, version, procedure;
   };
   struct Rule {
      int id;
      RelayRule rule;
      // Matching datagrams so far, counted also while the rule is not active.
      unsigned seen = 0;
   };
   /* What the rules decided for one datagram. */
   struct Decision {
      bool drop = false;
      bool duplicate = false;
      std::chrono::milliseconds delay{0};
      std::vector<Junk> junk;
   };
   struct Taken {
      uint32_t program, version;
      uint16_t original;
   };

   // Index 0 is NFS, index 1 mount; client keys and Upstream::front hold the same index.
   Front fronts[2];
   Fd other;  // junk from another port
   Fd wake;
   std::map<std::string, Upstream> upstreams;  // by client key
   // Entries stay after a reply, so a second reply to the same call is still recognised.
   std::map<std::string, Call> calls;          // by client key and xid
   std::vector<Scheduled> scheduled;
   std::vector<Taken> taken;
   Clock::time_point started = Clock::now();

   // Guards rules, nextId, events and injected. upstreams, calls and scheduled need no lock, as
   // the relay's thread alone uses them.
   mutable std::mutex mutex;
   std::vector<Rule> rules;
   int nextId = 1;
   std::vector<RelayEvent> events;
   unsigned injected = 0;

   std::atomic<bool> stopping{false};
   std::thread thread;

   void Run();
   void OnRequest(size_t front, const sockaddr_in &client, const Bytes &bytes);
   void OnReply(Upstream &up, const Bytes &bytes);
   Decision Decide(Direction direction, uint32_t program, uint32_t procedure);
   void Record(Direction direction, uint32_t xid, const Call &call, const Decision &d);
   void Inject(const Decision &d, size_t front, const sockaddr_in &client, uint32_t xid);
   void Deliver(const Decision &d, int fd, const std::optional<sockaddr_in> &to, const Bytes &bytes);
   void Send(int fd, const std::optional<sockaddr_in> &to, const Bytes &bytes);
   Upstream *UpstreamOf(size_t front, const sockaddr_in &client);
   void SendDue();
};

void
UdpRelay::Impl::Send(int fd, const std::optional<sockaddr_in> &to, const Bytes &bytes)
{
   if (to) {
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&*to), sizeof *to);
   } else {
      ::send(fd, bytes.data(), bytes.size(), 0);
   }
}

UdpRelay::Impl::Decision
UdpRelay::Impl::Decide(Direction direction, uint32_t program, uint32_t procedure)
{
   Decision d;
   std::lock_guard<std::mutex> lock(mutex);
   for (Rule &r : rules) {
      const RelayRule &rule = r.rule;
      if (rule.direction != direction || rule.program != program || (rule.procedure && *rule.procedure != procedure)) {
         continue;
      }
      r.seen++;
      // A count of 0 means no end. With first = 2 and count = 1 the second match is hit (2 < 3)
      // and the third is not.
      const bool active = r.seen >= rule.first && (rule.count == 0 || r.seen < rule.first + rule.count);
      if (!active) {
         continue;
      }
      switch (rule.action) {
      case RelayRule::Action::Drop:
         d.drop = true;
         break;
      case RelayRule::Action::Duplicate:
         d.duplicate = true;
         break;
      case RelayRule::Action::Delay:
         // Delays add up: rules of 100 ms and 50 ms hold a datagram for 150 ms.
         d.delay += rule.delay;
         break;
      case RelayRule::Action::Inject:
         d.junk.push_back(rule.junk);
         break;
      }
   }
   return d;
}

void
UdpRelay::Impl::Record(Direction direction, uint32_t xid, const Call &call, const Decision &d)
{
   RelayEvent e;
   e.direction = direction;
   e.xid = xid;
   e.program = call.program;
   e.version = call.version;
   e.procedure = call.procedure;
   // One fate is kept when several rules hit: a drop hides the rest, and a duplicate hides a
   // delay.
   e.fate = d.drop                ? RelayEvent::Fate::Dropped
            : d.duplicate         ? RelayEvent::Fate::Duplicated
            : d.delay.count() > 0 ? RelayEvent::Fate::Delayed
                                  : RelayEvent::Fate::Forwarded;
   e.at = Clock::now();
   std::lock_guard<std::mutex> lock(mutex);
   events.push_back(e);
}

void
UdpRelay::Impl::Inject(const Decision &d, size_t front, const sockaddr_in &client, uint32_t xid)
{
   for (const Junk &junk : d.junk) {
      // Junk goes to the client in both cases; from the front it bears the address the client sent
      // its request to, from the other socket a foreign port.
      int fd = junk.from == Junk::From::OtherPort ? other.get() : fronts[front].fd.get();
      Send(fd, client, JunkBytes(junk, xid));
      std::lock_guard<std::mutex> lock(mutex);
      injected++;
   }
}

void
UdpRelay::Impl::Deliver(const Decision &d, int fd, const std::optional<sockaddr_in> &to, const Bytes &bytes)
{
   // Ends only the datagram itself; junk for it has gone out already in Inject.
   if (d.drop) {
      return;
   }
   // A delayed duplicate queues both copies, each with the full delay.
   const int copies = d.duplicate ? 2 : 1;
   for (int i = 0; i < copies; i++) {
      if (d.delay.count() > 0) {
         scheduled.push_back({Clock::now() + d.delay, fd, to, bytes});
      } else {
         Send(fd, to, bytes);
      }
   }
}

UdpRelay::Impl::Upstream *
UdpRelay::Impl::UpstreamOf(size_t front, const sockaddr_in &client)
{
   const std::string key = ClientKey(front, client);
   auto it = upstreams.find(key);
   if (it != upstreams.end()) {
      return &it->second;
   }
   Upstream up;
   up.fd = BoundSocket(true);
   sockaddr_in target = Loopback(fronts[front].target);
   // Once connected, the socket takes in only datagrams from the target, and Send needs no address
   // for it.
   if (::connect(up.fd.get(), reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
      return nullptr;
   }
   up.front = front;
   up.client = client;
   up.key = key;
   // std::map keeps its elements in place, so this pointer outlasts later insertions.
   return &upstreams.emplace(key, std::move(up)).first->second;
}

void
UdpRelay::Impl::OnRequest(size_t front, const sockaddr_in &client, const Bytes &bytes)
{
   Upstream *up = UpstreamOf(front, client);
   if (up == nullptr) {
      return;
   }
   const Header h = ReadHeader(bytes);
   Call call{0, 0, 0};
   if (h.call) {
      call = {h.program, h.version, h.procedure};
      // Bounds the memory; replies to calls forgotten here get program 0 and meet no rule.
      if (calls.size() > 100000) {
         calls.clear();
      }
      calls[CallKey(up->key, h.xid)] = call;
   }
   Decision d = h.call ? Decide(Direction::Request, call.program, call.procedure) : Decision{};
   // Recorded before it is sent, so a test that has the answer in hand finds the request in
   // Events.
   Record(Direction::Request, h.xid, call, d);
   Inject(d, front, client, h.xid);
   Deliver(d, up->fd.get(), std::nullopt, bytes);
}

void
UdpRelay::Impl::OnReply(Upstream &up, const Bytes &bytes)
{
   const Header h = ReadHeader(bytes);
   Call call{0, 0, 0};
   if (h.reply) {
      auto it = calls.find(CallKey(up.key, h.xid));
      if (it != calls.end()) {
         call = it->second;
      }
   }
   // A reply names no program itself, so one without a known call can meet no rule.
   Decision d = call.program != 0 ? Decide(Direction::Reply, call.program, call.procedure) : Decision{};
   Record(Direction::Reply, h.xid, call, d);
   Inject(d, up.front, up.client, h.xid);
   Deliver(d, fronts[up.front].fd.get(), up.client, bytes);
}

void
UdpRelay::Impl::SendDue()
{
   const Clock::time_point now = Clock::now();
   // What is due moves to the front in the order it was queued, so datagrams due in the same round
   // keep that order even if a later one had the shorter delay.
   auto due =
      std::stable_partition(scheduled.begin(), scheduled.end(), [&](const Scheduled &s) { return s.due <= now; });
   for (auto it = scheduled.begin(); it != due; ++it) {
      Send(it->fd, it->to, it->bytes);
   }
   scheduled.erase(scheduled.begin(), due);
}

void
UdpRelay::Impl::Run()
{
   Bytes buffer(kMaxDatagram, '\0');
   std::vector<pollfd> fds;
   std::vector<std::string> keys;  // the upstream of fds[3 + i]
   while (!stopping.load()) {
      fds.clear();
      keys.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      fds.push_back({fronts[0].fd.get(), POLLIN, 0});
      fds.push_back({fronts[1].fd.get(), POLLIN, 0});
      for (auto &[key, up] : upstreams) {
         fds.push_back({up.fd.get(), POLLIN, 0});
         keys.push_back(key);
      }
      int timeout = -1;
      if (!scheduled.empty()) {
         auto next = std::min_element(scheduled.begin(), scheduled.end(),
                                      [](const Scheduled &a, const Scheduled &b) { return a.due < b.due; });
         // The cast drops fractions, so 1 ms is added: with 2.7 ms left poll waits 3 ms and does
         // not wake early and spin. An entry 5 ms overdue gives -4, which becomes 0 below.
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next->due - Clock::now()).count() + 1;
         timeout = static_cast<int>(std::max<long long>(0, left));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      // After a signal revents are still the zeroes set above, so the round only sends what is
      // due.
      if (n < 0 && errno != EINTR) {
         return;
      }
      if (fds[0].revents != 0) {
         uint64_t value = 0;
         // Resets the eventfd counter; otherwise poll would return at once in every later round.
         ssize_t ignored = ::read(wake.get(), &value, sizeof value);
         (void)ignored;
      }
      for (size_t f = 0; f < 2; f++) {
         if ((fds[1 + f].revents & POLLIN) == 0) {
            continue;
         }
         // The sockets do not block, so the loop empties the queue and ends on the error. An empty
         // datagram gives 0 and is passed on.
         while (true) {
            sockaddr_in client{};
            socklen_t len = sizeof client;
            ssize_t got = ::recvfrom(fronts[f].fd.get(), &buffer[0], buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&client), &len);
            if (got < 0) {
               break;
            }
            OnRequest(f, client, buffer.substr(0, static_cast<size_t>(got)));
         }
      }
      // Runs over keys and not upstreams: those added in this round have no entry in fds yet.
      for (size_t i = 0; i < keys.size(); i++) {
         if ((fds[3 + i].revents & POLLIN) == 0) {
            continue;
         }
         Upstream &up = upstreams.at(keys[i]);
         while (true) {
            ssize_t got = ::recv(up.fd.get(), &buffer[0], buffer.size(), 0);
            if (got < 0) {
               break;
            }
            OnReply(up, buffer.substr(0, static_cast<size_t>(got)));
         }
      }
      SendDue();
   }
}

UdpRelay::UdpRelay(uint16_t nfsTarget, uint16_t mountTarget, bool takeOverRegistrations) : impl_(new Impl)
{
   impl_->fronts[0].fd = BoundSocket();
   impl_->fronts[0].target = nfsTarget;
   impl_->fronts[1].fd = BoundSocket();
   impl_->fronts[1].target = mountTarget;
   impl_->other = BoundSocket();
   impl_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
   if (impl_->wake.get() < 0) {
      Fail("eventfd");
   }
   nfsPort_ = PortOf(impl_->fronts[0].fd.get());
   mountPort_ = PortOf(impl_->fronts[1].fd.get());
   otherPort_ = PortOf(impl_->other.get());
   // Starts once sockets and ports are set, and before the registrations, so that a client rpcbind
   // sends here finds the relay already at work.
   impl_->thread = std::thread([this] { impl_->Run(); });
   if (!takeOverRegistrations) {
      return;
   }
   const Impl::Taken programs[] = {{rpc::kNfsProgram, rpc::kNfsVersion, nfsTarget},
                                   {rpc::kMountProgram, rpc::kMountVersion, mountTarget}};
   const uint16_t ports[] = {nfsPort_, mountPort_};
   for (size_t i = 0; i < 2; i++) {
      const Impl::Taken &p = programs[i];
      // pmap_set does not replace a mapping to another port, so the old one has to go first.
      pmap_unset(p.program, p.version);
      if (!pmap_set(p.program, p.version, IPPROTO_UDP, ports[i])) {
         // The destructor does not run when the constructor throws, so the thread must be joined
         // here.
         Shutdown();
         throw std::runtime_error("udp relay: cannot register program " + std::to_string(p.program) +
                                  " with rpcbind on port " + std::to_string(ports[i]));
      }
      impl_->taken.push_back(p);
   }
}

UdpRelay::~UdpRelay()
{
   Shutdown();
}

void
UdpRelay::Shutdown()
{
   // impl_ is empty after the first call, so the destructor may follow an earlier Shutdown.
   if (!impl_) {
      return;
   }
   for (const Impl::Taken &p : impl_->taken) {
      pmap_unset(p.program, p.version);
      pmap_set(p.program, p.version, IPPROTO_UDP, p.original);
   }
   // The flag goes up before the wake-up, so the woken thread sees it. The eventfd stays readable
   // until read, so a write made before the thread reaches poll is not lost.
   impl_->stopping.store(true);
   uint64_t one = 1;
   ssize_t ignored = ::write(impl_->wake.get(), &one, sizeof one);
   (void)ignored;
   if (impl_->thread.joinable()) {
      impl_->thread.join();
   }
   // Comes after the join, since the thread uses the sockets that go with Impl. Sends still
   // scheduled are dropped.
   impl_.reset();
}

// Needs impl_, as do the methods below, so none of them may follow Shutdown. The new rule counts
// matches from now on, and the id returned is the one RemoveRule takes.
int
UdpRelay::AddRule(const RelayRule &rule)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->rules.push_back({impl_->nextId, rule, 0});
   return impl_->nextId++;
}

void
UdpRelay::RemoveRule(int id)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   auto &rules = impl_->rules;
   rules.erase(std::remove_if(rules.begin(), rules.end(), [id](const Impl::Rule &r) { return r.id == id; }),
               rules.end());
}

void
UdpRelay::ClearRules()
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->rules.clear();
}

std::vector<RelayEvent>
UdpRelay::Events() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->events;
}

std::vector<RelayEvent>
UdpRelay::Events(Direction direction, uint32_t program, uint32_t procedure) const
{
   std::vector<RelayEvent> some;
   // Events() takes the lock itself, so the mutex must not be held here: one thread cannot lock a
   // std::mutex twice.
   for (const RelayEvent &e : Events()) {
      if (e.direction == direction && e.program == program && e.procedure == procedure) {
         some.push_back(e);
      }
   }
   return some;
}

void
UdpRelay::ClearEvents()
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->events.clear();
}

unsigned
UdpRelay::Injected() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->injected;
}

std::string
UdpRelay::Dump() const
{
   std::ostringstream out;
   for (const RelayEvent &e : Events()) {
      // Times count from the construction of Impl and are those of arrival, so a delayed datagram
      // shows when it came in.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - impl_->started).count();
      out << "+" << ms << " ms " << (e.direction == Direction::Request ? "request" : "reply") << " prog " << e.program
          << " proc " << e.procedure << " xid 0x" << std::hex << e.xid << std::dec << " " << ToString(e.fate) << "\n";
   }
   return out.str();
}

}  // namespace zandonfs::test
