#include "rpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "nfs_prot.h"

namespace zandonfs::appliance {

bool_t
XdrNoBody(XDR *, NoBody *)
{
   return TRUE;
}

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kCacheEntries = 4096;
constexpr std::size_t kCacheBytes = 16u << 20;
constexpr std::size_t kCacheShards = 16;
constexpr std::size_t kEntryCost = 160;        // what an entry costs besides its reply, roughly
constexpr std::size_t kKeptReplyLimit = 1024;  // a bigger reply of a repeatable procedure is not kept
constexpr std::size_t kDirectProcs = 64;       // procedures looked up by index rather than through the program

using Bytes = std::vector<char>;

// Procedures whose work has no small bound (a chunk is up to 128 MiB): they
// go to the workers, so that a receiving thread is never held up by one.
bool
RunsLong(std::uint32_t prog, std::uint32_t proc)
{
   return prog == NFS_PROGRAM && (proc == NFSPROC_WRITEZERO || proc == NFSPROC_ZANDOCOPY || proc == NFSPROC_ZANDOCLONE);
}

// Procedures that change nothing: a retransmission of one may simply run
// again, so their big replies (file data, directory listings) are not kept.
bool
Repeatable(std::uint32_t prog, std::uint32_t proc)
{
   return prog == NFS_PROGRAM && (proc == NFSPROC_READ || proc == NFSPROC_READDIR);
}

// ---- a 64-bit digest of a request (xxhash-style: four lanes of
// multiply-rotate rounds, then an avalanche)

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t
Rotl(std::uint64_t x, int r)
{
   return (x << r) | (x >> (64 - r));
}

std::uint64_t
Load64(const unsigned char *p)
{
   std::uint64_t v = 0;
   std::memcpy(&v, p, sizeof v);
   return v;
}

std::uint64_t
MixRound(std::uint64_t acc, std::uint64_t input)
{
   return Rotl(acc + input * kPrime2, 31) * kPrime1;
}

std::uint64_t
MergeLane(std::uint64_t h, std::uint64_t lane)
{
   return (h ^ MixRound(0, lane)) * kPrime1 + kPrime4;
}

std::uint64_t
DigestOf(const unsigned char *p, std::size_t n)
{
   const unsigned char *const end = p + n;
   std::uint64_t h = kPrime5;
   if (n >= 32) {
      std::uint64_t v1 = kPrime1 + kPrime2, v2 = kPrime2, v3 = 0, v4 = 0 - kPrime1;
      for (; end - p >= 32; p += 32) {
         v1 = MixRound(v1, Load64(p));
         v2 = MixRound(v2, Load64(p + 8));
         v3 = MixRound(v3, Load64(p + 16));
         v4 = MixRound(v4, Load64(p + 24));
      }
      h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
      h = MergeLane(MergeLane(MergeLane(MergeLane(h, v1), v2), v3), v4);
   }
   h += n;
   for (; end - p >= 8; p += 8) {
      h = Rotl(h ^ MixRound(0, Load64(p)), 27) * kPrime1 + kPrime4;
   }
   for (; p < end; ++p) {
      h = Rotl(h ^ (*p * kPrime5), 11) * kPrime1;
   }
   h ^= h >> 33;
   h *= kPrime2;
   h ^= h >> 29;
   h *= kPrime3;
   h ^= h >> 32;
   return h;
}

// ---- calls

// One datagram as received: the receiving thread's buffer, or a copy of its
// own for a worker.
struct Datagram {
   const char *data = nullptr;
   std::size_t size = 0;
};

// A retransmission is the same datagram from the same address and port: the
// key holds those, the xid and a digest of everything after the xid (program,
// version, procedure, credentials, arguments), so that another request that
// happens to reuse a port and xid is not taken for one.
struct CacheKey {
   std::uint64_t digest = 0;
   std::uint32_t xid = 0;
   std::uint16_t port = 0;
   std::uint16_t family = 0;
   std::array<unsigned char, 16> address{};

