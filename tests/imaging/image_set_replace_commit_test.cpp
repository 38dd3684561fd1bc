// labels: unit
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ReplacementTransactionRecord, ParserTable) {
  const std::string head = "morva-image-replacement-v1\nPREPARED\n";
  std::string exact = head + std::string(4096 - head.size() - 1, 'p') + "\n";
  ASSERT_EQ(exact.size(), 4096u);
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {head + "/i/a.img\n", nullptr},
      {"morva-image-replacement-v1\r\nCOMMITTED\r\n/i/a.img\r\n", nullptr},
      {head + "\n", nullptr},  // empty image path
      {exact, nullptr},
      {head + std::string(4096 - head.size(), 'p') + "\n", "replacement transaction record is oversized or incomplete"},
      {"", "replacement transaction record is oversized or incomplete"},
      {head + "/i/a.img", "replacement transaction record is oversized or incomplete"},
      {head + "/i/\xff.img\n", "invalid transaction encoding"},
      {"morva-image-replacement-v2\nPREPARED\n/a\n", "unsupported replacement transaction version"},
      {"\n", "unsupported replacement transaction version"},
      {"morva-image-replacement-v1\n", "incomplete transaction record"},
      {"morva-image-replacement-v1\nprepared\n/a\n", "invalid transaction state"},
      {head, "incomplete transaction record"},
      {head + "/i/a.img\n\n", "replacement transaction record has extra fields"},
      // One carriage return goes with the line feed; a path that still holds
      // one, or any other control character, is no path the writer wrote.
      {"morva-image-replacement-v1\r\nCOMMITTED\r\n/i/b.imgMMITTED\r\r\n", "invalid transaction image path"},
      {head + "/i/a\r.img\n", "invalid transaction image path"},
      {head + "/i/a\t.img\n", "invalid transaction image path"},
      {head + std::string("/i/a\0.img\n", 10), "invalid transaction image path"},
      {head + "/i/a\x7f.img\n", "invalid transaction image path"},
      {head + "/i/a\xc2\x85.img\n", "invalid transaction image path"},
      {head + "/i/\xc2\xa0" "a.img\n", nullptr},  // U+00A0 is no control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto r = replacement_transaction_parse_bytes(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
  auto crlf = replacement_transaction_parse_bytes("morva-image-replacement-v1\r\nCOMMITTED\r\n/i/a.img\r\n");
  EXPECT_EQ(crlf->state, "COMMITTED");
  EXPECT_EQ(crlf->image, "/i/a.img");
}

TEST(ReplacementTransactionRecord, WriterRoundTripAndUnboundedWrite) {
  TempDir dir;
  auto none = replacement_transaction_parse(dir / "transaction.txt");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(replacement_transaction_write(dir.path(), "PREPARED", "/x/y.img"));
  EXPECT_EQ(read_file(dir / "transaction.txt"), "morva-image-replacement-v1\nPREPARED\n/x/y.img\n");
  ASSERT_TRUE(replacement_transaction_write(dir.path(), "COMMITTED", "/x/y.img"));
  auto rec = replacement_transaction_parse(dir / "transaction.txt");
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_EQ((*rec)->state, "COMMITTED");
  // The writer does not limit the length; such a record cannot be read back.
  ASSERT_TRUE(replacement_transaction_write(dir.path(), "PREPARED", "/" + std::string(5000, 'a')));
  auto big = replacement_transaction_parse(dir / "transaction.txt");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "replacement transaction record is oversized or incomplete");
}

