// The exports the appliance serves and the file handles that name their files.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_address.h"
#include "fs.h"
#include "handle_key.h"
#include "identity.h"

namespace zandonfs::appliance {

enum class LazyClone { Auto, On, Off };

// A network of clients: the addresses whose first `prefix` bits are those of
// `address`.  An IPv4 network is kept in the IPv4-mapped form, its prefix 96
// bits longer.
struct Network {
   ClientAddress address{};
   unsigned prefix = 0;  // 0 to 128
   bool Contains(const ClientAddress &a) const;
};
// An IPv4 or IPv6 network, "192.0.2.0/24", "2001:db8::/32", or a single
// address "192.0.2.7", "2001:db8::7"; throws std::runtime_error with a plain
// message for anything else, and for an address with bits set outside its
// prefix (a likely typing slip: 10.1.2.3/8).
Network ParseNetwork(const std::string &text);
// As it would be given: IPv4 networks in their own form.
std::string NetworkText(const Network &n);

// The clients an export serves when none are named: this machine only
// (127.0.0.0/8 and ::1).
std::vector<Network> LoopbackNetworks();

struct ExportArg {
   std::string path;              // as clients name it, e.g. "/vol1"
   std::string dir;               // the local directory
   std::vector<Network> clients;  // empty: loopback only
   bool readOnly = false;
   IdentityMap identities;  // whom requests act as
};

// What a request may do in an export.
enum class Use { Read, Change };

struct Export {
   std::string path;
   std::string dir;
   UniqueFd root;                 // O_PATH descriptor of the export's root directory
   bool reflinks = false;         // FICLONE works on the export's file system
   bool marker = false;           // regular files carry the lazy-clone marker
   bool cloneByCopy = false;      // a clone falls back to a full copy
   bool sync = true;              // modifying procedures reach stable storage before they reply
   bool journalInOrder = false;   // the root's file system: JournalsInOrder
   dev_t dev = 0;                 // of the root's file system
   UniqueFd readable;             // the root opened for reading (for syncfs), when it can be
   std::vector<Network> clients;  // the clients it serves
   bool clientsNamed = false;     // false: loopback by default
   bool readOnly = false;         // every change gets NFSERR_ROFS
   IdentityMap identities;        // whom its requests act as on the file system
};

// A file inside an export: the export's index and the path below its root
// ("" for the root itself), never containing "." or ".." components.
struct Node {
   std::size_t exportIndex = 0;
   std::string rel;
};

class Exports {
public:
   // Opens every export's root and probes FICLONE there; throws
   // std::runtime_error with a plain message when an export is unusable.
   // Without `sync`, replies may come before their changes are on stable storage.
   // Without `insecure`, requests from source ports at or above 1024 are refused.
   Exports(const std::vector<ExportArg> &given, LazyClone lazyClone, bool sync = true, bool insecure = false);

   std::size_t Size() const { return exports_.size(); }
   const Export &operator[](std::size_t i) const { return exports_[i]; }
   std::optional<std::size_t> Find(const std::string &exportPath) const;

   // Splits a path such as "/vol1/dir/f" into its export and relative path;
   // the relative path is kept as sent (confinement happens when it is opened).
   std::optional<Node> SplitPath(const std::string &path) const;

   // "/vol1/dir/f" for a node.
   std::string Display(const Node &node) const;

