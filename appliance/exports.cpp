/*
 * Decides which clients may use which exported directory, and turns files into 32-byte handles and
 * back. Both halves share Node, an export's index with a path below its root; the constructor
 * opens the exports in the order given, and a handle carries that index. A handle that comes back
 * is checked against its MAC, then looked up in memory under mutex_, and only then searched for on
 * disk with the lock released. What the search finds, a path or nothing, is stored under the lock
 * again for later requests.
 */
#include "exports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include <memory>
#include <stdexcept>
#include <utility>

#include "nfs_prot.h"

namespace zandonfs::appliance {

namespace {

// Big-endian, filled from the last byte back: 0x0102 ends in the bytes 01 02. A handle's bytes
// thus do not depend on the machine's own byte order.
void
PutU64(unsigned char *out, std::uint64_t v)
{
   for (int i = 7; i >= 0; --i) {
      out[i] = static_cast<unsigned char>(v & 0xFF);
      v >>= 8;
   }
}

std::uint64_t
GetU64(const unsigned char *in)
{
   std::uint64_t v = 0;
   for (int i = 0; i < 8; ++i) {
      v = (v << 8) | in[i];
   }
   return v;
}

// Two unnamed scratch files in the export: can the second be a clone of the first?
bool
ProbeReflink(int rootFd)
{
   // O_TMPFILE files have no name, so nothing is left in the export whichever return is taken.
   // Where they cannot be made, the export counts as one without reflinks.
   UniqueFd src(::openat(rootFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
   UniqueFd dst(::openat(rootFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
   if (!src || !dst) {
      return false;
   }
   char block[4096];
   std::memset(block, 'z', sizeof block);
   if (::pwrite(src.get(), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) {
      return false;
   }
   return ::ioctl(dst.get(), FICLONE, src.get()) == 0;
}

void
PutU32(unsigned char *out, std::uint32_t v)
{
   for (int i = 3; i >= 0; --i) {
      out[i] = static_cast<unsigned char>(v & 0xFF);
      v >>= 8;
   }
}

std::uint32_t
GetU32(const unsigned char *in)
{
   return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

constexpr unsigned char kHandleFormat = 1;
constexpr std::size_t kMacOffset = 16;

// The MAC covers the handle's first 16 bytes and the export's path.  Every
// request checks one or two: no allocation for paths a client can mount.
Digest
MacOf(const HmacSha256 &mac, const Handle &handle, const std::string &exportPath)
{
   // Holds the 16 handle bytes and a path of up to 1024 bytes; a longer path goes through the
   // string above. Both ways hash the same sequence, and the first part's fixed length keeps the
   // boundary unambiguous.
   unsigned char input[kMacOffset + 1024];
   if (exportPath.size() > sizeof input - kMacOffset) {
      std::string longer(reinterpret_cast<const char *>(handle.data()), kMacOffset);
      longer += exportPath;
      return mac(reinterpret_cast<const unsigned char *>(longer.data()), longer.size());
   }
   std::memcpy(input, handle.data(), kMacOffset);
   std::copy(exportPath.begin(), exportPath.end(), input + kMacOffset);
   return mac(input, kMacOffset + exportPath.size());
}

// The path below the root `rootFd` of the file a handle names: a breadth-first
// walk that opens only entries with the handle's inode number (and
// directories, to go on), never follows a symbolic link and stays beneath the
// root.  A directory seen twice (through a bind mount) is walked once.
std::optional<std::string>
FindInode(int rootFd, const Handle &handle)
{
   const std::uint64_t ino = GetU64(handle.data() + 4);
   auto matches = [&handle](int fd) {
      FileStat fs;
      return StatFile(fd, fs) == 0 && HandleTable::SameFile(handle, fs);
   };
   // The walk below skips "." and so never meets the root itself; it is checked here, and the
   // empty string is its path.
   if (matches(rootFd)) {
      return std::string();
   }
   std::deque<std::string> pending{std::string()};
   std::set<std::pair<dev_t, ino_t>> seen;
   while (!pending.empty()) {
      const std::string rel = std::move(pending.front());
      pending.pop_front();
      // Each directory is opened anew by its path from the root, so the queue holds only paths and
      // the number of open descriptors does not grow with the tree.
      int fd = OpenBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY, false);
      struct stat dirSt {};
      if (fd < 0) {
         continue;  // gone meanwhile, or not readable: what is below cannot be reached
      }
      if (::fstat(fd, &dirSt) != 0 || !seen.emplace(dirSt.st_dev, dirSt.st_ino).second) {
         ::close(fd);
         continue;
      }
      // From here the stream owns fd and closedir() closes it; only when fdopendir() fails must fd
      // be closed by hand.
      std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
      if (!dir) {
         ::close(fd);
         continue;
      }
      // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream no other thread sees
      while (struct dirent *d = ::readdir(dir.get())) {
         const std::string name = d->d_name;
         if (name == "." || name == "..") {
            continue;
         }
         std::string child = JoinRel(rel, name);
         if (static_cast<std::uint64_t>(d->d_ino) == ino) {
            // O_PATH needs no read permission on the file. With O_NOFOLLOW a symbolic link is
            // opened as itself, so the handle of a link can be found too.
            UniqueFd candidate(::openat(::dirfd(dir.get()), d->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (candidate && matches(candidate.get())) {
               return child;
            }
         }
         // Some file systems give DT_UNKNOWN for every entry, so the type is then asked for
         // separately. A directory whose inode number matched but whose birth tag did not is still
         // queued.
         bool isDir = d->d_type == DT_DIR;
         struct stat st {};
         if (d->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            isDir = S_ISDIR(st.st_mode);
         }
         if (isDir) {
            pending.push_back(std::move(child));
         }
      }
   }
   return std::nullopt;
}

}  // namespace

bool
Network::Contains(const ClientAddress &a) const
{
   const unsigned whole = prefix / 8;
   if (std::memcmp(a.data(), address.data(), whole) != 0) {
      return false;
   }
   const unsigned rest = prefix % 8;
   // Prefix 128 gives 16 whole bytes, and returning here keeps a[16], one past the end, from being
   // read.
   if (rest == 0) {
      return true;
   }
   const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
   return (a[whole] & mask) == (address[whole] & mask);
}

namespace {

// The prefix length after the '/' of `text`, or `bits` when there is none.
unsigned
PrefixOf(const std::string &text, std::size_t slash, unsigned bits)
{
   if (slash == std::string::npos) {
      return bits;
   }
   const std::string given = text.substr(slash + 1);
   // The digit test comes before stoul(), which would accept a sign or leading blanks, and three
   // digits at most cannot overflow it.
   if (given.empty() || given.size() > 3 || given.find_first_not_of("0123456789") != std::string::npos ||
       std::stoul(given) > bits) {
      throw std::runtime_error("\"" + text + "\" has no prefix length from 0 to " + std::to_string(bits) +
                               " after the '/'");
   }
   return static_cast<unsigned>(std::stoul(given));
}

// The address with the bits past `prefix` cleared.
ClientAddress
Masked(ClientAddress a, unsigned prefix)
{
   for (unsigned bit = prefix; bit < 128; ++bit) {
      a[bit / 8] = static_cast<std::uint8_t>(a[bit / 8] & ~(0x80u >> (bit % 8)));
   }
   return a;
}

}  // namespace

Network
ParseNetwork(const std::string &text)
{
   const std::size_t slash = text.find('/');
   const std::string host = text.substr(0, slash);
   Network n;
   in_addr a4{};
   in6_addr a6{};
   if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      n.address = Ipv4Client(ntohl(a4.s_addr));
      n.prefix = 96 + PrefixOf(text, slash, 32);
   } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      std::memcpy(n.address.data(), &a6, n.address.size());
      n.prefix = PrefixOf(text, slash, 128);
   } else {
      throw std::runtime_error("\"" + text +
                               "\" is not an IPv4 or IPv6 address or network (e.g. 192.0.2.0/24, 192.0.2.7 or "
                               "2001:db8::/32)");
   }
   const ClientAddress network = Masked(n.address, n.prefix);
   if (network != n.address) {
      const unsigned own = IsIpv4Mapped(n.address) && n.prefix >= 96 ? n.prefix - 96 : n.prefix;
      throw std::runtime_error("\"" + text + "\" has bits set outside its /" + std::to_string(own) +
                               " prefix: the network is " + NetworkText(Network{network, n.prefix}));
   }
   return n;
}

std::string
NetworkText(const Network &n)
{
   char text[INET6_ADDRSTRLEN] = "";
   if (IsIpv4Mapped(n.address) && n.prefix >= 96) {
      ::inet_ntop(AF_INET, n.address.data() + 12, text, sizeof text);
      return std::string(text) + "/" + std::to_string(n.prefix - 96);
   }
   ::inet_ntop(AF_INET6, n.address.data(), text, sizeof text);
   return std::string(text) + "/" + std::to_string(n.prefix);
}

std::vector<Network>
LoopbackNetworks()
{
   Network v6;
   v6.address[15] = 1;
   v6.prefix = 128;
   return {Network{Ipv4Client(0x7F000000u), 96 + 8}, v6};
}

Exports::Exports(const std::vector<ExportArg> &given, LazyClone lazyClone, bool sync, bool insecure)
    : insecure_(insecure)
{
   for (const ExportArg &entry : given) {
      // Other methods count on a path without a slash at its end: Find() strips slashes from what
      // it is asked for, and Display() adds its own.
      if (entry.path.size() < 2 || entry.path[0] != '/' || entry.path.back() == '/') {
         throw std::runtime_error("export path \"" + entry.path +
                                  "\" must start with '/' and name a directory, e.g. /vol1");
      }
      if (Find(entry.path)) {
         throw std::runtime_error("export path \"" + entry.path + "\" is given twice");
      }
      Export e;
      e.path = entry.path;
      e.dir = entry.dir;
      e.root.Reset(::open(entry.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!e.root) {
         throw std::runtime_error("cannot open the directory \"" + entry.dir + "\" of export " + entry.path + ": " +
                                  ErrnoText(errno));
      }
      // A failure here does not make the export unusable, but reflinks then stays false, as the
      // probe needs this descriptor.
      e.readable.Reset(::open(entry.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      e.reflinks = e.readable && ProbeReflink(e.readable.get());
      e.sync = sync;
      struct stat st {};
      if (::fstat(e.root.get(), &st) == 0) {
         e.dev = st.st_dev;
         e.journalInOrder = JournalsInOrder(e.root.get());
      }
      // Auto sets the marker only where the probe succeeded and never allows the copy. On sets
      // both flags whatever the probe said, and Off sets neither.
      e.marker = lazyClone == LazyClone::On || (lazyClone == LazyClone::Auto && e.reflinks);
      e.cloneByCopy = lazyClone == LazyClone::On;
      e.clientsNamed = !entry.clients.empty();
      e.clients = e.clientsNamed ? entry.clients : LoopbackNetworks();
      e.readOnly = entry.readOnly;
      e.identities = entry.identities;
      exports_.push_back(std::move(e));
   }
}

std::optional<std::size_t>
Exports::Find(const std::string &exportPath) const
{
   std::string path = exportPath;
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   for (std::size_t i = 0; i < exports_.size(); ++i) {
      if (exports_[i].path == path) {
         return i;
      }
   }
   return std::nullopt;
}

// "/vol1/dir/f" gives "dir/f". A slash must follow the prefix, or /vol10/f would count as being in
// /vol1, and something must follow the slash, so /vol1 and /vol1/ give nullopt.
std::optional<Node>
Exports::SplitPath(const std::string &path) const
{
   for (std::size_t i = 0; i < exports_.size(); ++i) {
      const std::string &prefix = exports_[i].path;
      if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
          path[prefix.size()] == '/') {
         return Node{i, path.substr(prefix.size() + 1)};
      }
   }
   return std::nullopt;
}

std::string
Exports::Display(const Node &node) const
{
   const std::string &prefix = exports_.at(node.exportIndex).path;
   return node.rel.empty() ? prefix : prefix + "/" + node.rel;
}

bool
Exports::Serves(std::size_t index, const ClientAddress &address) const
{
   const Export &e = exports_.at(index);
   return std::any_of(e.clients.begin(), e.clients.end(), [&](const Network &n) { return n.Contains(address); });
}

// Checks the network, then the source port, then the kind of use, so a client that is not served
// gets NFSERR_ACCES even for a change of a read-only export. Port 1023 passes; 1024 needs
// insecure_. `why` is left untouched when the result is 0.
std::uint32_t
Exports::Refusal(std::size_t index, const ClientAddress &address, std::uint16_t port, Use use, std::string &why) const
{
   const Export &e = exports_.at(index);
   if (!Serves(index, address)) {
      why = "the client is not one export " + e.path + " serves";
      return NFSERR_ACCES;
   }
   if (port >= 1024 && !insecure_) {
      why = "source port " + std::to_string(port) + " is not privileged (below 1024) and --insecure is not given";
      return NFSERR_ACCES;
   }
   if (use == Use::Change && e.readOnly) {
      why = "export " + e.path + " is read-only";
      return NFSERR_ROFS;
   }
   return 0;
}

namespace {

// Tables are numbered from 1, as the constructor increments before it reads; a thread's fresh
// Vouched holds 0 and so fits no table.
std::atomic<std::uint64_t> tablesMade{0};

// The last handle a thread found authentic, and the table that did: the
// receive path's access check, the search question and the procedure each
// ask about a request's handle, and the MAC is worked out once for them all.
// A table's number, not its address, since a table made later may reuse that.
thread_local HandleTable::Vouched lastAuthentic;

// Every byte compared whatever the first that differs, as the MAC is.
bool
SameHandle(const Handle &a, const Handle &b)
{
   unsigned char differ = 0;
   for (std::size_t i = 0; i < a.size(); ++i) {
      differ |= static_cast<unsigned char>(a[i] ^ b[i]);
   }
   return differ == 0;
}

}  // namespace

HandleTable::HandleTable(const Exports &exports, const HandleKey &key)
    : exports_(exports), mac_(key.data(), key.size()), id_(++tablesMade)
{
}

// The first 16 bytes must be complete before the MAC is worked out over them. The same file in the
// same export gives the same handle each time, so issuing it again only refreshes its path and
// clears a stale entry.
Handle
HandleTable::Issue(const Node &node, const FileStat &fs)
{
   Handle h{};
   h[0] = kHandleFormat;
   h[2] = static_cast<unsigned char>(node.exportIndex >> 8);
   h[3] = static_cast<unsigned char>(node.exportIndex);
   PutU64(h.data() + 4, static_cast<std::uint64_t>(fs.st.st_ino));
   PutU32(h.data() + 12, fs.birth);
   const Digest mac = MacOf(mac_, h, exports_[node.exportIndex].path);
   std::memcpy(h.data() + kMacOffset, mac.data(), h.size() - kMacOffset);
   std::lock_guard<std::mutex> lock(mutex_);
   Remember(h, node);
   ForgetStale(h);
   return h;
}

std::size_t
HandleTable::HandleHash::operator()(const Handle &h) const
{
   // The MAC's bytes: uniform, and not chosen by a client that lacks the key.
   std::size_t v = 0;
   std::memcpy(&v, h.data() + kMacOffset, sizeof v);
   return v;
}

// A hit moves to the front, which leaves the least recently asked for at the back. splice()
// relinks the element without copying it, so the iterator kept in stale_ stays valid.
bool
HandleTable::RecallStale(const Handle &handle) const
{
   auto it = stale_.find(handle);
   if (it == stale_.end()) {
      return false;
   }
   staleOrder_.splice(staleOrder_.begin(), staleOrder_, it->second);
   return true;
}

void
HandleTable::RememberStale(const Handle &handle) const
{
   // Two threads may walk for the same handle at once. A second push_front() would leave a list
   // element that stale_ does not point to.
   if (RecallStale(handle)) {
      return;
   }
   if (stale_.size() >= kStaleLimit) {
      // The map entry goes first, since its key is read from the list element that pop_back()
      // destroys.
      stale_.erase(staleOrder_.back());
      staleOrder_.pop_back();
   }
   staleOrder_.push_front(handle);
   stale_.emplace(handle, staleOrder_.begin());
}

void
HandleTable::ForgetStale(const Handle &handle) const
{
   auto it = stale_.find(handle);
   if (it != stale_.end()) {
      staleOrder_.erase(it->second);
      stale_.erase(it);
   }
}

std::size_t
HandleTable::RememberedStale() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return stale_.size();
}

HandleTable::Knowledge
HandleTable::Known(const Handle &handle, Node &node) const
{
   if (!Authentic(handle)) {
      return Knowledge::Forged;
   }
   std::lock_guard<std::mutex> lock(mutex_);
   if (std::optional<Node> found = Recall(handle)) {
      node = *found;
      return Knowledge::Known;
   }
   return RecallStale(handle) ? Knowledge::Stale : Knowledge::Unknown;
}

void
HandleTable::Remember(const Handle &handle, const Node &node) const
{
   // Keeps a handle in one generation only, so that Remembered() counts no file twice and no
   // outdated path stays behind in the older one.
   older_.erase(handle);
   recent_[handle] = node;
   if (recent_.size() >= kGeneration) {
      older_ = std::move(recent_);
      recent_.clear();
   }
}

std::optional<Node>
HandleTable::Recall(const Handle &handle) const
{
   auto it = recent_.find(handle);
   if (it != recent_.end()) {
      return it->second;
   }
   it = older_.find(handle);
   if (it == older_.end()) {
      return std::nullopt;
   }
   // Copied before Remember(), which erases the entry `it` points to and may replace older_
   // altogether.
   Node node = it->second;
   Remember(handle, node);
   return node;
}

std::size_t
HandleTable::Remembered() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return recent_.size() + older_.size();
}

HandleTable::Vouched
HandleTable::VouchedHere()
{
   return lastAuthentic;
}

// Authentic() will accept this handle on the calling thread without working out its MAC, so pass
// only what VouchedHere() returned.
void
HandleTable::TrustHere(const Vouched &vouched)
{
   lastAuthentic = vouched;
}

bool
HandleTable::Authentic(const Handle &handle) const
{
   const std::size_t index = ExportIndexOf(handle);
   if (handle[0] != kHandleFormat || handle[1] != 0 || index >= exports_.Size()) {
      return false;
   }
   if (lastAuthentic.table == id_ && SameHandle(lastAuthentic.handle, handle)) {
      return true;
   }
   const Digest mac = MacOf(mac_, handle, exports_[index].path);
   unsigned char differ = 0;  // the same time whatever the first wrong byte
   for (std::size_t i = kMacOffset; i < handle.size(); ++i) {
      differ |= static_cast<unsigned char>(handle[i] ^ mac[i - kMacOffset]);
   }
   if (differ != 0) {
      return false;
   }
   lastAuthentic = {id_, handle};
   return true;
}

std::optional<Node>
HandleTable::Find(const Handle &handle) const
{
   if (!Authentic(handle)) {
      return std::nullopt;
   }
   {
      // The block ends the lock before Walk(), which takes mutex_ itself and would deadlock
      // otherwise.
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::optional<Node> node = Recall(handle)) {
         return node;
      }
      if (RecallStale(handle)) {
         return std::nullopt;
      }
   }
   return Walk(handle);
}

// Unlike Find(), it walks even when the handle is remembered, as a path or as stale. The old path
// is erased first, so that other threads do not pick it up during the walk.
std::optional<Node>
HandleTable::Relocate(const Handle &handle) const
{
   if (!Authentic(handle)) {
      return std::nullopt;
   }
   {
      std::lock_guard<std::mutex> lock(mutex_);
      recent_.erase(handle);
      older_.erase(handle);
   }
   return Walk(handle);
}

// Callers must have passed the handle through Authentic(), so that its index names an export, and
// must not hold mutex_, which is taken here only after the tree has been read.
std::optional<Node>
HandleTable::Walk(const Handle &handle) const
{
   const std::size_t index = ExportIndexOf(handle);
   const ActingAs self(ApplianceIdentity());  // the whole export, whoever the request is for
   std::optional<std::string> rel = FindInode(exports_[index].root.get(), handle);
   std::lock_guard<std::mutex> lock(mutex_);
   if (!rel) {
      RememberStale(handle);
      return std::nullopt;
   }
   Node node{index, *rel};
   Remember(handle, node);
   return node;
}

// Handles hold no path, so only the stored nodes change. When a/b is renamed to c, a/b/f becomes
// c/f, while a/bc stays, because the character after the prefix is not a slash.
void
HandleTable::Renamed(std::size_t exportIndex, const std::string &from, const std::string &to)
{
   std::lock_guard<std::mutex> lock(mutex_);
   for (std::map<Handle, Node> *generation : {&recent_, &older_}) {
      for (auto &[handle, node] : *generation) {
         if (node.exportIndex != exportIndex) {
            continue;
         }
         if (node.rel == from) {
            node.rel = to;
         } else if (node.rel.size() > from.size() && node.rel.compare(0, from.size(), from) == 0 &&
                    node.rel[from.size()] == '/') {
            node.rel = to + node.rel.substr(from.size());
         }
      }
   }
}

bool
HandleTable::SameFile(const Handle &handle, const FileStat &fs)
{
   return GetU64(handle.data() + 4) == static_cast<std::uint64_t>(fs.st.st_ino) &&
          GetU32(handle.data() + 12) == fs.birth;
}

}  // namespace zandonfs::appliance