   bool operator==(const CacheKey &o) const
   {
      return digest == o.digest && xid == o.xid && port == o.port && family == o.family && address == o.address;
   }
};

struct CacheKeyHash {
   std::size_t operator()(const CacheKey &k) const
   {
      std::uint64_t a = 0;
      std::memcpy(&a, k.address.data(), sizeof a);
      return static_cast<std::size_t>(k.digest ^ ((std::uint64_t{k.xid} << 16 | k.port) * kPrime1) ^ (a * kPrime3));
   }
};

// What the server knows of a call once its header is decoded.
struct Call {
   sockaddr_storage peer{};
   socklen_t peerLen = 0;
   std::uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
   std::size_t argOffset = 0;
   Caller caller;
   CacheKey key;
};

// A long call on its way to a worker, with a copy of its datagram.
struct QueuedCall {
   Call call;
   Bytes bytes;
};

// The numeric address; an IPv4 one written here (inet_ntop goes through printf).
std::string
HostOf(const sockaddr_storage &peer)
{
   char text[INET6_ADDRSTRLEN] = "";
   if (peer.ss_family == AF_INET) {
      const auto *b = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
      char *p = text;
      for (int i = 0; i < 4; ++i) {
         if (i > 0) {
            *p++ = '.';
         }
         const unsigned v = b[i];
         if (v >= 100) {
            *p++ = static_cast<char>('0' + v / 100);
         }
         if (v >= 10) {
            *p++ = static_cast<char>('0' + v / 10 % 10);
         }
         *p++ = static_cast<char>('0' + v % 10);
      }
      return std::string(text, p);
   }
   if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, text, sizeof text);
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

CacheKey
KeyOf(const sockaddr_storage &peer, std::uint32_t xid, Datagram d)
{
   CacheKey key;
   key.xid = xid;
   key.family = peer.ss_family;
   key.port = PortOf(peer);
   if (peer.ss_family == AF_INET6) {
      std::memcpy(key.address.data(), &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, 16);
   } else {
      std::memcpy(key.address.data(), &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
   }
   key.digest = DigestOf(reinterpret_cast<const unsigned char *>(d.data) + 4, d.size - 4);
   return key;
}

// AUTH_UNIX's body: stamp, machine name (255 bytes at most), uid, gid and up
// to 16 more gids, read in place.
bool
ReadUnixCredentials(const opaque_auth &cred, Caller &caller)
{
   const auto *p = reinterpret_cast<const unsigned char *>(cred.oa_base);
   const std::size_t n = cred.oa_length;
   std::size_t at = 0;
   auto word = [&](std::uint32_t &v) {
      if (n - at < 4) {
         return false;
      }
      v = (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
      at += 4;
      return true;
   };
   std::uint32_t stamp = 0, nameLength = 0, uid = 0, gid = 0, groups = 0;
   if (!word(stamp) || !word(nameLength) || nameLength > 255 || n - at < ((nameLength + 3u) & ~3u)) {
      return false;
   }
   at += (nameLength + 3u) & ~3u;
   if (!word(uid) || !word(gid) || !word(groups) || groups > 16 || n - at < std::size_t{4} * groups) {
      return false;
   }
   caller.uid = uid;
   caller.gid = gid;
   return true;
}

// Credentials: AUTH_NONE, or AUTH_UNIX whose ids go to the journal.
bool
ReadCredentials(const opaque_auth &cred, Caller &caller)
{
   if (cred.oa_flavor == AUTH_NONE) {
      return true;
   }
   return cred.oa_flavor == AUTH_UNIX && ReadUnixCredentials(cred, caller);
}

// The RPC library's reply coder writes into the calling thread's buffer.
class ReplyEncoder {
public:
   ReplyEncoder(std::uint32_t xid, Bytes &out) : out_(out)
   {
      msg_.rm_xid = xid;
      msg_.rm_direction = REPLY;
   }

   // The reply's length; 0 when it does not encode.
   std::size_t Accepted(accept_stat stat, xdrproc_t coder = nullptr, void *where = nullptr, std::uint32_t low = 0,
                        std::uint32_t high = 0)
   {
      msg_.rm_reply.rp_stat = MSG_ACCEPTED;
      msg_.acpted_rply.ar_verf = _null_auth;
      msg_.acpted_rply.ar_stat = stat;
      if (stat == SUCCESS) {
         msg_.acpted_rply.ar_results.where = static_cast<caddr_t>(where);
         msg_.acpted_rply.ar_results.proc = coder;
      } else if (stat == PROG_MISMATCH) {
         msg_.acpted_rply.ar_vers.low = low;
         msg_.acpted_rply.ar_vers.high = high;
      }
      return Encode();
   }

   std::size_t DeniedRpcVersion()
   {
      msg_.rm_reply.rp_stat = MSG_DENIED;
      msg_.rjcted_rply.rj_stat = RPC_MISMATCH;
      msg_.rjcted_rply.rj_vers.low = 2;
      msg_.rjcted_rply.rj_vers.high = 2;
      return Encode();
   }

   std::size_t DeniedAuth(auth_stat why)
   {
      msg_.rm_reply.rp_stat = MSG_DENIED;
      msg_.rjcted_rply.rj_stat = AUTH_ERROR;
      msg_.rjcted_rply.rj_why = why;
      return Encode();
   }

private:
   std::size_t Encode()
   {
      XDR xdrs;
      xdrmem_create(&xdrs, out_.data(), static_cast<u_int>(out_.size()), XDR_ENCODE);
      const bool ok = xdr_replymsg(&xdrs, &msg_);
      const std::size_t length = ok ? xdr_getpos(&xdrs) : 0;
      xdr_destroy(&xdrs);
      return length;
   }

   Bytes &out_;
   rpc_msg msg_{};
};

// Retransmissions: a finished request is answered again from here, one still
// being worked on is dropped.  Bounded in entries and in bytes, oldest
// finished first out; sharded by key so that threads seldom wait for each
// other.
class ReplyCache {
public:
   enum class State {
      New,         // not seen (or seen with a reply not kept): run it
      InProgress,  // still being worked on: drop the retransmission
      Done,        // finished: answer from here (or not at all, when it was dropped)
   };

   struct Seen {
      State state = State::New;
      bool answered = false;  // Done: a reply went out (it is in `reply`)
      std::optional<std::uint32_t> status;
      std::size_t replyLength = 0;
   };

   // Marks a new key in progress.  For a finished one, copies its reply into `reply`.
   Seen begin(const CacheKey &key, Bytes &reply)
   {
      Shard &s = ShardOf(key);
      std::lock_guard<std::mutex> lock(s.mutex);
      auto [it, fresh] = s.entries.try_emplace(key);
      Entry &e = it->second;
      Seen seen;
      if (fresh) {
         return seen;
      }
      if (e.state == State::InProgress) {
         seen.state = State::InProgress;
         return seen;
      }
      if (e.answered && !e.kept) {
         s.Forget(e);  // its reply was not kept: it runs again
         e.state = State::InProgress;
         return seen;
      }
      seen.state = State::Done;
      seen.answered = e.answered;
      seen.status = e.status;
      seen.replyLength = e.reply.size();
      if (!e.reply.empty()) {  // a dropped request kept no reply, and memcpy takes no null source even for 0 bytes
         std::memcpy(reply.data(), e.reply.data(), e.reply.size());
      }
      return seen;
   }

   // `reply` null: the request was dropped on purpose.
   void Finish(const CacheKey &key, const char *reply, std::size_t length, bool keep,
               std::optional<std::uint32_t> status)
   {
      Shard &s = ShardOf(key);
      std::lock_guard<std::mutex> lock(s.mutex);
      Entry &e = s.entries[key];
      e.state = State::Done;
      e.answered = reply != nullptr;
      e.kept = keep;
      e.status = status;
      if (reply && keep) {
         e.reply.assign(reply, reply + length);
      }
      e.cost = kEntryCost + e.reply.size();
      s.bytes += e.cost;
      e.place = s.order.insert(s.order.end(), key);
      while (!s.order.empty() &&
             (s.order.size() > kCacheEntries / kCacheShards || s.bytes > kCacheBytes / kCacheShards)) {
         auto oldest = s.entries.find(s.order.front());
         s.Forget(oldest->second);
         s.entries.erase(oldest);
      }
   }

private:
   struct Entry {
      State state = State::InProgress;
      bool answered = false;
      bool kept = false;
      std::optional<std::uint32_t> status;
      Bytes reply;
      std::size_t cost = 0;
      std::list<CacheKey>::iterator place;  // in the shard's order, once finished
   };

   struct Shard {
      std::mutex mutex;
      std::unordered_map<CacheKey, Entry, CacheKeyHash> entries;
      std::list<CacheKey> order;  // finished entries, oldest first
      std::size_t bytes = 0;      // what the finished entries cost

      void Forget(Entry &e)
      {
         order.erase(e.place);
         bytes -= e.cost;
         e.cost = 0;
         e.reply = Bytes();
      }
   };

   Shard &ShardOf(const CacheKey &key) { return shards_[(key.digest ^ key.xid) % kCacheShards]; }

   std::array<Shard, kCacheShards> shards_;
};

class WorkQueue {
public:
   void Push(QueuedCall call)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         calls_.push_back(std::move(call));
      }
      ready_.notify_one();
   }

   std::optional<QueuedCall> Pop()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopped_ || !calls_.empty(); });
      if (calls_.empty()) {
         return std::nullopt;
      }
      QueuedCall call = std::move(calls_.front());
      calls_.pop_front();
      return call;
   }

   void Stop()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         stopped_ = true;
      }
      ready_.notify_all();
   }

