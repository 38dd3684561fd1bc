// labels: e2e gui
// environment: ASAN_OPTIONS=detect_leaks=0
// "Repair or edit image" from the window, end to end: the real App and the
// real workspace jobs on a GPT disk image with an ext4 partition made by
// mkfs.ext4 -d and stored by the engine, the native dialogs scripted, the
// frames drawn on Xvfb and clicked by widget id. The copy is prepared,
// changed, rebuilt as LZ4, handed to the browse page and discarded; lz4 -d,
// cmp, e2fsck and debugfs judge the results. Each state is saved as a PNG
// screenshot in English and in Spanish.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "app/app_fixture.hpp"
#include "support/driven_window.hpp"
#include "support/gl_leak_options.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "workspace/ext4_image_fixture.hpp"
#include "workspace_page/workspace_page.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace_page::WorkspacePageState;

// Answers of the native dialogs, in the order the test expects them asked.
struct ScriptedDialogs {
  // Each dialog takes its answers from the front of its own queue, so a test adds them before the
  // click that opens the dialog.
  std::deque<fs::path> open, folder, save;
  std::vector<platform::FileDialogOptions> asked_open, asked_save;
};

// The member pointers choose which queue answers and which list logs the options; without a list
// nothing is logged. The lambda holds the shared_ptr, so the script lives as long as the services
// that use it.
page_parts::FileDialog scripted(std::shared_ptr<ScriptedDialogs> d, std::deque<fs::path> ScriptedDialogs::*queue,
                                std::vector<platform::FileDialogOptions> ScriptedDialogs::*asked = nullptr) {
  return [d, queue, asked](const platform::FileDialogOptions& o) -> Result<std::optional<fs::path>> {
    if (asked) ((*d).*asked).push_back(o);
    auto& q = (*d).*queue;
    // With no answer queued the result is a success without a path, so an unplanned dialog picks
    // nothing and does not block the test.
    if (q.empty()) return std::optional<fs::path>{};
    fs::path p = q.front();
    q.pop_front();
    return std::optional<fs::path>(p);
  };
}

class WorkspacePageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without these
    // tools reports a skip and not a failure.
    for (const char* tool : {"Xvfb", "sgdisk", "mkfs.ext4", "e2fsck", "debugfs", "lz4", "cmp"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    // Must be set before the window opens, because the display is looked up when the connection is
    // made.
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    fs::create_directories(dir_ / "images");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "out");
    const fs::path content = dir_ / "content";
    fs::create_directories(content / "etc");
    morva::test::write_file(content / "etc" / "hostname", "morva-workspace\n");
    // 2 MiB of random bytes, extracted and compared by hash at the end of the rebuild step.
    morva::test::write_file(content / "random.bin", morva::test::random_bytes(2 << 20, 17));
    auto disk = morva::test::ext4_disk_make(dir_ / "disk.raw", content, {"-b", "4096"}, 40, 30);
    ASSERT_TRUE(disk);
    image_ = dir_ / "images" / "disk.dd.zstd";
    ASSERT_TRUE(morva::test::store_image(disk->raw, image_, imaging::ImageFormat::Zstandard));
  }

  // gtest calls this after a skipped SetUp too, when the display was never started.
  void TearDown() override { xvfb_.stop(); }

  std::unique_ptr<App> make_app() {
    page_parts::AppServices s = test::fake_services(world_);
    // Answers null for every variable, so the settings of the machine that runs the test cannot
    // reach the App through this service.
    s.environment = [](const char*) -> const char* { return nullptr; };
    s.open_file_dialog = scripted(dialogs_, &ScriptedDialogs::open, &ScriptedDialogs::asked_open);
    s.pick_folder_dialog = scripted(dialogs_, &ScriptedDialogs::folder);
    s.save_file_dialog = scripted(dialogs_, &ScriptedDialogs::save, &ScriptedDialogs::asked_save);
    auto app = app_create_state(std::move(s));
    // Starts directly on the page under test instead of clicking through the steps before it.
    app->window.operation = ui::OperationKind::RepairOrEditImage;
    app->window.step = ui::WizardStep::Setup;
    return app;
  }

  // The state in English, then in Spanish (where `spanish` must be drawn).
  void shoot_both(test::DrivenWindow& window, App& app, const std::string& name, const std::string& spanish) {
    app.window.language = ui::Language::English;
    window.shoot("workspace_e2e_" + name);
    app.window.language = ui::Language::Spanish;
    // The new language shows only once frames have been drawn with it, so the text is looked up
    // after that.
    window.frames(2);
    if (!spanish.empty()) {
      EXPECT_TRUE(window.record.has_text(spanish)) << name << ": " << spanish;
    }
    window.shoot("workspace_e2e_" + name + "_es");
    // Back to English, because the checks that follow look for English text.
    app.window.language = ui::Language::English;
    window.frames(2);
  }

  std::shared_ptr<test::FakeWorld> world_ = std::make_shared<test::FakeWorld>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  morva::test::TempDir dir_;
  fs::path image_;
  morva::test::XvfbDisplay xvfb_;
};

