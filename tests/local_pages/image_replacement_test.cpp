// labels: unit
// Replacing an existing image set from the local pages: the start rules that
// turn an existing set into a pending replacing request with its staging
// folders, the confirmation that names the image to replace, every way of
// declining (and the window's close) removing the staging while the old set
// stays byte for byte, and a real replacement run through Yes whose new set is
// published, whose old files are kept in the backup folder and whose images
// decode with zstd to their sources.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/confirm_summary.hpp"
#include "local_pages/local_setup_start.hpp"
#include "local_pages/progress_panel.hpp"
#include "local_pages/replacement_request.hpp"
#include "local_pages/local_page_frames.hpp"
#include "support/fake_window_services.hpp"
#include "support/local_disk_records.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

using morva::test::FakeWorld;
namespace fs = std::filesystem;

// Content, inode and write time of every file in a folder: what "untouched"
// means for an existing image set.
struct FileState {
  std::string bytes;
  // A file deleted and written again, or replaced by a rename, normally shows another inode even
  // when its bytes are the same, so this catches a set that was copied back instead of left alone.
  ino_t inode = 0;
  // Nanoseconds since the epoch, from the two parts of st_mtim: 2 s and 5 ns become 2000000005.
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
// Keyed by bare file name and not recursive. Subfolders are skipped, so staging left behind does
// not change the result; the tests therefore pair this with subfolders(). The source file in the
// same folder is part of the snapshot too.
std::map<std::string, FileState> folder_state(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    // lstat describes the entry itself, while is_regular_file() and the read follow links. For a
    // link to a file, the inode and time would be the link's and the bytes the target's.
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    out[e.path().filename().string()] =
        FileState{morva::test::read_file(e.path()), st.st_ino,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Direct children only. An empty result means that neither the stage nor the backup folder is
// left.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) out.push_back(e.path());
  return out;
}

// The first half is pseudo-random and the second half stays zero, so the data has a part that
// hardly compresses and one that compresses well. mt19937 gives the same sequence for the same
// seed, so the bytes are repeatable: noise(5 << 20, 1) is 5242880 bytes, of which the first
// 2621440 are random.
std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < size / 2; ++i) bytes[i] = static_cast<char>(rng());
  return bytes;
}

struct Replacement : ::testing::Test {
  void SetUp() override {
    ui.frames(2);
    ASSERT_TRUE(pages.setup_open(ui::OperationKind::LocalDiskToLocalImage));
    // The one disk comes from the inventory set in services(). The index 0 selected below is valid
    // because of this check, which stops the test if the list is empty.
    ASSERT_EQ(page.local_disks.size(), 1u);
    page.selected_source_disk = 0;
    image = dir / "set.dd.zstd";
    morva::test::write_file(dir / "source.bin", noise(5 << 20, 1));
    page.setup.source_file_path = dir / "source.bin";
    page.setup.image_path = image;
    ui.frames(2);
  }
  // Runs while the fixture is still being constructed, as the initialiser of `pages`, so it may
  // use only members declared before that one; it reads `world`.
  page_parts::AppServices services() {
    page_parts::AppServices s = morva::test::fake_window_services(world);
    s.inventory = [] {
      // The process id in the serial keeps test processes that run at the same time from sharing a
      // disk identity.
      const disk::LocalDisk disk =
          morva::test::usb_disk_record("REPLACE-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive81");
      return page_parts::InventoryResult{page_parts::InventoryReport{{disk}, {}}};
    };
    return s;
  }
  // The existing set: the named members with small contents.
  void existing_set(const std::vector<std::string>& suffixes) {
    // The suffix is joined to the string, not with the path operator, which would make it a child
    // of the image. "" gives set.dd.zstd holding "old", and ".meta.ini" gives set.dd.zstd.meta.ini
    // holding "old.meta.ini".
    for (const auto& suffix : suffixes) morva::test::write_file(fs::path(image.string() + suffix), "old" + suffix);
  }
  // Null when nothing is pending and also when the pending request carries no replacement plan.
  // The plan is reached through the request, so a test that needs it after answering the dialog
  // copies it first.
  const imaging::ReplacementPlan* pending_plan() {
    return page.pages.pending_request ? imaging::replacement_plan_of(*page.pages.pending_request) : nullptr;
  }

