// labels: unit
// The window's pages drawn headless: clicks by widget id, what each page
// shows, the colours of the shared widgets, and the language sweep.
#include <gtest/gtest.h>

#include <set>

#include "app_fixture.hpp"
#include "support/headless_ui.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;
using test::FakeWorld;
using test::Headless;

// Base of the tests below: SetUp builds an App on fake services and draws three frames, so a test
// can look up items at once. A test acts through `ui` or by setting App state, then compares what
// was drawn in `ui.record` with `app`, `world` and the captured clipboard and dialog values.
struct WindowUi : ::testing::Test {
  void SetUp() override {
    // Called before the App is created and again after it is gone, so state that outlives an App
    // does not pass from one test to the next.
    process_state_reset_for_test();
    page_parts::AppServices s = test::fake_services(world);
    // The two lambdas hold `this` and write into the fixture's members, so the App that owns them
    // must go before those members do; TearDown sees to that.
    s.clipboard_set_text = [this](const std::string& text) { clipboard = text; };
    // Stands in for the file dialog: it keeps the request for the test to inspect and answers at
    // once with `dialog_answer`.
    s.save_dialog = [this](const page_parts::SaveDialogRequest& r) -> std::optional<std::filesystem::path> {
      last_dialog = r;
      return dialog_answer;
    };
    app = app_create_state(std::move(s));
    ui.frames(*app, 3);
  }
  void TearDown() override {
    // The App goes first, while the members its callbacks write to are still alive, and the
    // process state is reset only once no App uses it.
    app.reset();
    process_state_reset_for_test();
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  Headless ui;
  std::unique_ptr<App> app;
  // Starts as a non-empty text, so a copy of nothing (an empty string) can be told from no copy at
  // all.
  std::string clipboard = "untouched";
  // Empty until a dialog has been asked for, so it also tells whether a click opened one.
  std::optional<page_parts::SaveDialogRequest> last_dialog;
  // Empty stands for a dialog the user cancelled, which is what a test gets unless it sets a path.
  std::optional<std::filesystem::path> dialog_answer;
};

// A card's id carries the operation's number, not its place in the grid: `card-5` is drawn last,
// after `card-7`.
TEST_F(WindowUi, OperationStepShowsEightCardsInTheirOrder) {
  std::vector<const ui::DrawnItem*> cards;
  // The pointers lead into `ui.record.items`, so no frame is drawn while they are in use.
  for (const auto& item : ui.record.items)
    if (item.kind == "card") cards.push_back(&item);
  ASSERT_EQ(cards.size(), 8u);
  const char* expected[] = {"card-0", "card-1", "card-2", "card-3", "card-4", "card-6", "card-7", "card-5"};
  // Each card's top is compared with that of the left card in its row: for i = 5, i - i % 2 is 4,
  // so the sixth card must line up with the fifth. For an even i the card is compared with itself.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(cards[i]->id, expected[i]);
    // two per row
    EXPECT_FLOAT_EQ(cards[i]->min.y, cards[i - i % 2]->min.y);
    EXPECT_FLOAT_EQ(cards[i]->max.y - cards[i]->min.y, 86.0f);
  }
  EXPECT_EQ(ui.item("card-0").fill, ui::colour::kSelectedFill);
  EXPECT_EQ(ui.item("card-1").fill, ui::colour::kUnselectedFill);
  EXPECT_EQ(ui.item("card-5").text, "Repair or edit image");
  EXPECT_EQ(ui.item("card-5").hover, "Prepare a working copy and rebuild a new image");
  EXPECT_TRUE(ui.record.has_text("Choose an operation"));
  // Step 1 is current and no box reacts.
  EXPECT_TRUE(ui.item("step-operation").selected);
  EXPECT_EQ(ui.item("step-operation").fill, ui::colour::kSelectedFill);
  EXPECT_EQ(ui.item("step-setup").fill, ui::colour::kUnselectedFill);
  EXPECT_EQ(ui.item("step-setup").text_colour, ui::colour::kMutedAccent);
  for (const char* id : {"step-operation", "step-setup", "step-progress"}) EXPECT_FALSE(ui.item(id).enabled) << id;
  EXPECT_EQ(ui.item("next-setup").fill, ui::colour::kPrimaryFill);
  EXPECT_FLOAT_EQ(ui.item("next-setup").max.x - ui.item("next-setup").min.x, 150.0f);
}

