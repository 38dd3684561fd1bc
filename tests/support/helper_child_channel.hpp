// A helper program started as a child on one end of a socketpair, seen by the
// client through its HelperChannel: the child's stdin and stdout (and stderr,
// merged as the start command merges it) are the other end.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "ssh/helper_channel.hpp"

namespace morva::test {

class HelperChild {
 public:
  // Starts `argv` (the helper built with the tests when empty); `env` entries
  // are added to the inherited environment.
  explicit HelperChild(std::vector<std::string> argv = {}, const std::map<std::string, std::string>& env = {});
  ~HelperChild();
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The client's channel; taken (moved out) by tests that hand it on.
  ssh::HelperChannelPtr& channel() { return channel_; }
  // Waits for the exit (killing the child after `timeout_ms`); -1 for a signal.
  int wait_exit(int timeout_ms = 30'000);

 private:
  pid_t pid_ = -1;
  std::string error_;
  ssh::HelperChannelPtr channel_;
  bool reaped_ = false;
};

}  // namespace morva::test
