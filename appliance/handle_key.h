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

// The key kept in the state file `path`.  A file that exists is read; a
// missing one is created with a fresh key: written to a temporary file beside
// it, synced, renamed into place (never over a file that appeared meanwhile)
// and the directory synced, mode 0600.  `created` says which happened.
// Throws std::runtime_error with a plain message when the file cannot be
// read or written, is not exactly 32 bytes long, is not a regular file or has
// permissions wider than 0600.  No message ever shows the key.
HandleKey LoadHandleKey(const std::string &path, bool &created);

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
