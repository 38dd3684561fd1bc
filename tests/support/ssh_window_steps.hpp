// The steps of the SSH page's end-to-end tests, in the words a user would use:
// connect by the form and trust the host key once, choose a remote source by
// its combo box, open "Advanced settings", start and confirm a transfer, wait
// for its end, cut the relay under it, reconnect, resume a saved transfer from
// the pending tab, and read the phase rows and the kept-for-a-resume line.
//
// Holds: `SshWindowWorld` (what one window process holds: the relay in front
// of the server, the driven window and the App) and `SshWindowSteps`, the
// steps over it; a test fixture derives from the steps to call them by name.
// Not here: the remote machine and the disks (support/ssh_transfer_rig.hpp),
// the window itself (support/driven_window.hpp), a test's own checks of what
// a transfer wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "helper_client/remote_source.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "support/driven_window.hpp"
#include "support/event_log_texts.hpp"
#include "support/ssh_transfer_rig.hpp"
#include "support/tcp_relay.hpp"

namespace morva::app::test {

using morva::test::RemoteHostLogin;

// What one window process holds: the relay in front of the server, the
// window and the App.
struct SshWindowWorld {
  std::optional<morva::test::TcpRelay> relay;
  std::optional<DrivenWindow> window_store;
  DrivenWindow* w = nullptr;
  std::unique_ptr<App> app;
  ~SshWindowWorld() {
    app.reset();
    window_store.reset();
    relay.reset();
  }
};

struct SshWindowSteps {
  static bool logged(const App& app, std::string_view message) {
    return morva::test::event_logged(app.window.event_log, message);
  }

