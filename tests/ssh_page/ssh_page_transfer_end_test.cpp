// What the page says once a connection or a transfer ends, decided on the
// page state: the stage line set from the current state at every connect,
// disconnect, job end and reset; the retry countdown counting to the
// instant the transport names; the remaining time held while the link is
// down; a stop told from a failure; the saved checkpoint found by the scan
// after the end and pointed to; the job's own kind in every text; a refused
// changed host key named with its stored entry.
#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "platform/clock.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh_jobs/ssh_job_progress.hpp"
#include "ssh_page/actions_row.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/progress_view.hpp"
#include "ssh_page/prompt_answers.hpp"
#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "ssh_page/transfer_start.hpp"
#include "support/local_disk_records.hpp"

namespace morva::ssh_page::test {
namespace {

namespace fs = std::filesystem;
using ssh::SshProgressEvent;
namespace progress = ssh::progress;

constexpr const char* kNewId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOldId = "ffffffffffffffffffffffffffffffff";

// A transfer the test scripts: the runner sends `events` on the page's event
// channel, then answers `result`; the scan after it lists `saved`.
struct ScriptedTransfer {
  std::vector<SshProgressEvent> events;
  ssh_jobs::SshJobResult result = ssh_jobs::SshJobTransferResult{fail(ErrorKind::ConnectionRefused, "refused")};
  Latch latch;
  bool latched = false;
};

struct SshPageTransferEnd : SshPageTest {
  ScriptedTransfer script;
  std::vector<transfer::PendingTransfer> saved;

  void SetUp() override {
    SshPageTest::SetUp();
    page->services.job_runner = [this, events = page->event_tx](ssh_jobs::SshJobRequest r) {
      for (const auto& e : script.events) (void)Sender<SshProgressEvent>(events).send(e);
      if (script.latched) script.latch.wait();
      if (r.results) (void)r.results->send(script.result);
    };
    page->services.saved_scan = [this](const fs::path&) -> Result<std::vector<transfer::PendingTransfer>> {
      ++world.scans;
      return saved;
    };
  }
  void TearDown() override { script.latch.release(); }

  // Connected with one remote disk selected and an image target.
  void connected_for_an_image() {
    world.connect_disks = {remote_disk("/dev/sdb", true)};
    ssh_connect_start(*page);
    drain(*page);
    ASSERT_TRUE(page->session);
    page->remote_selection = 0;
    page->image_mode = true;
    page->destination.image_path = (world.dir.path() / "capture.dd.zstd").string();
  }
  void connected_for_a_disk() {
    connected_for_an_image();
    page->image_mode = false;
    page->local_disks = {morva::test::usb_disk_record("DST-1", "/dev/sdx", {})};
    page->local_selection = 0;
  }
  // The saved entry a job of this page leaves under `id`.
  transfer::PendingTransfer saved_entry(const std::string& id, std::uint64_t committed, std::uint64_t total) {
    auto config = ssh_job_config_build(*page);
    EXPECT_TRUE(config) << config.error().message();
    transfer::PendingTransfer e;
    e.name = id;
    e.config = *config;
    e.config->id = id;
    e.config->helper_binary = "/opt/helper";  // the runner fills in the materialised helper
    e.journal = imaging::TransferJournal{};
    e.journal->committed_source_bytes = committed;
    e.journal->total_source_bytes = total;
    return e;
  }
  void run(const std::optional<std::string>& resume_id = std::nullopt) {
    ssh_transfer_start(*page, resume_id);
    ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::Transfer)) << page->notice.value_or("");
    drain(*page);
    drain(*page);  // the rescan after the end
  }
};