  // Declaration order matters from here on: `pages` calls services(), which needs `world` to
  // exist, and the references below bind to parts of `pages`. Destruction runs the other way, so
  // the pages are gone before the folder object is.
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  morva::test::TempDir dir;
  fs::path image;
  morva::test::LocalPageFrames pages{services()};
  page_parts::WindowContext& window = pages.window;
  local_pages::LocalPages& page = pages.page;
  morva::test::PageFrames& ui = pages.ui;
};

TEST_F(Replacement, AnExistingSetBecomesAPendingReplacingRequest) {
  struct Case {
    const char* name;
    bool file_source;
    std::vector<std::string> members;
  };
  // The members are compared with the plan's entries by index, so each row lists them in the order
  // in which the plan reports them. The row without "" shows that a lone sidecar already counts as
  // an existing set.
  const Case cases[] = {
      {"file source, image only", true, {""}},
      {"file source, image with sidecars", true, {"", ".meta.ini", ".seek", ".sfdisk"}},
      {"file source, only a sidecar left", true, {".sha256"}},
      {"disk source, image with metadata", false, {"", ".meta.ini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's members but keeps the source. Without this the sidecar-only row
    // would still find the image of the row before it.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "source.bin") fs::remove_all(e.path());
    existing_set(c.members);
    // Taken before the start, so a change made while the staging is prepared would show up as well
    // as one made by declining.
    const auto before = folder_state(dir.path());
    page.setup.use_regular_file_source = c.file_source;
    page.local_status_message.reset();
    if (c.file_source)
      local_pages::setup_start_file_image(page);
    else
      local_pages::setup_start_disk_image(page);
    ASSERT_TRUE(page.pages.pending_request) << page.local_status_message.value_or("");
    EXPECT_EQ(imaging::kind_of(*page.pages.pending_request),
              c.file_source ? imaging::LocalJobKind::FileImageReplacing : imaging::LocalJobKind::DiskImageReplacing);
    EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Idle);  // nothing starts before Yes
    const imaging::ReplacementPlan* plan = pending_plan();
    ASSERT_TRUE(plan);
    // Both folders exist before the question is answered, which is why a No has something to clean
    // up.
    EXPECT_TRUE(fs::is_directory(plan->stage_dir));
    EXPECT_TRUE(fs::is_directory(plan->backup_dir));
    EXPECT_EQ(plan->stage_dir.parent_path(), fs::canonical(dir.path()));
    // canonical() is applied to the folder and not to the image, because it throws for a path that
    // does not exist and the sidecar-only row has no image file. It is needed at all because the
    // plan holds resolved paths, and the temporary folder may be reached through a link.
    EXPECT_EQ(plan->consent.image, fs::canonical(dir.path()) / "set.dd.zstd");
    // Has to stop the test on a mismatch, since the loop below indexes the entries by the number
    // of members.
    ASSERT_EQ(plan->consent.entries.size(), c.members.size());
    for (std::size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(plan->consent.entries[i].suffix, c.members[i]);
    // The confirmation names the image to replace and has no slow-USB block.
    const local_pages::ConfirmationContent content = local_pages::confirmation_content(ui::Language::English, *page.pages.pending_request);
    ASSERT_EQ(content.rows.size(), 3u);
    EXPECT_EQ(content.rows[1], "Image to replace: " + plan->consent.image.string());
    EXPECT_TRUE(content.slow_drive_lines.empty());
    EXPECT_EQ(local_pages::confirmation_content(ui::Language::Spanish, *page.pages.pending_request).rows[1],
              "Imagen que se reemplazará: " + plan->consent.image.string());
    ui.frames(2);
    EXPECT_EQ(ui.item("local-confirmation").text, "Confirm image replacement");
    EXPECT_TRUE(ui.record.has_text("Image to replace: " + plan->consent.image.string()));
    EXPECT_TRUE(ui.record.has_text(
        "The existing image set will be replaced only after the new image and metadata are complete. The old files "
        "are retained as a backup. No operation starts unless you choose Yes."));
    ui.click("confirm-no");
    EXPECT_FALSE(page.pages.pending_request);
    EXPECT_TRUE(subfolders(dir.path()).empty());
    // Equal maps mean the same names with the same bytes, inodes and write times; rewriting a
    // member with identical contents would fail here.
    EXPECT_EQ(folder_state(dir.path()), before);
  }
}

TEST_F(Replacement, StartFailuresShowTheirErrorTexts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"a sidecar that is a folder",
       [](const fs::path& img) {
         // The image itself is an ordinary file in both cases, so the sidecar alone causes the
         // refusal.
         morva::test::write_file(img, "old");
         fs::create_directory(img.string() + ".seek");
       },
       "existing image set contains symlink or non-file"},
      {"a sidecar that is a link",
       [](const fs::path& img) {
         morva::test::write_file(img, "old");
         // The link points at a regular file. A check that followed links would accept it, so this
         // passes only if the type of the entry itself is examined.
         fs::create_symlink(img, img.string() + ".meta.ini");
       },
       "existing image set contains symlink or non-file"},
  };
  for (bool file_source : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (file_source ? ", file source" : ", disk source"));
      for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "source.bin") fs::remove_all(e.path());
      c.arrange(image);
      page.setup.use_regular_file_source = file_source;
      page.local_status_message.reset();
      if (file_source)
        local_pages::setup_start_file_image(page);
      else
        local_pages::setup_start_disk_image(page);
      EXPECT_FALSE(page.pages.pending_request);
      EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Idle);
      // Looks for the text anywhere in the message. A missing message becomes "" and fails as
      // well.
      EXPECT_NE(page.local_status_message.value_or("").find(c.message), std::string::npos)
          << page.local_status_message.value_or("");
      // Removes the folder that the first case made itself. In the link case the path does not
      // exist, which remove_all does not treat as an error.
      fs::remove_all(image.string() + ".seek");
      for (const auto& f : subfolders(dir.path()))
        EXPECT_EQ(f.filename().string().find(".morva-replace-"), std::string::npos);
    }
  }
}

