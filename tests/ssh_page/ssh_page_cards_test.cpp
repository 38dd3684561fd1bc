// The remote source card and the speed-test panel: the automatic selection,
// the status line, two refreshes in a row, the graph's scale, the samples
// kept and the state after the session changes.
#include <gtest/gtest.h>

#include <cmath>

#include "ssh_page/remote_source.hpp"
#include "ssh_page/speed_control.hpp"
#include "ssh_page/ssh_page_fixture.hpp"

namespace morva::ssh_page::test {
namespace {

// Runs the page's card and speed functions directly, without drawing a window, on a page whose
// services come from a fake world. Tests that need a session first connect with a chosen disk list
// and drain the worker, then change the form, filter or selection and read the page's state back.
// Worker replies reach the page only through a drain or a poll, so a latch or a held channel
// sender lets a test stop between a request and its reply. The session generation and the recorded
// endpoint decide whether a reply or a result still belongs to the page.
struct SshPageCards : SshPageTest {
  void connected_with(std::vector<RemoteDisk> disks) {
    world.connect_disks = std::move(disks);
    ssh_connect_start(*page);
    drain(*page);
    ASSERT_TRUE(page->session);
  }
};

// The rule behind the table is that a disk is chosen only when exactly one is listed. With USB
// flags {false, true, false} the USB filter lists just index 1, which is chosen; with show_all on,
// three disks are listed and none is. The index counts in remote_disks, not in the filtered list.
TEST_F(SshPageCards, AutomaticSelectionTable) {
  struct Case {
    std::vector<bool> usb;
    bool show_all;
    std::optional<std::size_t> selected;
  } cases[] = {
      {{false, true, false}, false, 1},    {{false, true, false}, true, std::nullopt}, {{true}, true, 0},
      {{true, true}, false, std::nullopt}, {{false, false}, false, std::nullopt},      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    page->remote_disks.clear();
    for (std::size_t i = 0; i < c.usb.size(); ++i)
      page->remote_disks.push_back(remote_disk("/dev/sd" + std::string(1, char('a' + i)), c.usb[i]));
    page->remote_selection.reset();
    page->show_all = c.show_all;
    // The session's endpoint is copied from the form, so the two agree without a connect. Without
    // this the automatic selection would refuse every row, as the last block of this test shows.
    page->session_endpoint = *ssh_endpoint_from_form(*page);
    page->session_helper_path = std::filesystem::path();
    remote_source_auto_select(*page);
    EXPECT_EQ(page->remote_selection, c.selected);
  }
  // Not while the form no longer matches.
  page->remote_disks = {remote_disk("/dev/sda", true)};
  page->remote_selection.reset();
  // The cipher is part of what is compared. The single USB disk would be chosen otherwise, so an
  // empty selection here can only come from the mismatch.
  page->form.cipher = ssh::SshCipherPreference::Aes128Gcm;
  remote_source_auto_select(*page);
  EXPECT_FALSE(page->remote_selection);
}

TEST_F(SshPageCards, ShowAllKeepsTheUsbSelectionAndDropsASataOne) {
  connected_with({remote_disk("/dev/sda", false), remote_disk("/dev/sdb", true)});
  page->show_all = false;
  remote_source_auto_select(*page);
  EXPECT_EQ(page->remote_selection, 1u);
  page->show_all = true;
  remote_show_all_changed(*page);
  EXPECT_EQ(page->remote_selection, 1u);
  // The SATA disk is selected by hand, then hidden by the filter. The selection becomes empty and
  // does not move to /dev/sdb, although that is now the only listed disk: a filter change drops a
  // choice but makes none.
  page->remote_selection = 0;
  page->show_all = false;
  remote_show_all_changed(*page);
  EXPECT_FALSE(page->remote_selection);
  EXPECT_EQ(remote_disk_label(remote_disk("/dev/x", false)).find("Unknown model"), std::string::npos);
  RemoteDisk bare = remote_disk("/dev/x", false);
  // Connection and model are optional facts of a remote disk. Each has its own replacement text,
  // so the label keeps its four parts when both are missing.
  bare.connection.reset();
  bare.model.reset();
  EXPECT_EQ(remote_disk_label(bare),
            "/dev/x \u00b7 Unknown model \u00b7 8.0 MiB \u00b7 Connection details unavailable");
}

TEST_F(SshPageCards, StatusLineTable) {
  const auto l = ui::Language::English;
  EXPECT_EQ(remote_status_line(*page, l).text, "Connect to a remote machine to discover its disks.");
  connected_with({});
  // A notice takes the place of the state texts, as the "something failed" step below shows, so
  // whatever the connect left is removed before they are read.
  page->notice.reset();
  EXPECT_EQ(remote_status_line(*page, l).text, "No eligible remote disks were found.");
  page->remote_disks = {remote_disk("/dev/sda", false)};
  EXPECT_EQ(remote_status_line(*page, l).text, "Select an eligible source to continue.");
  // The list still holds the SATA disk, but the filter hides it. The status line therefore tells
  // "none found" from "none shown", while the combo text only says that there is nothing to
  // select.
  page->show_all = false;
  EXPECT_EQ(remote_status_line(*page, l).text,
            "No USB disks match this filter. Turn on Show all disks to view other interfaces.");
  EXPECT_EQ(remote_combo_text(*page, l), "No disks to select");
  page->notice = "something failed";
  const StatusLine failed = remote_status_line(*page, l);
  EXPECT_EQ(failed.text, "something failed");
  EXPECT_TRUE(failed.error);
  // The latch keeps the refresh worker running while the line is read; without it the worker could
  // finish before the check. It must be released before the drain, as the worker cannot end while
  // it waits there.
  world.latch_refresh = true;
  remote_source_refresh(*page);
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::DiskRefresh));
  EXPECT_EQ(remote_status_line(*page, l).text, "Connecting and discovering remote disks\u2026");
  world.refresh_latch.release();
  drain(*page);
}

