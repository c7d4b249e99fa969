/*
 * Keeps recently opened files in a short list guarded by one mutex, searched from the front by
 * handle and identity. A lookup renews an entry's last use but not its age, and a full list gives
 * up the entry used longest ago. Callers share ownership of what they find, so dropping an entry
 * closes its file only when nobody else still holds it.
 */
#include "open_files.h"

#include <algorithm>
#include <utility>

namespace zandonfs::appliance {

std::shared_ptr<const OpenFile>
OpenFiles::Find(const Handle &handle, const Identity &who, Clock::time_point now)
{
   const std::lock_guard<std::mutex> lock(mutex_);
   auto it = std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry &e) { return e.handle == handle && e.who == who; });
   if (it == entries_.end()) {
      return nullptr;
   }
   // Age runs from Keep, not from the last use: with the default of 5 s, a file kept at 0 s and
   // used at 4 s is still dropped at 5 s.
   if (now - it->opened >= maxAge_) {
      entries_.erase(it);
      return nullptr;
   }
   it->used = now;
   return it->file;
}

void
OpenFiles::Keep(const Handle &handle, const Identity &who, std::shared_ptr<const OpenFile> file, Clock::time_point now)
{
   // Without this, the eviction below would erase end() of an empty list, which is undefined.
   if (capacity_ == 0) {
      return;
   }
   const std::lock_guard<std::mutex> lock(mutex_);
   // Replacing the same key first keeps one entry per key, and spares another file from eviction
   // when the list is full.
   entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                 [&](const Entry &e) { return e.handle == handle && e.who == who; }),
                  entries_.end());
   if (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry &a, const Entry &b) { return a.used < b.used; }));
   }
   entries_.push_back(Entry{handle, who, std::move(file), now, now});
}

void
OpenFiles::Forget(const Handle &handle)
{
   const std::lock_guard<std::mutex> lock(mutex_);
   entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.handle == handle; }),
                  entries_.end());
}

void
OpenFiles::ForgetAll()
{
   std::vector<Entry> dropped;
   {
      const std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(entries_);
   }
   // Closed outside the lock: a close may wait for the file system.
}

std::size_t
OpenFiles::Size() const
{
   const std::lock_guard<std::mutex> lock(mutex_);
   return entries_.size();
}

}  // namespace zandonfs::appliance
