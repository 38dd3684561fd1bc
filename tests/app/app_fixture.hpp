// A test App: a fake clock, a spawner that records thread names, an inventory
// that answers at once, and no environment.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/local_disk_records.hpp"

namespace morva::app::test {

struct FakeWorld {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::mutex mutex;
  std::vector<std::string> started_threads;
  bool refuse_threads = false;
  std::atomic<int> inventories{0};
  std::string lang;
  // The executable folder the SSH page keeps its state under; none: the page
  // finds no folder, so it starts no saved-transfer scan by itself.
  std::optional<std::filesystem::path> executable_folder;

  std::size_t started(const std::string& name) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : started_threads) n += s == name;
    return n;
  }
};

inline page_parts::AppServices fake_services(const std::shared_ptr<FakeWorld>& world) {
  page_parts::AppServices s = default_app_services();
  s.now = [world] { return world->now; };
  // Tests that want device notices start a watcher of their own.
  s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
  s.wall_now = [] { return std::time_t{1798317000}; };
  s.spawn = [world](const std::string& name, std::function<void()> body) -> Result<page_parts::WorkerThread> {
    {
      std::lock_guard lock(world->mutex);
      if (world->refuse_threads) return fail(ErrorKind::Other, "thread start refused");
      world->started_threads.push_back(name);
    }
    return spawn_named(name, std::move(body));
  };
  s.inventory = [world]() -> page_parts::InventoryResult {
    ++world->inventories;
    page_parts::InventoryReport report;
    disk::LocalDisk disk;
    disk.path = "/dev/fake0";
    disk.model = "Model";
    disk.serial = "SERIAL";
    disk.size_bytes = 1 << 30;
    disk.logical_sector_bytes = 512;
    report.disks.push_back(disk);
    return report;
  };
  s.environment = [world](const char* name) -> const char* {
    return std::string(name) == "LANG" && !world->lang.empty() ? world->lang.c_str() : nullptr;
  };
  s.clipboard_set_text = [](const std::string&) {};
  s.executable_directory = [world]() -> Result<std::filesystem::path> {
    if (!world->executable_folder) return fail(ErrorKind::NotFound, "executable has no parent directory");
    return *world->executable_folder;
  };
  return s;
}

// A disk every local page accepts: a 64 MiB USB stick behind UAS whose
// identity and protection facts are complete.
inline disk::LocalDisk usb_flash_disk(std::string serial, std::string path) {
  return morva::test::usb_disk_record(std::move(serial), std::move(path));
}

struct TestWatcher : page_parts::DeviceWatcher {};

// Runs frames until `done` holds (workers finish on real threads), for at most
// 20 s of wall time: a loaded machine may starve a worker for a while.
template <typename Pred>
bool frames_until(App& app, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    app_frame_poll(app, FrameInput{});
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Chooses `kind` in the wizard, enters its setup page and lets the first disk
// inventory finish; `ui` draws the frames after it.
template <typename Frames>
bool setup_page_enter(App& app, Frames& ui, ui::OperationKind kind) {
  wizard_select_operation(app, kind);
  wizard_enter_setup(app);
  if (!frames_until(app, [&] { return !app.local.local_inventory_worker.running(); })) return false;
  ui.frames(app, 2);
  return true;
}

}  // namespace morva::app::test
