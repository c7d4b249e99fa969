#include "faults.h"

#include <map>
#include <stdexcept>

namespace zandonfs::appliance {

namespace {

const char *const kNfsNames[] = {"null", "getattr",    "setattr", "root",   "lookup",  "readlink",
                                 "read", "writecache", "write",   "create", "remove",  "rename",
                                 "link", "symlink",    "mkdir",   "rmdir",  "readdir", "statfs"};
const char *const kExtensionNames[] = {"writezero", "xlookup", "copy", "support", "clone"};
const char *const kMountNames[] = {"null", "mnt", "dump", "umnt", "umntall", "export", "exportall"};

// What is wrong with one rule, which is quoted as given.
std::runtime_error
RuleError(const std::string &rule, const std::string &what)
{
   return std::runtime_error("fault rule \"" + rule + "\": " + what);
}

const std::map<std::string, std::uint32_t> &
StatusNames()
{
   static const std::map<std::string, std::uint32_t> names = {
      {"NFSERR_PERM", 1},         {"NFSERR_NOENT", 2},     {"NFSERR_IO", 5},     {"NFSERR_NXIO", 6},
      {"NFSERR_ACCES", 13},       {"NFSERR_EXIST", 17},    {"NFSERR_NODEV", 19}, {"NFSERR_NOTDIR", 20},
      {"NFSERR_ISDIR", 21},       {"NFSERR_FBIG", 27},     {"NFSERR_NOSPC", 28}, {"NFSERR_ROFS", 30},
      {"NFSERR_NAMETOOLONG", 63}, {"NFSERR_NOTEMPTY", 66}, {"NFSERR_DQUOT", 69}, {"NFSERR_STALE", 70},
      {"NFSERR_WFLUSH", 99}};
   return names;
}

bool
IsKnownProc(const std::string &proc)
{
   for (std::uint32_t p = 0; p < 33; ++p) {
      if (!NfsProcName(p).empty() && NfsProcName(p) == proc) {
         return true;
      }
   }
   if (proc == "mnt") {
      return true;
   }
   for (const char *m : kMountNames) {
      if (proc == std::string("mount.") + m) {
         return true;
      }
   }
   return false;
}

bool
CarriesNoStatus(const std::string &proc)
{
   for (std::uint32_t p = 0; p < 33; ++p) {
      if (NfsProcName(p) == proc) {
         return NfsResultIsVoid(p);
      }
   }
   return proc != "mnt";  // of MOUNT's results only MNT's carries a status
}

std::uint32_t
ParseStatus(const std::string &text, const std::string &rule)
{
   auto named = StatusNames().find(text);
   if (named != StatusNames().end()) {
      return named->second;
   }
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

std::string
NfsProcName(std::uint32_t proc)
{
   if (proc < 18) {
      return kNfsNames[proc];
   }
   if (proc >= 28 && proc <= 32) {
      return kExtensionNames[proc - 28];
   }
   return "";
}

std::string
MountProcName(std::uint32_t proc)
{
   return proc < 7 ? kMountNames[proc] : "";
}

bool
NfsResultIsVoid(std::uint32_t proc)
{
   return proc == 0 || proc == 3 || proc == 7 || proc == 31;
}

FaultRules::FaultRules(const std::vector<std::string> &rules)
{
   for (const std::string &text : rules) {
      std::size_t eq = text.find('=');
      if (eq == std::string::npos) {
         throw std::runtime_error("fault rule \"" + text + "\" has no '=ACTION' (grammar: PROC[@MATCH][#N]=ACTION)");
      }
      std::string head = text.substr(0, eq);
      Rule rule;
      rule.action = ParseAction(text.substr(eq + 1), text);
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
      std::size_t at = head.find('@');
      if (at != std::string::npos) {
         rule.match = head.substr(at + 1);
         head.erase(at);
      }
      if (head == "mount.mnt") {
         head = "mnt";
      }
      if (!IsKnownProc(head)) {
         throw RuleError(text, "unknown procedure \"" + head + "\"");
      }
      if (rule.action.kind == FaultAction::Status && CarriesNoStatus(head)) {
         throw RuleError(text, head + " has no result to carry a status; use drop or unavail");
      }
      rule.proc = head;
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
      ++rule.seen;
      if (!chosen && (!rule.nth || *rule.nth == rule.seen)) {
         chosen = rule.action;
      }
   }
   return chosen;
}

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
