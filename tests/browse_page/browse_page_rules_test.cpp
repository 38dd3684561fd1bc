// The browse page's decisions without drawing: the reset of an open and the
// refusal while a worker runs, the busy texts, every reply and its limits,
// the typed-path rule, the breadcrumb, the toolbar's enabled states, the
// recovery outcomes, the limits before a start, the entry-name rule, and the
// worker's abnormal ends as the poll reports them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browse_page/browse_rules.hpp"
#include "core/utf8.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse_page {
namespace {

namespace fs = std::filesystem;
using browse::BrowserReply;
using browse::BrowserRequest;
using browse::EntryKind;
using Tag = browse::FilesystemKind::Tag;
using Kind = BrowseEntryAction::Kind;

// Calls the page's rules directly on a BrowsePage whose dialogs, clipboard and thread starter can
// be replaced. Tests set the page's fields by hand, call one rule and compare the fields it
// leaves. Replies go straight into browser_reply_apply; where a worker does run, HeldSpawner holds
// it back, or the test polls until browse_worker is empty. Staged copies are made in the fixture's
// temporary folder, so counting its folders shows whether a refused copy was deleted.
constexpr std::uint64_t kGiB2 = 2147483648ull;

// A clipboard that takes every block.
struct FakeClipboard final : platform::ClipboardBackend {
  // Shared with the fixture, because the page owns the clipboard object while the test still has
  // to read what was written.
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> blocks;
  // Read at each set_data, so a test can make later publications fail by flipping the one shared
  // flag.
  std::shared_ptr<bool> refuse;
  Status open() override { return {}; }
  Status set_data(std::uint32_t, std::vector<std::uint8_t> block) override {
    if (*refuse) return fail(ErrorKind::Other, "refused");
    blocks->push_back(std::move(block));
    return {};
  }
  Status close() override { return {}; }
};

// A spawner that counts starts and holds every body until `release` is set.
struct HeldSpawner {
  // Held by shared pointer and captured by value, so a thread that outlives the spawner still has
  // valid flags.
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  page_parts::ThreadSpawner spawner() {
    return [starts = starts, release = release](const std::string& name, std::function<void()> body) {
      // Counted on the caller's thread before the new one exists, so the number is exact as soon
      // as the click returns.
      ++*starts;
      // The thread sleeps in steps of 1 ms until released. Tests that hold a worker set `release`
      // before they end, so that the thread can finish.
      return spawn_named(name, [release, body = std::move(body)] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        body();
      });
    };
  }
};

// The page with its surroundings replaced: a recording clipboard and a temporary folder that the
// test can count. Services that a test needs, such as dialogs or the thread starter, are set in
// the test itself.
struct Page : ::testing::Test {
  void SetUp() override {
    // The backend is built through this hook and handed over to the page; the objects made here
    // write to the same list of blocks.
    page.clipboard.make = [this]() -> Result<std::unique_ptr<platform::ClipboardBackend>> {
      auto c = std::make_unique<FakeClipboard>();
      c->blocks = blocks;
      c->refuse = refuse;
      return std::unique_ptr<platform::ClipboardBackend>(std::move(c));
    };
    page.worker_services.temp_place.root = temp.path();
  }
  // Makes a copy as a worker would hand it over: a private folder with a written file. The
  // returned object owns the folder, so whoever holds it last decides when the folder goes.
  browse::TempPreviewFile copy(const std::string& name) {
    browse::TempPreviewPlace place;
    place.root = temp.path();
    auto made = browse::temp_preview_file_create(name, place);
    EXPECT_TRUE(made) << made.error().message();
    morva::test::write_file(made->file(), "staged");
    return std::move(*made);
  }
  // Counts the entries directly below the test folder. Each living copy has a folder of its own
  // there, so this is the number of copies not yet deleted.
  std::size_t folders() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++n;
    return n;
  }
  // An image source with one listed partition of each kind.
  void image_listed(Tag listed = Tag::Ext4) {
    page.browse_image_path = "/images/disk.img";
    // A page has one source at a time, so the disk is cleared; disk_listed does the reverse.
    page.browse_disk.reset();
    page.browse_partitions.clear();
    std::size_t i = 0;
    // The order fixes the indices the tests rely on: 0 FAT32, 1 NTFS, 2 ext4, 3 ext4 in need of
    // recovery, 4 unsupported. Inserting a kind would shift them.
    for (Tag t : {Tag::Fat32, Tag::Ntfs, Tag::Ext4, Tag::Ext4NeedsRecovery, Tag::Unsupported}) {
      browse::BrowsePartition p;
      p.name = "p" + std::to_string(i);
      p.filesystem.tag = t;
      p.index = i;
      // The index counts from zero and the number from one, so the ext4 partition has index 2 and
      // number 3.
      p.number = static_cast<std::uint32_t>(i + 1);
      p.length_bytes = 1 << 20;
      page.browse_partitions.push_back(p);
      if (t == listed) page.browse_partition = i;
      ++i;
    }
    page.browse_folder = "/docs";
    // One folder, one file and one entry that is neither, because the toolbar treats the three
    // differently.
    page.browse_entries = {{"sub", std::nullopt, EntryKind::Folder},
                           {"a.txt", 5, EntryKind::File},
                           {"link", std::nullopt, EntryKind::Other}};
  }

  // The listed source becomes a local disk.
  void disk_listed() {
    // Partitions and entries are kept, so this goes after image_listed, which would clear the disk
    // again.
    page.browse_image_path.reset();
    LocalDisk d;
    d.path = "/dev/sdt";
    page.browse_disk = d;
  }

  // Declared before `page`, so it is destroyed after it, when the copies held by the page have
  // already removed their folders.
  morva::test::TempDir temp;
  // The page is built on this object, so it has to be declared first.
  page_parts::WindowContext window;
  BrowsePage page{window};
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> blocks =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);
};

