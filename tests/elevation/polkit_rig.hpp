// What an end-to-end elevation needs of the machine, made for one test and
// taken away after it: a throwaway login, a system bus and a polkit authority
// of the test's own with a rule that answers for that login, and an X display
// that admits only holders of its cookie.
//
// The bus and the authority live in the calling process's private mount
// namespace (the caller enters it): a tmpfs over /run/dbus holds the bus's
// socket where pkexec looks for it, and a tmpfs over /etc/polkit-1/rules.d
// holds the rule, so the machine's own bus, authority and rules, if any, are
// neither used nor changed. pkexec, started by any process of that namespace,
// asks this authority. The login is the only thing made outside it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

// Starts `argv` with its output in `log` and its input from /dev/null; -1
// when it cannot be started.
inline pid_t rig_spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Ends a child this process started and reaps it.
inline void rig_stop(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

inline std::string rig_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A login made for one test: user and group "<prefix><pid>" with a home under
// /home and /bin/sh as its shell. A login of this kind left by an earlier run
// whose process is gone is removed first; the login and its home are deleted
// when the value goes. Tests that make logins hold the ctest resource lock
// "sshd_users", so two useradd runs do not meet.
class ThrowawayUser {
 public:
  ThrowawayUser() = default;
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  ~ThrowawayUser() { remove(); }

  bool create(const std::string& prefix, std::string* why) {
    remove_leftovers(prefix);
    name_ = prefix + std::to_string(::getpid());
    home_ = "/home/" + name_;
    // useradd gives up at once (status 1 or 10: the password or group file
    // cannot be updated) while another one holds those files.
    ChildResult r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      r = run_child({"useradd", "--create-home", "--home-dir", home_.string(), "--shell", "/bin/sh",
                     "--user-group", name_});
      if (r.exit_code != 1 && r.exit_code != 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (r.exit_code != 0) {
      *why = "useradd " + name_ + ": " + r.err;
      name_.clear();
      return false;
    }
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
      *why = "the new login " + name_ + " is not in the password database";
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    return true;
  }

  void remove() {
    if (name_.empty()) return;
    (void)run_child({"userdel", "--remove", name_});
    name_.clear();
  }

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // In a forked child: becomes this login (groups, gid, uid), with its HOME,
  // USER and LOGNAME, in `cwd`, and runs `body`, whose result is the child's
  // exit status. Returns the child's id.
  pid_t start_as(const std::filesystem::path& cwd, const std::function<int()>& body) const {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(1, &gid_) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0)
      ::_exit(120);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", name_.c_str(), 1);
    ::setenv("LOGNAME", name_.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }

 private:
  // Logins "<prefix><pid>" whose pid no longer runs.
  static void remove_leftovers(const std::string& prefix) {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
      const std::string login = line.substr(0, line.find(':'));
      if (login.rfind(prefix, 0) != 0) continue;
      const std::string digits = login.substr(prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::filesystem::exists("/proc/" + digits)) continue;
      (void)run_child({"userdel", "--remove", login});
    }
  }

  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The rule that answers pkexec for `login`: "YES" or "NO" when it starts
// /usr/bin/env (the elevated start's command line), no answer otherwise.
inline std::string pkexec_rule(const std::string& login, const std::string& answer) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"" +
         login + "\" &&\n      action.lookup(\"program\") == \"/usr/bin/env\")\n    return polkit.Result." + answer +
         ";\n});\n";
}

// The system bus and the polkit authority of this mount namespace.
class PrivateAuthority {
 public:
  PrivateAuthority() = default;
  PrivateAuthority(const PrivateAuthority&) = delete;
  PrivateAuthority& operator=(const PrivateAuthority&) = delete;
  ~PrivateAuthority() { stop(); }

  static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
  static constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";

  // Covers /run/dbus and /etc/polkit-1/rules.d (the latter holding `rules` as
  // "10-morva-test.rules"), starts the system bus and polkitd, and waits until
  // polkitd owns its bus name. Returns false with the reason, polkitd's own
  // output included, when any of it cannot be done.
  bool start(const std::string& rules, const std::filesystem::path& logs, std::string* why) {
    logs_ = logs;
    if (!cover("/run/dbus", "0755", why) || !cover("/etc/polkit-1/rules.d", "0755", why)) return false;
    {
      std::ofstream out("/etc/polkit-1/rules.d/10-morva-test.rules");
      out << rules;
      if (!out) {
        *why = "cannot write the polkit rule";
        return false;
      }
    }
    bus_ = rig_spawn({"dbus-daemon", "--system", "--nofork", "--nopidfile"}, logs / "dbus.log");
    if (!wait_for([] { return bus_accepts(); }, std::chrono::seconds(10))) {
      *why = "the system bus did not start: " + rig_read(logs / "dbus.log");
      return false;
    }
    polkitd_ = rig_spawn({kPolkitd}, logs / "polkitd.log");
    const bool owned = wait_for(
        [&] {
          int status = 0;
          if (::waitpid(polkitd_, &status, WNOHANG) == polkitd_) polkitd_ = -1;
          return polkitd_ < 0 || polkit_name_owned();
        },
        std::chrono::seconds(20));
    if (!owned || polkitd_ < 0) {
      *why = "polkitd could not start: " + rig_read(logs / "polkitd.log");
      return false;
    }
    return true;
  }

  void stop() {
    rig_stop(polkitd_);
    rig_stop(bus_);
    for (auto it = covered_.rbegin(); it != covered_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    covered_.clear();
  }

  // polkitd's output so far (a refusal is reported there).
  std::string polkitd_log() const { return rig_read(logs_ / "polkitd.log"); }

 private:
  bool cover(const std::string& folder, const std::string& mode, std::string* why) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=" + mode).c_str()) != 0) {
      *why = "cannot cover " + folder + ": " + std::strerror(errno);
      return false;
    }
    covered_.push_back(folder);
    return true;
  }

  template <typename Pred>
  static bool wait_for(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  static bool bus_accepts() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kBusSocket);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  static bool polkit_name_owned() {
    auto r = run_child({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.PolicyKit1"});
    return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
  }

  std::filesystem::path logs_;
  std::vector<std::string> covered_;
  pid_t bus_ = -1;
  pid_t polkitd_ = -1;
};

// 32 hexadecimal digits from the system's random source.
inline std::string x_cookie() {
  std::random_device random;
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    const unsigned byte = random() & 0xFF;
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return hex;
}

// Adds `cookie` for `display` to the X authority file `file`.
inline bool x_authority_add(const std::filesystem::path& file, const std::string& display, const std::string& cookie,
                            std::string* why) {
  auto r = run_child({"xauth", "-q", "-f", file.string(), "add", display, "MIT-MAGIC-COOKIE-1", cookie});
  if (r.exit_code != 0) *why = "xauth add: " + r.err;
  return r.exit_code == 0;
}

}  // namespace morva::test
