// A real OpenSSH server for transport tests: sshd on a free loopback port with
// its own configuration, two throw-away host keys (a restart on the same port
// may present the other one), internal-sftp, an optional cipher list, SetEnv
// entries passed to every session, and root login by key.
//
// Test users (SshTestUsers) are made with useradd under names unique to this
// test process and removed with their sudoers drop-in when the value goes; the
// drop-in is checked with `visudo -c` before it is installed.
//
// Servers and users of several test processes run side by side: each server
// keeps its port reserved for its whole life, each process has its own users
// and drop-in, and a drop-in appears whole (sudo parses every drop-in on
// every start, those of other processes too). useradd, chpasswd and userdel
// take the shadow files' own lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

// A free TCP port on 127.0.0.1 (bound once and released).
int free_loopback_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool loopback_port_open(int port);

struct SshdOptions {
  std::optional<std::string> ciphers;           // the server's Ciphers line; none: OpenSSH's default
  std::map<std::string, std::string> set_env;   // SetEnv for every session
  bool password_authentication = true;
  std::string log_level = "ERROR";               // the server's log, sshd.log in its folder
  std::vector<std::string> extra_lines;         // appended to sshd_config as they are
};

class SshdServer {
 public:
  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool up() const;
  // Why the server could not start.
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Stops the server and starts it again on the same port, presenting the
  // first (0) or the second (1) host key.
  bool restart(int host_key_index);
  void stop();

  // The host key files; `.pub` beside each.
  std::filesystem::path host_key(int index) const { return dir_ / (index == 0 ? "host_a" : "host_b"); }
  // "SHA256:..." of a host key, as ssh-keygen -l prints it.
  std::string host_key_fingerprint(int index) const;
  // The key that logs in as root (no passphrase).
  std::filesystem::path root_key() const { return dir_ / "root_key"; }
  // Adds an authorized public key for a user name.
  void authorize(const std::string& user, const std::filesystem::path& public_key) const;

  // An ssh command line running `remote` as root on this server.
  std::vector<std::string> root_command(const std::string& remote) const;

 private:
  bool start();
  void write_config();

  SshdOptions options_;
  std::filesystem::path dir_;
  int port_ = 0;
  int reserve_fd_ = -1;  // holds port_ while the server lives
  int host_key_index_ = 0;
  pid_t pid_ = -1;
  std::string why_;
};

struct SshTestUser {
  std::string name;
  std::string password;                // random; empty for key-only users
  std::filesystem::path key;           // private key (may be empty)
  std::string key_passphrase;          // empty: none
};

enum class SudoRule { None, Password, NoPassword };

// Users made for one test process and removed (with their drop-in) at the end.
class SshTestUsers {
 public:
  explicit SshTestUsers(const SshdServer& server);
  ~SshTestUsers();
  SshTestUsers(const SshTestUsers&) = delete;
  SshTestUsers& operator=(const SshTestUsers&) = delete;

  // A new user with a random password; optionally a key (with passphrase when
  // given) authorized on the server; the sudo rule in this process's drop-in.
  // `env_keep` names variables sudo keeps and `secure_path` its PATH.
  std::optional<SshTestUser> add(const std::string& role, SudoRule sudo, bool with_key = false,
                                 const std::string& key_passphrase = {});
  // Sudo settings for every user of this process: PATH and kept variables.
  void set_sudo_environment(std::string secure_path, std::vector<std::string> env_keep);
  const std::string& why() const { return why_; }

 private:
  bool install_sudoers();

  const SshdServer& server_;
  std::string tag_;
  std::vector<std::string> users_;
  std::vector<std::pair<std::string, SudoRule>> rules_;
  std::string secure_path_;
  std::vector<std::string> env_keep_;
  std::filesystem::path sudoers_file_;
  std::string why_;
};

}  // namespace morva::test
