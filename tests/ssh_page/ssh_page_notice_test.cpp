// The SSH page's notice and selections around a lost session, a finished
// transfer and an elevated restart, in headless frames of the real window and
// over the page's functions: result lines are drawn plain on the remote card
// and failures in light red; a source chosen before the session was lost is
// chosen again by the next connect; a transfer's end makes the destination's
// layout be read again; the destination label survives the hand-off file.
#include <gtest/gtest.h>
#include <imgui.h>

#include "disk_list/partition_preview_slot.hpp"
#include "elevation/elevation_startup.hpp"
#include "elevation/handoff_format.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/elevation_handoff.hpp"
#include "ssh_page/remote_source.hpp"
#include "ssh_page/ssh_page_app_fixture.hpp"
#include "ssh_page/transfer_start.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;
using ssh_page::SshWorkerKind;
using ssh_page::test::Latch;
using ssh_page::test::remote_disk;

constexpr const char* kCompleted = "Transfer 0123456789abcdef0123456789abcdef completed: 4096 bytes";

ssh_page::SshWorkerReply transfer_done() {
  return ssh_page::reply::TransferFinished{ssh_page::TransferReport{"0123456789abcdef0123456789abcdef", 4096}};
}

ssh_page::SshWorkerReply transfer_stopped(const char* why) {
  return ssh_page::reply::TransferFinished{fail(ErrorKind::NotConnected, why)};
}

class SshPageNotice : public test::SshPageAppTest {
 protected:
  SshPageNotice() : SshPageAppTest(900, 1400) {}
  void SetUp() override {
    world_->executable_folder = ssh_world.dir.path();
    app_start(ui::OperationKind::RemoteDiskToLocalDisk, [](ssh_page::SshPageServices& s) {
      // Remote previews answer at once with an empty layout.
      s.remote_preview_run = [](std::optional<ssh::SshSession>, helper_protocol::RemoteDisk, bool, std::string key,
                                browse::PreviewCancel, Sender<browse::PreviewReply> reply) {
        (void)reply.send(browse::PreviewReply{std::move(key), browse::PartitionPreview{}});
      };
    });
  }
  void TearDown() override {
    latch.release();
    SshPageAppTest::TearDown();
  }

  // Connects through the fake connect worker, which lists `disks`.
  void connect(std::vector<helper_protocol::RemoteDisk> disks) {
    ASSERT_TRUE(idle());
    ssh_world.connect_disks = std::move(disks);
    ssh_page::ssh_connect_start(app->ssh);
    ASSERT_TRUE(frames_until([&] { return app->ssh.session && !app->ssh.worker; }));
  }

  // Frames until neither the worker nor a preview runs.
  bool idle() {
    return frames_until([&] { return !app->ssh.worker && !ssh_page::ssh_preview_workers_running(app->ssh); });
  }

  // A transfer worker that answers `reply` once the latch opens.
  void transfer_running(ssh_page::SshWorkerReply reply) {
    ASSERT_TRUE(idle());
    latch.open = false;
    ASSERT_TRUE(ssh_page::ssh_worker_start(
        app->ssh, SshWorkerKind::Transfer, ssh_page::kWorkerThreadName,
        [this, reply](const ssh_page::WorkerTools&) -> std::optional<ssh_page::SshWorkerReply> {
          latch.wait();
          return reply;
        }));
    app->ssh.transfer_view = true;
  }

  // The status line of the remote card as drawn, after a few frames.
  ui::DrawnItem remote_status() {
    ui.frames(*app, 3);
    const ui::DrawnItem* item = ui.record.find("remote-status");
    if (!item) {
      ADD_FAILURE() << "no status line on the remote card";
      return {};
    }
    return *item;
  }

  Latch latch;
};

bool light_red(const ui::DrawnItem& item) { return item.text_colour == ui::colour::kErrorText; }