private:
   std::mutex mutex_;
   std::condition_variable ready_;
   std::deque<QueuedCall> calls_;
   bool stopped_ = false;
};

// Argument and result records, every byte zero (the coders allocate into null
// pointers), aligned for the records' words and pointers; small ones in place.
class Record {
public:
   explicit Record(std::size_t size)
   {
      if (size >= sizeof small_) {
         large_.assign(size / sizeof(std::uint64_t) + 1, 0);
      }
   }
   void *get() { return large_.empty() ? static_cast<void *>(small_) : large_.data(); }

private:
   std::uint64_t small_[40] = {};
   std::vector<std::uint64_t> large_;
};

// A program with its procedures at hand by number.
struct ProgramSlot {
   Program *program = nullptr;
   std::array<const Procedure *, kDirectProcs> procs{};
   std::array<std::string, kDirectProcs> faultKeys;

   const Procedure *Proc(std::uint32_t p) const { return p < kDirectProcs ? procs[p] : program->Proc(p); }
   std::string FaultKey(std::uint32_t p) const { return p < kDirectProcs ? faultKeys[p] : program->FaultKey(p); }
};

}  // namespace

class RpcServer::Impl {
public:
   Impl(const std::vector<Program *> &programs, Journal &journal, FaultRules &faults, bool faultRules)
       : journal_(journal), faults_(faults), faultRules_(faultRules)
   {
      for (Program *p : programs) {
         ProgramSlot slot;
         slot.program = p;
         for (std::uint32_t n = 0; n < kDirectProcs; ++n) {
            slot.procs[n] = p->Proc(n);
            slot.faultKeys[n] = slot.procs[n] ? p->FaultKey(n) : std::string();
         }
         programs_.push_back(std::move(slot));
      }
   }

