// labels: unit
// The rules of the local operation pages that need no drawing: disk
// re-selection, disk card texts, progress texts and phase rows, the job plan,
// the completion rule and the confirmation content.
#include <gtest/gtest.h>

#include "local_pages/confirm_summary.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_selection.hpp"
#include "local_pages/local_job_plan.hpp"
#include "local_pages/progress_texts.hpp"
#include "disk_list/disk_texts.hpp"
#include "support/local_disk_records.hpp"

namespace morva::local_pages {
namespace {

using namespace std::chrono_literals;

// Base record for most of the tests: a 32 GiB USB disk at 5,000,000 kbps over UAS with the ids
// 0781:5583. The tests change single fields of it, so the expected texts ("32.0 GiB", "5 Gbps",
// "0781:5583") depend on these values. Two disks built with the same serial differ in nothing but
// the path.
disk::LocalDisk usb_disk(std::string serial, std::string path = "\\\\.\\PhysicalDrive2") {
  return morva::test::usb_disk_record(
      std::move(serial), std::move(path),
      {.model = "SanDisk Ultra",
       .size_bytes = 32ull << 30,
       .connection = ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, 0x0781, 0x5583}});
}

bool always_eligible(const disk::LocalDisk&) { return true; }
bool never_eligible(const disk::LocalDisk&) { return false; }

TEST(DiskSelection, HintNeedsSerialAndSector) {
  // A serial of blanks counts as no serial, so no hint is made from it.
  disk::LocalDisk d = usb_disk("  ");
  EXPECT_FALSE(page_parts::disk_selection_hint_from_disk(d));
  d = usb_disk("A1");
  d.logical_sector_bytes.reset();
  EXPECT_FALSE(page_parts::disk_selection_hint_from_disk(d));
  // 2^33 does not fit in 32 bits, and its low 32 bits are zero. The hint has to be refused here
  // rather than made from a cut-down sector size.
  d.logical_sector_bytes = 1ull << 33;
  EXPECT_FALSE(page_parts::disk_selection_hint_from_disk(d));
  d = usb_disk("A1");
  // Unlike the serial and the sector size, the connection may be missing. The hint is still made
  // and holds 255 for both the bus and the transport.
  d.connection.reset();
  auto hint = page_parts::disk_selection_hint_from_disk(d);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->connection_bus, 255);
  EXPECT_EQ(hint->observed_usb_transport, 255);
}