// Fills the page with leftovers of an old source, opens another image, and then tries further
// opens while the first is still held.
TEST_F(Page, AnOpenResetsTheSourceAndAnOpenWhileAWorkerRunsChangesNothing) {
  HeldSpawner held;
  window.services.spawn = held.spawner();
  image_listed();
  page.browse_selected_entry = "a.txt";
  page.browse_pending_folder = "/x";
  page.browse_address_editing = true;
  page.browse_error = "old";
  page.browse_notice = "kept";
  page.browse_table_kind = browse::TableKind::Gpt;
  // Consent and prompt are bound to a source and a partition index. Index 3 may be something else
  // in the new image, so neither may survive the open.
  page.browse_as_is_consent = KeyedPartition{"/images/disk.img", 3};
  page.browse_recovery_prompt = KeyedPartition{"/images/disk.img", 3};
  LocalDisk disk;
  disk.path = "/dev/sdz";
  // A disk is set next to the image, to show that opening an image clears the other kind of
  // source.
  page.browse_disk = disk;

  browse_open_image(page, "/images/other.img");
  EXPECT_EQ(page.browse_image_path, fs::path("/images/other.img"));
  EXPECT_FALSE(page.browse_disk);
  EXPECT_FALSE(page.browse_table_kind);
  EXPECT_TRUE(page.browse_partitions.empty());
  EXPECT_FALSE(page.browse_partition);
  EXPECT_FALSE(page.browse_as_is_consent);
  EXPECT_FALSE(page.browse_recovery_prompt);
  EXPECT_TRUE(page.browse_entries.empty());
  EXPECT_FALSE(page.browse_selected_entry);
  EXPECT_EQ(page.browse_folder, "/");
  EXPECT_FALSE(page.browse_pending_folder);
  EXPECT_FALSE(page.browse_address_editing);
  EXPECT_FALSE(page.browse_error);
  // The notice outlives an open. A disk change relies on that: it sets its notice and then reopens
  // the disk.
  EXPECT_EQ(page.browse_notice, "kept");
  ASSERT_TRUE(page.browse_worker);
  // This flag is what makes the busy text speak of reading and not of preparing a file.
  EXPECT_TRUE(page.browse_worker->reads_listing);
  EXPECT_EQ(*held.starts, 1);

  // Everything stays while the worker runs: a second open, a disk, a folder.
  page.browse_folder = "/still";
  browse_open_image(page, "/images/third.img");
  browse_open_disk(page, disk);
  browse_open_folder(page, 0, "/y");
  // The refused opens must return before they reset anything; otherwise the running worker's reply
  // would land on a page that shows another source.
  EXPECT_EQ(page.browse_image_path, fs::path("/images/other.img"));
  EXPECT_FALSE(page.browse_disk);
  EXPECT_EQ(page.browse_folder, "/still");
  EXPECT_FALSE(page.browse_pending_folder);
  EXPECT_EQ(*held.starts, 1);
  EXPECT_TRUE(browse_page_busy(page));

  // A close sets the cancel flag only; the reply still ends the worker.
  browse_page_cancel_on_close(page);
  EXPECT_TRUE(page.browse_worker->cancel->load());
  held.release->store(true);
  // Polling takes the reply and empties the slot. The loop gives up after 5000 rounds of at least
  // 1 ms, so a hang shows as a failure below.
  for (int i = 0; i < 5000 && page.browse_worker; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(page.browse_worker);
  EXPECT_TRUE(page.browse_error || page.browse_notice);
}

TEST_F(Page, SourceKeysTargetsAndTheConsentRule) {
  // With neither image nor disk there is nothing to key or to open.
  EXPECT_FALSE(browse_source_key(page));
  EXPECT_FALSE(browse_target_from_selection(page));
  LocalDisk disk;
  disk.path = "/dev/sdq";
  page.browse_disk = disk;
  // The prefix keeps a disk's key apart from that of an image with the same path.
  EXPECT_EQ(browse_source_key(page), "disk:/dev/sdq");
  page.browse_image_path = "/i.img";
  EXPECT_EQ(browse_source_key(page), "/i.img");  // the image wins
  EXPECT_TRUE(std::holds_alternative<browse::BrowseTarget::Image>(browse_target_from_selection(page)->value));
  page.browse_as_is_consent = KeyedPartition{"/i.img", 2};
  // Consent applies when both the source key and the partition index match. Another partition
  // fails here; another image fails below, though the stored consent is untouched.
  EXPECT_TRUE(browse_as_is_consent_applies(page, 2));
  EXPECT_FALSE(browse_as_is_consent_applies(page, 1));
  page.browse_image_path = "/j.img";
  EXPECT_FALSE(browse_as_is_consent_applies(page, 2));
}

TEST(BrowseBusyText, Table) {
  using browse::ExtractionProgress;
  // In these rows, without progress the listing flag picks the text and the disk flag does not
  // matter. With progress the disk flag picks between extraction and disk change.
  struct Case {
    ui::Language l;
    bool listing, disk;
    std::optional<ExtractionProgress> progress;
    const char* text;
  };
  // The progress values used in the text are the total bytes first, the bytes done third and the
  // files fourth. 1536 bytes give "1.5 KiB", and an unknown total gives "…".
  const Case cases[] = {
      {ui::Language::English, true, false, std::nullopt, "Reading image…"},
      {ui::Language::English, false, false, std::nullopt, "Preparing file…"},
      {ui::Language::Spanish, true, false, std::nullopt, "Leyendo imagen…"},
      {ui::Language::Spanish, false, true, std::nullopt, "Preparando archivo…"},
      {ui::Language::English, false, false, ExtractionProgress{std::nullopt, std::nullopt, 1536, 2},
       "Extracting · 1.5 KiB / … · 2 files"},
      {ui::Language::English, false, false, ExtractionProgress{3 << 20, 1, 1 << 20, 0},
       "Extracting · 1.0 MiB / 3.0 MiB · 0 files"},
      {ui::Language::English, false, true, ExtractionProgress{std::nullopt, std::nullopt, 0, 7},
       "Backup / filesystem change · 0 B / … · 7 files"},
      {ui::Language::Spanish, false, true, ExtractionProgress{std::nullopt, std::nullopt, 0, 7},
       "Copia / cambio de sistema de archivos · 0 B / … · 7 archivos"},
      {ui::Language::Spanish, false, false, ExtractionProgress{std::nullopt, std::nullopt, 0, 1},
       "Extrayendo · 0 B / … · 1 archivos"},
  };
  for (const Case& c : cases) EXPECT_EQ(browse_busy_text(c.l, c.listing, c.disk, c.progress), c.text);
}

// Feeds the replies in one after another on the same page, so each check also sees what the
// replies before it left behind.
TEST_F(Page, EveryReplyAppliesAsTheTableSays) {
  image_listed();
  browse::BrowsePartition only;
  only.name = "one";
  // A partition list replaces the old listing altogether. Bytes and sector size come from the
  // reply: 4096 * 10 = 40960.
  browser_reply_apply(page, {BrowserReply::Partitions{{only}, 4096 * 10, 4096, browse::TableKind::Mbr}});
  EXPECT_EQ(page.browse_table_kind, browse::TableKind::Mbr);
  EXPECT_EQ(page.browse_sector_bytes, 4096u);
  EXPECT_EQ(page.browse_image_bytes, 40960u);
  ASSERT_EQ(page.browse_partitions.size(), 1u);
  // Even a lone partition is not selected by itself.
  EXPECT_FALSE(page.browse_partition);
  EXPECT_TRUE(page.browse_entries.empty());
  EXPECT_EQ(page.browse_folder, "/");

  page.browse_pending_folder = "/a";
  page.browse_error = "x";
  // A listing sets partition, folder and entries together, and clears the pending folder and the
  // old error.
  browser_reply_apply(page, {BrowserReply::Listing{0, "/a", {{"f", 1, EntryKind::File}}}});
  EXPECT_EQ(page.browse_partition, 0u);
  EXPECT_EQ(page.browse_folder, "/a");
  EXPECT_FALSE(page.browse_pending_folder);
  EXPECT_EQ(page.browse_entries.size(), 1u);
  EXPECT_FALSE(page.browse_error);

  // A failed listing keeps the old one and names the folder on a second line.
  page.browse_pending_folder = "/a/missing";
  browser_reply_apply(page, {BrowserReply::Failed{"path not found"}});
  // The pending folder decides the form of the error: with one, the label and the folder are
  // added; without one, as in the next reply, the text stands alone.
  EXPECT_EQ(page.browse_error, "Could not open folder: path not found\n/a/missing");
  EXPECT_FALSE(page.browse_pending_folder);
  EXPECT_EQ(page.browse_entries.size(), 1u);
  EXPECT_EQ(page.browse_folder, "/a");
  browser_reply_apply(page, {BrowserReply::Failed{"plain"}});
  EXPECT_EQ(page.browse_error, "plain");

  // The notice shows the third value as the size, 2048 bytes being 2.0 KiB, and the first as the
  // file count. The second does not appear in it.
  browser_reply_apply(page, {BrowserReply::Extracted{{3, 1, 2048}}});
  EXPECT_EQ(page.browse_notice, "Extracted · 2.0 KiB · 3");
  // Entries whose names could not be written are counted, and each is named in the log.
  window.event_log = page_parts::event_log_create();
  // Counted beforehand, so the checks below look at the new entries alone.
  const std::size_t logged = page_parts::event_log_snapshot(window.event_log).size();
  browser_reply_apply(page, {BrowserReply::Extracted{{3, 1, 2048, 1, 1, {"Skipped /a/..: why.", "Renamed /a/x to y: why."}}}});
  EXPECT_EQ(page.browse_notice, "Extracted · 2.0 KiB · 3 · 1 skipped · 1 renamed");
  const auto log = page_parts::event_log_snapshot(window.event_log);
  // One summary line and one line for each of the two names make three.
  ASSERT_EQ(log.size(), logged + 3);
  EXPECT_EQ(log[logged].message, "Extraction skipped 1 and renamed 1 entries whose names cannot be written.");
  EXPECT_EQ(log[logged + 1].message, "Skipped /a/..: why.");
  EXPECT_EQ(log[logged + 2].message, "Renamed /a/x to y: why.");
  EXPECT_EQ(log[logged + 2].level, page_parts::EventLevel::Warning);
  // The language is read when a reply is applied, so the same reply gives another text after the
  // switch.
  window.language = ui::Language::Spanish;
  browser_reply_apply(page, {BrowserReply::Cancelled{}});
  EXPECT_EQ(page.browse_notice, "Acción cancelada.");
  browser_reply_apply(page, {BrowserReply::Extracted{{1, 0, 0}}});
  EXPECT_EQ(page.browse_notice, "Extraído · 0 B · 1");
  window.language = ui::Language::English;
  browser_reply_apply(page, {BrowserReply::Cancelled{}});
  EXPECT_EQ(page.browse_notice, "Action cancelled.");

  // Disk changes reopen the disk (the image source has no disk to reopen).
  page.browse_partition = 0;
  // With an image as the source the selection and the entries go, but no disk is opened.
  browser_reply_apply(page, {BrowserReply::DiskExt4Edited{"Created folder /n", "/backups/b.dd.lz4"}});
  EXPECT_EQ(page.browse_notice, "Created folder /n · persisted and verified · Backup: /backups/b.dd.lz4");
  EXPECT_FALSE(page.browse_partition);
  EXPECT_TRUE(page.browse_entries.empty());
  HeldSpawner held;
  // Set before the next reply, since that one starts a worker to reopen the disk.
  window.services.spawn = held.spawner();
  LocalDisk disk;
  disk.path = "/dev/sdx";
  // The image path has to go, as an image takes precedence over a disk.
  page.browse_image_path.reset();
  page.browse_disk = disk;
  page.browse_partition = 0;
  page.browse_entries = {{"f", 1, EntryKind::File}};
  browser_reply_apply(page, {BrowserReply::DiskFileDeleted{"/f", "disk SER", 1024}});
  EXPECT_EQ(page.browse_notice, "Deleted · /f · disk SER · 1.0 KiB");
  EXPECT_FALSE(page.browse_partition);
  EXPECT_TRUE(page.browse_entries.empty());
  ASSERT_TRUE(page.browse_worker);  // the disk is opened again
  EXPECT_EQ(*held.starts, 1);
  // Lets the held thread finish, so that nothing is left waiting when the fixture is torn down.
  held.release->store(true);
}

TEST_F(Page, TheThirtyThirdCopyIsRefusedAndDeleted) {
  // Fills the list to its limit with real copies, each with a folder of its own.
  for (int i = 0; i < 32; ++i) browser_reply_apply(page, {BrowserReply::Opened{copy("f" + std::to_string(i))}});
  EXPECT_EQ(page.browse_temp_copies.size(), 32u);
  EXPECT_EQ(page.browse_notice, "Opened a temporary copy; it stays available until this window closes.");
  EXPECT_FALSE(page.browse_error);
  EXPECT_EQ(folders(), 32u);
  window.language = ui::Language::Spanish;
  // The copy already exists when its reply arrives, so refusing it must also delete it: the folder
  // count stays at 32.
  browser_reply_apply(page, {BrowserReply::Opened{copy("extra")}});
  EXPECT_EQ(page.browse_temp_copies.size(), 32u);
  EXPECT_EQ(page.browse_error,
            "Hay demasiados archivos temporales abiertos. Cierra y vuelve a abrir Morva Clone para liberarlos.");
  EXPECT_EQ(folders(), 32u);
  // The list holds the owners, so clearing it removes the folders.
  page.browse_temp_copies.clear();
  EXPECT_EQ(folders(), 0u);
}

// The sizes in the replies are made up, while each file holds six bytes. The limit thus goes by
// the size a reply states, and gigabytes need not be written.
TEST_F(Page, ClipboardStagingLimitsAndPublication) {
  const std::string limit =
      "Clipboard staging limit reached. Paste existing items and restart Morva Clone to release staged copies.";
  // Exactly 2 GiB in all is accepted; one byte more is refused.
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("half1"), kGiB2 / 2}});
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("half2"), kGiB2 / 2}});
  EXPECT_EQ(page.browse_clipboard_items.size(), 2u);
  EXPECT_EQ(page.browse_notice, "Ready to paste. Keep Morva Clone open until your file manager finishes pasting.");
  EXPECT_FALSE(page.browse_error);
  // One block is published for each accepted copy.
  EXPECT_EQ(blocks->size(), 2u);
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("over"), 1}});
  EXPECT_EQ(page.browse_error, limit);
  EXPECT_EQ(page.browse_clipboard_items.size(), 2u);
  // The refused copy was destroyed along with its folder; the two accepted ones remain.
  EXPECT_EQ(folders(), 2u);
  // Huge sizes saturate instead of wrapping round.
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("wrap"), UINT64_MAX}});
  // Plain 64-bit addition would wrap: 2147483648 + UINT64_MAX gives 2147483647, just under the
  // limit, and the copy would be let in.
  EXPECT_EQ(page.browse_clipboard_items.size(), 2u);

  // The ninth staging is refused whatever its size.
  page.browse_clipboard_items.clear();
  page.browse_error.reset();
  // Eight copies of one byte are far below the size limit, so the refusal that follows can come
  // from the count alone.
  for (int i = 0; i < 8; ++i)
    browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("s" + std::to_string(i)), 1}});
  EXPECT_EQ(page.browse_clipboard_items.size(), 8u);
  EXPECT_FALSE(page.browse_error);
  // Even a copy of no bytes is refused, as it would be the ninth.
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("ninth"), 0}});
  EXPECT_EQ(page.browse_error, limit);
  EXPECT_EQ(folders(), 8u);

  // A refused publication deletes the copy.
  page.browse_clipboard_items.clear();
  *refuse = true;
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("refused"), 3}});
  // The text joins the page's label, the failed clipboard step and the backend's own reason.
  EXPECT_EQ(page.browse_error, "Could not publish file to clipboard: SetClipboardData failed with error: refused");
  // An item is kept only after a successful publication; a kept but unpublished copy would use up
  // the limit for nothing.
  EXPECT_TRUE(page.browse_clipboard_items.empty());
  EXPECT_EQ(folders(), 0u);
}