   UniqueFd socket;

   bool Serve(int stopFd, unsigned threads, std::chrono::seconds stopWait)
   {
      std::vector<std::thread> receivers, workers;
      live_ = 2 * threads;
      for (unsigned i = 0; i < threads; ++i) {
         receivers.emplace_back([this] { Run([this] { Receive(); }); });
         workers.emplace_back([this] { Run([this] { Work(); }); });
      }
      WaitForStop(stopFd);
      // No more requests: the receiving threads finish the one each has and
      // stop (a read shutdown wakes them; the receive timeout would too).
      const auto deadline = std::chrono::steady_clock::now() + stopWait;
      stopping_.store(true);
      ::shutdown(socket.get(), SHUT_RD);
      bool finished = WaitLive(threads, deadline);
      // Then the workers finish the long requests taken so far.
      queue_.Stop();
      finished = finished && WaitLive(0, deadline);
      for (auto *group : {&receivers, &workers}) {
         for (auto &t : *group) {
            finished ? t.join() : t.detach();
         }
      }
      return finished;
   }

   unsigned Busy() const { return busy_.load(); }

   // What receive() does with one datagram, the reply kept in `reply` instead of sent.
   void HandleForTest(const char *data, std::size_t size, const sockaddr_storage &peer, socklen_t peerLen, Bytes &reply)
   {
      Bytes out(kMaxDatagram);
      Call call;
      call.peer = peer;
      call.peerLen = peerLen;
      reply.clear();
      capture_ = &reply;
      Admit(call, Datagram{data, std::min(size, kMaxDatagram)}, out);
      capture_ = nullptr;
   }

private:
   std::vector<ProgramSlot> programs_;
   Journal &journal_;
   FaultRules &faults_;
   const bool faultRules_;
   ReplyCache cache_;
   WorkQueue queue_;
   std::atomic<bool> stopping_{false};
   std::atomic<unsigned> busy_{0};  // requests taken and not yet answered
   std::mutex liveMutex_;
   std::condition_variable liveChanged_;
   unsigned live_ = 0;         // threads still serving
   Bytes *capture_ = nullptr;  // handleForTest: where the reply goes instead of the socket