TEST_F(Replacement, EveryWayOfDecliningRemovesTheStaging) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument so that the lambdas in the table need no captures; the loop
    // passes *this.
    std::function<void(Replacement&)> decline;
    // nullopt expects that no message is set at all, which holds only because the loop resets the
    // message before each start.
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"No", [](Replacement& t) { t.ui.click("confirm-no"); }, "Operation cancelled; no output was published."},
      {"Escape", [](Replacement& t) { t.ui.press_escape(); }, "Operation cancelled; no output was published."},
      {"the dialog's close control",
       [](Replacement& t) {
         // The close control sits at the right end of the title bar.
         const ui::DrawnItem& modal = t.ui.item("local-confirmation");
         const ImGuiStyle& style = ImGui::GetStyle();
         const float size = ImGui::GetFontSize();
         // Aims at the centre of a square one font size wide, set in from the top right corner by
         // the frame padding. With a right edge of 500, a top of 100, padding of 4 and 3 and a
         // font size of 13, the click lands at 489.5, 109.5.
         t.ui.click_at(ImVec2(modal.max.x - style.FramePadding.x - size / 2,
                                      modal.min.y + style.FramePadding.y + size / 2));
       },
       "Operation cancelled; no output was published."},
      {"window close",
       [](Replacement& t) {
         // What the window does on a close request: the pages cancel.
         t.window.closing = true;
         local_pages::local_pages_cancel_on_close(t.page);
         t.ui.frame();
         EXPECT_FALSE(local_pages::local_pages_busy(t.page));
       },
       std::nullopt},
  };
  page.setup.use_regular_file_source = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is not cleared between rows, as each must end with the same files and no
    // subfolders. The members are written again here, which renews their write times, so the
    // snapshot has to come after this.
    existing_set({"", ".meta.ini", ".seek"});
    const auto before = folder_state(dir.path());
    page.local_status_message.reset();
    local_pages::setup_start_file_image(page);
    ASSERT_TRUE(pending_plan());
    ui.frames(2);
    c.decline(*this);
    EXPECT_FALSE(page.pages.pending_request);
    EXPECT_TRUE(subfolders(dir.path()).empty());
    EXPECT_EQ(folder_state(dir.path()), before);
    EXPECT_EQ(page.local_status_message, c.status);
  }
}

