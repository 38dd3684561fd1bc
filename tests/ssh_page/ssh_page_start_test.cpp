// The SSH page's start: the job configuration it builds, when Start may be
// pressed, the confirmation's texts and slow-drive lines, the runner start
// (new and resumed) over a fake runner, an occupied slot, a missing
// executable folder after the replacement folders were made, "Cancel and
// discard", the first local inventory and the hand-off restore.
#include <gtest/gtest.h>

#include <fstream>

#include "elevation/elevation_startup.hpp"
#include "ssh_jobs/ssh_job_progress.hpp"
#include "ssh_page/confirm_transfer.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "ssh_page/transfer_start.hpp"
#include "support/local_disk_records.hpp"

namespace morva::ssh_page::test {
namespace {

namespace fs = std::filesystem;

// A USB disk record that the page accepts as a destination; tests then take single facts away from
// it.
LocalDisk eligible_disk(std::string serial, std::string path, std::optional<ConnectionInfo> connection) {
  return morva::test::usb_disk_record(std::move(serial), std::move(path), {.connection = std::move(connection)});
}

// The speed is in kbps, so 480000 stands for 480 Mbps. With lower_bound set, the real link may be
// faster than the figure.
ConnectionInfo usb_at(std::uint64_t kbps, bool lower_bound = false) {
  return ConnectionInfo{ConnectionBus::Usb, kbps, lower_bound, UsbTransport::BulkOnly, {}, {}};
}

// A job runner the test drives: it records each request, may wait on a latch,
// publishes one progress sample and a resume stage, and answers with the
// configured result (a discard when the discard flag was set).
struct FakeRunner {
  // Guards seen only. The latch switch and the byte count are set by a test before it starts a
  // transfer.
  std::mutex mutex;
  std::vector<ssh_jobs::SshJobRequest> seen;
  Latch latch;
  bool latched = false;
  std::uint64_t bytes = 4096;
  std::atomic<bool> cancelled_seen{false};