std::vector<SshProgressEvent> a_cut_longer_than_the_retries() {
  std::vector<SshProgressEvent> e{ssh::recovery_cause_event("SSH transport was closed")};
  const auto at = std::chrono::steady_clock::now();
  for (std::uint8_t n = 1; n <= 5; ++n) {
    e.push_back(progress::RetryBackoff{at, 1, ssh::kBackoffReasonReconnect, n, 5});
    e.push_back(progress::Reconnect{n, 5});
    e.push_back(ssh::recovery_cause_event("Connection refused (os error 111)"));
  }
  return e;
}

TEST_F(SshPageTransferEnd, TheStageLineComesFromTheStateAtEveryEnd) {
  connected_for_an_image();
  EXPECT_EQ(page->stage_text, "Connected");
  script.events = a_cut_longer_than_the_retries();
  run();
  // Not "Connected — reconnect retry 5/5": the end sets the line from the state.
  EXPECT_EQ(page->stage_text, "Connected");
  EXPECT_FALSE(page->reconnect_retry.active);
  EXPECT_FALSE(page->retry_countdown);
  EXPECT_FALSE(page->link_waiting);

  // A lost session says so on the line too.
  world.sessions.lose(*page->session, "SSH transport was closed");
  ssh_worker_events_poll(*page);
  EXPECT_FALSE(page->session);
  EXPECT_EQ(page->stage_text, "Disconnected");

  // A connect starts from "Connecting…" with no retry of an earlier run, and a
  // failed one ends "Disconnected".
  page->reconnect_retry = {true, 5, 5};
  world.latch_connect = true;
  world.connect_error = Error(ErrorKind::ConnectionRefused, "Connection refused (os error 111)");
  ssh_connect_start(*page);
  EXPECT_EQ(page->stage_text, "Connecting\u2026");
  EXPECT_FALSE(page->reconnect_retry.active);
  world.connect_latch.release();
  drain(*page);
  EXPECT_EQ(page->stage_text, "Disconnected");

  // Connected again, a Disconnect, and "New transfer", each from the state.
  world.latch_connect = false;
  world.connect_error.reset();
  ssh_connect_start(*page);
  drain(*page);
  ASSERT_TRUE(page->session);
  ssh_progress_event_apply(*page, progress::Reconnect{2, 5});
  ssh_page_new_transfer(*page);
  EXPECT_EQ(page->stage_text, "Connected");
  // An outcome the session stays in is kept; a step on the way is not.
  ssh_progress_event_apply(*page, progress::PrivilegeDenied{});
  ssh_stage_line_reset(*page);
  EXPECT_EQ(page->stage_text, "Read-only access denied");
  ssh_progress_event_apply(*page, progress::InventoryStarted{});
  ssh_stage_line_reset(*page);
  EXPECT_EQ(page->stage_text, "Connected");
  ssh_progress_event_apply(*page, progress::Reconnect{3, 5});
  ssh_disconnect(*page);
  EXPECT_EQ(page->stage_text, "Disconnected");
  EXPECT_FALSE(page->reconnect_retry.active);
}

TEST_F(SshPageTransferEnd, TheRetryCountdownCountsToTheNextAttempt) {
  platform::ManualClock clock;
  ssh::FrameTiming timing;
  timing.clock = &clock;
  page->window.services.now = [&clock] { return clock.steady_now(); };
  // The transport announces the fifth reconnect's pause of 16 s.
  (void)ssh::retry_backoff_delay(ssh::ProgressEventSink(page->event_tx), 5, 5, ssh::kBackoffReasonReconnect, timing);
  ssh_worker_events_poll(*page);
  EXPECT_EQ(ssh_countdown_text(*page, clock.steady_now()), "Reconnect retry 5/5 \u2014 waiting 16.0s / 16.0s");
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(ssh_countdown_text(*page, clock.steady_now()), "Reconnect retry 5/5 \u2014 waiting 10.0s / 16.0s");
  clock.advance(std::chrono::seconds(11));
  EXPECT_EQ(ssh_countdown_text(*page, clock.steady_now()), "Reconnect retry 5/5 \u2014 waiting 0.0s / 16.0s");
}

