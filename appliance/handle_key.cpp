/*
 * Keeps the secret key behind file handles in a small state file and computes keyed digests with
 * it, using its own SHA-256. Loading opens the file, checks its type, owner, mode, size and
 * marker, and returns the key. When the file is missing, a fresh random key goes to a temporary
 * file that is synced and then renamed into place. The digest half hashes the padded key once for
 * each of HMAC's two passes and keeps the two resulting states, so that each message resumes from
 * them. Failures of the state file and of the random source are thrown as std::runtime_error.
 */
#include "handle_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fs.h"

namespace zandonfs::appliance {

namespace {

// ---- SHA-256 (FIPS 180-4) ----

constexpr std::uint32_t kRound[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
   0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
   0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
   0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
   0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
   0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
   0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t
Rotr(std::uint32_t x, unsigned n)
{
   // n must lie between 1 and 31: with 0 the left shift would be by the full 32 bits, which is
   // undefined.
   return (x >> n) | (x << (32 - n));
}

// A streaming hash: Add any number of times, then Finish once. Finish pads through the same state
// and resets nothing, so the object cannot be used for a second message.
class Sha256 {
public:
   using State = std::array<std::uint32_t, 8>;

   Sha256() = default;
   // Goes on from `state`, reached after `length` bytes (a multiple of 64).
   Sha256(const State &state, std::uint64_t length) : length_(length) { std::copy(state.begin(), state.end(), state_); }

   // Where the hash stands after whole blocks only.
   State CurrentState() const
   {
      // Bytes still waiting in block_ are not part of this, so it stands for the whole input only
      // when the length so far is a multiple of 64.
      State s{};
      std::copy(state_, state_ + 8, s.begin());
      return s;
   }

   void Add(const unsigned char *data, std::size_t size)
   {
      length_ += size;
      while (size > 0) {
         // Fills the block up to its end at most. With 60 bytes waiting and 10 more given, the
         // first pass takes 4 and compresses, and the second leaves 6 waiting.
         const std::size_t n = std::min(size, sizeof block_ - used_);
         std::memcpy(block_ + used_, data, n);
         used_ += n;
         data += n;
         size -= n;
         // A full block is hashed at once, so used_ is below 64 whenever Add returns; Finish
         // relies on that room for its first padding byte.
         if (used_ == sizeof block_) {
            Compress();
            used_ = 0;
         }
      }
   }

   Digest Finish()
   {
      // Taken before the padding, because Add counts the padding bytes into length_ too.
      const std::uint64_t bits = length_ * 8;
      const unsigned char one = 0x80;
      Add(&one, 1);
      const unsigned char zero = 0;
      // Leaves exactly 8 bytes for the length. A 3-byte message gets 0x80 and 52 zeros in the same
      // block; with 60 bytes waiting, the zeros first complete that block and then fill 56 bytes
      // of another.
      while (used_ != 56) {
         Add(&zero, 1);
      }
      unsigned char tail[8];
      for (int i = 0; i < 8; ++i) {
         // Most significant byte first, as the standard wants: 3 bytes of message are 24 bits, so
         // tail[7] is 24 and the rest are 0. These 8 bytes complete the block, and Add compresses
         // it.
         tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
      }
      Add(tail, sizeof tail);
      Digest out{};
      for (std::size_t i = 0; i < 8; ++i) {
         for (std::size_t j = 0; j < 4; ++j) {
            out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
         }
      }
      return out;
   }

private:
   void Compress()
   {
      std::uint32_t w[64];
      for (std::size_t i = 0; i < 16; ++i) {
         // The words are assembled big-endian by shifts, so the result does not depend on the byte
         // order of the machine.
         w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                (std::uint32_t{block_[4 * i + 2]} << 8) | block_[4 * i + 3];
      }
      for (std::size_t i = 16; i < 64; ++i) {
         const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
         const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
         // Each word needs only earlier ones, so the order must be ascending: w[16] comes from
         // w[0], w[1], w[9] and w[14]. Sums wrap modulo 2^32, which the unsigned type guarantees.
         w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
      std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
      for (std::size_t i = 0; i < 64; ++i) {
         const std::uint32_t t1 =
            h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
         const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
         // The shift runs from h down to a so that each value is copied before it is overwritten;
         // t1 and t2 were computed from the old values.
         h = g;
         g = f;
         f = e;
         e = d + t1;
         d = c;
         c = b;
         b = a;
         a = t1 + t2;
      }
      // The block's result is added to the state before it, not put in its place; this chains the
      // blocks together.
      state_[0] += a;
      state_[1] += b;
      state_[2] += c;
      state_[3] += d;
      state_[4] += e;
      state_[5] += f;
      state_[6] += g;
      state_[7] += h;
   }

   std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   unsigned char block_[64] = {};
   std::size_t used_ = 0;
   std::uint64_t length_ = 0;
};

// ---- the state file ----

std::string
Quoted(const std::string &path)
{
   return "\"" + path + "\"";
}

// "key" gives ".", "/key" gives "/", and "/a/b/key" gives "/a/b". The root needs its own case,
// since cutting at the slash would leave an empty string.
std::string
DirectoryOf(const std::string &path)
{
   const std::size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

// Goes on after short writes and interrupted calls. On false, errno still holds the write's error,
// which the caller reports.
bool
WriteAll(int fd, const unsigned char *data, std::size_t size)
{
   while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
         if (errno == EINTR)
            continue;
         return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
   }
   return true;
}

// What a state file starts with: a file that does not is not the appliance's.
constexpr char kFormatMarker[] = "zandonfs-key v1\n";
// Without the terminating NUL that sizeof counts: 16 bytes, the newline included.
constexpr std::size_t kMarkerSize = sizeof kFormatMarker - 1;
constexpr std::size_t kFileSize = kMarkerSize + sizeof(HandleKey);

// Reads at a given position without moving the descriptor's offset, so the marker and the key can
// be fetched independently. An end of file before `size` bytes is an error, just as a failed read
// is.
void
ReadExactly(const std::string &path, int fd, unsigned char *to, std::size_t size, off_t at)
{
   std::size_t got = 0;
   while (got < size) {
      ssize_t n = ::pread(fd, to + got, size - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0) {
         throw std::runtime_error("cannot read the state file " + Quoted(path) + ": " +
                                  (n < 0 ? ErrnoText(errno) : std::string("it ended early")));
      }
      got += static_cast<std::size_t>(n);
   }
}

// The key is the appliance's secret: its file must be the appliance's user's.
void
CheckOwner(const std::string &path, const struct stat &st)
{
   // The effective uid, since that is the one the kernel checks file access against and gives to
   // files the process creates.
   const uid_t self = ::geteuid();
   if (st.st_uid != self) {
      throw std::runtime_error("the state file " + Quoted(path) + " is owned by uid " + std::to_string(st.st_uid) +
                               ", not by the user the appliance runs as (uid " + std::to_string(self) +
                               "): it may be another program's, and whoever owns it can change the key that signs "
                               "file handles (chown " +
                               std::to_string(self) + " " + path + " if it is the appliance's)");
   }
}

// Reads the key from an open state file after checking what it is; `unmarked`
// says it was a file of the earlier format, the bare key.
HandleKey
ReadKeyFile(const std::string &path, int fd, bool &unmarked)
{
   struct stat st {};
   // Checks the open descriptor rather than the path, so that the checks and the reads concern the
   // same file even if the path is renamed meanwhile.
   if (::fstat(fd, &st) != 0) {
      throw std::runtime_error("cannot read the state file " + Quoted(path) + ": " + ErrnoText(errno));
   }
   if (!S_ISREG(st.st_mode)) {
      throw std::runtime_error("the state file " + Quoted(path) +
                               " is not a regular file; give the path of a file (it is created when missing)");
   }
   CheckOwner(path, st);
   // Refuses any bit besides the owner's read and write, the set-id and sticky bits included: 0640
   // leaves 0040 and is refused, while 0400 leaves nothing and passes.
   if ((st.st_mode & 07777 & ~mode_t{0600}) != 0) {
      char mode[8];
      (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      throw std::runtime_error("the state file " + Quoted(path) + " has mode " + mode +
                               ", wider than 0600: it holds the key that signs file handles, which no one but the "
                               "appliance may read (chmod 600 " +
                               path + ")");
   }
   const std::string removeIt = "remove it to start with a new key (the handles clients hold then become stale)";
   // Length alone tells the two formats apart, because a bare key has nothing else to recognise it
   // by. The marked file is 16 bytes longer, so the lengths cannot coincide.
   unmarked = st.st_size == static_cast<off_t>(sizeof(HandleKey));
   if (!unmarked && st.st_size != static_cast<off_t>(kFileSize)) {
      throw std::runtime_error("the state file " + Quoted(path) + " is " + std::to_string(st.st_size) +
                               " bytes long, not " + std::to_string(kFileSize) +
                               ": it is damaged or not the appliance's; " + removeIt);
   }
   HandleKey key{};
   if (unmarked) {
      ReadExactly(path, fd, key.data(), key.size(), 0);
      return key;
   }
   unsigned char marker[kMarkerSize];
   ReadExactly(path, fd, marker, sizeof marker, 0);
   if (std::memcmp(marker, kFormatMarker, kMarkerSize) != 0) {
      throw std::runtime_error("the state file " + Quoted(path) +
                               " does not start with the appliance's format marker: it is another program's file or "
                               "damaged; " +
                               removeIt);
   }
   ReadExactly(path, fd, key.data(), key.size(), static_cast<off_t>(kMarkerSize));
   return key;
}

// Writes `key` with the marker to a temporary file beside `path`, syncs it
// and renames it into place: over a file there with `replace`, else never
// (false when another process created `path` meanwhile).
bool
WriteKeyFile(const std::string &path, const HandleKey &key, bool replace)
{
   const std::string dir = DirectoryOf(path);
   // Beside the target, because a rename works only within one file system. mkostemp replaces the
   // six X in place, so the string then holds the real name.
   std::string temporary = path + ".XXXXXX";
   UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
   if (!fd) {
      throw std::runtime_error("cannot create the state file " + Quoted(path) + " (a temporary file in " + dir +
                               "): " + ErrnoText(errno));
   }
   // The error number is passed in, since the unlink may overwrite errno before the message is
   // built.
   auto fail = [&](const std::string &what, int err) {
      ::unlink(temporary.c_str());
      return std::runtime_error("cannot " + what + " the state file " + Quoted(path) + ": " + ErrnoText(err));
   };
   if (::fchmod(fd.get(), 0600) != 0) {
      throw fail("set the mode of", errno);
   }
   // The sync must come before the rename; otherwise a crash could leave the final name on a file
   // whose contents never reached the disk.
   if (!WriteAll(fd.get(), reinterpret_cast<const unsigned char *>(kFormatMarker), kMarkerSize) ||
       !WriteAll(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0) {
      throw fail("write", errno);
   }
   fd.Reset();
   if (replace) {
      if (::rename(temporary.c_str(), path.c_str()) != 0) {
         throw fail("write", errno);
      }
   } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err == EEXIST) {
         ::unlink(temporary.c_str());
         return false;
      }
      // A file system without RENAME_NOREPLACE: a plain rename.
      if ((err != EINVAL && err != ENOSYS) || ::rename(temporary.c_str(), path.c_str()) != 0) {
         throw fail("write", err == EINVAL || err == ENOSYS ? errno : err);
      }
   }
   // The rename changes the directory, so the new name lasts through a crash only once the
   // directory is synced as well.
   UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   if (!parent || ::fsync(parent.get()) != 0) {
      throw std::runtime_error("cannot sync the directory " + Quoted(dir) + " of the state file: " + ErrnoText(errno));
   }
   return true;
}

}  // namespace

HandleKey
FreshHandleKey()
{
   HandleKey key{};
   std::size_t got = 0;
   while (got < key.size()) {
      // May return fewer bytes than asked or be interrupted, hence the loop. With flags 0 it waits
      // until the kernel's random source has been initialised.
      ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
      if (n < 0) {
         if (errno == EINTR)
            continue;
         throw std::runtime_error("cannot get random bytes for the handle key: " + ErrnoText(errno));
      }
      got += static_cast<std::size_t>(n);
   }
   return key;
}

HandleKey
LoadHandleKey(const std::string &path, KeyOrigin &origin)
{
   origin = KeyOrigin::Read;
   if (path.empty()) {
      throw std::runtime_error("the state file's path is empty");
   }
   // Twice at most: a file another appliance created between our look and our rename is read.
   for (int attempt = 0; attempt < 2; ++attempt) {
      // O_NONBLOCK: a FIFO in the file's place must not hang the start.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (fd) {
         bool unmarked = false;
         const HandleKey key = ReadKeyFile(path, fd.get(), unmarked);
         if (unmarked) {
            // The key itself stays the same, so handles already given out remain valid; only the
            // file gains its marker. With replace set the call returns true or throws, so its
            // result needs no check.
            WriteKeyFile(path, key, true);
            origin = KeyOrigin::Marked;
         }
         return key;
      }
      // Only a missing file leads to a new key. Any other failure stops here, since a new key
      // would make the handles clients hold stale.
      if (errno != ENOENT) {
         throw std::runtime_error("cannot read the state file " + Quoted(path) + ": " + ErrnoText(errno));
      }
      const HandleKey key = FreshHandleKey();
      // On false another process has put its file there first: this key is dropped, and the next
      // pass reads the other one, so both use the same key.
      if (WriteKeyFile(path, key, false)) {
         origin = KeyOrigin::Created;
         return key;
      }
   }
   throw std::runtime_error("the state file " + Quoted(path) + " keeps appearing and disappearing");
}

namespace {

// The key's block, XORed with `fill` (RFC 2104's ipad or opad), hashed once.
std::array<std::uint32_t, 8>
PaddedKeyState(const unsigned char *key, std::size_t keySize, unsigned char fill)
{
   unsigned char pad[64] = {};
   // A key longer than the 64-byte block is replaced by its 32-byte digest; a shorter one is
   // filled up with the zeros already in pad.
   if (keySize > sizeof pad) {
      Sha256 hashed;
      hashed.Add(key, keySize);
      const Digest d = hashed.Finish();
      std::memcpy(pad, d.data(), d.size());
   } else {
      std::memcpy(pad, key, keySize);
   }
   for (unsigned char &b : pad) {
      b ^= fill;
   }
   Sha256 h;
   // Exactly one block, so Add compresses it at once and the state returned covers the whole pad.
   h.Add(pad, sizeof pad);
   return h.CurrentState();
}

}  // namespace

// Both states depend on the key alone, so hashing the pads here spares every later message that
// work.
HmacSha256::HmacSha256(const unsigned char *key, std::size_t keySize)
    : inner_(PaddedKeyState(key, keySize, 0x36)), outer_(PaddedKeyState(key, keySize, 0x5c))
{
}

Digest
HmacSha256::operator()(const unsigned char *data, std::size_t size) const
{
   // The 64 counts the pad block already hashed, which the final length must include: 100 bytes of
   // data end as 164 bytes, or 1312 bits. The stored states are copied, not changed, so one object
   // serves many messages.
   Sha256 inner(inner_, 64);
   inner.Add(data, size);
   const Digest innerDigest = inner.Finish();
   Sha256 outer(outer_, 64);
   outer.Add(innerDigest.data(), innerDigest.size());
   return outer.Finish();
}

// For a single message under a key; it prepares the key's states on each call, so for repeated use
// keep an HmacSha256 instead.
Digest
HmacSha256Of(const unsigned char *key, std::size_t keySize, const unsigned char *data, std::size_t size)
{
   return HmacSha256(key, keySize)(data, size);
}

}  // namespace zandonfs::appliance