TEST_F(Page, TheReplyAndLimitTextsInSpanish) {
  window.language = ui::Language::Spanish;
  browser_reply_apply(page, {BrowserReply::Opened{copy("o")}});
  EXPECT_EQ(page.browse_notice, "Se abrió una copia temporal; estará disponible hasta cerrar esta ventana.");
  browser_reply_apply(page, {BrowserReply::ClipboardStaged{copy("c"), 1}});
  EXPECT_EQ(page.browse_notice,
            "Listo para pegar. Mantenga Morva Clone abierto hasta que el administrador de archivos termine de pegar.");
  browser_reply_apply(page, {BrowserReply::DiskFileDeleted{"/f", "disco", 0}});
  EXPECT_EQ(page.browse_notice, "Eliminado · /f · disco · 0 B");
  page.browse_pending_folder = "/x";
  browser_reply_apply(page, {BrowserReply::Failed{"path not found"}});
  EXPECT_EQ(page.browse_error, "No se pudo abrir la carpeta: path not found\n/x");
  image_listed(Tag::Fat32);
  // Empty guards count towards the limit although they own no folder, which spares making 32 real
  // copies.
  for (int i = 0; i < 32; ++i) page.browse_temp_copies.emplace_back();
  page.entry_action = BrowseEntryAction{Kind::OpenEntry, "a.txt"};
  // Unlike the reply above, this refusal comes before a worker starts, so no copy has to be made
  // and thrown away.
  EXPECT_FALSE(browse_entry_action_prepare(page));
  EXPECT_EQ(page.browse_error, "Se alcanzó el límite de copias temporales. Extrae el archivo o reinicia Morva Clone.");
  // Sets the request as a click would; browse_folder_request_run then works it off together with
  // the pending folder.
  page.folder_request = page.browse_partition;
  page.browse_pending_folder = "C:/x";
  browse_folder_request_run(page);
  EXPECT_EQ(page.browse_error, "No se pudo abrir la carpeta: directory path contains an unsupported component");
}