TEST_F(WindowUi, ClickSelectsAndDoubleClickOpensSetup) {
  ui.click(*app, "card-3");
  EXPECT_EQ(app->window.operation, ui::OperationKind::BrowseImage);
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  // The operation changes with the click; the fill is checked on a frame drawn after it.
  ui.frame(*app);
  EXPECT_EQ(ui.item("card-3").fill, ui::colour::kSelectedFill);

  // The double click both selects the card and enters Setup, without the Next button.
  ui.double_click(*app, "card-5");
  EXPECT_EQ(app->window.operation, ui::OperationKind::RepairOrEditImage);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  ui.frame(*app);
  EXPECT_TRUE(ui.record.has_text("Repair or edit image"));
  EXPECT_FALSE(ui.record.has_text("This operation is not available yet."));
  EXPECT_TRUE(ui.record.has_text(
      "Work on a separate raw copy, then save a new image. The original archive stays unchanged."));
  // Entering Setup for this operation starts no disk inventory, unlike a local disk operation,
  // where the same counter goes to 1.
  EXPECT_EQ(world->started("morva-disk-inventory"), 0u);
}

// Every operation belongs to one page, and no page says on either step, in
// either language, that its operation is not available; none holds the window.
TEST_F(WindowUi, UnbuiltPagesSayTheOperationIsNotAvailable) {
  struct Case {
    ui::OperationKind operation;
    PageId page;
  } cases[] = {
      {ui::OperationKind::LocalDiskToLocalDisk, PageId::Local},
      {ui::OperationKind::LocalDiskToLocalImage, PageId::Local},
      {ui::OperationKind::LocalImageToLocalDisk, PageId::Local},
      {ui::OperationKind::BrowseImage, PageId::Browse},
      {ui::OperationKind::BrowseDisk, PageId::Browse},
      {ui::OperationKind::RepairOrEditImage, PageId::Workspace},
      {ui::OperationKind::RemoteDiskToLocalDisk, PageId::Ssh},
      {ui::OperationKind::RemoteDiskToLocalImage, PageId::Ssh},
  };
  // Eight operations, two languages and two steps give 32 frames. The state is set directly
  // instead of by clicks, so each combination is drawn without going through the wizard's own step
  // changes.
  for (const Case& c : cases) {
    const int op = static_cast<int>(c.operation);
    EXPECT_EQ(app_page_of(c.operation), c.page) << op;
    for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
      for (ui::WizardStep step : {ui::WizardStep::Setup, ui::WizardStep::Progress}) {
        app->window.language = l;
        app->window.operation = c.operation;
        app->window.step = step;
        ui.frame(*app);
        // The notice is looked up in the language just drawn; looking for the English text on a
        // Spanish page would pass whatever the page said.
        const bool notice = ui.record.has_text(l == ui::Language::English ? "This operation is not available yet."
                                                                          : "Esta operación aún no está disponible.");
        EXPECT_FALSE(notice) << op << " step " << static_cast<int>(step);
      }
    }
  }
  // Asked once after the whole sweep, so work left running by one of the drawn pages would show
  // here.
  EXPECT_FALSE(app_is_busy(*app));
}

TEST_F(WindowUi, NextStartsTheFirstInventoryForALocalOperation) {
  // No card is clicked first: the first card is selected from the start, so Next enters Setup for
  // a local operation.
  ui.click(*app, "next-setup");
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
  ui.frame(*app);
  EXPECT_TRUE(ui.item("step-operation").enabled);
  EXPECT_FALSE(ui.item("step-progress").enabled);
  EXPECT_EQ(ui.item("step-operation").text_colour, ui::colour::kAccent);
  ui.click(*app, "step-operation");
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  // Entering Setup a second time must not start another inventory, so the count stays at 1.
  ui.click(*app, "next-setup");
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
}