// An old set (image, .meta.ini, .sha256) and a staged new one (image,
// .meta.ini, .seek).
class ReplacementCommitTest : public ::testing::Test {
 protected:
  // Also called again to start a case of a table afresh.
  void SetUp() override {
    dir_.emplace();
    image_ = fs::canonical(dir_->path()) / "disk.img.zst";
    write_file(image_, "OLD IMAGE");
    write_file(member(".meta.ini"), "OLD META");
    write_file(member(".sha256"), "OLD SHA");
    auto consent = replacement_consent_capture(image_);
    ASSERT_TRUE(consent);
    auto plan = replacement_directories_allocate(*consent);
    ASSERT_TRUE(plan) << plan.error().message();
    plan_ = *plan;
    write_file(plan_.stage_image, "NEW IMAGE");
    write_file(staged(".meta.ini"), "NEW META");
    write_file(staged(".seek"), "NEW SEEK");
  }
  fs::path member(const std::string& suffix) const { return image_.string() + suffix; }
  fs::path staged(const std::string& suffix) const { return plan_.stage_image.string() + suffix; }
  std::string record_state() const {
    auto r = replacement_transaction_parse(plan_.backup_dir / "transaction.txt");
    if (!r || !r->has_value()) return "none";
    return (*r)->state;
  }
  void expect_old_set_in_place() const {
    EXPECT_EQ(read_file(image_), "OLD IMAGE");
    EXPECT_EQ(read_file(member(".meta.ini")), "OLD META");
    EXPECT_EQ(read_file(member(".sha256")), "OLD SHA");
    EXPECT_FALSE(fs::exists(member(".seek")));
  }
  void expect_committed() const {
    EXPECT_EQ(read_file(image_), "NEW IMAGE");
    EXPECT_EQ(read_file(member(".meta.ini")), "NEW META");
    EXPECT_EQ(read_file(member(".seek")), "NEW SEEK");
    EXPECT_FALSE(fs::exists(member(".sha256")));
    EXPECT_EQ(read_file(plan_.backup_dir / "old"), "OLD IMAGE");
    EXPECT_EQ(read_file(plan_.backup_dir / "old.meta.ini"), "OLD META");
    EXPECT_EQ(read_file(plan_.backup_dir / "old.sha256"), "OLD SHA");
    EXPECT_EQ(record_state(), "COMMITTED");
  }
  std::optional<TempDir> dir_;
  fs::path image_;
  ReplacementPlan plan_;
};

TEST_F(ReplacementCommitTest, CommitsAndRecognisesTheFinishedCommit) {
  auto r = image_replacement_commit(plan_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->image, image_);
  EXPECT_EQ(r->backup_dir, plan_.backup_dir);
  expect_committed();
  EXPECT_FALSE(fs::exists(plan_.stage_dir));

  const auto before = fs::last_write_time(plan_.backup_dir / "transaction.txt");
  auto again = image_replacement_commit(plan_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->image, image_);
  EXPECT_EQ(fs::last_write_time(plan_.backup_dir / "transaction.txt"), before);
  expect_committed();
}

