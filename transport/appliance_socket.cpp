/*
 * The shared socket of an appliance and its calls in flight (see
 * appliance_socket.h for the design).
 *
 * Locks: the registry's lock (the list of shared sockets and every socket's
 * hold count) is never held with another.  A socket's readLock_ is held
 * while it is read without waiting, and around a call's drain, entry and
 * first send; its lock_ guards the calls and the reader's turn and is taken
 * inside readLock_, never the other way round, and never across a wait on
 * the network.
 */
#include "appliance_socket.h"
#include "locked.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <rpc/rpc.h>

namespace zando::transport {

int64_t
NowMicros()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* A call waiting on the socket: on its caller's stack from its start to its end. */
struct PendingCall {
   explicit PendingCall(const CallParams &s) : params(s)
   {
      pthread_condattr_t attr;
      pthread_condattr_init(&attr);
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      pthread_cond_init(&wake, &attr);
      pthread_condattr_destroy(&attr);
   }
   ~PendingCall()
   {
      free(reply);
      pthread_cond_destroy(&wake);
   }
   PendingCall(const PendingCall &) = delete;
   PendingCall &operator=(const PendingCall &) = delete;

   const CallParams &params;
   // Under the socket's lock_.
   PendingCall *prev = nullptr;
   PendingCall *next = nullptr;
   pthread_cond_t wake;
   char *reply = nullptr;  // a datagram handed over and not yet taken
   size_t replyLen = 0;
   int icmpErrno = 0;     // the last ICMP error for the call; 0: none
   int pollErrno = 0;     // the reader's poll failed
   bool reading = false;  // the caller is the socket's reader
};

namespace {

constexpr size_t kRecvSize = 65536;  // any datagram, so that an oversized one is read whole and dropped
constexpr int kReadBatch = 64;       // datagrams read in one turn before the reader looks at its own call again

pthread_mutex_t gRegistryLock = PTHREAD_MUTEX_INITIALIZER;
ApplianceSocket *gShared = nullptr;

struct timespec
MonotonicAt(int64_t micros)
{
   struct timespec ts;
   ts.tv_sec = static_cast<time_t>(micros / 1000000);
   ts.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
   return ts;
}

/* Xids that another process, or an earlier socket of this one, is unlikely to have used with the same port. */
uint32_t
FirstXid()
{
   uint32_t xid = 0;
   if (getrandom(&xid, sizeof xid, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof xid)) {
      static std::atomic<uint32_t> counter{0};
      xid = static_cast<uint32_t>(NowMicros()) ^ (static_cast<uint32_t>(getpid()) << 16) ^
            counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
   }
   return xid;
}

/* Errors a send may report for an earlier datagram (an ICMP error the socket holds), or for a path that is down. */
bool
IsNetworkError(int errnum)
{
   switch (errnum) {
   case ECONNREFUSED:
   case EHOSTUNREACH:
   case ENETUNREACH:
   case EHOSTDOWN:
   case ENETDOWN:
   case EPERM:  // a firewall's refusal on the way out
   case EACCES:
      return true;
   default:
      return false;
   }
}

uint32_t
XidOf(const char *bytes)
{
   uint32_t xid;
   memcpy(&xid, bytes, sizeof xid);
   return ntohl(xid);
}

/* The extended error an ICMP message left in a message of the error queue; null when none. */
const struct sock_extended_err *
ExtendedError(struct msghdr &msg)
{
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
         return reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(c));
      }
   }
   return nullptr;
}

}  // namespace

/* ---------------------------------------------------------------------------
 * Addresses.
 */

Address
Address::Of(const struct sockaddr *sa, socklen_t salen)
{
   Address a;
   memset(&a, 0, sizeof a);
   a.len = salen < sizeof a.ss ? salen : static_cast<socklen_t>(sizeof a.ss);
   memcpy(&a.ss, sa, a.len);
   return a;
}

uint16_t
Address::Port() const
{
   if (Family() == AF_INET6) {
      return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_port);
   }
   return ntohs(reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_port);
}