TEST(DiskSelection, MatchingIsExactAndCaseSensitive) {
  // Dereferenced without a check, which relies on this disk having a serial and a sector size;
  // HintNeedsSerialAndSector covers the inputs that give no hint.
  const auto hint = *page_parts::disk_selection_hint_from_disk(usb_disk("abc"));
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // changes at most one field, so a failing row points at the field that was compared wrongly.
    // The path is the one changed field that leaves the match intact, since the same disk can come
    // back under another drive number.
    const char* name;
    void (*change)(disk::LocalDisk&);
    bool matches;
  } cases[] = {
      {"same", [](disk::LocalDisk&) {}, true},
      {"other path", [](disk::LocalDisk& d) { d.path = "\\\\.\\PhysicalDrive9"; }, true},
      {"serial case", [](disk::LocalDisk& d) { d.serial = "ABC"; }, false},
      {"model case", [](disk::LocalDisk& d) { d.model = "SANDISK ULTRA"; }, false},
      {"size", [](disk::LocalDisk& d) { d.size_bytes += 512; }, false},
      {"sector", [](disk::LocalDisk& d) { d.logical_sector_bytes = 4096; }, false},
      {"bus", [](disk::LocalDisk& d) { d.connection->bus = ConnectionBus::Sata; }, false},
      {"transport", [](disk::LocalDisk& d) { d.connection->active_transport = UsbTransport::BulkOnly; }, false},
      {"no serial", [](disk::LocalDisk& d) { d.serial.reset(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh disk for each row; reusing one would pile up the changes and hide which field
    // decided the result.
    disk::LocalDisk d = usb_disk("abc");
    c.change(d);
    EXPECT_EQ(page_parts::disk_matches_selection_hint(hint, false, d), c.matches) << c.name;
  }
  // The disk is the one that matches in the "same" row. With the second argument true and a check
  // that refuses it, the match must fail although every compared field agrees.
  EXPECT_FALSE(page_parts::disk_matches_selection_hint(hint, true, usb_disk("abc"), never_eligible));
}

TEST(DiskSelection, TwoIdenticalDisksNeedThePath) {
  // The two records share serial, model, size, sector and connection, so both match the hint and
  // the path is all that can tell them apart.
  const std::vector<disk::LocalDisk> disks{usb_disk("S", "\\\\.\\PhysicalDrive2"),
                                           usb_disk("S", "\\\\.\\PhysicalDrive3")};
  auto hint = *page_parts::disk_selection_hint_from_disk(disks[1]);
  // Two candidates match and the hint carries the path of PhysicalDrive3, so the result is index
  // 1.
  EXPECT_EQ(page_parts::disk_find_by_selection_hint(disks, hint, false), 1u);
  // With two candidates and a path that belongs to neither, no disk is returned. Falling back to
  // the first match could select the wrong one of two identical disks, so the doubt must end in no
  // selection. Removing the path hint altogether has the same outcome.
  hint.path_hint = "\\\\.\\PhysicalDrive7";
  EXPECT_EQ(page_parts::disk_find_by_selection_hint(disks, hint, false), std::nullopt);
  hint.path_hint.reset();
  EXPECT_EQ(page_parts::disk_find_by_selection_hint(disks, hint, false), std::nullopt);
}

TEST(DiskSelection, PairResolveTable) {
  const std::vector<disk::LocalDisk> disks{usb_disk("A", "\\\\.\\PhysicalDrive2"),
                                           usb_disk("B", "\\\\.\\PhysicalDrive3")};
  // These stay optionals, since an empty one is also a valid input and means that nothing was
  // selected on that side.
  const auto a = page_parts::disk_selection_hint_from_disk(disks[0]);
  const auto b = page_parts::disk_selection_hint_from_disk(disks[1]);
  // A hint for a disk that is absent from the list, as after unplugging it.
  const auto gone = page_parts::disk_selection_hint_from_disk(usb_disk("Z"));
  using H = std::optional<page_parts::DiskSelectionHint>;
  // The expected pair holds the source index, the destination index and a flag. An empty hint
  // leaves its index empty without raising the flag; a hint that finds no disk raises it. The
  // sides resolve separately, so {gone, b} still gives destination 1. When both hints name the
  // same disk, as in {a, a}, both indices are dropped and the flag is raised, because one disk
  // cannot be source and destination at once.
  struct Case {
    H source, destination;
    page_parts::DiskSelectionPair expected;
  } cases[] = {
      {H{}, H{}, {std::nullopt, std::nullopt, false}},
      {H{}, b, {std::nullopt, 1u, false}},
      {H{}, gone, {std::nullopt, std::nullopt, true}},
      {gone, b, {std::nullopt, 1u, true}},
      {gone, H{}, {std::nullopt, std::nullopt, true}},
      {a, H{}, {0u, std::nullopt, false}},
      {a, gone, {0u, std::nullopt, true}},
      {a, b, {0u, 1u, false}},
      {a, a, {std::nullopt, std::nullopt, true}},
  };
  // The rows have no names, so the index is printed to identify a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(page_parts::disk_selection_pair_resolve(disks, cases[i].source, cases[i].destination, always_eligible),
              cases[i].expected)
        << i;
}

TEST(DiskCards, EscapingAndEllipsis) {
  // The literals are themselves escaped: the input is \\.\PhysicalDrive2 with three backslashes,
  // and the result has six, because each one is doubled for display.
  EXPECT_EQ(page_parts::display_escape("\\\\.\\PhysicalDrive2"), "\\\\\\\\.\\\\PhysicalDrive2");
  EXPECT_EQ(page_parts::display_escape("a\"b'c\td\ne\rf"), "a\\\"b\\'c\\td\\ne\\rf");
  // A control character without a short form such as \t or \n is written as its code point in
  // hexadecimal, without leading zeros.
  EXPECT_EQ(page_parts::display_escape(std::string("x\x01y", 3)), "x\\u{1}y");
  // A combining accent that follows a letter is kept, as it is drawn on that letter. At the start
  // of the text it has no letter to join, so the next check expects it escaped.
  EXPECT_EQ(page_parts::display_escape("e\u0301"), "e\u0301");
  EXPECT_EQ(page_parts::display_escape("\u0301e"), "\\u{301}e");
  // The no-break space and the zero-width space look like a normal space or like nothing, so they
  // are spelled out. Printable characters outside ASCII, as in the next check, pass unchanged.
  EXPECT_EQ(page_parts::display_escape("a\u00a0b\u200bc"), "a\\u{a0}b\\u{200b}c");
  EXPECT_EQ(page_parts::display_escape("Disco ñ · ≥"), "Disco ñ · ≥");
  // The limit is inclusive: ten characters fit in ten and are not shortened.
  EXPECT_EQ(page_parts::text_ellipsize_middle("0123456789", 10), "0123456789");
  // The ellipsis counts toward the limit, and the tail gets the larger share: for 6 that is 2 + 1
  // + 3 characters.
  EXPECT_EQ(page_parts::text_ellipsize_middle("0123456789", 6), "01\u2026789");
  // Characters are counted, not bytes. The letter á takes two bytes in UTF-8, so seven of them are
  // 14 bytes; the limit 5 keeps 1 + 1 + 3 characters and must not cut one in half.
  EXPECT_EQ(page_parts::text_ellipsize_middle("ááááááá", 5), "á\u2026ááá");
}

TEST(DiskCards, CardTexts) {
  disk::LocalDisk d = usb_disk("S1");
  // The card texts show the path in its escaped form, so four backslashes stand in the literal for
  // every one in the real path.
  EXPECT_EQ(page_parts::disk_summary_line(ui::Language::English, d), "SanDisk Ultra · 32.0 GiB · \\\\\\\\.\\\\PhysicalDrive2");
  EXPECT_EQ(page_parts::source_disk_card_text(ui::Language::Spanish, d),
            "USB externo · \\\\\\\\.\\\\PhysicalDrive2 · 32.0 GiB · USB · 5 Gbps · UAS · 0781:5583");
  // Missing values are replaced by a fixed text instead of being left out. "USB externo" must
  // remain although the connection is gone, so it cannot come from the connection.
  d.model.reset();
  d.connection.reset();
  EXPECT_EQ(page_parts::destination_disk_card_text(ui::Language::Spanish, d, false, "Protegido: x"),
            "Modelo desconocido · 32.0 GiB · \\\\\\\\.\\\\PhysicalDrive2\nUSB externo · Protegido · Conexión no "
            "disponible\nProtegido: x");
  // Compares offsets: find gives the byte position of "Available", which must equal the byte
  // length of the text expected before it. Nothing is asserted about what follows that word. The
  // size is in bytes on both sides, so the two-byte separator dots cause no difference.
  EXPECT_EQ(page_parts::destination_disk_card_text(ui::Language::English, usb_disk("S1"), true, "").find("Available"),
            std::string("SanDisk Ultra · 32.0 GiB · \\\\\\\\.\\\\PhysicalDrive2\nUSB external · ").size());
}

TEST(DiskCards, SourceEligibilityInSpanish) {
  disk::LocalDisk d = usb_disk("S1");
  EXPECT_EQ(page_parts::source_eligibility_text(ui::Language::Spanish, d),
            std::make_pair(true, std::string("Origen de solo lectura apto; se pueden observar cambios en vivo")));
  // A serial of one blank is reported like a missing one, the same rule as for the selection hint.
  d.serial = " ";
  EXPECT_EQ(page_parts::source_eligibility_text(ui::Language::Spanish, d).second, "Falta el número de serie o no se pudo verificar");
  d = usb_disk("S1");
  // 3000 is not a power of two and does not divide the 32 GiB capacity evenly. One message covers
  // a missing, an invalid and an inconsistent sector size.
  d.logical_sector_bytes = 3000;
  EXPECT_EQ(page_parts::source_eligibility_text(ui::Language::English, d).second,
            "Disk logical sector size is missing, invalid, or inconsistent with capacity");
  EXPECT_EQ(page_parts::source_eligibility_text(ui::Language::Spanish, d).second,
            "Tamaño de sector lógico ausente, inválido o inconsistente con la capacidad");
}

// Passes on to the real source rules, so the list decisions that use it depend on the serial,
// sector and other checks of source_eligibility_text. The bool says whether the disk may be
// chosen, and the string is the text to show.
std::pair<bool, std::string> eligible_source(ui::Language l, const disk::LocalDisk& d) {
  return page_parts::source_eligibility_text(l, d);
}
// The callback answers whether the disk can be used: true leaves it selectable, false marks it as
// busy.
bool lock_free(const disk::LocalDisk&) { return true; }
bool lock_busy(const disk::LocalDisk&) { return false; }

TEST(DiskCards, SelectionListDecisions) {
  // This disk is made internal in both its kind and its bus, so that the record does not
  // contradict itself and is hidden from the default list.
  disk::LocalDisk internal = usb_disk("I");
  internal.kind = disk::DiskKind::Internal;
  internal.connection->bus = ConnectionBus::Sata;
  // Selections are indices into this whole vector, not into the visible rows. The USB disk is
  // therefore 1 even when it is the single disk listed.
  const std::vector<disk::LocalDisk> one_usb{internal, usb_disk("U")};
  // Only the USB disk is listed by default: it is chosen.
  EXPECT_EQ(page_parts::disk_list_decide(one_usb, std::nullopt, false, page_parts::DiskListRole::Source, ui::Language::English, lock_free,
                             eligible_source)
                .selection,
            1u);
  // With every disk listed there are two: none is chosen.
  EXPECT_EQ(page_parts::disk_list_decide(one_usb, std::nullopt, true, page_parts::DiskListRole::Source, ui::Language::English, lock_free,
                             eligible_source)
                .selection,
            std::nullopt);
  // A selection that is no longer listed is dropped (and the only one is chosen again).
  EXPECT_EQ(page_parts::disk_list_decide(one_usb, 0u, false, page_parts::DiskListRole::Source, ui::Language::English, lock_free, eligible_source)
                .selection,
            1u);
  // A busy destination is dropped, and not chosen again.
  EXPECT_EQ(page_parts::disk_list_decide(
                {usb_disk("U")}, 0u, false, page_parts::DiskListRole::Destination, ui::Language::English, lock_busy,
                [](ui::Language, const disk::LocalDisk&) { return std::make_pair(false, std::string("busy")); })
                .selection,
            std::nullopt);
  // The only listed disk is protected: nothing is chosen.
  disk::LocalDisk bad = usb_disk("");
  // There is one candidate, as in the first check, but eligible_source refuses it, so being the
  // sole disk listed is not enough for the automatic choice.
  EXPECT_EQ(page_parts::disk_list_decide({bad}, std::nullopt, false, page_parts::DiskListRole::Source, ui::Language::English, lock_free,
                             eligible_source)
                .selection,
            std::nullopt);
  // Index 7 lies beyond the two disks, as can happen after the list has shrunk. It must be dropped
  // without reading that element, and with both disks listed no replacement is chosen.
  EXPECT_EQ(page_parts::disk_list_decide(one_usb, 7u, true, page_parts::DiskListRole::Source, ui::Language::English, lock_free, eligible_source)
                .selection,
            std::nullopt);
}

// Takes the phase as a raw number so that tables stay short. The expected texts show what the
// numbers mean: 0 prepare, 2 publish, 4 image write, 5 checksum of the stored image, 6 image
// restore, 8 image validation, 9 disk write, 10 GPT finalization, 12 flush, 14 complete. The
// secondary count is optional; a phase 4 sample shows it as encoded bytes and a phase 8 sample as
// decoded output.
imaging::JobSample sample(std::uint8_t phase, std::uint64_t done, std::uint64_t total, bool finished = false,
                          std::optional<std::uint64_t> secondary = std::nullopt) {
  imaging::JobSample s;
  s.phase = static_cast<imaging::JobPhase>(phase);
  s.done = done;
  s.total = total;
  s.finished = finished;
  s.secondary = secondary;
  return s;
}

TEST(ProgressTexts, Durations) {
  // Seconds are rounded before they are split into units: 3599.6 becomes 3600 and gives "1h 00m",
  // never "59m 60s", and 59.5 becomes "1m 00s" while 59.4 stays "59s". From one hour on the
  // seconds are dropped, so 3900 is "1h 05m". Negative, infinite and not-a-number inputs, the last
  // two made by dividing by 0.0, give "--".
  struct {
    double seconds;
    const char* text;
  } cases[] = {{42, "42s"},       {187, "3m 07s"}, {3900, "1h 05m"},          {3599.6, "1h 00m"}, {59.4, "59s"},
               {59.5, "1m 00s"}, {0, "0s"},       {-1, "--"},                {1.0 / 0.0, "--"},   {0.0 / 0.0, "--"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(ProgressTexts, FractionOfZeroTotal) {
  // A total of zero must not lead to a division: the percentage is 0 while the phase runs and 100
  // once it has finished.
  EXPECT_EQ(sample_percent(sample(4, 0, 0)), 0);
  EXPECT_EQ(sample_percent(sample(4, 0, 0, true)), 100);
  EXPECT_EQ(sample_percent(sample(4, 5, 1000)), 1);   // 0.5 % rounds up
  // More done than the total is held at 100, so 900 of 100 does not show 900%.
  EXPECT_EQ(sample_percent(sample(4, 900, 100)), 100);
}

TEST(ProgressTexts, DetailAndExactLines) {
  // Chosen for round figures: 10 MiB in 5 s is 2.0 MiB/s, and the remaining 30 MiB at that speed
  // need 15 s.
  const auto s = sample(4, 1048576 * 10, 1048576 * 40, false, 1048576 * 5);
  EXPECT_EQ(phase_detail_line(ui::Language::English, s, 5s),
            "Image write · 25% · 10.0 MiB / 40.0 MiB · 30.0 MiB left · Elapsed 5s · 2.0 MiB/s · ETA 15s · encoded "
            "5.0 MiB");
  // With no time elapsed there is no speed and so no estimate; both show "--" instead of the
  // result of a division by zero. The sample has no secondary count, so the line ends after the
  // estimate.
  EXPECT_EQ(phase_detail_line(ui::Language::Spanish, sample(6, 0, 10), 0s),
            "Restauración de imagen · 0% · 0 B / 10 B · 10 B restantes · Transcurrido 0s · -- MiB/s · Tiempo restante "
            "--");
  // 100 bytes in 2 s are far below 0.01 MiB/s and print as 0.00. The estimate is still 0s, because
  // no bytes remain. The last argument adds the note on pending publication, which the next check,
  // with false, must not show.
  EXPECT_EQ(exact_progress_text(ui::Language::English, sample(5, 100, 100, true), 2s, true),
            "Stored image bytes SHA-256 verification: 100% | 100 / 100 bytes | 0 bytes remaining | Elapsed 2s | 0.00 "
            "MiB/s | ETA 0s | phase complete; final publication may still be pending");
  EXPECT_EQ(exact_progress_text(ui::Language::English, sample(5, 100, 100, true), 2s, false),
            "Stored image bytes SHA-256 verification: 100% | 100 / 100 bytes | 0 bytes remaining | Elapsed 2s | 0.00 "
            "MiB/s | ETA 0s");
  // The last argument is true here as well, but the phase has not finished, so the note must not
  // appear. One byte in 1 s with one byte left gives the estimate of 1s, although the speed is
  // displayed as 0.00.
  EXPECT_EQ(exact_progress_text(ui::Language::Spanish, sample(8, 1, 2, false, 7), 1s, true),
            "Validación de imagen antes del acceso al dispositivo: 50% | 1 / 2 bytes | 1 bytes restantes | "
            "Transcurrido 1s | 0.00 MiB/s | Tiempo restante 1s | salida decodificada: 7 bytes");
}

// Phases that count one step (the engine reports 0 or 1 of 1) show no bytes,
// no speed and no ETA.
TEST(ProgressTexts, StepPhasesShowNoByteFigures) {
  // Each row is checked against both the short line and the exact line, which must leave out the
  // same figures. In a step phase "0 of 1" counts a step, and shown as bytes it would read as a
  // one-byte transfer.
  struct Case {
    ui::Language language;
    imaging::JobSample sample;
    imaging::JobElapsed elapsed;
    const char* line;
    const char* exact;
  } cases[] = {
      {ui::Language::English, sample(12, 0, 1), 3s, "Flush · 0% · Elapsed 3s", "Flush: 0% | Elapsed 3s"},
      {ui::Language::English, sample(2, 1, 1, true), 0s, "Publish image and sidecars · 100% · Elapsed 0s",
       "Publish image and sidecars: 100% | Elapsed 0s"},
      {ui::Language::English, sample(14, 1, 1, true), 0s, "Complete · 100% · Elapsed 0s", "Complete: 100% | Elapsed 0s"},
      {ui::Language::Spanish, sample(12, 0, 1), 61s, "Vaciado de búfer · 0% · Transcurrido 1m 01s",
       "Vaciado de búfer: 0% | Transcurrido 1m 01s"},
      {ui::Language::English, sample(10, 0, 1), 1s, "GPT finalization · 0% · Elapsed 1s",
       "GPT finalization: 0% | Elapsed 1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phase_detail_line(c.language, c.sample, c.elapsed), c.line);
    EXPECT_EQ(exact_progress_text(c.language, c.sample, c.elapsed, false), c.exact);
  }
  // The two lists must stay in line with the phases that the texts treat as transfers: a phase
  // moved to the wrong side would lose its speed, or show a count of steps as bytes. The cast to
  // int makes a failure print the number, since a std::uint8_t is streamed as a character.
  for (std::uint8_t phase : {4, 5, 6, 7, 8, 9, 13}) EXPECT_TRUE(phase_counts_bytes(phase)) << int(phase);
  for (std::uint8_t phase : {0, 1, 2, 3, 10, 12, 14}) EXPECT_FALSE(phase_counts_bytes(phase)) << int(phase);
}

// Builds the state that such a run would leave behind: the last sample of each phase in its slot,
// the phase reported last as the current one, and the full history. A phase that occurs twice
// overwrites its slot, so its first run survives in the history alone.
imaging::JobProgressState progress_of(const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>>& history) {
  imaging::JobProgressState state;
  for (const auto& entry : history) {
    state.phases[static_cast<std::size_t>(entry.first.phase)].last = entry;
    state.current_phase = static_cast<std::uint8_t>(entry.first.phase);
  }
  state.history = history;
  return state;
}

// A finished job's line shows what the job did in all, not its last phase.
TEST(ProgressTexts, AFinishedJobShowsItsTotals) {
  // The times of the whole history are added up: the capture takes 0 + 10 + 1 + 0.5 + 0.5 = 12 s,
  // and 240 MiB over that is 20.0 MiB/s, not the 24 MiB/s of the write phase by itself. The
  // restore takes 10 s with both flushes counted; the slots, which keep one flush, would give 9.
  // Its size is the 300 MiB written to the disk, not the sum with the 100 MiB read in each of the
  // two checks.
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    ui::Language language;
    std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>> history;
    const char* line;
  } cases[] = {
      {"capture",
       ui::Language::English,
       {{sample(0, 1, 1, true), 0s},
        {sample(4, 240 * MiB, 240 * MiB, true, 60 * MiB), 10s},
        {sample(12, 1, 1, true), 1s},
        {sample(1, 1, 1, true), 500ms},
        {sample(2, 1, 1, true), 500ms}},
       "Complete · 240.0 MiB · Elapsed 12s · 20.0 MiB/s · encoded 60.0 MiB"},
      {"restore to a disk",
       ui::Language::Spanish,
       {{sample(0, 1, 1, true), 0s},
        {sample(8, 100 * MiB, 100 * MiB, true, 300 * MiB), 2s},
        {sample(5, 100 * MiB, 100 * MiB, true), 1s},
        {sample(9, 300 * MiB, 300 * MiB, true), 5s},
        {sample(12, 1, 1, true), 1s},
        {sample(10, 1, 1, true), 0s},
        {sample(12, 1, 1, true), 1s},
        {sample(14, 1, 1, true), 0s}},
       "Completado · 300.0 MiB · Transcurrido 10s · 30.0 MiB/s"},
      {"re-check",
       ui::Language::English,
       {{sample(0, 1, 1, true), 0s}, {sample(5, 8 * MiB, 8 * MiB, true), 2s}},
       "Complete · 8.0 MiB · Elapsed 2s · 4.0 MiB/s"},
      {"no byte phase", ui::Language::English, {{sample(0, 1, 1, true), 0s}}, "Complete · Elapsed 0s"},
      {"too fast to time",
       ui::Language::English,
       {{sample(4, 1024, 1024, true), 0s}},
       "Complete · 1.0 KiB · Elapsed 0s · -- MiB/s"},
  };
  // Three steps are tested together: progress_of builds the state, job_totals condenses it, and
  // job_totals_line writes it out. A job without a byte phase gets no size or speed, and one with
  // bytes but no measurable time gets "--" for the speed.
  for (const Case& c : cases)
    EXPECT_EQ(job_totals_line(c.language, job_totals(progress_of(c.history))), c.line) << c.what;
}

// Only a job that still runs and still has to publish says so.
TEST(ProgressTexts, PublicationIsPendingOnlyWhileAPublishStepIsAhead) {
  imaging::FileImageRequest capture;
  imaging::RecheckRequest recheck;
  imaging::RestoreToFileRequest file_restore;
  imaging::RestoreToDiskRequest disk_restore;
  // The plan tells whether the job has a publish row at all, and the history tells whether that
  // step has been reported. publication_pending needs both, plus the state of the job.
  const auto capture_plan = local_job_row_plan(imaging::LocalJobRequest{capture});
  const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>> written{{sample(0, 1, 1, true), 0s},
                                                                                {sample(4, 9, 9, true), 1s}};
  // Differs from written by the publish step alone, so the first two rows of the table show that
  // this entry ends the pending state.
  auto published = written;
  published.push_back({sample(2, 1, 1, true), 0s});
  using S = ControllerState;
  // Pending holds for a running job whose plan has phase 2 and whose history lacks it. A completed
  // or failed job is never pending here, even with the same plan and history as the first row. The
  // re-check and the restore to a disk are not pending while running, because their plans contain
  // no publish step. The one history serves every kind of job; phase 4 is not a row of the
  // restore-to-file plan listed in RestoreSkipDisablesHashRows.
  struct Case {
    const char* what;
    std::vector<PhaseRowPlan> plan;
    std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>> history;
    ControllerState state;
    bool pending;
  } cases[] = {
      {"capture written, not published", capture_plan, written, S::Running, true},
      {"capture published", capture_plan, published, S::Running, false},
      {"capture completed", capture_plan, written, S::Completed, false},
      {"capture failed", capture_plan, written, S::Failed, false},
      {"re-check", local_job_row_plan(imaging::LocalJobRequest{recheck}), written, S::Running, false},
      {"restore to a file", local_job_row_plan(imaging::LocalJobRequest{file_restore}), written, S::Running, true},
      {"restore to a disk", local_job_row_plan(imaging::LocalJobRequest{disk_restore}), written, S::Running, false},
  };
  for (const Case& c : cases) EXPECT_EQ(publication_pending(c.plan, c.history, c.state), c.pending) << c.what;
}

TEST(ProgressTexts, CopyExtentAndCompression) {
  // The fallback part is left out when there was no fallback; otherwise it gives the reason why
  // the full capacity is copied.
  EXPECT_EQ(copy_extent_text(ui::Language::English, {1024, disk::BoundaryKind::GptBoundary, disk::BoundaryFallback::NoFallback}),
            "GPT partition-boundary copy · source extent: 1024 bytes");
  EXPECT_EQ(copy_extent_text(ui::Language::Spanish,
                             {5, disk::BoundaryKind::FullCapacity, disk::BoundaryFallback::NoRecognizedTable}),
            "Copia de capacidad completa · tramo de origen: 5 bytes · alternativa: tabla de particiones no reconocida");
  EXPECT_EQ(copy_extent_text(ui::Language::English,
                             {5, disk::BoundaryKind::FullCapacity, disk::BoundaryFallback::GptRepairDisabled}),
            "Full-capacity copy · source extent: 5 bytes · fallback: GPT repair disabled");
  // The first size is the original and the second the image. 400 to 100 is 4.0:1, and the image is
  // 1 - 100/400 = 75% smaller. When the image is larger, as with 100 to 300, the ratio drops to
  // 0.3:1 and the note gives the factor 3.0 instead of a negative percentage.
  EXPECT_EQ(compression_line(ui::Language::English, 400, 100), "Image compression: 4.0:1 (75% smaller)");
  EXPECT_EQ(compression_line(ui::Language::English, 100, 300), "Image compression: 0.3:1 (image 3.0× larger)");
  EXPECT_EQ(compression_line(ui::Language::English, 100, 100), "Image compression: 1.0:1 (same size)");
  // An original of zero bytes has no meaningful ratio, so there is no line at all.
  EXPECT_EQ(compression_line(ui::Language::English, 0, 100), std::nullopt);
}

TEST(ProgressTexts, StatusMessageInSpanish) {
  // The fixed start of the message is translated, and the detail after the colon is kept as it
  // came.
  EXPECT_EQ(local_status_display(ui::Language::Spanish, "Job controller error: boom"),
            "Error del controlador de tareas: boom");
  EXPECT_EQ(local_status_display(ui::Language::Spanish, "Restoring to the selected regular-file path."),
            "Restaurando en la ruta del archivo normal seleccionado.");
  // Translation works in both directions, so a message stored in one language still follows a
  // later switch to the other. An unknown message, as in the last check, comes back unchanged.
  EXPECT_EQ(local_status_display(ui::Language::English, "Restaurando en la ruta del archivo normal seleccionado."),
            "Restoring to the selected regular-file path.");
  EXPECT_EQ(local_status_display(ui::Language::Spanish, "disk gone"), "disk gone");
}

TEST(ProgressTexts, ShownSamplePrefersCurrentThenSlotOrder) {
  imaging::JobProgressState st;
  st.phases[0].last = {{sample(0, 1, 1, true), 1s}};
  st.phases[9].last = {{sample(9, 1, 2), 1s}};
  // 255 names no phase, so the slots are searched from the front and the finished sample of phase
  // 0 is found before the running one of phase 9. Once the current phase is 9, its slot takes
  // precedence over that order.
  st.current_phase = 255;
  EXPECT_EQ(shown_sample(st)->first.phase, imaging::JobPhase::PrepareEndpoints);
  st.current_phase = 9;
  EXPECT_EQ(shown_sample(st)->first.phase, imaging::JobPhase::DiskWrite);
  // A state without any sample gives an empty result, which a caller has to check before reading
  // through it.
  EXPECT_FALSE(shown_sample(imaging::JobProgressState{}));
}

// Reduces the rows to their statuses so that a whole list is compared at once, and a failure
// prints it complete.
std::vector<PhaseStatus> statuses(const std::vector<PhaseRow>& rows) {
  std::vector<PhaseStatus> out;
  for (const auto& r : rows) out.push_back(r.status);
  return out;
}

TEST(PhaseRows, CloneRowsFollowTheirHistory) {
  imaging::CloneRequest clone;
  // Turning verification off disables a row but does not remove it: the plan keeps its seven rows,
  // and index 3 appears as Skipped in every state below.
  clone.verify_destination = false;
  const auto plan = local_job_row_plan(imaging::LocalJobRequest{clone});
  // Stops the test on a wrong count, because the lines below index into the plan and into the rows
  // made from it.
  ASSERT_EQ(plan.size(), 7u);
  EXPECT_FALSE(plan[3].enabled);
  using P = PhaseStatus;
  // Nothing reported yet.
  EXPECT_EQ(statuses(phase_rows(ui::Language::English, plan, {}, ControllerState::Running)),
            (std::vector<P>{P::Pending, P::Pending, P::Pending, P::Skipped, P::Pending, P::Pending, P::Pending}));
  // Prepare done, write done, first flush running.
  std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>> history{
      {sample(0, 1, 1, true), 1s}, {sample(9, 10, 10, true), 2s}, {sample(12, 0, 1), 1s}};
  // Phase 12 has two rows in this plan but one entry in the history. Entries are matched in order,
  // so the first flush row takes it and the second stays Pending. Matching by phase number alone
  // would show both as running.
  auto rows = phase_rows(ui::Language::English, plan, history, ControllerState::Running);
  EXPECT_EQ(statuses(rows),
            (std::vector<P>{P::Done, P::Done, P::InProgress, P::Skipped, P::Pending, P::Pending, P::Pending}));
  // The two flush rows share a phase number, so the titles need the added words to tell them
  // apart.
  EXPECT_EQ(rows[2].title, "Flush · written data");
  EXPECT_EQ(rows[5].title, "Flush · partition changes");
  // A row has detail text once an entry of the history belongs to it; the second flush has none so
  // far.
  EXPECT_TRUE(rows[2].detail);
  EXPECT_FALSE(rows[5].detail);
  // Cancelled there.
  EXPECT_EQ(statuses(phase_rows(ui::Language::English, plan, history, ControllerState::Cancelled)),
            (std::vector<P>{P::Done, P::Done, P::Cancelled, P::Skipped, P::NotRun, P::NotRun, P::NotRun}));
  // Completed with the GPT row never reported: Skipped; the second flush has its own entry.
  history[2].first.finished = true;
  // With two flush entries, each flush row gets its own. Row 4 has no entry and turns from Pending
  // into Skipped because the job has ended well, while the last row is Done without an entry of
  // its own. In the cancelled run above, the rows not reached became NotRun instead.
  history.push_back({sample(12, 1, 1, true), 1s});
  EXPECT_EQ(statuses(phase_rows(ui::Language::English, plan, history, ControllerState::Completed)),
            (std::vector<P>{P::Done, P::Done, P::Done, P::Skipped, P::Skipped, P::Done, P::Done}));
}

TEST(PhaseRows, RestoreSkipDisablesHashRows) {
  imaging::RestoreToFileRequest r;
  // Skipping the hash check must disable both hash rows, phases 5 and 7, and leave the others
  // enabled.
  r.hash_policy = imaging::HashPolicy::Skip;
  const auto plan = local_job_row_plan(imaging::LocalJobRequest{r});
  // Each entry is the enabled flag and the phase number, in the order in which the rows are shown.
  // The order is part of the check, since phase_rows matches repeated phases by it.
  const std::vector<PhaseRowPlan> expected{{true, 0}, {false, 5}, {true, 6}, {true, 12}, {false, 7}, {true, 2}, {true, 14}};
  EXPECT_EQ(plan, expected);
  imaging::RestoreToDiskRequest d;
  // This switch disables phase 8 alone. The checksum row, phase 5, stays enabled because the hash
  // policy is left at its default.
  d.validate_image = false;
  d.verify_destination = true;
  const auto disk_plan = local_job_row_plan(imaging::LocalJobRequest{d});
  // Phase 12 occurs twice: once after the disk write (9) and again after the GPT finalization
  // (10), so the changes to the partition table are flushed as well.
  const std::vector<PhaseRowPlan> disk_expected{{true, 0},  {false, 8}, {true, 5},  {true, 9}, {true, 12},
                                                {true, 13}, {true, 10}, {true, 12}, {true, 14}};
  EXPECT_EQ(disk_plan, disk_expected);
}

TEST(LocalJobPlan, VariantsAndClasses) {
  // Requests with default values are enough, because the kind follows from the type of the
  // request. The two replacing kinds fall into the same class as their plain forms, so code that
  // works by class treats them alike.
  struct {
    imaging::LocalJobRequest request;
    imaging::LocalJobKind variant;
    LocalJobClass job_class;
  } cases[] = {
      {imaging::FileImageReplacingRequest{}, imaging::LocalJobKind::FileImageReplacing, LocalJobClass::FileImage},
      {imaging::DiskImageReplacingRequest{}, imaging::LocalJobKind::DiskImageReplacing, LocalJobClass::DiskImage},
      {imaging::FileImageRequest{}, imaging::LocalJobKind::FileImage, LocalJobClass::FileImage},
      {imaging::RestoreToFileRequest{}, imaging::LocalJobKind::RestoreToFile, LocalJobClass::FileRestore},
      {imaging::RecheckRequest{}, imaging::LocalJobKind::Recheck, LocalJobClass::Recheck},
      {imaging::CloneRequest{}, imaging::LocalJobKind::Clone, LocalJobClass::Clone},
      {imaging::DiskImageRequest{}, imaging::LocalJobKind::DiskImage, LocalJobClass::DiskImage},
      {imaging::RestoreToDiskRequest{}, imaging::LocalJobKind::RestoreToDisk, LocalJobClass::DiskRestore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imaging::kind_of(c.request), c.variant);
    EXPECT_EQ(local_job_class(c.variant), c.job_class);
  }
  // No text means that the job starts without this message or question, so a caller must test the
  // result before using it. A re-check has no confirmed start message, and a new image from a file
  // has no confirmation texts.
  EXPECT_FALSE(confirmed_start_message(ui::Language::English, imaging::LocalJobKind::Recheck, false));
  EXPECT_EQ(*confirmed_start_message(ui::Language::Spanish, imaging::LocalJobKind::Clone, true),
            "Clonando los discos USB confirmados.");
  EXPECT_FALSE(confirmation_texts(ui::Language::English, imaging::LocalJobKind::FileImage, false));
  EXPECT_EQ(confirmation_texts(ui::Language::English, imaging::LocalJobKind::RestoreToDisk, false)->title,
            "Confirm image restore");
}

// The Spanish texts call a disk "USB" only when it is one; the English texts
// never name the bus.
TEST(LocalJobPlan, SpanishTextsSayUsbOnlyForUsbDisks) {
  const disk::LocalDisk usb = usb_disk("USB-1");
  disk::LocalDisk sata = usb_disk("SATA-1", "\\\\.\\PhysicalDrive3");
  // Both the kind and the connection change, so that no trace of USB is left in the record,
  // whichever of the two the USB test looks at.
  sata.kind = disk::DiskKind::Internal;
  sata.connection = ConnectionInfo{ConnectionBus::Sata, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt};
  auto image_of = [](const disk::LocalDisk& d) {
    imaging::DiskImageRequest r;
    r.source = d;
    return imaging::LocalJobRequest{r};
  };
  auto clone_of = [](const disk::LocalDisk& from, const disk::LocalDisk& to) {
    imaging::CloneRequest r;
    r.source = from;
    r.destination = to;
    return imaging::LocalJobRequest{r};
  };
  auto restore_to = [](const disk::LocalDisk& d) {
    imaging::RestoreToDiskRequest r;
    r.destination = d;
    return imaging::LocalJobRequest{r};
  };
  // A clone counts as USB when both of its disks are; with one SATA disk on either side the
  // neutral text is used, since the sentence speaks of both disks together.
  struct Case {
    imaging::LocalJobRequest request;
    const char* start;
  } cases[] = {
      {image_of(sata), "Creando una imagen desde el disco confirmado."},
      {image_of(usb), "Creando una imagen desde el disco USB confirmado."},
      {clone_of(usb, sata), "Clonando los discos confirmados."},
      {clone_of(sata, usb), "Clonando los discos confirmados."},
      {clone_of(usb, usb), "Clonando los discos USB confirmados."},
      {restore_to(sata), "Restaurando la imagen en el disco confirmado."},
      {restore_to(usb), "Restaurando la imagen en el disco USB confirmado."},
  };
  for (const Case& c : cases) {
    const imaging::LocalJobKind v = imaging::kind_of(c.request);
    EXPECT_EQ(*confirmed_start_message(ui::Language::Spanish, v, request_disks_usb(c.request)), c.start);
    // Passing the flag and then its opposite proves that the English message does not depend on
    // it, without repeating the text here.
    EXPECT_EQ(confirmed_start_message(ui::Language::English, v, request_disks_usb(c.request)),
              confirmed_start_message(ui::Language::English, v, !request_disks_usb(c.request)));
  }
  const imaging::LocalJobRequest sata_image = image_of(sata);
  // The warning is checked for a SATA source through request_disks_usb, and below with the flag
  // set directly, so the two Spanish versions can be compared word by word.
  EXPECT_EQ(confirmation_texts(ui::Language::Spanish, imaging::LocalJobKind::DiskImage, request_disks_usb(sata_image))
                ->warning,
            "Esto leerá el disco seleccionado y creará un archivo de imagen nuevo. La ruta de salida no debe existir. "
            "No comenzará ninguna operación a menos que elija Sí.");
  EXPECT_EQ(confirmation_texts(ui::Language::Spanish, imaging::LocalJobKind::DiskImage, true)->warning,
            "Esto leerá el disco USB seleccionado y creará un archivo de imagen nuevo. La ruta de salida no debe "
            "existir. No comenzará ninguna operación a menos que elija Sí.");
  EXPECT_EQ(confirmation_texts(ui::Language::English, imaging::LocalJobKind::DiskImage, false)->warning,
            confirmation_texts(ui::Language::English, imaging::LocalJobKind::DiskImage, true)->warning);
  // A request without any disk gives false: "all its disks are USB" must not count as true just
  // because there are none.
  EXPECT_FALSE(request_disks_usb(imaging::LocalJobRequest{imaging::FileImageRequest{}}));
}

TEST(LocalJobPlan, FinishStateOverTheFlags) {
  using F = FinishState;
  // The five flags stand in the order of the parameters. They are all bools, so two swapped
  // columns would still compile and would test something else. The first two rows differ in
  // restore alone, and only there does the result change from AwaitingSkip to Cancelled.
  struct {
    bool c, s, e, v, restore;
    F expected;
  } cases[] = {
      {false, true, false, true, true, F::AwaitingSkip},   // stop checksum of a restore
      {false, true, false, true, false, F::Cancelled},     // stop checksum of a re-check
      {false, true, true, false, true, F::Cancelled},
      {false, true, false, false, true, F::Failed},
      {true, true, false, true, true, F::Cancelled},       // cancel wins over the skip question
      {true, true, true, false, true, F::Cancelled},
      {true, true, false, false, true, F::Failed},
      {false, false, true, false, false, F::Cancelled},
      {true, false, false, true, false, F::Cancelled},
      {false, false, false, true, false, F::Failed},
      {true, false, false, false, false, F::Failed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The third flag is enough by itself for Cancelled, while the fourth needs the first or the
    // second as well: alone, in the second to last row, it gives Failed. With neither the third
    // nor the fourth set, the result is Failed whatever was requested.
    const auto& c = cases[i];
    EXPECT_EQ(local_job_finish_state(c.c, c.s, c.e, c.v, c.restore), c.expected) << i;
  }
}

TEST(ConfirmSummary, SlowUsb) {
  // Builds a connection from the three values that matter here; the transport is fixed and the ids
  // are left empty.
  auto conn = [](std::optional<ConnectionBus> bus, std::optional<uint64_t> kbps, bool lower) {
    return std::optional<ConnectionInfo>(ConnectionInfo{bus, kbps, lower, UsbTransport::BulkOnly, {}, {}});
  };
  // The limit is 480,000 kbps inclusive, the 480 Mbps of USB 2.0 High Speed; one kbps more is no
  // longer slow.
  EXPECT_TRUE(slow_usb_drive(conn(ConnectionBus::Usb, 480000, false)));
  EXPECT_FALSE(slow_usb_drive(conn(ConnectionBus::Usb, 480001, false)));
  // When the third field is set the speed does not count as proof of a slow drive, even at 12,000
  // kbps. An unknown speed, another bus or a missing connection gives no warning either.
  EXPECT_FALSE(slow_usb_drive(conn(ConnectionBus::Usb, 12000, true)));
  EXPECT_FALSE(slow_usb_drive(conn(ConnectionBus::Sata, 12000, false)));
  EXPECT_FALSE(slow_usb_drive(conn(ConnectionBus::Usb, std::nullopt, false)));
  EXPECT_FALSE(slow_usb_drive(std::nullopt));
}

TEST(ConfirmSummary, RowsAndSlowLines) {
  imaging::CloneRequest clone;
  clone.source = usb_disk("A", "\\\\.\\PhysicalDrive2");
  clone.destination = usb_disk("B", "\\\\.\\PhysicalDrive3");
  // usb_disk reports 5,000,000 kbps, so both disks are brought down to the limit to get a line for
  // each.
  clone.source.connection->usb_speed_kbps = 480000;
  clone.destination.connection->usb_speed_kbps = 480000;
  auto content = confirmation_content(ui::Language::Spanish, imaging::LocalJobRequest{clone});
  ASSERT_EQ(content.slow_drive_lines.size(), 2u);
  // The slow drive lines keep their English label although the content was asked for in Spanish,
  // while the rows below are translated. The path appears as it is here, not in the doubled form
  // of the disk cards.
  EXPECT_EQ(content.slow_drive_lines[0], "Source: \\\\.\\PhysicalDrive2 (USB · 480 Mbps · UAS · 0781:5583)");
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means "starts
  // with". The same idiom is used in the next test.
  EXPECT_EQ(content.slow_drive_lines[1].rfind("Destination: ", 0), 0u);
  ASSERT_EQ(content.rows.size(), 3u);
  EXPECT_EQ(content.rows[0], "Origen: " + page_parts::disk_details_text(ui::Language::Spanish, clone.source));
  EXPECT_EQ(content.rows[2], "Reparación de cabecera GPT solicitada: Sí");

  // The same slow source as in the clone gives no line in a replacing request, but one line in the
  // plain image request below, so the warning depends on the kind of job and not just on the
  // drive.
  imaging::DiskImageReplacingRequest replacing;
  replacing.source = clone.source;
  EXPECT_TRUE(
      confirmation_content(ui::Language::English, imaging::LocalJobRequest{replacing}).slow_drive_lines.empty());
  imaging::DiskImageRequest image;
  image.source = clone.source;
  image.output_path = "/images/a.dd";
  image.image_format = imaging::ImageFormat::Raw;
  content = confirmation_content(ui::Language::Spanish, imaging::LocalJobRequest{image});
  EXPECT_EQ(content.slow_drive_lines.size(), 1u);
  EXPECT_EQ(content.rows.back(), "Formato: Sin comprimir");
  EXPECT_EQ(content.rows[1], "Nueva ruta de imagen: /images/a.dd");
}

TEST(ConfirmSummary, EachRowNamesItsOwnDisk) {
  // Two disks that share no field: a row that names the wrong disk, or mixes
  // fields of both, shows a value of the other one.
  disk::LocalDisk source = usb_disk("SRC-1111", "\\\\.\\PhysicalDrive2");
  // Filled in by hand because usb_disk fixes the model, size and speed, which would then be equal
  // on both disks and could not reveal a mix-up.
  disk::LocalDisk destination;
  destination.path = "\\\\.\\PhysicalDrive9";
  destination.model = "Samsung T7";
  destination.serial = "DST-9999";
  destination.size_bytes = 1ull << 40;
  destination.logical_sector_bytes = 4096;
  destination.kind = disk::DiskKind::ExternalUsb;
  destination.connection = ConnectionInfo{ConnectionBus::Usb, 480000, false, UsbTransport::BulkOnly, 0x04e8, 0x4001};
  destination.usb_identity_verified = true;
  destination.protection_facts_complete = true;
  destination.executable_host_known = true;
  struct Facts {
    std::vector<std::string> shown;
  };
  // The line break at the end of the path is part of the searched text; without it, PhysicalDrive2
  // would also be found inside a longer name such as PhysicalDrive21.
  const Facts src{{"Path: \\\\.\\PhysicalDrive2\n", "Capacity: 32.0 GiB", "Model: SanDisk Ultra",
                           "Serial: SRC-1111", "Logical sector: 512 bytes", "0781:5583"}};
  const Facts dst{{"Path: \\\\.\\PhysicalDrive9\n", "Capacity: 1.0 TiB", "Model: Samsung T7",
                                "Serial: DST-9999", "Logical sector: 4096 bytes", "04e8:4001"}};
  // Checks both directions: the row must contain every fact of its own disk and none of the other.
  // Looking for its own facts alone would miss a row that shows both disks. EXPECT instead of
  // ASSERT lets one run report every wrong field.
  auto names_only = [](const std::string& row, const Facts& own, const Facts& other) {
    for (const auto& f : own.shown) EXPECT_NE(row.find(f), std::string::npos) << f << " missing in\n" << row;
    for (const auto& f : other.shown) EXPECT_EQ(row.find(f), std::string::npos) << f << " wrongly in\n" << row;
  };
  imaging::CloneRequest clone;
  clone.source = source;
  clone.destination = destination;
  auto content = confirmation_content(ui::Language::English, imaging::LocalJobRequest{clone});
  ASSERT_EQ(content.rows.size(), 3u);
  EXPECT_EQ(content.rows[0].rfind("Source: ", 0), 0u);
  names_only(content.rows[0], src, dst);
  EXPECT_EQ(content.rows[1].rfind("Destination: ", 0), 0u);
  names_only(content.rows[1], dst, src);
  // The source runs at 5,000,000 kbps and the destination at the 480,000 limit, so there must be
  // exactly one line and it must name the destination.
  ASSERT_EQ(content.slow_drive_lines.size(), 1u);
  EXPECT_EQ(content.slow_drive_lines[0].rfind("Destination: \\\\.\\PhysicalDrive9 (", 0), 0u)
      << content.slow_drive_lines[0];

  imaging::RestoreToDiskRequest restore;
  restore.image_path = "/images/SRC-1111.dd.zst";
  restore.destination = destination;
  content = confirmation_content(ui::Language::English, imaging::LocalJobRequest{restore});
  ASSERT_EQ(content.rows.size(), 3u);
  EXPECT_EQ(content.rows[0], "Image: /images/SRC-1111.dd.zst");
  EXPECT_EQ(content.rows[1].rfind("Destination: ", 0), 0u);
  // The expected facts are those of the clone test, so a destination row has to describe its disk
  // in the same way for both kinds of job.
  names_only(content.rows[1], dst, src);
}

}  // namespace
}  // namespace morva::local_pages

#include "disk_list/partition_layout_panel.hpp"

namespace morva::local_pages {
namespace {

TEST(PartitionLayout, TextsOfThePanel) {
  // At a width of 108 there is room for 15 characters, the ellipsis included: 20 letters are cut
  // to 14 plus the ellipsis, while exactly 15 stay whole.
  EXPECT_EQ(page_parts::partition_cell_text("ABCDEFGHIJKLMNOPQRST", 108), "ABCDEFGHIJKLMN\u2026");
  EXPECT_EQ(page_parts::partition_cell_text("ABCDEFGHIJKLMNO", 108), "ABCDEFGHIJKLMNO");
  // The marker words UNKNOWN and UNNAMED are translated for display; any other name, such as
  // "ext4*", is shown as it came.
  EXPECT_EQ(page_parts::preview_filesystem_text(ui::Language::Spanish, "UNKNOWN"), "Desconocido");
  EXPECT_EQ(page_parts::preview_filesystem_text(ui::Language::English, "ext4*"), "ext4*");
  EXPECT_EQ(page_parts::preview_partition_name(ui::Language::English, "UNNAMED"), "Unnamed");
  EXPECT_EQ(page_parts::preview_partition_name(ui::Language::Spanish, ""), "Sin nombre");
  EXPECT_EQ(page_parts::backup_health_text(ui::Language::English, 1), "Not at end");
  // 9 yields the text for a check that could not be made, so such a value is not presented as a
  // healthy or a damaged backup.
  EXPECT_EQ(page_parts::backup_health_text(ui::Language::Spanish, 9), "No se pudo comprobar");
  page_parts::PreviewSlot slot;
  slot.kind = page_parts::PreviewSlot::Kind::Ready;
  // The planned end of the copy, 1024 bytes, is what the second header below shows as "To clone:
  // 1.0 KiB". The first header shows the 512 bytes passed to it as the required size instead.
  slot.preview.planned_copy_end = 1024;
  EXPECT_EQ(page_parts::preview_header_text(ui::Language::English, slot, 2048, true, 512, false), "Disk: 2.0 KiB  ·  Required: 512 B");
  EXPECT_EQ(page_parts::preview_header_text(ui::Language::English, slot, 2048, false, 0, true), "Disk: 2.0 KiB  ·  To clone: 1.0 KiB");
  // Walks through the waiting texts. With nothing asked for, the panel says that a disk must be
  // selected. If disk B is asked for while A is still being scanned, the old scan has to stop
  // first. Once the scanned disk is the one asked for, the layout is being read.
  page_parts::PreviewSlot pending;
  EXPECT_EQ(page_parts::preview_pending_text(ui::Language::English, pending),
            "Partition preview unavailable until a verified disk is selected.");
  pending.asked_for = "B";
  pending.scanning = "A";
  EXPECT_EQ(page_parts::preview_pending_text(ui::Language::English, pending), "Stopping previous disk scan…");
  pending.scanning = "B";
  EXPECT_EQ(page_parts::preview_pending_text(ui::Language::English, pending), "Reading partition layout…");
}

}  // namespace
}  // namespace morva::local_pages