TEST_F(WindowUi, StepIndicatorIsInertWhileBusy) {
  // The job reads this flag by reference from its own thread, so it is atomic and must stay alive
  // until the job has ended.
  std::atomic<bool> release{false};
  // The job only waits for `release`, which keeps the window busy for exactly as long as the
  // checks need instead of for a guessed time.
  ASSERT_TRUE(local_pages::local_job_spawn(app->local.local_job, app->window.services.spawn, [&](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return local_pages::LocalJobOutcome{};
  }));
  app->window.step = ui::WizardStep::Progress;
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.record.has_text("Transfer progress"));
  EXPECT_FALSE(ui.has("progress-back"));  // no navigation row while busy
  EXPECT_FALSE(ui.item("step-setup").enabled);
  // Both clicks land on boxes that are drawn but disabled; the step must stay where it was.
  ui.click(*app, "step-setup");
  ui.click(*app, "step-operation");
  EXPECT_EQ(app->window.step, ui::WizardStep::Progress);

  release = true;
  // Frames are drawn while waiting for the job's state to leave Running. The limit of 300 rounds
  // ends the wait even if it never does, and the checks below then report it.
  for (int i = 0; i < 300 && app->local.local_job.state == local_pages::LocalJobState::Running; ++i) {
    ui.frame(*app);
    std::this_thread::sleep_for(1ms);
  }
  ui.frame(*app);
  EXPECT_TRUE(ui.record.has_text("Transfer result"));
  EXPECT_TRUE(ui.item("step-setup").enabled);
  ui.click(*app, "step-setup");
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
}

// Switches to Spanish once, then closes the menu in three ways that choose nothing: Escape, Cancel
// and a click outside. Each time the language must still be Spanish, which shows that closing
// neither picks an entry nor returns to the default.
TEST_F(WindowUi, LanguageMenuSwitchesTheWholeWindow) {
  ui.click(*app, "language-button");
  ASSERT_TRUE(ui.has("language-menu"));
  EXPECT_EQ(ui.item("language-english").text, "English \u00b7 System default");
  EXPECT_EQ(ui.item("language-spanish").text, "Español");
  EXPECT_TRUE(ui.item("language-english").selected);
  EXPECT_TRUE(ui.record.has_text("System default: English"));
  EXPECT_EQ(ui.item("language-cancel").fill, ui::colour::kCancelFill);
  EXPECT_EQ(ui.item("language-cancel").text_colour, ui::colour::kWhite);

  ui.click(*app, "language-spanish");
  EXPECT_EQ(app->window.language, ui::Language::Spanish);
  // The menu closes and the texts change on the frame after the choice, so one is drawn before
  // looking.
  ui.frame(*app);
  EXPECT_FALSE(ui.has("language-menu"));
  EXPECT_EQ(ui.item("card-0").text, "Disco local a disco local");
  EXPECT_EQ(ui.item("step-operation").text, "Operación");
  EXPECT_TRUE(ui.record.has_text("Elija una operación"));

  ui.click(*app, "language-button");
  // Only the default mark is translated; each language keeps its own name, so a user can find it
  // from either side.
  EXPECT_EQ(ui.item("language-english").text, "English \u00b7 Predeterminado");
  EXPECT_TRUE(ui.record.has_text("Predeterminado del sistema: English"));
  ui.press_escape(*app);
  EXPECT_FALSE(ui.has("language-menu"));
  EXPECT_EQ(app->window.language, ui::Language::Spanish);

  ui.click(*app, "language-button");
  ui.click(*app, "language-cancel");
  EXPECT_FALSE(ui.has("language-menu"));
  EXPECT_EQ(app->window.language, ui::Language::Spanish);

  ui.click(*app, "language-button");
  ui.click_at(*app, ImVec2(5, 600));  // on the dimmed backdrop
  EXPECT_FALSE(ui.has("language-menu"));
  EXPECT_EQ(app->window.language, ui::Language::Spanish);
  // The event log stays English.
  local_pages::local_inventory_start(app->local);
  // The window is still in Spanish here, so an English message shows that the log does not follow
  // the window's language.
  EXPECT_EQ(page_parts::event_log_snapshot(app->window.event_log).back().message, "Disk inventory started.");
}

TEST_F(WindowUi, SpanishSystemMarksEspanolAsDefault) {
  // The system language changes after the App was created, so the window itself stays in English.
  // That is why the mark moves to Español but still reads "System default".
  world->lang = "es_ES.UTF-8";
  ui.click(*app, "language-button");
  EXPECT_EQ(ui.item("language-english").text, "English");
  EXPECT_EQ(ui.item("language-spanish").text, "Español \u00b7 System default");
}

