/*
 * Puts a UDP relay in front of the appliance and sorts journal lines into executed requests and
 * repeats. StartRelayed has to run before Relay() is used, since that accessor dereferences the
 * pointer. Executed and Retransmitted share one predicate, so a matching line counts in exactly
 * one of them.
 */
#include "network_env.h"

namespace zandonfs::test::network {

namespace {

bool
IsRetransmission(const nlohmann::json &line)
{
   // A line without "reply" yields JSON null, which equals neither string, so it counts as
   // executed.
   const auto reply = line.value("reply", nlohmann::json());
   return reply == "duplicate" || reply == "in_progress";
}

}  // namespace

double
SecondsOf(const std::function<void()> &work)
{
   auto start = std::chrono::steady_clock::now();
   work();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void
NetworkTest::TearDown()
{
   // Sessions first, then the relay gives the registrations back, then the appliance goes.
   if (host_ != nullptr) {
      for (SessionID id : open_) {
         host_->End(id);
      }
   }
   open_.clear();
   host_.reset();
   relay_.reset();
   SessionTest::TearDown();
}

void
NetworkTest::StartRelayed(ApplianceOptions options)
{
   // An earlier relay goes before StartAppliance runs, because it holds registrations taken from
   // the previous appliance.
   relay_.reset();
   StartAppliance(std::move(options));
   relay_ = std::make_unique<UdpRelay>(static_cast<uint16_t>(App().Port()));
}

std::string
NetworkTest::Disk(const std::string &rel) const
{
   return appliance_->Dir("/vol1") + "/" + rel;
}

size_t
NetworkTest::Executed(const std::string &program, const std::string &proc) const
{
   size_t n = 0;
   for (const auto &line : appliance_->Journal(proc)) {
      // Journal() selects by procedure alone; the program must match too, as NFS and MOUNT both
      // have a null procedure.
      n += line.value("prog", std::string()) == program && !IsRetransmission(line) ? 1 : 0;
   }
   return n;
}

size_t
NetworkTest::Retransmitted(const std::string &program, const std::string &proc) const
{
   size_t n = 0;
   for (const auto &line : appliance_->Journal(proc)) {
      n += line.value("prog", std::string()) == program && IsRetransmission(line) ? 1 : 0;
   }
   return n;
}

std::string
NetworkTest::Trace() const
{
   std::string text = "relay:\n" + (relay_ ? relay_->Dump() : std::string("(none)\n")) + "journal:\n";
   if (appliance_) {
      text += JournalDump();
   }
   return text + "log:\n" + LogRecorder::Dump();
}

}  // namespace zandonfs::test::network
