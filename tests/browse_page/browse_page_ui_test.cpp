// labels: unit
// The browse page drawn headless over a small fake world (an image whose
// partitions and listing the test sets): an unsupported partition ignores
// clicks, a folder double-click lists its full path, a secondary click shows
// the four menu items and "Copy name" starts no worker, the recovery modal
// answers Escape and hands "Repair a copy…" to the shell, Ctrl+L edits the
// address, and every text of the page reads in Spanish. The page is drawn
// alone over a window context of its own; the two tests about what the shell
// does for it (the hand-over to the workspace page, the local disk list and
// its refresh) draw the whole App.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_fixture.hpp"
#include "browse_page/browse_rules.hpp"
#include "browse_page/browse_ui.hpp"
#include "support/fake_window_services.hpp"
#include "support/headless_frames.hpp"
#include "support/headless_ui.hpp"

namespace morva::browse_page {
namespace {

using browse::EntryKind;
using Tag = browse::FilesystemKind::Tag;
using app::App;
using morva::test::FakeWorld;

// Key the tests pass to world->started. A count of 0 shows that an action started no browse
// worker, and a count of 1 that it started exactly one.
constexpr const char* kBrowser = "morva-image-browser";

// Runs in one of two modes, told apart by whether `app` is set: the page alone over `window`, or
// the page inside a whole App after window_start(). The helpers below branch on `app`, so
// listed(), click() and the rest serve both modes. The order of the fields matters: `window`
// builds its services from `world`, `alone` is built over `window`, and the lambdas of
// `page_frames` draw `alone`.
struct BrowsePageUi : ::testing::Test {
  // Draws before the test body runs, so a first lookup such as item("browse-change-image") already
  // has a drawn frame to read.
  BrowsePageUi() {
    window.operation = ui::OperationKind::BrowseImage;
    window.step = ui::WizardStep::Setup;
    frames();
  }
  // The App goes before the process state it ran with is reset. In a test without an App the first
  // step does nothing.
  void TearDown() override {
    app.reset();
    app::process_state_reset_for_test();
  }
  // The fakes, with a clipboard that keeps what it is given, over `base`.
  page_parts::AppServices services(page_parts::AppServices base = {}) {
    page_parts::AppServices s = morva::test::fake_window_services(world, std::move(base));
    // Set after the fakes are built, so it replaces whatever clipboard function they or `base`
    // brought. It captures the fixture and appends, which lets a test compare several copies in
    // click order.
    s.clipboard_set_text = [this](const std::string& text) { copied.push_back(text); };
    return s;
  }

  // The tests about the window: the page inside a whole App from here on.
  void window_start() {
    // The frames of the lone page end before the shell's begin, so the two are never alive
    // together. References taken earlier from ui() are invalid from here on, and those from page()
    // and context() still mean the lone page.
    page_frames.reset();
    app::process_state_reset_for_test();
    app = app::app_create_state(services(app::default_app_services()));
    app->window.operation = ui::OperationKind::BrowseImage;
    app->window.step = ui::WizardStep::Setup;
    // Must come before frames(): `app` is already set, so frame() now goes to `shell`.
    shell.emplace(900, 760);
    frames();
  }