TEST(BrowseTypedPath, Table) {
  // Builds a path of n one-letter parts, so components(128) is 256 bytes and tests the part limit
  // well below the length limit.
  auto components = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "/c";
    return s;
  };
  // `result` holds either the normalised path or the exact error text, depending on `ok`.
  struct Case {
    std::string typed;
    std::string result;  // or the error
    bool ok;
  };
  // Row one drops "." and the empty part and lets ".." take back "c". Both limits are inclusive: a
  // slash and 4095 letters make 4096 bytes and pass, one more fails. The last row would resolve to
  // 128 parts but is refused, so parts are counted before ".." is applied. The NUL row gives its
  // length, since the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"/a/./b//c/..", "/a/b", true},
      {"a\\.\\b\\\\c\\..", "/a/b", true},
      {"\\a/b\\", "/a/b", true},
      {"", "/", true},
      {"//", "/", true},
      {"/a/..", "/", true},
      {"/..", "path escapes the image root", false},
      {"/a/../..", "path escapes the image root", false},
      {"C:/x", "directory path contains an unsupported component", false},
      {"/a/b:c", "directory path contains an unsupported component", false},
      {std::string("/a\0b", 4), "directory path contains a NUL character", false},
      {"/" + std::string(4095, 'x'), "/" + std::string(4095, 'x'), true},
      {"/" + std::string(4096, 'x'), "directory path exceeds the size limit", false},
      {components(128), components(128), true},
      {components(129), "directory path exceeds the component limit", false},
      {components(129) + "/..", "directory path exceeds the component limit", false},
  };
  for (const Case& c : cases) {
    auto r = browse_folder_path_normalize(c.typed);
    if (c.ok) {
      // The printed path is cut to 40 characters, because some rows are thousands long.
      ASSERT_TRUE(r) << c.typed.substr(0, 40) << ": " << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.typed.substr(0, 40);
      EXPECT_EQ(r.error().message(), c.result);
    }
  }
  EXPECT_EQ(browse_entry_full_path("/", "x"), "/x");
  // Trailing slashes of the folder shrink to a single separator.
  EXPECT_EQ(browse_entry_full_path("/a//", "x"), "/a/x");
}

TEST_F(Page, ABadTypedPathShowsTheLabelAndKeepsTheListing) {
  image_listed();
  // Folder request, pending folder and address text are set as they stand after a path was typed
  // and confirmed.
  page.folder_request = page.browse_partition;
  page.browse_pending_folder = "/../x";
  page.browse_address_text = "/../x";
  browse_folder_request_run(page);
  // A path that fails the rule gets the label but no second line with the folder, unlike a failure
  // reported by the worker.
  EXPECT_EQ(page.browse_error, "Could not open folder: path escapes the image root");
  // The address text goes back to the folder still listed, so it does not name a place that was
  // not opened.
  EXPECT_EQ(page.browse_address_text, "/docs");
  // The path is checked before a thread is started, so the listing on the page is not touched.
  EXPECT_FALSE(page.browse_worker);
  EXPECT_EQ(page.browse_entries.size(), 3u);
}

