// The files of recent zero-fill and copy chunks, kept open for the next chunk
// of the same run: a reservation or copy is a run of chunks on one file, and
// resolving its handle afresh for each (two opens, two statx, two closes)
// costs more than the chunk's own fallocate.
//
// A descriptor is kept for one identity only: it was opened with that
// caller's file-system ids and groups, so the kernel's own permission check
// made at its open holds for that caller and for no other.  Keying by the
// identity costs no system call, where re-checking another caller's access
// would cost a path walk, which is what the cache saves.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "exports.h"
#include "fs.h"
#include "identity.h"

namespace zandonfs::appliance {

// A regular file open for writing, as a chunk found it; shared, so that one
// evicted while a chunk still works on it stays open until that chunk is done.
struct OpenFile {
   UniqueFd fd;
   Node node;
   struct stat opened {};  // its status when opened: what its access was checked against
};

class OpenFiles {
public:
   using Clock = std::chrono::steady_clock;

   // A few files: a run of chunks goes to one file at a time, a handful of
   // hosts may run theirs side by side.  Old enough, a descriptor is opened
   // afresh, so that what changed behind the appliance's back (an ACL, a
   // bind mount) reaches a long run of chunks within a few seconds.
   static constexpr std::size_t kCapacity = 16;
   static constexpr Clock::duration kMaxAge = std::chrono::seconds(5);

   explicit OpenFiles(std::size_t capacity = kCapacity, Clock::duration maxAge = kMaxAge)
       : capacity_(capacity), maxAge_(maxAge)
   {
   }

   // The file kept for `handle` and `who`, null when none (or too old).
   std::shared_ptr<const OpenFile> Find(const Handle &handle, const Identity &who,
                                        Clock::time_point now = Clock::now());
   // Keeps `file` for `handle` and `who`, the least recently used making room.
   void Keep(const Handle &handle, const Identity &who, std::shared_ptr<const OpenFile> file,
             Clock::time_point now = Clock::now());
   // Every descriptor kept for `handle`, whoever opened it.
   void Forget(const Handle &handle);
   // All of them: for changes that may touch any file (a name removed or
   // replaced), and when the appliance stops.
   void ForgetAll();
   std::size_t Size() const;

private:
   struct Entry {
      Handle handle{};
      Identity who;
      std::shared_ptr<const OpenFile> file;
      Clock::time_point opened;
      Clock::time_point used;
   };

   const std::size_t capacity_;
   const Clock::duration maxAge_;
   mutable std::mutex mutex_;
   std::vector<Entry> entries_;
};

}  // namespace zandonfs::appliance
