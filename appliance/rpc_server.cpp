#include "rpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "metrics.h"
#include "reply_cache.h"
#include "rpc_message.h"
#include "xdr_args.h"

namespace zandonfs::appliance {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kKeptReplyLimit = 1024;  // a bigger reply of a repeatable procedure is not kept
constexpr std::uint32_t kRefusedName = 13;     // NFSERR_ACCES, and EACCES in MOUNT's fhstatus
// Long requests waiting or running: a few per worker, whoever sends them.
constexpr std::size_t kLongLimit = 256;
// Requests that search an export for a file, waiting or running: a client's
// few at most, so that one naming handle after unknown handle holds up only
// its own requests, never a receiving thread or every worker.
constexpr std::size_t kSearchLimit = 256;
constexpr std::size_t kSearchesPerClient = 2;

// ---- calls

// One datagram as received, in the receiving thread's buffer.
struct Datagram {
   const char *data = nullptr;
   std::size_t size = 0;
};

// What the server knows of a call once its header is decoded, and once it is
// admitted, its program and procedure.
struct Call {
   int socket = -1;  // the one it came in on, which answers it: the client sees the address and port it asked
   sockaddr_storage peer{};
   socklen_t peerLen = 0;
   std::uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
   std::size_t argOffset = 0;
   Caller caller;
   CacheKey key;
   const Program *program = nullptr;
   const Procedure *entry = nullptr;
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

// A request's decoded arguments, released with their coder whatever became
// of the request.  All a worker needs of the datagram: a queued request holds
// no more than its arguments, whatever size its datagram had.
class Args {
public:
   explicit Args(const Procedure &entry) : record_(entry.argSize), entry_(entry) {}
   ~Args() { xdr_free(entry_.args, static_cast<char *>(record_.get())); }
   Args(const Args &) = delete;
   Args &operator=(const Args &) = delete;

   void *get() { return record_.get(); }

   // Through the RPC library, as it calls the result coders: a direct call
   // through xdrproc_t, whose type is not the coder's, is undefined
   // (clang's -fsanitize=function stops there).
   ArgsDecode Decode(Datagram d, std::size_t at)
   {
      return DecodeArguments(entry_.args, record_.get(), entry_.argSize, d.data + at, d.size - at);
   }

private:
   Record record_;
   const Procedure &entry_;
};

// A request on its way to a worker, with what its program hands over.
struct QueuedCall {
   Call call;
   std::unique_ptr<Args> args;
   std::function<void()> handOver;
};

// Requests for workers, bounded in all and for each client (by address),
// counting those taken until a worker is done with them.  Past either bound a
// request is dropped, as a busy server drops what it has no thread for
// (knfsd leaves it in the socket's buffer, which overflows): NFS version 2
// has no status for "busy, try later", and a client sends a request again
// when its answer does not come, backing off each time.
class WorkQueue {
public:
   WorkQueue(std::size_t limit, std::size_t perClient) : limit_(limit), perClient_(perClient) {}

   // False, `call` untouched, when it is dropped.
   bool Push(QueuedCall &call)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         const std::string &client = call.call.caller.host;
         auto it = held_.find(client);
         const std::size_t theirs = it == held_.end() ? 0 : it->second;
         if (stopped_ || total_ >= limit_ || theirs >= perClient_) {
            return false;
         }
         ++held_[client];
         ++total_;
         calls_.push_back(std::move(call));
      }
      ready_.notify_one();
      return true;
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

   // A worker is done with a request Pop() gave it.
   void Done(const std::string &client)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      --total_;
      auto it = held_.find(client);
      if (it != held_.end() && --it->second == 0) {
         held_.erase(it);
      }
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
   const std::size_t limit_;
   const std::size_t perClient_;
   std::mutex mutex_;
   std::condition_variable ready_;
   std::deque<QueuedCall> calls_;
   std::map<std::string, std::size_t> held_;  // by client: queued, or taken and not yet done
   std::size_t total_ = 0;
   bool stopped_ = false;
};

}  // namespace