TEST(BrowseBreadcrumb, HiddenPrefixesDeepestFirstAndALeftCutLabel) {
  BreadcrumbMetrics m;
  m.item_spacing = 4;
  m.button_padding = 5;
  // A made-up width of 10 per character makes the layout computable without a font. Characters are
  // counted, not bytes, so "ü" is as wide as "u".
  m.text_width = [](std::string_view t) { return 10.0f * static_cast<float>(utf8_length(t)); };
  // Segments: "/" 20, "alpha" 60, "beta" 50, "gamma" 60, "delta" 60; separator 18; overflow 10+10+16+18 = 54.
  m.available = 1000;
  // A segment is its text plus the padding of 5 on both sides, so "alpha" takes 50 + 10 = 60. With
  // 1000 available nothing has to be hidden.
  BreadcrumbLayout wide = browse_breadcrumb_layout("/alpha/beta/gamma/delta", m);
  // The root is a segment of its own, so four folders give five.
  ASSERT_EQ(wide.segments.size(), 5u);
  EXPECT_EQ(wide.segments[3].target, "/alpha/beta/gamma");
  EXPECT_EQ(wide.first_visible, 0u);
  EXPECT_TRUE(wide.hidden_targets.empty());
  EXPECT_FLOAT_EQ(wide.separator_width, 18);
  EXPECT_FLOAT_EQ(wide.overflow_width, 54);

  // The sum is 192 and fits exactly, so the comparison must allow equality. Showing "beta" as well
  // would need another 18 + 50.
  m.available = 54 + 60 + 18 + 60;  // the overflow, gamma and delta
  BreadcrumbLayout narrow = browse_breadcrumb_layout("/alpha/beta/gamma/delta", m);
  EXPECT_EQ(narrow.first_visible, 3u);
  // The hidden folders are listed from the nearest parent up to the root.
  EXPECT_EQ(narrow.hidden_targets, (std::vector<std::string>{"/alpha/beta", "/alpha", "/"}));
  EXPECT_EQ(narrow.last_label, "delta");

  // A last segment wider than the bar keeps "…" and as much of its tail as fits.
  m.available = 54 + 10 + 50;  // room for "…" and four characters
  // Of 114, the overflow takes 54 and the padding 10, which leaves 50: five characters, "…" and
  // "name". The whole label would need 130. The last segment stays visible even when it has to be
  // cut.
  BreadcrumbLayout cut = browse_breadcrumb_layout("/a/überlongname", m);
  EXPECT_EQ(cut.first_visible, 2u);
  EXPECT_EQ(cut.last_label, "\u2026name");
  EXPECT_EQ(cut.hidden_targets, (std::vector<std::string>{"/a", "/"}));
  // The root alone is one segment whose label is the slash.
  BreadcrumbLayout root = browse_breadcrumb_layout("/", m);
  EXPECT_EQ(root.segments.size(), 1u);
  EXPECT_EQ(root.last_label, "/");
}

