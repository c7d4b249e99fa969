/*
 * Answers the MOUNT version 1 calls over the configured exports. MNT finds an export by its path,
 * checks that the caller may read it and issues the handle of its root; a successful MNT is also
 * noted in a list that UMNT and UMNTALL shorten and DUMP reports. That list is guarded by one
 * mutex and admits nobody: access is decided from the exports, never from what was mounted. DUMP
 * and EXPORT build linked lists whose nodes live in the call's Keep, because the reply still
 * points at them after the handler has returned.
 */
#include "mount_service.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mount.h"

namespace zandonfs::appliance {

namespace {

// The path starts as null, which makes the XDR string decoder allocate the memory itself; the
// handlers still treat a null as an empty path.
struct DirpathArg {
   char *path = nullptr;
};

bool_t
XdrDirpathArg(XDR *xdrs, DirpathArg *arg)
{
   return xdr_dirpath(xdrs, &arg->path);
}

// The mounts remembered for DUMP, the oldest forgotten first: a client that
// mounts over and over from ever new ports or addresses costs no more.
constexpr std::size_t kMountLimit = 1000;
// What a DUMP reply lists at most, in bytes of its entries, so that it fits
// a datagram whatever the addresses and paths.
constexpr std::size_t kDumpBytes = std::size_t{48} * 1024;

// A string travels as a 4-byte length and its bytes padded to a multiple of four: "/srv" takes 4 +
// 4 = 8 bytes, a name of five characters 4 + 8 = 12.
std::size_t
XdrStringSize(const std::string &s)
{
   return 4 + (s.size() + 3) / 4 * 4;
}

// How `showmount -e` names a network: an address alone for a single host.
std::string
GroupName(const Network &n)
{
   std::string text = NetworkText(n);
   // A prefix of 128 covers the whole address, so the part from the slash on is cut; without a
   // slash, find gives npos and the text stays whole.
   return n.prefix == 128 ? text.substr(0, text.find('/')) : text;
}

// Keeps references to the exports and the handle table, so both must outlive it. The handlers are
// const methods, which is why the list of mounts and its mutex are mutable.
class MountProgram : public Program {
public:
   MountProgram(const Exports &served, HandleTable &handles) : exports_(served), handles_(handles) { Build(); }

   std::uint32_t Number() const override { return MOUNTPROG; }
   std::uint32_t Version() const override { return MOUNTVERS; }
   const char *JournalName() const override { return "mount"; }
   const ProcedureTable &Procedures() const override { return procs_; }

private:
   const Exports &exports_;
   HandleTable &handles_;
   ProcedureTable procs_{"mount."};  // "mount.null" for fault rules: NFS has a null too
   mutable std::mutex mountsMutex_;
   mutable std::deque<std::pair<std::string, std::string>> mounts_;  // (client, export path), oldest first

   // MNT of an export's path gives its root handle; anything else ENOENT.
   void Mnt(const Caller &caller, DirpathArg &arg, fhstatus &res) const
   {
      auto index = exports_.Find(arg.path ? arg.path : "");
      if (!index) {
         res.fhs_status = ENOENT;
         return;
      }
      const Export &e = exports_[*index];
      // The check comes before the root is looked at, so a refused client learns nothing of its
      // state.
      if (exports_.Refusal(*index, caller.address, caller.port, Use::Read, caller.refusal) != 0) {
         res.fhs_status = EACCES;
         return;
      }
      FileStat fs;
      if (int err = StatFile(e.root.get(), fs)) {
         res.fhs_status = static_cast<u_int>(err);
         return;
      }
      // The empty relative path stands for the export's root itself.
      Handle h = handles_.Issue(Node{*index, ""}, fs);
      std::memcpy(res.fhstatus_u.fhs_fhandle, h.data(), h.size());
      res.fhs_status = 0;
      // Taken only now, so that the file system is not waited for under the lock. The export's own
      // path is recorded, which lets UMNT and DUMP find the entry again.
      std::lock_guard<std::mutex> lock(mountsMutex_);
      const std::pair<std::string, std::string> mount(caller.host, e.path);
      // A repeated mount adds nothing and keeps its old place in the queue; the 1001st different
      // one pushes out the oldest.
      if (std::find(mounts_.begin(), mounts_.end(), mount) == mounts_.end()) {
         mounts_.push_back(mount);
         if (mounts_.size() > kMountLimit) {
            mounts_.pop_front();
         }
      }
   }

