// The key that signs the appliance's file handles, and the state file that
// keeps it across restarts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zandonfs::appliance {

using HandleKey = std::array<unsigned char, 32>;
using Digest = std::array<unsigned char, 32>;

// A key for this run only: 32 random bytes from getrandom.
HandleKey FreshHandleKey();

enum class KeyOrigin {
   Read,     // from the state file
   Created,  // a fresh key, in a new state file
   Marked,   // from a state file of the earlier format (the bare key), rewritten in the current one
};

// The key kept in the state file `path`: a format marker (16 bytes,
// "zandonfs-key v1\n") and the key.  A file that exists is read; a missing
// one is created with a fresh key: written to a temporary file beside it,
// synced, renamed into place (never over a file that appeared meanwhile) and
// the directory synced, mode 0600.  A file of the earlier format, the bare
// 32-byte key, is read and rewritten the same way with the marker.  `origin`
// says which happened.  Throws std::runtime_error with a plain message when
// the file cannot be read or written, is not a regular file, is not owned by
// the user the appliance runs as, has permissions wider than 0600, has
// another length or does not start with the marker.  No message ever shows
// the key.
HandleKey LoadHandleKey(const std::string &path, KeyOrigin &origin);

// HMAC-SHA-256 (RFC 2104, FIPS 180-4) under one key.  The key's two padded
// blocks are hashed once, when it is made: a MAC of a short message then
// costs two compressions instead of four, and every request checks one.
class HmacSha256 {
public:
   HmacSha256(const unsigned char *key, std::size_t keySize);
   Digest operator()(const unsigned char *data, std::size_t size) const;

private:
   std::array<std::uint32_t, 8> inner_;
   std::array<std::uint32_t, 8> outer_;
};

// The same, for one message under a key of `keySize` bytes.
Digest HmacSha256Of(const unsigned char *key, std::size_t keySize, const unsigned char *data, std::size_t size);

}  // namespace zandonfs::appliance
