#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace morva::test {
namespace fs = std::filesystem;

namespace {

// A socket bound to a free port of 127.0.0.1 and not listening; `port` is set.
int bind_free_loopback_port(int& port, bool reuse) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int free_loopback_port() {
  int port = 0;
  close(bind_free_loopback_port(port, false));
  return port;
}

bool loopback_port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

namespace {

std::string random_word(size_t n) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += letters[rd() % 36];
  return out;
}

fs::path make_private_dir(const std::string& stem) {
  fs::path dir = fs::temp_directory_path() / (stem + "-" + random_word(12));
  fs::create_directories(dir);
  // Non-root logins read the helper's upload folder only; the configuration
  // stays the server's.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return dir;
}

}  // namespace

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
  dir_ = make_private_dir("morva-sshd");
  // The port stays reserved for the server's whole life, restarts included:
  // the bound socket keeps every other bind and outgoing connection off it,
  // while sshd (which binds with SO_REUSEADDR too) may listen on it.
  reserve_fd_ = bind_free_loopback_port(port_, true);
  fs::create_directories("/run/sshd");
  for (const char* name : {"host_a", "host_b", "root_key"}) {
    auto r = run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (dir_ / name).string()});
    if (r.exit_code != 0) {
      why_ = "ssh-keygen failed: " + r.err;
      return;
    }
  }
  authorize("root", dir_ / "root_key.pub");
  start();
}

