/*
 * A host's data path in the tests: a user-space NFS v3 or v4 client (libnfs) of 127.0.0.1:/vol1, kept mounted.
 * Its own translation unit: libnfs's header and the RPC library's declare the same names.
 */
#ifndef ZANDONFS_TEST_TOOLS_NFS_DATA_PATH_H
#define ZANDONFS_TEST_TOOLS_NFS_DATA_PATH_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zandonfs::host::test {

/* The attributes the server gives for a file. */
struct SeenAttributes {
   uint64_t size = 0;
   uint32_t mode = 0, uid = 0, gid = 0;
};

class DataPathClient {
public:
   /* Mounts /vol1 of 127.0.0.1 at NFS `version` (3 or 4), trying for a few seconds; throws std::runtime_error. */
   explicit DataPathClient(int version);
   ~DataPathClient();
   DataPathClient(const DataPathClient &) = delete;
   DataPathClient &operator=(const DataPathClient &) = delete;

   /* Creates (or truncates) the file and writes `extents` (offset, bytes), then sets its size: holes between. */
   void WriteSparse(const std::string &name, uint64_t size,
                    const std::vector<std::pair<uint64_t, std::string>> &extents);
   /* The whole file. */
   std::string Read(const std::string &name);
   SeenAttributes Stat(const std::string &name);

private:
   [[noreturn]] void Fail(const std::string &what) const;
   void *nfs_;  // the library's context
};

}  // namespace zandonfs::host::test

#endif