// Every result line the page writes reads plain on the remote card while no
// source is chosen; failures, and a result a failure replaced, read light red.
TEST_F(SshPageNotice, ResultLinesArePlainOnTheRemoteCardAndFailuresLightRed) {
  ssh_page::test::fill_form(app->ssh);
  connect({remote_disk("/dev/sda", true, "fa"), remote_disk("/dev/sdb", false, "fb")});
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::function<void(ssh_page::SshPage&)> act;
    std::string text;
    bool red;
  } cases[] = {
      {"discovered", [](ssh_page::SshPage&) {}, "Discovered 2 eligible remote disks", false},
      {"transfer completed",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(p, transfer_done(), SshWorkerKind::Transfer, false);
       },
       kCompleted, false},
      {"transfer stopped",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(p, transfer_stopped("connection reset"), SshWorkerKind::Transfer, false);
       },
       "Transfer stopped: connection reset", true},
      {"checkpoint removed",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(p, ssh_page::reply::SavedStateRemoved{"abc", {}}, SshWorkerKind::SavedState,
                                          false);
       },
       "Saved checkpoint abc removed; destination untouched.", false},
      {"removal failed",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(
             p, ssh_page::reply::SavedStateRemoved{"abc", fail(ErrorKind::PermissionDenied, "state is locked")},
             SshWorkerKind::SavedState, false);
       },
       "Could not remove saved state: state is locked", true},
      {"discarded",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(p, ssh_page::reply::TransferDiscarded{}, SshWorkerKind::Transfer, false);
       },
       "Transfer cancelled and discarded. Data already written to a disk remains.", false},
      {"elevation cancelled",
       [](ssh_page::SshPage& p) {
         p.window.services.elevation_start = [](const elevation::ElevationRequest&) {
           return elevation::ElevationResult<elevation::ElevationOutcome>(elevation::ElevationOutcome::Declined);
         };
         ssh_page::ssh_elevation_request_start(p, ui::Language::English);
         p.window.services.elevation_start = {};
       },
       ssh_page::kElevationCancelledNotice, false},
      {"a result replaced by a failure",
       [](ssh_page::SshPage& p) {
         ssh_page::ssh_worker_reply_apply(p, transfer_done(), SshWorkerKind::Transfer, false);
         p.notice = "pending SSH job config is unavailable";
       },
       "pending SSH job config is unavailable", true},
      {"the same result again after a failure",
       [](ssh_page::SshPage& p) {
         p.notice = "pending SSH job config is unavailable";
         ssh_page::ssh_worker_reply_apply(p, transfer_done(), SshWorkerKind::Transfer, false);
       },
       kCompleted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->ssh.remote_selection.reset();
    c.act(app->ssh);
    app->ssh.transfer_view = false;
    const ui::DrawnItem status = remote_status();
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(light_red(status), c.red) << "drawn in " << (light_red(status) ? "light red" : "the plain style");
  }

  // Disconnect's own line is a result; an address that does not parse is not.
  ASSERT_TRUE(idle());
  ui.click(*app, "ssh-connect");
  ASSERT_FALSE(app->ssh.session);
  ui::DrawnItem status = remote_status();
  EXPECT_EQ(status.text, "Disconnected. Remote disks and speed results were cleared.");
  EXPECT_FALSE(light_red(status));
  app->ssh.form.port = "0";
  ASSERT_TRUE(idle());
  ssh_page::ssh_connect_start(app->ssh);
  status = remote_status();
  EXPECT_EQ(status.text, ssh_page::kPortRangeError);
  EXPECT_TRUE(light_red(status));
}