TEST_F(SshPageTransferEnd, WhileTheLinkIsDownTheRemainingTimeWaitsForTheConnection) {
  connected_for_an_image();
  script.latched = true;
  ssh_transfer_start(*page, std::nullopt);
  ASSERT_TRUE(page->worker);
  page->worker->started = std::chrono::steady_clock::now() - std::chrono::seconds(100);
  TransferProgressSample s;
  s.phase = 7;
  s.copied_bytes = 3ull << 30;
  s.total_bytes = 10ull << 30;
  s.phase_began = page->worker->started;
  page->progress = s;
  auto model = [&] {
    return ssh_progress_view_model(*page, ssh_last_started_job(*page), ui::Language::English,
                                   std::chrono::steady_clock::now(), 0, true);
  };
  EXPECT_NE(model().remaining, "Waiting for the connection");
  const struct {
    SshProgressEvent event;
    bool waiting;
  } steps[] = {
      {ssh::recovery_cause_event("SSH transport was closed"), true},
      {progress::RetryBackoff{std::chrono::steady_clock::now(), 2, ssh::kBackoffReasonReconnect, 2, 5}, true},
      {progress::Reconnect{2, 5}, true},
      {progress::Reconnected{}, false},
      {progress::ReadRetry{1, 5}, true},
      {progress::Receive{}, false},
  };
  for (const auto& step : steps) {
    ssh_progress_event_apply(*page, step.event);
    const SshProgressViewModel m = model();
    EXPECT_EQ(m.remaining == "Waiting for the connection", step.waiting) << ssh::ssh_progress_event_kind(step.event);
    EXPECT_EQ(m.finish == "--", step.waiting) << ssh::ssh_progress_event_kind(step.event);
  }
  ssh_progress_event_apply(*page, progress::Reconnect{3, 5});
  EXPECT_EQ(ssh_progress_view_model(*page, ssh_last_started_job(*page), ui::Language::Spanish,
                                    std::chrono::steady_clock::now(), 0, true)
                .remaining,
            "Esperando la conexión");
  script.latch.release();
  drain(*page);
}

TEST_F(SshPageTransferEnd, AFailureWhoseStateWasKeptSaysSoAndPointsToResume) {
  connected_for_an_image();
  // An older saved transfer of the same job stays what it was.
  saved = {saved_entry(kOldId, 1u << 20, 8u << 20)};
  ssh_saved_transfers_scan_start(*page);
  drain(*page);
  const int scans = world.scans.load();
  saved.push_back(saved_entry(kNewId, 3u << 20, 8u << 20));
  run();
  EXPECT_EQ(world.scans.load(), scans + 1) << "the end rescans the saved transfers";
  EXPECT_EQ(page->saved_transfers.size(), 2u);
  EXPECT_EQ(page->notice, "Transfer stopped: refused");
  ASSERT_TRUE(page->transfer_kept);
  EXPECT_EQ(page->transfer_kept->id, kNewId);
  EXPECT_EQ(ssh_transfer_kept_line(*page, ui::Language::English),
            "Its checkpoint was kept: 3.0 MiB of 8.0 MiB copied. Continue it with Resume under Pending transfers.");
  EXPECT_EQ(ssh_transfer_kept_line(*page, ui::Language::Spanish),
            "Se conservó su punto de control: 3.0 MiB de 8.0 MiB copiados. Continúela con Reanudar en Pendientes.");
  ASSERT_TRUE(ssh_transfer_actions_pending_offered(*page));
  ui::WizardStep step = ui::WizardStep::Progress;
  ssh_transfer_actions_pending(*page, step);
  EXPECT_EQ(step, ui::WizardStep::Setup);
  EXPECT_TRUE(page->show_pending);
  EXPECT_FALSE(page->transfer_view);

  // Its resume failing again points to the same entry.
  page->transfer_view = true;
  run(std::string(kOldId));
  ASSERT_TRUE(page->transfer_kept);
  EXPECT_EQ(page->transfer_kept->id, kOldId);

  // A saved state with nothing checkpointed yet says so.
  saved = {saved_entry(std::string(32, '1'), 0, 8u << 20)};
  run();
  EXPECT_EQ(
      ssh_transfer_kept_line(*page, ui::Language::English),
      "Its saved state was kept, with no data checkpointed yet. Continue it with Resume under Pending transfers.");

  // A failure that kept nothing says nothing more; no Resume is offered.
  saved.clear();
  run();
  ASSERT_TRUE(page->transfer_kept && page->transfer_kept->scanned);
  EXPECT_FALSE(page->transfer_kept->id);
  EXPECT_FALSE(ssh_transfer_kept_line(*page, ui::Language::English));
  EXPECT_FALSE(ssh_transfer_actions_pending_offered(*page));
}

