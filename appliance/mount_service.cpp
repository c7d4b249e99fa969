#include "mount_service.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "mount.h"

namespace zandonfs::appliance {

namespace {

struct DirpathArg {
   char *path = nullptr;
};

bool_t
XdrDirpathArg(XDR *xdrs, DirpathArg *arg)
{
   return xdr_dirpath(xdrs, &arg->path);
}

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
   mutable std::set<std::pair<std::string, std::string>> mounts_;  // (client, export path)

   // MNT of an export's path gives its root handle; anything else ENOENT.
   void Mnt(const Caller &caller, DirpathArg &arg, fhstatus &res) const
   {
      auto index = exports_.Find(arg.path ? arg.path : "");
      if (!index) {
         res.fhs_status = ENOENT;
         return;
      }
      const Export &e = exports_[*index];
      if (exports_.Refusal(*index, caller.address, caller.port, Use::Read, caller.refusal) != 0) {
         res.fhs_status = EACCES;
         return;
      }
      FileStat fs;
      if (int err = StatFile(e.root.get(), fs)) {
         res.fhs_status = static_cast<u_int>(err);
         return;
      }
      Handle h = handles_.Issue(Node{*index, ""}, fs);
      std::memcpy(res.fhstatus_u.fhs_fhandle, h.data(), h.size());
      res.fhs_status = 0;
      std::lock_guard<std::mutex> lock(mountsMutex_);
      mounts_.emplace(caller.host, e.path);
   }

   void Umnt(const Caller &caller, DirpathArg &arg) const
   {
      auto index = exports_.Find(arg.path ? arg.path : "");
      std::lock_guard<std::mutex> lock(mountsMutex_);
      if (index) {
         mounts_.erase({caller.host, exports_[*index].path});
      }
   }

   void Umntall(const Caller &caller) const
   {
      std::lock_guard<std::mutex> lock(mountsMutex_);
      for (auto it = mounts_.begin(); it != mounts_.end();) {
         it = it->first == caller.host ? mounts_.erase(it) : std::next(it);
      }
   }

   void Dump(mountlist &res, Keep &keep) const
   {
      std::lock_guard<std::mutex> lock(mountsMutex_);
      auto *strings = keep.Make<std::vector<std::string>>();
      auto *nodes = keep.Make<std::vector<mountbody>>(mounts_.size());
      strings->reserve(mounts_.size() * 2);
      std::size_t i = 0;
      for (const auto &[client, path] : mounts_) {
         strings->push_back(client);
         (*nodes)[i].ml_hostname = const_cast<char *>(strings->back().c_str());
         strings->push_back(path);
         (*nodes)[i].ml_directory = const_cast<char *>(strings->back().c_str());
         (*nodes)[i].ml_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
         ++i;
      }
      res = nodes->empty() ? nullptr : nodes->data();
   }

   // Every export is offered to everyone: no groups.
   void ExportList(exports &res, Keep &keep) const
   {
      auto *nodes = keep.Make<std::vector<exportnode>>(exports_.Size());
      for (std::size_t i = 0; i < nodes->size(); ++i) {
         (*nodes)[i].ex_dir = const_cast<char *>(exports_[i].path.c_str());
         (*nodes)[i].ex_groups = nullptr;
         (*nodes)[i].ex_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
      }
      res = nodes->empty() ? nullptr : nodes->data();
   }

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
      add(MOUNTPROC_DUMP,
          MakeProc<NoBody, mountlist>("dump", XdrNoBody, xdr_mountlist, S::NoStatus, kQuick, noArgs,
                                      [this](const Caller &, NoBody &, mountlist &r, Keep &k) { Dump(r, k); }));
      add(MOUNTPROC_UMNT,
          MakeProc<DirpathArg, NoBody>("umnt", XdrDirpathArg, XdrNoBody, S::Void, kQuick, pathArg,
                                       [this](const Caller &c, DirpathArg &a, NoBody &, Keep &) { Umnt(c, a); }));
      add(MOUNTPROC_UMNTALL,
          MakeProc<NoBody, NoBody>("umntall", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs,
                                   [this](const Caller &c, NoBody &, NoBody &, Keep &) { Umntall(c); }));
      add(MOUNTPROC_EXPORT,
          MakeProc<NoBody, exports>("export", XdrNoBody, xdr_exports, S::NoStatus, kQuick, noArgs,
                                    [this](const Caller &, NoBody &, exports &r, Keep &k) { ExportList(r, k); }));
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