// The session goes while a transfer runs and the transfer stops; the source
// chosen before is chosen again by the next connect (same path and prefix
// fingerprint), and the resumed transfer's completion reads plain once the
// setup shows again. A source whose prefix changed meanwhile is not chosen,
// and the page says so.
TEST_F(SshPageNotice, ALostSessionKeepsTheChosenSourceForTheNextConnect) {
  ssh_page::test::fill_form(app->ssh);
  const std::vector<helper_protocol::RemoteDisk> disks = {remote_disk("/dev/sda", true, "fa"),
                                                          remote_disk("/dev/sdb", true, "fb")};
  connect(disks);
  if (HasFatalFailure()) return;
  app->ssh.remote_selection = 1;
  ui.frames(*app, 2);

  transfer_running(transfer_stopped("connection reset"));
  if (HasFatalFailure()) return;
  ssh_world.sessions.lose(*app->ssh.session, "connection reset by peer");
  latch.release();
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && !app->ssh.session; }));
  EXPECT_EQ(app->ssh.notice.value_or(""), "Transfer stopped: connection reset") << "the shown result stays";
  EXPECT_EQ(app->ssh.connection_error.value_or(""), "connection reset by peer");
  EXPECT_TRUE(app->ssh.remote_disks.empty());
  ASSERT_TRUE(app->ssh.remote_selection_hint);
  EXPECT_EQ(app->ssh.remote_selection_hint->path, "/dev/sdb");

  // Back to the setup, Connect: /dev/sdb is chosen again.
  ssh_page::ssh_page_back_to_setup(app->ssh);
  ASSERT_TRUE(idle());
  ui.click(*app, "ssh-connect");
  ASSERT_TRUE(frames_until([&] { return app->ssh.session && !app->ssh.worker; }));
  EXPECT_EQ(app->ssh.remote_selection, 1u);
  EXPECT_FALSE(app->ssh.remote_selection_hint) << "the hint is taken by the list";

  // The resumed transfer completes; the setup shows the chosen source again.
  transfer_running(transfer_done());
  if (HasFatalFailure()) return;
  latch.release();
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  EXPECT_EQ(app->ssh.notice.value_or(""), kCompleted);
  ssh_page::ssh_page_back_to_setup(app->ssh);
  ui.frames(*app, 3);
  EXPECT_EQ(app->ssh.remote_selection, 1u);
  EXPECT_FALSE(ui.has("remote-status")) << "a chosen source shows no status line";

  // Lost again; this time /dev/sdb comes back with another prefix.
  ssh_world.sessions.lose(*app->ssh.session, std::nullopt);
  ASSERT_TRUE(frames_until([&] { return !app->ssh.session; }));
  connect({remote_disk("/dev/sda", true, "fa"), remote_disk("/dev/sdb", true, "changed")});
  if (HasFatalFailure()) return;
  EXPECT_FALSE(app->ssh.remote_selection);
  const ui::DrawnItem status = remote_status();
  EXPECT_EQ(status.text, "The saved remote source changed or is unavailable. Select a source again.");
  EXPECT_TRUE(light_red(status));
}

// The restore notice of an elevated restart is a result: plain on the remote
// card of the new window, in the restored language.
TEST_F(SshPageNotice, TheRestoreNoticeReadsPlainOnTheRemoteCard) {
  for (ui::Language language : {ui::Language::English, ui::Language::Spanish}) {
    SCOPED_TRACE(language == ui::Language::English ? "English" : "Spanish");
    elevation::ElevationRequest request;
    request.operation = elevation::ElevationOperation::RemoteToDisk;
    elevation::ElevationSetup setup;
    setup.language = language;
    setup.remote_endpoint = elevation::RemoteEndpointHint{"server.example", 2222, "alice"};
    request.setup = setup;
    app_restore_handoff(*app, request);
    ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
    const std::string notice =
        language == ui::Language::English
            ? "Setup restored. Re-enter SSH connection details, refresh disks, and review before starting."
            : "Configuración restaurada. Vuelva a introducir los datos SSH, actualice los discos y revise antes de "
              "iniciar.";
    EXPECT_EQ(app->ssh.notice.value_or(""), notice);
    const ui::DrawnItem status = remote_status();
    EXPECT_EQ(status.text, notice);
    EXPECT_FALSE(light_red(status));
    EXPECT_EQ(app->ssh.form.host, "server.example");
  }
}

}  // namespace
}  // namespace morva::app