TEST_F(Replacement, AStartedTransactionKeepsTheStagingAndSaysWhy) {
  page.setup.use_regular_file_source = true;
  existing_set({"", ".meta.ini"});
  local_pages::setup_start_file_image(page);
  const imaging::ReplacementPlan* plan = pending_plan();
  ASSERT_TRUE(plan);
  // A copy, because No drops the request that the pointer leads into, and the folders are checked
  // after that.
  const imaging::ReplacementPlan kept = *plan;
  // A commit recorded as finished is never undone by the cleanup.
  morva::test::write_file(kept.backup_dir / "transaction.txt",
                          "morva-image-replacement-v1\nCOMMITTED\n" + kept.consent.image.string() + "\n");
  ui.frames(2);
  ui.click("confirm-no");
  // The request is dropped even though the cleanup refuses; only the folders and the message
  // differ from an ordinary No.
  EXPECT_FALSE(page.pages.pending_request);
  EXPECT_EQ(page.local_status_message,
            "Overwrite staging cleanup failed: replacement transaction exists; backup retained for recovery");
  EXPECT_TRUE(fs::is_directory(kept.stage_dir));
  EXPECT_TRUE(fs::is_directory(kept.backup_dir));
}

TEST_F(Replacement, YesReplacesTheSetAndKeepsTheOldOneAsBackup) {
  page.setup.use_regular_file_source = true;
  // The existing set, made through the page like any other image.
  const std::string old_bytes = morva::test::read_file(dir / "source.bin");
  // No set exists at this path yet, so there is nothing to confirm and the job starts at once.
  local_pages::setup_start_file_image(page);
  // The condition also holds for a job that never started or that failed, so the state is checked
  // separately afterwards.
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
  const std::string old_meta = morva::test::read_file(image.string() + ".meta.ini");
  const std::string old_image = morva::test::read_file(image);

  // A new source onto the same image path.
  const std::string new_bytes = noise(7 << 20, 2);
  morva::test::write_file(dir / "source2.bin", new_bytes);
  page.setup.source_file_path = dir / "source2.bin";
  window.step = ui::WizardStep::Setup;
  ui.frames(3);
  ASSERT_TRUE(ui.item("start-operation").enabled);
  ui.click("start-operation");
  ASSERT_EQ(ui.item("local-confirmation").text, "Confirm image replacement");
  const imaging::ReplacementPlan* pending = pending_plan();
  ASSERT_TRUE(pending);
  // Copied before Yes, since the stage and backup paths are needed after the job has ended.
  const imaging::ReplacementPlan plan = *pending;
  EXPECT_EQ(plan.consent.entries.size(), 3u);  // the image, .meta.ini and .seek
  ui.click("confirm-yes");
  EXPECT_EQ(window.step, ui::WizardStep::Progress);
  EXPECT_EQ(page.local_status_message, "Creating an image from the confirmed file.");
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(2);
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
  EXPECT_TRUE(ui.record.has_text("Image created · SHA-256 calculated over stored bytes"));
  // The plan's rows: 0, 4, 12, 1, 2, 3 and 14, the commit row done.
  ASSERT_EQ(page.pages.row_plan.size(), 7u);
  // Counted from zero, index 5 of 0, 4, 12, 1, 2, 3, 14 is phase 3. The drawn item "phase-row-5"
  // uses the row index, not the phase number.
  EXPECT_EQ(page.pages.row_plan[5].phase, 3);
  EXPECT_NE(ui.item("phase-row-5").text.find("Commit image replacement"), std::string::npos);
  EXPECT_EQ(ui.item("phase-row-5").text_colour, (ui::Rgb{100, 210, 140}));

  // The new set is published under the image's names and decodes to the new source.
  auto decoded = morva::test::run_child({"zstd", "-d", "-c", image.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(decoded.out == new_bytes);
  EXPECT_TRUE(fs::exists(image.string() + ".seek"));
  EXPECT_NE(morva::test::read_file(image.string() + ".meta.ini"), old_meta);
  EXPECT_FALSE(fs::exists(plan.stage_dir));

  // The old set stays in the backup folder under its "old" names, intact.
  EXPECT_EQ(morva::test::read_file(plan.backup_dir / "old"), old_image);
  EXPECT_EQ(morva::test::read_file(plan.backup_dir / "old.meta.ini"), old_meta);
  EXPECT_TRUE(fs::exists(plan.backup_dir / "old.seek"));
  auto old_decoded = morva::test::run_child({"zstd", "-d", "-c", (plan.backup_dir / "old").string()});
  ASSERT_EQ(old_decoded.exit_code, 0) << old_decoded.err;
  EXPECT_TRUE(old_decoded.out == old_bytes);
  // The transaction record outlives the job inside the backup folder, while the stage folder is
  // gone.
  EXPECT_NE(morva::test::read_file(plan.backup_dir / "transaction.txt").find("COMMITTED"), std::string::npos);

  // The re-check of the new image passes against its new metadata.
  window.operation = ui::OperationKind::LocalImageToLocalDisk;
  window.step = ui::WizardStep::Setup;
  local_pages::restore_image_pick(page, image);
  EXPECT_TRUE(page.pages.restore_image_check.trusted_checksum);
  ui.frames(3);
  ui.click("recheck-image");
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
}

TEST_F(Replacement, AFailedStartRemovesTheStaging) {
  page.setup.use_regular_file_source = true;
  existing_set({""});
  local_pages::setup_start_file_image(page);
  ASSERT_TRUE(pending_plan());
  // Set after the staging has been made, so the refusal hits the start that Yes triggers and there
  // are folders to remove.
  world->refuse_threads = true;
  ui.frames(2);
  ui.click("confirm-yes");
  // Idle and not Failed: without a thread no job ever ran, so the error appears only in the status
  // message.
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Idle);
  EXPECT_EQ(page.local_status_message, "thread start refused");
  EXPECT_TRUE(subfolders(dir.path()).empty());
  EXPECT_EQ(morva::test::read_file(image), "old");
}

TEST_F(Replacement, AFailedDiskReplacementKeepsTheOldSetAndOffersItsImagePath) {
  // The listed disk is no disk of this machine, so the job fails at its
  // start; the worker then removes the staging it was given.
  existing_set({"", ".meta.ini", ".sfdisk"});
  const auto before = folder_state(dir.path());
  local_pages::setup_start_disk_image(page);
  const imaging::ReplacementPlan* pending = pending_plan();
  ASSERT_TRUE(pending);
  // The worker removes both folders, so their paths are copied while the request is still pending.
  const imaging::ReplacementPlan plan = *pending;
  // Built from the request alone, before anything has run: the image path it offers is the
  // resolved one from the plan.
  const auto failed = local_pages::failed_local_job(*page.pages.pending_request);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->image_path, plan.consent.image);
  ui.frames(2);
  ui.click("confirm-yes");
  EXPECT_EQ(page.pages.job_class, local_pages::LocalJobClass::DiskImage);
  EXPECT_TRUE(page.pages.kept_disk_request);
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(2);
  // Unlike a refused thread, this job did start, so it ends as Failed and the page draws its
  // endpoint summary.
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Failed);
  EXPECT_TRUE(ui.record.has_text("Image: " + local_pages::file_choice_label(ui::Language::English, plan.consent.image)))
      << "the endpoint summary names the image";
  EXPECT_FALSE(fs::exists(plan.stage_dir));
  // No commit was recorded here, so the backup folder goes too, unlike after a finished
  // transaction.
  EXPECT_FALSE(fs::exists(plan.backup_dir));
  EXPECT_EQ(folder_state(dir.path()), before);
}

}  // namespace
}  // namespace morva::app