  std::function<void(ssh_jobs::SshJobRequest)> body() {
    return [this](ssh_jobs::SshJobRequest r) {
      // The wait comes before the flags are read, so a cancel or discard made while the runner is
      // held is seen by this run.
      if (latched) latch.wait();
      cancelled_seen = r.cancel && r.cancel->load();
      // The stage is sent only for a resumed job, which lets a test tell from the event log that
      // the stage channel works.
      if (r.resume_id) ssh_jobs::resume_stage_send(r.stage_events, ssh_jobs::ResumeStage::resuming);
      // The sample is written only if the lock was obtained. Committed source and output bytes
      // differ (3000 and 1000) so that a mix-up of the two would show.
      if (auto g = r.progress->sample.lock_unpoisoned()) {
        ssh_jobs::SshTransferSample s;
        s.phase = ssh_jobs::SshProgressPhase::transfer_data;
        s.committed_source_bytes = 3000;
        s.total_source_bytes = bytes;
        s.committed_output_bytes = 1000;
        **g = s;
      }
      // Success is the default answer; a discard flag set by now replaces it with the discard
      // result.
      ssh_jobs::SshJobResult result =
          ssh_jobs::SshJobTransferResult{ssh_jobs::SshJobOutcome{"0123456789abcdef0123456789abcdef", bytes, {}, {}, 0}};
      if (r.discard && r.discard->load()) result = ssh_jobs::SshJobDiscardResult{{}};
      if (r.results) (void)r.results->send(std::move(result));
      std::lock_guard lock(mutex);
      // The request is moved away last, after its flags and senders have been used. Tests inspect
      // it in seen once the worker has been drained.
      seen.push_back(std::move(r));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

struct SshPageStart : ::testing::Test {
  World world;
  // Declared before the page, which is therefore destroyed first: the job runner given to the page
  // points to this object.
  FakeRunner runner;
  std::unique_ptr<SshPage> page;

  void SetUp() override { make_page(world.services()); }
  // Replaces the fixture's page with one built on changed services. The fake job runner is put in
  // here, so a test that wants another runner sets it on the page afterwards.
  void make_page(SshPageServices services) {
    services.job_runner = runner.body();
    page = std::make_unique<SshPage>(world.context, std::move(services));
    page->saved_transfers_loaded = true;
    fill_form(*page);
  }
  // A connected session whose discovery listed `disks`, the first selected.
  void connected(std::vector<RemoteDisk> disks) {
    world.connect_disks = std::move(disks);
    ssh_connect_start(*page);
    drain(*page);
    // Returns from this helper only; a test that goes on after a failed connect has no session.
    ASSERT_TRUE(page->session);
    page->remote_selection = 0;
  }
  void disk_destination(LocalDisk disk) {
    page->image_mode = false;
    page->local_disks = {std::move(disk)};
    page->local_selection = 0;
  }
  fs::path image_target() { return world.dir.path() / "images" / "capture.dd.zstd"; }
  // Creates the folder but not the image, so by default there is no existing set and a start needs
  // no replacement consent.
  void image_destination() {
    fs::create_directories(image_target().parent_path());
    page->image_mode = true;
    page->destination.image_path = image_target().string();
  }
  // The folders that a planned replacement makes beside the image, found by their name prefix. One
  // plan makes two, a stage and a backup.
  std::vector<std::string> replace_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(image_target().parent_path()))
      if (e.path().filename().string().starts_with(".morva-replace-")) out.push_back(e.path().filename().string());
    return out;
  }
  // Occupies the slot with a worker held on `hold` until it is released.
  void occupy(Latch& hold) {
    // The worker sends no reply. It keeps a reference to the latch, so the test must release the
    // latch and drain the page before the latch goes out of scope.
    ASSERT_TRUE(ssh_worker_start(*page, SshWorkerKind::DiskRefresh, kLocalInventoryThreadName,
                                 [&hold](const WorkerTools&) -> std::optional<SshWorkerReply> {
                                   hold.wait();
                                   return std::nullopt;
                                 }));
  }
};

TEST_F(SshPageStart, JobConfigTable) {
  connected({remote_disk("/dev/sdb", true)});
  struct Case {
    bool image;
    bool repair_gpt;
    bool hash_batches;
    std::uint64_t chunk_mib;
    std::optional<std::uint64_t> sector;
    bool connection;
    bool want_repair;
  } cases[] = {
      {false, true, true, 4, 512, true, true},
      {false, false, false, 1, 4096, true, false},
      {true, true, true, 4, 512, true, false},
      {true, false, false, 16, 512, true, false},
  };
  // The GPT repair choice survives only for a disk destination: the third row asks for it with an
  // image and must get false.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "image " << c.image << " chunk " << c.chunk_mib);
    LocalDisk d = eligible_disk("SER1", "/dev/sdx", usb_at(5000000));
    d.logical_sector_bytes = c.sector;
    disk_destination(d);
    // Only the mode is switched and the disk stays selected, so the image rows also show that the
    // mode, not a leftover selection, decides the destination.
    if (c.image) image_destination();
    auto& s = page->settings;
    s.repair_gpt = c.repair_gpt;
    s.hash_batches = c.hash_batches;
    s.chunk_mib = c.chunk_mib;
    s.block_mib = 8;
    s.interval_mib = 64;
    s.interval_seconds = 90;
    s.transfer_compression = ssh::TransferCompression::Zstd;
    s.compression_level = 3;
    s.source_usb_transport = imaging::UsbTransportPreference::ForceBulk;
    // The spaces around the path must be gone in the built job.
    page->form.helper_path_text = "  /opt/helper  ";
    auto built = ssh_job_config_build(*page);
    ASSERT_TRUE(built) << built.error().to_string();
    const transfer::SshJobConfig& j = *built;
    // A job that has not been started yet carries no id.
    EXPECT_TRUE(j.id.empty());
    EXPECT_EQ(j.endpoint, *ssh_endpoint_from_form(*page));
    EXPECT_EQ(j.helper_binary, "/opt/helper");
    EXPECT_EQ(j.source, page->remote_disks[0]);
    // The setting is in MiB and the job in bytes: 4 becomes 4194304 and 16 becomes 16777216.
    EXPECT_EQ(j.transfer.chunk_size, c.chunk_mib * 1048576u);
    // One setting feeds two fields of the job, the transfer's checksum and the job's own
    // hash_batches, and they must agree.
    EXPECT_EQ(j.transfer.checksum, c.hash_batches);
    EXPECT_EQ(j.hash_batches, c.hash_batches);
    EXPECT_EQ(j.repair_gpt, c.want_repair);
    EXPECT_EQ(j.block_mib, 8u);
    EXPECT_EQ(j.image_checkpoint.interval_mib, 64u);
    EXPECT_EQ(j.image_checkpoint.interval_seconds, 90u);
    EXPECT_EQ(j.transfer.compression, ssh::TransferCompression::Zstd);
    EXPECT_EQ(j.transfer.compression_level, 3);
    EXPECT_EQ(j.source_usb_transport, imaging::UsbTransportPreference::ForceBulk);
    if (c.image) {
      auto* image = std::get_if<transfer::ImageDestination>(&j.destination);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->output_path, image_target().string());
      EXPECT_EQ(image->format, imaging::ImageFormat::Zstandard);
      // The build on its own never adds a replacement plan; that takes the user's consent.
      EXPECT_FALSE(image->replacement_plan);
    } else {
      auto* disk = std::get_if<transfer::DiskDestination>(&j.destination);
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->selection.path, "/dev/sdx");
      // 64 MiB, that is 67108864 bytes, the size in the disk record.
      EXPECT_EQ(disk->selection.size_bytes, 64ull << 20);
      EXPECT_EQ(disk->selection.logical_sector_bytes, c.sector);
      EXPECT_EQ(disk->selection.serial, "SER1");
      EXPECT_EQ(disk->selection.model, std::optional<std::string>("Flash"));
      EXPECT_EQ(disk->selection.connection_bus, std::optional(ConnectionBus::Usb));
    }
  }
}

TEST_F(SshPageStart, ADiskWithoutSectorSizeSerialOrModelIsSavedWithoutThem) {
  LocalDisk d = eligible_disk("S", "/dev/sdq", std::nullopt);
  d.logical_sector_bytes.reset();
  d.serial.reset();
  d.model.reset();
  const transfer::LocalDiskSelection s = ssh_disk_selection_of(d);
  // The saved form has no empty state for sector size and serial, so they become 0 and an empty
  // text. Model and bus stay absent.
  EXPECT_EQ(s.logical_sector_bytes, 0u);
  EXPECT_EQ(s.serial, "");
  EXPECT_FALSE(s.model);
  EXPECT_FALSE(s.connection_bus);
}