namespace morva::ssh_page::test {
namespace {

using app::test::usb_flash_disk;
using SshPageDestinationAfterTransfer = SshPageTest;
using SshPageHandoffDestination = SshPageTest;

// A transfer's end (done, stopped or discarded) drops the destination's held
// layout, so the card reads the disk again rather than showing the table the
// copy overwrote.
TEST_F(SshPageDestinationAfterTransfer, TheDestinationLayoutIsReadAgain) {
  const disk::LocalDisk b = usb_flash_disk("NOTICE-B-" + std::to_string(::getpid()), "/dev/morva-notice-b");
  page->local_disks = {b};
  page->local_selection = 0;
  const std::string key = page_parts::local_preview_key(b);
  const SshWorkerReply replies[] = {
      reply::TransferFinished{TransferReport{"0123456789abcdef0123456789abcdef", 4096}},
      reply::TransferFinished{fail(ErrorKind::NotConnected, "connection reset")},
      reply::TransferDiscarded{},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.index());
    page_parts::preview_slot_request(page->destination_preview, key);
    page->destination_preview.result = browse::PartitionPreview{};
    ssh_worker_reply_apply(*page, r, SshWorkerKind::Transfer, false);
    EXPECT_FALSE(page->destination_preview.result) << "the layout from before the copy is still held";
    EXPECT_FALSE(page->destination_preview.key);
    EXPECT_EQ(page->local_selection, 0u) << "the destination stays chosen";
  }
  // Other replies keep a held layout.
  page_parts::preview_slot_request(page->destination_preview, key);
  page->destination_preview.result = browse::PartitionPreview{};
  ssh_worker_reply_apply(*page, reply::SavedTransfersListed{}, SshWorkerKind::SavedState, false);
  EXPECT_TRUE(page->destination_preview.result);
}

// The destination chosen before an administrator hand-off is chosen again by
// the new window from the hand-off file, under the same label: the Windows
// device path keeps its single backslashes through the file, and the label
// escapes them once, as it did before the hand-off.
TEST_F(SshPageHandoffDestination, TheRestoredDestinationKeepsItsLabel) {
  const disk::LocalDisk b = usb_flash_disk("NOTICE-H-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive7");
  page->local_disks = {b};
  page->local_selection = 0;
  const std::string before = destination_combo_text(*page, ui::Language::English);
  auto written = elevation::elevation_request_write_json(ssh_elevation_request_build(*page));
  ASSERT_TRUE(written) << written.error().message();
  const std::string json = *written;
  // The shared disk texts show a device path in its escaped form (each
  // backslash doubled), before the hand-off as after it.
  EXPECT_NE(before.find(R"( \\\\.\\PhysicalDrive7)"), std::string::npos) << before;
  EXPECT_NE(json.find(R"("path_hint":"\\\\.\\PhysicalDrive7")"), std::string::npos) << json;

  auto request = elevation::elevation_request_from_json(json);
  ASSERT_TRUE(request) << request.error().message();
  ASSERT_TRUE(request->destination_disk && request->destination_disk->path_hint);
  EXPECT_EQ(request->destination_disk->path_hint->string(), "\\\\.\\PhysicalDrive7");

  // Two disks alike but for the path: only the path tells them apart.
  disk::LocalDisk twin = b;
  twin.path = "\\\\.\\PhysicalDrive8";
  world.context.services.inventory = [&]() -> page_parts::InventoryResult {
    return page_parts::InventoryReport{{twin, b}, {}};
  };
  SshPage restored(world.context, world.services());
  restored.saved_transfers_loaded = true;
  ssh_page_restore_handoff(restored, elevation::handoff_restore_plan(*request, ui::Language::English));
  drain(restored);
  ASSERT_EQ(restored.local_selection, 1u) << restored.notice.value_or("");
  EXPECT_EQ(destination_combo_text(restored, ui::Language::English), before);
  EXPECT_FALSE(restored.saved_destination_changed);
  world.context.services.inventory = {};
}

}  // namespace
}  // namespace morva::ssh_page::test
