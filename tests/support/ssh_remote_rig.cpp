/*
 * Brings up a loopback SSH server over loop-backed disks and leaves a test with a connected
 * session to it. The constructor does all the work in one sequence, from disks to PATH, server,
 * relay, login and connection, and stops at the first failure with the reason in why_. The
 * remaining methods look up listed disks, supply recovery timing and close the session.
 */
#include "support/ssh_remote_rig.hpp"

#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"
#include "ssh/prompt_bridge.hpp"
#include "support/helper_client.hpp"

namespace morva::test {

namespace fs = std::filesystem;

namespace {

// A pause just advances the manual clock, so back-off takes no real time yet is visible to code
// reading that clock. The clock must outlive this object.
class InstantSleeper final : public ssh::Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

}  // namespace

// Returns early with ok_ false when a step fails, and members of later steps are then still empty.
// A test must check ok() before it asks for the session or the relay.
SshRemoteRig::SshRemoteRig(std::vector<RigDisk> disks, SshRemoteRigOptions options) {
  sleeper_ = std::make_unique<InstantSleeper>(clock_);
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/sudo")) {
    why_ = "OpenSSH server or sudo is not installed";
    return;
  }
  std::vector<FixtureDisk> presented;
  for (const auto& d : disks) {
    LoopOptions loop_options;
    loop_options.sector_size = d.sector;
    auto loop = LoopDevice::attach(d.image, loop_options, &why_);
    if (!loop) return;
    loops_.push_back(std::move(*loop));
    FixtureDisk f{loops_.back().device()};
    f.serial = d.serial;
    f.sector = d.sector;
    presented.push_back(f);
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!presented.empty()) {
    fixture_.emplace(presented);
    if (!fixture_->ok()) {
      why_ = fixture_->why();
      return;
    }
    path = fixture_->env().at("PATH");
    // The fake lsblk must be reachable by the test login.
    for (fs::path p = fs::path(path.substr(0, path.find(':'))); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  auto env = options.session_env;
  // Overwrites a PATH from session_env, so sessions find the fixture's lsblk first.
  env["PATH"] = path;
  sshd_.emplace(SshdOptions{.set_env = env});
  if (!sshd_->up()) {
    why_ = "sshd: " + sshd_->why();
    return;
  }
  relay_.emplace(sshd_->port());

  ssh::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  // Goes through the relay, so that cutting it breaks the connection while the server itself keeps
  // running.
  endpoint.port = static_cast<uint16_t>(relay_->port());
  endpoint.known_hosts_path = (dir_.path() / "known_hosts.json").string();
  endpoint.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;
  ssh::SshSessionSecrets secrets;
  if (options.root_login) {
    endpoint.username = "root";
    endpoint.auth = ssh::PrivateKeyAuth{sshd_->root_key().string()};
  } else {
    // The login is made for a server already running, and just when root is not used.
    users_.emplace(*sshd_);
    users_->set_sudo_environment(path, options.sudo_env_keep);
    auto user = users_->add("rsrc", SudoRule::Password);
    if (!user) {
      why_ = "test user: " + users_->why();
      return;
    }
    endpoint.username = user->name;
    secrets.password = ssh::SecretBuffer(user->password);
  }
  auto params = ssh::ssh_connect_params_build(endpoint, secrets, page_.prompts(), nullptr);
  ssh::SshConnectOptions connect;
  connect.events = page_.events();
  const std::string helper = options.helper.empty() ? helper_binary_path() : options.helper;
  auto connected = ssh::ssh_connect(params, helper, ssh::connect_time_transfer_options(), connect);
  if (!connected) {
    why_ = "connect: " + connected.error().message();
    return;
  }
  // The session is copied out before the source that came with it is dropped.
  session_ = connected->session;
  ssh::remote_source_drop(*connected);
  if (options.discover) {
    auto listed = ssh::remote_inventory_fetch(*session_);
    if (!listed) {
      why_ = "inventory: " + listed.error().message();
      return;
    }
    disks_ = std::move(*listed);
  }
  (void)page_.take_events();
  ok_ = true;
}

// Runs before any member is destroyed, so the server and relay are still there for the disconnect.
// The session is empty if connecting never succeeded.
SshRemoteRig::~SshRemoteRig() {
  if (session_) (void)ssh::ssh_session_disconnect(*session_);
  session_.reset();
}

// Gives nullptr for an unlisted device, and for every device if discovery was turned off. The
// pointer refers to the rig's own list.
const ssh::RemoteDisk* SshRemoteRig::disk_of(const std::string& device) const {
  for (const auto& d : disks_)
    if (d.path == device) return &d;
  return nullptr;
}

// Carries pointers to the rig's clock and sleeper, not copies: keep the rig alive while the timing
// is in use.
ssh::RemoteSourceTiming SshRemoteRig::timing() const {
  ssh::RemoteSourceTiming t;
  t.recovery.backoff.clock = &clock_;
  t.recovery.backoff.sleeper = sleeper_.get();
  return t;
}

}  // namespace morva::test