TEST_F(SshPageStart, StartReadinessAndTheBuildsRefusals) {
  // The first disk is not on USB and the second one is, which the rows about a forced USB
  // transport depend on.
  connected({remote_disk("/dev/sda", false), remote_disk("/dev/sdb", true)});
  disk_destination(eligible_disk("SER1", "/dev/sdx", usb_at(5000000)));
  auto& s = page->settings;
  // A forced transport on the source needs a USB source. On the destination it blocks Start in
  // disk mode, although the disk is on USB, and has no effect in image mode. An image without a
  // path is not ready either.
  struct Case {
    std::size_t source;
    imaging::UsbTransportPreference source_usb, destination_usb;
    bool image;
    bool path;
    bool ready;
  } cases[] = {
      {0, imaging::UsbTransportPreference::Auto, imaging::UsbTransportPreference::Auto, false, false, true},
      {0, imaging::UsbTransportPreference::ForceBulk, imaging::UsbTransportPreference::Auto, false, false,
       false},  // SATA source
      {1, imaging::UsbTransportPreference::ForceBulk, imaging::UsbTransportPreference::Auto, false, false, true},
      {1, imaging::UsbTransportPreference::Auto, imaging::UsbTransportPreference::ForceBulk, false, false,
       false},  // disk mode
      {1, imaging::UsbTransportPreference::Auto, imaging::UsbTransportPreference::ForceBulk, true, true,
       true},  // image mode
      {1, imaging::UsbTransportPreference::Auto, imaging::UsbTransportPreference::Auto, true, false, false},
  };
  for (const Case& c : cases) {
    page->remote_selection = c.source;
    s.source_usb_transport = c.source_usb;
    s.destination_usb_transport = c.destination_usb;
    page->image_mode = c.image;
    page->destination.image_path = c.path ? std::optional<std::filesystem::path>(image_target()) : std::nullopt;
    EXPECT_EQ(ssh_transfer_start_ready(*page), c.ready) << c.source << c.image << c.path;
  }
  // s refers to the page's own settings, so this puts the page back to defaults and no forced
  // transport is left to influence the checks below.
  s = SshTransferSettings{};
  page->image_mode = false;
  // An index past the two listed disks has to count as no selection instead of being used for a
  // lookup.
  page->remote_selection = 7;
  EXPECT_FALSE(ssh_transfer_start_ready(*page));
  EXPECT_EQ(ssh_job_config_build(*page).error().to_string(), kSelectRemoteSource);
  page->remote_selection = 1;
  // A disk whose protection facts are incomplete is refused with the same text as a missing
  // selection.
  page->local_disks[0].protection_facts_complete = false;
  EXPECT_FALSE(ssh_transfer_start_ready(*page));
  EXPECT_EQ(ssh_job_config_build(*page).error().to_string(), kSelectLocalDisk);
  // The last row of the table left the image path empty, so the mode change alone leads to this
  // refusal.
  page->image_mode = true;
  EXPECT_EQ(ssh_job_config_build(*page).error().to_string(), kSelectImagePath);
  // A refused start shows the reason and starts nothing.
  ssh_transfer_start(*page, std::nullopt);
  EXPECT_EQ(page->notice, kSelectImagePath);
  EXPECT_FALSE(page->transfer_view);
  EXPECT_FALSE(page->worker);
  // Changing the form away from the session turns Start off.
  page->destination.image_path = image_target().string();
  // The local disk is still ineligible at this point, which does not matter for an image.
  EXPECT_TRUE(ssh_transfer_start_ready(*page));
  // The session was opened with the earlier port. Once form and session disagree, Start must not
  // run against the wrong host.
  page->form.port = "2222";
  EXPECT_FALSE(ssh_transfer_start_ready(*page));
}

