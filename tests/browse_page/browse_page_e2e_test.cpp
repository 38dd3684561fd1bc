// labels: e2e root gui
// environment: ASAN_OPTIONS=detect_leaks=0
// "Browse image" and "Browse disk" from the window, end to end: the real App
// and browser worker over a GPT disk with FAT32, ext4 and an ext4 that needs
// journal recovery, stored as a seek-indexed Zstandard image and presented
// as a SATA disk from a loop device. The frames run in an OpenGL context on
// Xvfb, clicked by widget id; the dialogs are scripted. The oracles are cmp,
// sha256sum and xclip (the clipboard owner serves the staged copy).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "browse/browse_streams.hpp"
#include "browse_page/browse_rules.hpp"
#include "browse_page/browse_ui.hpp"
#include "support/driven_window.hpp"
#include "ext4_reader/ext4_image.hpp"
#include "imaging/image_set_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/gl_leak_options.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
namespace e4 = morva::test::ext4;
using namespace std::chrono_literals;
using test::DrivenWindow;

// Drives the browse page in a real window and compares the files it writes with their sources.
// browse_disk builds a raw disk and its compressed image once per process; both tests share them,
// so neither may change them. The fixture replaces dialogs, text clipboard and thread starts in
// services(), and app_make puts these into an App. The helpers click by widget id and call settle,
// which waits for the worker before the page's state is read. One test browses the image, the
// other the same disk through a loop device.
constexpr std::uint64_t kMiB = 1 << 20;
// Starts are counted in 512-byte sectors and build on each other: 2048, then 2048 + 81920 = 83968,
// then 83968 + 49152 = 133120. Changing one size moves the partitions behind it.
constexpr std::uint64_t kFatStart = 2048;                             // 40 MiB
constexpr std::uint64_t kExtStart = kFatStart + 40 * kMiB / 512;      // 24 MiB
constexpr std::uint64_t kJournalStart = kExtStart + 24 * kMiB / 512;  // 16 MiB
// The journal partition starts at 65 MiB and takes 16 MiB. The extra MiB leaves room for the
// backup GPT at the end of the disk, for 82 MiB in all.
constexpr std::uint64_t kDiskBytes = kJournalStart * 512 + 16 * kMiB + kMiB;
// These 27 bytes are as long as the text later written to the journal, so the size stored in the
// inode fits whichever version is read.
constexpr const char* kOnDisk = "the file as it lies on disk";

// The tree of the ext4 partition and the disk it lies on.
struct BrowseDisk {
  // Owns the folder that holds the paths below, so they stay valid as long as the BrowseDisk does.
  std::unique_ptr<morva::test::TempDir> dir;
  fs::path tree, disk, stored;
  // Set at the very end of the build; an early return leaves it false, and SetUp then fails the
  // test.
  bool ready = false;
};