void
Address::SetPort(uint16_t port)
{
   if (Family() == AF_INET6) {
      reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port = htons(port);
   } else {
      reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port = htons(port);
   }
}

bool
Address::SameHost(const Address &other) const
{
   if (Family() != other.Family()) {
      return false;
   }
   if (Family() == AF_INET6) {
      const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
      const auto *b = reinterpret_cast<const struct sockaddr_in6 *>(&other.ss);
      return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
   }
   const auto *a = reinterpret_cast<const struct sockaddr_in *>(&ss);
   const auto *b = reinterpret_cast<const struct sockaddr_in *>(&other.ss);
   return a->sin_addr.s_addr == b->sin_addr.s_addr;
}

/* ---------------------------------------------------------------------------
 * Making, sharing and closing.
 */

void *
ApplianceSocket::operator new(size_t size) noexcept
{
   // The plug-in does without the C++ runtime: the C heap, and null when memory runs out.
   return malloc(size);
}

void
ApplianceSocket::operator delete(void *mem) noexcept
{
   free(mem);
}

ApplianceSocket::ApplianceSocket(const Address &appliance) : appliance_(appliance), nextXid_(FirstXid())
{
   appliance_.SetPort(0);
   memset(addresses_, 0, sizeof addresses_);
   addresses_[0] = appliance_;
   addressCount_ = 1;
}

ApplianceSocket::~ApplianceSocket()
{
   if (fd_ >= 0) {
      close(fd_);
   }
   if (wakeFd_ >= 0) {
      close(wakeFd_);
   }
   free(recvBuf_);
   pthread_mutex_destroy(&lock_);
   pthread_mutex_destroy(&readLock_);
}