TEST_F(SshPageStart, ANewImageJobRunsWithTheStageSenderAndReportsItsResult) {
  connected({remote_disk("/dev/sdb", true)});
  image_destination();
  (void)page->event_tx.send(ssh::SshProgressEvent{});  // a stale event of an earlier worker
  page->notice = "old notice";
  // The click only opens the confirmation; the worker starts with the accept below.
  ssh_start_clicked(*page);
  ASSERT_TRUE(page->start_confirmation_requested);
  // No file of the image set exists yet, so there is nothing to consent to and the button says
  // "Start".
  EXPECT_FALSE(page->start.prepared_consent);
  EXPECT_EQ(std::string(ssh_confirm_primary_text(*page, ui::Language::English)), "Start");
  ssh_confirm_accept(*page);
  EXPECT_FALSE(page->start_confirmation_requested);
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::Transfer));
  EXPECT_TRUE(page->transfer_view);
  EXPECT_FALSE(page->notice);
  // The start has emptied the event queue, so the stale event cannot be shown as progress of this
  // transfer.
  EXPECT_FALSE(page->event_rx.try_recv());
  ASSERT_TRUE(page->start.last_started_job);
  EXPECT_TRUE(std::holds_alternative<transfer::ImageDestination>(page->start.last_started_job->destination));
  drain(*page);
  ASSERT_EQ(runner.count(), 1u);
  const ssh_jobs::SshJobRequest& r = runner.seen[0];
  EXPECT_FALSE(r.resume_id);
  EXPECT_TRUE(r.stage_events);
  EXPECT_EQ(r.executable_folder, world.dir.path());
  EXPECT_EQ(r.connected_endpoint, page->session_endpoint);
  // The request shares the page's discard flag object, so a later "Cancel and discard" reaches a
  // runner that is already at work.
  EXPECT_EQ(r.discard, page->start.discard);
  EXPECT_EQ(r.session.shared, page->session->shared);
  EXPECT_TRUE(r.session.cancel);
  // The session and the request share one cancel flag, so a single store stops both the job and
  // its use of the session.
  EXPECT_EQ(r.session.cancel, r.cancel);
  ASSERT_TRUE(page->progress);
  EXPECT_EQ(page->progress->phase, 7);
  // The page uses other names: committed source bytes arrive as copied bytes and committed output
  // bytes as stored bytes.
  EXPECT_EQ(page->progress->copied_bytes, 3000u);
  EXPECT_EQ(page->progress->stored_bytes, 1000u);
  EXPECT_TRUE(page->transfer_succeeded);
  // The 4096 comes from the fake runner's outcome, not from the 3000 bytes of the progress sample.
  EXPECT_EQ(page->notice, "Transfer 0123456789abcdef0123456789abcdef completed: 4096 bytes");
}

TEST_F(SshPageStart, TheRealRunnerAnswersThroughTheSlotWithItsValidatorsText) {
  // Set after the page was built, because make_page always installs the fake runner.
  page->services.job_runner = ssh_jobs::ssh_job_runner_main;
  connected({remote_disk("/dev/sdb", true)});
  image_destination();
  // The runner's validation refuses this job before it touches the session
  // (which has no connection here); its text arrives as the result.
  page->settings.block_mib = 3;
  ssh_start_clicked(*page);
  ssh_confirm_accept(*page);
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::Transfer));
  ASSERT_TRUE(page->start.last_started_job);
  // The same validator is asked for its text directly, so the test does not depend on the wording.
  const Status valid = transfer::ssh_job_config_validate(*page->start.last_started_job);
  ASSERT_FALSE(valid);
  drain(*page);
  EXPECT_FALSE(page->transfer_succeeded);
  EXPECT_EQ(page->notice, "Transfer stopped: " + valid.error().to_string());
  EXPECT_TRUE(page->transfer_view);
  // The refusal came before any output file was created.
  EXPECT_FALSE(fs::exists(image_target()));
}

TEST_F(SshPageStart, AnExistingImageSetIsReplacedOnlyThroughItsConsent) {
  connected({remote_disk("/dev/sdb", true)});
  image_destination();
  // Only a companion file exists and the image itself does not. That is still an existing set that
  // needs consent.
  std::ofstream(imaging::image_set_member_path(image_target(), ".sha256")) << "digest\n";
  ssh_start_clicked(*page);
  ASSERT_TRUE(page->start.prepared_consent);
  ASSERT_EQ(page->start.prepared_consent->entries.size(), 1u);
  EXPECT_EQ(page->start.prepared_consent->entries[0].suffix, ".sha256");
  EXPECT_EQ(std::string(ssh_confirm_primary_text(*page, ui::Language::Spanish)), "Reemplazar");
  EXPECT_EQ(std::string(ssh_confirm_main_text(*page, ui::Language::English)),
            "This image and its recognized companion files already exist. Replace them after the new capture "
            "completes? Existing files are retained in a recovery folder.");
  // Cancel drops the consent: nothing is replaced and no folder is made.
  ssh_confirm_cancel(*page);
  EXPECT_FALSE(page->start_confirmation_requested);
  EXPECT_FALSE(page->start.prepared_consent);
  EXPECT_EQ(std::string(ssh_confirm_primary_text(*page, ui::Language::English)), "Start");
  EXPECT_TRUE(replace_folders().empty());
  // Start again and Replace: the job carries a plan whose folders exist.
  ssh_start_clicked(*page);
  ssh_confirm_accept(*page);
  drain(*page);
  ASSERT_EQ(runner.count(), 1u);
  auto* image = std::get_if<transfer::ImageDestination>(&runner.seen[0].config.destination);
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->replacement_plan);
  // The folders are made by the page before the runner starts, so the runner receives a plan it
  // can use at once.
  EXPECT_TRUE(fs::is_directory(image->replacement_plan->stage_dir));
  EXPECT_EQ(replace_folders().size(), 2u);
  // Accepting uses the consent up; it cannot serve a second start.
  EXPECT_FALSE(page->start.prepared_consent);
  // A linked member refuses the Start click with the consent's reason.
  fs::remove(imaging::image_set_member_path(image_target(), ".sha256"));
  fs::create_symlink("/etc/hostname", imaging::image_set_member_path(image_target(), ".seek"));
  ssh_start_clicked(*page);
  EXPECT_FALSE(page->start_confirmation_requested);
  EXPECT_EQ(page->notice, "existing image set contains symlink or non-file");
}

