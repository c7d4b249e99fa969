// Fault injection rules: PROC[@MATCH][#N]=ACTION.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zandonfs::appliance {

class Program;

struct FaultAction {
   enum Kind { Status, Drop, Unavailable } kind = Status;
   std::uint32_t status = 0;
   std::string rule;  // the rule as given, for the journal
};

class FaultRules {
public:
   // Each rule names a procedure of `programs` (none can without them).
   // Throws std::runtime_error naming the rule and what is wrong with it.
   explicit FaultRules(const std::vector<std::string> &rules, const std::vector<const Program *> &programs = {});

   // `key` is the procedure's row's fault key; `subjects` are the request's
   // names and handle paths.  Every matching rule counts the call; the first
   // that applies to it decides.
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

}  // namespace zandonfs::appliance