// Runs one page through many states and checks that the enabled flags and the reasons for disabled
// buttons agree.
TEST_F(Page, ToolbarEnabledTable) {
  HeldSpawner held;
  window.services.spawn = held.spawner();
  struct Case {
    // `eligible` is passed to the rules as an argument, so the caller decides whether the disk may
    // be changed.
    bool disk, eligible;
    Tag kind;
    const char* entry;
    std::size_t copies;
    bool worker;
    ToolbarEnabled want;  // extract, edit, delete, open with, open
  };
  // Extract needs a selected entry, even one that is neither file nor folder. Edit needs an
  // eligible disk and ext4, recovered or not. Delete also needs recovered ext4 and a selected
  // file. Both open buttons need a file and fewer than 32 copies, so the rows with 31 and 32 stand
  // on either side of the limit. A worker disables the lot.
  const Case cases[] = {
      {false, false, Tag::Ext4, "a.txt", 0, false, {true, false, false, true, true}},
      {false, false, Tag::Ext4, "sub", 0, false, {true, false, false, false, false}},
      {false, false, Tag::Ext4, "link", 0, false, {true, false, false, false, false}},
      {false, false, Tag::Ext4, nullptr, 0, false, {false, false, false, false, false}},
      {false, false, Tag::Fat32, "a.txt", 31, false, {true, false, false, true, true}},
      {false, false, Tag::Fat32, "a.txt", 32, false, {true, false, false, false, false}},
      {true, true, Tag::Ext4, "a.txt", 0, false, {true, true, true, true, true}},
      {true, true, Tag::Ext4, "sub", 0, false, {true, true, false, false, false}},
      {true, true, Tag::Ext4, nullptr, 0, false, {false, true, false, false, false}},
      {true, true, Tag::Ext4NeedsRecovery, "a.txt", 0, false, {true, true, false, true, true}},
      {true, true, Tag::Ntfs, "a.txt", 0, false, {true, false, false, true, true}},
      {true, false, Tag::Ext4, "a.txt", 0, false, {true, false, false, true, true}},
      {true, true, Tag::Ext4, "a.txt", 0, true, {false, false, false, false, false}},
      {false, false, Tag::Ext4, "a.txt", 31, true, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    // Restores the image source for each row, which undoes disk_listed from the row before.
    image_listed(c.kind);
    if (c.disk) disk_listed();
    page.browse_selected_entry = c.entry ? std::optional<std::string>(c.entry) : std::nullopt;
    page.browse_temp_copies.clear();
    for (std::size_t i = 0; i < c.copies; ++i) page.browse_temp_copies.emplace_back();
    // The slot must be empty for rows without a worker, as a leftover would disable the buttons.
    page.browse_worker.reset();
    if (c.worker) {
      page.browse_table_kind.reset();
      // Starts a worker directly and puts it into the slot by hand, without the reset that an open
      // would do, so the row's listing and selection survive.
      auto started = browser_worker_spawn(page, browse::BrowseTarget{browse::BrowseTarget::Image{"/x"}},
                                          BrowserRequest{BrowserRequest::OpenTarget{}});
      ASSERT_TRUE(started);
      page.browse_worker.emplace(std::move(*started));
    }
    const ToolbarEnabled got = browse_toolbar_enabled(page, c.eligible);
    EXPECT_EQ(got, c.want) << "disk " << c.disk << " eligible " << c.eligible << " kind " << int(c.kind) << " entry "
                           << (c.entry ? c.entry : "-") << " copies " << c.copies << " worker " << c.worker;
    // Every disabled button says why; an enabled one says nothing.
    const ToolbarReasons why = browse_toolbar_disabled_reasons(page, c.eligible);
    // Pairs each flag with its reason; the position is the button number shown in a failure.
    const std::pair<bool, std::string> buttons[] = {{got.extract, why.extract},
                                                    {got.edit_ext4, why.edit_ext4},
                                                    {got.delete_file, why.delete_file},
                                                    {got.open_with, why.open_with},
                                                    {got.open, why.open}};
    // Checks both directions: an enabled button has no reason, and a disabled one has some text.
    for (std::size_t b = 0; b < std::size(buttons); ++b)
      EXPECT_EQ(buttons[b].first, buttons[b].second.empty()) << "button " << b << ": " << buttons[b].second;
    // The flag stays set for later rows. They still count as busy, because the slot is emptied by
    // a poll or a reset and this loop does neither before its checks.
    if (c.worker) held.release->store(true);
  }
}

// Where several reasons hold at once, one text must win, so the rows combine them on purpose.
TEST_F(Page, DisabledToolbarButtonsSayWhy) {
  struct Case {
    bool disk, eligible;
    Tag kind;
    const char* entry;
    ui::Language language;
    std::string edit, del, open;
  };
  const std::string image_en = "An image is browsed read only; use Repair or edit image to change a working copy.";
  const std::string image_es =
      "Una imagen se explora solo para lectura; usa Reparar o editar imagen para cambiar una copia de trabajo.";
  // An empty string means the button is enabled. The image reason comes before eligibility, as the
  // first rows fail both. The file system comes before the selection: on NTFS with a folder
  // selected, delete speaks of ext4 and not of the folder. Ext4 in need of recovery can be edited
  // but not deleted from.
  const Case cases[] = {
      {false, false, Tag::Ext4, "a.txt", ui::Language::English, image_en, image_en, ""},
      {false, false, Tag::Ext4, "a.txt", ui::Language::Spanish, image_es, image_es, ""},
      {true, false, Tag::Ext4, "a.txt", ui::Language::English, "This disk is not proven safe as a destination.",
       "This disk is not proven safe as a destination.", ""},
      {true, true, Tag::Ntfs, "sub", ui::Language::English, "Only ext4 partitions can be edited.",
       "Only files on ext4 partitions can be deleted.", "Select a file to open."},
      {true, true, Tag::Ext4NeedsRecovery, "a.txt", ui::Language::Spanish, "",
       "Recupera el journal ext4 antes de eliminar archivos.", ""},
      {true, true, Tag::Ext4, "sub", ui::Language::English, "", "Select a file to delete.", "Select a file to open."},
  };
  for (const Case& c : cases) {
    image_listed(c.kind);
    window.language = c.language;
    if (c.disk) disk_listed();
    page.browse_selected_entry = c.entry;
    const ToolbarReasons why = browse_toolbar_disabled_reasons(page, c.eligible);
    EXPECT_EQ(why.edit_ext4, c.edit) << int(c.kind);
    EXPECT_EQ(why.delete_file, c.del) << int(c.kind);
    EXPECT_EQ(why.open, c.open) << int(c.kind);
    // Both open buttons give the same reason.
    EXPECT_EQ(why.open_with, c.open) << int(c.kind);
  }
}

TEST_F(Page, RecoveryOutcomes) {
  HeldSpawner held;
  window.services.spawn = held.spawner();
  std::vector<DiskExt4EditDialogOpen> dialogs;
  // The first four fields set up the case; the last four say which of the possible effects must
  // follow: stored consent, a started listing, the disk dialog, or a request to repair a copy.
  struct Case {
    bool disk, eligible;
    RecoveryOutcome outcome;
    RecoveryMode mode;
    bool consent, listed, dialog, repair;
  };
  // As-is has the same effect for all three modes, and cancel has none. Recover depends on the
  // mode: it repairs a copy for an image, opens the dialog for an eligible disk, and does nothing
  // where recovery is not offered.
  const Case cases[] = {
      {false, false, RecoveryOutcome::AsIs, RecoveryMode::RepairCopy, true, true, false, false},
      {false, false, RecoveryOutcome::Recover, RecoveryMode::RepairCopy, false, false, false, true},
      {false, false, RecoveryOutcome::Cancel, RecoveryMode::RepairCopy, false, false, false, false},
      {true, true, RecoveryOutcome::AsIs, RecoveryMode::RecoverDisk, true, true, false, false},
      {true, true, RecoveryOutcome::Recover, RecoveryMode::RecoverDisk, false, false, true, false},
      {true, true, RecoveryOutcome::Cancel, RecoveryMode::RecoverDisk, false, false, false, false},
      {true, false, RecoveryOutcome::AsIs, RecoveryMode::NotOffered, true, true, false, false},
      {true, false, RecoveryOutcome::Recover, RecoveryMode::NotOffered, false, false, false, false},
      {true, false, RecoveryOutcome::Cancel, RecoveryMode::NotOffered, false, false, false, false},
  };
  for (const Case& c : cases) {
    page.browse_worker.reset();
    image_listed();
    // Nothing is selected or agreed to beforehand, so whatever is found afterwards came from the
    // click and the outcome.
    page.browse_partition.reset();
    page.browse_as_is_consent.reset();
    if (c.disk) {
      page.browse_image_path.reset();
      LocalDisk d;
      d.path = "/dev/sdr";
      page.browse_disk = d;
    } else {
      page.browse_disk.reset();
    }
    dialogs.clear();
    // Takes the place of the real dialog and records what it would have been opened with.
    page.disk_dialogs.ext4_edit_open = [&](const DiskExt4EditDialogOpen& o) {
      dialogs.push_back(o);
      return Status{};
    };
    // Index 3 is the partition in need of recovery. The click stores a prompt and makes no folder
    // request, so nothing is read before the user has chosen.
    browse_partition_clicked(page, 3);
    EXPECT_FALSE(page.folder_request);
    ASSERT_TRUE(browse_recovery_prompt_due(page));
    EXPECT_EQ(browse_recovery_mode(page, c.eligible), c.mode);
    // Collects what the page cannot do itself and hands on to the surrounding window.
    BrowseShellRequests requests;
    browse_recovery_outcome_apply(page, c.outcome, c.eligible, requests);
    // Each of the three outcomes uses up the prompt; if it stayed, it would come up again in the
    // next frame.
    EXPECT_FALSE(page.browse_recovery_prompt);
    EXPECT_EQ(page.browse_as_is_consent.has_value(), c.consent);
    // As-is goes straight on to list the root, now with the consent in place.
    EXPECT_EQ(page.browse_worker.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(page.browse_pending_folder, "/");
    }
    EXPECT_EQ(dialogs.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(dialogs[0].first_path, "/");
      EXPECT_TRUE(dialogs[0].recovery);
      // The dialog takes the partition number, which is index 3 plus one.
      EXPECT_EQ(dialogs[0].partition_number, 4u);
    }
    EXPECT_EQ(requests.repair_copy_image.has_value(), c.repair);
    if (c.repair) {
      EXPECT_EQ(*requests.repair_copy_image, fs::path("/images/disk.img"));
    }
    // The thread must be free to finish before its worker is dropped. The flag is then lowered
    // again to hold the worker of the next case.
    held.release->store(true);
    page.browse_worker.reset();
    held.release->store(false);
  }
  // A prompt of another source, or of a partition no longer in need, is dropped.
  image_listed();
  page.browse_recovery_prompt = KeyedPartition{"/images/older.img", 3};
  // The question has a side effect: a prompt that no longer fits is cleared at once. Here the
  // index fits but the image is another one.
  EXPECT_FALSE(browse_recovery_prompt_due(page));
  EXPECT_FALSE(page.browse_recovery_prompt);
  // Index 2 is plain ext4, so the source fits but there is nothing to recover.
  page.browse_recovery_prompt = KeyedPartition{"/images/disk.img", 2};
  EXPECT_FALSE(browse_recovery_prompt_due(page));
  EXPECT_FALSE(page.browse_recovery_prompt);
  // Without a hook the shared dialogs open; a hook that refuses has its reason shown.
  page.disk_dialogs = {};
  LocalDisk d;
  d.path = "/dev/sdw";
  page.browse_disk = d;
  // The fields are disk, partition number, size in bytes, first path and the recovery flag; the
  // checks below find them in the page's own dialog.
  disk_ext4_edit_dialog_open(page, {d, 2, 1 << 20, "/docs", true});
  ASSERT_TRUE(page.disk_ext4_edit_dialog);
  EXPECT_EQ(page.disk_ext4_edit_dialog->partition_number, 2u);
  EXPECT_EQ(page.disk_ext4_edit_dialog->first_path, "/docs");
  EXPECT_EQ(page.disk_ext4_edit_dialog->action, 0u);  // "Recover journal" with the recovery flag
  disk_delete_confirmation_open(page, {d, 3, "/docs/a.txt"});
  ASSERT_TRUE(page.disk_delete_dialog);
  EXPECT_EQ(page.disk_delete_dialog->path, "/docs/a.txt");
  EXPECT_FALSE(page.browse_error);
  page.disk_dialogs.ext4_edit_open = [](const DiskExt4EditDialogOpen&) -> Status {
    return fail(ErrorKind::PermissionDenied, "the disk is held by another program");
  };
  page.disk_dialogs.delete_open = [](const DeleteConfirmationOpen&) -> Status {
    return fail(ErrorKind::NotFound, "the disk is gone");
  };
  // An empty request will do, since the hook refuses before looking at it.
  disk_ext4_edit_dialog_open(page, {});
  EXPECT_EQ(page.browse_error, "the disk is held by another program");
  window.language = ui::Language::Spanish;
  disk_delete_confirmation_open(page, {});
  // A hook's reason is shown as it came, even with the page in Spanish.
  EXPECT_EQ(page.browse_error, "the disk is gone");
  held.release->store(true);
}

TEST_F(Page, LimitsBeforeAStart) {
  // FAT32 is partition 0 in the fixture's list, which explains the partition expected in the
  // request below.
  image_listed(Tag::Fat32);
  int dialogs = 0;
  // Counts its calls, so the test can show that refused actions do not reach a dialog.
  window.services.save_file_dialog = [&](const platform::FileDialogOptions& o) -> Result<std::optional<fs::path>> {
    ++dialogs;
    EXPECT_EQ(o.proposed_name, "a.txt");
    return std::optional<fs::path>("/out/chosen.txt");
  };
  window.services.pick_folder_dialog = [&](const platform::FileDialogOptions&) -> Result<std::optional<fs::path>> {
    ++dialogs;
    return std::optional<fs::path>("/out");
  };
  // Clears the old error first, so a text found afterwards belongs to this call. What comes back
  // is a request, not a running worker.
  auto prepare = [&](Kind kind, const std::string& name) {
    page.browse_error.reset();
    page.entry_action = BrowseEntryAction{kind, name};
    return browse_entry_action_prepare(page);
  };
  // 2 GiB - 1 staged leaves a budget of one byte; 2 GiB leaves none.
  page.browse_clipboard_items.push_back({browse::TempPreviewFile{}, kGiB2 - 1});
  auto one = prepare(Kind::CopyEntryToClipboard, "a.txt");
  ASSERT_TRUE(one);
  const auto& clip = std::get<BrowserRequest::CopyToClipboard>(one->request.value);
  // The budget is what is left of the limit: 2147483648 - 2147483647 = 1. The worker needs it
  // because the page has not yet seen the size of what will be staged.
  EXPECT_EQ(clip.remaining_budget, 1u);
  EXPECT_EQ(clip.path, "/docs/a.txt");
  EXPECT_EQ(clip.partition, 0u);
  // With no budget left the action is refused on the page, with a text that names 2 GiB; the limit
  // on the number of copies has a text of its own.
  page.browse_clipboard_items.back().bytes = kGiB2;
  EXPECT_FALSE(prepare(Kind::CopyEntryToClipboard, "a.txt"));
  EXPECT_EQ(page.browse_error,
            "Clipboard staging limit reached (2 GiB). Paste existing items and restart Morva Clone to release staged "
            "copies.");
  page.browse_clipboard_items.clear();
  // Eight items of one byte leave the byte budget almost whole, so it is the count that refuses.
  for (int i = 0; i < 8; ++i) page.browse_clipboard_items.push_back({browse::TempPreviewFile{}, 1});
  EXPECT_FALSE(prepare(Kind::CopyEntryToClipboard, "a.txt"));
  EXPECT_EQ(page.browse_error,
            "Clipboard staging limit reached. Paste existing items and restart Morva Clone to release staged copies.");

  // 32 copies refuse Open and Open with; extraction still asks its dialog.
  for (int i = 0; i < 32; ++i) page.browse_temp_copies.emplace_back();
  for (Kind k : {Kind::OpenEntry, Kind::OpenEntryWith}) {
    EXPECT_FALSE(prepare(k, "a.txt"));
    EXPECT_EQ(page.browse_error, "Temporary preview limit reached. Extract the file or restart Morva Clone.");
  }
  auto file = prepare(Kind::ExtractEntry, "a.txt");
  ASSERT_TRUE(file);
  // For a file the chosen path is the destination itself, even though its name differs from the
  // entry's.
  EXPECT_EQ(std::get<BrowserRequest::Extract>(file->request.value).destination, fs::path("/out/chosen.txt"));
  auto folder = prepare(Kind::ExtractEntry, "sub");
  ASSERT_TRUE(folder);
  // For a folder the dialog gives the parent, and the entry's name is added: /out and "sub" give
  // /out/sub.
  EXPECT_EQ(std::get<BrowserRequest::Extract>(folder->request.value).destination, fs::path("/out/sub"));
  EXPECT_EQ(std::get<BrowserRequest::Extract>(folder->request.value).path, "/docs/sub");
  // One save dialog and one folder dialog; the refused actions above opened none.
  EXPECT_EQ(dialogs, 2);
  // The 32 copies would otherwise refuse "Open with" as well.
  page.browse_temp_copies.clear();
  auto with = prepare(Kind::OpenEntryWith, "a.txt");
  ASSERT_TRUE(with);
  // "Open" and "Open with" share one request type and differ in this flag.
  EXPECT_TRUE(std::get<BrowserRequest::OpenCopy>(with->request.value).chooser);

  // A cancelled dialog ends the action without a text.
  window.services.save_file_dialog = [&](const platform::FileDialogOptions&) -> Result<std::optional<fs::path>> {
    // A cancelled dialog is a success without a path, which sets it apart from a dialog that
    // failed.
    return std::optional<fs::path>{};
  };
  EXPECT_FALSE(prepare(Kind::ExtractEntry, "a.txt"));
  EXPECT_FALSE(page.browse_error);

  // The as-is consent of the listed partition travels with the request.
  page.browse_as_is_consent = KeyedPartition{"/images/disk.img", 0};
  auto consented = prepare(Kind::OpenEntry, "a.txt");
  ASSERT_TRUE(consented);
  // The consent was given for index 0, which is the listed partition, so the request carries it.
  EXPECT_TRUE(std::get<BrowserRequest::OpenCopy>(consented->request.value).as_is_consent);
}

TEST_F(Page, AnEntryNameThatLeavesTheFolderIsRefusedBeforeAnyDialog) {
  image_listed(Tag::Ntfs);
  int dialogs = 0;
  // Stands in for both dialogs, so one counter covers files and folders.
  auto dialog = [&](const platform::FileDialogOptions&) -> Result<std::optional<fs::path>> {
    ++dialogs;
    return std::optional<fs::path>("/out");
  };
  window.services.save_file_dialog = dialog;
  window.services.pick_folder_dialog = dialog;
  // A step to the parent, both kinds of slash, the bare parent and a colon: joined to a
  // destination, such names could point outside the chosen folder.
  for (const char* name : {"../x", "a/b", "a\\b", "..", "c:d"}) {
    page.browse_entries.push_back({name, 1, EntryKind::File});
    // The four actions share the rule; an action that went round it would show up here.
    for (Kind k : {Kind::ExtractEntry, Kind::OpenEntry, Kind::OpenEntryWith, Kind::CopyEntryToClipboard}) {
      page.browse_error.reset();
      page.entry_action = BrowseEntryAction{k, name};
      // Runs the whole action and not just its preparation, so an accepted name would go on to a
      // dialog or a worker.
      browse_entry_action_run(page);
      EXPECT_EQ(page.browse_error, "unsafe image filename") << name;
      EXPECT_FALSE(page.browse_worker);
    }
  }
  EXPECT_EQ(dialogs, 0);
}

// Checks what the two buttons pass on: the path built from folder and selection, and the number
// and size of the listed partition.
TEST_F(Page, TheDiskButtonsOpenTheirDialogsWithTheListedPartition) {
  image_listed(Tag::Ext4);
  page.browse_image_path.reset();
  LocalDisk d;
  d.path = "/dev/sdu";
  page.browse_disk = d;
  std::vector<DiskExt4EditDialogOpen> edits;
  std::vector<DeleteConfirmationOpen> deletes;
  page.disk_dialogs.ext4_edit_open = [&](const DiskExt4EditDialogOpen& o) {
    edits.push_back(o);
    return Status{};
  };
  page.disk_dialogs.delete_open = [&](const DeleteConfirmationOpen& o) {
    deletes.push_back(o);
    return Status{};
  };
  // With nothing selected the dialog is offered a new name in the current folder; with a
  // selection, as in the next click, the entry's own path.
  browse_edit_ext4_clicked(page);
  page.browse_selected_entry = "a.txt";
  browse_edit_ext4_clicked(page);
  browse_delete_clicked(page);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].first_path, "/docs/new-folder");
  EXPECT_EQ(edits[1].first_path, "/docs/a.txt");
  // Number 3 belongs to index 2, the ext4 partition chosen by image_listed.
  EXPECT_EQ(edits[1].partition_number, 3u);
  EXPECT_EQ(edits[1].partition_bytes, 1u << 20);
  EXPECT_FALSE(edits[1].recovery);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/docs/a.txt");
  EXPECT_EQ(deletes[0].disk.path, "/dev/sdu");
  EXPECT_FALSE(page.browse_error);
}

