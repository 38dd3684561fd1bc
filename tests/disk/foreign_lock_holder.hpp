// Another process that holds the destination lock of one identity, as a
// second copy of the program would, until it is released or goes out of scope.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "disk/destination_lock.hpp"

namespace morva::test {

class ForeignLockHolder {
 public:
  // Forks the holder and waits until it has tried to take the lock.
  explicit ForeignLockHolder(const std::string& identity) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = disk::destination_lock_acquire(identity);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    if (pid_ > 0 && ::read(ready[0], &c, 1) == 1) holding_ = c == 'y';
    ::close(ready[0]);
  }
  ~ForeignLockHolder() { release(); }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  // True once the other process reported that it holds the lock.
  bool holding() const { return holding_; }

  // Kills the other process (which frees its lock) and reaps it.
  void release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace morva::test
