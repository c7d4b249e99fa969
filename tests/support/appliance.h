// Test fixture: runs one zandonfs-appliance ($ZANDONFS_APPLIANCE) over fresh
// temporary directories, with a journal the test can read.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zandonfs::test {

struct ApplianceOptions {
   std::vector<std::string> exports = {"/vol1"};   // export paths; each gets a fresh temporary directory
   std::vector<std::string> faults;                // --fault rules
   std::string lazyClone = "auto";                 // --lazy-clone
   std::vector<std::string> extraArgs;             // passed as they are
   std::map<std::string, std::string> exportDirs;  // export path -> existing directory instead of a temp dir
};

class Appliance {
public:
   // Starts the appliance and waits (20 s at most) for its ready line;
   // throws std::runtime_error when it does not come.
   explicit Appliance(ApplianceOptions options = {});
   ~Appliance();  // SIGTERM, wait, remove the temporary directories
   Appliance(const Appliance &) = delete;
   Appliance &operator=(const Appliance &) = delete;

   std::string dir(const std::string &exportPath = "/vol1") const;      // local directory of an export
   std::vector<nlohmann::json> journal() const;                         // lines since the last clearJournal()
   std::vector<nlohmann::json> journal(const std::string &proc) const;  // only those of one procedure
   void clearJournal();
   std::string journalFile() const { return journalFile_; }
   int port() const { return port_; }
   pid_t pid() const { return pid_; }

private:
   void start(const std::vector<std::string> &args);
   void stop();

   std::string base_;  // temporary directory holding the exports and the journal
   std::map<std::string, std::string> dirs_;
   std::string journalFile_;
   long journalStart_ = 0;
   int port_ = 0;
   pid_t pid_ = -1;
};

}  // namespace zandonfs::test