TEST_F(Page, AConfirmedDiskChangeReachesTheRunnerOrSaysItIsUnavailable) {
  // With the runners empty, the request still goes to a worker, and the refusal comes back as an
  // ordinary reply.
  page.worker_services.disk_ext4_edit_run = nullptr;
  page.worker_services.disk_file_delete_run = nullptr;
  LocalDisk d;
  d.path = "/dev/sdv";
  page.browse_disk = d;
  page.browse_notice = "old";
  BrowserRequest::DeleteDiskFile request;
  request.disk = d;
  request.partition_number = 1;
  request.path = "/f";
  browse_disk_delete_confirmed(page, request);
  ASSERT_TRUE(page.browse_worker);
  EXPECT_TRUE(page.browse_worker->changes_disk);
  // The old notice goes when the change starts, so it cannot be taken for the result.
  EXPECT_FALSE(page.browse_notice);
  // A second confirmation while the worker runs is dropped.
  browse_disk_delete_confirmed(page, request);
  // Polls until the slot is empty, with a bound so that a lost reply fails the test instead of
  // hanging it.
  for (int i = 0; i < 5000 && page.browse_worker; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(page.browse_error, "no runner was handed in for this disk change");

  // With a runner handed in, its result comes back (and the disk is reopened).
  page.worker_services.disk_file_delete_run =
      [](const BrowserRequest::DeleteDiskFile& r) -> Result<browse::DiskFileDeleteDone> {
    return browse::DiskFileDeleteDone{r.path, "disk SER", 9};
  };
  // The disk is reopened after the deletion. Failing here ends that quickly with a known text and
  // touches no device.
  page.worker_services.disk_open = [](const LocalDisk&) -> Result<disk::RawDisk> {
    return fail(ErrorKind::NotFound, "no such disk");
  };
  browse_disk_delete_confirmed(page, request);
  // Also stops at the notice, because the deletion's reply starts the reopening in the same slot;
  // waiting for an empty slot would run on into the second worker.
  for (int i = 0; i < 5000 && page.browse_worker && !page.browse_notice; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(page.browse_notice, "Deleted · /f · disk SER · 9 B");
  // Now waits for the reopening, whose error is checked last.
  for (int i = 0; i < 5000 && page.browse_worker; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(page.browse_error, "no such disk");
}

TEST_F(Page, AbnormalEndsAndOneWorkerForTwoClicks) {
  // Atomic as the other start counters are, though these starts are requested from the test's own
  // thread.
  std::atomic<int> starts{0};
  // A body that never runs: the sender goes with it, no reply.
  window.services.spawn = [&](const std::string& name, std::function<void()>) -> Result<page_parts::WorkerThread> {
    ++starts;
    // Starts a thread that ends at once without running the body it was given.
    return spawn_named(name, [] {});
  };
  page.browse_image_path = "/x.img";
  browse_open_folder(page, 0, "/");
  browse_open_folder(page, 0, "/");  // a second click in the same frame
  // The first click fills the slot, and the second finds it taken and is dropped.
  EXPECT_EQ(starts, 1);
  for (int i = 0; i < 5000 && page.browse_worker; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Although a folder was pending, this text has no folder label, unlike a failure that the worker
  // reports itself.
  EXPECT_EQ(page.browse_error, "Image browser worker exited without a result");

  // A body that sends its reply and then throws.
  window.services.spawn = [&](const std::string& name, std::function<void()> body) {
    ++starts;
    // Runs the real body, so a reply is already waiting when the thread ends with an exception.
    return spawn_named(name, [body = std::move(body)]() -> Status {
      body();
      throw std::runtime_error("after the reply");
    });
  };
  page.browse_error.reset();
  browse_open_image(page, "/missing/x.img");
  for (int i = 0; i < 5000 && page.browse_worker; ++i) {
    browse_page_poll(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The way the thread ended outweighs the reply: the text tells of the crash and not of the image
  // that could not be opened.
  EXPECT_EQ(page.browse_error, "Image browser worker panicked");
  EXPECT_FALSE(page.browse_table_kind);  // the reply was dropped

  // A refused thread start shows the starter's text.
  window.services.spawn = [](const std::string&, std::function<void()>) -> Result<page_parts::WorkerThread> {
    return fail(ErrorKind::Other, "thread start refused");
  };
  browse_open_folder(page, 0, "/");
  // A start refused for a folder gets the folder label, while the same refusal for an image,
  // checked last, shows the bare text.
  EXPECT_EQ(page.browse_error, "Could not open folder: thread start refused");
  // No worker will answer, so the pending folder is cleared here; left in place, it would add a
  // folder to a later, unrelated error.
  EXPECT_FALSE(page.browse_pending_folder);
  browse_open_image(page, "/y.img");
  EXPECT_EQ(page.browse_error, "thread start refused");
}

}  // namespace
}  // namespace morva::browse_page