   template <typename F>
   void Run(F body)
   {
      body();
      std::lock_guard<std::mutex> lock(liveMutex_);
      --live_;
      liveChanged_.notify_all();
   }

   bool WaitLive(unsigned left, std::chrono::steady_clock::time_point deadline)
   {
      std::unique_lock<std::mutex> lock(liveMutex_);
      return liveChanged_.wait_until(lock, deadline, [&] { return live_ <= left; });
   }

   static void WaitForStop(int stopFd)
   {
      pollfd p{stopFd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
         if (errno != EINTR) {
            throw std::runtime_error(std::string("poll failed: ") + ErrnoText(errno));
         }
      }
   }

   // Each receiving thread reads the shared socket (the kernel wakes one
   // waiting reader per datagram) and serves what it gets.
   // The datagram and reply buffers are the thread's, from one request to the next.
   void Receive()
   {
      Bytes in(kMaxDatagram);
      Bytes out(kMaxDatagram);
      while (true) {
         Call call;
         call.peerLen = sizeof call.peer;
         ssize_t n =
            ::recvfrom(socket.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&call.peer), &call.peerLen);
         if (stopping_.load()) {
            return;
         }
         if (n >= 0) {
            Admit(call, Datagram{in.data(), static_cast<std::size_t>(n)}, out);
         }
      }
   }

   void Send(const Call &call, const Bytes &reply, std::size_t length)
   {
      if (capture_) {  // handleDatagramForTest: the reply is the caller's
         capture_->assign(reply.data(), reply.data() + length);
         return;
      }
      if (length > 0) {
         ::sendto(socket.get(), reply.data(), length, 0, reinterpret_cast<const sockaddr *>(&call.peer), call.peerLen);
      }
   }

   const ProgramSlot *ProgramOf(std::uint32_t number) const
   {
      for (const ProgramSlot &p : programs_) {
         if (p.program->Number() == number) {
            return &p;
         }
      }
      return nullptr;
   }

   nlohmann::json LineOf(const Call &call, const char *reply) const
   {
      const ProgramSlot *slot = ProgramOf(call.prog);
      nlohmann::json line;
      line["prog"] = slot ? nlohmann::json(slot->program->JournalName()) : nlohmann::json(call.prog);
      const Procedure *entry = slot && call.vers == slot->program->Version() ? slot->Proc(call.proc) : nullptr;
      line["proc"] = entry ? nlohmann::json(entry->name) : nlohmann::json();
      line["procnum"] = call.proc;
      line["vers"] = call.vers;
      line["xid"] = call.xid;
      line["client"] = call.caller.host + ":" + std::to_string(call.caller.port);
      if (call.caller.uid)
         line["uid"] = *call.caller.uid;
      if (call.caller.gid)
         line["gid"] = *call.caller.gid;
      line["status"] = nullptr;
      line["reply"] = reply;
      return line;
   }

   void Answer(const Call &call, const Bytes &reply, std::size_t length, const char *kind)
   {
      if (journal_.Enabled()) {
         journal_.Record(LineOf(call, kind));
      }
      Send(call, reply, length);
   }

   // Decodes the call header and answers at once what needs no work; a new
   // request is served here, or by a worker when it runs long; a
   // retransmission is answered from the cache or dropped.
   void Admit(Call &call, Datagram d, Bytes &out)
   {
      char credBytes[MAX_AUTH_BYTES];
      char verfBytes[MAX_AUTH_BYTES];
      rpc_msg msg{};
      msg.rm_call.cb_cred.oa_base = credBytes;
      msg.rm_call.cb_verf.oa_base = verfBytes;
      XDR xdrs;
      xdrmem_create(&xdrs, const_cast<char *>(d.data), static_cast<u_int>(d.size), XDR_DECODE);
      const bool ok = xdr_callmsg(&xdrs, &msg) && msg.rm_direction == CALL;
      call.argOffset = xdr_getpos(&xdrs);
      xdr_destroy(&xdrs);
      if (!ok) {
         return;  // not a call: nothing to answer
      }
      call.caller.host = HostOf(call.peer);
      call.caller.port = PortOf(call.peer);
      if (call.peer.ss_family == AF_INET) {
         call.caller.address = ntohl(reinterpret_cast<const sockaddr_in &>(call.peer).sin_addr.s_addr);
      }
      call.xid = static_cast<std::uint32_t>(msg.rm_xid);
      call.prog = static_cast<std::uint32_t>(msg.rm_call.cb_prog);
      call.vers = static_cast<std::uint32_t>(msg.rm_call.cb_vers);
      call.proc = static_cast<std::uint32_t>(msg.rm_call.cb_proc);
      ReplyEncoder reply(call.xid, out);
      if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
         return Answer(call, out, reply.DeniedRpcVersion(), "rpc_mismatch");
      }
      if (!ReadCredentials(msg.rm_call.cb_cred, call.caller)) {
         return Answer(call, out, reply.DeniedAuth(AUTH_BADCRED), "auth_error");
      }
      const ProgramSlot *slot = ProgramOf(call.prog);
      if (!slot) {
         return Answer(call, out, reply.Accepted(PROG_UNAVAIL), "prog_unavail");
      }
      const std::uint32_t version = slot->program->Version();
      if (call.vers != version) {
         return Answer(call, out, reply.Accepted(PROG_MISMATCH, nullptr, nullptr, version, version), "prog_mismatch");
      }
      if (!slot->Proc(call.proc)) {
         return Answer(call, out, reply.Accepted(PROC_UNAVAIL), "proc_unavail");
      }
      call.key = KeyOf(call.peer, call.xid, d);
      ReplyCache::Seen seen = cache_.begin(call.key, out);
      if (seen.state == ReplyCache::State::New) {
         ++busy_;
         if (RunsLong(call.prog, call.proc) && !capture_) {
            queue_.Push(QueuedCall{std::move(call), Bytes(d.data, d.data + d.size)});
         } else {
            ServeCall(call, d, out);
         }
         return;
      }
      if (journal_.Enabled()) {
         nlohmann::json line = LineOf(call, seen.state == ReplyCache::State::Done ? "duplicate" : "in_progress");
         if (seen.state == ReplyCache::State::Done) {
            line["status"] = seen.status ? nlohmann::json(*seen.status) : nlohmann::json();
            line["answered"] = seen.answered;
         }
         journal_.Record(line);
      }
      if (seen.state == ReplyCache::State::Done && seen.answered) {
         Send(call, out, seen.replyLength);
      }
   }

   // Runs a new request, caches its reply and sends it.
   void ServeCall(const Call &call, Datagram d, Bytes &out)
   {
      std::optional<std::uint32_t> status;
      std::optional<std::size_t> length = Execute(call, d, out, status);
      // Cached before it leaves, so that a retransmission racing the reply
      // is answered rather than taken for one still in progress.
      const bool keep = !(length && *length > kKeptReplyLimit && Repeatable(call.prog, call.proc));
      cache_.Finish(call.key, length ? out.data() : nullptr, length.value_or(0), keep, status);
      if (length) {
         Send(call, out, *length);
      }
      --busy_;
   }

   void Work()
   {
      Bytes out(kMaxDatagram);
      while (std::optional<QueuedCall> queued = queue_.Pop()) {
         ServeCall(queued->call, Datagram{queued->bytes.data(), queued->bytes.size()}, out);
      }
   }

   // Decodes the arguments, applies the fault rules, runs the procedure and
   // encodes its reply into `out`; the journal line is written before the
   // reply is sent.  No length: the request is dropped.
   std::optional<std::size_t> Execute(const Call &call, Datagram d, Bytes &out, std::optional<std::uint32_t> &status)
   {
      const ProgramSlot &slot = *ProgramOf(call.prog);
      const Procedure &entry = *slot.Proc(call.proc);
      ReplyEncoder encoder(call.xid, out);
      Record args(entry.argSize);
      XDR xdrs;
      xdrmem_create(&xdrs, const_cast<char *>(d.data) + call.argOffset, static_cast<u_int>(d.size - call.argOffset),
                    XDR_DECODE);
      // Through the RPC library, as it calls the result coders: a direct call
      // through xdrproc_t, whose type is not the coder's, is undefined
      // (clang's -fsanitize=function stops there).
      caddr_t where = static_cast<caddr_t>(args.get());
      const bool decoded = xdr_reference(&xdrs, &where, static_cast<u_int>(entry.argSize), entry.args);
      xdr_destroy(&xdrs);
      struct FreeArgs {
         xdrproc_t coder;
         void *args;
         ~FreeArgs() { xdr_free(coder, static_cast<char *>(args)); }
      } freeArgs{entry.args, args.get()};
      const bool journalling = journal_.Enabled();
      if (!decoded) {
         if (journalling) {
            journal_.Record(LineOf(call, "garbage_args"));
         }
         return encoder.Accepted(GARBAGE_ARGS);
      }
      // The description serves the journal and the fault rules only.
      std::optional<ArgsInfo> info;
      if (journalling || faultRules_) {
         entry.describe(args.get(), info.emplace());
      }
      std::optional<FaultAction> fault;
      if (faultRules_) {
         fault = faults_.Apply(slot.FaultKey(call.proc), info->subjects);
      }
      nlohmann::json line;
      if (journalling) {
         line = LineOf(call, "success");
         line["args"] = std::move(info->json);
         if (fault) {
            line["fault"] = fault->rule;
         }
      }
      if (fault && fault->kind == FaultAction::Drop) {
         if (journalling) {
            line["reply"] = "dropped";
            journal_.Record(line);
         }
         return std::nullopt;
      }
      if (fault && fault->kind == FaultAction::Unavailable) {
         if (journalling) {
            line["reply"] = "proc_unavail";
            journal_.Record(line);
         }
         return encoder.Accepted(PROC_UNAVAIL);
      }
      Record result(entry.resultSize);
      Keep keep;
      if (fault) {
         *static_cast<std::uint32_t *>(result.get()) = fault->status;
      } else {
         entry.run(call.caller, args.get(), result.get(), keep);
      }
      if (entry.shape == ResultShape::StatusFirst) {
         status = *static_cast<std::uint32_t *>(result.get());
      }
      std::size_t length = encoder.Accepted(SUCCESS, entry.result, result.get());
      if (length == 0) {
         if (journalling) {
            line["reply"] = "system_err";
         }
         length = encoder.Accepted(SYSTEM_ERR);
      }
      if (journalling) {
         line["status"] = status ? nlohmann::json(*status) : nlohmann::json();
         if (!call.caller.refusal.empty()) {
            line["refused"] = call.caller.refusal;
         }
         journal_.Record(line);
      }
      return length;
   }
};