class RpcServer::Impl {
public:
   Impl(const std::vector<Program *> &programs, Journal &journal, FaultRules &faults, bool faultRules)
       : programs_(programs.begin(), programs.end()), journal_(journal), faults_(faults), faultRules_(faultRules)
   {
   }

   // One per receiving thread, all bound to the same address and port.
   std::vector<UniqueFd> sockets;

   bool Serve(int stopFd, std::chrono::seconds stopWait)
   {
      const auto threads = static_cast<unsigned>(sockets.size());
      std::vector<std::thread> receivers, workers;
      live_ = 3 * threads;
      for (unsigned i = 0; i < threads; ++i) {
         const int fd = sockets[i].get();
         receivers.emplace_back([this, fd] { Run([this, fd] { Receive(fd); }); });
         workers.emplace_back([this] { Run([this] { Work(long_); }); });
         workers.emplace_back([this] { Run([this] { Work(searches_); }); });
      }
      WaitForStop(stopFd);
      // No more requests: the receiving threads finish the one each has and
      // stop (a read shutdown wakes them; the receive timeout would too).
      const auto deadline = std::chrono::steady_clock::now() + stopWait;
      stopping_.store(true);
      for (const UniqueFd &s : sockets) {
         ::shutdown(s.get(), SHUT_RD);
      }
      bool finished = WaitLive(2 * threads, deadline);  // the workers are left
      // Then the workers finish the requests taken so far.
      long_.Stop();
      searches_.Stop();
      finished = finished && WaitLive(0, deadline);
      for (auto *group : {&receivers, &workers}) {
         for (auto &t : *group) {
            finished ? t.join() : t.detach();
         }
      }
      return finished;
   }

   unsigned Busy() const { return busy_.load(); }

   // What Receive() does with one datagram, the reply kept in `reply` instead of sent.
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
   std::vector<const Program *> programs_;
   Journal &journal_;
   FaultRules &faults_;
   const bool faultRules_;
   ReplyCache cache_;
   WorkQueue long_{kLongLimit, kLongLimit};
   WorkQueue searches_{kSearchLimit, kSearchesPerClient};
   std::atomic<bool> stopping_{false};
   std::atomic<unsigned> busy_{0};  // requests taken and not yet answered
   std::mutex liveMutex_;
   std::condition_variable liveChanged_;
   unsigned live_ = 0;         // threads still serving
   Bytes *capture_ = nullptr;  // HandleForTest: where the reply goes instead of the socket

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

