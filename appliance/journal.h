// The request journal: one JSON object per line, flushed before the reply leaves.
// Callers build a line only when Enabled(): without a journal no request pays
// for one.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zandonfs::appliance {

class Journal {
public:
   Journal() = default;                        // disabled: Record() does nothing
   explicit Journal(const std::string &file);  // throws std::runtime_error
   bool Enabled() const { return file_ != nullptr; }
   void Record(const nlohmann::json &line);

private:
   struct Closer {
      // Every line was flushed as it was recorded: the close has nothing left to lose.
      void operator()(std::FILE *f) const { (void)std::fclose(f); }
   };
   std::mutex mutex_;
   std::unique_ptr<std::FILE, Closer> file_;
   bool failed_ = false;  // a write failed and was reported
};

}  // namespace zandonfs::appliance
