/*
 * Remembers requests by key so that a repeated one meets the outcome of its first run. Begin()
 * enters a key as in progress; Finish() then records the outcome, or Abandon() takes the key out
 * again. Only finished entries stand in a shard's order list and count toward its bytes, so
 * eviction never removes a request still being run. One mutex per shard guards its map, list and
 * byte count together.
 */
#include "reply_cache.h"

#include <cstring>

namespace zandonfs::appliance {

namespace {

constexpr std::size_t kCacheEntries = 4096;
constexpr std::size_t kCacheBytes = 16u << 20;
constexpr std::size_t kEntryCost = 160;  // what an entry costs besides its reply, roughly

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
   // `r` must lie between 1 and 63: a shift by 64 is undefined.
   return (x << r) | (x >> (64 - r));
}

std::uint64_t
Load64(const unsigned char *p)
{
   // Copied because `p` may be unaligned. The value follows the host's byte order, so digests
   // compare only within one machine's architecture.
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
      // The three loops share the input by size: 45 bytes take one 32-byte round here, one 8-byte
      // step and five single bytes.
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
   // Spreads high bits into the low ones, which matter most here: ShardOf() takes the digest
   // modulo 16.
   h ^= h >> 33;
   h *= kPrime2;
   h ^= h >> 29;
   h *= kPrime3;
   h ^= h >> 32;
   return h;
}

}  // namespace

std::size_t
CacheKeyHash::operator()(const CacheKey &k) const
{
   // Only the first 8 address bytes are hashed. IPv6 peers that differ later may collide, which
   // operator== settles by comparing all 16.
   std::uint64_t a = 0;
   std::memcpy(&a, k.address.data(), sizeof a);
   return static_cast<std::size_t>(k.digest ^ ((std::uint64_t{k.xid} << 16 | k.port) * kPrime1) ^ (a * kPrime3));
}

CacheKey
KeyOf(const sockaddr_storage &peer, std::uint32_t xid, const char *data, std::size_t size)
{
   CacheKey key;
   key.xid = xid;
   key.family = peer.ss_family;
   key.port = PortOf(peer);
   if (peer.ss_family == AF_INET6) {
      std::memcpy(key.address.data(), &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, 16);
   } else {
      // The other 12 bytes stay zero from the initialiser, so equal IPv4 peers compare equal.
      std::memcpy(key.address.data(), &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
   }
   // The xid has its own field and is skipped. A `size` below 4 would wrap around to a huge
   // length.
   key.digest = DigestOf(reinterpret_cast<const unsigned char *>(data) + 4, size - 4);
   return key;
}

ReplyCache::Seen
ReplyCache::Begin(const CacheKey &key, Bytes &reply)
{
   Shard &s = ShardOf(key);
   std::lock_guard<std::mutex> lock(s.mutex);
   // Looking up and marking are one step under the lock, so of two threads holding the same
   // datagram only one gets New. A fresh Entry already starts as InProgress.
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
      // `reply` is not resized, so the caller must pass a buffer at least as long as any kept
      // reply.
      std::memcpy(reply.data(), e.reply.data(), e.reply.size());
   }
   return seen;
}

void
ReplyCache::Abandon(const CacheKey &key)
{
   Shard &s = ShardOf(key);
   std::lock_guard<std::mutex> lock(s.mutex);
   auto it = s.entries.find(key);
   // A finished entry must stay: its key would remain in `order`, and eviction would later look it
   // up in vain.
   if (it != s.entries.end() && it->second.state == State::InProgress) {
      s.entries.erase(it);
   }
}

void
ReplyCache::Finish(const CacheKey &key, const char *reply, std::size_t length, bool keep,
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
   // Each shard gets a sixteenth of the limits, 256 finished entries and 1 MiB. The 257th pushes
   // out the front one, whose request would then run as new.
   while (!s.order.empty() && (s.order.size() > kCacheEntries / kShards || s.bytes > kCacheBytes / kShards)) {
      auto oldest = s.entries.find(s.order.front());
      s.Forget(oldest->second);
      s.entries.erase(oldest);
   }
}

void
ReplyCache::Shard::Forget(Entry &e)
{
   // Needs a finished entry, as `place` is set only by Finish(). The map entry remains, for the
   // caller to erase or reuse.
   order.erase(e.place);
   bytes -= e.cost;
   e.cost = 0;
   e.reply = Bytes();
}

}  // namespace zandonfs::appliance
