// labels: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "imaging/image_checkpoint_options.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"

namespace morva::transfer {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises the transfer journal from its field rules through its JSON form to its file on disk,
// then the real-directory rule and the bounds of the image checkpoint options. The journal tests
// start from one valid sample and change a single thing at a time, so a refusal can be pinned on
// that change. The store tests work in a temporary root where a journal lives at
// identifier/resume.json, and the order of stores matters there because a later journal is
// compared with the durable one. The identifier mixes letter cases on purpose: a lower-cased copy
// is used later to show that the folder name must match exactly.
constexpr const char* kId = "0123456789abcdef0123456789ABCDEF";

// Committed counts, host key fingerprint and batch digest keep their defaults, so this is a
// journal without progress; the JSON test relies on the digest being unset and written as null.
imaging::TransferJournal sample() {
  imaging::TransferJournal j;
  j.id = kId;
  j.kind = imaging::TransferKind::image;
  j.phase = imaging::TransferPhase::copying;
  j.source_description = "root@host:/dev/sda";
  j.destination_description = "/images/a.img.zst";
  j.source_identity = "remote|serial=XYZ";
  j.destination_identity = "resumable-image-v1|path=abc|out=1|index=2";
  j.total_source_bytes = 100;
  j.settings_fingerprint = std::string(64, 'e');
  return j;
}

TEST(TransferJournal, ValidationTable) {
  const std::string bad = "transfer journal contains invalid, oversized, or secret-like state";
  const std::string missing = "transfer journal is missing endpoint identity";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they can reach just
    // the journal handed to them.
    void (*change)(imaging::TransferJournal&);
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"sample", [](imaging::TransferJournal&) {}, ""},
      {"committed equals total", [](imaging::TransferJournal& j) { j.committed_source_bytes = 100; }, ""},
      {"committed above total", [](imaging::TransferJournal& j) { j.committed_source_bytes = 101; }, bad},
      {"version 2", [](imaging::TransferJournal& j) { j.version = 2; }, bad},
      {"id of 31", [](imaging::TransferJournal& j) { j.id.pop_back(); }, bad},
      {"id with g", [](imaging::TransferJournal& j) { j.id[0] = 'g'; }, bad},
      {"description 4096", [](imaging::TransferJournal& j) { j.source_description = std::string(4096, 'd'); }, ""},
      {"description 4097", [](imaging::TransferJournal& j) { j.source_description = std::string(4097, 'd'); }, bad},
      {"fingerprint 257", [](imaging::TransferJournal& j) { j.settings_fingerprint = std::string(257, 'a'); }, bad},
      {"empty host key", [](imaging::TransferJournal& j) { j.host_key_fingerprint.clear(); }, ""},
      {"digest short", [](imaging::TransferJournal& j) { j.last_batch_sha256 = std::string(63, 'a'); }, bad},
      {"digest", [](imaging::TransferJournal& j) { j.last_batch_sha256 = std::string(64, 'A'); }, ""},
      {"password", [](imaging::TransferJournal& j) { j.source_description = "x PassWord=y"; }, bad},
      {"url credentials", [](imaging::TransferJournal& j) { j.source_identity = "ssh://me:pw@host/x"; }, bad},
      {"user only", [](imaging::TransferJournal& j) { j.source_identity = "ssh://me@host/x"; }, ""},
      {"at after slash", [](imaging::TransferJournal& j) { j.source_identity = "ssh://host/a:b@c"; }, ""},
      {"at without scheme", [](imaging::TransferJournal& j) { j.source_identity = "me:pw@host"; }, ""},
      {"empty source identity", [](imaging::TransferJournal& j) { j.source_identity.clear(); }, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample per case keeps one case's change from leaking into the next.
    imaging::TransferJournal j = sample();
    c.change(j);
    auto r = transfer_journal_validate(j);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    }
  }
}

TEST(TransferJournal, JsonFormAndStrictReader) {
  imaging::TransferJournal j = sample();
  const std::string text = transfer_journal_to_json(j).value();
  // The reader of a raw file sees the fields in this fixed order, so reordering the writer's
  // output breaks this check.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"id\":\"" + std::string(kId) + "\",\"kind\":\"image\",\"phase\":\"copying\","))
      << text;
  // An unset digest is written as an explicit null rather than left out.
  EXPECT_NE(text.find("\"last_batch_sha256\":null,\"settings_fingerprint\""), std::string::npos);
  auto back = transfer_journal_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);

  // Replaces the first match in a copy of the text. If the pattern is not found, replace throws
  // out_of_range, so an outdated pattern fails the test instead of testing unchanged text.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // In order: unknown key, missing required key, wrong type, repeated key, unknown phase name,
  // negative number, fraction, and text after the object. They all end in the same message.
  const std::string malformed[] = {
      edit("{\"version\":1", "{\"extra\":0,\"version\":1"),
      edit(",\"settings_fingerprint\":\"" + std::string(64, 'e') + "\"", ""),
      edit("\"version\":1", "\"version\":\"1\""),
      edit("\"version\":1", "\"version\":1,\"version\":1"),
      edit("\"phase\":\"copying\"", "\"phase\":\"done\""),
      edit("\"total_source_bytes\":100", "\"total_source_bytes\":-1"),
      edit("\"total_source_bytes\":100", "\"total_source_bytes\":1.5"),
      text + "x",
  };
  for (const std::string& m : malformed) {
    auto r = transfer_journal_from_json(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().message(), "resume journal is malformed");
  }
  // The digest is the exception to the missing-key rule: leaving it out reads the same as null.
  auto absent = transfer_journal_from_json(edit(",\"last_batch_sha256\":null", ""));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->last_batch_sha256);
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty root of its
// own.
class JournalStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path journal_path() const { return dir_.path() / kId / "resume.json"; }
  TempDir dir_;
};