bool
ApplianceSocket::OpenDescriptors()
{
   recvBuf_ = static_cast<char *>(malloc(kRecvSize));
   if (recvBuf_ == nullptr) {
      errno = ENOMEM;
      return false;
   }
   fd_ = socket(appliance_.Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
   if (fd_ < 0) {
      return false;
   }
   // As the RPC library's UDP client: ICMP errors reach the unconnected socket through its error queue.
   const int on = 1;
   if (appliance_.Family() == AF_INET6) {
      (void)setsockopt(fd_, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
   } else {
      (void)setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof on);
   }
   if (geteuid() == 0) {
      // As the library's clients: a server may insist on a reserved source port; without one, any port.
      (void)bindresvport(fd_, nullptr);
   }
   wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   return wakeFd_ >= 0;
}

ApplianceSocket *
ApplianceSocket::Open(const Address &appliance)
{
   ApplianceSocket *s = new ApplianceSocket(appliance);
   if (s == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   if (!s->OpenDescriptors()) {
      const int saved = errno;
      delete s;
      errno = saved;
      return nullptr;
   }
   return s;
}

ApplianceSocket *
ApplianceSocket::Find(const Address &appliance)
{
   const Locked registry(gRegistryLock);
   for (ApplianceSocket *s = gShared; s != nullptr; s = s->next_) {
      if (s->appliance_.SameHost(appliance)) {
         s->refs_++;
         return s;
      }
   }
   return nullptr;
}

ApplianceSocket *
ApplianceSocket::Join(const Address &appliance)
{
   ApplianceSocket *found = Find(appliance);
   if (found != nullptr) {
      return found;
   }
   ApplianceSocket *made = Open(appliance);
   if (made == nullptr) {
      return nullptr;
   }
   const Locked registry(gRegistryLock);
   // Another thread may have made one meanwhile: one socket per appliance, so the later one goes.
   for (ApplianceSocket *s = gShared; s != nullptr; s = s->next_) {
      if (s->appliance_.SameHost(appliance)) {
         s->refs_++;
         delete made;
         return s;
      }
   }
   made->shared_ = true;
   made->next_ = gShared;
   gShared = made;
   return made;
}

void
ApplianceSocket::Hold()
{
   const Locked registry(gRegistryLock);
   refs_++;
}

void
ApplianceSocket::Release()
{
   {
      const Locked registry(gRegistryLock);
      if (--refs_ != 0) {
         return;
      }
      for (ApplianceSocket **p = &gShared; shared_ && *p != nullptr; p = &(*p)->next_) {
         if (*p == this) {
            *p = next_;
            break;
         }
      }
   }
   delete this;
}

void
ApplianceSocket::AddAddress(const Address &address)
{
   const Locked locked(lock_);
   for (size_t i = 0; i < addressCount_; i++) {
      if (addresses_[i].SameHost(address)) {
         return;
      }
   }
   if (addressCount_ < kMaxAddresses) {
      addresses_[addressCount_] = address;
      addresses_[addressCount_].SetPort(0);
      addressCount_++;
   }
}

/* ---------------------------------------------------------------------------
 * Sending.
 */

bool
ApplianceSocket::Send(const PendingCall &call, const char *request, size_t len, int *errnum)
{
   const Address &to = call.params.to;
   for (int attempt = 0; attempt < 3; attempt++) {
      if (sendto(fd_, request, len, 0, to.Sa(), to.len) == static_cast<ssize_t>(len)) {
         return true;
      }
      *errnum = errno;
      // An ICMP error the socket holds for an earlier datagram is reported once, on this send: the next one is
      // this datagram's own outcome.
      if (errno != EINTR && !IsNetworkError(errno)) {
         break;
      }
   }
   if (*errnum == EAGAIN || *errnum == EWOULDBLOCK || *errnum == ENOBUFS || *errnum == ENOMEM) {
      return true;  // no room just now: lost like any datagram, the resend tries again
   }
   // Establishment reports the failure as the library does; a call of a primitive rides a dead path out.
   return !call.params.refusalEnds && IsNetworkError(*errnum);
}

bool
ApplianceSocket::SendOnce(const CallParams &params, const char *request, size_t len, int *errnum)
{
   PendingCall call(params);
   return Send(call, request, len, errnum);
}

/* ---------------------------------------------------------------------------
 * Receiving: what the reader, or a call at its start, reads.
 */

bool
ApplianceSocket::FromAppliance(const PendingCall &call, const Address &from) const
{
   if (from.Port() != call.params.to.Port()) {
      return false;
   }
   if (from.SameHost(call.params.to)) {
      return true;
   }
   for (size_t i = 0; i < addressCount_; i++) {
      if (from.SameHost(addresses_[i])) {
         return true;
      }
   }
   return false;
}

void
ApplianceSocket::Notify(PendingCall &call, PendingCall *self)
{
   pthread_cond_signal(&call.wake);
   if (call.reading && &call != self) {
      // The reader waits in poll, not on its condition: it is woken through the socket's event.
      const uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
   }
}

void
ApplianceSocket::Dispatch(const char *bytes, size_t len, const Address &from, PendingCall *self)
{
   if (len < sizeof(uint32_t)) {
      return;
   }
   const uint32_t xid = XidOf(bytes);
   const Locked locked(lock_);
   for (PendingCall *c = calls_; c != nullptr; c = c->next) {
      // One from elsewhere is no reply, whatever its xid.
      if (c->params.xid != xid || !FromAppliance(*c, from)) {
         continue;
      }
      // A repeat of a reply the call has not taken yet is dropped.
      if (c->reply != nullptr) {
         return;
      }
      c->reply = static_cast<char *>(malloc(len));
      if (c->reply == nullptr) {
         return;  // lost like any datagram
      }
      memcpy(c->reply, bytes, len);
      c->replyLen = len;
      Notify(*c, self);
      return;
   }
}

void
ApplianceSocket::ReadDatagrams(PendingCall *self)
{
   for (int i = 0; i < kReadBatch; i++) {
      Address from;
      memset(&from, 0, sizeof from);
      struct iovec iov = {recvBuf_, kRecvSize};
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_name = &from.ss;
      msg.msg_namelen = sizeof from.ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
         if (errno == EINTR || IsNetworkError(errno)) {
            continue;  // an ICMP error the socket holds, reported once: its record is in the error queue
         }
         return;
      }
      from.len = msg.msg_namelen;
      if ((msg.msg_flags & MSG_TRUNC) == 0) {
         Dispatch(recvBuf_, static_cast<size_t>(n), from, self);
      }
      // The reader goes back to its caller with its reply; what follows is the next reader's to read.
      if (self != nullptr && HasAnswer(*self)) {
         return;
      }
   }
}

void
ApplianceSocket::ReadErrors(PendingCall *self)
{
   for (int i = 0; i < kReadBatch; i++) {
      char payload[64];  // the start of the datagram the error is about: its xid
      char control[512];
      Address to;
      memset(&to, 0, sizeof to);
      struct iovec iov = {payload, sizeof payload};
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_name = &to.ss;
      msg.msg_namelen = sizeof to.ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
         return;
      }
      to.len = msg.msg_namelen;
      const struct sock_extended_err *e = ExtendedError(msg);
      if (e == nullptr || e->ee_errno == 0) {
         continue;
      }
      const bool knownXid = n >= static_cast<ssize_t>(sizeof(uint32_t));
      const uint32_t xid = knownXid ? XidOf(payload) : 0;
      const Locked locked(lock_);
      for (PendingCall *c = calls_; c != nullptr; c = c->next) {
         if ((!knownXid || c->params.xid == xid) && c->params.to.SameHostAndPort(to)) {
            c->icmpErrno = static_cast<int>(e->ee_errno);
            Notify(*c, self);
         }
      }
   }
}