TEST_F(SshPageCards, OnlyTheLaterOfTwoRefreshesFillsTheList) {
  connected_with({remote_disk("/dev/sda", true)});
  // The first refresh's reply is made stale by a second refresh.
  world.latch_refresh = true;
  world.refresh_disks = {remote_disk("/dev/old", true)};
  remote_source_refresh(*page);
  ASSERT_TRUE(page->worker);
  // Waiting until the worker stands at the latch makes sure the first refresh is really under way
  // before the second one raises the generation.
  world.refresh_latch.wait_for_waiter();
  const std::uint64_t first_generation = page->session_generation;
  remote_source_refresh(*page);  // the slot is taken: the list is cleared, nothing starts
  // The generation rises even though no second worker starts. That is what makes the first reply
  // stale: it was asked for under the older number, so /dev/old is thrown away when it arrives.
  EXPECT_GT(page->session_generation, first_generation);
  EXPECT_TRUE(page->remote_disks.empty());
  world.refresh_latch.release();
  drain(*page);
  EXPECT_TRUE(page->remote_disks.empty());  // the old reply was stale
  world.latch_refresh = false;
  world.refresh_disks = {remote_disk("/dev/new", true), remote_disk("/dev/other", false)};
  remote_source_refresh(*page);
  drain(*page);
  ASSERT_EQ(page->remote_disks.size(), 2u);
  EXPECT_EQ(page->remote_disks[0].path, "/dev/new");
  EXPECT_TRUE(ssh_session_matches_form(*page));
}

// Two USB disks are listed, so the automatic selection would choose neither, and index 1 can only
// come from the hint. A hint is used up by the refresh that matches it.
TEST_F(SshPageCards, ARefreshReselectsTheRememberedDisk) {
  connected_with({remote_disk("/dev/sda", true, "A"), remote_disk("/dev/sdb", true, "B")});
  page->remote_selection_hint = RemoteSelectionHint{"/dev/sdb", "B"};
  world.refresh_disks = page->remote_disks;
  remote_source_refresh(*page);
  drain(*page);
  EXPECT_EQ(page->remote_selection, 1u);
  EXPECT_FALSE(page->remote_selection_hint);
  // The path still matches but the identity does not. Both must agree, because a device path can
  // name another disk later; the user is then told to select again.
  page->remote_selection_hint = RemoteSelectionHint{"/dev/sdb", "changed"};
  remote_source_refresh(*page);
  drain(*page);
  EXPECT_FALSE(page->remote_selection);
  EXPECT_EQ(page->notice, "The saved remote source changed or is unavailable. Select a source again.");
}

