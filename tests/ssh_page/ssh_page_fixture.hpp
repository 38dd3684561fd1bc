// A small world for the SSH page's model tests: a window context with a fake
// clock and the real thread spawner, fake sessions the page can ask about, a
// connect worker held on a latch until the test releases it, and helpers
// that drain the page until its worker slot is empty.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ssh_page/connection_form.hpp"
#include "ssh_page/ssh_page.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh_page::test {

using namespace std::chrono_literals;

// Sessions without a connection: the page asks the registry about them.
struct FakeSessions {
  struct State {
    bool connected = true;
    std::uint8_t status = ssh::kSessionConnected;
    std::optional<std::string> cause;
    int disconnects = 0;
  };
  std::mutex mutex;
  std::map<const void*, State> states;

  ssh::SshSession make(bool connected = true) {
    ssh::SshSession s;
    s.shared = std::make_shared<ssh::SshSessionShared>();
    std::lock_guard lock(mutex);
    states[s.shared.get()] = State{connected, connected ? ssh::kSessionConnected : ssh::kSessionLost, {}, 0};
    return s;
  }
  State state(const ssh::SshSession& s) {
    std::lock_guard lock(mutex);
    return states[s.shared.get()];
  }
  void lose(const ssh::SshSession& s, std::optional<std::string> cause) {
    std::lock_guard lock(mutex);
    auto& st = states[s.shared.get()];
    st.connected = false;
    st.status = ssh::kSessionLost;
    st.cause = std::move(cause);
  }
};

// Opens when the test says so; every waiter then passes.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait_for_waiter() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
};

struct World {
  morva::test::TempDir dir;
  page_parts::WindowContext context;
  FakeSessions sessions;
  Latch connect_latch;
  bool latch_connect = false;
  std::atomic<int> connects{0};
  std::atomic<int> scans{0};
  bool identity_same = true;
  // What the fake connect worker answers: a session with these disks, or this error.
  std::optional<Error> connect_error;
  std::vector<RemoteDisk> connect_disks;
  std::optional<Error> inventory_error;
  std::optional<ssh::SshSession> last_session;
  std::vector<RemoteDisk> refresh_disks;
  Latch refresh_latch;
  bool latch_refresh = false;

  World() {
    context.event_log = page_parts::event_log_create([] { return std::uint64_t{0}; });
    context.services.now = [] { return std::chrono::steady_clock::now(); };
  }

  SshPageServices services() {
    SshPageServices s = default_ssh_page_services();
    s.executable_directory = [this]() -> Result<std::filesystem::path> { return dir.path(); };
    s.session_is_connected = [this](const ssh::SshSession& x) { return sessions.state(x).connected; };
    s.session_snapshot = [this](const ssh::SshSession& x) {
      auto st = sessions.state(x);
      ssh::SshSessionSnapshot snap;
      snap.status = st.status;
      snap.cause = st.cause;
      return snap;
    };
    s.session_disconnect = [this](const ssh::SshSession& x) {
      std::lock_guard lock(sessions.mutex);
      auto& st = sessions.states[x.shared.get()];
      ++st.disconnects;
      st.connected = false;
      st.status = ssh::kSessionLost;
    };
    s.session_clone_with = [](const ssh::SshSession& x, ssh::CancelFlag c) {
      return ssh::SshSession{x.initial, x.shared, c};
    };
    s.session_identity_matches = [this](const ssh::SshSession&, const SshEndpointConfig&, const ssh::SshAuthSecret&,
                                        const std::string&) { return identity_same; };
    s.helper_materialize = [this](const std::filesystem::path&) -> Result<std::filesystem::path> {
      return dir.path() / "helper";
    };
    s.saved_scan = [this](const std::filesystem::path&) -> Result<std::vector<transfer::PendingTransfer>> {
      ++scans;
      return std::vector<transfer::PendingTransfer>{};
    };
    s.inventory = [this](const ssh::SshSession&) -> Result<std::vector<RemoteDisk>> {
      if (latch_refresh) refresh_latch.wait();
      if (inventory_error) return std::unexpected(*inventory_error);
      return refresh_disks;
    };
    s.connect_worker = [this](ssh::ConnectJob job, const ssh::PromptTiming&) {
      ++connects;
      if (latch_connect) connect_latch.wait();
      ssh::ConnectReply reply;
      reply.endpoint = job.endpoint;
      reply.helper_file_value = job.helper_file_value;
      reply.request = job.request;
      if (connect_error) {
        reply.outcome = *connect_error;
      } else {
        ssh::SshSession session = sessions.make();
        last_session = session;
        reply.outcome = ssh::ConnectedOutcome{session, connect_disks};
      }
      (void)job.reply.send(std::move(reply));
    };
    s.prompt_timing = ssh::PromptTiming{std::chrono::milliseconds(2000), std::chrono::milliseconds(10)};
    return s;
  }
};

inline void fill_form(SshPage& page) {
  page.form.host = "server.example";
  page.form.username = "alice";
  page.form.password = "pw-secret";
}

// Drains until the slot is empty (at most 60 s: a loaded machine may keep a
// worker thread waiting for seconds).
inline void drain(SshPage& page) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    ssh_worker_events_poll(page);
    if (!page.worker) return;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the worker did not finish";
}

inline RemoteDisk remote_disk(std::string path, bool usb, std::string fingerprint = "fp") {
  RemoteDisk d;
  d.path = std::move(path);
  d.size_bytes = 8u << 20;
  d.logical_sector_bytes = 512;
  d.model = "Model";
  d.serial = "S";
  d.source_id = "id-" + d.path;
  d.prefix_fingerprint = std::move(fingerprint);
  if (usb)
    d.connection = ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, {}, {}};
  else
    d.connection = ConnectionInfo{ConnectionBus::Sata, {}, false, {}, {}, {}};
  return d;
}

inline std::vector<page_parts::EventLogEntry> entries(const SshPage& page) {
  return page_parts::event_log_snapshot(page.window.event_log);
}

// A page over a world, its form filled and its saved transfers taken as
// scanned (the automatic scan has tests of its own).
struct SshPageTest : ::testing::Test {
  World world;
  std::unique_ptr<SshPage> page;
  void SetUp() override {
    page = std::make_unique<SshPage>(world.context, world.services());
    page->saved_transfers_loaded = true;
    fill_form(*page);
  }
};

}  // namespace morva::ssh_page::test