// Compares only the beginning, for lines whose remainder the test does not pin down.
bool text_starts(const ui::FrameRecord& record, std::string_view head) {
  for (const auto& t : record.texts())
    if (t.starts_with(head)) return true;
  return false;
}

TEST_F(WorkspacePageEndToEnd, PrepareChangeRebuildBrowseAndDiscard) {
  auto app = make_app();
  // A reference into the App, so each later check reads the page's current state and not a copy.
  WorkspacePageState& s = app->workspace.state;
  test::DrivenWindow window([&] { app_update(*app, FrameInput{}); });
  std::string why;
  ASSERT_TRUE(window.open(&why)) << why;
  window.frames(3);
  shoot_both(window, *app, "step1_empty", "1  Imagen y espacio de trabajo");
  ASSERT_TRUE(window.find("workspace-check-space"));
  // Without an image and a folder the button is drawn but cannot be used.
  EXPECT_FALSE(window.find("workspace-check-space")->enabled);

  // Step 1: image and folder from the dialogs, the space check, the copy.
  dialogs_->open.push_back(image_);
  dialogs_->folder.push_back(dir_ / "work");
  ASSERT_TRUE(window.click("workspace-choose-source"));
  ASSERT_TRUE(window.click("workspace-choose-folder"));
  ASSERT_EQ(dialogs_->asked_open.size(), 1u);
  ASSERT_EQ(dialogs_->asked_open[0].filters.size(), 2u);
  EXPECT_EQ(dialogs_->asked_open[0].filters[0].name, "Disk images");
  EXPECT_EQ(dialogs_->asked_open[0].filters[0].patterns,
            (std::vector<std::string>{"dd", "img", "gz", "zstd", "zst", "lz4"}));
  EXPECT_TRUE(window.find("workspace-check-space")->enabled);
  ASSERT_TRUE(window.click("workspace-check-space"));
  // Waits for the plan and for the end of the worker, since the next button needs both. On a
  // timeout the page's status text explains why.
  ASSERT_TRUE(window.until([&] { return s.plan.has_value() && !s.worker; })) << s.status.value_or("");
  window.frames(2);
  EXPECT_TRUE(text_starts(window.record, "Compressed image: "));
  EXPECT_TRUE(window.find("workspace-prepare")->enabled);
  shoot_both(window, *app, "step1_plan", "Preparar copia de trabajo verificada");

  ASSERT_TRUE(window.click("workspace-prepare"));
  window.frame();
  // The job may already be over after one frame, so this screenshot is taken only if the worker is
  // still there.
  if (s.worker) shoot_both(window, *app, "preparing", "Cancelar operación");
  ASSERT_TRUE(window.until([&] { return s.workspace.has_value() && !s.worker; })) << s.status.value_or("");
  EXPECT_EQ(s.status, workspace_page::kReadyText);
  const fs::path raw = s.workspace->working_raw_path();
  // The copy lies in a folder of its own inside the chosen one, hence the two steps up.
  EXPECT_EQ(raw.parent_path().parent_path(), dir_ / "work");
  window.frames(2);
  EXPECT_EQ(window.find("workspace-partition")->text, "Partition 1 \u00b7 Ext4");
  shoot_both(window, *app, "ready", "2  Recuperación del journal y edición ext4");

  // Step 2: create /x; Escape on the confirmation starts nothing.
  ASSERT_TRUE(window.click("workspace-action"));
  // The suffix is an index counted from 0, so this is the second entry of the list, the one that
  // creates a folder.
  ASSERT_TRUE(window.click("workspace-action-1"));
  EXPECT_EQ(s.selected_action, 1u);
  // Set in the state directly; typing into the field is not part of this test.
  s.edit_path = "/x";
  ASSERT_TRUE(window.click("workspace-review"));
  window.frames(2);
  ASSERT_TRUE(window.find(workspace_page::kEditConfirmDialogId));
  EXPECT_TRUE(window.record.has_text("Create folder /x"));
  shoot_both(window, *app, "confirm_change", "Confirmar cambio en la copia de trabajo");
  // Taken before Escape, so that an unchanged count proves no job was started by closing the
  // dialog.
  const std::size_t before = world_->started("morva-image-workspace");
  window.press_escape();
  window.frames(2);
  EXPECT_FALSE(s.pending_edit);
  EXPECT_FALSE(window.find(workspace_page::kEditConfirmDialogId));
  EXPECT_EQ(world_->started("morva-image-workspace"), before);
  ASSERT_TRUE(window.click("workspace-review"));
  window.frames(2);
  ASSERT_TRUE(window.click("edit-confirm-confirm"));
  ASSERT_TRUE(window.until([&] { return !s.worker && s.status.has_value(); }));
  EXPECT_EQ(s.status, "Created folder /x \u00b7 persisted and verified");
  shoot_both(window, *app, "edited", "");

  // Step 3: LZ4, the output from the save dialog, build and verify.
  ASSERT_TRUE(window.click("workspace-format"));
  ASSERT_TRUE(window.click("workspace-format-3"));
  EXPECT_EQ(s.rebuild_format, imaging::ImageFormat::Lz4);
  // The dialog returns a name without an extension, and the page must complete it: rebuilt becomes
  // rebuilt.dd.lz4 for the chosen format.
  dialogs_->save.push_back(dir_ / "out" / "rebuilt");
  ASSERT_TRUE(window.click("workspace-choose-output"));
  ASSERT_EQ(dialogs_->asked_save.size(), 1u);
  EXPECT_EQ(dialogs_->asked_save[0].filters[0].name, "Disk image");
  EXPECT_EQ(dialogs_->asked_save[0].filters[0].patterns, std::vector<std::string>{"lz4"});
  const fs::path output = dir_ / "out" / "rebuilt.dd.lz4";
  EXPECT_EQ(s.rebuild_output, output);
  ASSERT_TRUE(window.click("workspace-rebuild"));
  ASSERT_TRUE(window.until([&] { return !s.worker && s.status.has_value(); }));
  EXPECT_EQ(s.status, "New image verified and saved: " + output.string() + ". Working copy retained.");
  shoot_both(window, *app, "rebuilt", "3  Crear una imagen nueva");
  // The lz4 program decodes the result independently of the engine, and cmp then requires it to
  // equal the working copy byte for byte.
  ASSERT_TRUE(morva::test::run_ok({"lz4", "-d", "-q", output.string(), (dir_ / "decoded.raw").string()}));
  EXPECT_TRUE(morva::test::run_ok({"cmp", (dir_ / "decoded.raw").string(), raw.string()}));
  morva::test::expect_fsck_clean(raw);
  // x comes from the edit and lost+found from mkfs.ext4; the others are the content made in SetUp.
  EXPECT_EQ(morva::test::debugfs_names(raw, "/"), (std::vector<std::string>{"etc", "lost+found", "random.bin", "x"}));
  // Reads the file out of the decoded image, so a matching hash shows that its data survived the
  // Zstandard image, the working copy, the edit and the LZ4 rebuild.
  morva::test::debugfs(dir_ / "decoded.raw", "dump /random.bin " + (dir_ / "random.out").string());
  EXPECT_EQ(morva::test::sha256_of(dir_ / "random.out"), morva::test::sha256_of(dir_ / "content" / "random.bin"));

  // Browse / extract files: the copy goes to the Browse image page.
  ASSERT_TRUE(window.click("workspace-browse"));
  EXPECT_EQ(app->window.operation, ui::OperationKind::BrowseImage);
  // The browse page gets the path of the working file itself, not of a further copy.
  EXPECT_EQ(app->browse.browse_image_path, raw);
  ASSERT_TRUE(window.until([&] { return !app->browse.browse_worker; }));
  ASSERT_EQ(app->browse.browse_partitions.size(), 1u) << app->browse.browse_error.value_or("");
  EXPECT_EQ(app->browse.browse_partitions[0].filesystem.tag, browse::FilesystemKind::Tag::Ext4);
  EXPECT_TRUE(s.workspace);  // the copy stays open in the workspace page
  shoot_both(window, *app, "browse_copy", "");
  // Returns to the repair page by setting the operation, with the workspace still open there.
  app->window.operation = ui::OperationKind::RepairOrEditImage;
  window.frames(2);

  // Discard: Escape keeps everything, the button removes the folder.
  ASSERT_TRUE(window.click("workspace-discard"));
  window.frames(2);
  ASSERT_TRUE(window.find(workspace_page::kDiscardDialogId));
  shoot_both(window, *app, "discard", "¿Descartar copia de trabajo?");
  window.press_escape();
  window.frames(2);
  // Escape must close the question and leave the raw file on disk.
  EXPECT_FALSE(s.discard_confirm_open);
  EXPECT_TRUE(fs::exists(raw));
  ASSERT_TRUE(window.click("workspace-discard"));
  window.frames(2);
  ASSERT_TRUE(window.click("discard-confirm"));
  // The page lets go of the workspace only after the job succeeds, so both conditions are awaited
  // before looking at the disk.
  ASSERT_TRUE(window.until([&] { return !s.worker && !s.workspace; }));
  EXPECT_EQ(s.status, workspace_page::kDiscardedText);
  // The whole folder of the copy is gone, while the original and the rebuilt image stay.
  EXPECT_FALSE(fs::exists(raw.parent_path()));
  EXPECT_TRUE(fs::exists(image_));
  EXPECT_TRUE(fs::exists(output));
  shoot_both(window, *app, "discarded", "Elegir imagen de origen\u2026");
}

}  // namespace
}  // namespace morva::app