TEST_F(SshPageCards, TheSessionCheckClosesAnotherConnectionAndKeepsTheSameOneNamedDifferently) {
  int checks = 0;
  bool same = true;
  page->services.session_identity_matches = [&](const ssh::SshSession&, const SshEndpointConfig&,
                                                const ssh::SshAuthSecret&, const std::string&) {
    ++checks;
    return same;
  };
  connected_with({remote_disk("/dev/sda", true)});
  for (int i = 0; i < 5; ++i) ssh_session_check(*page);
  EXPECT_EQ(checks, 1);  // memoised on the unchanged form and files
  EXPECT_TRUE(page->session);
  // The same helper named by another path: the session stays, the list goes.
  const auto helper = world.dir.path() / "helper";
  morva::test::write_file(helper, "helper");
  // The added "." changes the text but not the file it leads to. The changed text makes the
  // remembered answer invalid, so the identity is checked a second time.
  page->form.helper_path_text = (world.dir.path() / "." / "helper").string();
  ssh_session_check(*page);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(page->session);
  EXPECT_TRUE(page->remote_disks.empty());
  EXPECT_EQ(page->notice, "Connection settings changed. Connect again to discover disks.");
  // Another connection: the session is closed.
  same = false;
  // A changed form field forces a new check, and this time the answer is no. The session is
  // disconnected once, the generation moves on by one so that late replies are dropped, and speed
  // results are marked as no longer valid.
  page->form.password = "changed";
  const auto generation = page->session_generation;
  ssh_session_check(*page);
  EXPECT_FALSE(page->session);
  EXPECT_EQ(page->session_generation, generation + 1);
  EXPECT_EQ(page->notice, "Connection settings changed. Connect again to continue.");
  EXPECT_EQ(page->speed.state, SpeedState::Invalidated);
  EXPECT_EQ(world.sessions.state(*world.last_session).disconnects, 1);
}

TEST(SshPageSpeed, ScaleJumpsUpAndDecaysButNotBelowTheLargestSample) {
  std::deque<SpeedSample> samples{{100e6, std::chrono::milliseconds(100)}};
  // From zero the scale goes straight to its target, the largest sample plus 12 %: 100e6 gives
  // 112e6.
  double scale = speed_scale_next(0.0, samples, 0.016);
  EXPECT_DOUBLE_EQ(scale, 112e6);
  samples.push_back({10e6, std::chrono::milliseconds(200)});
  // Going down, the scale shrinks by exp(-1.2 * seconds): 0.25 s gives exp(-0.3), so 300e6 falls
  // to about 222e6. The newer 10e6 sample does not lower the floor, which follows the largest
  // sample still held.
  EXPECT_NEAR(speed_scale_next(300e6, samples, 0.25), 300e6 * std::exp(-0.3), 1.0);
  EXPECT_NEAR(speed_scale_next(400e6, samples, 1.0), 400e6 * std::exp(-1.2), 1.0);
  // Ten seconds of decay would take 113e6 close to zero, so the floor of 112e6 decides the result.
  EXPECT_DOUBLE_EQ(speed_scale_next(113e6, samples, 10.0), 112e6);
  EXPECT_DOUBLE_EQ(speed_scale_next(0.0, {}, 1.0), 0.0);
  // The plot runs from x 10 to 210 and y 20 to 50, with y growing downwards. 2.5 s of 5 s is half
  // the width, 10 + 100 = 110; 56e6 of 112e6 is half the height, 50 - 15 = 35.
  const ssh::GraphPoint p =
      ssh::speed_test_graph_point({56e6, std::chrono::milliseconds(2500)}, 10, 20, 210, 50, 5.0, 112e6);
  EXPECT_FLOAT_EQ(p.x, 110.0f);
  EXPECT_FLOAT_EQ(p.y, 35.0f);
  // A point past both ends is held at the right and top edges instead of leaving the plot.
  const ssh::GraphPoint clamped =
      ssh::speed_test_graph_point({500e6, std::chrono::seconds(9)}, 10, 20, 210, 50, 5.0, 112e6);
  EXPECT_FLOAT_EQ(clamped.x, 210.0f);
  EXPECT_FLOAT_EQ(clamped.y, 20.0f);
}

// Shared by the test and the service it installs. The sender is empty until a test starts and is
// replaced at each start, so a send always goes to the newest run.
struct SpeedFeed {
  std::optional<Sender<SpeedTestUpdate>> tx;
  int starts = 0;
};

