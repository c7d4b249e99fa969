// The exports the appliance serves and the file handles that name their files.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs.h"

namespace zandonfs::appliance {

enum class LazyClone { Auto, On, Off };

struct ExportArg {
  std::string path;  // as clients name it, e.g. "/vol1"
  std::string dir;   // the local directory
};

struct Export {
  std::string path;
  std::string dir;
  UniqueFd root;             // O_PATH descriptor of the export's root directory
  bool reflinks = false;     // FICLONE works on the export's file system
  bool marker = false;       // regular files carry the lazy-clone marker
  bool cloneByCopy = false;  // a clone falls back to a full copy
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
  Exports(const std::vector<ExportArg>& given, LazyClone lazyClone);

  std::size_t size() const { return exports_.size(); }
  const Export& operator[](std::size_t i) const { return exports_[i]; }
  std::optional<std::size_t> find(const std::string& exportPath) const;

  // Splits a path such as "/vol1/dir/f" into its export and relative path;
  // the relative path is kept as sent (confinement happens when it is opened).
  std::optional<Node> splitPath(const std::string& path) const;

  // "/vol1/dir/f" for a node.
  std::string display(const Node& node) const;

 private:
  std::vector<Export> exports_;
};

using Handle = std::array<unsigned char, 32>;

// Handles: a per-run secret, the export's index, the file's device and inode
// numbers and a tag of its birth time (inode numbers are reused).  A handle is only honoured when this run issued it, and the table
// remembers where the file was seen; a file that is gone or replaced is stale.
class HandleTable {
 public:
  HandleTable();
  // `fd` is open on the file (O_PATH will do), `st` its status.
  Handle issue(const Node& node, int fd, const struct stat& st);
  std::optional<Node> find(const Handle& handle) const;
  // Keeps handles valid across RENAME (for directories, everything below too).
  void renamed(std::size_t exportIndex, const std::string& from, const std::string& to);
  static bool sameFile(const Handle& handle, int fd, const struct stat& st);

 private:
  std::array<unsigned char, 8> secret_{};
  mutable std::mutex mutex_;
  std::map<Handle, Node> nodes_;
};

}  // namespace zandonfs::appliance
