/*
 * A UDP relay between the plug-in and the appliance, run by a test on a
 * thread of its own: it listens on two loopback ports (one for NFS, one for
 * MOUNT), forwards every request to the appliance's port and every reply
 * back to the client that asked, and takes over the rpcbind registrations of
 * NFS v2 and MOUNT v1 over UDP so that the plug-in finds the relay instead
 * of the appliance (restored when the relay goes).
 *
 * It reads the RPC header of each datagram (xid, program, version,
 * procedure; a reply by the procedure its xid was called with), so that
 * rules can act on the requests or the replies of one procedure: drop,
 * duplicate or delay some of them, or send junk to the client just before
 * one goes on, from another local port (which a connected client never
 * sees) or from the relay's own port.  Every datagram is recorded as an
 * event, with what became of it.
 */
#ifndef ZANDONFS_TEST_UDP_RELAY_H
#define ZANDONFS_TEST_UDP_RELAY_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zandonfs::test {

namespace rpc {
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsVersion = 2;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kMountVersion = 1;
/* NFS version 2 procedures and the offload extensions. */
constexpr uint32_t kNull = 0;
constexpr uint32_t kCreate = 9;
constexpr uint32_t kWriteZero = 28;
constexpr uint32_t kXLookup = 29;
constexpr uint32_t kCopy = 30;
constexpr uint32_t kSupport = 31;
constexpr uint32_t kClone = 32;
/* MOUNT version 1. */
constexpr uint32_t kMnt = 1;
}  // namespace rpc

enum class Direction { Request, Reply };

/* What a rule sends to the client before the datagram it fires on goes on. */
struct Junk {
   enum class From { OtherPort, RelayPort } from = From::OtherPort;
   enum class Kind {
      ErrorReply,  // a well-formed reply, accepted with SYSTEM_ERR: taken, it fails the call
      Garbage,     // bytes that are no RPC reply at all
      Truncated,   // an accepted reply cut off before its results: a call with results cannot decode it
   } kind = Kind::ErrorReply;
   bool callXid = true;  // carries the xid of the call in flight; otherwise one no call has
};

struct RelayRule {
   enum class Action { Drop, Duplicate, Delay, Inject };

   Direction direction = Direction::Request;
   uint32_t program = rpc::kNfsProgram;
   std::optional<uint32_t> procedure;  // unset: every procedure of the program
   unsigned first = 1;                 // the first matching datagram the rule acts on, from 1
   unsigned count = 1;                 // how many matching datagrams from `first` on; 0: all of them
   Action action = Action::Drop;
   std::chrono::milliseconds delay{0};  // Delay: how long the datagram is held back
   Junk junk;                           // Inject: what is sent

   static RelayRule DropRequest(uint32_t program, uint32_t procedure, unsigned nth = 1);
   static RelayRule DropReply(uint32_t program, uint32_t procedure, unsigned nth = 1);
   static RelayRule DuplicateReply(uint32_t program, uint32_t procedure, unsigned nth = 1);
   static RelayRule DelayReply(uint32_t program, uint32_t procedure, std::chrono::milliseconds delay, unsigned nth = 1);
   /* Junk sent just before the nth request of the procedure goes on to the appliance. */
   static RelayRule InjectBeforeRequest(uint32_t program, uint32_t procedure, Junk junk, unsigned nth = 1);
};

/* One datagram through the relay and what became of it. */
struct RelayEvent {
   enum class Fate { Forwarded, Dropped, Duplicated, Delayed };
   Direction direction;
   uint32_t xid = 0;
   uint32_t program = 0;  // 0: not an RPC message the relay could read (or a reply to an unknown call)
   uint32_t version = 0;
   uint32_t procedure = 0;
   Fate fate = Fate::Forwarded;
   std::chrono::steady_clock::time_point at;
};

class UdpRelay {
public:
   /*
    * Relays to the appliance's NFS and MOUNT ports on 127.0.0.1 (the same
    * port for both is fine); with `takeOverRegistrations`, NFS v2 and
    * MOUNT v1 over UDP are registered with rpcbind on the relay's ports.
    * Throws std::runtime_error when a socket or a registration fails.
    */
   UdpRelay(uint16_t nfsTarget, uint16_t mountTarget, bool takeOverRegistrations = true);
   explicit UdpRelay(uint16_t target) : UdpRelay(target, target) {}
   ~UdpRelay();  // stops the thread, gives the registrations back to the target ports
   UdpRelay(const UdpRelay &) = delete;
   UdpRelay &operator=(const UdpRelay &) = delete;

   uint16_t NfsPort() const { return nfsPort_; }
   uint16_t MountPort() const { return mountPort_; }
   /* The port junk "from another port" comes from. */
   uint16_t OtherPort() const { return otherPort_; }

   /* Rules apply in the order added; every matching rule counts the datagram. Returns the rule's id. */
   int AddRule(const RelayRule &rule);
   void RemoveRule(int id);
   void ClearRules();

   std::vector<RelayEvent> Events() const;
   /* The events of one direction of one procedure, in order. */
   std::vector<RelayEvent> Events(Direction direction, uint32_t program, uint32_t procedure) const;
   void ClearEvents();
   /* Junk datagrams sent so far. */
   unsigned Injected() const;
   /* Every event, one line each, for failure messages. */
   std::string Dump() const;

private:
   void Shutdown();

   struct Impl;
   std::unique_ptr<Impl> impl_;
   uint16_t nfsPort_ = 0;
   uint16_t mountPort_ = 0;
   uint16_t otherPort_ = 0;
};

const char *ToString(RelayEvent::Fate fate);

}  // namespace zandonfs::test

#endif