// The slot holds one worker at a time. Everything that would start another is tried while it is
// taken, and none of it may change the files, the consent or the worker.
TEST_F(SshPageStart, AnOccupiedSlotAllocatesNothingAndDisplacesNothing) {
  connected({remote_disk("/dev/sdb", true)});
  image_destination();
  std::ofstream(image_target()) << "old image";
  // An existing image makes the click prepare a consent, so a start that went too far would leave
  // replacement folders behind.
  ssh_start_clicked(*page);
  ASSERT_TRUE(page->start.prepared_consent);
  Latch hold;
  occupy(hold);
  // The flag's address identifies the worker: if a start had displaced it, the slot would hold
  // another flag.
  const ssh::CancelFlag held = page->worker->cancel;
  EXPECT_FALSE(ssh_confirm_primary_enabled(*page));
  ssh_confirm_accept(*page);
  EXPECT_TRUE(page->start_confirmation_requested);  // the window stays; its button is off
  // Goes straight to the start, past the disabled button, to show that the start itself checks the
  // slot too.
  ssh_transfer_start(*page, std::nullopt);
  EXPECT_TRUE(replace_folders().empty());
  // The consent survives the refused start, so the open confirmation can still be accepted once
  // the slot is free.
  EXPECT_TRUE(page->start.prepared_consent);
  EXPECT_FALSE(page->transfer_view);
  ssh_local_inventory_start(*page);
  ssh_local_inventory_auto_start(*page);
  ASSERT_TRUE(page->worker);
  EXPECT_EQ(page->worker->cancel, held);
  // An automatic start that found the slot taken must not count as done, or the first inventory
  // would never run.
  EXPECT_FALSE(page->start.local_inventory_started);
  hold.release();
  drain(*page);
  EXPECT_EQ(runner.count(), 0u);
  EXPECT_TRUE(replace_folders().empty());
}

TEST_F(SshPageStart, AMissingExecutableFolderCleansThePlansStaging) {
  // The folder lookup fails once the replacement folders exist, as if the
  // executable went away between the plan and the run; with a transaction
  // record in the backup folder the cleanup refuses too and keeps both.
  struct Case {
    bool transaction;
    std::size_t folders_left;
    std::string notice;
  } cases[] = {
      {false, 0, "executable has no parent directory ([redacted])"},
      {true, 2,
       "executable has no parent directory ([redacted]); replacement staging cleanup also failed: replacement "
       "transaction exists; backup retained for recovery"},
  };
  const fs::path images = image_target().parent_path();
  const fs::path root = world.dir.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transaction);
    // Each case begins with an empty folder, so folders kept by an earlier case are not counted.
    fs::remove_all(images);
    fs::create_directories(images);
    SshPageServices s = world.services();
    const bool transaction = c.transaction;
    // The lookup works until a replacement folder exists and fails from then on, which places the
    // failure exactly between the plan and the run.
    s.executable_directory = [images, root, transaction]() -> Result<fs::path> {
      std::error_code ec;
      bool planned = false;
      for (const auto& e : fs::directory_iterator(images, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(".morva-replace-")) continue;
        planned = true;
        // Only the second case writes the record, and only into the backup folder, which the
        // cleanup takes as a sign that there may be something to recover.
        if (transaction && name.ends_with(".backup")) std::ofstream(e.path() / "transaction.txt") << "commit\n";
      }
      // The error quotes the form's password, so the expected notice also proves that this path is
      // redacted.
      if (planned) return fail(ErrorKind::NotFound, "executable has no parent directory (pw-secret)");
      return root;
    };
    make_page(std::move(s));
    connected({remote_disk("/dev/sdb", true)});
    image_destination();
    // Without an old image no consent would be prepared, and no folders would be made.
    std::ofstream(image_target()) << "old image";
    ssh_start_clicked(*page);
    ASSERT_TRUE(page->start.prepared_consent);
    ssh_confirm_accept(*page);
    // A successful cleanup leaves 0 folders. When it refuses because of the record, both the stage
    // and the backup stay.
    EXPECT_EQ(replace_folders().size(), c.folders_left);
    EXPECT_EQ(page->notice, c.notice);
    EXPECT_FALSE(page->worker);
    EXPECT_FALSE(page->transfer_view);
    EXPECT_FALSE(page->start.prepared_consent);
    // The old image is still in its place in both cases, since the runner that would replace it
    // never ran.
    EXPECT_TRUE(fs::exists(image_target()));
    EXPECT_EQ(runner.count(), 0u);
  }
}

// An entry for the saved list. Without a configuration it carries only a name and a problem text,
// and such an entry cannot be resumed.
transfer::PendingTransfer saved_entry(const std::string& id, bool with_config) {
  transfer::PendingTransfer row;
  row.name = id;
  if (!with_config) {
    row.problem = "job.json is unreadable";
    return row;
  }
  transfer::SshJobConfig c;
  c.id = id;
  c.endpoint.host = "saved.example";
  c.endpoint.port = 2200;
  c.endpoint.username = "bob";
  c.endpoint.auth = ssh::PrivateKeyAuth{"/home/bob/.ssh/id_ed25519"};
  c.endpoint.cipher = ssh::SshCipherPreference::ChaCha20Poly1305;
  c.endpoint.ignore_host_key_verification = true;
  c.helper_binary = "/opt/saved-helper";
  c.source = remote_disk("/dev/sdb", true);
  c.destination = transfer::ImageDestination{"/srv/img.dd.lz4", imaging::ImageFormat::Lz4, std::nullopt};
  row.config = c;
  imaging::TransferJournal journal;
  // 2 MiB committed and 12 seconds of active time: the baseline from which a resumed transfer goes
  // on counting.
  journal.committed_source_bytes = 2u << 20;
  journal.active_elapsed_millis = 12000;
  row.journal = journal;
  return row;
}