   // Whether the client at `address` and source `port`
   // may `use` export `index`: 0, NFSERR_ACCES (the export does not serve the
   // client, or its port is not privileged) or NFSERR_ROFS (a change of a
   // read-only export).  `why` says which, for the journal.
   std::uint32_t Refusal(std::size_t index, const ClientAddress &address, std::uint16_t port, Use use,
                         std::string &why) const;
   // Whether export `index` serves the client at `address` at all (its
   // networks only, whatever the source port).
   bool Serves(std::size_t index, const ClientAddress &address) const;

private:
   std::vector<Export> exports_;
   bool insecure_ = false;
};

using Handle = std::array<unsigned char, 32>;

// File handles, 32 bytes as NFS version 2 carries them:
//   byte 0       format, 1
//   byte 1       0
//   bytes 2-3    the export's index
//   bytes 4-11   the file's inode number
//   bytes 12-15  a tag of the file's birth time (inode numbers are reused; 0
//                where the file system records no birth time)
//   bytes 16-31  the first 16 bytes of the HMAC-SHA-256, under the handle
//                key, of bytes 0-15 and the export's path
// A handle is honoured when its MAC is right and its file still exists: the
// same inode with the same birth time.  A file that is removed, or replaced
// under its name, leaves its handles stale.  Nothing in a handle depends on
// the run, so with the key kept in a state file (--state-file) handles stay
// valid across restarts; a reordered --export list makes them stale rather
// than naming another export's files.
//
// Where a handle's file is: the table remembers the path below the export of
// every file it gave out a handle for or found.  A handle it does not know
// (given out before a restart), or whose file is no longer at the path it
// remembers (renamed on the appliance's own file system), is looked for by
// walking the export's tree for the inode.  A walk and not open_by_handle_at:
// everything else in the appliance works on paths below an export's root
// (every open is confined there, the journal and the fault rules name files
// by path, RENAME moves the table's entries), and open_by_handle_at gives no
// reliable path for a non-directory, opens files anywhere on the file system,
// outside the export too, needs CAP_DAC_READ_SEARCH and a file system that
// exports handles, and the file system's own handle (20 bytes on some) would
// leave too little of the 32 for a MAC.  The walk stays beneath the export's root,
// follows no symbolic link and reads directories only (the inode numbers come
// with the entries; only an entry with the right one is opened).  It is done
// once per unknown handle: the plug-in's sessions hold the export's root,
// which is checked before anything else, and look every file up again from
// it; a handle whose file is not found is remembered as stale.  A walk costs
// a read of the whole tree, so the RPC server asks Known() first and leaves
// what needs one to a worker (see RpcServer).
class HandleTable {
public:
   // What the table knows of a handle without looking at the file system.
   enum class Knowledge {
      Forged,   // not made with this key (or names no export): stale, no walk
      Stale,    // authentic, and a walk found no file for it
      Unknown,  // authentic, and nothing known: finding it takes a walk
      Known,    // the table has a path for it (the file may have moved since)
   };

   HandleTable(const Exports &exports, const HandleKey &key);
   Handle Issue(const Node &node, const FileStat &fs);
   // Where the file of a handle made with this key is, as far as the table
   // knows; a walk of the export for a handle it has not seen.  nullopt: stale.
   std::optional<Node> Find(const Handle &handle) const;
   // The file was not at the path Find() gave: forgets that path and walks the
   // export for the file.  nullopt: stale.
   std::optional<Node> Relocate(const Handle &handle) const;
   // Keeps handles valid across RENAME (for directories, everything below too).
   void Renamed(std::size_t exportIndex, const std::string &from, const std::string &to);
   static bool SameFile(const Handle &handle, const FileStat &fs);
   // The index of the export a handle names, as its bytes say (unchecked).
   static std::size_t ExportIndexOf(const Handle &handle) { return (std::size_t{handle[2]} << 8) | handle[3]; }
   // What the table knows of `handle`; its path when Known.
   Knowledge Known(const Handle &handle, Node &node) const;

   // The handle this thread last found authentic, and the table that did: a
   // request handed to a worker takes it along, so that the worker does not
   // work the handle's MAC out again.
   struct Vouched {
      std::uint64_t table = 0;
      Handle handle{};
   };
   static Vouched VouchedHere();
   static void TrustHere(const Vouched &vouched);

   // How many files' paths the table holds: never more than 2 * kGeneration.
   std::size_t Remembered() const;
   static constexpr std::size_t kGeneration = 32768;
   // How many stale handles it remembers: the least recently asked for goes first.
   std::size_t RememberedStale() const;
   static constexpr std::size_t kStaleLimit = 16384;

private:
   bool Authentic(const Handle &handle) const;
   std::optional<Node> Walk(const Handle &handle) const;
   // The table's entries, under mutex_.
   void Remember(const Handle &handle, const Node &node) const;
   std::optional<Node> Recall(const Handle &handle) const;
   bool RecallStale(const Handle &handle) const;
   void RememberStale(const Handle &handle) const;
   void ForgetStale(const Handle &handle) const;

   const Exports &exports_;
   HmacSha256 mac_;
   const std::uint64_t id_;  // this table among all made, for the threads' memory of the last authentic handle
   mutable std::mutex mutex_;
   // Two generations, so that the table stays bounded whatever the clients
   // look up and the files in use stay in it: a file found in the older one
   // moves to the recent one, and when the recent one is full it becomes the
   // older one, dropping what was not used meanwhile.  A dropped file costs a
   // walk when its handle comes back.
   mutable std::map<Handle, Node> recent_;
   mutable std::map<Handle, Node> older_;
   // Authentic handles whose file a walk did not find, most recently asked
   // for first: bounded, so that a client naming ever more of them costs a
   // walk for each and no more memory, and one at a time forgotten, so that
   // the handles asked for again and again stay known to be stale.
   struct HandleHash {
      std::size_t operator()(const Handle &h) const;
   };
   mutable std::list<Handle> staleOrder_;
   mutable std::unordered_map<Handle, std::list<Handle>::iterator, HandleHash> stale_;
};

}  // namespace zandonfs::appliance
