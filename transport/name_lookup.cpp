/* Name resolution within a deadline (see name_lookup.h). */
#include "name_lookup.h"

#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "client_handle.h"
#include "transport.h"

namespace zando::transport {
namespace {

/* One name looked up on its thread; owned by its caller, or once abandoned by the list of abandoned lookups. */
struct Lookup {
   // Set by pthread_create in StartThread, so only a lookup whose thread did start may be joined.
   pthread_t thread;
   pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
   // Left without an initializer because NewLookup must set it up with a clock of its own
   // choosing.
   pthread_cond_t finishedCond;
   bool finished = false;  // under lock
   int rc = EAI_FAIL;
   struct addrinfo *result = nullptr;
   Lookup *next = nullptr;  // in gAbandoned
   char *name = nullptr;
};

// Guards gAbandoned and the `next` links of the lookups on it. LookUpName lets go of a lookup's
// own lock before it takes this one, so it never holds both.
pthread_mutex_t gAbandonedLock = PTHREAD_MUTEX_INITIALIZER;
Lookup *gAbandoned = nullptr;

struct addrinfo
Hints(int flags)
{
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   hints.ai_protocol = IPPROTO_UDP;
   hints.ai_flags = flags;
   return hints;
}

// Adds the IPv4 and IPv6 entries in resolver order and passes over a host already in the list, so
// a host given twice takes one slot. Entries beyond kMax (16) are dropped, and a null `res` adds
// nothing.
void
Collect(const struct addrinfo *res, AddressList *out)
{
   for (const struct addrinfo *ai = res; ai != nullptr && out->count < AddressList::kMax; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
         continue;
      }
      const Address a = Address::Of(ai->ai_addr, ai->ai_addrlen);
      bool seen = false;
      for (size_t i = 0; i < out->count; i++) {
         seen = seen || out->at[i].SameHost(a);
      }
      if (!seen) {
         out->at[out->count++] = a;
      }
   }
}

// The lookup's thread must have been joined or never started: until the join, LookupThread may
// still be using the lock destroyed here. The destructor is called by hand because the memory came
// from malloc.
void
FreeLookup(Lookup *l)
{
   if (l->result != nullptr) {
      freeaddrinfo(l->result);
   }
   pthread_cond_destroy(&l->finishedCond);
   pthread_mutex_destroy(&l->lock);
   free(l->name);
   l->~Lookup();
   free(l);
}

Lookup *
NewLookup(const char *host)
{
   void *mem = malloc(sizeof(Lookup));
   if (mem == nullptr) {
      return nullptr;
   }
   Lookup *l = new (mem) Lookup();
   pthread_condattr_t attr;
   pthread_condattr_init(&attr);
   // pthread_cond_timedwait reads its absolute time on this clock. On the default, CLOCK_REALTIME,
   // a monotonic deadline would normally lie far in the past and the wait would end at once.
   pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
   pthread_cond_init(&l->finishedCond, &attr);
   pthread_condattr_destroy(&attr);
   l->name = strdup(host);
   if (l->name == nullptr) {
      FreeLookup(l);
      return nullptr;
   }
   return l;
}

void *
LookupThread(void *arg)
{
   Lookup *l = static_cast<Lookup *>(arg);
   const struct addrinfo hints = Hints(0);
   struct addrinfo *res = nullptr;
   // Runs without the lock, so the caller can wait on the condition and give up while the resolver
   // is still blocked.
   const int rc = getaddrinfo(l->name, nullptr, &hints, &res);
   pthread_mutex_lock(&l->lock);
   l->rc = rc;
   l->result = res;
   l->finished = true;
   pthread_cond_signal(&l->finishedCond);
   pthread_mutex_unlock(&l->lock);
   return nullptr;
}

/* Abandoned lookups whose threads have ended: joined and released. */
void
ReapAbandoned()
{
   pthread_mutex_lock(&gAbandonedLock);
   for (Lookup **p = &gAbandoned; *p != nullptr;) {
      Lookup *l = *p;
      // pthread_tryjoin_np does not block: a thread still running makes it fail, and its lookup
      // stays on the list for a later pass.
      if (pthread_tryjoin_np(l->thread, nullptr) == 0) {
         *p = l->next;
         FreeLookup(l);
      } else {
         p = &l->next;
      }
   }
   pthread_mutex_unlock(&gAbandonedLock);
}

/* Starts the lookup's thread with every signal blocked: the host's handlers run on its own threads. */
bool
StartThread(Lookup *l)
{
   sigset_t all;
   sigset_t saved;
   sigfillset(&all);
   // A new thread inherits its creator's signal mask, so the signals are blocked before
   // pthread_create and the caller's mask is put back whether or not it succeeded.
   pthread_sigmask(SIG_SETMASK, &all, &saved);
   const int rc = pthread_create(&l->thread, nullptr, LookupThread, l);
   pthread_sigmask(SIG_SETMASK, &saved, nullptr);
   return rc == 0;
}

/* The addresses of a name, looked up on a thread waited for until `deadline`. */
bool
LookUpName(const char *host, int64_t deadline, AddressList *out)
{
   ReapAbandoned();
   Lookup *l = NewLookup(host);
   if (l == nullptr) {
      out->resolverError = EAI_MEMORY;
      return false;
   }
   if (!StartThread(l)) {
      LookupThread(l);  // no thread to be had: the lookup as the library makes it, on the caller's own
      const bool found = l->rc == 0;
      out->resolverError = l->rc;
      Collect(l->result, out);
      FreeLookup(l);
      return found;
   }
   pthread_mutex_lock(&l->lock);
   // Looping covers wake-ups without a result. A deadline already past skips the wait, and an
   // unfinished lookup is then abandoned at once.
   while (!l->finished && NowMicros() < deadline) {
      struct timespec at;
      // Splits microseconds into seconds and nanoseconds: a deadline of 12345678 becomes 12 s and
      // 345678000 ns.
      at.tv_sec = static_cast<time_t>(deadline / 1000000);
      at.tv_nsec = static_cast<long>((deadline % 1000000) * 1000);
      pthread_cond_timedwait(&l->finishedCond, &l->lock, &at);
   }
   const bool finished = l->finished;
   pthread_mutex_unlock(&l->lock);
   if (!finished) {
      // The list owns the lookup from here. Once the lock is released another thread may join and
      // free it, so `l` must not be touched again.
      pthread_mutex_lock(&gAbandonedLock);
      l->next = gAbandoned;
      gAbandoned = l;
      pthread_mutex_unlock(&gAbandonedLock);
      out->timedOut = true;
      return false;
   }
   // `finished` is set shortly before the thread ends; the join makes sure it has left the lock
   // before FreeLookup destroys it.
   pthread_join(l->thread, nullptr);
   const bool found = l->rc == 0;
   out->resolverError = l->rc;
   Collect(l->result, out);
   FreeLookup(l);
   return found;
}

}  // namespace

