/*
 * Ties each kind of datagram to an operation that sends it, and lets a test repeat that operation.
 * Prepare comes first: it starts the appliance, opens the session and creates the files Run works
 * on. Run returns the operation's error and checks results only on success, leaving the verdict on
 * a failure to the test.
 */
#include "operations.h"

#include <stdexcept>

#include "clone_env.h"

namespace zandonfs::test::network {

namespace {

// At 1,048,577 bytes this is far below the 128 MiB of kChunk, so a clone needs a single copy
// chunk; tests expecting exactly one executed copy depend on that.
constexpr uint64_t kSourceSize = kMiB + 1;

}  // namespace

const std::vector<DatagramKind> &
DatagramKinds()
{
   // The numbers select datagrams at the relay, the last two strings select journal lines, so both
   // must name the same procedure. Being static, the table keeps references from KindNamed valid
   // between calls.
   static const std::vector<DatagramKind> kinds = {
      {"Ping", Operation::StartSession, rpc::kNfsProgram, rpc::kNull, "nfs", "null"},
      {"SupportProbe", Operation::Support, rpc::kNfsProgram, rpc::kSupport, "nfs", "support"},
      {"Mnt", Operation::StartSession, rpc::kMountProgram, rpc::kMnt, "mount", "mnt"},
      {"ExtendedLookup", Operation::StatX, rpc::kNfsProgram, rpc::kXLookup, "nfs", "xlookup"},
      {"Create", Operation::CloneToNewFile, rpc::kNfsProgram, rpc::kCreate, "nfs", "create"},
      {"CopyChunk", Operation::CloneToNewFile, rpc::kNfsProgram, rpc::kCopy, "nfs", "copy"},
      {"ZeroFillChunk", Operation::Reserve, rpc::kNfsProgram, rpc::kWriteZero, "nfs", "writezero"},
      {"CloneRequest", Operation::LazyClone, rpc::kNfsProgram, rpc::kClone, "nfs", "clone"},
   };
   return kinds;
}

const DatagramKind &
KindNamed(const std::string &name)
{
   for (const DatagramKind &k : DatagramKinds()) {
      if (name == k.name) {
         return k;
      }
   }
   throw std::logic_error("no datagram kind " + name);
}

void
OperationTest::Prepare(Operation operation, bool relayed)
{
   ApplianceOptions options;
   if (operation == Operation::LazyClone) {
      options.lazyClone = "on";  // every destination carries the marker
   }
   if (relayed) {
      StartRelayed(options);
   } else {
      StartAppliance(options);
   }
   session_ = Open();
   clone::MakeSparseFile(Disk("src.img"), kSourceSize);
   clone::MakeSparseFile(Disk("disk.img"), kSourceSize);
   // Ten bytes, the size Run expects from StatX.
   WriteFile(Disk("f"), "0123456789");
}

VixError
OperationTest::Run(Operation operation)
{
   // The first run uses dst1.img, the second dst2.img, so each clone has a new file to create.
   const std::string dst = "dst" + std::to_string(++runs_) + ".img";
   switch (operation) {
   case Operation::StartSession: {
      // A local id leaves session_ open for other operations.
      SessionID id = 0;
      VixError err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id);
      if (err == VIX_OK) {
         EXPECT_EQ(host_->End(id), VIX_OK);
      }
      return err;
   }
   case Operation::Support:
      return host_->Support(session_, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE);
   case Operation::StatX: {
      PluginHost::StatX st = host_->Stat(session_, HostName("f"));
      if (st.status == VIX_OK) {
         EXPECT_EQ(st.totalBytes, 10u);
      }
      return st.status;
   }
   case Operation::CloneToNewFile:
   case Operation::LazyClone: {
      const uint32 flags = operation == Operation::LazyClone ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY : 0;
      VixError err = host_->Clone(session_, HostName("src.img"), HostName(dst), flags);
      if (err == VIX_OK) {
         EXPECT_TRUE(clone::SameContents(Disk("src.img"), Disk(dst)));
      }
      return err;
   }
   case Operation::Reserve:
      return host_->Reserve(session_, HostName("disk.img"));
   }
   // Each enumerator returns above, so only a value outside the enum gets here.
   return VIX_E_FAIL;
}

}  // namespace zandonfs::test::network
