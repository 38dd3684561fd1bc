// labels: unit
// The setup pages' choices without drawing: the effective-mode text, the image
// path that follows a format change, the save dialog's request and answer, and
// which start each operation's button makes.
#include <gtest/gtest.h>

#include "core/block_size.hpp"
#include "local_pages/local_setup_choices.hpp"

namespace morva::local_pages {
namespace {

namespace fs = std::filesystem;

// A page over a window of its own. window must stay declared first, since page is built from it.
// Tests that make a new Pages start from default settings.
struct Pages {
  page_parts::WindowContext window;
  LocalPages page{window};
};

// The text names the pair of modes that was asked for and then says that Full/Full is what runs,
// whatever was chosen. A request for used blocks also mentions the missing allocation map; an
// exact request does not need to.
TEST(LocalSetupChoices, EffectiveModeText) {
  struct Case {
    CopyMode read, write;
    ui::Language language;
    const char* expected;
  } cases[] = {
      {CopyMode::Full, CopyMode::Full, ui::Language::English,
       "Requested Exact; actual Full/Full byte-exact mode. Optimized physical-disk copy is unavailable."},
      {CopyMode::Fast, CopyMode::Fast, ui::Language::English,
       "Requested Used blocks; allocation map unavailable; actual Full/Full. Optimized physical-disk copy is "
       "unavailable."},
      {CopyMode::Full, CopyMode::Fast, ui::Language::English,
       "Requested Read all, write used blocks; allocation map unavailable; actual Full/Full. Optimized physical-disk "
       "copy is unavailable."},
      {CopyMode::Fast, CopyMode::Full, ui::Language::Spanish,
       "Solicitado Leer bloques usados, escribir todo; mapa de asignación no disponible; efectivo Completo/Completo. "
       "La copia optimizada de discos físicos no está disponible."},
      {CopyMode::Full, CopyMode::Full, ui::Language::Spanish,
       "Solicitado Exacto; modo efectivo Completo/Completo byte a byte. La copia optimizada de discos físicos no está "
       "disponible."},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_mode_text(c.language, c.read, c.write), c.expected);
}

// The old ending is removed before the new one is added. From b.img.gz both .gz and .img go, which
// leaves b and gives b.dd.lz4; c has no ending and simply gains .dd.lz4. With no path set, the
// format changes and the path stays empty.
TEST(LocalSetupChoices, AFormatChangeRenamesTheImagePath) {
  struct Case {
    std::optional<fs::path> before;
    page_parts::ImageFormat from, to;
    std::optional<fs::path> after;
  } cases[] = {
      {fs::path("images/a.dd.zstd"), page_parts::ImageFormat::Zstandard, page_parts::ImageFormat::Gzip, fs::path("images/a.dd.gz")},
      {fs::path("images/a.dd.zstd"), page_parts::ImageFormat::Zstandard, page_parts::ImageFormat::Raw, fs::path("images/a.dd")},
      {fs::path("b.img.gz"), page_parts::ImageFormat::Gzip, page_parts::ImageFormat::Lz4, fs::path("b.dd.lz4")},
      {fs::path("c"), page_parts::ImageFormat::Zstandard, page_parts::ImageFormat::Lz4, fs::path("c.dd.lz4")},
      // The same format leaves a path as the user typed it.
      {fs::path("d.img"), page_parts::ImageFormat::Raw, page_parts::ImageFormat::Raw, fs::path("d.img")},
      {std::nullopt, page_parts::ImageFormat::Zstandard, page_parts::ImageFormat::Gzip, std::nullopt},
  };
  for (const Case& c : cases) {
    LocalSetup setup;
    setup.image_path = c.before;
    setup.image_format = c.from;
    // Takes both the old format and the old path from setup, so the two must be set together
    // before the call.
    image_format_choose(setup, c.to);
    EXPECT_EQ(setup.image_format, c.to);
    EXPECT_EQ(setup.image_path, c.after) << (c.before ? c.before->string() : "none");
  }
}

TEST(LocalSetupChoices, SaveDialogRequestAndAnswer) {
  Pages p;
  p.window.language = ui::Language::Spanish;
  p.page.setup.image_path = fs::path("/srv/images/nightly.dd.gz");
  p.page.setup.image_format = page_parts::ImageFormat::Gzip;
  const page_parts::SaveDialogRequest r = image_save_dialog_request(p.page);
  // The path is split for the dialog: its folder, and its name without .dd.gz, so nightly.dd.gz is
  // proposed as nightly. The pattern comes from the format and has no dot.
  EXPECT_EQ(r.folder, fs::path("/srv/images"));
  EXPECT_EQ(r.proposed_name, "nightly");
  EXPECT_EQ(r.filter_name, "Imagen de disco");
  EXPECT_EQ(r.filter_pattern, "gz");
  EXPECT_EQ(r.all_files_name, "Todos los archivos");

  // No path yet: the current folder and the name "image".
  Pages bare;
  const page_parts::SaveDialogRequest d = image_save_dialog_request(bare.page);
  EXPECT_EQ(d.folder, fs::path("."));
  EXPECT_EQ(d.proposed_name, "image");
  // No format was set on this page, so zstd shows the default one.
  EXPECT_EQ(d.filter_pattern, "zstd");

  // A chosen path takes the format's extension; a cancel keeps the path; an
  // error shows the path field instead.
  image_save_dialog_answer(p.page, std::optional<fs::path>(fs::path("/mnt/out/backup")));
  // The user typed no ending, and the Gzip format set above adds .dd.gz.
  EXPECT_EQ(p.page.setup.image_path, fs::path("/mnt/out/backup.dd.gz"));
  EXPECT_FALSE(p.page.pages.dialog_unavailable);
  // An empty optional is a cancelled dialog. It is a successful answer, unlike the error below,
  // and it changes no path.
  image_save_dialog_answer(p.page, std::optional<fs::path>());
  EXPECT_EQ(p.page.setup.image_path, fs::path("/mnt/out/backup.dd.gz"));
  image_save_dialog_answer(p.page, fail(ErrorKind::NotFound, "zenity is not installed"));
  // The error's text is kept on the page, and the path chosen earlier survives.
  EXPECT_EQ(p.page.pages.dialog_unavailable, "zenity is not installed");
  EXPECT_EQ(p.page.setup.image_path, fs::path("/mnt/out/backup.dd.gz"));
  // A cancel means that the dialog did open, so the earlier error no longer holds and is cleared.
  image_save_dialog_answer(p.page, std::optional<fs::path>());
  EXPECT_FALSE(p.page.pages.dialog_unavailable);
}

// Each page's start button starts its own operation; the first refusal of
// each start tells which one ran (the setups below are refused before any
// worker or dialog).
TEST(LocalSetupChoices, EachOperationStartsItsOwnStart) {
  // Taken from the block size check itself, so the test follows its wording. Zero is a size that
  // it refuses.
  const std::string block_error = block_size_mib_to_bytes(0).error().message();
  struct Case {
    const char* name;
    ui::OperationKind operation;
    bool file_source, file_target;
    const char* start_text;
    std::string refusal;
  } cases[] = {
      {"clone", ui::OperationKind::LocalDiskToLocalDisk, false, false, "Start clone",
       "Source and destination must be different disks."},
      {"disk image", ui::OperationKind::LocalDiskToLocalImage, false, false, "Start creating image",
       "This source disk is not eligible under the current safety policy."},
      {"file image", ui::OperationKind::LocalDiskToLocalImage, true, false, "Start creating image", block_error},
      {"restore to disk", ui::OperationKind::LocalImageToLocalDisk, false, false, "Start restoring image",
       "This destination disk is not eligible under the current safety policy."},
      {"restore to file", ui::OperationKind::LocalImageToLocalDisk, false, true, "Start restoring image to file",
       block_error},
      {"browse starts nothing", ui::OperationKind::BrowseImage, false, false, "Start restoring image", ""},
  };
  for (const Case& c : cases) {
    Pages p;
    p.window.operation = c.operation;
    LocalPages& page = p.page;
    // A default record with just a path is not eligible, which refuses the disk image and the
    // restore to disk. The clone stops sooner, as source and destination are both index 0. The two
    // file operations use no disk and get as far as the block size.
    page.local_disks = {disk::LocalDisk{}};
    page.local_disks[0].path = "/dev/sdz";
    page.selected_source_disk = 0;
    page.selected_destination_disk = 0;
    page.selected_restore_destination_disk = 0;
    // An invalid size for each case, though the disk operations report their disk problem first;
    // this also pins the order of the checks.
    page.setup.block_size_mib = 0;
    page.setup.use_regular_file_source = c.file_source;
    page.setup.restore_to_regular_file = c.file_target;
    // These paths are filled in so that a start is not held up by a missing one before it reaches
    // the refusal the case expects.
    page.setup.source_file_path = fs::path("/srv/source.img");
    page.setup.image_path = fs::path("/srv/out.dd.zstd");
    page.pages.restore_image_path = fs::path("/srv/in.dd.zstd");
    page.pages.restore_target_file = fs::path("/srv/restored.img");
    EXPECT_STREQ(setup_start_text(page), c.start_text) << c.name;
    setup_start(page);
    // No message and an empty message compare as equal here, which is how the browse case states
    // that nothing was refused because nothing ran.
    EXPECT_EQ(page.local_status_message.value_or(""), c.refusal) << c.name;
    // Whichever start ran, it must leave neither a question to confirm nor a job.
    EXPECT_FALSE(page.pages.pending_request) << c.name;
    EXPECT_FALSE(local_job_is_active(page.local_job)) << c.name;
  }
}

}  // namespace
}  // namespace morva::local_pages