   // Each receiving thread reads a socket of its own, to which the kernel
   // hands a client's datagrams by their flow's hash: no thread is woken for
   // a datagram another takes, as all were when they shared one socket.
   // The datagram and reply buffers are the thread's, from one request to the next.
   void Receive(int fd)
   {
      Bytes in(kMaxDatagram);
      Bytes out(kMaxDatagram);
      while (true) {
         Call call;
         call.socket = fd;
         call.peerLen = sizeof call.peer;
         ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&call.peer), &call.peerLen);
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
      if (capture_) {  // HandleDatagramForTest: the reply is the caller's
         capture_->assign(reply.data(), reply.data() + length);
         return;
      }
      if (length > 0) {
         ::sendto(call.socket, reply.data(), length, 0, reinterpret_cast<const sockaddr *>(&call.peer), call.peerLen);
      }
   }

   const Program *ProgramOf(std::uint32_t number) const
   {
      for (const Program *p : programs_) {
         if (p->Number() == number) {
            return p;
         }
      }
      return nullptr;
   }

   nlohmann::json LineOf(const Call &call, const char *reply) const
   {
      const Program *program = ProgramOf(call.prog);
      nlohmann::json line;
      line["prog"] = program ? nlohmann::json(program->JournalName()) : nlohmann::json(call.prog);
      const Procedure *entry = program && call.vers == program->Version() ? program->Proc(call.proc) : nullptr;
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

   // The call header: false when the datagram is not a call.
   static bool DecodeHeader(Call &call, Datagram d, rpc_msg &msg)
   {
      XDR xdrs;
      xdrmem_create(&xdrs, const_cast<char *>(d.data), static_cast<u_int>(d.size), XDR_DECODE);
      const bool ok = xdr_callmsg(&xdrs, &msg) && msg.rm_direction == CALL;
      call.argOffset = xdr_getpos(&xdrs);
      xdr_destroy(&xdrs);
      if (!ok) {
         return false;
      }
      call.caller.host = HostOf(call.peer);
      call.caller.port = PortOf(call.peer);
      call.caller.address = ClientAddressOf(call.peer);
      call.xid = static_cast<std::uint32_t>(msg.rm_xid);
      call.prog = static_cast<std::uint32_t>(msg.rm_call.cb_prog);
      call.vers = static_cast<std::uint32_t>(msg.rm_call.cb_vers);
      call.proc = static_cast<std::uint32_t>(msg.rm_call.cb_proc);
      return true;
   }

   // Decodes the call header and answers at once what needs no work: the
   // procedure's row, or null when answered (or not a call).
   const Procedure *Identify(Call &call, Datagram d, Bytes &out)
   {
      char credBytes[MAX_AUTH_BYTES];
      char verfBytes[MAX_AUTH_BYTES];
      rpc_msg msg{};
      msg.rm_call.cb_cred.oa_base = credBytes;
      msg.rm_call.cb_verf.oa_base = verfBytes;
      if (!DecodeHeader(call, d, msg)) {
         AnswerOtherRpcVersion(call, d, out);  // anything else that is not a call gets nothing
         return nullptr;
      }
      ReplyEncoder reply(call.xid, out);
      if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
         Answer(call, out, reply.DeniedRpcVersion(), "rpc_mismatch");
         return nullptr;
      }
      if (!ReadCredentials(msg.rm_call.cb_cred, call.caller)) {
         Answer(call, out, reply.DeniedAuth(AUTH_BADCRED), "auth_error");
         return nullptr;
      }
      const Program *program = ProgramOf(call.prog);
      if (!program) {
         Answer(call, out, reply.Accepted(PROG_UNAVAIL), "prog_unavail");
         return nullptr;
      }
      const std::uint32_t version = program->Version();
      if (call.vers != version) {
         Answer(call, out, reply.Accepted(PROG_MISMATCH, nullptr, nullptr, version, version), "prog_mismatch");
         return nullptr;
      }
      call.program = program;
      call.entry = program->Proc(call.proc);
      if (!call.entry) {
         Answer(call, out, reply.Accepted(PROC_UNAVAIL), "proc_unavail");
      }
      return call.entry;
   }

   // What a request costs before it is served is spent here, on the
   // receiving thread, and is small: its header and arguments decoded, its
   // access checked (a refused request is answered at once, neither kept nor
   // queued), the duplicate cache asked.  A new request is then served here,
   // or by a worker when it runs long or must first search for a file.
   void Admit(Call &call, Datagram d, Bytes &out)
   {
      const Procedure *entry = Identify(call, d, out);
      if (!entry) {
         return;
      }
      auto args = std::make_unique<Args>(*entry);
      const ArgsDecode decoded = args->Decode(d, call.argOffset);
      if (decoded == ArgsDecode::CutStrings && entry->shape == ResultShape::StatusFirst) {
         return RefuseCutName(call, out);
      }
      if (decoded != ArgsDecode::Decoded) {
         return Answer(call, out, ReplyEncoder(call.xid, out).Accepted(GARBAGE_ARGS), "garbage_args");
      }
      if (Refused(call, *args, out)) {
         return;
      }
      call.key = KeyOf(call.peer, call.xid, d.data, d.size);
      call.caller.xid = call.xid;
      call.caller.digest = call.key.digest;
      ReplyCache::Seen seen = cache_.Begin(call.key, out);
      if (seen.state != ReplyCache::State::New) {
         return Retransmitted(call, seen, out);
      }
      ++busy_;
      WorkQueue *queue = nullptr;
      if (entry->searches && entry->searches(args->get())) {
         queue = &searches_;
      } else if (entry->traits.runsLong) {
         queue = &long_;
      }
      if (!queue || capture_) {
         return ServeCall(call, *args, out);
      }
      std::function<void()> handOver = call.program->HandOver();
      QueuedCall queued{std::move(call), std::move(args), std::move(handOver)};
      if (!queue->Push(queued)) {
         Busy(queued.call);
      }
   }

   // The access check: true when the request is refused, and then answered.
   bool Refused(const Call &call, Args &args, Bytes &out)
   {
      const Procedure &entry = *call.entry;
      const std::optional<std::uint32_t> refused =
         entry.refusal ? entry.refusal(call.caller, args.get()) : std::nullopt;
      if (!refused) {
         return false;
      }
      AnswerRefused(call, entry.shape == ResultShape::StatusFirst ? refused : std::nullopt, call.caller.refusal, out);
      return true;
   }

   // A refusal's reply: `status` in the result's status word, a result
   // without one answered empty; counted, journalled with `why`, and sent at
   // once, neither cached nor queued.
   void AnswerRefused(const Call &call, std::optional<std::uint32_t> status, const std::string &why, Bytes &out)
   {
      Record result(call.entry->resultSize);
      if (status) {
         *static_cast<std::uint32_t *>(result.get()) = *status;
      }
      const std::size_t length = ReplyEncoder(call.xid, out).Accepted(SUCCESS, call.entry->result, result.get());
      metrics::Refused(call.prog, call.proc, status);
      if (journal_.Enabled()) {
         nlohmann::json line = LineOf(call, "success");
         if (status) {
            line["status"] = *status;
         }
         line["refused"] = why;
         journal_.Record(line);
      }
      Send(call, out, length);
   }

   // No worker has room for the request: dropped, and forgotten by the
   // duplicate cache, so that the client's next try is served.
   void Busy(const Call &call)
   {
      metrics::Busy(call.prog, call.proc);
      if (journal_.Enabled()) {
         nlohmann::json line = LineOf(call, "dropped");
         line["busy"] = true;
         journal_.Record(line);
      }
      cache_.Abandon(call.key);
      --busy_;
   }

   // The library's decoder refuses a call of another RPC version, which is
   // told the one served (RFC 5531: RPC_MISMATCH, 2 to 2).
   void AnswerOtherRpcVersion(Call &call, Datagram d, Bytes &out)
   {
      const std::optional<std::uint32_t> xid = OtherRpcVersionCall(d.data, d.size);
      if (!xid) {
         return;
      }
      call.xid = *xid;
      call.caller.host = HostOf(call.peer);
      call.caller.port = PortOf(call.peer);
      ReplyEncoder reply(call.xid, out);
      Answer(call, out, reply.DeniedRpcVersion(), "rpc_mismatch");
   }

   // A request seen before: answered again when it finished with a reply
   // (which the cache put in `out`), dropped otherwise.
   void Retransmitted(const Call &call, const ReplyCache::Seen &seen, Bytes &out)
   {
      metrics::Retransmitted(seen.state != ReplyCache::State::Done);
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
   void ServeCall(const Call &call, Args &args, Bytes &out)
   {
      std::optional<std::uint32_t> status;
      const metrics::Clock::time_point started = metrics::Clock::now();
      std::optional<std::size_t> length = Execute(call, args, out, status);
      metrics::Served(call.prog, call.proc, status, length.has_value(), started);
      // Cached before it leaves, so that a retransmission racing the reply
      // is answered rather than taken for one still in progress.
      const bool keep = !(length && *length > kKeptReplyLimit && call.entry->traits.repeatable);
      cache_.Finish(call.key, length ? out.data() : nullptr, length.value_or(0), keep, status);
      if (length) {
         Send(call, out, *length);
      }
      --busy_;
   }

   void Work(WorkQueue &queue)
   {
      Bytes out(kMaxDatagram);
      while (std::optional<QueuedCall> queued = queue.Pop()) {
         if (queued->handOver) {
            queued->handOver();
         }
         ServeCall(queued->call, *queued->args, out);
         queue.Done(queued->call.caller.host);
      }
   }

   // Applies the fault rules, runs the procedure and encodes its reply into
   // `out`; the journal line is written before the reply is sent.  No
   // length: the request is dropped.
   std::optional<std::size_t> Execute(const Call &call, Args &args, Bytes &out, std::optional<std::uint32_t> &status)
   {
      ReplyEncoder encoder(call.xid, out);
      const bool journalling = journal_.Enabled();
      nlohmann::json line;
      const std::optional<FaultAction> fault = Prepare(call, args.get(), line);
      if (fault && fault->kind != FaultAction::Status) {
         const bool drop = fault->kind == FaultAction::Drop;
         if (journalling) {
            line["reply"] = drop ? "dropped" : "proc_unavail";
            journal_.Record(line);
         }
         return drop ? std::nullopt : std::optional<std::size_t>(encoder.Accepted(PROC_UNAVAIL));
      }
      const std::size_t length = RunProcedure(call, args.get(), fault, encoder, status, line);
      if (journalling) {
         line["status"] = status ? nlohmann::json(*status) : nlohmann::json();
         if (!call.caller.refusal.empty()) {
            line["refused"] = call.caller.refusal;
         }
         journal_.Record(line);
      }
      return length;
   }

   // A name with a NUL inside ("f\0zz") names no file: refused as a name
   // with a '/' is, with status 13 (NFSERR_ACCES; EACCES from MNT), and
   // never taken for the name before its NUL.  Answered at once, as an access
   // refusal is: nothing is cached or queued.
   void RefuseCutName(const Call &call, Bytes &out)
   {
      AnswerRefused(call, kRefusedName, "a string argument holds a NUL", out);
   }

   // Describes the arguments (for the journal and the fault rules only) and
   // asks the fault rules; `line` is the journal's line so far, when journalling.
   std::optional<FaultAction> Prepare(const Call &call, void *args, nlohmann::json &line)
   {
      const bool journalling = journal_.Enabled();
      std::optional<ArgsInfo> info;
      if (journalling || faultRules_) {
         call.entry->describe(args, info.emplace());
      }
      std::optional<FaultAction> fault;
      if (faultRules_) {
         fault = faults_.Apply(call.entry->faultKey, info->subjects);
      }
      if (journalling) {
         line = LineOf(call, "success");
         line["args"] = std::move(info->json);
         if (fault) {
            line["fault"] = fault->rule;
         }
      }
      return fault;
   }

   // Runs the procedure, or answers the status a fault rule gives, and
   // encodes the result; SYSTEM_ERR when it does not encode.
   std::size_t RunProcedure(const Call &call, void *args, const std::optional<FaultAction> &fault,
                            ReplyEncoder &encoder, std::optional<std::uint32_t> &status, nlohmann::json &line)
   {
      const Procedure &entry = *call.entry;
      Record result(entry.resultSize);
      Keep keep;
      if (fault) {
         *static_cast<std::uint32_t *>(result.get()) = fault->status;
      } else {
         entry.run(call.caller, args, result.get(), keep);
      }
      if (entry.shape == ResultShape::StatusFirst) {
         status = *static_cast<std::uint32_t *>(result.get());
      }
      std::size_t length = encoder.Accepted(SUCCESS, entry.result, result.get());
      if (length == 0) {
         if (journal_.Enabled()) {
            line["reply"] = "system_err";
         }
         length = encoder.Accepted(SYSTEM_ERR);
      }
      return length;
   }
};