TEST_F(SshPageStart, AResumeWhileDisconnectedFillsTheFormOnceAndShowsThePreflight) {
  const std::string id(32, 'a');
  page->saved_transfers = {saved_entry(id, true), saved_entry(std::string(32, 'b'), false)};
  page->connection_error = "old failure";
  // While the slot is occupied a Resume does nothing at all.
  Latch hold;
  occupy(hold);
  ssh_transfer_start(*page, id);
  EXPECT_EQ(page->form.host, "server.example");
  EXPECT_FALSE(page->notice);
  EXPECT_FALSE(page->start.form_filled_from);
  hold.release();
  drain(*page);
  ssh_transfer_start(*page, id);
  EXPECT_EQ(page->form.host, "saved.example");
  // The saved port is a number and the form's is text, so 2200 turns into "2200".
  EXPECT_EQ(page->form.port, "2200");
  EXPECT_EQ(page->form.username, "bob");
  // The saved job used a private key, so the form switches to its key choice and takes over the
  // path.
  EXPECT_EQ(page->form.auth_kind, 1);
  EXPECT_EQ(page->form.key_path, "/home/bob/.ssh/id_ed25519");
  EXPECT_EQ(page->form.helper_path_text, "/opt/saved-helper");
  EXPECT_EQ(page->form.cipher, ssh::SshCipherPreference::ChaCha20Poly1305);
  EXPECT_TRUE(page->form.ignore_host_key);
  EXPECT_FALSE(page->connection_error);
  EXPECT_EQ(page->notice, kResumePreflight);
  EXPECT_FALSE(page->transfer_view);
  EXPECT_FALSE(page->worker);
  // The user edits the address; a second Resume keeps the edit.
  page->form.host = "edited.example";
  page->connection_error = "another failure";
  page->notice.reset();
  ssh_transfer_start(*page, id);
  EXPECT_EQ(page->form.host, "edited.example");
  EXPECT_FALSE(page->connection_error);
  EXPECT_EQ(page->notice, kResumePreflight);
  // An entry without a saved configuration, and a new transfer, just ask to connect.
  ssh_transfer_start(*page, std::string(32, 'b'));
  EXPECT_EQ(page->notice, kConnectFirst);
  ssh_transfer_start(*page, std::nullopt);
  EXPECT_EQ(page->notice, kConnectFirst);
  EXPECT_EQ(runner.count(), 0u);
}

TEST_F(SshPageStart, AConnectedResumeRunsTheSavedJobFromItsBaseline) {
  connected({remote_disk("/dev/sdb", true)});
  const std::string id(32, 'c');
  page->saved_transfers = {saved_entry(id, true), saved_entry(std::string(32, 'd'), false)};
  // When connected, an entry without a configuration gets its own notice, not the request to
  // connect, and still starts nothing.
  ssh_transfer_start(*page, std::string(32, 'd'));
  EXPECT_EQ(page->notice, kSavedConfigUnavailable);
  EXPECT_FALSE(page->worker);
  // Copied before the start, so the comparison at the end does not depend on what happens to the
  // list meanwhile.
  const transfer::SshJobConfig saved = *page->saved_transfers[0].config;
  // Holds the runner so that the slot can be examined while the transfer is still running.
  runner.latched = true;
  ssh_transfer_start(*page, id);
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::Transfer));
  // The worker starts from the journal, 2097152 bytes and 12 s, not from zero.
  EXPECT_EQ(page->worker->value, 2u << 20);
  EXPECT_EQ(page->worker->elapsed, std::chrono::milliseconds(12000));
  EXPECT_TRUE(page->transfer_view);
  runner.latch.release();
  drain(*page);
  ASSERT_EQ(runner.count(), 1u);
  EXPECT_EQ(runner.seen[0].resume_id, id);
  // A resume runs the saved job and not one built from the current form and settings.
  EXPECT_TRUE(ssh_job_config_equal(runner.seen[0].config, saved));
  // The runner's resume stage reached the page through the stage sender.
  bool logged = false;
  for (const auto& e : entries(*page)) logged = logged || e.category == "Resuming transfer";
  EXPECT_TRUE(logged);
}

