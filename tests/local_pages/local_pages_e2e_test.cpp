// labels: e2e root gui
// environment: ASAN_OPTIONS=detect_leaks=0
// The three local operations and the image re-check from the window, end to
// end: the real App with the real inventory, destination preparation and
// imaging engine, on loop devices presented as SATA disks in a private mount
// namespace. The window's frames are driven by simulated mouse input (clicks
// by widget id) in an OpenGL context on Xvfb, so the views can be saved as
// PNG screenshots for a person to look at. The standard tools are the
// oracles: zstd -d, cmp and sgdisk -v.
#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_ui.hpp"
#include "support/driven_window.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_job_start.hpp"
#include "window/event_log.hpp"
#include "disk/destination_offline.hpp"
#include "core/sha256.hpp"
#include "disk/windows_storage.hpp"
#include "platform/platform_roots.hpp"
#include "support/fixtures.hpp"
#include "support/headless_ui.hpp"
#include "support/gl_leak_options.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned long long kMiB = 1ull << 20;
// With the layout make_source writes, partition 1 ends at 33 MiB and partition 2 at 53 MiB, so 11
// MiB of the 64 stay free behind the last partition and a copy can be shorter than the disk.
constexpr unsigned long long kDiskBytes = 64 * kMiB;
using test::DrivenWindow;

// Whether a drawn text holds both `a` and `b` (a summary row names one disk).
bool drawn_row_with(const ui::FrameRecord& record, std::string_view a, std::string_view b) {
  // Each drawn text is searched on its own, so a label in one row and a serial in another do not
  // count as a match.
  for (const auto& t : record.texts())
    if (t.find(a) != std::string::npos && t.find(b) != std::string::npos) return true;
  return false;
}

bool has_entry(const App& app, std::string_view message) {
  for (const auto& e : page_parts::event_log_snapshot(app.window.event_log))
    if (e.message == message) return true;
  return false;
}

// The log keeps the entries of earlier operations, and the restore and the clone log the same
// message. confirm_and_finish therefore compares this count before and after a job instead of
// looking for the message alone.
std::size_t count_entries(const App& app, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : page_parts::event_log_snapshot(app.window.event_log)) n += e.message == message;
  return n;
}