  // Ask again after window_start(), since the answer changes from `alone` to the page the App
  // owns.
  browse_page::BrowsePage& page() { return app ? app->browse : alone; }
  page_parts::WindowContext& context() { return app ? app->window : window; }
  morva::test::HeadlessFrames& ui() {
    if (app) return *shell;
    return *page_frames;
  }
  void frame() {
    if (app)
      shell->frame(*app);
    else
      page_frames->frame();
  }
  // Lookups read what was drawn, so a test that changes page state directly has to draw before it
  // checks items.
  void frames(int n = 2) {
    for (int i = 0; i < n; ++i) frame();
  }
  void click(const std::string& id) {
    if (app)
      shell->click(*app, id);
    else
      page_frames->click(id);
  }
  void double_click(const std::string& id) {
    if (app)
      shell->double_click(*app, id);
    else
      page_frames->double_click(id);
  }
  void press_escape() {
    if (app)
      shell->press_escape(*app);
    else
      page_frames->press_escape();
  }
  // Polls until `done` holds, for at most 20 s of wall time.
  template <typename Pred>
  bool frames_until(Pred done) {
    // With an App the wait is left to the App's helper. The loop below serves the lone page and
    // polls without drawing, so the item record stays as it was; a test that checks the screen
    // after the wait calls frames() first.
    if (app) return app::test::frames_until(*app, done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      browse_page::browse_page_poll(alone);
      // Checked after the poll, because the poll is what takes up a finished worker's result and
      // lets the condition become true.
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of time returns false, so the caller's ASSERT fails instead of the test hanging.
    return false;
  }

  // An image with one partition of each kind and a listed folder of the FAT one.
  void listed() {
    // Fills the page's fields directly, with no worker. It appends to the partitions, so the list
    // has to be empty beforehand for the ids partition-0 to partition-2 to match the kinds below.
    auto& p = page();
    // No such file exists, so a listing that a test starts from here ends in an error. The tests
    // read the requested folder from the end of that error.
    p.browse_image_path = "/nonexistent/images/disk.img";
    p.browse_table_kind = browse::TableKind::Gpt;
    p.browse_sector_bytes = 512;
    p.browse_image_bytes = 1 << 30;
    std::size_t i = 0;
    // The order fixes the ids: partition-0 is unsupported, partition-1 is FAT32 and partition-2 is
    // the ext4 one that needs recovery.
    for (Tag t : {Tag::Unsupported, Tag::Fat32, Tag::Ext4NeedsRecovery}) {
      browse::BrowsePartition part;
      part.name = "part" + std::to_string(i);
      part.description = "Basic data";
      part.filesystem.tag = t;
      if (t == Tag::Unsupported) part.filesystem.reason = "swap";
      // The index counts from 0 and the number from 1, so the FAT32 partition has index 1 and
      // number 2. The start of the partition is left at its default, which the Spanish test sees
      // as "LBA inicial: 0".
      part.index = i;
      part.number = static_cast<std::uint32_t>(i + 1);
      part.length_bytes = 64 << 20;
      p.browse_partitions.push_back(part);
      ++i;
    }
    // This is an index, not a partition number: 1 selects the FAT32 partition.
    p.browse_partition = 1;
    p.browse_folder = "/docs";
    // Rows are named by position: browse-entry-0 is the folder "sub", which has no size, and
    // browse-entry-1 is the 5-byte file "a.txt".
    p.browse_entries = {{"sub", std::nullopt, EntryKind::Folder}, {"a.txt", 5, EntryKind::File}};
    frames();
  }

  // The page drops browse_worker while polling, so waiting without a poll would not end. True says
  // that the worker is gone, not that it succeeded.
  bool worker_done() {
    return frames_until([&] { return !page().browse_worker; });
  }

  // Moves, presses and releases in separate frames, because ImGui finds hover and clicks by
  // comparing one frame's input with the last. Button 1 is the secondary one. The pointer stays
  // over the row afterwards, so a later check that depends on hover has to move it away.
  void right_click(const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = morva::test::HeadlessFrames::centre(ui().item(id));
    frame();
    io.MouseDown[1] = true;
    frame();
    io.MouseDown[1] = false;
    frames();
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::vector<std::string> copied;
  // The page alone: what the shell would show it of the local pages (no
  // disks), and what it asked of the shell in the last frame.
  page_parts::WindowContext window{.services = services()};
  // Works over `window` itself, so a service or language changed through context() after
  // construction still reaches the page.
  browse_page::BrowsePage alone{window};
  // Stays empty in this fixture. The tests that need a listed disk use the App's own list.
  std::vector<disk::LocalDisk> local_disks;
  std::optional<std::string> inventory_error;
  // Overwritten by each drawn frame of the lone page; nothing here acts on it, which is why the
  // hand-over test needs the whole App.
  browse_page::BrowseShellRequests requests;
  std::optional<morva::test::PageFrames> page_frames{std::in_place, [this] { browse_page::browse_page_poll(alone); },
                                                     [this](float width) {
                                                       browse_page::BrowseShellView view;
                                                       view.local_disks = &local_disks;
                                                       view.inventory_error = &inventory_error;
                                                       // Alone, the page's own work is the one thing that
                                                       // can make the window busy.
                                                       view.app_busy = browse_page::browse_page_busy(alone);
                                                       requests = browse_page::browse_page_setup_ui(alone, view, width);
                                                     },
                                                     900, 760};
  std::unique_ptr<App> app;
  std::optional<app::test::Headless> shell;
};

TEST_F(BrowsePageUi, AnUnsupportedPartitionIgnoresClicks) {
  listed();
  EXPECT_FALSE(ui().item("partition-0").enabled);
  EXPECT_EQ(ui().item("partition-0").hover, "This filesystem is not supported for browsing.");
  click("partition-0");
  EXPECT_EQ(world->started(kBrowser), 0u);
  EXPECT_FALSE(page().browse_worker);
  // The counterpart to the ignored click: the same gesture on a supported partition does start a
  // worker, so the 0 above is not just a click that missed.
  click("partition-1");
  EXPECT_EQ(world->started(kBrowser), 1u);
  ASSERT_TRUE(worker_done());
  // The listing failed (the image does not exist): the old rows stay.
  ASSERT_TRUE(page().browse_error);
  // The error opens with a fixed phrase and closes with the folder on its own line. The click on
  // the partition already selected asked for its current folder, /docs.
  EXPECT_TRUE(page().browse_error->starts_with("Could not open folder: ")) << *page().browse_error;
  EXPECT_TRUE(page().browse_error->ends_with("\n/docs")) << *page().browse_error;
  EXPECT_EQ(page().browse_entries.size(), 2u);
}

TEST_F(BrowsePageUi, AFolderDoubleClickListsItsFullPath) {
  listed();
  EXPECT_EQ(ui().item("browse-entry-0").text, "sub");
  double_click("browse-entry-0");
  EXPECT_EQ(world->started(kBrowser), 1u);
  // Opening a folder leaves no row selected, though the double-click began on one.
  EXPECT_FALSE(page().browse_selected_entry);
  ASSERT_TRUE(worker_done());
  ASSERT_TRUE(page().browse_error);
  // The row name is joined to the current folder: "/docs" and "sub" give "/docs/sub".
  EXPECT_TRUE(page().browse_error->ends_with("\n/docs/sub")) << *page().browse_error;
}

TEST_F(BrowsePageUi, ASecondaryClickShowsTheMenuAndCopyNameStartsNoWorker) {
  listed();
  // A marker: copying a name or a path must leave an earlier notice alone, which is checked
  // further down.
  page().browse_notice = "kept notice";
  frames(2);
  right_click("browse-entry-1");
  // The secondary click also selects its row, so the menu and the toolbar act on the same entry.
  EXPECT_EQ(page().browse_selected_entry, "a.txt");
  for (const char* id :
       {"browse-menu-copy-name", "browse-menu-copy-path", "browse-menu-copy-clipboard", "browse-menu-extract"})
    EXPECT_TRUE(ui().has(id)) << id;
  EXPECT_EQ(ui().item("browse-menu-copy-name").text, "Copy name");
  EXPECT_EQ(ui().item("browse-menu-copy-clipboard").text, "Copy file/folder to clipboard");
  click("browse-menu-copy-name");
  // Choosing an item closes the menu, so the second copy needs another secondary click.
  EXPECT_FALSE(ui().has("browse-menu-copy-name"));
  right_click("browse-entry-1");
  click("browse-menu-copy-path");
  EXPECT_EQ(copied, (std::vector<std::string>{"a.txt", "/docs/a.txt"}));
  EXPECT_EQ(world->started(kBrowser), 0u);
  EXPECT_EQ(page().browse_notice, "kept notice");
  EXPECT_FALSE(page().browse_error);
  // The toolbar reads Open, Open with…, Delete…, Edit ext4…, Extract… from the left.
  std::vector<std::string> order;
  // Items are recorded in the order drawn, so their sequence stands for left to right. The exact
  // ids keep out other "browse-" items, such as the change-image button.
  for (const auto& item : ui().record.items)
    if (item.id.starts_with("browse-") && item.kind == "button" &&
        (item.id == "browse-open" || item.id == "browse-open-with" || item.id == "browse-delete" ||
         item.id == "browse-edit-ext4" || item.id == "browse-extract"))
      order.push_back(item.text);
  EXPECT_EQ(order, (std::vector<std::string>{"Open", "Open with…", "Delete…", "Edit ext4…", "Extract…"}));
  EXPECT_TRUE(ui().item("browse-open").enabled);
  EXPECT_FALSE(ui().item("browse-delete").enabled);
  // An image is read only: both disk buttons say so on hover.
  EXPECT_EQ(ui().item("browse-delete").hover,
            "An image is browsed read only; use Repair or edit image to change a working copy.");
  EXPECT_EQ(ui().item("browse-edit-ext4").hover, ui().item("browse-delete").hover);
  // An enabled button carries no reason on hover.
  EXPECT_EQ(ui().item("browse-open").hover, "");
}

TEST_F(BrowsePageUi, TheRecoveryModalAnswersEscapeAndHandsARepairToTheShell) {
  // Has to precede listed(), which fills whichever page page() returns at that moment.
  window_start();
  listed();
  click("partition-2");
  frames(2);
  ASSERT_TRUE(ui().has("ext4-recovery-consent"));
  EXPECT_EQ(ui().item("ext4-recovery-consent").text, "ext4 journal recovery required");
  EXPECT_EQ(ui().item("recovery-recover").text, "Repair a copy…");
  EXPECT_EQ(ui().item("recovery-cancel").fill, ui::colour::kCancelFill);
  press_escape();
  frame();
  EXPECT_FALSE(page().browse_recovery_prompt);
  EXPECT_FALSE(ui().has("ext4-recovery-consent"));
  EXPECT_EQ(world->started(kBrowser), 0u);

  // Escape gave no lasting answer: the same click asks again.
  click("partition-2");
  frames(2);
  ASSERT_TRUE(ui().has("recovery-recover"));
  click("recovery-recover");
  EXPECT_EQ(app->window.operation, ui::OperationKind::RepairOrEditImage);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  // The workspace page takes the image as its source on the next poll.
  frame();
  // The request is emptied once it is taken, so a later poll cannot hand the same image over
  // twice.
  EXPECT_FALSE(app->window.workspace_source_request);
  EXPECT_EQ(app->workspace.state.source_image, std::filesystem::path("/nonexistent/images/disk.img"));
  EXPECT_EQ(world->started(kBrowser), 0u);
}

TEST_F(BrowsePageUi, CtrlLEditsTheAddressAndEnterListsTheTypedFolder) {
  listed();
  ImGuiIO& io = ImGui::GetIO();
  // The shortcut needs Ctrl and L down together in one drawn frame. Both are released right after,
  // so that Ctrl is not held while the text is typed.
  io.KeyCtrl = true;
  io.KeysDown[browse_page::kGlfwKeyL] = true;
  frame();
  io.KeysDown[browse_page::kGlfwKeyL] = false;
  io.KeyCtrl = false;
  EXPECT_TRUE(page().browse_address_editing);
  // The field must be drawn and focused before characters are queued, or they would have nowhere
  // to go.
  frames(2);
  ASSERT_TRUE(ui().has("browse-address-field"));
  EXPECT_TRUE(ui().item("browse-address-field").selected);  // it took the focus
  EXPECT_EQ(ui().item("browse-address-field").text, "/docs");
  // Typed where the cursor stands, after the current folder.
  io.AddInputCharactersUTF8("\\x\\..\\./sub//");
  frames(2);
  // While editing, the text stays exactly as typed; it is resolved on Enter.
  EXPECT_EQ(page().browse_address_text, "/docs\\x\\..\\./sub//");
  ui::frame_keys().enter = true;
  frame();
  EXPECT_FALSE(page().browse_address_editing);
  EXPECT_EQ(world->started(kBrowser), 1u);
  ASSERT_TRUE(worker_done());
  ASSERT_TRUE(page().browse_error);
  // "/docs\x\..\./sub//" resolves step by step: backslashes count as separators, "x" is undone by
  // "..", "." and the trailing slashes drop out, which leaves "/docs/sub".
  EXPECT_TRUE(page().browse_error->ends_with("\n/docs/sub")) << *page().browse_error;
}

TEST_F(BrowsePageUi, BrowseDiskOffersTheLocalDisksAndRefreshes) {
  window_start();
  app->window.operation = ui::OperationKind::BrowseDisk;
  ASSERT_TRUE(app::test::setup_page_enter(*app, *shell, ui::OperationKind::BrowseDisk));
  EXPECT_EQ(ui().item("browse-local-disk").text, "Select local disk…");
  EXPECT_TRUE(ui().item("browse-refresh-disks").enabled);
  click("browse-local-disk");
  ASSERT_TRUE(ui().has("browse-local-disk-0"));
  EXPECT_EQ(ui().item("browse-local-disk-0").text, "/dev/fake0 · Model · 1.0 GiB");
  click("browse-local-disk-0");
  EXPECT_EQ(page().browse_disk_choice, 0u);
  // The closed button shows path and model, while the row in the list adds the size.
  EXPECT_EQ(ui().item("browse-local-disk").text, "/dev/fake0 · Model");
  // The App may already have read the disks on its way here, so the refresh is measured as a
  // difference.
  const int before = world->inventories.load();
  click("browse-refresh-disks");
  // The choice is dropped at the click, before the new list arrives, since an index into the old
  // list may mean another disk in the new one.
  EXPECT_FALSE(page().browse_disk_choice);
  ASSERT_TRUE(frames_until([&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_EQ(world->inventories.load(), before + 1);
  frames(2);
  EXPECT_EQ(ui().item("browse-local-disk").text, "Select local disk…");
  // Choosing "Browse image" afterwards keeps nothing of a disk source.
  page().browse_disk = app->local.local_disks[0];
  app::wizard_select_operation(*app, ui::OperationKind::BrowseImage);
  EXPECT_FALSE(page().browse_disk);
}

TEST_F(BrowsePageUi, ChangeImageStartsInTheImagesFolderThenInTheImagesParent) {
  std::vector<platform::FileDialogOptions> asked;
  context().services.open_file_dialog =
      [&](const platform::FileDialogOptions& o) -> Result<std::optional<std::filesystem::path>> {
    asked.push_back(o);
    // The call is recorded before this test, so the third dialog is the one that returns an empty
    // path, meaning cancelled. The first two pick the same image.
    if (asked.size() == 3) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>("/nonexistent/set/disk one.dd.zst");
  };
  click("browse-change-image");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].folder, std::filesystem::path("./images"));
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Disk images");
  EXPECT_EQ(asked[0].filters[0].patterns, (std::vector<std::string>{"dd", "img", "gz", "zstd", "zst", "lz4"}));
  // The path is taken at the pick, before the worker has opened the image, and it stays when the
  // open fails. That is why the second dialog can start in its parent folder.
  EXPECT_EQ(page().browse_image_path, std::filesystem::path("/nonexistent/set/disk one.dd.zst"));
  // The last frame drew the button while the worker ran, unless the worker had
  // already ended by that frame's poll (a failed open can end that fast).
  if (page().browse_worker) {
    EXPECT_FALSE(ui().item("browse-change-image").enabled);
  }
  ASSERT_TRUE(worker_done());
  frames(2);
  EXPECT_TRUE(ui().record.has_text("disk one.dd.zst"));
  EXPECT_TRUE(page().browse_error);  // the image does not exist
  click("browse-change-image");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].folder, std::filesystem::path("/nonexistent/set"));
  ASSERT_TRUE(worker_done());
  // A cancelled dialog changes nothing.
  const auto error = page().browse_error;
  click("browse-change-image");
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(page().browse_error, error);
  EXPECT_FALSE(page().browse_worker);
  // Two picks started one worker each and the cancelled dialog none.
  EXPECT_EQ(world->started(kBrowser), 2u);
}

// Every text the page draws, in Spanish, with none of its English left.
TEST_F(BrowsePageUi, SpanishSweep) {
  context().language = ui::Language::Spanish;
  std::vector<std::string> texts;
  // Adds the texts and hovers of the current frame to one pool. No single state shows them all, so
  // the steps below bring the page into one state after another and the pairs are checked at the
  // end against the whole pool.
  auto collect = [&] {
    for (const auto& item : ui().record.items) {
      texts.push_back(item.text);
      if (!item.hover.empty()) texts.push_back(item.hover);
    }
  };
  context().operation = ui::OperationKind::BrowseDisk;
  frames(2);
  collect();
  context().operation = ui::OperationKind::BrowseImage;
  frames(2);
  collect();
  // An image with no recognized table and no partitions brings up "No reconocida" and "No se
  // encontraron particiones".
  page().browse_image_path = "/nonexistent/images/disk.img";
  page().browse_table_kind = browse::TableKind::None;
  page().browse_partitions.clear();
  frames(2);
  collect();
  listed();
  // listed() has just set the table kind to GPT, so it is put back.
  page().browse_table_kind = browse::TableKind::None;
  // Consent is tied to a source and a partition index. Both match what listed() selected, so the
  // as-is warning is drawn.
  page().browse_as_is_consent = browse_page::KeyedPartition{"/nonexistent/images/disk.img", 1};
  page().browse_error = "x";
  page().browse_selected_entry = "a.txt";
  // A third row of neither kind, so that "Otro" appears beside "Archivo" and "Carpeta".
  page().browse_entries.push_back({"link", std::nullopt, EntryKind::Other});
  ImGuiIO& io = ImGui::GetIO();
  frames(2);
  collect();
  io.MousePos = morva::test::HeadlessFrames::centre(ui().item("partition-0"));
  frames(2);
  collect();
  right_click("browse-entry-1");
  collect();
  // Takes the pointer off the window, so the next states are drawn without a hovered row.
  io.MousePos = ImVec2(-1, -1);
  frames(2);
  // The error goes along with the rows, so that the page shows an empty folder and not a failed
  // listing.
  page().browse_error.reset();
  page().browse_entries.clear();
  frames(2);
  collect();
  page().browse_partition.reset();
  frames(2);
  collect();
  page().browse_partition = 1;
  // Setting the prompt opens the modal without a click. Index 2 is the ext4 partition that needs
  // recovery.
  page().browse_recovery_prompt = browse_page::KeyedPartition{"/nonexistent/images/disk.img", 2};
  frames(3);
  collect();
  press_escape();
  // A held worker: the busy row and "Loading folder…".
  std::atomic<bool> release{false};
  // Wraps the worker's body so that it waits for `release`, which keeps the loading state on
  // screen for as many frames as the test wants. The thread refers to the local flag, so the flag
  // must be set and the worker finished before the test ends.
  context().services.spawn = [&](const std::string& name, std::function<void()> body) {
    return spawn_named(name, [&release, body = std::move(body)] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      body();
    });
  };
  browse_page::browse_open_folder(page(), 1, "/docs");
  frames(2);
  collect();
  release.store(true);
  ASSERT_TRUE(worker_done());
  // A disk source that is not proven safe, with its recovery prompt.
  page().browse_image_path.reset();
  // The lone page has no disks, so this is a default LocalDisk, with nothing in it to show that it
  // is a safe destination.
  page().browse_disk = local_disks.empty() ? disk::LocalDisk{} : local_disks[0];
  page().browse_disk->path = "/dev/fake9";
  page().browse_partition = 1;
  page().browse_entries = {{"a.txt", 5, EntryKind::File}};
  // A disk source is keyed as "disk:" plus its path, where an image uses the bare path. The key
  // has to match the path set above for the prompt to belong to this source.
  page().browse_recovery_prompt = browse_page::KeyedPartition{"disk:/dev/fake9", 2};
  frames(3);
  collect();
  press_escape();