TEST_F(SshPageTransferEnd, CancelAndKeepCheckpointOnADiskIsAStopNotAFailure) {
  connected_for_a_disk();
  saved = {saved_entry(kNewId, 2u << 20, 8u << 20)};
  script.latched = true;
  script.result = ssh_jobs::SshJobTransferResult{fail(operation_cancelled_error(ErrorKind::Other))};
  ssh_transfer_start(*page, std::nullopt);
  ASSERT_TRUE(page->worker);
  ssh_cancel_pending_operations(*page);  // "Cancel and keep checkpoint"
  script.latch.release();
  drain(*page);
  drain(*page);
  EXPECT_TRUE(page->transfer_cancelled);
  EXPECT_EQ(page->notice, "Transfer stopped at your request.");
  EXPECT_EQ(ssh_notice_shown(*page, ui::Language::Spanish), "Transferencia detenida a petición suya.");
  EXPECT_FALSE(ssh_notice_failed(*page)) << "a stop is drawn plain";
  EXPECT_EQ(page->notice->find("image"), std::string::npos);
  EXPECT_EQ(entries(*page).back().message, "Disk transfer stopped by the user.");
  EXPECT_EQ(entries(*page).back().level, page_parts::EventLevel::Info);
  EXPECT_EQ(page->transfer_kept->id, kNewId);
  EXPECT_EQ(ssh_transfer_kept_line(*page, ui::Language::English),
            "Its checkpoint was kept: 2.0 MiB of 8.0 MiB copied. Continue it with Resume under Pending transfers.");

  // A stop before anything was saved says that nothing can be resumed.
  saved.clear();
  script.latched = true;
  page->window.language = ui::Language::Spanish;
  ssh_transfer_start(*page, std::nullopt);
  ssh_cancel_pending_operations(*page);
  script.latch.release();
  drain(*page);
  drain(*page);
  EXPECT_EQ(page->notice, "Transferencia detenida a petición suya.");
  EXPECT_EQ(ssh_transfer_kept_line(*page, ui::Language::English), "No checkpoint was saved; nothing can be resumed.");
}

