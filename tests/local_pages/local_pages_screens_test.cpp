// labels: gui
// environment: ASAN_OPTIONS=detect_leaks=0
// The local pages drawn by the real window loop under Xvfb, saved as PNG
// screenshots under the build folder for a person to look at: the image
// setup page, the confirmation of a clone between slow USB disks, a running
// job's progress, and the result of a file image made by the engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "local_pages/confirm_dialogs.hpp"
#include "app/gui_loop.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_setup_start.hpp"
#include "app/app_fixture.hpp"
#include "support/gl_leak_options.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64ull << 30 makes each record a 64 GiB disk, and kbps becomes the link speed in its connection.
// Both disks of the fixture pass 480000, which is 480 Mbit/s, the USB 2.0 rate.
disk::LocalDisk usb_disk(std::string serial, std::string path, std::uint64_t kbps) {
  return morva::test::usb_disk_record(
      std::move(serial), std::move(path),
      {.model = "SanDisk Extreme",
       .size_bytes = 64ull << 30,
       .connection = ConnectionInfo{ConnectionBus::Usb, kbps, false, UsbTransport::BulkOnly, 0x0781, 0x5583}});
}

class LocalScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body out, but googletest still calls TearDown, so xvfb_.stop()
    // also runs on a display that was not started.
    for (const char* tool : {"Xvfb", "import"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    // An empty string from start() counts as failure. The assertion ends SetUp, and googletest
    // then leaves out the body.
    ASSERT_FALSE(xvfb_.start().empty());
    display_ = xvfb_.display();
    // The real window finds its display through the process environment, so this must be set
    // before gui_run. The state folder goes to the temporary directory, which keeps these runs out
    // of the user's own state.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    fs::create_directories(shots_);
  }
  void TearDown() override {
    xvfb_.stop();
  }

  page_parts::AppServices services() {
    page_parts::AppServices s = test::fake_services(world_);
    // The disk list is read when the inventory runs, through the captured fixture, so the services
    // must not outlive it.
    s.inventory = [this]() -> page_parts::InventoryResult { return page_parts::InventoryReport{disks_, {}}; };
    // Answers null for any name, so variables of the machine running the test do not reach the app
    // through this service.
    s.environment = [](const char*) -> const char* { return nullptr; };
    return s;
  }

  // Runs the window with the App `prepare` made, shoots it, then closes it.
  void scene(const std::string& name, const std::function<void(App&)>& prepare) {
    // Every thread blocks the close signals (the window unblocks them when it
    // is gone); the window's own watcher takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A new thread inherits its creator's mask, so the block must come before the shooter and the
    // threads of gui_run are made. With SIGTERM open in some thread, the kill below could end the
    // whole test process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The main thread is held in gui_run, so a second thread takes the picture. The 2.5 second
    // wait gives the window time to open and draw; name is captured by value.
    std::thread shooter([this, name] {
      std::this_thread::sleep_for(2500ms);
      // Takes the whole root window and keeps its top left 780 by 620 pixels.
      morva::test::run_child({"import", "-window", "root", "-crop", "780x620+0+0", "+repage",
                              (shots_ / (name + ".png")).string()},
                             "", {{"DISPLAY", display_}});
      // This is what makes gui_run return; without it the scene would not end.
      kill(getpid(), SIGTERM);
    });
    auto status = gui_run(WindowOptions{}, [&] {
      auto app = app_create_state(services());
      prepare(*app);
      return app;
    });
    // The join must come before the assertion: ASSERT_TRUE returns on failure, and destroying a
    // thread that is still joinable terminates the process.
    shooter.join();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(fs::exists(shots_ / (name + ".png"))) << name;
  }

  std::shared_ptr<test::FakeWorld> world_ = std::make_shared<test::FakeWorld>();
  std::vector<disk::LocalDisk> disks_{usb_disk("SCREEN-A", "\\\\.\\PhysicalDrive2", 480000),
                                      usb_disk("SCREEN-B", "\\\\.\\PhysicalDrive3", 480000)};
  morva::test::TempDir dir_;
  // Lies under the build folder and not in dir_, so the pictures outlast the test.
  fs::path shots_ = fs::path(MORVA_BINARY_DIR) / "screenshots";
  morva::test::XvfbDisplay xvfb_;
  std::string display_;
};

// Draws frames until the inventory worker has stopped, because the scenes index the disk list
// right afterwards.
void enter(App& app, ui::OperationKind kind) {
  wizard_select_operation(app, kind);
  wizard_enter_setup(app);
  test::frames_until(app, [&] { return !app.local.local_inventory_worker.running(); });
}

TEST_F(LocalScreens, SetupConfirmationProgressAndResult) {
  scene("local_setup_image", [](App& app) {
    enter(app, ui::OperationKind::LocalDiskToLocalImage);
    app.local.selected_source_disk = 0;
  });
  scene("local_confirmation_clone", [](App& app) {
    enter(app, ui::OperationKind::LocalDiskToLocalDisk);
    app.local.selected_source_disk = 0;
    app.local.selected_destination_disk = 1;
    // Leaves a request waiting for an answer, and the window loop then draws its confirmation.
    // Nobody answers it, so no clone starts.
    local_pages::setup_start_clone(app.local);
  });
  scene("local_progress_running", [](App& app) {
    enter(app, ui::OperationKind::LocalDiskToLocalImage);
    imaging::DiskImageRequest r;
    r.source = app.local.local_disks[0];
    r.output_path = "./images/usb.dd.zstd";
    r.image_format = morva::imaging::ImageFormat::Zstandard;
    const imaging::LocalJobRequest request{r};
    app.local.pages.row_plan = local_pages::local_job_row_plan(request);
    app.local.pages.job_class = local_pages::LocalJobClass::DiskImage;
    app.local.pages.kept_disk_request = request;
    app.window.step = ui::WizardStep::Progress;
    auto progress = app.local.pages.progress;
    (void)local_pages::local_job_spawn(
        app.local.local_job, app.window.services.spawn,
        [progress](const local_pages::LocalJobFlags& flags) -> Result<local_pages::LocalJobOutcome> {
          imaging::JobProgressSink sink(*progress);
          std::uint64_t done = 0;
          // The job has no end of its own: it reports until cancel is set, so the page still shows
          // a running job when the picture is taken.
          while (!flags.cancel->load()) {
            // Adds 64 MiB about every 20 ms and stops at 40 GiB of the 64 GiB total, so the bar
            // cannot look finished. After 2.5 seconds that is at most 125 steps, or about 7.8 GiB.
            done = std::min<std::uint64_t>(done + (64ull << 20), 40ull << 30);
            sink.report(imaging::JobSample{done / 3, done, 64ull << 30, false, imaging::JobPhase::ImageWrite});
            std::this_thread::sleep_for(20ms);
          }
          return fail(ErrorKind::Interrupted, "image operation cancelled");
        });
  });
  scene("local_result_file_image", [this](App& app) {
    std::string bytes(6 << 20, 'a');
    morva::test::write_file(dir_ / "source.bin", bytes);
    enter(app, ui::OperationKind::LocalDiskToLocalImage);
    app.local.setup.use_regular_file_source = true;
    app.local.setup.source_file_path = dir_ / "source.bin";
    app.local.setup.image_path = dir_ / "file.dd.zstd";
    local_pages::setup_start_file_image(app.local);
    // The 6 MiB file is imaged to the end before the window loop takes over, so the picture shows
    // the result and not a moving bar.
    test::frames_until(app, [&] { return app.local.local_job.state != local_pages::LocalJobState::Running; });
  });
}

}  // namespace
}  // namespace morva::app