namespace {

// The address to listen on: IPv4, or IPv6 (an IPv4-mapped one taken as its
// IPv4 form, which is what it reaches).  False when the text is neither.
bool
BindAddressOf(const std::string &text, std::uint16_t port, sockaddr_storage &address, socklen_t &length)
{
   address = {};
   auto &v4 = reinterpret_cast<sockaddr_in &>(address);
   auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
   if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      length = sizeof v4;
      return true;
   }
   if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) {
      return false;
   }
   if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr mapped{};
      std::memcpy(&mapped, reinterpret_cast<const unsigned char *>(&v6.sin6_addr) + 12, sizeof mapped);
      address = {};
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr = mapped;
      length = sizeof v4;
      return true;
   }
   v6.sin6_family = AF_INET6;
   v6.sin6_port = htons(port);
   length = sizeof v6;
   return true;
}

// A UDP socket for `address` with the options all the server's have; one
// `shared` joins the others on the same address and port (SO_REUSEPORT), and
// the kernel spreads the datagrams among them by the hash of their flow.
// Not by the CPU that received them, which spreads a few local clients more
// evenly: behind a network card with one queue every datagram would go to
// one thread.
UniqueFd
OpenSocket(const sockaddr_storage &address, bool shared)
{
   UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
   if (!socket) {
      throw std::runtime_error(std::string("cannot create a UDP socket: ") + ErrnoText(errno));
   }
   const int fd = socket.get();
   if (address.ss_family == AF_INET6) {
      // "::" serves IPv4 clients too, as any dual-stack server, whatever the
      // system's default; a given IPv6 address serves IPv6 alone.
      const int only = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr) ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
   }
   const int on = 1;
   if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      throw std::runtime_error(std::string("cannot share a UDP port between sockets: ") + ErrnoText(errno));
   }
   int size = 4 << 20;
   ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   // A receiving thread looks at the stop flag at least this often, whatever wakes it.
   timeval tick{1, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
   return socket;
}