bool
ResolveWithin(const char *host, int64_t deadline, AddressList *out)
{
   out->count = 0;
   out->resolverError = 0;
   out->timedOut = false;
   // With AI_NUMERICHOST getaddrinfo only parses the text and asks no name service, so it can run
   // on the caller's thread. EAI_NONAME then means the text is no numeric address and sends it on
   // to LookUpName; another error ends the resolution.
   const struct addrinfo hints = Hints(AI_NUMERICHOST);
   struct addrinfo *res = nullptr;
   const int rc = getaddrinfo(host, nullptr, &hints, &res);
   if (rc == 0) {
      Collect(res, out);
      freeaddrinfo(res);
   } else if (rc != EAI_NONAME) {
      out->resolverError = rc;
   } else if (!LookUpName(host, deadline, out)) {
      out->count = 0;
   }
   // The count decides, not the resolver's code: a lookup that succeeded but gave no usable
   // address fails as well.
   if (out->count == 0) {
      SetCreateError(RPC_UNKNOWNHOST, 0);
      return false;
   }
   return true;
}

void
WaitForLookups()
{
   pthread_mutex_lock(&gAbandonedLock);
   while (gAbandoned != nullptr) {
      Lookup *l = gAbandoned;
      gAbandoned = l->next;
      // Blocks until the resolver returns, however long that takes, with the list locked
      // throughout.
      pthread_join(l->thread, nullptr);
      FreeLookup(l);
   }
   pthread_mutex_unlock(&gAbandonedLock);
}

}  // namespace zando::transport