void
ApplianceSocket::Drain()
{
   ReadErrors(nullptr);
   ReadDatagrams(nullptr);
}

/* Whether the call has something to end its wait: a reply, or an ICMP error that ends it. */
bool
ApplianceSocket::HasAnswer(PendingCall &call)
{
   const Locked locked(lock_);
   return call.reply != nullptr || (call.params.refusalEnds && call.icmpErrno != 0);
}

/* Polls the socket for the call's reply until `until`; 0, or the errno of a poll that failed. */
int
ApplianceSocket::WaitAsReader(PendingCall &call, int64_t until)
{
   struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
   for (;;) {
      const int64_t left = until - NowMicros();
      if (left <= 0) {
         return 0;
      }
      const int ready = poll(fds, 2, static_cast<int>((left + 999) / 1000));
      if (ready < 0 && errno != EINTR) {
         return errno;
      }
      if (ready <= 0) {
         continue;
      }
      if (fds[1].revents != 0) {
         uint64_t count;
         (void)!read(wakeFd_, &count, sizeof count);
      }
      if (fds[0].revents != 0) {
         const Locked reading(readLock_);
         ReadErrors(&call);
         ReadDatagrams(&call);
      }
      if (HasAnswer(call)) {
         return 0;
      }
   }
}

/* ---------------------------------------------------------------------------
 * Calls.
 */

void
ApplianceSocket::Link(PendingCall &call)
{
   call.next = calls_;
   if (calls_ != nullptr) {
      calls_->prev = &call;
   }
   calls_ = &call;
}

void
ApplianceSocket::Unlink(PendingCall &call)
{
   if (call.prev != nullptr) {
      call.prev->next = call.next;
   } else if (calls_ == &call) {
      calls_ = call.next;
   }
   if (call.next != nullptr) {
      call.next->prev = call.prev;
   }
   call.prev = call.next = nullptr;
}

/* With no reader, one waiting call other than `except` is woken to become it. */
void
ApplianceSocket::PromoteReader(const PendingCall *except)
{
   if (readerActive_) {
      return;
   }
   for (PendingCall *c = calls_; c != nullptr; c = c->next) {
      if (c != except) {
         pthread_cond_signal(&c->wake);
         return;
      }
   }
}

/* Waits (lock_ held) until `until` or a change: as the reader when there is none, else on the call's condition. */
void
ApplianceSocket::WaitForTurn(PendingCall &call, int64_t until)
{
   if (readerActive_) {
      const struct timespec at = MonotonicAt(until);
      pthread_cond_timedwait(&call.wake, &lock_, &at);
      return;
   }
   readerActive_ = true;
   call.reading = true;
   pthread_mutex_unlock(&lock_);
   const int failed = WaitAsReader(call, until);
   pthread_mutex_lock(&lock_);
   call.reading = false;
   readerActive_ = false;
   // Another caller reads while this one decodes, sends again or leaves.
   PromoteReader(&call);
   call.pollErrno = failed;
}

