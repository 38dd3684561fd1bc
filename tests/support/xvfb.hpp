// A private X display for the window tests: Xvfb picks a free display number
// and reports it; the server ends with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace morva::test {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay() { stop(); }

  // Starts the server; the display name (":N"), or empty when Xvfb did not
  // report one. With `auth_file` the server admits only clients holding one of
  // that file's cookies.
  const std::string& start(const std::string& auth_file = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return display_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      if (!auth_file.empty())
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
                 "-auth", auth_file.c_str(), static_cast<char*>(nullptr));
      else
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
    return display_;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace morva::test
