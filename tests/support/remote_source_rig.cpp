/*
 * Builds remote sources and SSH sessions that tests drive against a real helper. RigDisks turns
 * image files into presented loop devices, and both rigs start from it. LocalRemoteSourceRig then
 * speaks the opening frames itself over a child's channel and fills in the source by hand, while
 * SshRemoteRig starts a server, puts a relay in front of it and connects through that.
 * Constructors report trouble through ok() and why(), so a test checks ok() before using anything
 * else. The free functions at the end make and inspect image contents.
 */
#include "support/remote_source_rig.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/session_recovery.hpp"
#include "helper_client/ssh_connect.hpp"
#include "helper_protocol/frame.hpp"
#include "ssh/prompt_bridge.hpp"
#include "support/helper_client.hpp"
#include "support/process.hpp"

namespace morva::test {

namespace fs = std::filesystem;

namespace {

// Sleeping moves the manual clock on by the requested time and returns at once, so code that
// measures its pauses on that clock sees them pass. The clock is held by reference and must
// outlive the sleeper.
class InstantSleeper final : public ssh::Sleeper {
 public:
  explicit InstantSleeper(platform::ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override { clock_.advance(d); }

 private:
  platform::ManualClock& clock_;
};

}  // namespace

// Records just the bytes the inner channel accepted, since a caller sends the rest again. One call
// may carry part of a frame or several frames, so bytes gather in pending_ until a frame is
// complete. pending_ has no lock of its own: writes must not overlap.
Result<std::optional<size_t>> RecordingChannel::write_some(std::span<const uint8_t> data,
                                                           std::chrono::milliseconds wait) {
  auto written = inner_->write_some(data, wait);
  if (written && *written && **written > 0) {
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(**written));
    while (pending_.size() >= helper_protocol::kFrameHeaderBytes) {
      // The kind is at byte 2, the id at bytes 4 to 7 and the payload length at bytes 8 to 11,
      // both big-endian. With a length of 5 the frame takes 17 bytes; with 15 of them here the
      // loop stops and waits for the next write.
      const uint32_t length = helper_protocol::read_be32(pending_.data() + 8);
      if (pending_.size() < helper_protocol::kFrameHeaderBytes + length) break;
      RecordedRequest r;
      r.kind = pending_[2];
      r.id = helper_protocol::read_be32(pending_.data() + 4);
      r.payload.assign(pending_.begin() + 12, pending_.begin() + 12 + length);
      pending_.erase(pending_.begin(), pending_.begin() + 12 + length);
      // The log is shared with the test, which may take a snapshot while the source is still
      // sending.
      std::lock_guard lock(log_->mutex);
      log_->requests.push_back(std::move(r));
    }
  }
  return written;
}

// Loops are attached in the order of the disks, so device(i) belongs to disks[i]. The first
// failure returns with ok_ still false and the reason in why_.
RigDisks::RigDisks(const std::vector<RigDisk>& disks) {
  std::vector<FixtureDisk> presented;
  for (const auto& d : disks) {
    LoopOptions options;
    options.sector_size = d.sector;
    auto loop = LoopDevice::attach(d.image, options, &why_);
    if (!loop) return;
    loops_.push_back(std::move(*loop));
    FixtureDisk f{loops_.back().device()};
    f.serial = d.serial;
    f.sector = d.sector;
    presented.push_back(f);
  }
  // Without disks there is no fixture, so fixture() must not be called then, and path() falls back
  // to the process's own PATH.
  if (!presented.empty()) {
    fixture_.emplace(presented);
    if (!fixture_->ok()) {
      why_ = fixture_->why();
      return;
    }
  }
  ok_ = true;
}

// Adds search permission for group and others on the first PATH entry and each folder above it,
// short of the root, because a login needs it on the whole chain. For "/tmp/a/bin:/usr/bin" these
// are /tmp/a/bin, /tmp/a and /tmp. A folder whose mode can't be changed makes fs::permissions
// throw.
void fixture_path_reachable(const std::string& path) {
  for (fs::path p = fs::path(path.substr(0, path.find(':'))); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

std::string RigDisks::path() const {
  if (fixture_) return fixture_->env().at("PATH");
  return std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
}

// `path` replaces a PATH given in session_env. The login is added once the server is up; without a
// sudo_role there is none, and user() must not be called.
FixtureSshd::FixtureSshd(const std::string& path, std::map<std::string, std::string> session_env,
                         std::optional<std::string> sudo_role, std::vector<std::string> sudo_env_keep) {
  session_env["PATH"] = path;
  sshd_.emplace(SshdOptions{.set_env = std::move(session_env)});
  if (!sshd_->up()) {
    why_ = "sshd: " + sshd_->why();
    return;
  }
  if (sudo_role) {
    users_.emplace(*sshd_);
    users_->set_sudo_environment(path, std::move(sudo_env_keep));
    user_ = users_->add(*sudo_role, SudoRule::Password);
    if (!user_) {
      why_ = "test user: " + users_->why();
      return;
    }
  }
  ok_ = true;
}

// Asks for capabilities, then the inventory, then the device, and fills the source from the
// replies. The helper process stays in children_ and is not owned by the source, so the rig must
// outlive the sources it returns.
Result<ssh::RemoteSource> LocalRemoteSourceRig::open(size_t index, const ssh::TransferOptions& options,
                                                     const ssh::RemoteSourceTiming& timing) {
  auto child = std::make_unique<HelperChild>(std::vector<std::string>{}, fixture().env());
  if (!child->started()) return fail(ErrorKind::Other, "helper did not start: " + child->error());
  ssh::HelperChannelPtr channel = std::make_unique<RecordingChannel>(std::move(child->channel()), log_);
  children_.push_back(std::move(child));
  // Sends one request and waits for its reply, which must have the expected kind and the same id.
  // It uses `channel` by reference, so it can't be called once the channel has moved into the
  // source.
  auto exchange = [&](ssh::FrameKind kind, uint32_t id, std::vector<uint8_t> payload,
                      ssh::FrameKind reply) -> Result<ssh::HelperFrame> {
    MORVA_CHECK(ssh::helper_frame_send(*channel, ssh::HelperFrame{kind, id, std::move(payload)}));
    auto frame = MORVA_TRY(ssh::helper_frame_receive(*channel, {}, nullptr));
    return ssh::helper_response_expect(std::move(frame), reply, id);
  };
  ssh::RemoteSource source;
  source.session = ssh::SshSession{nullptr, std::make_shared<ssh::SshSessionShared>(), nullptr};
  source.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  auto caps = MORVA_TRY(exchange(ssh::FrameKind::Capabilities, 1, {}, ssh::FrameKind::CapabilitiesReply));
  source.capabilities = MORVA_TRY(ssh::helper_capabilities_decode(caps.payload));
  auto inventory = MORVA_TRY(exchange(ssh::FrameKind::Inventory, 2, {}, ssh::FrameKind::InventoryReply));
  source.disk_list = MORVA_TRY(ssh::inventory_reply_decode(inventory.payload));
  // Points into source.disk_list, which must not change until the request is encoded.
  const ssh::RemoteDisk* disk = nullptr;
  for (const auto& d : source.disk_list)
    if (d.path == device(index)) disk = &d;
  if (!disk) return fail(ErrorKind::NotFound, "the presented disk is not in the inventory");
  auto request = MORVA_TRY(ssh::remote_disk_request_encode(*disk));
  auto opened = MORVA_TRY(exchange(ssh::FrameKind::OpenDevice, 3, std::move(request), ssh::FrameKind::DeviceOpened));
  source.device = MORVA_TRY(ssh::device_opened_decode(opened.payload));
  source.helper_channel = std::move(channel);
  source.size_bytes = source.device->size_bytes;
  source.sector_alignment = source.device->logical_sector_bytes;
  // Ids 1 to 3 went to the opening exchanges above.
  source.next_request_id = 4;
  source.read_length = options.chunk_size;
  source.compression_level = options.compression_level;
  source.compression = static_cast<uint8_t>(options.compression);
  source.checksum = options.checksum;
  source.resolved_compression = source.compression == 0 ? 255 : source.compression;
  source.timing = std::make_shared<const ssh::RemoteSourceTiming>(timing);
  // Leaves the log with what the source sends from here on. The log is shared by all sources of
  // the rig, so opening a second one also drops the requests recorded for the first.
  clear_requests();
  return source;
}

// Each step needs the one before: disks give the PATH, the server takes it, the relay needs the
// server's port and the client the relay's. The first failing step sets why_ and returns.
SshRemoteRig::SshRemoteRig(std::vector<RigDisk> disks, SshRemoteRigOptions options) {
  sleeper_ = std::make_unique<InstantSleeper>(clock_);
  if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/sudo")) {
    why_ = "OpenSSH server or sudo is not installed";
    return;
  }
  disks_.emplace(disks);
  if (!disks_->ok()) {
    why_ = disks_->why();
    return;
  }
  const std::string path = disks_->path();
  if (!disks.empty()) fixture_path_reachable(path);
  std::optional<std::string> sudo_role;
  if (!options.root_login) sudo_role = "rsrc";
  sshd_.emplace(path, options.session_env, sudo_role, options.sudo_env_keep);
  if (!sshd_->ok()) {
    why_ = sshd_->why();
    return;
  }
  relay_.emplace(sshd_->server().port());

  ssh::SshEndpointConfig endpoint;
  endpoint.host = "127.0.0.1";
  // The client connects to the relay's port, not the server's, so a cut in the relay hits this
  // session.
  endpoint.port = static_cast<uint16_t>(relay_->port());
  endpoint.known_hosts_path = (dir_.path() / "known_hosts.json").string();
  endpoint.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  endpoint.ignore_host_key_verification = true;
  ssh::SshSessionSecrets secrets;
  if (options.root_login) {
    endpoint.username = "root";
    endpoint.auth = ssh::PrivateKeyAuth{sshd_->server().root_key().string()};
  } else {
    endpoint.username = sshd_->user().name;
    secrets.password = ssh::SecretBuffer(sshd_->user().password);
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
  // Connecting yields a whole source, but just its session is kept; it is copied out before the
  // source is dropped.
  session_ = connected->session;
  ssh::remote_source_drop(*connected);
  if (options.discover) {
    auto listed = ssh::remote_inventory_fetch(*session_);
    if (!listed) {
      why_ = "inventory: " + listed.error().message();
      return;
    }
    listed_ = std::move(*listed);
  }
  (void)page_.take_events();
  // Set last, so ok() means every step passed. The events of connecting were taken off the page
  // just before, and a test sees those that follow.
  ok_ = true;
}

// Disconnects while the relay and the server still run, as members are destroyed after this body.
// A rig that failed before connecting has no session to close.
SshRemoteRig::~SshRemoteRig() {
  if (session_) (void)ssh::ssh_session_disconnect(*session_);
  session_.reset();
}

// Returns nullptr for a device that isn't listed, which includes every device when `discover` was
// false. The pointer is into listed_ and lasts as long as the rig.
const ssh::RemoteDisk* SshRemoteRig::disk_of(const std::string& device) const {
  for (const auto& d : listed_)
    if (d.path == device) return &d;
  return nullptr;
}

// The result holds plain pointers to the rig's clock and sleeper, so the rig must outlive whatever
// uses it.
ssh::RemoteSourceTiming SshRemoteRig::timing() const {
  ssh::RemoteSourceTiming t;
  t.recovery.backoff.clock = &clock_;
  t.recovery.backoff.sleeper = sleeper_.get();
  return t;
}

// Content changes every MiB in a cycle of random, zeros and pattern; the same seed and size give
// the same image. For 2.5 MiB the first MiB is random, the second zeros, and the last half MiB
// pattern.
void mixed_image_write(const std::filesystem::path& path, uint64_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t at = 0; at < size; at += block.size()) {
    const uint64_t mib = at >> 20;
    if (mib % 3 == 0) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
    } else if (mib % 3 == 1) {
      std::fill(block.begin(), block.end(), 0);
    } else {
      // Computed from the position in the file, not in the block, so pattern blocks differ from
      // one another in general. The block at 2 MiB starts 170, 173, 175.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>((at + i) * 7 / 3);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

// The result is shorter than `length` where the file ends: 100 bytes asked at offset 50 of an
// 80-byte file give 30. It is empty when opening or reading fails.
std::string file_range(const std::filesystem::path& path, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Opens without creating or truncating, so the file must exist and the bytes around the range stay
// as they are.
void file_write_at(const std::filesystem::path& path, uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::fsync(fd);
  ::close(fd);
}

// sha256sum prints the digest first, then the name, so the first 64 characters are the digest. On
// failure the text returned can't equal a digest, and a comparison with one shows the reason.
std::string sha256sum_of(const std::string& path) {
  auto r = run_child({"sha256sum", path});
  return r.exit_code == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

}  // namespace morva::test
