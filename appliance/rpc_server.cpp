#include "rpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zandonfs::appliance {

bool_t xdrNoBody(XDR*, NoBody*) {
  return TRUE;
}

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kCacheEntries = 4096;

using Bytes = std::vector<char>;

struct Datagram {
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  Bytes bytes;
};

// What the server knows of a call once its header is decoded.
struct Call {
  Datagram datagram;
  std::uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
  std::size_t argOffset = 0;
  Caller caller;
};

std::string hostOf(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t portOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
}

// The RPC library's reply coder writes into a buffer of ours.
class ReplyEncoder {
 public:
  explicit ReplyEncoder(std::uint32_t xid) {
    msg_.rm_xid = xid;
    msg_.rm_direction = REPLY;
  }

  Bytes accepted(accept_stat stat, xdrproc_t coder = nullptr, void* where = nullptr, std::uint32_t low = 0,
                 std::uint32_t high = 0) {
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
    return encode();
  }

  Bytes deniedRpcVersion() {
    msg_.rm_reply.rp_stat = MSG_DENIED;
    msg_.rjcted_rply.rj_stat = RPC_MISMATCH;
    msg_.rjcted_rply.rj_vers.low = 2;
    msg_.rjcted_rply.rj_vers.high = 2;
    return encode();
  }

  Bytes deniedAuth(auth_stat why) {
    msg_.rm_reply.rp_stat = MSG_DENIED;
    msg_.rjcted_rply.rj_stat = AUTH_ERROR;
    msg_.rjcted_rply.rj_why = why;
    return encode();
  }

 private:
  Bytes encode() {
    Bytes out(kMaxDatagram);
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    bool ok = xdr_replymsg(&xdrs, &msg_);
    out.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return out;
  }

  rpc_msg msg_{};
};

// Retransmissions: a finished request is answered again from here, one still
// being worked on is dropped.  The key holds the client's address and port.
class ReplyCache {
 public:
  enum class State { New, InProgress, Done };
  // NOLINTNEXTLINE(bugprone-exception-escape): the implicit move only moves members whose moves are noexcept
  struct Seen {
    State state = State::New;
    std::optional<Bytes> reply;  // none: the request was dropped on purpose
    nlohmann::json status;
  };

  static std::string keyOf(const Call& call) {
    std::string key(reinterpret_cast<const char*>(&call.datagram.peer), call.datagram.peerLen);
    for (std::uint32_t v : {call.xid, call.prog, call.vers, call.proc}) {
      key.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return key;
  }

  Seen begin(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      return it->second;
    }
    Seen fresh;
    fresh.state = State::InProgress;
    entries_.emplace(key, fresh);
    return Seen{};
  }

  void finish(const std::string& key, std::optional<Bytes> reply, nlohmann::json status) {
    std::lock_guard<std::mutex> lock(mutex_);
    Seen& seen = entries_[key];
    seen.state = State::Done;
    seen.reply = std::move(reply);
    seen.status = std::move(status);
    order_.push_back(key);
    while (order_.size() > kCacheEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Seen> entries_;
  std::deque<std::string> order_;  // finished entries, oldest first
};

class WorkQueue {
 public:
  void push(Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    ready_.notify_one();
  }

  std::optional<Call> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return stopped_ || !calls_.empty(); });
    if (calls_.empty()) {
      return std::nullopt;
    }
    Call call = std::move(calls_.front());
    calls_.pop_front();
    return call;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Call> calls_;
  bool stopped_ = false;
};

// Argument and result records, every byte zero (the coders allocate into null
// pointers), aligned for the records' words and pointers.
class Record {
 public:
  explicit Record(std::size_t size) : storage_(size / sizeof(std::uint64_t) + 1, 0) {}
  void* get() { return storage_.data(); }

 private:
  std::vector<std::uint64_t> storage_;
};

}  // namespace

class RpcServer::Impl {
 public:
  Impl(std::vector<Program*> programs, Journal& journal, FaultRules& faults)
      : programs_(std::move(programs)), journal_(journal), faults_(faults) {}

  UniqueFd socket;

