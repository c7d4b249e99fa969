#include "nfs_service.h"

#include "nfs_program.h"

namespace zandonfs::appliance {

namespace {

class NfsProgram : public Program {
public:
   NfsProgram(const Exports &exports, HandleTable &handles) : files_(exports, handles) { Build(); }

   std::uint32_t Number() const override { return NFS_PROGRAM; }
   std::uint32_t Version() const override { return NFS_VERSION; }
   const char *JournalName() const override { return "nfs"; }
   const ProcedureTable &Procedures() const override { return procs_; }
   // The handle the receiving thread found authentic, so that the worker
   // does not work its MAC out a second time.
   std::function<void()> HandOver() const override
   {
      return [vouched = HandleTable::VouchedHere()] { HandleTable::TrustHere(vouched); };
   }

private:
   nfs::NfsFiles files_;   // before the rows, which use it
   ProcedureTable procs_;  // fault rules name NFS procedures by their names alone

   // The procedures that do nothing here, then each concern's.
   void Build()
   {
      using S = ResultShape;
      auto noArgs = [](NoBody &, ArgsInfo &) {};
      auto nothing = [](const Caller &, NoBody &, NoBody &, Keep &) {};
      procs_.Add(NFSPROC_NULL,
                 MakeProc<NoBody, NoBody>("null", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs, nothing));
      procs_.Add(NFSPROC_ROOT,
                 MakeProc<NoBody, NoBody>("root", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs, nothing));
      procs_.Add(NFSPROC_WRITECACHE,
                 MakeProc<NoBody, NoBody>("writecache", XdrNoBody, XdrNoBody, S::Void, kQuick, noArgs, nothing));
      nfs::AddAttributeProcs(files_, procs_);
      nfs::AddDirectoryProcs(files_, procs_);
      nfs::AddOffloadProcs(files_, procs_);
   }
};

}  // namespace

std::unique_ptr<Program>
MakeNfsProgram(const Exports &exports, HandleTable &handles)
{
   return std::make_unique<NfsProgram>(exports, handles);
}

}  // namespace zandonfs::appliance
