// A test App: the program's services under the fakes of
// support/fake_window_services.hpp (a fake clock, a spawner that records
// thread names, an inventory that answers at once, no environment).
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
#include "support/fake_window_services.hpp"
#include "support/local_disk_records.hpp"

namespace morva::app::test {

using morva::test::FakeWorld;

// The fakes over the program's services.
inline page_parts::AppServices fake_services(const std::shared_ptr<FakeWorld>& world) {
  return morva::test::fake_window_services(world, default_app_services());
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
