#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fs.h"

namespace zandonfs::appliance {

namespace {

// Created readable by the owner's group at most, whatever the umask (the
// appliance runs with none): the journal names every client's files.
std::FILE *
OpenForAppending(const std::string &file)
{
   const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
   if (fd < 0) {
      return nullptr;
   }
   std::FILE *stream = ::fdopen(fd, "a");
   if (stream == nullptr) {
      const int err = errno;
      ::close(fd);
      errno = err;
   }
   return stream;
}

}  // namespace

Journal::Journal(const std::string &file) : file_(OpenForAppending(file))
{
   if (!file_) {
      throw std::runtime_error("cannot open the journal \"" + file + "\": " + ErrnoText(errno));
   }
}

void
Journal::Record(const nlohmann::json &line)
{
   if (!file_) {
      return;
   }
   // Invalid UTF-8 in a client's name must not stop the journal.
   std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
   std::lock_guard<std::mutex> lock(mutex_);
   std::fprintf(file_.get(), "%s\n", text.c_str());
   // A short journal would mislead whoever reads it: say so, once.
   if (std::fflush(file_.get()) != 0 && !failed_) {
      failed_ = true;
      std::fprintf(stderr, "zandonfs-appliance: cannot write the journal: %s\n", ErrnoText(errno).c_str());
   }
}

}  // namespace zandonfs::appliance