TEST_F(SshPageStart, CancelAndDiscardSetsBothFlagsOnce) {
  connected({remote_disk("/dev/sdb", true)});
  image_destination();
  // With no transfer running there is nothing to discard.
  EXPECT_FALSE(ssh_cancel_discard_allowed(*page));
  // The runner is held so that both flags are set before it reads them.
  runner.latched = true;
  ssh_start_clicked(*page);
  ssh_confirm_accept(*page);
  ASSERT_TRUE(ssh_cancel_discard_allowed(*page));
  ssh_cancel_discard(*page);
  EXPECT_TRUE(page->start.discard->load());
  EXPECT_TRUE(page->worker->cancel->load());
  // With the discard already requested the button goes off, so it cannot be requested twice.
  EXPECT_FALSE(ssh_cancel_discard_allowed(*page));
  runner.latch.release();
  drain(*page);
  // The fake read the flag after the latch was released, so this shows that the cancel reached the
  // job's own copy of it.
  EXPECT_TRUE(runner.cancelled_seen.load());
  // An image job's discard deletes its partial image; no disk was written.
  EXPECT_EQ(page->notice, "Transfer cancelled and discarded. The partial image and its checkpoint were deleted.");
  // The next start clears the flag again.
  runner.latched = false;
  ssh_start_clicked(*page);
  ssh_confirm_accept(*page);
  // A flag left set would make this new transfer end as discarded.
  EXPECT_FALSE(page->start.discard->load());
  drain(*page);
}

TEST_F(SshPageStart, ConfirmationTextsAndSlowDriveLines) {
  const auto en = ui::Language::English;
  const auto es = ui::Language::Spanish;
  page->image_mode = false;
  EXPECT_EQ(std::string(ssh_confirm_main_text(*page, en)),
            "The selected local disk will be overwritten. Confirm the remote source and local target before "
            "continuing.");
  EXPECT_EQ(std::string(ssh_confirm_main_text(*page, es)),
            "Se sobrescribirá el disco local seleccionado. Confirme la fuente remota y el destino local antes de "
            "continuar.");
  page->image_mode = true;
  EXPECT_EQ(std::string(ssh_confirm_main_text(*page, en)),
            "Confirm the remote source and new output path before continuing.");
  EXPECT_EQ(std::string(ssh_confirm_primary_text(*page, es)), "Iniciar");

  // The limit is USB at 480000 kbps or less: 480000 gives a line and 480001 does not. A speed
  // known only as a lower bound gives none, nor does SATA at 100000. For an image only the remote
  // source can be listed.
  struct Case {
    std::optional<ConnectionInfo> remote, local;
    bool image;
    std::vector<std::string> prefixes;
  } cases[] = {
      {usb_at(480000),
       usb_at(480000),
       false,
       {"Remote source: /dev/sdc \u00b7 USB \u00b7 480 Mbps",
        "Local destination: /dev/sdx \u00b7 USB \u00b7 480 Mbps"}},
      {usb_at(480000), usb_at(480000), true, {"Remote source: /dev/sdc \u00b7 USB \u00b7 480 Mbps"}},
      {usb_at(480001), usb_at(12000), false, {"Local destination: /dev/sdx \u00b7 USB \u00b7 12 Mbps"}},
      {usb_at(480000, true), std::nullopt, false, {}},
      {ConnectionInfo{ConnectionBus::Sata, 100000, false, {}, {}, {}}, usb_at(5000000), false, {}},
  };
  for (const Case& c : cases) {
    RemoteDisk r = remote_disk("/dev/sdc", true);
    r.connection = c.remote;
    page->remote_disks = {r};
    page->remote_selection = 0;
    // The local disk stays selected in the image case too, so its missing line is due to the mode.
    page->local_disks = {eligible_disk("S", "/dev/sdx", c.local)};
    page->local_selection = 0;
    page->image_mode = c.image;
    const auto lines = ssh_confirm_slow_drive_lines(*page);
    // A fatal check, because the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), c.prefixes.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.prefixes[i])) << lines[i];
  }
}

TEST_F(SshPageStart, TheFirstInventoryWaitsForDiscoveryAndAFreeSlot) {
  // Counted on the worker's thread and read after a drain, when that worker has finished.
  int inventories = 0;
  world.context.services.inventory = [&inventories]() -> page_parts::InventoryResult {
    ++inventories;
    return page_parts::InventoryReport{{}, {}};
  };
  page->image_mode = false;
  ssh_local_inventory_auto_start(*page);  // no discovery yet
  EXPECT_FALSE(page->worker);
  connected({remote_disk("/dev/sdb", true)});
  Latch hold;
  occupy(hold);
  // Refused because the slot is taken. The mark stays unset, so the same call succeeds once the
  // slot is free.
  ssh_local_inventory_auto_start(*page);
  EXPECT_FALSE(page->start.local_inventory_started);
  hold.release();
  drain(*page);
  ssh_local_inventory_auto_start(*page);
  EXPECT_TRUE(page->start.local_inventory_started);
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::DiskRefresh));
  drain(*page);
  // The first inventory runs once only; this later call finds it done and leaves the slot empty.
  ssh_local_inventory_auto_start(*page);
  EXPECT_FALSE(page->worker);
  EXPECT_EQ(inventories, 1);
  // A cancel before the worker runs answers "cancelled".
  world.context.services.spawn = [](const std::string& name, std::function<void()> body) {
    return page_parts::default_thread_spawner()(name, [body = std::move(body)] {
      std::this_thread::sleep_for(20ms);
      body();
    });
  };
  page->inventory_access_denied = true;
  ssh_local_inventory_start(*page);
  // A new inventory clears the earlier access-denied state at its start, not at its result.
  EXPECT_FALSE(page->inventory_access_denied);
  ssh_cancel_pending_operations(*page);
  drain(*page);
  EXPECT_EQ(page->notice, "cancelled");
  // The count has not moved, so the cancelled worker ended without reading the disks.
  EXPECT_EQ(inventories, 1);
}

