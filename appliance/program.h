// What the RPC server needs to know of a program: its procedures, each with
// its coders, how the receive path treats it, how to describe its arguments
// for the journal and fault rules, and how to carry it out.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_address.h"

namespace zandonfs::appliance {

// The caller of a request, as far as procedures care.
struct Caller {
   std::string host;         // numeric address of the client
   ClientAddress address{};  // the same, as the access rules compare it
   std::uint16_t port = 0;   // its source port
   // The request as the duplicate request cache tells it from others: its
   // xid and a digest of everything after it (0 before the cache is asked).
   std::uint32_t xid = 0;
   std::uint64_t digest = 0;
   // AUTH_UNIX's ids and supplementary groups; no uid for AUTH_NONE.
   std::optional<std::uint32_t> uid;
   std::optional<std::uint32_t> gid;
   std::vector<std::uint32_t> groups;
   // Why a procedure refused the request (a client an export does not serve,
   // a read-only export), for the journal; empty when it did not.
   mutable std::string refusal;
};

// Storage that must outlive a result until it has been encoded.
class Keep {
public:
   template <typename T, typename... A>
   T *Make(A &&...args)
   {
      auto owned = std::make_shared<T>(std::forward<A>(args)...);
      T *raw = owned.get();
      items_.push_back(std::move(owned));
      return raw;
   }

private:
   std::vector<std::shared_ptr<void>> items_;
};

struct ArgsInfo {
   nlohmann::json json = nlohmann::json::object();
   std::vector<std::string> subjects;  // what a fault rule's @MATCH compares with
};

enum class ResultShape {
   Void,         // no result
   StatusFirst,  // the result starts with a status word (nfsstat, fhstatus)
   NoStatus,     // a result without a status (MOUNT's lists)
};

// How the receive path treats a procedure's requests.
struct ProcTraits {
   // Its work has no small bound (an offload chunk is up to 128 MiB): a
   // worker serves it, so that no receiving thread is held up by one.
   bool runsLong = false;
   // It changes nothing: a retransmission may simply run again, so a big
   // reply of it (file data, a directory listing) is not kept for one.
   bool repeatable = false;
};

constexpr ProcTraits kQuick{};                  // served by the receiving thread, its reply kept
constexpr ProcTraits kRunsLong{true, false};    // served by a worker, its reply kept
constexpr ProcTraits kRepeatable{false, true};  // served by the receiving thread, a big reply not kept

struct Procedure {
   std::string name;
   // What fault rules call it; its table gives it when the row does not.
   std::string faultKey;
   xdrproc_t args = nullptr;
   std::size_t argSize = 0;
   xdrproc_t result = nullptr;
   std::size_t resultSize = 0;
   ResultShape shape = ResultShape::Void;
   ProcTraits traits;
   std::function<void(void *args, ArgsInfo &info)> describe;
   std::function<void(const Caller &caller, void *args, void *result, Keep &keep)> run;
   // The access check, made by the receive path before the request is queued
   // or run, so that a refused request costs no more than its reply: the
   // refusal's status (the result's status word; a result without one is
   // answered empty), nullopt when the caller may go on.  None: no check.
   std::function<std::optional<std::uint32_t>(const Caller &caller, void *args)> refusal;
   // Whether serving the request first searches an export for a file (a
   // handle the server does not know where to find): a worker does that,
   // within the client's share, so that no receiving thread is held up by it.
   std::function<bool(void *args)> searches;
};

// A program's procedures by number.  ONC programs number theirs from 0 with
// few gaps, so a row is found by index.
class ProcedureTable {
public:
   // Fault rules name a procedure by `faultPrefix` and its name ("getattr",
   // "mount.dump"); a row may give a shorter key ("mnt"), which rules may use
   // as well.
   explicit ProcedureTable(std::string faultPrefix = "") : faultPrefix_(std::move(faultPrefix)) {}

   void Add(std::uint32_t number, Procedure entry)
   {
      if (entry.faultKey.empty()) {
         entry.faultKey = faultPrefix_ + entry.name;
      }
      if (number >= rows_.size()) {
         rows_.resize(std::size_t{number} + 1);
      }
      rows_[number] = std::move(entry);
   }

   // Null when undefined.
   const Procedure *Find(std::uint32_t number) const
   {
      return number < rows_.size() && rows_[number] ? &*rows_[number] : nullptr;
   }

   // Calls `visit` with every row, by number.
   template <typename F>
   void ForEach(F visit) const
   {
      for (const std::optional<Procedure> &row : rows_) {
         if (row) {
            visit(*row);
         }
      }
   }

   const std::string &FaultPrefix() const { return faultPrefix_; }

private:
   std::string faultPrefix_;
   std::vector<std::optional<Procedure>> rows_;
};

class Program {
public:
   virtual ~Program() = default;
   virtual std::uint32_t Number() const = 0;
   virtual std::uint32_t Version() const = 0;
   virtual const char *JournalName() const = 0;  // "nfs", "mount"
   virtual const ProcedureTable &Procedures() const = 0;
   const Procedure *Proc(std::uint32_t p) const { return Procedures().Find(p); }  // null when undefined
   // Taken on the receiving thread when it hands a request to a worker, and
   // run on the worker before the procedure: what the one thread learnt of
   // the request that the other need not work out again.  None by default.
   virtual std::function<void()> HandOver() const { return {}; }
};

// An argument or result type without a body on the wire.
struct NoBody {
   char unused = 0;
};
inline bool_t
XdrNoBody(XDR *, NoBody *)
{
   return TRUE;
}

// Builds a Procedure from typed coders and functions.
template <typename A, typename R>
Procedure
MakeProc(std::string name, bool_t (*argCoder)(XDR *, A *), bool_t (*resultCoder)(XDR *, R *), ResultShape shape,
         ProcTraits traits, std::function<void(A &, ArgsInfo &)> describe,
         std::function<void(const Caller &, A &, R &, Keep &)> run)
{
   Procedure entry;
   entry.name = std::move(name);
   entry.args = reinterpret_cast<xdrproc_t>(argCoder);
   entry.argSize = sizeof(A);
   entry.result = reinterpret_cast<xdrproc_t>(resultCoder);
   // Some results are pointer typedefs (exports, mountlist): their record is the pointer.
   entry.resultSize = sizeof(R);  // NOLINT(bugprone-sizeof-expression)
   entry.shape = shape;
   entry.traits = traits;
   entry.describe = [describe](void *a, ArgsInfo &info) {
      if (describe) {
         describe(*static_cast<A *>(a), info);
      }
   };
   entry.run = [run](const Caller &c, void *a, void *r, Keep &k) {
      run(c, *static_cast<A *>(a), *static_cast<R *>(r), k);
   };
   return entry;
}

}  // namespace zandonfs::appliance