RpcServer::RpcServer(const Settings &settings, const std::vector<Program *> &programs, Journal &journal,
                     FaultRules &faults)
    : impl_(std::make_unique<Impl>(programs, journal, faults, settings.faultRules)), settings_(settings)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(settings.port);
   if (::inet_pton(AF_INET, settings.bindAddress.c_str(), &addr.sin_addr) != 1) {
      throw std::runtime_error("--bind \"" + settings.bindAddress + "\" is not an IPv4 address");
   }
   impl_->socket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!impl_->socket) {
      throw std::runtime_error(std::string("cannot create a UDP socket: ") + ErrnoText(errno));
   }
   const int fd = impl_->socket.get();
   int size = 4 << 20;
   ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   // A receiving thread looks at the stop flag at least this often, whatever wakes it.
   timeval tick{1, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
   if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      int err = errno;
      throw std::runtime_error(
         "cannot listen on UDP " + settings.bindAddress + ":" + std::to_string(settings.port) +
         (err == EADDRINUSE ? ": the port is already in use by another program" : std::string(": ") + ErrnoText(err)));
   }
   socklen_t len = sizeof addr;
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
   port_ = ntohs(addr.sin_port);
}

RpcServer::~RpcServer() = default;

bool
RpcServer::Serve(int stopFd)
{
   return impl_->Serve(stopFd, settings_.threads, settings_.stopWait);
}

unsigned
RpcServer::Unfinished() const
{
   return impl_->Busy();
}

std::vector<char>
RpcServer::HandleDatagramForTest(const char *data, std::size_t size, const sockaddr_storage &peer, socklen_t peerLen)
{
   Bytes reply;
   impl_->HandleForTest(data, size, peer, peerLen, reply);
   return reply;
}

}  // namespace zandonfs::appliance