SshdServer::~SshdServer() {
  stop();
  if (reserve_fd_ >= 0) close(reserve_fd_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void SshdServer::write_config() {
  std::string c;
  c += "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
  c += "HostKey " + host_key(host_key_index_).string() + "\n";
  c += "AuthorizedKeysFile " + (dir_ / "authorized_keys_%u").string() + "\n";
  c += "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n";
  c += std::string("PasswordAuthentication ") + (options_.password_authentication ? "yes" : "no") + "\n";
  c += "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
  c += "Subsystem sftp internal-sftp\n";
  c += "PidFile " + (dir_ / "sshd.pid").string() + "\nLogLevel " + options_.log_level + "\n";
  c += "MaxStartups 100\nMaxSessions 50\n";
  if (options_.ciphers) c += "Ciphers " + *options_.ciphers + "\n";
  // sshd runs every command through the login's shell. Root's is bash, which
  // reads ~/.bashrc for a command sshd runs unless it starts below another
  // shell: what that file prints (pyenv's rehash complains when many sessions
  // start at once) would reach the helper's channel ahead of its frames.
  // SHLVL=1 makes bash skip the file. (sshd takes only the first SetEnv line.)
  std::map<std::string, std::string> env = options_.set_env;
  env.emplace("SHLVL", "1");
  c += "SetEnv";
  for (const auto& [k, v] : env) c += " " + k + "=" + v;
  c += "\n";
  for (const auto& line : options_.extra_lines) c += line + "\n";
  write_file(dir_ / "sshd_config", c);
}

bool SshdServer::start() {
  write_config();
  auto check = run_child({"/usr/sbin/sshd", "-t", "-f", (dir_ / "sshd_config").string()});
  if (check.exit_code != 0) {
    why_ = "sshd -t refused the configuration: " + check.err;
    return false;
  }
  std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-E", (dir_ / "sshd.log").string(), "-f",
                                   (dir_ / "sshd_config").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The server ends with the test process, even one that crashes, and holds
  // none of its output descriptors.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  if (pid_ < 0) {
    why_ = "sshd did not start";
    return false;
  }
  for (int i = 0; i < 200 && !loopback_port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!loopback_port_open(port_)) {
    why_ = "sshd does not listen on its port";
    return false;
  }
  return true;
}

void SshdServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

bool SshdServer::restart(int host_key_index) {
  stop();
  host_key_index_ = host_key_index;
  // The old listener's port may linger for a moment.
  for (int i = 0; i < 40 && loopback_port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return start();
}

bool SshdServer::up() const { return pid_ > 0 && loopback_port_open(port_); }

std::string SshdServer::host_key_fingerprint(int index) const {
  auto r = run_child({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key(index).string() + ".pub"});
  // "256 SHA256:xxxx comment (ED25519)"
  auto start = r.out.find("SHA256:");
  if (start == std::string::npos) return {};
  auto end = r.out.find(' ', start);
  return r.out.substr(start, end - start);
}

void SshdServer::authorize(const std::string& user, const fs::path& public_key) const {
  std::ofstream out(dir_ / ("authorized_keys_" + user), std::ios::app);
  out << read_file(public_key);
}

std::vector<std::string> SshdServer::root_command(const std::string& remote) const {
  return {"ssh", "-i", root_key().string(), "-p", std::to_string(port_), "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
          "root@127.0.0.1", remote};
}

SshTestUsers::SshTestUsers(const SshdServer& server) : server_(server) {
  // useradd names: at most 32 bytes, lower case; unique to this process.
  tag_ = "mv" + std::to_string(getpid() % 100000) + random_word(4);
  sudoers_file_ = fs::path("/etc/sudoers.d") / ("morva-test-" + tag_);
}

SshTestUsers::~SshTestUsers() {
  std::error_code ec;
  fs::remove(sudoers_file_, ec);
  for (const auto& u : users_) {
    run_child({"pkill", "-KILL", "-u", u});
    // Remote folders the user's sessions left behind (a failed connection
    // sequence keeps its folder) go with the user.
    run_child({"find", "/tmp", "-maxdepth", "1", "-name", "morva-ssh-*", "-user", u, "-exec", "rm", "-rf", "--", "{}",
               "+"});
    run_child({"userdel", "-f", u});
  }
}

void SshTestUsers::set_sudo_environment(std::string secure_path, std::vector<std::string> env_keep) {
  secure_path_ = std::move(secure_path);
  env_keep_ = std::move(env_keep);
  if (!rules_.empty()) install_sudoers();
}

bool SshTestUsers::install_sudoers() {
  std::string text;
  for (const auto& [name, rule] : rules_) {
    if (!secure_path_.empty()) text += "Defaults:" + name + " secure_path=\"" + secure_path_ + "\"\n";
    for (const auto& v : env_keep_) text += "Defaults:" + name + " env_keep += \"" + v + "\"\n";
    // A fresh prompt every time: nothing is remembered between runs.
    text += "Defaults:" + name + " timestamp_timeout=0\n";
    if (rule == SudoRule::Password) text += name + " ALL=(ALL:ALL) ALL\n";
    if (rule == SudoRule::NoPassword) text += name + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
  }
  fs::path staged = server_.dir() / "sudoers.staged";
  write_file(staged, text);
  auto check = run_child({"visudo", "-c", "-q", "-f", staged.string()});
  if (check.exit_code != 0) {
    why_ = "visudo refused the drop-in: " + check.out + check.err;
    return false;
  }
  // sudo reads every drop-in on every start, also those of tests running at
  // the same time: the file appears whole by a rename, from a name with a dot
  // that sudo skips, so no sudo ever parses half of it.
  const fs::path incoming = sudoers_file_.parent_path() / ("." + sudoers_file_.filename().string() + ".new");
  std::error_code ec;
  fs::copy_file(staged, incoming, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(incoming, fs::perms::owner_read | fs::perms::group_read, ec);
  if (!ec) fs::rename(incoming, sudoers_file_, ec);
  if (ec) {
    fs::remove(incoming, ec);
    why_ = "could not install the sudoers drop-in: " + ec.message();
    return false;
  }
  return true;
}

std::optional<SshTestUser> SshTestUsers::add(const std::string& role, SudoRule sudo, bool with_key,
                                             const std::string& key_passphrase) {
  SshTestUser user;
  user.name = tag_ + role.substr(0, 12);
  user.password = "Pw-" + random_word(20);
  // Made idempotently: a leftover of an earlier run under the same name goes first.
  run_child({"userdel", "-f", user.name});
  // Not in the disk group: loop devices stay root:disk 0660 and a plain login
  // meets the real permission refusal.
  auto made = run_child({"useradd", "-M", "-d", "/", "-s", "/bin/sh", user.name});
  if (made.exit_code != 0) {
    why_ = "useradd failed: " + made.err;
    return std::nullopt;
  }
  users_.push_back(user.name);
  auto pw = run_child({"chpasswd"}, user.name + ":" + user.password + "\n");
  if (pw.exit_code != 0) {
    why_ = "chpasswd failed: " + pw.err;
    return std::nullopt;
  }
  if (with_key) {
    user.key = server_.dir() / ("key_" + user.name);
    user.key_passphrase = key_passphrase;
    auto k = run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", key_passphrase, "-f", user.key.string()});
    if (k.exit_code != 0) {
      why_ = "ssh-keygen failed: " + k.err;
      return std::nullopt;
    }
    server_.authorize(user.name, user.key.string() + ".pub");
  }
  if (sudo != SudoRule::None) {
    rules_.emplace_back(user.name, sudo);
    if (!install_sudoers()) return std::nullopt;
  }
  return user;
}

}  // namespace morva::test