void
BindSocket(int fd, const sockaddr_storage &address, socklen_t length, const RpcServer::Settings &settings)
{
   if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
      int err = errno;
      throw std::runtime_error(
         "cannot listen on UDP " + settings.bindAddress + " port " + std::to_string(settings.port) +
         (err == EADDRINUSE ? ": the port is already in use by another program" : std::string(": ") + ErrnoText(err)));
   }
}

}  // namespace

RpcServer::RpcServer(const Settings &settings, const std::vector<Program *> &programs, Journal &journal,
                     FaultRules &faults)
    : impl_(std::make_unique<Impl>(programs, journal, faults, settings.faultRules)), settings_(settings)
{
   socklen_t length = 0;
   if (!BindAddressOf(settings.bindAddress, settings.port, address_, length)) {
      throw std::runtime_error("--bind \"" + settings.bindAddress + "\" is not an IPv4 or IPv6 address");
   }
   // A socket that shares its port with none is bound first, and closed: it
   // finds the port in use by any other program, one whose sockets share it
   // too included (two servers splitting the requests would answer them
   // from two sets of files), and picks the port when none is given.
   {
      const UniqueFd probe = OpenSocket(address_, false);
      BindSocket(probe.get(), address_, length, settings);
      ::getsockname(probe.get(), reinterpret_cast<sockaddr *>(&address_), &length);
   }
   for (unsigned i = 0; i < std::max(settings.threads, 1u); ++i) {
      impl_->sockets.push_back(OpenSocket(address_, true));
      BindSocket(impl_->sockets.back().get(), address_, length, settings);
   }
   port_ = PortOf(address_);
}

RpcServer::~RpcServer() = default;

bool
RpcServer::Serve(int stopFd)
{
   return impl_->Serve(stopFd, settings_.stopWait);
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