// The names of the threads the window started.
struct ThreadNames {
  // Guards `names`, which the wrapped spawn appends to while the test counts.
  std::mutex mutex;
  std::vector<std::string> names;
  // Counts how often a thread of this name was started, not how many run now: names are never
  // removed. Tests compare it with an earlier value or with the running total.
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

// Hashes the first `length` bytes as head prints them. If head fails, the expectation records it
// and the digest is that of whatever was printed, so the caller goes on.
std::string sha256_of_range(const std::string& path, unsigned long long length) {
  auto r = morva::test::run_child({"head", "-c", std::to_string(length), path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return sha256_hex_of_text(r.out);
}

// cmp of bytes [from, to) of two files or devices.
bool same_bytes(const std::string& a, const std::string& b, unsigned long long from, unsigned long long to) {
  // -i skips `from` bytes in both inputs and -n limits the count: from 1024 to N compares N - 1024
  // bytes starting at offset 1024. `to` must not be below `from`, because the unsigned difference
  // would wrap.
  auto r = morva::test::run_child({"cmp", "-i", std::to_string(from), "-n", std::to_string(to - from), a, b});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.exit_code == 0;
}

// The helpers use ASSERT macros, which return only from the helper itself. A caller has to test
// HasFatalFailure() after each one, or it would carry on with a window or disk in the wrong state.
class LocalPagesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_ROOT();
    // A skip here keeps the test body from running, but gtest still calls TearDown, so the
    // display's stop() is also reached when the display was never started.
    for (const char* tool :
         {"Xvfb", "sgdisk", "mkfs.ext4", "mkfs.vfat", "mcopy", "zstd", "cmp", "e2fsck", "fsck.fat", "sha256sum"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    // Overwrites a DISPLAY that is already set, so that the window opens on the virtual display
    // and not on a desktop. It has to happen before DrivenWindow::open.
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    fs::create_directories(DrivenWindow::shots_folder());
    // The folder the save dialog's answer points into; it has to exist before the image job writes
    // there.
    fs::create_directories(dir_ / "images");
    std::printf("screenshots: %s\n", DrivenWindow::shots_folder().c_str());
  }

  void TearDown() override {
    xvfb_.stop();
  }

  // Disk A: GPT with an ext4 and a FAT partition holding a few files.
  void make_source(const fs::path& file) {
    morva::test::make_sparse_file(file, kDiskBytes);
    // Partition 1 starts at sector 2048, which is 1 MiB with 512-byte sectors, and ends at 33 MiB.
    // Start 0 lets sgdisk choose the start of the largest free block, here 33 MiB, so partition 2
    // ends at 53 MiB. The loop offsets below and in filesystems_check repeat these numbers and
    // must change with them.
    ASSERT_TRUE(morva::test::sgdisk_run(file, {"-o", "-n", "1:2048:+32M", "-t", "1:8300", "-c", "1:linux", "-n",
                                        "2:0:+20M", "-t", "2:0700", "-c", "2:data"}));
    // mkfs.ext4 -d copies this tree into the new filesystem, so the partition gets its files
    // without being mounted.
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "etc");
    morva::test::write_file(tree / "etc" / "hostname", "morva-e2e\n");
    morva::test::write_file(tree / "random.bin", morva::test::random_bytes(3 * kMiB, 11));
    {
      morva::test::LoopOptions o;
      // Offset and size limit show mkfs partition 1 alone, from 1 MiB to 33 MiB, so it cannot
      // write over the table or the second partition.
      o.offset = kMiB;
      o.size_limit = 32 * kMiB;
      std::string why;
      auto part = morva::test::LoopDevice::attach(file, o, &why);
      ASSERT_TRUE(part) << why;
      ASSERT_TRUE(morva::test::mkfs("ext4", part->device(), {"-d", tree.string()}));
    }
    morva::test::write_file(dir_ / "notes.txt", "a file on the FAT partition\n");
    morva::test::write_file(dir_ / "blob.bin", morva::test::random_bytes(2 * kMiB, 12));
    {
      morva::test::LoopOptions o;
      // 1 MiB of lead plus the 32 MiB of partition 1 gives 33 MiB, where partition 2 starts.
      o.offset = 33 * kMiB;
      o.size_limit = 20 * kMiB;
      std::string why;
      auto part = morva::test::LoopDevice::attach(file, o, &why);
      ASSERT_TRUE(part) << why;
      ASSERT_TRUE(morva::test::mkfs("vfat", part->device()));
      // mcopy writes straight into the filesystem on the device named by -i, again without a
      // mount; "::/" is that filesystem's root folder.
      ASSERT_TRUE(morva::test::run_ok({"mcopy", "-i", part->device(), (dir_ / "notes.txt").string(),
                                (dir_ / "blob.bin").string(), "::/"}));
    }
  }

  page_parts::AppServices services() {
    page_parts::AppServices s = default_app_services();
    // Disk changes are seen through the refresh button, not device events:
    // the test's own loop devices come and go around it.
    s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
    // Every lookup through this service finds nothing, so the variables of the machine running the
    // test do not reach the pages this way.
    s.environment = [](const char*) -> const char* { return nullptr; };
    s.clipboard_set_text = [](const std::string&) {};
    // The original spawn is copied out before the member is replaced; the wrapper needs it to
    // start the real thread. The wrapper also holds its own share of the name list, so the list
    // lives as long as the service does.
    auto base = s.spawn;
    s.spawn = [names = threads_, base](const std::string& name, std::function<void()> body) {
      {
        // The lock ends with this block, before the thread is started, so a body that spawns
        // another thread at once does not wait on a mutex held here.
        std::lock_guard lock(names->mutex);
        names->names.push_back(name);
      }
      return base(name, std::move(body));
    };
    // The save dialog answers with the image name the user would type.
    s.save_dialog = [this](const page_parts::SaveDialogRequest& r) -> std::optional<fs::path> {
      // The requested filter shows that the page asked for a Zstandard name. The answer has no
      // extension on purpose: the page has to turn "disk A" into "disk A.dd.zstd", which the test
      // checks after the click.
      EXPECT_EQ(r.filter_pattern, "zstd");
      return dir_ / "images" / "disk A";
    };
    return s;
  }

  // The result is a position in the inventory the page holds now, and the list's entries are named
  // by it. It has to be looked up again after each new inventory, since loop devices may come and
  // go.
  std::optional<std::size_t> disk_index(const App& app, const std::string& serial) {
    for (std::size_t i = 0; i < app.local.local_disks.size(); ++i)
      if (app.local.local_disks[i].serial == serial) return i;
    ADD_FAILURE() << "disk " << serial << " is not in the inventory";
    return std::nullopt;
  }

  // Whether the destination preparation would have to take the disk offline.
  bool needs_offline(const std::string& serial) {
    // Reads a new inventory instead of the page's list, so the answer reflects the disk's state at
    // this moment. A false result can also mean that the inventory or the assessment failed, but
    // then a test failure is recorded as well.
    auto disks = disk::windows_disk_inventory();
    EXPECT_TRUE(disks) << disks.error().message();
    if (!disks) return false;
    for (const auto& d : *disks) {
      if (d.serial != serial) continue;
      auto assessment = disk::windows_destination_assess(d);
      EXPECT_TRUE(assessment) << assessment.error().message();
      return assessment && assessment->needs_offline;
    }
    ADD_FAILURE() << "no disk " << serial;
    return false;
  }

  // e2fsck and fsck.fat find the written copy's filesystems clean.
  void filesystems_check(const fs::path& disk) {
    // The same two ranges make_source formatted, looked for in the destination's backing file: 1
    // to 33 MiB for ext4 and 33 to 53 MiB for FAT.
    for (const auto& [offset, size, tool] :
         {std::tuple{kMiB, 32 * kMiB, "e2fsck"}, std::tuple{33 * kMiB, 20 * kMiB, "fsck.fat"}}) {
      morva::test::LoopOptions o;
      o.offset = offset;
      o.size_limit = size;
      // Read-only, so that checking cannot alter the copy under test.
      o.read_only = true;
      std::string why;
      auto part = morva::test::LoopDevice::attach(disk, o, &why);
      ASSERT_TRUE(part) << why;
      // -f makes e2fsck examine the filesystem even when it is marked as in order, and -n makes
      // either tool report problems without repairing them.
      auto r = morva::test::run_child({tool, std::string(tool) == "e2fsck" ? "-fn" : "-n", part->device()});
      EXPECT_EQ(r.exit_code, 0) << tool << " on " << disk << ": " << r.out << r.err;
    }
  }

  // From any step: the operation card, then its Setup step with a fresh inventory.
  void enter(DrivenWindow& w, App& app, ui::OperationKind kind) {
    // Progress and Setup each have their own way back to the operation cards. At the Operation
    // step neither click is needed.
    if (app.window.step == ui::WizardStep::Progress) {
      ASSERT_TRUE(w.click(app, "progress-new"));
    } else if (app.window.step == ui::WizardStep::Setup) {
      ASSERT_TRUE(w.click(app, "step-operation"));
    }
    ASSERT_EQ(app.window.step, ui::WizardStep::Operation);
    w.frames(app, 2);
    // Card ids end in the numeric value of the operation kind, so they follow the order of the
    // enum.
    ASSERT_TRUE(w.click(app, "card-" + std::to_string(static_cast<int>(kind))));
    ASSERT_TRUE(w.click(app, "next-setup"));
    ASSERT_EQ(app.window.step, ui::WizardStep::Setup);
    // Entering Setup starts an inventory worker. Reading the disk list before it ends could give
    // the positions of an older inventory.
    ASSERT_TRUE(w.until(app, [&] { return !app.local.local_inventory_worker.running(); }));
    ASSERT_FALSE(app.local.local_inventory_error) << *app.local.local_inventory_error;
    w.frames(app, 2);
  }

  // Chooses the disk from the list, after turning its "Show all disks" on.
  void choose_disk(DrivenWindow& w, App& app, const std::string& list, const std::string& serial) {
    auto index = disk_index(app, serial);
    ASSERT_TRUE(index);
    const ui::DrawnItem* all = w.find(list + "-show-all");
    ASSERT_TRUE(all) << list;
    // The click toggles the option, and it may still be on from an earlier visit. Clicking it
    // regardless would then hide the disks again.
    if (!all->selected) {
      ASSERT_TRUE(w.click(app, list + "-show-all"));
    }
    // Opens the list; its entries can be looked up by id only once they are drawn.
    ASSERT_TRUE(w.click(app, list));
    const std::string entry = list + "-" + std::to_string(*index);
    ASSERT_TRUE(w.find(entry)) << "the list " << list << " does not offer " << serial;
    // An entry can be listed and still refuse to be chosen; its hover text then gives the reason
    // in the failure message.
    ASSERT_TRUE(w.find(entry)->enabled) << w.find(entry)->hover;
    ASSERT_TRUE(w.click(app, entry));
  }

  // Waits for the start button, clicks it and waits for the confirmation.
  void start_and_confirm_shown(DrivenWindow& w, App& app) {
    // The button may be missing from the latest frame or drawn disabled while the page still works
    // on its inputs, so both are tested in each round, for up to 60 s.
    ASSERT_TRUE(w.until(app, [&] { return w.find("start-operation") && w.find("start-operation")->enabled; }, 60s))
        << app.local.local_status_message.value_or("the start button stays disabled");
    ASSERT_TRUE(w.click(app, "start-operation"));
    ASSERT_TRUE(w.until(app, [&] { return w.find("local-confirmation") != nullptr; }, 10s))
        << app.local.local_status_message.value_or("no confirmation");
    w.frames(app, 3);  // the modal's backdrop fades in
  }

  // Answers Yes and waits for the job to complete with `completed_entry` in the log.
  void confirm_and_finish(DrivenWindow& w, App& app, const char* progress_shot, std::string_view completed_entry) {
    // Both counts are taken before the click. For the clone, the restore has already logged the
    // same message once, so the count has to go from 1 to 2.
    const std::size_t completed = count_entries(app, completed_entry);
    const std::size_t jobs = threads_->count("morva-image-job");
    ASSERT_TRUE(w.click(app, "confirm-yes"));
    if (progress_shot) {
      // The preparation can be over before this line is reached, or not be needed at all, so its
      // screenshot is taken only while it is active.
      if (local_pages::destination_preparation_active(app.local)) w.shoot(app, std::string(progress_shot) + "_preparation");
      // The progress view once the new job reported a phase (or ended already).
      w.until(
          app,
          [&] {
            // The thread count has to rise first: the job state may still be the end state of the
            // previous job, which would satisfy the last condition at once. The result of this
            // wait is ignored because it only times a screenshot; the wait below decides.
            return threads_->count("morva-image-job") > jobs &&
                   (local_pages::local_job_progress_snapshot(app.local).current_phase != imaging::kNoJobPhase ||
                    app.local.local_job.state != local_pages::LocalJobState::Running);
          },
          60s);
      w.shoot(app, progress_shot);
    }
    // A disk job starts only after the preparation, and until then the state may be Idle or left
    // from an earlier job. Both parts are needed to know that this operation has ended. A
    // preparation that fails without starting a first job leaves the state Idle and runs into the
    // time limit, with the status message as the explanation.
    ASSERT_TRUE(w.until(app, [&] {
      return !local_pages::destination_preparation_active(app.local) && app.local.local_job.state != local_pages::LocalJobState::Idle &&
             app.local.local_job.state != local_pages::LocalJobState::Running;
    })) << app.local.local_status_message.value_or("the job did not end");
    w.frames(app, 3);
    ASSERT_EQ(app.local.local_job.state, local_pages::LocalJobState::Completed)
        << app.local.local_job.failure_text.value_or(app.local.local_status_message.value_or(""));
    // Exactly one new entry: a job that logged its completion twice would fail here.
    EXPECT_EQ(count_entries(app, completed_entry), completed + 1);
    EXPECT_EQ(app.window.step, ui::WizardStep::Progress);
  }

  morva::test::TempDir dir_;
  morva::test::XvfbDisplay xvfb_;
  // Shared, because the spawn function handed to the App keeps a copy of the pointer.
  std::shared_ptr<ThreadNames> threads_ = std::make_shared<ThreadNames>();
};

// The steps build on each other in one window: the image made in step 1 is restored in step 2 and
// checked again in step 5, and its planned length is the yardstick for the restore and the clone.
// The thread counts are running totals over all steps.
TEST_F(LocalPagesEndToEnd, ImageRestoreCloneAndRecheckThroughThePages) {
  const fs::path file_a = dir_ / "a.img", file_b = dir_ / "b.img", file_c = dir_ / "c.img";
  make_source(file_a);
  if (HasFatalFailure()) return;
  morva::test::make_sparse_file(file_b, kDiskBytes);
  morva::test::make_sparse_file(file_c, kDiskBytes);
  // Random bytes where B's partition table will go, so B does not start out blank and the restore
  // has to replace old content.
  morva::test::write_file(dir_ / "b-head", morva::test::random_bytes(kMiB, 21));
  // conv=notrunc keeps the file at 64 MiB; without it dd would cut it down to the 1 MiB it writes.
  ASSERT_TRUE(morva::test::run_ok({"dd", "if=" + (dir_ / "b-head").string(), "of=" + file_b.string(), "conv=notrunc",
                            "status=none"}));
  // Indexes 0, 1 and 2 are A, B and C from here on. The devices are attached outside the namespace
  // run and outlive it.
  std::vector<morva::test::LoopDevice> loops;
  for (const auto& f : {file_a, file_b, file_c}) {
    std::string why;
    auto l = morva::test::LoopDevice::attach(f, {}, &why);
    ASSERT_TRUE(l) << why;
    loops.push_back(std::move(*l));
  }
  // The process id keeps these serials apart from those of another run on the same machine; the
  // helpers find disks by serial alone.
  const std::string tag = std::to_string(getpid());
  const std::string serial_a = "E2E-A-" + tag, serial_b = "E2E-B-" + tag, serial_c = "E2E-C-" + tag;
  const std::string dev_a = loops[0].device(), dev_b = loops[1].device(), dev_c = loops[2].device();
  const fs::path image = dir_ / "images" / "disk A.dd.zstd";

  const int status = morva::test::run_in_private_mounts([&] {
    std::string why;
    ASSERT_TRUE(morva::test::present_disks({{loops[0].name(), morva::test::PresentedBus::Sata, serial_a, "E2E Source"},
                                     {loops[1].name(), morva::test::PresentedBus::Sata, serial_b, "E2E Restore Target"},
                                     {loops[2].name(), morva::test::PresentedBus::Sata, serial_c, "E2E Clone Target"}},
                                    &why))
        << why;
    auto roots = platform::platform_roots();
    // Only the state folder moves into the temporary directory; the other roots keep their current
    // values. This is set before the App is created, so that it starts with the new folder.
    roots.state = (dir_ / "state").string();
    platform::set_platform_roots(roots);

    DrivenWindow w(780, 620);
    w.prefix = "local_e2e_";
    ASSERT_TRUE(w.open(&why)) << why;
    process_state_reset_for_test();
    auto app_holder = app_create_state(services());
    App& app = *app_holder;
    // The restore page's image chooser answers with the new image.
    app.window.services.open_file_dialog = [&](const platform::FileDialogOptions&) -> Result<std::optional<fs::path>> {
      return std::optional<fs::path>(image);
    };
    w.frames(app, 2);

    // 1. Disk A to a Zstandard image through the setup page and the confirmation.
    enter(w, app, ui::OperationKind::LocalDiskToLocalImage);
    if (HasFatalFailure()) return;
    choose_disk(w, app, "disk-to-image-source", serial_a);
    if (HasFatalFailure()) return;
    // The expected file name and the save dialog's filter both rest on this being the format the
    // setup page starts with.
    ASSERT_EQ(app.local.setup.image_format, page_parts::ImageFormat::Zstandard);
    ASSERT_TRUE(w.click(app, "save-image"));
    ASSERT_EQ(app.local.setup.image_path, image);
    w.frames(app, 2);
    w.shoot(app, "setup_disk_image");
    start_and_confirm_shown(w, app);
    if (HasFatalFailure()) return;
    EXPECT_EQ(w.find("local-confirmation")->text, "Confirm disk image creation");
    EXPECT_TRUE(w.record.has_text("New image path: " + image.string())) << "the summary names the image";
    EXPECT_TRUE(drawn_row_with(w.record, "Source: ", "Serial: " + serial_a));
    w.shoot(app, "confirmation_disk_image");
    confirm_and_finish(w, app, "progress_disk_image", "Operation completed.");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(w.record.has_text("Image created \u00b7 SHA-256 calculated over stored bytes"));
    w.shoot(app, "result_disk_image");
    ASSERT_TRUE(app.local.local_job.last_outcome && app.local.local_job.last_outcome->image);
    // Copied, because later jobs in this window replace the last outcome while the report is still
    // compared with.
    const imaging::ImageWriteReport made = *app.local.local_job.last_outcome->image;
    ASSERT_TRUE(made.boundary_summary);
    const unsigned long long planned = made.boundary_summary->copy_bytes;
    // 1 MiB before the first partition plus 32 and 20 MiB of partitions is 53 MiB, the end of the
    // last one. The upper bound is the disk's 64 MiB.
    EXPECT_GE(planned, 53 * kMiB) << "both partitions are inside the planned length";
    EXPECT_LE(planned, kDiskBytes);
    for (const char* suffix : {"", ".meta.ini", ".seek", ".sfdisk"})
      EXPECT_TRUE(fs::is_regular_file(image.string() + suffix)) << suffix;
    // The digest the result reports is that of the stored bytes.
    auto summed = morva::test::run_child({"sha256sum", image.string()});
    ASSERT_EQ(summed.exit_code, 0) << summed.err;
    ASSERT_TRUE(made.stored_sha256);
    // sha256sum prints 64 hex digits followed by the file name, so only the first 64 characters
    // are compared.
    EXPECT_EQ(summed.out.substr(0, 64), *made.stored_sha256);
    const fs::path decoded = dir_ / "decoded.img";
    ASSERT_TRUE(morva::test::run_ok({"zstd", "-q", "-d", "-f", image.string(), "-o", decoded.string()}));
    // The original size is that of the decoded image, including the backup table behind the
    // planned length, so it is not compared with `planned`.
    EXPECT_EQ(fs::file_size(decoded), made.original_size);
    // The image holds A's bytes up to the planned length; only its protective
    // MBR and primary GPT header describe the image's own, shorter disk, whose
    // backup table follows the planned length.
    EXPECT_TRUE(same_bytes(decoded.string(), dev_a, 1024, planned));
    auto verify_image = morva::test::run_child({"sgdisk", "-v", decoded.string()});
    EXPECT_NE(verify_image.out.find("No problems found"), std::string::npos) << verify_image.out << verify_image.err;
    EXPECT_EQ(threads_->count("morva-image-job"), 1u);

    // 2. The image onto disk B: the preparation takes B offline, then the restore writes it.
    enter(w, app, ui::OperationKind::LocalImageToLocalDisk);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(w.click(app, "choose-image"));
    ASSERT_EQ(app.local.pages.restore_image_path, image);
    w.frames(app, 2);
    EXPECT_TRUE(w.record.has_text("Metadata and checksum file found."));
    EXPECT_TRUE(w.record.has_text("Partition table reference found."));
    choose_disk(w, app, "image-to-disk-destination", serial_b);
    if (HasFatalFailure()) return;
    w.frames(app, 2);
    w.shoot(app, "setup_restore");
    // Without this starting state, the later finding that B is offline would not show that the
    // preparation did it.
    EXPECT_TRUE(needs_offline(serial_b)) << "B starts online";
    start_and_confirm_shown(w, app);
    if (HasFatalFailure()) return;
    EXPECT_EQ(w.find("local-confirmation")->text, "Confirm image restore");
    EXPECT_TRUE(w.record.has_text("Image: " + image.string()));
    EXPECT_TRUE(drawn_row_with(w.record, "Destination: ", "Serial: " + serial_b));
    w.shoot(app, "confirmation_restore");
    confirm_and_finish(w, app, "progress_restore", "Disk data operation completed.");
    if (HasFatalFailure()) return;
    w.shoot(app, "result_restore");
    EXPECT_EQ(threads_->count("windows-destination-assess"), 1u);
    EXPECT_EQ(threads_->count("windows-destination-offline"), 1u) << "B was taken offline before the restore";
    // Assessed again from a new inventory: the offline state has to outlast the job and not be
    // undone at its end.
    EXPECT_FALSE(needs_offline(serial_b)) << "B stays offline after the restore";
    ASSERT_TRUE(app.local.local_job.last_outcome && app.local.local_job.last_outcome->disk);
    const imaging::DiskWriteReport restored = *app.local.local_job.last_outcome->disk;
    EXPECT_TRUE(restored.complete);
    EXPECT_TRUE(restored.image_digest_verified);
    ASSERT_TRUE(restored.boundary_summary);
    EXPECT_EQ(restored.boundary_summary->copy_bytes, planned);
    EXPECT_TRUE(w.record.has_text("Disk restore complete \u00b7 image metadata verified"));
    // Compared from byte 0, unlike the decoded image: on a disk as large as A the restore has to
    // bring back A's own MBR and header, not the ones describing the shorter image.
    EXPECT_TRUE(same_bytes(dev_a, dev_b, 0, planned));
    auto verify_b = morva::test::run_child({"sgdisk", "-v", dev_b});
    EXPECT_EQ(verify_b.exit_code, 0) << verify_b.err;
    EXPECT_NE(verify_b.out.find("No problems found"), std::string::npos) << verify_b.out;
    filesystems_check(file_b);

    // 3. A second restore answered No writes nothing.
    const std::string b_head = sha256_of_range(dev_b, kMiB);
    const std::size_t jobs = threads_->count("morva-image-job");
    // Goes back to the setup of the same operation, where the chosen image is kept, instead of to
    // the operation cards.
    ASSERT_TRUE(w.click(app, "progress-back"));
    w.frames(app, 2);
    ASSERT_EQ(app.window.step, ui::WizardStep::Setup);
    // The list let go of B while the preparation held its lock; choose it again.
    if (!app.local.selected_restore_destination_disk) choose_disk(w, app, "image-to-disk-destination", serial_b);
    if (HasFatalFailure()) return;
    start_and_confirm_shown(w, app);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(w.click(app, "confirm-no"));
    w.frames(app, 2);
    EXPECT_FALSE(w.find("local-confirmation"));
    EXPECT_EQ(app.local.local_status_message, "Operation cancelled; no output was published.");
    EXPECT_EQ(threads_->count("morva-image-job"), jobs);
    // Still the one assessment from step 2: the preparation begins after Yes, so answering No
    // leaves the disk unassessed as well as unwritten.
    EXPECT_EQ(threads_->count("windows-destination-assess"), 1u);
    EXPECT_EQ(sha256_of_range(dev_b, kMiB), b_head);

    // 4. A clone of A to C.
    enter(w, app, ui::OperationKind::LocalDiskToLocalDisk);
    if (HasFatalFailure()) return;
    choose_disk(w, app, "disk-to-disk-source", serial_a);
    if (HasFatalFailure()) return;
    choose_disk(w, app, "disk-to-disk-destination", serial_c);
    if (HasFatalFailure()) return;
    w.frames(app, 2);
    w.shoot(app, "setup_clone");
    start_and_confirm_shown(w, app);
    if (HasFatalFailure()) return;
    EXPECT_EQ(w.find("local-confirmation")->text, "Confirm disk clone");
    EXPECT_TRUE(drawn_row_with(w.record, "Source: ", "Serial: " + serial_a));
    EXPECT_TRUE(drawn_row_with(w.record, "Destination: ", "Serial: " + serial_c));
    w.shoot(app, "confirmation_clone");
    // No progress screenshots for the clone; the null name also skips the wait for a first phase.
    confirm_and_finish(w, app, nullptr, "Disk data operation completed.");
    if (HasFatalFailure()) return;
    w.shoot(app, "result_clone");
    EXPECT_TRUE(w.record.has_text("Disk clone completed"));
    ASSERT_TRUE(app.local.local_job.last_outcome && app.local.local_job.last_outcome->disk);
    const imaging::DiskWriteReport cloned = *app.local.local_job.last_outcome->disk;
    ASSERT_TRUE(cloned.boundary_summary);
    EXPECT_EQ(cloned.boundary_summary->copy_bytes, planned);
    // C began as an empty sparse file, so equality up to the planned length means the clone wrote
    // A's table and data there.
    EXPECT_TRUE(same_bytes(dev_a, dev_c, 0, planned));
    filesystems_check(file_c);
    // A running total: one start for B in step 2 and one for C here.
    EXPECT_EQ(threads_->count("windows-destination-offline"), 2u) << "C was taken offline before the clone";

    // 5. The re-check of the image from the restore page.
    enter(w, app, ui::OperationKind::LocalImageToLocalDisk);
    if (HasFatalFailure()) return;
    // The page may still hold the image chosen in step 2; the chooser is used only if it does not.
    if (!app.local.pages.restore_image_path) {
      ASSERT_TRUE(w.click(app, "choose-image"));
    }
    ASSERT_TRUE(w.click(app, "recheck-image"));
    ASSERT_TRUE(w.until(app, [&] { return app.local.local_job.state != local_pages::LocalJobState::Running; }));
    w.frames(app, 3);
    ASSERT_EQ(app.local.local_job.state, local_pages::LocalJobState::Completed) << app.local.local_job.failure_text.value_or("");
    EXPECT_TRUE(w.record.has_text("Image verification passed"));
    // The clone before this also ended as Completed, so the re-check part of the outcome is what
    // ties the result to this job.
    ASSERT_TRUE(app.local.local_job.last_outcome && app.local.local_job.last_outcome->recheck);
    w.shoot(app, "result_recheck");
    EXPECT_TRUE(has_entry(app, "Operation completed."));
  });
  // Assertions inside the lambda end only the lambda, so the returned status is what carries its
  // failure out to this test.
  EXPECT_EQ(status, 0) << "the run inside the private mount namespace failed (see above)";
}

}  // namespace
}  // namespace morva::app