TEST_F(WindowUi, NarrowPanelPutsTheHeaderButtonsOnTheirOwnRow) {
  // The limit is exclusive: 700 still counts as wide and 699 is the first narrow value tried.
  EXPECT_FALSE(panel_is_narrow(700.0f));
  EXPECT_TRUE(panel_is_narrow(699.0f));
  const float wide_top = ui.item("language-button").min.y;
  const float first_card_wide = ui.item("card-0").min.y;
  ui.resize(640, 620);
  ui.frames(*app, 2);
  const float narrow_top = ui.item("language-button").min.y;
  // The margin of 20 asks for a real move to a lower row, not a small shift in spacing. The cards
  // must move down too, or the new row would take no room of its own.
  EXPECT_GT(narrow_top, wide_top + 20.0f);
  EXPECT_GT(ui.item("card-0").min.y, first_card_wide);
  // The buttons still work there.
  ui.click(*app, "event-log-toggle");
  EXPECT_TRUE(app->event_log_visible);
}

TEST_F(WindowUi, EventLogPanelRowsCopyAndClear) {
  // A log with a fixed clock replaces the App's own. The time is one second before midnight UTC
  // (1798329600 is a multiple of 86400), which gives the 23:59:59 expected in the hover text.
  app->window.event_log = page_parts::event_log_create([] { return page_parts::filetime_from_unix_seconds(1798329599); });
  // 513 entries here and two more below make 515. The log keeps 512, so the oldest three (0, 1 and
  // 2) drop out and "entry 3" comes first. The last two rows, 510 and 511, are then the warning
  // and the error.
  for (int i = 0; i < 513; ++i) page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Info, "Test", "entry " + std::to_string(i));
  page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Warning, "Warn", "careful");
  page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Error, "Err", "broken");
  ui.click(*app, "event-log-toggle");
  ASSERT_TRUE(app->event_log_visible);
  ui.frame(*app);
  std::vector<const ui::DrawnItem*> rows;
  for (const auto& item : ui.record.items)
    if (item.kind == "event-row") rows.push_back(&item);
  ASSERT_EQ(rows.size(), 512u);
  EXPECT_EQ(rows.front()->text, "entry 3");
  EXPECT_EQ(rows.front()->hover, "23:59:59 Test");
  EXPECT_EQ(rows[510]->text_colour, ui::colour::kWarningText);
  EXPECT_EQ(rows[511]->text_colour, ui::colour::kErrorText);
  // An Info row sets no colour of its own, which the record shows as an empty value.
  EXPECT_EQ(rows[0]->text_colour, std::nullopt);
  EXPECT_TRUE(ui.record.has_text("Recent events (maximum 512)"));
  EXPECT_TRUE(ui.item("event-log-follow").selected);

  ui.click(*app, "event-log-copy");
  // The copied text holds the time as whole Unix seconds, not the clock time of the hover, with
  // one entry per line and no line break after the last.
  EXPECT_TRUE(clipboard.starts_with("1798329599 Info [Test] entry 3\n")) << clipboard.substr(0, 80);
  EXPECT_TRUE(clipboard.ends_with("\n1798329599 Error [Err] broken"));

  ui.click(*app, "event-log-follow");
  EXPECT_FALSE(app->event_log_follow);

  ui.click(*app, "event-log-clear");
  EXPECT_TRUE(page_parts::event_log_snapshot(app->window.event_log).empty());
  // Copying an empty log still writes to the clipboard: the earlier text is replaced by an empty
  // string.
  ui.click(*app, "event-log-copy");
  EXPECT_EQ(clipboard, "");
  ui.click(*app, "event-log-close");
  EXPECT_FALSE(app->event_log_visible);
}