   void Umnt(const Caller &caller, DirpathArg &arg) const
   {
      auto index = exports_.Find(arg.path ? arg.path : "");
      std::lock_guard<std::mutex> lock(mountsMutex_);
      // An unknown path is passed over silently, as the UMNT reply has no status to carry an
      // error.
      if (index) {
         const std::pair<std::string, std::string> mount(caller.host, exports_[*index].path);
         mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), mount), mounts_.end());
      }
   }

   void Umntall(const Caller &caller) const
   {
      std::lock_guard<std::mutex> lock(mountsMutex_);
      mounts_.erase(std::remove_if(mounts_.begin(), mounts_.end(),
                                   [&caller](const auto &mount) { return mount.first == caller.host; }),
                    mounts_.end());
   }

   // DUMP is for the clients an export serves (the receive path answers the
   // others with an empty list), and lists the mounts of those exports only.
   std::optional<std::uint32_t> DumpRefusal(const Caller &caller) const
   {
      // One export that serves the address is enough; without any exports, everybody is refused.
      for (std::size_t i = 0; i < exports_.Size(); ++i) {
         if (exports_.Serves(i, caller.address)) {
            return std::nullopt;
         }
      }
      caller.refusal = "the client is not one any export serves";
      return EACCES;
   }

   void Dump(const Caller &caller, mountlist &res, Keep &keep) const
   {
      std::lock_guard<std::mutex> lock(mountsMutex_);
      // The entries are copied, as another call may drop the remembered ones once the lock is
      // released and the reply is still to be encoded.
      auto *listed = keep.Make<std::vector<std::pair<std::string, std::string>>>();
      std::size_t bytes = 0;
      for (const auto &mount : mounts_) {
         const std::optional<std::size_t> index = exports_.Find(mount.second);
         if (!index || !exports_.Serves(*index, caller.address)) {
            continue;
         }
         bytes += 8 + XdrStringSize(mount.first) + XdrStringSize(mount.second);
         if (bytes > kDumpBytes) {
            break;
         }
         listed->push_back(mount);
      }
      // Made at full size and only after `listed` is complete: the nodes point at each other and
      // into its strings, and growing either vector would move them.
      auto *nodes = keep.Make<std::vector<mountbody>>(listed->size());
      for (std::size_t i = 0; i < nodes->size(); ++i) {
         (*nodes)[i].ml_hostname = const_cast<char *>((*listed)[i].first.c_str());
         (*nodes)[i].ml_directory = const_cast<char *>((*listed)[i].second.c_str());
         (*nodes)[i].ml_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
      }
      res = nodes->empty() ? nullptr : nodes->data();
   }

   // Each export with the networks it serves as its groups, as `showmount -e` shows them.
   void ExportList(exports &res, Keep &keep) const
   {
      // Three parallel vectors, one element per export, sized once so that pointers into them
      // hold. The directory names are not copied: they point into the exports.
      auto *names = keep.Make<std::vector<std::vector<std::string>>>(exports_.Size());
      auto *groups = keep.Make<std::vector<std::vector<groupnode>>>(exports_.Size());
      auto *nodes = keep.Make<std::vector<exportnode>>(exports_.Size());
      for (std::size_t i = 0; i < nodes->size(); ++i) {
         for (const Network &n : exports_[i].clients) {
            (*names)[i].push_back(GroupName(n));
         }
         std::vector<groupnode> &g = (*groups)[i];
         // An export's names are complete before their addresses are taken, since a later
         // push_back could move them.
         g.resize((*names)[i].size());
         for (std::size_t j = 0; j < g.size(); ++j) {
            g[j].gr_name = const_cast<char *>((*names)[i][j].c_str());
            g[j].gr_next = j + 1 < g.size() ? &g[j + 1] : nullptr;
         }
         (*nodes)[i].ex_dir = const_cast<char *>(exports_[i].path.c_str());
         (*nodes)[i].ex_groups = g.empty() ? nullptr : g.data();
         (*nodes)[i].ex_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
      }
      res = nodes->empty() ? nullptr : nodes->data();
   }

   // Runs in the constructor. The handlers capture `this`, so the object has to stay where it was
   // built.
   void Build()
   {
      using S = ResultShape;
      auto noArgs = [](NoBody &, ArgsInfo &) {};
      auto pathArg = [](DirpathArg &a, ArgsInfo &info) {
         std::string p = a.path ? a.path : "";
         info.json["dirpath"] = p;
         info.subjects.push_back(p);
      };
      auto add = [this](std::uint32_t p, Procedure entry) { procs_.Add(p, std::move(entry)); };
      add(MOUNTPROC_NULL, MakeProc<NoBody, NoBody>("null", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs,
                                                   [](const Caller &, NoBody &, NoBody &, Keep &) {}));
      Procedure mnt =
         MakeProc<DirpathArg, fhstatus>("mnt", XdrDirpathArg, xdr_fhstatus, S::StatusFirst, kQuick, pathArg,
                                        [this](const Caller &c, DirpathArg &a, fhstatus &r, Keep &) { Mnt(c, a, r); });
      mnt.faultKey = "mnt";  // as rules mostly name it; "mount.mnt" still does too
      add(MOUNTPROC_MNT, std::move(mnt));
      Procedure dump =
         MakeProc<NoBody, mountlist>("dump", XdrNoBody, xdr_mountlist, S::NoStatus, kQuick, noArgs,
                                     [this](const Caller &c, NoBody &, mountlist &r, Keep &k) { Dump(c, r, k); });
      dump.refusal = [this](const Caller &c, void *) { return DumpRefusal(c); };
      add(MOUNTPROC_DUMP, std::move(dump));
      add(MOUNTPROC_UMNT,
          MakeProc<DirpathArg, NoBody>("umnt", XdrDirpathArg, XdrNoBody, S::Void, kQuick, pathArg,
                                       [this](const Caller &c, DirpathArg &a, NoBody &, Keep &) { Umnt(c, a); }));
      add(MOUNTPROC_UMNTALL,
          MakeProc<NoBody, NoBody>("umntall", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs,
                                   [this](const Caller &c, NoBody &, NoBody &, Keep &) { Umntall(c); }));
      add(MOUNTPROC_EXPORT,
          MakeProc<NoBody, exports>("export", XdrNoBody, xdr_exports, S::NoStatus, kQuick, noArgs,
                                    [this](const Caller &, NoBody &, exports &r, Keep &k) { ExportList(r, k); }));
      // EXPORTALL gives the same list as EXPORT.
      add(MOUNTPROC_EXPORTALL,
          MakeProc<NoBody, exports>("exportall", XdrNoBody, xdr_exports, S::NoStatus, kQuick, noArgs,
                                    [this](const Caller &, NoBody &, exports &r, Keep &k) { ExportList(r, k); }));
   }
};

}  // namespace

std::unique_ptr<Program>
MakeMountProgram(const Exports &served, HandleTable &handles)
{
   return std::make_unique<MountProgram>(served, handles);
}

}  // namespace zandonfs::appliance
