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
   bool stateFile = false;                         // --state-file in the temporary directory (see restart())
   bool journal = true;                            // --journal (whose describing of requests looks handles up)
};

class Appliance {
public:
   // Starts the appliance and waits (20 s at most) for its ready line;
   // throws std::runtime_error when it does not come.
   explicit Appliance(ApplianceOptions options = {});
   ~Appliance();  // SIGTERM, wait, remove the temporary directories
   Appliance(const Appliance &) = delete;
   Appliance &operator=(const Appliance &) = delete;

   std::string Dir(const std::string &exportPath = "/vol1") const;      // local directory of an export
   std::vector<nlohmann::json> Journal() const;                         // lines since the last clearJournal()
   std::vector<nlohmann::json> Journal(const std::string &proc) const;  // only those of one procedure
   void ClearJournal();
   std::string JournalFile() const { return journalFile_; }
   int Port() const { return port_; }
   pid_t Pid() const { return pid_; }
   /* The --state-file given with ApplianceOptions::stateFile ("" without). */
   std::string StateFile() const { return stateFile_; }
   /*
    * Stops the appliance (SIGTERM, as the destructor) and starts it again with the same arguments, export
    * directories, state file and journal, on the same port, so that clients that kept the port reach the new
    * one; it registers with rpcbind again.  With `awaySeconds`, the port stays closed that long between the stop
    * and the start, as while an appliance reboots.  Throws as the constructor does.
    */
   void Restart(double awaySeconds = 0);

private:
   void Start(const std::vector<std::string> &args);
   void Stop();

   std::string base_;  // temporary directory holding the exports and the journal
   std::map<std::string, std::string> dirs_;
   std::string journalFile_;
   std::string stateFile_;
   std::vector<std::string> args_;  // the command line of the last start
   long journalStart_ = 0;
   int port_ = 0;
   pid_t pid_ = -1;
};

}  // namespace zandonfs::test
