#include "mount_service.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "faults.h"
#include "mount.h"

namespace zandonfs::appliance {

namespace {

struct DirpathArg {
  char* path = nullptr;
};

bool_t xdrDirpathArg(XDR* xdrs, DirpathArg* arg) {
  return xdr_dirpath(xdrs, &arg->path);
}

class MountProgram : public Program {
 public:
  MountProgram(const Exports& served, HandleTable& handles) : exports_(served), handles_(handles) { build(); }

  std::uint32_t number() const override { return MOUNTPROG; }
  std::uint32_t version() const override { return MOUNTVERS; }
  const char* journalName() const override { return "mount"; }
  const Procedure* proc(std::uint32_t p) const override {
    auto it = procs_.find(p);
    return it == procs_.end() ? nullptr : &it->second;
  }
  std::string faultKey(std::uint32_t p) const override {
    return p == MOUNTPROC_MNT ? "mnt" : "mount." + mountProcName(p);
  }

 private:
  const Exports& exports_;
  HandleTable& handles_;
  std::map<std::uint32_t, Procedure> procs_;
  mutable std::mutex mountsMutex_;
  mutable std::set<std::pair<std::string, std::string>> mounts_;  // (client, export path)

  // MNT of an export's path gives its root handle; anything else ENOENT.
  void mnt(const Caller& caller, DirpathArg& arg, fhstatus& res) const {
    auto index = exports_.find(arg.path ? arg.path : "");
    if (!index) {
      res.fhs_status = ENOENT;
      return;
    }
    const Export& e = exports_[*index];
    if (exports_.refusal(*index, caller.address, caller.port, Use::Read, caller.refusal) != 0) {
      res.fhs_status = EACCES;
      return;
    }
    FileStat fs;
    if (int err = statFile(e.root.get(), fs)) {
      res.fhs_status = static_cast<u_int>(err);
      return;
    }
    Handle h = handles_.issue(Node{*index, ""}, fs);
    std::memcpy(res.fhstatus_u.fhs_fhandle, h.data(), h.size());
    res.fhs_status = 0;
    std::lock_guard<std::mutex> lock(mountsMutex_);
    mounts_.emplace(caller.host, e.path);
  }

  void umnt(const Caller& caller, DirpathArg& arg) const {
    auto index = exports_.find(arg.path ? arg.path : "");
    std::lock_guard<std::mutex> lock(mountsMutex_);
    if (index) {
      mounts_.erase({caller.host, exports_[*index].path});
    }
  }

  void umntall(const Caller& caller) const {
    std::lock_guard<std::mutex> lock(mountsMutex_);
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      it = it->first == caller.host ? mounts_.erase(it) : std::next(it);
    }
  }

  void dump(mountlist& res, Keep& keep) const {
    std::lock_guard<std::mutex> lock(mountsMutex_);
    auto* strings = keep.make<std::vector<std::string>>();
    auto* nodes = keep.make<std::vector<mountbody>>(mounts_.size());
    strings->reserve(mounts_.size() * 2);
    std::size_t i = 0;
    for (const auto& [client, path] : mounts_) {
      strings->push_back(client);
      (*nodes)[i].ml_hostname = const_cast<char*>(strings->back().c_str());
      strings->push_back(path);
      (*nodes)[i].ml_directory = const_cast<char*>(strings->back().c_str());
      (*nodes)[i].ml_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
      ++i;
    }
    res = nodes->empty() ? nullptr : nodes->data();
  }

  // Every export is offered to everyone: no groups.
  void exportList(exports& res, Keep& keep) const {
    auto* nodes = keep.make<std::vector<exportnode>>(exports_.size());
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      (*nodes)[i].ex_dir = const_cast<char*>(exports_[i].path.c_str());
      (*nodes)[i].ex_groups = nullptr;
      (*nodes)[i].ex_next = i + 1 < nodes->size() ? &(*nodes)[i + 1] : nullptr;
    }
    res = nodes->empty() ? nullptr : nodes->data();
  }

  void build() {
    using S = ResultShape;
    auto noArgs = [](NoBody&, ArgsInfo&) {};
    auto pathArg = [](DirpathArg& a, ArgsInfo& info) {
      std::string p = a.path ? a.path : "";
      info.json["dirpath"] = p;
      info.subjects.push_back(p);
    };
    auto add = [this](std::uint32_t p, Procedure entry) { procs_.emplace(p, std::move(entry)); };
    add(MOUNTPROC_NULL, makeProc<NoBody, NoBody>("null", xdrNoBody, xdrNoBody, S::Void, noArgs,
                                                 [](const Caller&, NoBody&, NoBody&, Keep&) {}));
    add(MOUNTPROC_MNT,
        makeProc<DirpathArg, fhstatus>("mnt", xdrDirpathArg, xdr_fhstatus, S::StatusFirst, pathArg,
                                       [this](const Caller& c, DirpathArg& a, fhstatus& r, Keep&) { mnt(c, a, r); }));
    add(MOUNTPROC_DUMP,
        makeProc<NoBody, mountlist>("dump", xdrNoBody, xdr_mountlist, S::NoStatus, noArgs,
                                    [this](const Caller&, NoBody&, mountlist& r, Keep& k) { dump(r, k); }));
    add(MOUNTPROC_UMNT,
        makeProc<DirpathArg, NoBody>("umnt", xdrDirpathArg, xdrNoBody, S::Void, pathArg,
                                     [this](const Caller& c, DirpathArg& a, NoBody&, Keep&) { umnt(c, a); }));
    add(MOUNTPROC_UMNTALL, makeProc<NoBody, NoBody>("umntall", xdrNoBody, xdrNoBody, S::Void, noArgs,
                                                    [this](const Caller& c, NoBody&, NoBody&, Keep&) { umntall(c); }));
    add(MOUNTPROC_EXPORT,
        makeProc<NoBody, exports>("export", xdrNoBody, xdr_exports, S::NoStatus, noArgs,
                                  [this](const Caller&, NoBody&, exports& r, Keep& k) { exportList(r, k); }));
    add(MOUNTPROC_EXPORTALL,
        makeProc<NoBody, exports>("exportall", xdrNoBody, xdr_exports, S::NoStatus, noArgs,
                                  [this](const Caller&, NoBody&, exports& r, Keep& k) { exportList(r, k); }));
  }
};

}  // namespace

std::unique_ptr<Program> makeMountProgram(const Exports& served, HandleTable& handles) {
  return std::make_unique<MountProgram>(served, handles);
}

}  // namespace zandonfs::appliance
