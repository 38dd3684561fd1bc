// labels: unit
// The replacement commit when its files change under it: an old member that
// changes or goes away before it is moved to the backup folder, a staged file
// that disappears before it is published (both roll back to the old set), and
// a finished commit whose backup folder was replaced by another one.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// What a fault hook does, once, at the `occurrence`th pass of `point`.
const char* g_point = nullptr;
int g_left = 0;
std::function<void()> g_action;
void act_at_point(const char* name) {
  if (std::strcmp(name, g_point) == 0 && --g_left == 0) g_action();
}

// An old set (image, .meta.ini, .sha256) and a staged new one (image,
// .meta.ini, .seek).
struct ReplacementSets {
  ReplacementSets() {
    image = fs::canonical(dir.path()) / "disk.img.zst";
    write_file(image, "OLD IMAGE");
    write_file(member(".meta.ini"), "OLD META");
    write_file(member(".sha256"), "OLD SHA");
    auto consent = replacement_consent_capture(image);
    EXPECT_TRUE(consent);
    auto allocated = replacement_directories_allocate(*consent);
    EXPECT_TRUE(allocated) << allocated.error().message();
    plan = *allocated;
    write_file(plan.stage_image, "NEW IMAGE");
    write_file(staged(".meta.ini"), "NEW META");
    write_file(staged(".seek"), "NEW SEEK");
  }
  fs::path member(const std::string& suffix) const { return image.string() + suffix; }
  fs::path staged(const std::string& suffix) const { return plan.stage_image.string() + suffix; }
  Result<ReplacementResult> commit_acting_at(const char* point, int occurrence, std::function<void()> action) {
    g_point = point;
    g_left = occurrence;
    g_action = std::move(action);
    fault_point_hook_set(act_at_point);
    auto r = image_replacement_commit(plan);
    fault_point_hook_set(nullptr);
    return r;
  }

  TempDir dir;
  fs::path image;
  ReplacementPlan plan;
};

TEST(ReplacementCommitEdges, OldMemberChangedOrGoneBeforeItsMoveRollsBack) {
  struct Case {
    const char* name;
    const char* point;
    int occurrence;
    std::function<void(ReplacementSets&)> change;
    const char* sha256_after;  // what is at the .sha256 name afterwards (nullptr: nothing)
    const char* meta_after;
  };
  const Case cases[] = {
      // The last old member is replaced by another file of the same name.
      {"sha256 replaced", "replace.prepared", 1,
       [](ReplacementSets& s) {
         write_file(s.dir / "other", "OLD SHA");
         fs::rename(s.dir / "other", s.member(".sha256"));
       },
       "OLD SHA", "OLD META"},
      // The metadata goes away after the image was moved.
      {"meta removed", "replace.backup_moved", 1, [](ReplacementSets& s) { fs::remove(s.member(".meta.ini")); },
       "OLD SHA", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplacementSets s;
    auto r = s.commit_acting_at(c.point, c.occurrence, [&] { c.change(s); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "existing image set changed during replacement");
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(read_file(s.image), "OLD IMAGE");
    if (c.meta_after) {
      EXPECT_EQ(read_file(s.member(".meta.ini")), c.meta_after);
    } else {
      EXPECT_FALSE(fs::exists(s.member(".meta.ini")));
    }
    EXPECT_EQ(read_file(s.member(".sha256")), c.sha256_after);
    EXPECT_FALSE(fs::exists(s.member(".seek")));
    // Nothing of the new set was published: it is still staged whole.
    EXPECT_EQ(read_file(s.plan.stage_image), "NEW IMAGE");
    EXPECT_EQ(read_file(s.staged(".meta.ini")), "NEW META");
    EXPECT_EQ(read_file(s.staged(".seek")), "NEW SEEK");
    EXPECT_FALSE(fs::exists(s.plan.backup_dir / "old"));
  }
}

TEST(ReplacementCommitEdges, StagedFileThatDisappearsRollsBack) {
  ReplacementSets s;
  // After the new image is published, both other staged files go.
  auto r = s.commit_acting_at("replace.member_published", 1, [&] {
    fs::remove(s.staged(".meta.ini"));
    fs::remove(s.staged(".seek"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "staged file disappeared");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(read_file(s.image), "OLD IMAGE");
  EXPECT_EQ(read_file(s.member(".meta.ini")), "OLD META");
  EXPECT_EQ(read_file(s.member(".sha256")), "OLD SHA");
  EXPECT_FALSE(fs::exists(s.member(".seek")));
  auto record = replacement_transaction_parse(s.plan.backup_dir / "transaction.txt");
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->state, "PREPARED");
}

TEST(ReplacementCommitEdges, FinishedCommitWithAnotherBackupFolderIsRefused) {
  ReplacementSets s;
  ASSERT_TRUE(image_replacement_commit(s.plan));
  // Another folder, with the same record and a marker of its own, now sits
  // where the plan's backup folder was.
  const fs::path moved = s.dir / "elsewhere";
  fs::rename(s.plan.backup_dir, moved);
  fs::create_directory(s.plan.backup_dir);
  for (const auto& e : fs::directory_iterator(moved)) fs::copy_file(e.path(), s.plan.backup_dir / e.path().filename());
  auto r = image_replacement_commit(s.plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "committed backup identity changed");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(read_file(s.image), "NEW IMAGE");
  // The folder that was the plan's is recognised again.
  fs::remove_all(s.plan.backup_dir);
  fs::rename(moved, s.plan.backup_dir);
  EXPECT_TRUE(image_replacement_commit(s.plan));
}

}  // namespace
}  // namespace morva::imaging
