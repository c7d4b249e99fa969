#include "nfs_data_path.h"

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nfsc/libnfs.h>

namespace zandonfs::host::test {

namespace {

// The header holds the context as void * to stay free of libnfs's types; this restores the type.
nfs_context *
Context(void *nfs)
{
   return static_cast<nfs_context *>(nfs);
}

/* A file open on the server, closed whatever happens. */
class OpenFile {
public:
   OpenFile(nfs_context *nfs, nfsfh *fh) : nfs_(nfs), fh_(fh) {}
   // The result of the close is dropped, so WriteSparse syncs first, where an error can still be
   // reported.
   ~OpenFile() { nfs_close(nfs_, fh_); }
   OpenFile(const OpenFile &) = delete;
   OpenFile &operator=(const OpenFile &) = delete;
   nfsfh *get() const { return fh_; }

private:
   nfs_context *nfs_;
   nfsfh *fh_;
};

}  // namespace

DataPathClient::DataPathClient(int version) : nfs_(nfs_init_context())
{
   if (nfs_ == nullptr) {
      throw std::runtime_error("nfs_init_context failed");
   }
   nfs_set_version(Context(nfs_), version);  // the library takes the version number itself (NFS_V3, NFS_V4)
   // A server registers before its exports are up: the first mounts may be refused.
   for (int i = 0; i < 100; i++) {
      if (nfs_mount(Context(nfs_), "127.0.0.1", "/vol1") == 0) {
         return;
      }
      // With 100 tries the pauses alone come to 10 seconds before the constructor gives up.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   // The text belongs to the context, so it is copied before that is destroyed. The destructor
   // does not run when a constructor throws, hence the cleanup here.
   const std::string why = nfs_get_error(Context(nfs_));
   nfs_destroy_context(Context(nfs_));
   throw std::runtime_error("NFS v" + std::to_string(version) + " mount of 127.0.0.1:/vol1: " + why);
}

DataPathClient::~DataPathClient()
{
   nfs_umount(Context(nfs_));
   nfs_destroy_context(Context(nfs_));
}

void
DataPathClient::Fail(const std::string &what) const
{
   throw std::runtime_error(what + ": " + nfs_get_error(Context(nfs_)));
}

void
DataPathClient::WriteSparse(const std::string &name, uint64_t size,
                            const std::vector<std::pair<uint64_t, std::string>> &extents)
{
   nfsfh *fh = nullptr;
   if (nfs_open(Context(nfs_), ("/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, &fh) != 0) {
      Fail("create " + name);
   }
   OpenFile file(Context(nfs_), fh);
   // In pieces the library encodes at every version (its NFS v4 requests are smaller than its v3 ones).
   constexpr size_t kPiece = size_t{16} * 1024;
   for (const auto &[offset, bytes] : extents) {
      for (size_t done = 0; done < bytes.size(); done += kPiece) {
         // 40000 bytes go out as 16384, 16384 and 7232. A short write counts as a failure.
         const size_t n = std::min(kPiece, bytes.size() - done);
         if (nfs_pwrite(Context(nfs_), file.get(), offset + done, n, bytes.data() + done) != static_cast<int>(n)) {
            Fail("write " + name);
         }
      }
   }
   // The size is set last: it extends the file past the last extent, or cuts it if `size` is
   // smaller.
   if (nfs_ftruncate(Context(nfs_), file.get(), size) != 0 || nfs_fsync(Context(nfs_), file.get()) != 0) {
      Fail("truncate and sync " + name);
   }
}

std::string
DataPathClient::Read(const std::string &name)
{
   nfsfh *fh = nullptr;
   if (nfs_open(Context(nfs_), ("/" + name).c_str(), O_RDONLY, &fh) != 0) {
      Fail("open " + name);
   }
   OpenFile file(Context(nfs_), fh);
   std::string all;
   std::vector<char> piece(size_t{1024} * 1024);
   for (;;) {
      // The offset is what has arrived so far, so a short read just leads to another; 0 marks the
      // end of the file.
      const int n = nfs_pread(Context(nfs_), file.get(), all.size(), piece.size(), piece.data());
      if (n < 0) {
         Fail("read " + name);
      }
      if (n == 0) {
         return all;
      }
      all.append(piece.data(), static_cast<size_t>(n));
   }
}

SeenAttributes
DataPathClient::Stat(const std::string &name)
{
   nfs_stat_64 st{};
   if (nfs_stat64(Context(nfs_), ("/" + name).c_str(), &st) != 0) {
      Fail("stat " + name);
   }
   SeenAttributes seen;
   seen.size = st.nfs_size;
   seen.mode = static_cast<uint32_t>(st.nfs_mode);
   seen.uid = static_cast<uint32_t>(st.nfs_uid);
   seen.gid = static_cast<uint32_t>(st.nfs_gid);
   return seen;
}

}  // namespace zandonfs::host::test
