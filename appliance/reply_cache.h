// The duplicate request cache: retransmissions of a request are answered
// from here, or dropped while the request is still being worked on.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rpc_message.h"

namespace zandonfs::appliance {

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
   std::size_t operator()(const CacheKey &k) const;
};

// The key of the call datagram `data` (at least its 4-byte xid) from `peer`.
CacheKey KeyOf(const sockaddr_storage &peer, std::uint32_t xid, const char *data, std::size_t size);

// Bounded in entries and in bytes, oldest finished first out; sharded by key
// so that threads seldom wait for each other.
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
   Seen Begin(const CacheKey &key, Bytes &reply);

   // `reply` null: the request was dropped on purpose.  Without `keep` only
   // that it was answered is kept, and a retransmission runs it again.
   void Finish(const CacheKey &key, const char *reply, std::size_t length, bool keep,
               std::optional<std::uint32_t> status);

   // Forgets a request Begin() marked in progress that was not served after
   // all (no worker had room): a retransmission is then new.
   void Abandon(const CacheKey &key);

private:
   static constexpr std::size_t kShards = 16;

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

      void Forget(Entry &e);
   };

   Shard &ShardOf(const CacheKey &key) { return shards_[(key.digest ^ key.xid) % kShards]; }

   std::array<Shard, kShards> shards_;
};

}  // namespace zandonfs::appliance
