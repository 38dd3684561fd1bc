// The SSH page inside a whole App for headless frames of the real window: the
// App over a fake world, the page's services from an SSH page world (fake
// sessions, a connect worker on a latch), its saved transfers taken as
// scanned, and frames drawn until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <chrono>
#include <thread>

#include "app/app_fixture.hpp"
#include "support/headless_ui.hpp"
#include "ssh_page/ssh_page_fixture.hpp"

namespace morva::app::test {

class SshPageAppTest : public ::testing::Test {
 protected:
  explicit SshPageAppTest(float width, float height) : ui{width, height} {}

  // Creates the App, gives the page the SSH world's services (changed by
  // `adjust` first, when given) and enters `operation`'s setup.
  void app_start(ui::OperationKind operation, const std::function<void(ssh_page::SshPageServices&)>& adjust = {}) {
    app = app_create_state(fake_services(world_));
    app->ssh.services = ssh_world.services();
    if (adjust) adjust(app->ssh.services);
    app->ssh.saved_transfers_loaded = true;
    wizard_select_operation(*app, operation);
    wizard_enter_setup(*app);
  }
  void TearDown() override { app.reset(); }

  // Frames until `done` holds, for at most 20 s of wall time (a loaded machine
  // may starve the page's workers for a while).
  template <typename Pred>
  bool frames_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      ui.frame(*app);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  ssh_page::test::World ssh_world;
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::unique_ptr<App> app;
  Headless ui;
};

}  // namespace morva::app::test