TEST_F(SshPageStart, TheHandoffRestoreFillsTheFormWithoutSecretsAndReselectsTheHintedDisk) {
  const LocalDisk hinted = eligible_disk("HINTED", "/dev/sdy", usb_at(5000000));
  world.context.services.inventory = [hinted]() -> page_parts::InventoryResult {
    // The hinted disk is listed second, so picking it needs a real match; a default to the first
    // entry would give 0.
    return page_parts::InventoryReport{{eligible_disk("OTHER", "/dev/sdx", usb_at(5000000)), hinted}, {}};
  };
  // The fixture has already filled the form with credentials. It is emptied so that the checks for
  // empty secrets below say something about the restore.
  page->form = ConnectionForm{};
  elevation::ElevationRequest request;
  request.operation = elevation::ElevationOperation::RemoteToDisk;
  request.destination_disk = elevation::disk_selection_hint_from_disk(hinted);
  elevation::ElevationSetup setup;
  setup.show_all_destination_disks = true;
  setup.repair_gpt = false;
  setup.image_format = elevation::HandoffImageFormat::Lz4;
  setup.destination_usb_transport_preference = elevation::HandoffUsbPreference::ForceBulk;
  setup.source_usb_transport_preference = elevation::HandoffUsbPreference::ForceBulk;
  // The hint consists of host, port and user name, so the restored form has no source for a
  // password or a key.
  setup.remote_endpoint = elevation::RemoteEndpointHint{"backup.lan", 2222, "root"};
  request.setup = setup;
  const auto plan = elevation::handoff_restore_plan(request, ui::Language::English);
  // The restore also starts the local inventory by itself, because the hinted disk can be selected
  // only from a fresh list.
  ssh_page_restore_handoff(*page, plan);
  EXPECT_EQ(page->form.host, "backup.lan");
  EXPECT_EQ(page->form.port, "2222");
  EXPECT_EQ(page->form.username, "root");
  EXPECT_TRUE(page->form.password.empty());
  EXPECT_TRUE(page->form.key_path.empty());
  EXPECT_TRUE(page->form.passphrase.empty());
  EXPECT_FALSE(page->image_mode);
  const auto& s = page->settings;
  EXPECT_TRUE(page->destination.show_all);
  EXPECT_FALSE(s.repair_gpt);
  EXPECT_EQ(page->destination.image_format, imaging::ImageFormat::Lz4);
  EXPECT_EQ(s.source_usb_transport, imaging::UsbTransportPreference::ForceBulk);
  EXPECT_EQ(s.destination_usb_transport, imaging::UsbTransportPreference::ForceBulk);
  EXPECT_EQ(page->notice,
            "Setup restored. Re-enter SSH connection details, refresh disks, and review before starting.");
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::DiskRefresh));
  // Marked as started so that the automatic first inventory does not run a second time.
  EXPECT_TRUE(page->start.local_inventory_started);
  drain(*page);
  ASSERT_EQ(page->local_disks.size(), 2u);
  // The hint matched the second disk, so the destination is not reported as changed and the
  // pending hint is used up.
  EXPECT_EQ(page->local_selection, 1u);
  EXPECT_FALSE(page->saved_destination_changed);
  EXPECT_FALSE(page->pending_destination_hint);
}

TEST_F(SshPageStart, TheShellFaceHoldsProgressUntilBackOrNewTransfer) {
  page->image_mode = true;
  page->transfer_view = true;
  page->show_pending = true;
  page->notice = "Transfer stopped: x";
  page->transfer_needs_elevation = true;
  // A consent left over from an earlier click, which must not survive the way back to the setup.
  page->start.prepared_consent = imaging::ReplacementConsent{};
  EXPECT_TRUE(ssh_page_holds_progress(*page));
  EXPECT_EQ(ssh_page_operation(*page), ui::OperationKind::RemoteDiskToLocalImage);
  // Back leaves the progress view and closes the pending list, but keeps the notice so that the
  // user can still read how the transfer ended.
  ssh_page_back_to_setup(*page);
  EXPECT_FALSE(ssh_page_holds_progress(*page));
  EXPECT_FALSE(page->show_pending);
  EXPECT_FALSE(page->start.prepared_consent);
  EXPECT_EQ(page->notice, "Transfer stopped: x");  // Back keeps the notice
  page->transfer_view = true;
  page->progress = TransferProgressSample{};
  // Unlike Back, this also clears the notice, the progress and the request for elevation, so
  // nothing of the last transfer is shown in the next one.
  ssh_page_new_transfer(*page);
  EXPECT_FALSE(page->transfer_view);
  EXPECT_FALSE(page->notice);
  EXPECT_FALSE(page->progress);
  EXPECT_FALSE(page->transfer_needs_elevation);
  page->image_mode = false;
  // The operation follows from the image mode alone; no disk or path has been chosen in this test.
  EXPECT_EQ(ssh_page_operation(*page), ui::OperationKind::RemoteDiskToLocalDisk);
}

}  // namespace
}  // namespace morva::ssh_page::test