  void serve(int stopFd, unsigned threads) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([this] { work(); });
    }
    receive(stopFd);
    queue_.stop();
    for (auto& w : workers) {
      w.join();
    }
  }

 private:
  std::vector<Program*> programs_;
  Journal& journal_;
  FaultRules& faults_;
  ReplyCache cache_;
  WorkQueue queue_;

  void receive(int stopFd) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        throw std::runtime_error(std::string("poll failed: ") + errnoText(errno));
      }
      if (fds[1].revents) {
        return;
      }
      if (fds[0].revents & POLLIN) {
        Datagram d;
        d.bytes.resize(kMaxDatagram);
        d.peerLen = sizeof d.peer;
        ssize_t n = ::recvfrom(socket.get(), d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.peer),
                               &d.peerLen);
        if (n < 0) {
          continue;
        }
        d.bytes.resize(static_cast<std::size_t>(n));
        admit(std::move(d));
      }
    }
  }

  void send(const Call& call, const Bytes& reply) {
    if (!reply.empty()) {
      ::sendto(socket.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&call.datagram.peer),
               call.datagram.peerLen);
    }
  }

  Program* programOf(std::uint32_t number) const {
    for (Program* p : programs_) {
      if (p->number() == number)
        return p;
    }
    return nullptr;
  }

  nlohmann::json lineOf(const Call& call, const std::string& reply) const {
    Program* program = programOf(call.prog);
    nlohmann::json line;
    line["prog"] = program ? nlohmann::json(program->journalName()) : nlohmann::json(call.prog);
    const Procedure* entry = program && call.vers == program->version() ? program->proc(call.proc) : nullptr;
    line["proc"] = entry ? nlohmann::json(entry->name) : nlohmann::json();
    line["procnum"] = call.proc;
    line["vers"] = call.vers;
    line["xid"] = call.xid;
    line["client"] = call.caller.host + ":" + std::to_string(portOf(call.datagram.peer));
    if (call.caller.uid)
      line["uid"] = *call.caller.uid;
    if (call.caller.gid)
      line["gid"] = *call.caller.gid;
    line["status"] = nullptr;
    line["reply"] = reply;
    return line;
  }

  // Credentials: AUTH_NONE, or AUTH_UNIX whose ids go to the journal.
  static bool readCredentials(const opaque_auth& cred, Caller& caller) {
    if (cred.oa_flavor == AUTH_NONE) {
      return true;
    }
    if (cred.oa_flavor != AUTH_UNIX) {
      return false;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, cred.oa_base, cred.oa_length, XDR_DECODE);
    authunix_parms parms{};
    bool ok = xdr_authunix_parms(&xdrs, &parms);
    if (ok) {
      caller.uid = parms.aup_uid;
      caller.gid = parms.aup_gid;
    }
    xdr_destroy(&xdrs);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), reinterpret_cast<char*>(&parms));
    return ok;
  }

  // The receiving thread decodes the call header, answers what needs no
  // work and hands the rest to a worker unless it is a retransmission.
  void admit(Datagram d) {
    Call call;
    call.datagram = std::move(d);
    call.caller.host = hostOf(call.datagram.peer);
    char credBytes[MAX_AUTH_BYTES];
    char verfBytes[MAX_AUTH_BYTES];
    rpc_msg msg{};
    msg.rm_call.cb_cred.oa_base = credBytes;
    msg.rm_call.cb_verf.oa_base = verfBytes;
    XDR xdrs;
    xdrmem_create(&xdrs, call.datagram.bytes.data(), static_cast<u_int>(call.datagram.bytes.size()), XDR_DECODE);
    bool ok = xdr_callmsg(&xdrs, &msg) && msg.rm_direction == CALL;
    call.argOffset = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
      return;  // not a call: nothing to answer
    }
    call.xid = static_cast<std::uint32_t>(msg.rm_xid);
    call.prog = static_cast<std::uint32_t>(msg.rm_call.cb_prog);
    call.vers = static_cast<std::uint32_t>(msg.rm_call.cb_vers);
    call.proc = static_cast<std::uint32_t>(msg.rm_call.cb_proc);
    ReplyEncoder reply(call.xid);
    if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
      return answer(call, reply.deniedRpcVersion(), "rpc_mismatch");
    }
    if (!readCredentials(msg.rm_call.cb_cred, call.caller)) {
      return answer(call, reply.deniedAuth(AUTH_BADCRED), "auth_error");
    }
    Program* program = programOf(call.prog);
    if (!program) {
      return answer(call, reply.accepted(PROG_UNAVAIL), "prog_unavail");
    }
    if (call.vers != program->version()) {
      return answer(call, reply.accepted(PROG_MISMATCH, nullptr, nullptr, program->version(), program->version()),
                    "prog_mismatch");
    }
    if (!program->proc(call.proc)) {
      return answer(call, reply.accepted(PROC_UNAVAIL), "proc_unavail");
    }
    const std::string key = ReplyCache::keyOf(call);
    ReplyCache::Seen seen = cache_.begin(key);
    if (seen.state == ReplyCache::State::New) {
      queue_.push(std::move(call));
      return;
    }
    nlohmann::json line = lineOf(call, seen.state == ReplyCache::State::Done ? "duplicate" : "in_progress");
    if (seen.state == ReplyCache::State::Done) {
      line["status"] = seen.status;
      line["answered"] = seen.reply.has_value();
    }
    journal_.record(line);
    if (seen.state == ReplyCache::State::Done && seen.reply) {
      send(call, *seen.reply);
    }
  }

  void answer(const Call& call, const Bytes& reply, const char* kind) {
    journal_.record(lineOf(call, kind));
    send(call, reply);
  }

  void work() {
    while (std::optional<Call> call = queue_.pop()) {
      const std::string key = ReplyCache::keyOf(*call);
      nlohmann::json status;
      std::optional<Bytes> reply = execute(*call, status);
      // Cached before it leaves, so that a retransmission racing the reply
      // is answered rather than taken for one still in progress.
      cache_.finish(key, reply, std::move(status));
      if (reply) {
        send(*call, *reply);
      }
    }
  }

  // Decodes the arguments, applies the fault rules, runs the procedure and
  // encodes its reply; the journal line is written before the reply is sent.
  std::optional<Bytes> execute(const Call& call, nlohmann::json& status) {
    Program* program = programOf(call.prog);
    const Procedure& entry = *program->proc(call.proc);
    ReplyEncoder encoder(call.xid);
    Record args(entry.argSize);
    XDR xdrs;
    const Bytes& bytes = call.datagram.bytes;
    xdrmem_create(&xdrs, const_cast<char*>(bytes.data()) + call.argOffset,
                  static_cast<u_int>(bytes.size() - call.argOffset), XDR_DECODE);
    const bool decoded = entry.args(&xdrs, args.get());
    xdr_destroy(&xdrs);
    struct FreeArgs {
      xdrproc_t coder;
      void* args;
      ~FreeArgs() { xdr_free(coder, static_cast<char*>(args)); }
    } freeArgs{entry.args, args.get()};
    if (!decoded) {
      Bytes reply = encoder.accepted(GARBAGE_ARGS);
      journal_.record(lineOf(call, "garbage_args"));
      return reply;
    }
    ArgsInfo info;
    entry.describe(args.get(), info);
    nlohmann::json line = lineOf(call, "success");
    line["args"] = info.json;
    std::optional<FaultAction> fault = faults_.apply(program->faultKey(call.proc), info.subjects);
    if (fault) {
      line["fault"] = fault->rule;
    }
    if (fault && fault->kind == FaultAction::Drop) {
      line["reply"] = "dropped";
      journal_.record(line);
      return std::nullopt;
    }
    if (fault && fault->kind == FaultAction::Unavailable) {
      line["reply"] = "proc_unavail";
      journal_.record(line);
      return encoder.accepted(PROC_UNAVAIL);
    }
    Record result(entry.resultSize);
    Keep keep;
    if (fault) {
      *static_cast<std::uint32_t*>(result.get()) = fault->status;
    } else {
      entry.run(call.caller, args.get(), result.get(), keep);
    }
    if (entry.shape == ResultShape::StatusFirst) {
      status = *static_cast<std::uint32_t*>(result.get());
    }
    line["status"] = status;
    Bytes reply = encoder.accepted(SUCCESS, entry.result, result.get());
    if (reply.empty()) {
      line["reply"] = "system_err";
      reply = encoder.accepted(SYSTEM_ERR);
    }
    journal_.record(line);
    return reply;
  }
};

RpcServer::RpcServer(const Settings& settings, std::vector<Program*> programs, Journal& journal, FaultRules& faults)
    : impl_(std::make_unique<Impl>(std::move(programs), journal, faults)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(settings.port);
  if (::inet_pton(AF_INET, settings.bindAddress.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("--bind \"" + settings.bindAddress + "\" is not an IPv4 address");
  }
  impl_->socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!impl_->socket) {
    throw std::runtime_error(std::string("cannot create a UDP socket: ") + errnoText(errno));
  }
  int size = 4 << 20;
  ::setsockopt(impl_->socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(impl_->socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    throw std::runtime_error(
        "cannot listen on UDP " + settings.bindAddress + ":" + std::to_string(settings.port) +
        (err == EADDRINUSE ? ": the port is already in use by another program" : std::string(": ") + errnoText(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->socket.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  threads_ = settings.threads;
}

RpcServer::~RpcServer() = default;

void RpcServer::serve(int stopFd) {
  impl_->serve(stopFd, threads_);
}

}  // namespace zandonfs::appliance