TEST_F(JournalStoreTest, StoreMovesOnlyForward) {
  imaging::TransferJournal j = sample();
  j.kind = imaging::TransferKind::disk;
  ASSERT_TRUE(transfer_journal_store(root(), j));  // creates the folder
  // An equal journal counts as neither changed nor backwards, so repeating a store is accepted.
  ASSERT_TRUE(transfer_journal_store(root(), j));  // same again
  auto loaded = transfer_journal_load(root(), kId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, j);

  imaging::TransferJournal forward = j;
  // Both counts move from 0 to 50 of 100, which gives the refused cases below a point to fall
  // behind.
  forward.committed_source_bytes = forward.committed_output_bytes = 50;
  forward.last_batch_sha256 = std::string(64, 'a');
  ASSERT_TRUE(transfer_journal_store(root(), forward));
  // The raw bytes are kept so that a refused store can be shown to have left the file untouched,
  // not merely readable.
  const std::string durable = read_file(journal_path());

  struct Case {
    const char* what;
    void (*change)(imaging::TransferJournal&);
  };
  // Output 49 is one below the stored 50, and planned comes before the stored copying phase; the
  // other two alter fields that must stay fixed for the life of a transfer.
  const Case refused[] = {
      {"output backwards", [](imaging::TransferJournal& x) { x.committed_output_bytes = 49; }},
      {"settings", [](imaging::TransferJournal& x) { x.settings_fingerprint = std::string(64, 'f'); }},
      {"identity", [](imaging::TransferJournal& x) { x.destination_identity = "other"; }},
      {"phase backwards", [](imaging::TransferJournal& x) { x.phase = imaging::TransferPhase::planned; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    imaging::TransferJournal x = forward;
    c.change(x);
    auto r = transfer_journal_store(root(), x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transfer checkpoint changed identity/settings or moved backwards");
    EXPECT_EQ(read_file(journal_path()), durable);
  }
  // The digest may differ while both counts stay at 50, so it is not among the fixed fields.
  imaging::TransferJournal digest = forward;
  digest.last_batch_sha256 = std::string(64, 'b');
  EXPECT_TRUE(transfer_journal_store(root(), digest));
  // No temporary is left behind.
  int entries = 0;
  // The comparison yields 0 or 1, so the sum counts names other than resume.json.
  for (auto& e : fs::directory_iterator(root() / kId)) entries += e.path().filename() != "resume.json";
  EXPECT_EQ(entries, 0);
}

// A journal whose texts are not all UTF-8 cannot be written byte for byte:
// the store fails with the writer's own error (kind other) before it makes
// the folder, and a durable journal stays as it was.
TEST_F(JournalStoreTest, AJournalThatCannotBeSerialisedFailsWithItsOwnError) {
  imaging::TransferJournal bad = sample();
  // The byte FF cannot occur in UTF-8 at all; the hyphen after it ends the hex escape.
  bad.destination_identity = "usb:dst-\xff-1:fixture disk:16777216:512";
  auto text = transfer_journal_to_json(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Other);
  auto first = transfer_journal_store(root(), bad);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::Other);
  // Equal messages show that the store hands on the serialiser's error instead of wrapping it.
  EXPECT_EQ(first.error().message(), text.error().message());
  EXPECT_FALSE(fs::exists(root() / kId));

  ASSERT_TRUE(transfer_journal_store(root(), sample()));
  const std::string durable = read_file(journal_path());
  imaging::TransferJournal later = sample();
  // C3 opens a two-byte sequence, and the text ends before the second byte.
  later.source_description = "root@host:/dev/sd\xc3";
  auto refused = transfer_journal_store(root(), later);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_EQ(read_file(journal_path()), durable);
}

// A folder without a journal may receive its first one only while it looks like a fresh image job:
// the partial index, optionally with job.json, and no committed progress in the journal.
TEST_F(JournalStoreTest, FirstImageCheckpointBesideOnlyThePartialIndex) {
  fs::create_directory(root() / kId);
  write_file(root() / kId / "image.seek.partial", "MVSPART1");
  imaging::TransferJournal j = sample();
  ASSERT_TRUE(transfer_journal_store(root(), j));

  // An image job stores its job file first: it may stand beside the index.
  TempDir with_job;
  fs::create_directory(with_job / kId);
  write_file(with_job / kId / "image.seek.partial", "MVSPART1");
  write_file(with_job / kId / "job.json", "{}");
  EXPECT_TRUE(transfer_journal_store(with_job.path(), j));

  TempDir other;
  fs::create_directory(other / kId);
  write_file(other / kId / "image.seek.partial", "MVSPART1");
  write_file(other / kId / "notes.txt", "{}");
  // One unknown file is enough to make the absent journal an error, so NotFound refers to the
  // journal that should already be there.
  auto r = transfer_journal_store(other.path(), j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  fs::remove(other / kId / "notes.txt");
  // With notes.txt gone the folder would be accepted, so the one committed output byte alone
  // causes this refusal.
  imaging::TransferJournal progressed = j;
  progressed.committed_output_bytes = 1;
  EXPECT_EQ(transfer_journal_store(other.path(), progressed).error().kind(), ErrorKind::NotFound);
}

TEST_F(JournalStoreTest, LoadBoundsAndLinks) {
  imaging::TransferJournal j = sample();
  fs::create_directory(root() / kId);
  std::string text = transfer_journal_to_json(j).value();
  // Trailing spaces are legal JSON whitespace, so padding changes the size but not the meaning.
  // The limit is inclusive: 65536 bytes load and 65537 are refused.
  write_file(journal_path(), text + std::string(65536 - text.size(), ' '));
  EXPECT_TRUE(transfer_journal_load(root(), kId));
  write_file(journal_path(), text + std::string(65537 - text.size(), ' '));
  EXPECT_EQ(transfer_journal_load(root(), kId).error().message(), "resume journal must be a bounded regular file");
  fs::remove(journal_path());
  EXPECT_EQ(transfer_journal_load(root(), kId).error().kind(), ErrorKind::NotFound);
  // The link's target is a valid journal, which leaves the link itself as the reason for the
  // refusal.
  write_file(root() / "elsewhere.json", text);
  fs::create_symlink(root() / "elsewhere.json", journal_path());
  EXPECT_EQ(transfer_journal_load(root(), kId).error().message(), "resume journal must be a bounded regular file");
  fs::remove(journal_path());
  fs::create_directory(journal_path());
  EXPECT_EQ(transfer_journal_load(root(), kId).error().message(), "resume journal must be a bounded regular file");
  fs::remove(journal_path());
  // The identifier differs from the folder name in letter case alone, and that already counts as a
  // mismatch.
  imaging::TransferJournal lower = j;
  lower.id = "0123456789abcdef0123456789abcdef";
  write_file(journal_path(), transfer_journal_to_json(lower).value());
  EXPECT_EQ(transfer_journal_load(root(), kId).error().message(),
            "resume journal identifier does not match its directory");
  EXPECT_EQ(transfer_journal_load(root(), "0123").error().message(), "invalid transfer identifier");
}

TEST(TransferStateDir, RealDirectoryRule) {
  TempDir dir;
  // The result tells whether the call made the folder: true on the first call, false once it
  // exists.
  EXPECT_EQ(transfer_dir_require_real_directory(dir / "a"), true);
  EXPECT_EQ(transfer_dir_require_real_directory(dir / "a"), false);
  // The link leads to a real directory and is refused all the same.
  fs::create_directory_symlink(dir / "a", dir / "l");
  EXPECT_EQ(transfer_dir_require_real_directory(dir / "l").error().message(), "transfer path is not a real directory");
  write_file(dir / "f", "x");
  EXPECT_EQ(transfer_dir_require_real_directory(dir / "f").error().message(), "transfer path is not a real directory");
  // Just the last component is created; a missing parent is reported, not filled in.
  EXPECT_EQ(transfer_dir_require_real_directory(dir / "missing" / "x").error().kind(), ErrorKind::NotFound);
}

TEST(ImageCheckpointOptions, Bounds) {
  imaging::ImageCheckpointOptions o;
  EXPECT_TRUE(imaging::image_checkpoint_options_validate(o));
  o.interval_seconds = 3600;
  EXPECT_TRUE(imaging::image_checkpoint_options_validate(o));
  o.interval_seconds = 3601;
  EXPECT_FALSE(imaging::image_checkpoint_options_validate(o));
  // Resetting to defaults drops the bad interval, so the next failure can come only from the
  // buffer size.
  o = {};
  o.prefetch_ram_mib = 501;
  EXPECT_FALSE(imaging::image_checkpoint_options_validate(o));
  o = {};
  o.remote_buffer_mib = 512;
  EXPECT_TRUE(imaging::image_checkpoint_options_validate(o));
  // 63 is one below the lower bound of 64. The single message names all the limits, whichever
  // field broke one.
  o.remote_buffer_mib = 63;
  auto r = imaging::image_checkpoint_options_validate(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "image checkpoint interval must be 1\u20134096 MiB and 1\u20133600 seconds; local buffer must be "
            "64\u2013500 MiB; remote buffer must be 64\u2013512 MiB");
}

}  // namespace
}  // namespace morva::transfer
