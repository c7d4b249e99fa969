// Fault injection rules: PROC[@MATCH][#N]=ACTION.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zandonfs::appliance {

struct FaultAction {
   enum Kind { Status, Drop, Unavailable } kind = Status;
   std::uint32_t status = 0;
   std::string rule;  // the rule as given, for the journal
};

class FaultRules {
public:
   // Throws std::runtime_error naming the rule and what is wrong with it.
   explicit FaultRules(const std::vector<std::string> &rules);

   // `key` is the procedure's journal name ("mount." prefixed for MOUNT
   // procedures other than mnt); `subjects` are the request's names and
   // handle paths.  Every matching rule counts the call; the first that
   // applies to it decides.
   std::optional<FaultAction> Apply(const std::string &key, const std::vector<std::string> &subjects);

   static std::string Help();

private:
   struct Rule {
      std::string proc;
      std::optional<std::string> match;
      std::optional<unsigned long> nth;
      FaultAction action;
      unsigned long seen = 0;
   };
   std::mutex mutex_;
   std::vector<Rule> rules_;
};

// Journal names of the procedures, by number ("" when undefined).
std::string NfsProcName(std::uint32_t proc);
std::string MountProcName(std::uint32_t proc);
// Whether a procedure's result is void (a status fault cannot be expressed).
bool NfsResultIsVoid(std::uint32_t proc);

}  // namespace zandonfs::appliance