TEST_F(SshPageTransferEnd, EveryTextNamesTheJobsOwnKind) {
  struct Case {
    bool image;
    const char* hover;
    const char* discarded;
    const char* checking;
    const char* log;
  } cases[] = {
      {true, "Stop and delete the partial image and checkpoint.",
       "Transfer cancelled and discarded. The partial image and its checkpoint were deleted.",
       "Checking saved checkpoint/image\u2026", "Inspecting the saved checkpoint and destination image state."},
      {false, "Stop and delete the checkpoint. Data already written to the disk remains.",
       "Transfer cancelled and discarded. Data already written to a disk remains.",
       "Checking saved checkpoint/disk\u2026", "Inspecting the saved checkpoint and destination disk state."},
  };
  connected_for_a_disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image ? "image" : "disk");
    page->image_mode = c.image;
    script.latched = true;
    script.result = ssh_jobs::SshJobDiscardResult{{}};
    ssh_transfer_start(*page, std::nullopt);
    ASSERT_TRUE(page->worker);
    EXPECT_STREQ(ssh_cancel_discard_hover(*page, ui::Language::English), c.hover);
    ssh_resume_stage_apply(*page, 1);
    EXPECT_EQ(ssh_progress_view_model(*page, ssh_last_started_job(*page), ui::Language::English,
                                      std::chrono::steady_clock::now(), 0, true)
                  .resume_heading,
              c.checking);
    EXPECT_EQ(entries(*page).back().message, c.log);
    // The page's operation changes, the job shown does not.
    page->image_mode = !c.image;
    EXPECT_STREQ(ssh_cancel_discard_hover(*page, ui::Language::English), c.hover);
    ssh_cancel_discard(*page);
    script.latch.release();
    drain(*page);
    EXPECT_EQ(page->notice, c.discarded);
    script.latch.open = false;
  }
  // The removal window's note names the entry's kind.
  page->image_mode = false;
  auto disk_entry = saved_entry(kNewId, 0, 1);
  auto image_entry = disk_entry;
  image_entry.name = kOldId;
  image_entry.config->destination = transfer::ImageDestination{"/tmp/x.dd", imaging::ImageFormat::Raw, std::nullopt};
  page->saved_transfers = {disk_entry, image_entry};
  page->pending_removal = kNewId;
  EXPECT_EQ(ssh_remove_state_note(*page, ui::Language::English),
            "Only the checkpoint and protected state files will be removed. The destination disk is untouched.");
  page->pending_removal = kOldId;
  EXPECT_EQ(ssh_remove_state_note(*page, ui::Language::Spanish),
            "Solo se eliminarán el punto de control y los archivos de estado protegidos. La imagen de destino no se "
            "modificará.");
}

TEST_F(SshPageTransferEnd, ARefusedChangedHostKeyNamesTheStoredEntry) {
  const fs::path store = world.dir.path() / "work" / "known_hosts.json";
  ASSERT_TRUE(ssh::known_hosts_remember(store, "server.example", 22, "ssh-ed25519",
                                        "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  // The transport asks about the changed key, is refused whatever the answer,
  // and ends with its own unknown-key text.
  page->services.connect_worker = [this](ssh::ConnectJob job, const ssh::PromptTiming& timing) {
    ssh::HostKeyPromptRequest offered{"server.example", "ssh-ed25519",
                                      "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 22, 1};
    (void)ssh::ssh_prompt_host_key(job.prompts, job.cancel, offered, timing);
    ssh::ConnectReply reply;
    reply.endpoint = job.endpoint;
    reply.helper_file_value = job.helper_file_value;
    reply.request = job.request;
    reply.outcome = Error(ErrorKind::Other, "Unknown server public key");
    (void)job.reply.send(std::move(reply));
  };
  ssh_connect_start(*page);
  for (int i = 0; i < 1000 && !page->current_prompt; ++i) {
    ssh_worker_events_poll(*page);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(page->current_prompt);
  ssh_prompt_answer(*page, ssh::answer::Cancelled{});  // "Close"
  drain(*page);
  ASSERT_TRUE(page->connection_error);
  EXPECT_EQ(*page->connection_error,
            "The host key of server.example:22 changed; the connection was refused. Its stored key is the entry "
            "\"server.example\", port 22 in " +
                store.string() +
                " (ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA). Remove that entry only after the "
                "server's administrator confirms the new key.");
  // The next connect, without the question, shows the transport's text again.
  page->services.connect_worker = world.services().connect_worker;
  world.connect_error = Error(ErrorKind::Other, "Unknown server public key");
  ssh_connect_start(*page);
  drain(*page);
  EXPECT_EQ(page->connection_error, "Unknown server public key");
}

}  // namespace
}  // namespace morva::ssh_page::test
