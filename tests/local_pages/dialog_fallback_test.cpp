// labels: unit
// Without zenity the local pages say that the file dialog is unavailable and
// offer a path field in its place: a typed image path is checked like a
// picked one, and a typed image name gets the format's extension.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "local_pages/local_pages_state.hpp"
#include "app/app_fixture.hpp"
#include "support/headless_ui.hpp"
#include "platform/file_dialog.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;

// PATH points at an empty folder for the life of the value, so zenity is not found.
class NoZenity {
 public:
  NoZenity() {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    setenv("PATH", empty_.path().c_str(), 1);
  }
  ~NoZenity() {
    if (old_) setenv("PATH", old_->c_str(), 1);
    else unsetenv("PATH");
  }

 private:
  morva::test::TempDir empty_;
  std::optional<std::string> old_;
};

struct DialogFallback : ::testing::Test {
  void SetUp() override {
    process_state_reset_for_test();
    page_parts::AppServices s = test::fake_services(world);
    s.save_dialog = [](const page_parts::SaveDialogRequest&) -> Result<std::optional<fs::path>> {
      platform::FileDialogOptions o;
      return platform::file_dialog_save(o);
    };
    s.open_file_dialog = platform::file_dialog_open;
    s.save_file_dialog = platform::file_dialog_save;
    app = app_create_state(std::move(s));
    ui.frames(*app, 2);
  }
  void TearDown() override {
    app.reset();
    process_state_reset_for_test();
  }
  void enter(ui::OperationKind kind) { ASSERT_TRUE(test::setup_page_enter(*app, ui, kind)); }
  // Clicks the field, types `text` and presses Enter.
  void type_into(const std::string& id, const std::string& text) {
    ui.click(*app, id);
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8(text.c_str());
    ui.frame(*app);
    io.KeysDown[257] = true;
    ui.frame(*app);
    io.KeysDown[257] = false;
    ui.frames(*app, 2);
  }
  bool notice_shown() const {
    for (const auto& t : ui.record.texts())
      if (t.rfind("File dialog unavailable; type the path instead: ", 0) == 0 &&
          t.find("zenity is not installed") != std::string::npos)
        return true;
    return false;
  }

  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();
  test::Headless ui;
  std::unique_ptr<App> app;
  NoZenity no_zenity;
  morva::test::TempDir dir;
};

TEST_F(DialogFallback, RestoreImageIsTypedAndChecked) {
  enter(ui::OperationKind::LocalImageToLocalDisk);
  EXPECT_FALSE(ui.has("restore-image-entry")) << "no field while the dialog has not failed";
  ui.click(*app, "choose-image");
  ui.frames(*app, 2);
  EXPECT_TRUE(notice_shown());
  ASSERT_TRUE(ui.has("restore-image-entry"));
  EXPECT_TRUE(ui.item("restore-image-entry").enabled);
  morva::test::write_file(dir / "typed.dd", std::string(4096, 'x'));
  type_into("restore-image-entry", (dir / "typed.dd").string());
  EXPECT_EQ(app->local.pages.restore_image_path, dir / "typed.dd");
  EXPECT_EQ(app->local.pages.restore_image_check.kind, local_pages::ImageCheckState::Kind::Checked);
  EXPECT_FALSE(app->local.pages.restore_image_check.trusted_checksum);
  EXPECT_EQ(ui.item("restore-image-entry").text, (dir / "typed.dd").string());
}

TEST_F(DialogFallback, ImageNameIsTypedWithTheFormatExtension) {
  enter(ui::OperationKind::LocalDiskToLocalImage);
  const auto before = app->local.setup.image_path;
  ui.click(*app, "save-image");
  ui.frames(*app, 2);
  EXPECT_TRUE(notice_shown());
  EXPECT_EQ(app->local.setup.image_path, before) << "a failed dialog changes nothing";
  ASSERT_TRUE(ui.has("image-path-entry"));
  // The field starts with the current path; select it all and type over it.
  ui.click(*app, "image-path-entry");
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = true;
  io.KeysDown[ImGuiKey_A] = true;
  io.KeyMap[ImGuiKey_A] = ImGuiKey_A;
  ui.frame(*app);
  io.KeysDown[ImGuiKey_A] = false;
  io.KeyCtrl = false;
  ui.frame(*app);
  io.AddInputCharactersUTF8((dir / "typed name").c_str());
  ui.frame(*app);
  io.KeysDown[257] = true;
  ui.frame(*app);
  io.KeysDown[257] = false;
  ui.frames(*app, 2);
  EXPECT_EQ(app->local.setup.image_path, dir / "typed name.dd.zstd");
  EXPECT_TRUE(ui.record.has_text("typed name.dd.zstd + metadata (.meta.ini)"));
}

}  // namespace
}  // namespace morva::app