// Formats a plain file and copies the note in with mtools, so no mount is needed for the FAT
// partition.
bool fat_make(const fs::path& file, const fs::path& notes) {
  morva::test::make_sparse_file(file, 40 * kMiB);
  // One sector per cluster keeps the cluster count in the FAT32 range: 40 MiB / 512 is 81920
  // sectors, above the 65525 clusters FAT32 needs. Two sectors per cluster would give about half
  // of that.
  if (!morva::test::run_ok({"mkfs.vfat", "-F", "32", "-s", "1", "-n", "MORVAFAT", file.string()})) return false;
  auto r =
      morva::test::run_child({"mcopy", "-i", file.string(), notes.string(), "::/"}, {}, {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

// Builds on the first call and hands out the same object afterwards. Both tests and the dialog
// stub go through it, so the costly tools run once.
const BrowseDisk& browse_disk() {
  static BrowseDisk d;
  static bool tried = false;
  if (tried) return d;
  // Set before the work starts, so a failed build is not tried again by the next test; it gets the
  // same object with ready still false.
  tried = true;
  d.dir = std::make_unique<morva::test::TempDir>();
  const fs::path root = d.dir->path();
  d.tree = root / "tree";
  fs::create_directories(d.tree / "a" / "b" / "c");
  fs::create_directories(d.tree / "docs" / "inner");
  morva::test::write_file(d.tree / "a" / "b" / "mid.txt", "two levels down\n");
  morva::test::write_file(d.tree / "a" / "b" / "c" / "deep.txt", "three levels down\n");
  // The odd 17 bytes end the file inside a block, so an extraction that rounded up to whole blocks
  // would differ from the source.
  morva::test::write_file(d.tree / "random.bin", morva::test::random_bytes(3 * kMiB + 17, 41));
  morva::test::write_file(d.tree / "docs" / "one.txt", "one\n");
  morva::test::write_file(d.tree / "docs" / "two words.txt", "two\n");
  morva::test::write_file(d.tree / "docs" / "inner" / "blob.bin", morva::test::random_bytes(200000, 42));
  morva::test::write_file(root / "notes.txt", "a file on the FAT partition\n");

  // The three file systems are built as separate files and copied into the disk once the partition
  // table is there.
  const fs::path fat = root / "fat.img", ext = root / "ext.img", journal = root / "journal.img";
  if (!fat_make(fat, root / "notes.txt")) return d;
  if (!e4::make_image(ext, d.tree, {.size = 24 * kMiB})) return d;
  const fs::path small = root / "small";
  fs::create_directories(small);
  e4::put(small / "f", kOnDisk);
  morva::test::make_sparse_file(journal, 16 * kMiB);
  // The block size is fixed at 4096 because the journal entry below replaces one whole block of
  // that length.
  if (!e4::tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", small.string(), journal.string()})) return d;
  // A journal entry holds a full block: 27 characters of text, then zeros up to 4096 bytes.
  std::string block(4096, '\0');
  std::copy_n("the file as the journal has", 27, block.begin());
  morva::test::write_file(root / "block", block);
  // The journal records physical block numbers, so the block of /f is looked up after mkfs has
  // placed the file.
  const std::string at = std::to_string(e4::debugfs_bmap(journal, "/f"));
  // Opens the journal, writes a transaction that replaces the block of /f, and closes it without
  // replaying it. The file system then needs recovery: its data block still holds kOnDisk, while
  // the journal holds the newer text.
  if (!e4::debugfs_script(journal, "jo -c\njw -b " + at + " " + (root / "block").string() + "\njc\n", true)) return d;

  d.disk = root / "disk.img";
  d.stored = root / "images" / "browse disk.dd.zst";
  fs::create_directories(d.stored.parent_path());
  morva::test::make_sparse_file(d.disk, kDiskBytes);
  // The table uses the same start constants as the copies below; if they drifted apart, a
  // partition would begin beside its file system.
  if (!morva::test::sgdisk_run(d.disk,
                               {"-n", "1:" + std::to_string(kFatStart) + ":+40M", "-t", "1:0700", "-c", "1:fat", "-n",
                                "2:" + std::to_string(kExtStart) + ":+24M", "-t", "2:8300", "-c", "2:linux", "-n",
                                "3:" + std::to_string(kJournalStart) + ":+16M", "-t", "3:8300", "-c", "3:journal"}))
    return d;
  // Sector starts become byte offsets here: 2048 * 512 puts the FAT image at 1 MiB.
  if (!browse::test::place_file(fat, d.disk, kFatStart * 512) ||
      !browse::test::place_file(ext, d.disk, kExtStart * 512) ||
      !browse::test::place_file(journal, d.disk, kJournalStart * 512))
    return d;
  // Taken from the finished raw disk, so the image test and the loop device test browse the same
  // bytes.
  morva::test::make_image_set(d.stored, browse::test::read_all(d.disk), {.format = imaging::ImageFormat::Zstandard});
  d.ready = true;
  return d;
}

// "sha256  relative/path" of every regular file below `root`, sorted.
std::string tree_digest(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so an empty folder leaves no trace in the digest.
    if (!e.is_regular_file()) continue;
    auto r = morva::test::run_child({"sha256sum", e.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The first 64 characters are the hash in hex. The path that sha256sum prints after it is
    // absolute and would differ between two trees, so the relative path is put in its place.
    lines.push_back(r.out.substr(0, 64) + "  " + fs::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order; without sorting, equal trees could give different
  // texts.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// cmp exits with 0 only for equal content and length. Its output, which names the first
// difference, goes into the failure message.
bool same_file(const fs::path& a, const fs::path& b) {
  auto r = morva::test::run_child({"cmp", a.string(), b.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.exit_code == 0;
}

// Gives each test its own output folder, temporary folder, X display and counters, so the disk
// from browse_disk is what the tests have in common.
class BrowseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_ROOT();
    // Checked before browse_disk is called, so a machine without one of the tools skips the test
    // instead of failing in the build.
    for (const char* tool :
         {"Xvfb", "sgdisk", "mkfs.ext4", "mkfs.vfat", "mcopy", "debugfs", "cmp", "sha256sum", "xclip"})
      if (!morva::test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(browse_disk().ready);
    ASSERT_FALSE(xvfb_.start().empty()) << "Xvfb did not report its display";
    // Must be set before a window is opened, as the window connects to this display. The xclip
    // children inherit it and so talk to the same X server.
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    fs::create_directories(DrivenWindow::shots_folder());
    fs::create_directories(out_);
    fs::create_directories(temp_);
  }
  // Runs after the test body has returned, so the App and window declared there are gone before
  // their display stops.
  void TearDown() override { xvfb_.stop(); }

  page_parts::AppServices services() {
    page_parts::AppServices s = default_app_services();
    // With no watcher, devices that come and go on the host cannot refresh the page in the middle
    // of a test.
    s.device_watcher_start = [] { return std::unique_ptr<page_parts::DeviceWatcher>(); };
    // Lookups made through this service find nothing, so the settings of whoever runs the test do
    // not steer the App.
    s.environment = [](const char*) -> const char* { return nullptr; };
    // Copied text is caught in a list. Copied files take another way, through the real X clipboard
    // that xclip reads.
    s.clipboard_set_text = [this](const std::string& t) { copied_.push_back(t); };
    s.open_file_dialog = [this](const platform::FileDialogOptions& o) -> Result<std::optional<fs::path>> {
      ++dialogs_;
      EXPECT_EQ(o.filters.size(), 1u);
      // EXPECT_EQ does not stop the lambda, so the index needs its own guard against an empty
      // list.
      if (!o.filters.empty()) {
        EXPECT_EQ(o.filters[0].name, "Disk images");
      }
      return std::optional<fs::path>(browse_disk().stored);
    };
    // Adds "saved-" to the proposed name. A file found under that name proves that the dialog's
    // answer was used and not the entry's own name.
    s.save_file_dialog = [this](const platform::FileDialogOptions& o) -> Result<std::optional<fs::path>> {
      ++dialogs_;
      return std::optional<fs::path>(out_ / ("saved-" + o.proposed_name));
    };
    // Answers with the parent folder; the page adds the entry's name, so "docs" arrives as
    // out_/docs.
    s.pick_folder_dialog = [this](const platform::FileDialogOptions&) -> Result<std::optional<fs::path>> {
      ++dialogs_;
      return std::optional<fs::path>(out_);
    };
    // The original starter is copied before the field is overwritten; otherwise the lambda would
    // end up calling itself.
    auto base = s.spawn;
    s.spawn = [this, base](const std::string& name, std::function<void()> body) {
      // The flag is read at each start, so a test can switch the delay on midway. The sleep runs
      // in the new thread, so frames go on while the worker counts as running.
      if (slow_start_.load())
        body = [inner = std::move(body)] {
          std::this_thread::sleep_for(400ms);
          inner();
        };
      return base(name, std::move(body));
    };
    return s;
  }

  std::unique_ptr<App> app_make() {
    // Keeps a test from starting with process-wide state that an earlier App left behind.
    process_state_reset_for_test();
    auto app = app_create_state(services());
    // Staged and opened copies land below the fixture's folder, which lets the first test check at
    // its end that none are left.
    app->browse.worker_services.temp_place.root = temp_;
    return app;
  }

  // Waits for the browser worker's reply, then lets the page settle.
  void settle(DrivenWindow& w, App& app) {
    // A failed ASSERT leaves this helper and not the calling test, so callers check browse_error
    // or the page's state afterwards.
    ASSERT_TRUE(w.until(
        app, [&] { return !app.browse.browse_worker; }, 60s));
    // The recorded widgets belong to drawn frames, so a new listing must be drawn before row() or
    // find() can see it.
    w.frames(app, 3);
  }

  // The id of the listed row named `name`.
  std::string row(const DrivenWindow& w, const std::string& name) {
    // Ids come from the last recorded frames, so a row must have been drawn before it is asked
    // for. The first entry with exactly this text wins.
    for (const auto& item : w.record.items)
      if (item.kind == "entry" && item.text == name) return item.id;
    // Reports the missing name here; the empty id that follows matches no row.
    ADD_FAILURE() << "no row " << name;
    return "";
  }

  // Moving, pressing and releasing take separate frames, because ImGui sees clicks as changes
  // between frames. The id must be on screen, as the result of find is dereferenced.
  void right_click(DrivenWindow& w, App& app, const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = test::Headless::centre(*w.find(id));
    w.frame(app);
    io.MouseDown[1] = true;
    w.frame(app);
    io.MouseDown[1] = false;
    w.frames(app, 2);
  }

  void double_click(DrivenWindow& w, App& app, const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = test::Headless::centre(*w.find(id));
    w.frame(app);
    // Two press and release pairs over four frames. They must fall within ImGui's double-click
    // time to count as one double click.
    for (int i = 0; i < 2; ++i) {
      io.MouseDown[0] = true;
      w.frame(app);
      io.MouseDown[0] = false;
      w.frame(app);
    }
  }

  // Selects the row `name` and clicks the toolbar's Extract….
  void extract(DrivenWindow& w, App& app, const std::string& name) {
    ASSERT_TRUE(w.click(app, row(w, name)));
    // The toolbar acts on the selected entry, so the selection is confirmed before the button is
    // pressed.
    ASSERT_EQ(app.browse.browse_selected_entry, name);
    ASSERT_TRUE(w.click(app, "browse-extract"));
    settle(w, app);
    ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  }

  // Declared first because out_ and temp_ are derived from it when the fixture is built.
  morva::test::TempDir dir_;
  fs::path out_ = dir_.path() / "out";
  fs::path temp_ = dir_.path() / "tmp";
  morva::test::XvfbDisplay xvfb_;
  std::vector<std::string> copied_;
  int dialogs_ = 0;
  std::atomic<bool> slow_start_{false};
};

// One long session in which each step starts from the state the previous one left: folder,
// selection, notices and kept copies carry over, so steps cannot be reordered freely.
TEST_F(BrowseEndToEnd, BrowseAnImageExtractCopyAndRecover) {
  const BrowseDisk& d = browse_disk();
  std::string why;
  DrivenWindow w;
  w.prefix = "browse_e2e_";
  ASSERT_TRUE(w.open(&why)) << why;
  auto holder = app_make();
  App& app = *holder;
  w.frames(app, 2);
  ASSERT_TRUE(w.click(app, "card-3"));
  ASSERT_TRUE(w.click(app, "next-setup"));
  w.frames(app, 2);
  w.shoot(app, "empty");

  // The image: three partitions of a GPT.
  ASSERT_TRUE(w.click(app, "browse-change-image"));
  settle(w, app);
  ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  // An ASSERT, since the steps below click the second and third partition.
  ASSERT_EQ(app.browse.browse_partitions.size(), 3u);
  EXPECT_EQ(app.browse.browse_table_kind, browse::TableKind::Gpt);
  EXPECT_TRUE(w.record.has_text("GPT"));
  EXPECT_TRUE(w.record.has_text("browse disk.dd.zst"));

  // The ext4 partition, a folder by double-click, then a typed path.
  ASSERT_TRUE(w.click(app, "partition-1"));
  settle(w, app);
  // Partition indices count from zero, so 1 is the ext4 partition behind the FAT one.
  EXPECT_EQ(app.browse.browse_partition, 1u);
  EXPECT_EQ(app.browse.browse_folder, "/");
  double_click(w, app, row(w, "a"));
  settle(w, app);
  EXPECT_EQ(app.browse.browse_folder, "/a");
  ImGuiIO& io = ImGui::GetIO();
  // Ctrl+L switches the breadcrumb to the address field. The keys are held for one frame and then
  // released, so the text typed next is not taken for a shortcut.
  io.KeyCtrl = true;
  io.KeysDown[browse_page::kGlfwKeyL] = true;
  w.frame(app);
  io.KeysDown[browse_page::kGlfwKeyL] = false;
  io.KeyCtrl = false;
  w.frames(app, 2);
  ASSERT_TRUE(app.browse.browse_address_editing);
  // Typed after the current folder, where the cursor stands: "/a" + "\./b//c/..".
  io.AddInputCharactersUTF8("\\./b//c/..");
  w.frames(app, 2);
  EXPECT_EQ(app.browse.browse_address_text, "/a\\./b//c/..");
  // Enter is handed over through the page's own key record for this frame and cleared by hand
  // below, or later frames would see it pressed again.
  ui::frame_keys().enter = true;
  w.frame(app);
  ui::frame_keys() = ui::FrameKeys{};
  settle(w, app);
  ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  // The backslash counts as a slash, "." and the empty part drop out, and ".." takes back "c", so
  // "/a\./b//c/.." becomes /a/b.
  EXPECT_EQ(app.browse.browse_folder, "/a/b");
  w.shoot(app, "listing");

  // A file, saved under the name the dialog was given, and a folder into the chosen folder.
  extract(w, app, "mid.txt");
  EXPECT_TRUE(same_file(out_ / "saved-mid.txt", d.tree / "a" / "b" / "mid.txt"));
  // "two levels down" and its newline are 16 bytes, in 1 file.
  EXPECT_EQ(app.browse.browse_notice, "Extracted · 16 B · 1");
  ASSERT_TRUE(w.click(app, "browse-address-segment-0"));
  settle(w, app);
  EXPECT_EQ(app.browse.browse_folder, "/");
  extract(w, app, "docs");
  EXPECT_EQ(tree_digest(out_ / "docs"), tree_digest(d.tree / "docs"));
  // Two empty digests would be equal as well, so the extracted tree must hold at least one file.
  EXPECT_FALSE(tree_digest(out_ / "docs").empty());

  // The clipboard: the staged copy is served as a file list.
  right_click(w, app, row(w, "random.bin"));
  ASSERT_TRUE(w.find("browse-menu-copy-clipboard"));
  ASSERT_TRUE(w.click(app, "browse-menu-copy-clipboard"));
  settle(w, app);
  ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  ASSERT_EQ(app.browse.browse_clipboard_items.size(), 1u);
  const fs::path staged = app.browse.browse_clipboard_items[0].copy.file();
  EXPECT_TRUE(same_file(staged, d.tree / "random.bin"));
  // No frames are drawn while this thread waits for xclip, so the clipboard owner has to answer
  // without the frame loop.
  auto targets = morva::test::run_child({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"});
  EXPECT_NE(targets.out.find("text/uri-list"), std::string::npos) << targets.out << targets.err;
  EXPECT_NE(targets.out.find("x-special/gnome-copied-files"), std::string::npos) << targets.out;
  auto uris = morva::test::run_child({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"});
  // Lines of a text/uri-list end in CR LF. The path is made canonical because the temporary folder
  // may lie behind a link.
  EXPECT_EQ(uris.out, platform::file_uri(fs::canonical(staged).string()) + "\r\n");

  // Open: a temporary copy handed to the image-open helper (a stub here).
  const fs::path stub = dir_.path() / "open-helper.sh";
  const fs::path argv_file = dir_.path() / "open-helper.argv";
  // The stub writes one argument per line, so a wrong count, order or split of the arguments shows
  // in the file.
  morva::test::write_file(
      stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file.string() + "'\nexit 0\n");
  // Without the execute bit the stub could not be started.
  fs::permissions(stub, fs::perms::owner_all);
  app.browse.worker_services.open_with.executable = stub;
  double_click(w, app, row(w, "random.bin"));
  settle(w, app);
  ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  EXPECT_EQ(app.browse.browse_notice, "Opened a temporary copy; it stays available until this window closes.");
  ASSERT_EQ(app.browse.browse_temp_copies.size(), 1u);
  const fs::path opened = app.browse.browse_temp_copies[0].file();
  EXPECT_TRUE(same_file(opened, d.tree / "random.bin"));
  // The helper gets its switch, then the word for the default program, then the path of the copy.
  EXPECT_EQ(morva::test::read_file(argv_file), "--image-open-helper\ndefault\n" + opened.string() + "\n");

  // A crafted entry name is refused before any dialog.
  const int dialogs = dialogs_;
  // The entry is put into the listing by hand, since a Linux file system cannot hold a name with a
  // slash.
  app.browse.browse_entries.push_back({"../x", 4, browse::EntryKind::File});
  w.frames(app, 2);
  right_click(w, app, row(w, "../x"));
  ASSERT_TRUE(w.click(app, "browse-menu-extract"));
  EXPECT_EQ(app.browse.browse_error, "unsafe image filename");
  EXPECT_EQ(dialogs_, dialogs);
  // The refusal happens on the page before a worker starts, so there is nothing to settle.
  EXPECT_FALSE(app.browse.browse_worker);
  // Joined to out_, "../x" would have landed here, beside the output folder.
  EXPECT_FALSE(fs::exists(out_.parent_path() / "x"));
  w.frames(app, 2);
  w.shoot(app, "unsafe_name");

  // The partition that needs recovery: the modal, then "Browse as-is".
  ASSERT_TRUE(w.click(app, "partition-2"));
  // The click raises the prompt instead of starting a worker, so drawing a few frames is enough.
  w.frames(app, 3);
  ASSERT_TRUE(w.find("ext4-recovery-consent"));
  EXPECT_EQ(w.find("recovery-recover")->text, "Repair a copy…");
  w.shoot(app, "recovery_prompt");
  ASSERT_TRUE(w.click(app, "recovery-as-is"));
  settle(w, app);
  ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
  EXPECT_EQ(app.browse.browse_partition, 2u);
  EXPECT_TRUE(w.record.has_text("Unrecovered ext4 · browsing on-disk state as-is; recent changes may be missing."));
  extract(w, app, "f");
  // Browsing as-is reads the block on disk and leaves the journal alone, so the older text comes
  // out.
  EXPECT_EQ(morva::test::read_file(out_ / "saved-f"), kOnDisk);
  w.shoot(app, "as_is");

  // Spanish.
  app.window.language = ui::Language::Spanish;
  w.frames(app, 2);
  EXPECT_TRUE(w.record.has_text("Solo lectura"));
  EXPECT_TRUE(w.record.has_text("Particiones"));
  w.shoot(app, "as_is_es");

  // A close during a listing cancels the worker and completes after its reply.
  app.window.language = ui::Language::English;
  // The 400 ms delay keeps the worker running while the close request below is made.
  slow_start_.store(true);
  ASSERT_TRUE(w.click(app, "partition-1"));
  ASSERT_TRUE(app.browse.browse_worker);
  // A frame with a close request while a worker runs refuses the close and sets the worker's
  // cancel flag; the worker stays until it has replied.
  const FrameDecision refused = w.frame(app, false, FrameInput{true});
  EXPECT_EQ(refused.close, CloseAction::CancelClose);
  EXPECT_TRUE(app.browse.browse_worker->cancel->load());
  bool closed = false;
  // Later frames carry no new request, so the page must remember the first one. The bound of 3000
  // rounds with 5 ms sleeps gives it at least 15 seconds.
  for (int i = 0; i < 3000 && !closed; ++i) {
    closed = w.frame(app).close == CloseAction::CloseWindow;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(app.browse.browse_worker);

  // The window's copies go with it.
  holder.reset();
  // The clipboard copy and the opened copy belonged to the App, so destroying it must remove both
  // folders.
  EXPECT_TRUE(fs::is_empty(temp_));
}

// Browses the raw disk as a local disk. The body runs in private mounts, where present_disks makes
// the loop device look like a SATA disk with the chosen serial.
TEST_F(BrowseEndToEnd, BrowseAPresentedLoopDisk) {
  const BrowseDisk& d = browse_disk();
  std::string why;
  // Attached read-only, so the disk shared with the other test cannot change.
  auto loop = morva::test::LoopDevice::attach(d.disk, morva::test::LoopOptions{.read_only = true}, &why);
  ASSERT_TRUE(loop) << why;
  // The process id makes the serial differ from the host's disks and from runs at the same time.
  const std::string serial = "BROWSE-E2E-" + std::to_string(::getpid());
  const int status = morva::test::run_in_private_mounts([&] {
    std::string inner;
    ASSERT_TRUE(
        morva::test::present_disks({{loop->name(), morva::test::PresentedBus::Sata, serial, "Browse Disk"}}, &inner))
        << inner;
    DrivenWindow w;
    w.prefix = "browse_e2e_";
    ASSERT_TRUE(w.open(&inner)) << inner;
    auto holder = app_make();
    App& app = *holder;
    w.frames(app, 2);
    ASSERT_TRUE(w.click(app, "card-4"));
    ASSERT_TRUE(w.click(app, "next-setup"));
    // The disk list is filled by a worker, so the search below has to wait for it.
    ASSERT_TRUE(w.until(app, [&] { return !app.local.local_inventory_worker.running(); }));
    w.frames(app, 2);
    std::optional<std::size_t> index;
    // Other disks may be listed too, so the row is found by its serial and not by its position.
    for (std::size_t i = 0; i < app.local.local_disks.size(); ++i)
      if (app.local.local_disks[i].serial == serial) index = i;
    ASSERT_TRUE(index) << "the inventory does not hold the presented disk";
    ASSERT_TRUE(w.click(app, "browse-local-disk"));
    ASSERT_TRUE(w.click(app, "browse-local-disk-" + std::to_string(*index)));
    ASSERT_TRUE(w.click(app, "browse-open-disk"));
    settle(w, app);
    ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
    ASSERT_EQ(app.browse.browse_partitions.size(), 3u);
    EXPECT_EQ(app.browse.browse_disk->serial, serial);
    ASSERT_TRUE(w.click(app, "partition-0"));
    settle(w, app);
    ASSERT_FALSE(app.browse.browse_error) << *app.browse.browse_error;
    extract(w, app, "notes.txt");
    // The note was written beside the source tree, not in it, as it went to the FAT partition.
    EXPECT_TRUE(same_file(out_ / "saved-notes.txt", d.dir->path() / "notes.txt"));
    // On a FAT partition the ext4 buttons stay off.
    EXPECT_FALSE(w.find("browse-delete")->enabled);
    EXPECT_FALSE(w.find("browse-edit-ext4")->enabled);
    w.shoot(app, "disk");
    app.window.language = ui::Language::Spanish;
    w.frames(app, 2);
    w.shoot(app, "disk_es");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::app
