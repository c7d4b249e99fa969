#include "exports.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zandonfs::appliance {

namespace {

void putU64(unsigned char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t getU64(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | in[i];
  }
  return v;
}

// Two unnamed scratch files in the export: can the second be a clone of the first?
bool probeReflink(int rootFd) {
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

// Where the file system records birth times, a file that reuses an old inode
// number still gets a new handle.
std::uint32_t birthTag(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    return 0;
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000007u) ^
         sx.stx_btime.tv_nsec;
}

void putU32(unsigned char* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

Exports::Exports(const std::vector<ExportArg>& given, LazyClone lazyClone) {
  for (const ExportArg& entry : given) {
    if (entry.path.size() < 2 || entry.path[0] != '/' || entry.path.back() == '/') {
      throw std::runtime_error("export path \"" + entry.path +
                               "\" must start with '/' and name a directory, e.g. /vol1");
    }
    if (find(entry.path)) {
      throw std::runtime_error("export path \"" + entry.path + "\" is given twice");
    }
    Export e;
    e.path = entry.path;
    e.dir = entry.dir;
    e.root.reset(::open(entry.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!e.root) {
      throw std::runtime_error("cannot open the directory \"" + entry.dir + "\" of export " + entry.path + ": " +
                               errnoText(errno));
    }
    UniqueFd readable(::open(entry.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    e.reflinks = readable && probeReflink(readable.get());
    e.marker = lazyClone == LazyClone::On || (lazyClone == LazyClone::Auto && e.reflinks);
    e.cloneByCopy = lazyClone == LazyClone::On;
    exports_.push_back(std::move(e));
  }
}

std::optional<std::size_t> Exports::find(const std::string& exportPath) const {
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

std::optional<Node> Exports::splitPath(const std::string& path) const {
  for (std::size_t i = 0; i < exports_.size(); ++i) {
    const std::string& prefix = exports_[i].path;
    if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/') {
      return Node{i, path.substr(prefix.size() + 1)};
    }
  }
  return std::nullopt;
}

std::string Exports::display(const Node& node) const {
  const std::string& prefix = exports_.at(node.exportIndex).path;
  return node.rel.empty() ? prefix : prefix + "/" + node.rel;
}

HandleTable::HandleTable() {
  std::random_device rd;
  for (auto& b : secret_) {
    b = static_cast<unsigned char>(rd());
  }
}

Handle HandleTable::issue(const Node& node, int fd, const struct stat& st) {
  Handle h{};
  std::memcpy(h.data(), secret_.data(), secret_.size());
  h[8] = static_cast<unsigned char>(node.exportIndex >> 8);
  h[9] = static_cast<unsigned char>(node.exportIndex);
  putU64(h.data() + 12, static_cast<std::uint64_t>(st.st_dev));
  putU64(h.data() + 20, static_cast<std::uint64_t>(st.st_ino));
  putU32(h.data() + 28, birthTag(fd));
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[h] = node;
  return h;
}

std::optional<Node> HandleTable::find(const Handle& handle) const {
  if (std::memcmp(handle.data(), secret_.data(), secret_.size()) != 0) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void HandleTable::renamed(std::size_t exportIndex, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [handle, node] : nodes_) {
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

bool HandleTable::sameFile(const Handle& handle, int fd, const struct stat& st) {
  unsigned char tag[4];
  putU32(tag, birthTag(fd));
  return getU64(handle.data() + 12) == static_cast<std::uint64_t>(st.st_dev) &&
         getU64(handle.data() + 20) == static_cast<std::uint64_t>(st.st_ino) &&
         std::memcmp(handle.data() + 28, tag, 4) == 0;
}

}  // namespace zandonfs::appliance