TEST_F(ReplacementCommitTest, StagingChecksChangeNothing) {
  struct Case {
    const char* what;
    void (*stage)(const ReplacementPlan& plan);
    const char* error;
  };
  const Case cases[] = {
      {"no metadata", [](const ReplacementPlan& p) { fs::remove(p.stage_image.string() + ".meta.ini"); },
       "staged image and .meta.ini are required"},
      {"no image", [](const ReplacementPlan& p) { fs::remove(p.stage_image); },
       "staged image and .meta.ini are required"},
      {"other ending", [](const ReplacementPlan& p) { write_file(p.stage_image.string() + ".bak", "x"); },
       "unrecognized staged file"},
      {"folder", [](const ReplacementPlan& p) { fs::create_directory(p.stage_dir / "sub"); },
       "unsupported staging entry"},
      {"link", [](const ReplacementPlan& p) { fs::create_symlink("/etc/passwd", p.stage_image.string() + ".sfdisk"); },
       "unsupported staging entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.stage(plan_);
    auto r = image_replacement_commit(plan_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    expect_old_set_in_place();
    EXPECT_EQ(record_state(), "none");
  }
}

TEST_F(ReplacementCommitTest, UnpairedMembersMoveAndPublishAlone) {
  // The old .sha256 has no staged counterpart: it goes to the backup and is
  // not replaced; the staged .seek is a new member.
  ASSERT_TRUE(image_replacement_commit(plan_));
  EXPECT_FALSE(fs::exists(member(".sha256")));
  EXPECT_TRUE(fs::exists(member(".seek")));
}

// A path the record could not give back (it would read as another path, or
// as extra fields) is refused before anything is written or moved.
TEST(ReplacementCommitPaths, ImagePathWithAControlCharacterChangesNothing) {
  for (const char* name : {"disk\r.img", "disk\n.img", "disk\t.img"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path image = fs::canonical(dir.path()) / name;
    write_file(image, "OLD IMAGE");
    write_file(image.string() + ".meta.ini", "OLD META");
    auto consent = replacement_consent_capture(image);
    ASSERT_TRUE(consent) << consent.error().message();
    auto plan = replacement_directories_allocate(*consent);
    ASSERT_TRUE(plan) << plan.error().message();
    write_file(plan->stage_image, "NEW IMAGE");
    write_file(plan->stage_image.string() + ".meta.ini", "NEW META");
    auto r = image_replacement_commit(*plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "image path holds a control character; the replacement transaction record cannot keep it");
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(read_file(image), "OLD IMAGE");
    EXPECT_EQ(read_file(image.string() + ".meta.ini"), "OLD META");
    EXPECT_FALSE(fs::exists(plan->backup_dir / "transaction.txt"));
  }
}

// Fault hooks that act in-process: a file appears at a name before it is
// published.
fs::path g_intruder;
void create_intruder_after_backups(const char* name) {
  if (std::strcmp(name, "replace.backups_flushed") == 0) write_file(g_intruder, "SOMEONE ELSE");
}

TEST_F(ReplacementCommitTest, NewNameTakenDuringCommitRollsBack) {
  g_intruder = member(".seek");
  fault_point_hook_set(create_intruder_after_backups);
  auto r = image_replacement_commit(plan_);
  fault_point_hook_set(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected destination entry appeared during replacement");
  EXPECT_EQ(read_file(image_), "OLD IMAGE");
  EXPECT_EQ(read_file(member(".meta.ini")), "OLD META");
  EXPECT_EQ(read_file(member(".sha256")), "OLD SHA");
  EXPECT_EQ(read_file(member(".seek")), "SOMEONE ELSE");
  EXPECT_EQ(record_state(), "PREPARED");
  // The published names were removed; the staged set is still whole.
  EXPECT_EQ(read_file(plan_.stage_image), "NEW IMAGE");
  EXPECT_EQ(read_file(staged(".meta.ini")), "NEW META");
  EXPECT_TRUE(fs::exists(staged(".seek")));
  // With the intruder gone the old set matches its consent again (same
  // identities): the plan stands as before its commit, which runs again.
  fs::remove(member(".seek"));
  auto again = image_replacement_commit(plan_);
  ASSERT_TRUE(again) << again.error().message();
  expect_committed();
}

TEST_F(ReplacementCommitTest, CleanupAfterARolledBackCommitRemovesBothFolders) {
  g_intruder = member(".seek");
  fault_point_hook_set(create_intruder_after_backups);
  ASSERT_FALSE(image_replacement_commit(plan_));
  fault_point_hook_set(nullptr);
  ASSERT_EQ(record_state(), "PREPARED");
  auto cleanup = replacement_staging_cleanup(plan_);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  EXPECT_EQ(read_file(image_), "OLD IMAGE");
  EXPECT_EQ(read_file(member(".meta.ini")), "OLD META");
  EXPECT_EQ(read_file(member(".sha256")), "OLD SHA");
  EXPECT_EQ(read_file(member(".seek")), "SOMEONE ELSE");
  EXPECT_FALSE(fs::exists(plan_.stage_dir));
  EXPECT_FALSE(fs::exists(plan_.backup_dir));
}

TEST_F(ReplacementCommitTest, OldNameTakenStopsRollbackAndKeepsBackup) {
  g_intruder = member(".meta.ini");
  fault_point_hook_set(create_intruder_after_backups);
  auto r = image_replacement_commit(plan_);
  fault_point_hook_set(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(), "replacement failed: unexpected destination entry appeared during replacement"
                                 "; rollback incomplete: rollback path occupied; backup retained"
                                 "; backups retained at " + plan_.backup_dir.string());
  EXPECT_EQ(read_file(member(".meta.ini")), "SOMEONE ELSE");
  EXPECT_EQ(read_file(plan_.backup_dir / "old.meta.ini"), "OLD META");
  EXPECT_EQ(read_file(plan_.backup_dir / "old"), "OLD IMAGE");
  // The published new image was removed before the rollback stopped.
  EXPECT_FALSE(fs::exists(image_));
}

// Crash injection: a forked child runs the commit and _exits at one named
// point; the parent then looks at what is on disk and recovers.
const char* g_crash_at = nullptr;
int g_crash_count = 0;
void exit_at_point(const char* name) {
  if (std::strcmp(name, g_crash_at) == 0 && --g_crash_count == 0) ::_exit(42);
}

int commit_in_child_crashing_at(const ReplacementPlan& plan, const char* point, int occurrence) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_crash_at = point;
    g_crash_count = occurrence;
    fault_point_hook_set(exit_at_point);
    auto r = image_replacement_commit(plan);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Folder flushes and fault points in the one order they happened.
std::vector<std::string> g_durability_events;
void record_fault_point(const char* name) { g_durability_events.push_back(name); }
void record_folder_sync(const fs::path& folder) { g_durability_events.push_back("flush " + folder.string()); }

// Each step of the commit is durable before the next one starts: the renames
// of the old set, the links of the new one and each record are followed by a
// flush of their folder before the fault point that ends the step.
TEST_F(ReplacementCommitTest, EveryCommitStepFlushesItsFolder) {
  g_durability_events.clear();
  fault_point_hook_set(record_fault_point);
  platform::folder_sync_hook_set(record_folder_sync);
  auto r = image_replacement_commit(plan_);
  platform::folder_sync_hook_set(nullptr);
  fault_point_hook_set(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  expect_committed();

  const std::string parent = "flush " + image_.parent_path().string();
  const std::string backup = "flush " + plan_.backup_dir.string();
  // Repeats of one event (one per member of the set) folded.
  std::vector<std::string> folded;
  for (const auto& e : g_durability_events)
    if (folded.empty() || folded.back() != e) folded.push_back(e);
  const std::vector<std::string> expected = {backup,
                                             "replace.prepared",
                                             "replace.backup_moved",
                                             parent,
                                             "replace.backups_flushed",
                                             "replace.member_published",
                                             parent,
                                             "replace.published_flushed",
                                             backup,
                                             "replace.committed"};
  EXPECT_EQ(folded, expected);
}

TEST_F(ReplacementCommitTest, CrashBeforeRecordLeavesACleanableStaging) {
  // Nothing is written before the record: a plan whose staging is abandoned
  // is removed whole.
  ASSERT_TRUE(replacement_staging_cleanup(plan_));
  expect_old_set_in_place();
  EXPECT_FALSE(fs::exists(plan_.stage_dir));
  EXPECT_FALSE(fs::exists(plan_.backup_dir));
}

TEST_F(ReplacementCommitTest, CrashRightAfterPreparedStartsOver) {
  ASSERT_EQ(commit_in_child_crashing_at(plan_, "replace.prepared", 1), 42);
  EXPECT_EQ(record_state(), "PREPARED");
  expect_old_set_in_place();
  // Nothing was moved yet: the record goes and the commit runs to the end.
  auto r = image_replacement_commit(plan_);
  ASSERT_TRUE(r) << r.error().message();
  expect_committed();
}

// What an interrupted commit left is taken up by either way forward: a new
// commit of the plan (the SSH job's resume) ends with the new set, the
// staging cleanup (its discard) with exactly the old one.
TEST_F(ReplacementCommitTest, CrashAtEveryPointIsRolledBackOrForward) {
  struct Point {
    const char* name;
    int occurrence;
    int moved_old;      // old members in the backup folder
    int published_new;  // new members under the image's names
  };
  const Point points[] = {
      {"replace.prepared", 1, 0, 0},
      {"replace.backup_moved", 1, 1, 0},
      {"replace.backup_moved", 2, 2, 0},
      {"replace.backups_flushed", 1, 3, 0},
      {"replace.member_published", 1, 3, 1},
      {"replace.member_published", 2, 3, 2},
      {"replace.published_flushed", 1, 3, 3},
      {"replace.committed", 1, 3, 3},
  };
  for (const bool forward : {true, false}) {
    for (const Point& p : points) {
      SCOPED_TRACE(std::string(forward ? "commit again, " : "cleanup, ") + p.name + " #" +
                   std::to_string(p.occurrence));
      SetUp();
      ASSERT_EQ(commit_in_child_crashing_at(plan_, p.name, p.occurrence), 42);
      int moved = 0;
      for (const char* n : {"old", "old.meta.ini", "old.sha256"}) moved += fs::exists(plan_.backup_dir / n);
      EXPECT_EQ(moved, p.moved_old);
      int published = 0;
      for (const char* s : {"", ".meta.ini", ".seek"}) published += fs::exists(member(s)) && read_file(member(s)).starts_with("NEW");
      EXPECT_EQ(published, p.published_new);
      const bool committed = std::string_view(p.name) == "replace.committed";
      EXPECT_EQ(record_state(), committed ? "COMMITTED" : "PREPARED");

      if (forward) {
        auto again = image_replacement_commit(plan_);
        ASSERT_TRUE(again) << again.error().message();
        expect_committed();
        EXPECT_FALSE(fs::exists(plan_.stage_dir));
      } else if (committed) {
        // A finished commit is never undone by a cleanup.
        auto cleanup = replacement_staging_cleanup(plan_);
        ASSERT_FALSE(cleanup);
        EXPECT_EQ(cleanup.error().message(), "replacement transaction exists; backup retained for recovery");
        expect_committed();
      } else {
        auto cleanup = replacement_staging_cleanup(plan_);
        ASSERT_TRUE(cleanup) << cleanup.error().message();
        expect_old_set_in_place();
        EXPECT_FALSE(fs::exists(plan_.stage_dir));
        EXPECT_FALSE(fs::exists(plan_.backup_dir));
        // Nothing else is left beside the image.
        int entries = 0;
        for (auto& e : fs::directory_iterator(image_.parent_path())) entries += !e.path().filename().empty();
        EXPECT_EQ(entries, 3);
      }
    }
  }
}

// A rollback cut short between relinking an old member and removing its
// backup name: the next recovery only drops the backup name.
TEST_F(ReplacementCommitTest, RecoveryAfterARollbackCutShort) {
  ASSERT_EQ(commit_in_child_crashing_at(plan_, "replace.backups_flushed", 1), 42);
  ASSERT_TRUE(fs::exists(plan_.backup_dir / "old"));
  ASSERT_EQ(::link((plan_.backup_dir / "old").c_str(), image_.c_str()), 0);
  auto cleanup = replacement_staging_cleanup(plan_);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  expect_old_set_in_place();
  EXPECT_FALSE(fs::exists(plan_.backup_dir));
}

// An old member someone put back by hand while the record stayed PREPARED:
// the rollback finds its name taken and says where the backup is.
TEST_F(ReplacementCommitTest, RollbackThatCannotFinishNamesTheBackup) {
  ASSERT_EQ(commit_in_child_crashing_at(plan_, "replace.backups_flushed", 1), 42);
  write_file(member(".meta.ini"), "SOMEONE ELSE");
  auto cleanup = replacement_staging_cleanup(plan_);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().kind(), ErrorKind::Other);
  EXPECT_NE(cleanup.error().message().find("the previous image set is kept in " + plan_.backup_dir.string()),
            std::string::npos)
      << cleanup.error().message();
  EXPECT_EQ(record_state(), "PREPARED");
  EXPECT_EQ(read_file(plan_.backup_dir / "old.meta.ini"), "OLD META");
}

TEST_F(ReplacementCommitTest, CommittedRecordThatDescribesNoReplacement) {
  ASSERT_TRUE(replacement_transaction_write(plan_.backup_dir, "COMMITTED", image_));
  auto r = image_replacement_commit(plan_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transaction record does not describe a replacement");
  fs::remove(member(".meta.ini"));
  EXPECT_EQ(image_replacement_commit(plan_).error().message(), "committed metadata is missing");
  fs::remove(image_);
  EXPECT_EQ(image_replacement_commit(plan_).error().message(), "committed image is missing");
}

}  // namespace
}  // namespace morva::imaging
