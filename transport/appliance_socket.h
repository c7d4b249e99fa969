/*
 * One UDP socket per appliance address, shared by every client of every
 * session that reaches the appliance (transport.h): many calls in flight,
 * each with its own xid, deadline and resend timer.
 *
 * There is no receiving thread.  The callers that wait take turns reading
 * the socket: one of them at a time (the reader) polls it and hands each
 * reply to the call whose xid it carries, waking that caller; the others
 * sleep on their own condition until their reply is handed to them, their
 * next resend is due or their deadline comes.  When the reader's own call
 * ends, or it leaves the socket to send again, it wakes another waiting
 * caller to take its place.  So the library starts no thread that could
 * outlive it or run while the host unloads it, and a socket costs nothing
 * while no call waits.
 *
 * Replies are matched by xid, from the port the call went to on any address
 * of the appliance; a datagram with any other xid, from any other port or
 * address, or that repeats a reply already handed over, is dropped.  An ICMP
 * error (IP_RECVERR, as the RPC library's UDP client reads it) is handed to
 * the call whose datagram caused it; whether it ends the call is the call's
 * choice.
 */
#ifndef ZANDONFS_APPLIANCE_SOCKET_H
#define ZANDONFS_APPLIANCE_SOCKET_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

#include "round_trips.h"

namespace zando::transport {

/* An address of the appliance, IPv4 or IPv6, with the port where one is meant. */
struct Address {
   struct sockaddr_storage ss;
   socklen_t len;

   static Address Of(const struct sockaddr *sa, socklen_t salen);
   const struct sockaddr *Sa() const { return reinterpret_cast<const struct sockaddr *>(&ss); }
   int Family() const { return ss.ss_family; }
   uint16_t Port() const;
   void SetPort(uint16_t port);
   /* Same family and address, whatever the ports. */
   bool SameHost(const Address &other) const;
   bool SameHostAndPort(const Address &other) const { return SameHost(other) && Port() == other.Port(); }
};

/* What the caller makes of a datagram handed to its call: true when it answers the call, false when undecodable. */
using ReplyCheck = bool (*)(void *context, const char *bytes, size_t len);

/* One call through the socket, as its caller sets it up. */
struct CallParams {
   uint32_t xid;
   Address to;
   bool refusalEnds;       // an ICMP error for the call ends it
   int64_t deadline;       // monotonic microseconds
   int64_t firstInterval;  // before the first resend
   ReplyCheck check;
   void *context;
};

/* How a call ended. */
struct CallResult {
   enum Kind {
      kReplied,      // `check` took a reply
      kTimedOut,     // the deadline came without a reply
      kUndecodable,  // the deadline came with only undecodable replies
      kRefused,      // an ICMP error, errnum
      kSendFailed,   // errnum
      kRecvFailed,   // errnum
   } kind = kTimedOut;
   int errnum = 0;
   int sends = 0;             // transmissions of the request
   int64_t lastInterval = 0;  // the resend interval in force at the end
   int64_t firstSentAt = 0;   // monotonic microseconds
   int64_t endedAt = 0;
};

struct PendingCall;

/* Monotonic microseconds. */
int64_t NowMicros();

class ApplianceSocket {
public:
   /* The shared socket of the appliance at `appliance` (its port aside), made if there is none; null, errno set. */
   static ApplianceSocket *Join(const Address &appliance);
   /* The shared socket of `appliance` if one is open, held; else null. */
   static ApplianceSocket *Find(const Address &appliance);
   /* A socket of its own for the calls of one lookup (rpcbind); null, errno set. */
   static ApplianceSocket *Open(const Address &appliance);

   void Hold();
   /* Lets go of a hold; the last one closes the socket. */
   void Release();

   /* Replies from `address` count as the appliance's. */
   void AddAddress(const Address &address);

   int Fd() const { return fd_; }
   uint32_t NextXid() { return nextXid_.fetch_add(1, std::memory_order_relaxed); }
   RoundTrips &Timers() { return timers_; }

   /* Sends the request, waits, sends it again on its timer, until a reply answers it or the deadline. */
   CallResult Exchange(const CallParams &params, const char *request, size_t len);

   /* Sends the request once and waits for nothing; false with `*errnum` when it cannot. */
   bool SendOnce(const CallParams &params, const char *request, size_t len, int *errnum);

   /*
    * A datagram from `from` arriving while the call `params` waits: the path a
    * received datagram takes (xid, source, handing over, `check`), without
    * the network.  kReplied when it reached the call and answered it.
    */
   CallResult Deliver(const CallParams &params, const void *bytes, size_t len, const Address &from);

   static void *operator new(size_t size) noexcept;
   static void operator delete(void *mem) noexcept;

private:
   explicit ApplianceSocket(const Address &appliance);
   ~ApplianceSocket();
   ApplianceSocket(const ApplianceSocket &) = delete;
   ApplianceSocket &operator=(const ApplianceSocket &) = delete;

   bool OpenDescriptors();
   bool Send(const PendingCall &call, const char *request, size_t len, int *errnum);
   int WaitAsReader(PendingCall &call, int64_t until);
   bool HasAnswer(PendingCall &call);
   void Drain();
   void ReadDatagrams(PendingCall *self);
   void ReadErrors(PendingCall *self);
   void Dispatch(const char *bytes, size_t len, const Address &from, PendingCall *self);
   void Notify(PendingCall &call, PendingCall *self);
   bool FromAppliance(const PendingCall &call, const Address &from) const;
   void Link(PendingCall &call);
   void Unlink(PendingCall &call);
   void PromoteReader(const PendingCall *except);
   void WaitForTurn(PendingCall &call, int64_t until);
   bool TakeReply(PendingCall &call);
   bool Start(PendingCall &call, const char *request, size_t len, int *errnum);
   bool Ended(PendingCall &call, bool undecodable, CallResult *result);

   static constexpr size_t kMaxAddresses = 16;

   Address appliance_;
   int fd_ = -1;
   int wakeFd_ = -1;  // wakes the reader when another thread handed its call something
   int refs_ = 1;     // under the registry's lock
   bool shared_ = false;
   ApplianceSocket *next_ = nullptr;  // the registry's list
   std::atomic<uint32_t> nextXid_;
   RoundTrips timers_;

   pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;      // the calls, the reader's turn, the addresses
   pthread_mutex_t readLock_ = PTHREAD_MUTEX_INITIALIZER;  // reading the socket, and a call's start
   PendingCall *calls_ = nullptr;
   bool readerActive_ = false;
   Address addresses_[kMaxAddresses];
   size_t addressCount_ = 0;
   char *recvBuf_ = nullptr;  // under readLock_
};

}  // namespace zando::transport

#endif