TEST_F(WindowUi, ImageDestinationFormatAndSaveDialog) {
  wizard_select_operation(*app, ui::OperationKind::LocalDiskToLocalImage);
  wizard_enter_setup(*app);
  app->local.setup.image_path = "./images/2026-12-26 image.dd.zstd";
  // The inventory's result reflows the page; click once it has arrived.
  ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("image-format").text, "Zstandard");
  EXPECT_TRUE(ui.record.has_text("2026-12-26 image.dd.zstd + metadata (.meta.ini)"));
  ui.click(*app, "image-format");
  ui.click(*app, "image-format-dd");
  // Choosing a format rewrites the path as well: Raw drops `.zstd` and leaves `image.dd`.
  EXPECT_EQ(app->local.setup.image_format, page_parts::ImageFormat::Raw);
  EXPECT_EQ(app->local.setup.image_path->string(), "./images/2026-12-26 image.dd");

  // The answer carries an extension that does not fit the chosen format. The format wins:
  // `laptop.img.gz` loses both suffixes and becomes `laptop.dd`.
  dialog_answer = "/srv/backups/laptop.img.gz";
  ui.click(*app, "save-image");
  ASSERT_TRUE(last_dialog);
  EXPECT_EQ(last_dialog->folder, "./images");
  // The name is proposed without its extension, which goes to the dialog separately as the filter
  // pattern.
  EXPECT_EQ(last_dialog->proposed_name, "2026-12-26 image");
  EXPECT_EQ(last_dialog->filter_pattern, "dd");
  EXPECT_EQ(last_dialog->filter_name, "Disk image");
  EXPECT_EQ(app->local.setup.image_path->string(), "/srv/backups/laptop.dd");

  dialog_answer.reset();  // cancelled: nothing changes
  ui.click(*app, "save-image");
  EXPECT_EQ(app->local.setup.image_path->string(), "/srv/backups/laptop.dd");

  // The name ends in a space. It is set directly, past the dialog, so the page itself must notice
  // it when it is next drawn.
  app->local.setup.image_path = "/srv/backups/bad name ";
  ui.frame(*app);
  EXPECT_TRUE(ui.record.has_text("Choose a simple filename without path separators."));
}

// Every page in both languages: a text the window composes must differ between
// English and Spanish, unless it is a name that is the same in both.
TEST_F(WindowUi, SpanishSweepFindsNoEnglishOnlyText) {
  // Compared with whole texts, not parts: "Gzip" is let through, but a longer text that contains
  // it is not.
  const std::set<std::string> same_in_both = {
      "Morva Clone", "v2.9.1-ssh-retry5-test", "English", "Español", "Gzip", "Zstandard", "LZ4", "\u00d7",
      "1", "2", "3",
      // The SSH page's port hint, test durations, missing rates and graph hover.
      "22", "5 s", "\u00b7", "\u2014 MB/s", "\u2014 Mbps", "Measured 100 ms samples; graph is autoscaled.",
      // The workspace page's empty path label is the same in both languages.
      "No folder/file selected"};
  // Draws one page in one language and returns the set of its texts and hover texts. `arrange`
  // runs anew for each language and must set what its page depends on, since the pages before it
  // leave their state behind.
  auto texts_of = [&](ui::Language language, auto arrange) {
    app->window.language = language;
    arrange();
    ui.frames(*app, 2);
    std::set<std::string> out;
    for (const auto& item : ui.record.items) {
      if (item.kind == "event-row") continue;  // the event log is English in both languages
      if (!item.text.empty()) out.insert(item.text);
      if (!item.hover.empty()) out.insert(item.hover);
    }
    return out;
  };
  struct Page {
    const char* name;
    std::function<void()> arrange;
  };
  std::vector<Page> pages;
  for (ui::OperationKind kind : ui::kOperationCardOrder) {
    for (ui::WizardStep step : {ui::WizardStep::Operation, ui::WizardStep::Setup, ui::WizardStep::Progress}) {
      // `kind` and `step` are captured by value because the function runs after these loops have
      // ended.
      pages.push_back({"page", [this, kind, step] {
                         app->window.operation = kind;
                         app->window.step = step;
                         app->event_log_visible = true;
                         app->local.setup.image_path = "images/x.dd.zstd";
                       }});
    }
  }
  // The path ends in a slash, so it has a folder but no file name; this brings the page's message
  // for a bad name into the sweep.
  pages.push_back({"bad image name", [this] {
                     app->window.operation = ui::OperationKind::LocalDiskToLocalImage;
                     app->window.step = ui::WizardStep::Setup;
                     app->local.setup.image_path = "images/";
                   }});
  // Counts the texts really compared, so the sweep cannot pass by drawing almost nothing; the last
  // check asks for more than 100.
  int checked = 0;
  for (const Page& page : pages) {
    const auto english = texts_of(ui::Language::English, page.arrange);
    const auto spanish = texts_of(ui::Language::Spanish, page.arrange);
    for (const std::string& text : spanish) {
      // Texts that contain the sample path are skipped, since a path reads the same in both
      // languages.
      if (same_in_both.count(text) || text.find("images/") != std::string::npos) continue;
      // A Spanish page's text that also appears on the same page in English was not translated.
      // Only the two versions of one page are compared, so equal words on different pages do not
      // matter.
      EXPECT_EQ(english.count(text), 0u) << page.name << " op " << static_cast<int>(app->window.operation) << " step "
                                         << static_cast<int>(app->window.step) << ": English-only text \"" << text << "\"";
      ++checked;
    }
  }
  // And the language menu.
  app->window.step = ui::WizardStep::Operation;
  // The sweep never opened this menu, so its texts are checked here by their expected Spanish
  // wording.
  app->window.language = ui::Language::Spanish;
  ui.frame(*app);
  ui.click(*app, "language-button");
  EXPECT_EQ(ui.item("language-cancel").text, "Cancelar");
  EXPECT_TRUE(ui.record.has_text("Seleccionar idioma"));
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

// The entry keeps its id while its label goes from "Raw" to "Sin comprimir", so a drop-down
// identified by its translated text would be lost at the switch.
TEST_F(WindowUi, OpenDropDownSurvivesALanguageSwitch) {
  wizard_select_operation(*app, ui::OperationKind::LocalDiskToLocalImage);
  wizard_enter_setup(*app);
  // The inventory's result reflows the page; click once it has arrived.
  ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  ui.frames(*app, 2);
  ui.click(*app, "image-format");
  ASSERT_TRUE(ui.has("image-format-dd"));
  EXPECT_EQ(ui.item("image-format-dd").text, "Raw");
  // Set directly, because a click on the language button would land outside the open drop-down.
  app->window.language = ui::Language::Spanish;
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("image-format-dd")) << "the drop-down closed when the language changed";
  EXPECT_EQ(ui.item("image-format-dd").text, "Sin comprimir");
}