  // Fills the form with the relay's address and the login, connects by
  // clicks, trusts the key once and waits for the remote disks.
  static void connect(SshWindowWorld& world, const RemoteHostLogin& login) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    // The saved-transfer scan of the first frames holds the form for a moment.
    ASSERT_TRUE(w.until(app, [&] { return !app.ssh.worker && app.ssh.saved_transfers_loaded; }));
    w.frames(app, 2);
    w.type(app, "ssh-host", "127.0.0.1");
    // The port field holds "22": the relay's port is set as typed over it.
    app.ssh.form.port = std::to_string(world.relay->port());
    w.type(app, "ssh-user", login.user);
    w.type(app, "ssh-password", login.password);
    w.frames(app, 2);
    ASSERT_EQ(app.ssh.form.host, "127.0.0.1");
    ASSERT_EQ(app.ssh.form.username, login.user);
    ASSERT_EQ(app.ssh.form.password, login.password);
    const ui::DrawnItem* button = w.find("ssh-connect");
    ASSERT_TRUE(button);
    const std::string state = "host \"" + app.ssh.form.host + "\", user \"" + app.ssh.form.username + "\", password " +
                              (app.ssh.form.password.empty() ? "empty" : "typed") + ", button " + button->text +
                              (button->enabled ? " enabled" : " disabled");
    ASSERT_TRUE(w.click(app, "ssh-connect"));
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("hostkey-trust-once") != nullptr || (!app.ssh.worker && !app.ssh.session); },
        std::chrono::seconds(60)))
        << "no host-key window";
    ASSERT_TRUE(w.find("hostkey-trust-once"))
        << "no host-key window: " << app.ssh.connection_error.value_or("") << " / " << app.ssh.notice.value_or("")
        << " / " << app.ssh.stage_text.value_or("") << " / " << state;
    w.frames(app, 2);
    EXPECT_EQ(w.find("hostkey-fingerprint")->text, "SHA-256: " + login.host_key_fingerprint);
    ASSERT_TRUE(w.click(app, "hostkey-trust-once"));
    ASSERT_TRUE(w.until(app, [&] { return app.ssh.session && !app.ssh.worker && !app.ssh.current_prompt; }))
        << app.ssh.connection_error.value_or("");
    w.frames(app, 3);
    ASSERT_FALSE(app.ssh.connection_error) << *app.ssh.connection_error;
  }

  // The index of a remote disk by its device path.
  static std::optional<std::size_t> remote_index(const App& app, const std::string& device) {
    for (std::size_t i = 0; i < app.ssh.remote_disks.size(); ++i)
      if (app.ssh.remote_disks[i].path == device) return i;
    return std::nullopt;
  }

  // Chooses a remote disk through the source combo box.
  static void choose_remote(SshWindowWorld& world, const std::string& device) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    const auto index = remote_index(app, device);
    ASSERT_TRUE(index) << device << " is not listed";
    ASSERT_TRUE(w.click(app, "remote-usb-source"));
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "remote-usb-source-" + std::to_string(*index)));
    w.frames(app, 2);
    ASSERT_EQ(app.ssh.remote_selection, index);
  }

  // Opens "Advanced settings" when it is closed.
  static void advanced_open(SshWindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    w.frames(app, 1);
    const ui::DrawnItem* header = w.find("ssh-advanced");
    ASSERT_TRUE(header);
    if (!header->selected) {
      ASSERT_TRUE(w.click(app, "ssh-advanced"));
    }
    w.frames(app, 2);
  }

  // Clicks "Start transfer" and waits for "Confirm transfer".
  static void start_clicked(SshWindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    // Start waits for the worker slot and both previews.
    ASSERT_TRUE(w.until(
        app, [&] { return !app.ssh.worker && !ssh_page::ssh_preview_workers_running(app.ssh); },
        std::chrono::seconds(60)))
        << "a worker or a preview is still running";
    w.frames(app, 2);
    ASSERT_TRUE(w.find("ssh-start-transfer"));
    if (!w.find("ssh-start-transfer")->enabled) w.shoot(app, "start_disabled");
    ASSERT_TRUE(w.find("ssh-start-transfer")->enabled)
        << "Start transfer is disabled: " << app.ssh.notice.value_or("") << " / " << (app.ssh.session ? "session" : "")
        << " / " << (app.ssh.local_selection ? "destination" : "no destination");
    ASSERT_TRUE(w.click(app, "ssh-start-transfer"));
    ASSERT_TRUE(w.until(
        app, [&] { return w.find("ssh-confirm-start") != nullptr; }, std::chrono::seconds(20)))
        << "no confirmation";
    w.frames(app, 2);
  }

  // Waits until the transfer worker is gone and the transfer view shows its end.
  static void transfer_ended(SshWindowWorld& world, std::chrono::seconds limit = std::chrono::seconds(150)) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_TRUE(w.until(
        app, [&] { return app.ssh.transfer_view && !app.ssh.worker; }, limit))
        << app.ssh.notice.value_or("(no notice)");
    w.frames(app, 3);
  }

  // The phase rows of the progress view, in their drawn order.
  static std::vector<std::pair<std::string, std::string>> phase_rows(const DrivenWindow& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : w.record.items)
      if (item.id.starts_with("ssh-phase-")) out.emplace_back(item.id, item.text);
    return out;
  }

  // Connects again after the session went: the host-key window when it
  // comes, then the remote disks.
  static void reconnect(SshWindowWorld& world) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    // Connect waits for every worker, the destination's new preview included.
    ASSERT_TRUE(w.until(
        app, [&] { return !app.ssh.worker && !ssh_page::ssh_preview_workers_running(app.ssh); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(w.click(app, "ssh-connect"));
    ASSERT_TRUE(w.until(
        app,
        [&] {
          if (w.find("hostkey-trust-once")) {
            (void)w.click(app, "hostkey-trust-once");
            return false;
          }
          return (app.ssh.session || app.ssh.connection_error) && !app.ssh.worker && !app.ssh.current_prompt;
        },
        std::chrono::seconds(60)))
        << app.ssh.connection_error.value_or("");
    w.frames(app, 3);
    ASSERT_FALSE(app.ssh.connection_error) << *app.ssh.connection_error;
  }

  // The page's jobs recover with back-off pauses of no length.
  static void backoff_shorten(App& app) {
    auto base = app.ssh.services.job_runner;
    app.ssh.services.job_runner = [base](ssh_jobs::SshJobRequest request) {
      ssh::RemoteSourceTiming timing;
      timing.recovery.backoff.backoff_unit = std::chrono::seconds(0);
      request.services.source_open = [timing](const ssh::SshSession& session, const transfer::SshJobConfig& config) {
        return ssh_jobs::remote_job_source_open(session, config, timing);
      };
      base(std::move(request));
    };
  }

  // Frames until the copy passed `bytes`, then `act` once.
  template <typename Act>
  static void when_copied(SshWindowWorld& world, std::uint64_t bytes, Act act) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_TRUE(
        w.until(app, [&] { return (app.ssh.progress && app.ssh.progress->copied_bytes >= bytes) || !app.ssh.worker; }))
        << "the copy never passed " << bytes;
    ASSERT_TRUE(app.ssh.worker) << "the transfer ended before " << bytes << " bytes: " << app.ssh.notice.value_or("");
    act();
  }

  // Frames until the relay has brought the client `bytes` more, then cuts
  // every connection through it and refuses the new ones until the transfer
  // has stopped; the relay lets connections through again after. The bytes
  // are counted at the relay, not as copied: a job reads ahead of what it has
  // copied, and a cut after the last byte arrived would stop nothing.
  static void cut_for_good(SshWindowWorld& world, std::uint64_t bytes) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    auto& relay = *world.relay;
    const std::uint64_t from = relay.bytes_to_client();
    ASSERT_TRUE(w.until(app, [&] { return relay.bytes_to_client() - from >= bytes || !app.ssh.worker; }))
        << "the relay never passed " << bytes << " more bytes";
    ASSERT_TRUE(app.ssh.worker) << "the transfer ended before " << bytes << " bytes: " << app.ssh.notice.value_or("");
    relay.refuse_next(1000);
    relay.cut_all();
    ASSERT_NO_FATAL_FAILURE(transfer_ended(world));
    relay.refuse_next(0);
  }

  // What a transfer that ended without success shows: the stage line of the
  // state it left (no retry count of the run), its saved state counted in the
  // tabs' list before any click, and the line and button that lead to Resume.
  static void kept_for_a_resume(DrivenWindow& w, App& app) {
    EXPECT_EQ(app.ssh.stage_text.value_or("").find("retry"), std::string::npos) << *app.ssh.stage_text;
    EXPECT_EQ(app.ssh.saved_transfers.size(), 1u);
    ASSERT_TRUE(w.find("ssh-transfer-kept"));
    EXPECT_TRUE(w.find("ssh-transfer-kept")->text.ends_with("Continue it with Resume under Pending transfers."))
        << w.find("ssh-transfer-kept")->text;
    EXPECT_TRUE(w.find("progress-pending"));
  }

  // A screenshot in English and one in Spanish, the window left in English.
  static void shoot_both(DrivenWindow& w, App& app, const std::string& name) {
    w.shoot(app, name + "_en");
    app.window.language = ui::Language::Spanish;
    w.shoot(app, name + "_es");
    app.window.language = ui::Language::English;
  }

  // From the transfer's end back to the setup.
  static void back_to_setup(SshWindowWorld& world) {
    ASSERT_TRUE(world.w->click(*world.app, "progress-back"));
    world.w->frames(*world.app, 3);
  }

  // Opens the pending tab and waits for its one saved transfer.
  static void pending_one_listed(SshWindowWorld& world, int settle_frames = 2) {
    DrivenWindow& w = *world.w;
    App& app = *world.app;
    ASSERT_TRUE(w.click(app, "ssh-tab-pending"));
    ASSERT_TRUE(w.until(
        app, [&] { return !app.ssh.worker && app.ssh.saved_transfers.size() == 1; }, std::chrono::seconds(20)));
    w.frames(app, settle_frames);
  }

  // Opens the pending tab once the saved transfers are in and clicks the
  // first one's Resume.
  static void pending_resume_clicked(DrivenWindow& w, App& app) {
    ASSERT_TRUE(w.click(app, "ssh-tab-pending"));
    ASSERT_TRUE(w.until(app, [&] { return app.ssh.saved_transfers_loaded && !app.ssh.worker; }));
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "saved-resume-0"));
  }

  // Clicks "Start transfer" and confirms.
  static void start_confirmed(SshWindowWorld& world) {
    ASSERT_NO_FATAL_FAILURE(start_clicked(world));
    ASSERT_TRUE(world.w->click(*world.app, "ssh-confirm-start"));
  }

  // The phase rows of a finished transfer: the copy's, then `own` (the
  // rows of the transfer's kind), then the publishing and the end.
  static std::vector<std::pair<std::string, std::string>> rows_done(
      const std::vector<std::pair<std::string, std::string>>& own) {
    std::vector<std::pair<std::string, std::string>> out = {
        {"ssh-phase-6", "Connect, authenticate and validate endpoints/checkpoint"},
        {"ssh-phase-7", "Transfer data and save checkpoints"},
        {"ssh-phase-8", "Flush copied data"},
    };
    out.insert(out.end(), own.begin(), own.end());
    out.emplace_back("ssh-phase-9", "Publish result and finalize transfer state");
    out.emplace_back("ssh-phase-complete", "Complete");
    for (auto& row : out) row.second += " \u00b7 Done";
    return out;
  }
};

}  // namespace morva::app::test