  // Compares whole texts. A substring search would report the English "Cancel" as still drawn,
  // because it is contained in "Cancelar".
  auto drawn = [&](std::string_view t) {
    for (const auto& s : texts)
      if (s == t) return true;
    return false;
  };
  // For lines that join a label to data, and for row kinds that are one part of a longer hover
  // text.
  auto contains = [&](std::string_view t) {
    for (const auto& s : texts)
      if (s.find(t) != std::string::npos) return true;
    return false;
  };
  struct Pair {
    const char* english;
    const char* spanish;
  };
  // A new pair needs a state above that draws its text, or the Spanish check fails even when the
  // translation exists.
  const Pair pairs[] = {
      {"Browse files using the internal read-only filesystem reader.",
       "Explora archivos con el lector interno de sistemas de archivos de solo lectura."},
      {"Refresh disks", "Actualizar discos"},
      {"All known local disks · ext4, FAT and NTFS", "Todos los discos locales conocidos · ext4, FAT y NTFS"},
      {"Read only", "Solo lectura"},
      {"Change image…", "Cambiar imagen…"},
      {"Select local disk…", "Seleccionar disco local…"},
      {"Browse disk", "Explorar disco…"},
      {"Choose a source above to browse its partitions and files.",
       "Elige un origen arriba para explorar sus particiones y archivos."},
      {"Could not complete the action", "No se pudo completar la acción"},
      {"Reading image…", "Leyendo imagen…"},
      {"Cancel", "Cancelar"},
      {"Unrecognized", "No reconocida"},
      {"bytes per sector", "bytes por sector"},
      {"Partitions", "Particiones"},
      {"No partitions found", "No se encontraron particiones"},
      {"This filesystem is not supported for browsing.",
       "Este sistema de archivos no es compatible con la exploración."},
      {"Partition details", "Detalles de partición"},
      {"Select a partition", "Selecciona una partición"},
      {"Its files will appear here.", "Sus archivos aparecerán aquí."},
      {"Unrecovered ext4 · browsing on-disk state as-is; recent changes may be missing.",
       "ext4 sin recuperar · explorando el estado tal cual está en disco; pueden faltar cambios recientes."},
      {"Name", "Nombre"},
      {"Size", "Tamaño"},
      {"Loading folder…", "Cargando carpeta…"},
      {"This folder is empty.", "Esta carpeta está vacía."},
      {"Copy name", "Copiar nombre"},
      {"Copy full image path", "Copiar ruta completa de la imagen"},
      {"Copy file/folder to clipboard", "Copiar archivo/carpeta al portapapeles"},
      {"Extract…", "Extraer…"},
      {"Files", "Archivos"},
      {"Edit ext4…", "Editar ext4…"},
      {"Delete…", "Eliminar…"},
      {"Open with…", "Abrir con…"},
      {"Open", "Abrir"},
      {"ext4 journal recovery required", "Se requiere recuperar el journal ext4"},
      {"Browsing as-is may omit recent changes. Journal recovery is a separate, explicitly confirmed operation.",
       "Explorar tal cual puede omitir cambios recientes. La recuperación del journal es una operación independiente "
       "con confirmación."},
      {"Browse as-is", "Explorar tal cual"},
      {"Repair a copy…", "Reparar una copia…"},
      {"Recover journal…", "Recuperar journal…"},
      {"Loading directory…", "Cargando directorio…"},
      {"Delete is disabled because this disk is not proven safe as a destination.",
       "La eliminación está deshabilitada porque no se ha demostrado que este disco sea seguro como destino."},
  };
  // Both directions matter: the Spanish text must have been drawn somewhere, and its English must
  // be missing from every state collected.
  for (const Pair& p : pairs) {
    EXPECT_TRUE(drawn(p.spanish)) << p.spanish;
    EXPECT_FALSE(drawn(p.english)) << p.english;
  }
  // Row kinds (in the rows' hover records) and the details lines.
  for (const char* t :
       {"Archivo", "Carpeta", "Otro", "Tipo: Basic data", "LBA inicial: 0", "Sectores: 0", "Desplazamiento: 0 B"})
    EXPECT_TRUE(contains(t)) << t;
}

}  // namespace
}  // namespace morva::browse_page