/* Hands the call's reply to its check (lock_ held, released meanwhile); true when it answers the call. */
bool
ApplianceSocket::TakeReply(PendingCall &call)
{
   char *bytes = call.reply;
   const size_t len = call.replyLen;
   call.reply = nullptr;
   pthread_mutex_unlock(&lock_);
   const bool answered = call.params.check(call.params.context, bytes, len);
   free(bytes);
   pthread_mutex_lock(&lock_);
   return answered;
}

/*
 * The call's entry and first send.  Nothing that came before the request
 * can be its reply (a late reply to an earlier call, a datagram carrying the
 * xid the call is about to send): what is queued is read first and goes to
 * the calls it answers.
 */
bool
ApplianceSocket::Start(PendingCall &call, const char *request, size_t len, int *errnum)
{
   const Locked reading(readLock_);
   Drain();
   {
      const Locked locked(lock_);
      Link(call);
   }
   if (Send(call, request, len, errnum)) {
      return true;
   }
   const Locked locked(lock_);
   Unlink(call);
   PromoteReader(nullptr);
   return false;
}

/* Whether the call is over (lock_ held): its outcome in `result`. */
bool
ApplianceSocket::Ended(PendingCall &call, bool undecodable, CallResult *result)
{
   if (call.params.refusalEnds && call.icmpErrno != 0) {
      result->kind = CallResult::kRefused;
      result->errnum = call.icmpErrno;
   } else if (call.pollErrno != 0) {
      result->kind = CallResult::kRecvFailed;
      result->errnum = call.pollErrno;
   } else if (NowMicros() >= call.params.deadline) {
      result->kind = undecodable ? CallResult::kUndecodable : CallResult::kTimedOut;
   } else {
      return false;
   }
   return true;
}

CallResult
ApplianceSocket::Exchange(const CallParams &params, const char *request, size_t len)
{
   PendingCall call(params);
   CallResult result;
   result.firstSentAt = NowMicros();
   result.lastInterval = params.firstInterval;
   if (!Start(call, request, len, &result.errnum)) {
      result.kind = CallResult::kSendFailed;
      result.endedAt = NowMicros();
      return result;
   }
   result.sends = 1;
   int64_t resendAt = result.firstSentAt + params.firstInterval;
   bool undecodable = false;
   pthread_mutex_lock(&lock_);
   for (;;) {
      if (call.reply != nullptr) {
         if (TakeReply(call)) {
            result.kind = CallResult::kReplied;
            break;
         }
         undecodable = true;  // the call waits for a good one
         continue;
      }
      if (Ended(call, undecodable, &result)) {
         break;
      }
      const int64_t now = NowMicros();
      if (now < resendAt) {
         WaitForTurn(call, resendAt < params.deadline ? resendAt : params.deadline);
         continue;
      }
      pthread_mutex_unlock(&lock_);
      const bool sent = Send(call, request, len, &result.errnum);
      pthread_mutex_lock(&lock_);
      if (!sent) {
         result.kind = CallResult::kSendFailed;
         break;
      }
      result.sends++;
      result.lastInterval = NextInterval(result.lastInterval);
      resendAt = now + result.lastInterval;
   }
   result.endedAt = NowMicros();
   Unlink(call);
   PromoteReader(nullptr);
   pthread_mutex_unlock(&lock_);
   return result;
}

CallResult
ApplianceSocket::Deliver(const CallParams &params, const void *bytes, size_t len, const Address &from)
{
   PendingCall call(params);
   CallResult result;
   {
      const Locked locked(lock_);
      Link(call);
   }
   if (len <= kRecvSize) {
      Dispatch(static_cast<const char *>(bytes), len, from, &call);
   }
   pthread_mutex_lock(&lock_);
   if (call.reply != nullptr) {
      result.kind = TakeReply(call) ? CallResult::kReplied : CallResult::kUndecodable;
   }
   Unlink(call);
   pthread_mutex_unlock(&lock_);
   return result;
}

}  // namespace zando::transport
