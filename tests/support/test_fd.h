/* A descriptor the tests own: closed with its owner, moved but never copied. */
#ifndef ZANDONFS_TEST_FD_H
#define ZANDONFS_TEST_FD_H

#include <unistd.h>

namespace zandonfs::test {

class Fd {
public:
   Fd() = default;
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd() { Reset(); }
   Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
   Fd &operator=(Fd &&other) noexcept
   {
      if (this != &other) {
         Reset();
         fd_ = other.fd_;
         other.fd_ = -1;
      }
      return *this;
   }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }
   explicit operator bool() const { return fd_ >= 0; }
   void Reset()
   {
      if (fd_ >= 0) {
         ::close(fd_);
      }
      fd_ = -1;
   }

private:
   int fd_ = -1;
};

}  // namespace zandonfs::test

#endif
