/*
 * Makes chosen requests fail on purpose, by rules given as text. The constructor checks the rules
 * against the procedures of the programs it is handed and throws std::runtime_error at the first
 * bad one, so that mistakes show up before any request is matched. Apply() then takes a request's
 * fault key and the names it concerns, and returns an action or nothing. It counts calls for each
 * rule under a mutex, since a rule may be meant for one call alone.
 */
#include "faults.h"

#include <map>
#include <stdexcept>

#include "nfs_prot.h"
#include "program.h"

namespace zandonfs::appliance {

namespace {

// What is wrong with one rule, which is quoted as given.
std::runtime_error
RuleError(const std::string &rule, const std::string &what)
{
   return std::runtime_error("fault rule \"" + rule + "\": " + what);
}

const std::map<std::string, std::uint32_t> &
StatusNames()
{
   static const std::map<std::string, std::uint32_t> names = {{"NFSERR_PERM", NFSERR_PERM},
                                                              {"NFSERR_NOENT", NFSERR_NOENT},
                                                              {"NFSERR_IO", NFSERR_IO},
                                                              {"NFSERR_NXIO", NFSERR_NXIO},
                                                              {"NFSERR_ACCES", NFSERR_ACCES},
                                                              {"NFSERR_EXIST", NFSERR_EXIST},
                                                              {"NFSERR_NODEV", NFSERR_NODEV},
                                                              {"NFSERR_NOTDIR", NFSERR_NOTDIR},
                                                              {"NFSERR_ISDIR", NFSERR_ISDIR},
                                                              {"NFSERR_FBIG", NFSERR_FBIG},
                                                              {"NFSERR_NOSPC", NFSERR_NOSPC},
                                                              {"NFSERR_ROFS", NFSERR_ROFS},
                                                              {"NFSERR_NAMETOOLONG", NFSERR_NAMETOOLONG},
                                                              {"NFSERR_NOTEMPTY", NFSERR_NOTEMPTY},
                                                              {"NFSERR_DQUOT", NFSERR_DQUOT},
                                                              {"NFSERR_STALE", NFSERR_STALE},
                                                              {"NFSERR_WFLUSH", NFSERR_WFLUSH}};
   return names;
}

// A procedure as the rules see it.
struct Target {
   std::string key;  // what the server applies rules by: the row's fault key
   bool carriesStatus = false;
};

// Every name a rule may give, from the programs' tables: each row's fault
// key, and its table's prefix with its name.
std::map<std::string, Target>
TargetsOf(const std::vector<const Program *> &programs)
{
   // Both spellings of a row lead to the same Target, so a rule works alike whichever name it
   // gives. emplace() keeps the first entry when a name turns up again.
   std::map<std::string, Target> targets;
   for (const Program *program : programs) {
      const ProcedureTable &table = program->Procedures();
      table.ForEach([&](const Procedure &row) {
         const Target target{row.faultKey, row.shape == ResultShape::StatusFirst};
         targets.emplace(row.faultKey, target);
         targets.emplace(table.FaultPrefix() + row.name, target);
      });
   }
   return targets;
}

std::uint32_t
ParseStatus(const std::string &text, const std::string &rule)
{
   auto named = StatusNames().find(text);
   if (named != StatusNames().end()) {
      return named->second;
   }
   // Base 0 lets stoul() read 28, 0x1c and 034 as the same status. `used` must reach the end of
   // the text, which refuses "13x", and the upper limit matters where unsigned long is wider than
   // 32 bits.
   std::size_t used = 0;
   unsigned long value = 0;
   try {
      value = std::stoul(text, &used, 0);
   } catch (const std::exception &) {
      used = 0;
   }
   if (used == 0 || used != text.size() || value == 0 || value > 0xFFFFFFFFul) {
      throw std::runtime_error("fault rule \"" + rule + "\": status \"" + text +
                               "\" is neither a nonzero number nor an NFSERR_ name");
   }
   return static_cast<std::uint32_t>(value);
}

FaultAction
ParseAction(const std::string &text, const std::string &rule)
{
   FaultAction action;
   action.rule = rule;
   if (text == "drop") {
      action.kind = FaultAction::Drop;
   } else if (text == "unavail") {
      action.kind = FaultAction::Unavailable;
   } else if (text.compare(0, 7, "status=") == 0) {
      action.kind = FaultAction::Status;
      action.status = ParseStatus(text.substr(7), rule);
   } else {
      throw std::runtime_error("fault rule \"" + rule + "\": action \"" + text +
                               "\" must be status=S, drop or unavail");
   }
   return action;
}

}  // namespace

FaultRules::FaultRules(const std::vector<std::string> &rules, const std::vector<const Program *> &programs)
{
   const std::map<std::string, Target> targets = TargetsOf(programs);
   for (const std::string &text : rules) {
      // The first '=' ends the head, since the action may hold another:
      // "copy#3=status=NFSERR_NOSPC" splits into "copy#3" and "status=NFSERR_NOSPC". A MATCH can
      // therefore contain no '='.
      std::size_t eq = text.find('=');
      if (eq == std::string::npos) {
         throw std::runtime_error("fault rule \"" + text + "\" has no '=ACTION' (grammar: PROC[@MATCH][#N]=ACTION)");
      }
      std::string head = text.substr(0, eq);
      Rule rule;
      rule.action = ParseAction(text.substr(eq + 1), text);
      // The number is cut off before the '@' is looked for, as it comes after MATCH. Taking the
      // last '#' lets MATCH contain one when a number follows: "read@a#b#2" matches "a#b" on its
      // second call.
      std::size_t hash = head.rfind('#');
      if (hash != std::string::npos) {
         std::string n = head.substr(hash + 1);
         std::size_t used = 0;
         unsigned long value = 0;
         try {
            value = std::stoul(n, &used, 10);
         } catch (const std::exception &) {
            used = 0;
         }
         if (used == 0 || used != n.size() || value == 0) {
            throw RuleError(text, "#N needs a call number from 1");
         }
         rule.nth = value;
         head.erase(hash);
      }
      // Here the first '@' counts, so MATCH may contain more of them. What is left in head is the
      // procedure's name alone.
      std::size_t at = head.find('@');
      if (at != std::string::npos) {
         rule.match = head.substr(at + 1);
         head.erase(at);
      }
      const auto target = targets.find(head);
      if (target == targets.end()) {
         throw RuleError(text, "unknown procedure \"" + head + "\"");
      }
      if (rule.action.kind == FaultAction::Status && !target->second.carriesStatus) {
         throw RuleError(text, head + " has no result to carry a status; use drop or unavail");
      }
      // The fault key is stored, not the name as given, because Apply() compares with the key.
      rule.proc = target->second.key;
      rules_.push_back(std::move(rule));
   }
}

std::optional<FaultAction>
FaultRules::Apply(const std::string &key, const std::vector<std::string> &subjects)
{
   std::lock_guard<std::mutex> lock(mutex_);
   std::optional<FaultAction> chosen;
   for (Rule &rule : rules_) {
      if (rule.proc != key) {
         continue;
      }
      if (rule.match) {
         bool hit = false;
         for (const std::string &s : subjects) {
            hit = hit || s == *rule.match;
         }
         if (!hit) {
            continue;
         }
      }
      // Counting goes on after an action is chosen, so that each rule's number refers to all its
      // matching calls. With "copy#1=drop" and "copy#2=unavail", the first copy raises both counts
      // to 1 and is dropped, and the second gets unavail; stopping at the first hit would delay
      // that to the third.
      ++rule.seen;
      // When several rules fit the same call, the one given first wins.
      if (!chosen && (!rule.nth || *rule.nth == rule.seen)) {
         chosen = rule.action;
      }
   }
   return chosen;
}

// This text is fixed, while the names accepted come from the programs' tables and the actions from
// ParseAction(), so a change there needs one here.
std::string
FaultRules::Help()
{
   return "Fault rules (--fault, repeatable): PROC[@MATCH][#N]=ACTION\n"
          "  PROC   an NFS procedure by its journal name (null getattr setattr root lookup\n"
          "         readlink read writecache write create remove rename link symlink mkdir\n"
          "         rmdir readdir statfs writezero xlookup copy support clone), mnt for\n"
          "         MOUNT's MNT, or mount.NAME for any MOUNT procedure\n"
          "  @MATCH only requests with a name argument, a handle's export path\n"
          "         (e.g. /vol1/dir/f), a copy or clone path field or a MOUNT path equal to MATCH\n"
          "  #N     only the N-th matching call (from 1); retransmissions do not count\n"
          "  ACTION status=S  answer status S (a number or an NFSERR_ name) without doing the work\n"
          "         drop      send no reply at all (retransmissions are not answered either)\n"
          "         unavail   answer PROC_UNAVAIL\n"
          "  Examples: null=drop  support=unavail  mnt=status=13  xlookup@b=status=NFSERR_IO\n"
          "            create=status=NFSERR_ROFS  copy#3=status=NFSERR_NOSPC  writezero#3=status=28\n";
}

}  // namespace zandonfs::appliance
