// Fake services for a window context: a fake clock, a spawner that records
// thread names (and refuses on request), an inventory that answers at once
// with one disk, no environment, a clipboard that keeps nothing, and a
// private executable folder when the test gives one. A page test builds its
// `WindowContext` on them; the App fixture (tests/app/app_fixture.hpp) lays
// them over the program's services.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/named_thread.hpp"
#include "window/window_context.hpp"

namespace morva::test {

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

// The fakes laid over `s` (the default services when none are given).
inline page_parts::AppServices fake_window_services(const std::shared_ptr<FakeWorld>& world,
                                                    page_parts::AppServices s = {}) {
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

}  // namespace morva::test
