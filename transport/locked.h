/*
 * A scope that holds a POSIX mutex for as long as it lives: the plug-in
 * links no C++ runtime library, so std::mutex and its guards are not used.
 */
#ifndef ZANDONFS_LOCKED_H
#define ZANDONFS_LOCKED_H

#include <pthread.h>

namespace zando {

class Locked {
public:
   explicit Locked(pthread_mutex_t &lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
   ~Locked() { pthread_mutex_unlock(&lock_); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   pthread_mutex_t &lock_;
};

}  // namespace zando

#endif