TEST_F(WindowUi, FontsCarryTheSignsTheTextsUse) {
  ImFont* font = ui::fonts().body;
  ASSERT_NE(font, nullptr);
  // These are é, ñ, ·, ×, —, …, ≥ and ¿. The lookup without fallback returns null for a sign the
  // font lacks, where the ordinary one would hand back a substitute glyph and hide the gap.
  for (ImWchar c : {ImWchar(0x00e9), ImWchar(0x00f1), ImWchar(0x00b7), ImWchar(0x00d7), ImWchar(0x2014),
                    ImWchar(0x2026), ImWchar(0x2265), ImWchar(0x00bf)})
    EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << static_cast<int>(c);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

TEST_F(WindowUi, FollowKeepsTheLogAtItsBottomAndOffLeavesItWhereItIs) {
  for (int i = 0; i < 100; ++i) page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Info, "Test", "entry " + std::to_string(i));
  app->event_log_visible = true;
  // Several frames, because a scroll position asked for in one frame takes effect in a later one.
  ui.frames(*app, 3);
  const auto& area = ui.item("event-log-rows");
  // The rows must overflow the area first; with nothing to scroll, both values would be 0 and the
  // next check would prove nothing.
  ASSERT_GT(area.scroll_max_y, 0.0f);
  EXPECT_FLOAT_EQ(area.scroll_y, area.scroll_max_y);

  for (int i = 0; i < 20; ++i) page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Info, "Test", "more " + std::to_string(i));
  ui.frames(*app, 3);
  // The item is looked up again after the new frames instead of reusing `area`, which refers to
  // the earlier record.
  EXPECT_FLOAT_EQ(ui.item("event-log-rows").scroll_y, ui.item("event-log-rows").scroll_max_y);
  // The bottom with 120 entries, kept as the place where the log must stay once following is off.
  const float followed = ui.item("event-log-rows").scroll_y;

  app->event_log_follow = false;
  ui.frames(*app, 2);
  for (int i = 0; i < 20; ++i) page_parts::event_log_push(app->window.event_log, page_parts::EventLevel::Info, "Test", "late " + std::to_string(i));
  ui.frames(*app, 3);
  EXPECT_FLOAT_EQ(ui.item("event-log-rows").scroll_y, followed);
  // The lower limit has moved on, so the 20 late entries did arrive and the unchanged position is
  // not just the bottom again.
  EXPECT_GT(ui.item("event-log-rows").scroll_max_y, followed);
}

}  // namespace
}  // namespace morva::app