TEST_F(SshPageCards, SamplesResultsAndAnEditedCipherAfterDone) {
  auto feed = std::make_shared<SpeedFeed>();
  page->services.speed_test_start = [feed](const ssh::SshSession&, std::uint8_t) -> Result<SpeedTestRun> {
    auto [tx, rx] = channel<SpeedTestUpdate>();
    feed->tx.emplace(std::move(tx));
    ++feed->starts;
    SpeedTestRun run;
    run.updates.emplace(std::move(rx));
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    return run;
  };
  connected_with({remote_disk("/dev/sda", true)});
  EXPECT_TRUE(speed_start_enabled(*page, false));
  EXPECT_FALSE(speed_start_enabled(*page, true));
  speed_test_start_clicked(*page);
  ASSERT_EQ(feed->starts, 1);
  EXPECT_EQ(page->speed.state, SpeedState::Running);
  EXPECT_FALSE(ssh_form_editable(*page));
  speed_update::Sample s;
  // NaN and negative speeds are dropped while zero is kept, so two of the four points remain. The
  // result is taken from `current`, not worked out from the history.
  s.history = {{std::nan(""), std::chrono::milliseconds(100)},
               {-5.0, std::chrono::milliseconds(200)},
               {0.0, std::chrono::milliseconds(300)},
               {50e6, std::chrono::milliseconds(400)}};
  s.current = {50e6, std::chrono::milliseconds(400)};
  (void)feed->tx->send(s);
  ssh_worker_events_poll(*page);
  EXPECT_EQ(page->speed.samples.size(), 2u);
  EXPECT_EQ(page->speed.result, 50e6);
  // The 350 points are cut to the number the graph shows. The sample and the Done are both queued
  // before a single poll, which must handle them in order.
  std::vector<SpeedSample> many(350, SpeedSample{1e6, std::chrono::milliseconds(1)});
  (void)feed->tx->send(speed_update::Sample{many, many.back()});
  (void)feed->tx->send(speed_update::Done{});
  ssh_worker_events_poll(*page);
  EXPECT_EQ(page->speed.samples.size(), kSpeedSamplesShown);
  EXPECT_EQ(page->speed.state, SpeedState::Completed);
  EXPECT_FALSE(page->speed.run);
  EXPECT_EQ(entries(*page).back().message, "Network speed test completed.");
  // Nothing reacts to the edit itself; the next poll notices that the cipher differs from the one
  // measured and marks the finished result as invalid.
  page->form.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  ssh_worker_events_poll(*page);
  EXPECT_EQ(page->speed.state, SpeedState::Invalidated);
  // A failure keeps 40 characters of its redacted text.
  page->form.cipher = ssh::SshCipherPreference::Auto;
  speed_test_start_clicked(*page);
  ASSERT_EQ(feed->starts, 2);
  (void)feed->tx->send(speed_update::Failed{"pw-secret " + std::string(100, 'x')});
  ssh_worker_events_poll(*page);
  EXPECT_EQ(page->speed.state, SpeedState::Failed);
  // The secret is replaced before the text is cut: "[redacted] " has 11 characters, which leaves
  // 29 of the 40. Cutting first would leave 30 and could also leave part of a secret that no
  // longer matches.
  EXPECT_EQ(page->speed.error, "[redacted] " + std::string(29, 'x'));
  // Disconnect sets the panel to idle with nothing kept.
  ssh_disconnect(*page);
  EXPECT_EQ(page->speed.state, SpeedState::Idle);
  EXPECT_FALSE(page->speed.result);
  EXPECT_FALSE(page->speed.error);
  EXPECT_EQ(page->notice, "Disconnected. Remote disks and speed results were cleared.");
  EXPECT_EQ(entries(*page).back().message, "The SSH session was closed and remote selections were cleared.");
}

// The only sample has an empty history and a speed of zero, which must not remain as a measured
// result. The state is Stopped as soon as the stop call returns, without another poll.
TEST_F(SshPageCards, StoppingATestWithoutAResultClearsIt) {
  auto feed = std::make_shared<SpeedFeed>();
  page->services.speed_test_start = [feed](const ssh::SshSession&, std::uint8_t) -> Result<SpeedTestRun> {
    auto [tx, rx] = channel<SpeedTestUpdate>();
    feed->tx.emplace(std::move(tx));
    SpeedTestRun run;
    run.updates.emplace(std::move(rx));
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    return run;
  };
  connected_with({});
  speed_test_start_clicked(*page);
  (void)feed->tx->send(speed_update::Sample{{}, {0.0, std::chrono::milliseconds(100)}});
  ssh_worker_events_poll(*page);
  speed_test_stop(*page);
  EXPECT_EQ(page->speed.state, SpeedState::Stopped);
  EXPECT_FALSE(page->speed.result);
  EXPECT_EQ(entries(*page).back().message, "Network speed test stopped.");
}

}  // namespace
}  // namespace morva::ssh_page::test
