// labels: unit
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "imaging/image_set_replace_plan.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Moves a file's write time by `seconds`, content unchanged.
void touch_later(const fs::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // utimensat sets both times at once, so the access time is passed back as read. Only the seconds
  // of the write time move; its nanoseconds stay.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ReplacementPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Consent validation rejects paths that go through a link, so the fixture starts from the
    // resolved directory.
    image_ = fs::canonical(dir_.path()) / "disk.img.zstd";
    write_file(image_, "old image");
    write_file(image_.string() + ".meta.ini", "old meta");
  }
  ReplacementConsent consent() {
    auto c = replacement_consent_capture(image_);
    // EXPECT rather than ASSERT, because the bare return inside ASSERT does not compile in a
    // function that returns a value.
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  ReplacementPlan plan() {
    // Each call captures consent afresh and creates another pair of folders, so a test may hold
    // several plans for one image.
    auto p = replacement_directories_allocate(consent());
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  TempDir dir_;
  fs::path image_;
};

TEST_F(ReplacementPlanTest, ConsentListsExistingMembersInOrder) {
  ReplacementConsent c = consent();
  EXPECT_EQ(c.parent, image_.parent_path());
  EXPECT_EQ(c.image, image_);
  // Only members present on disk are listed: there is no .seek file here, so no entry for it. The
  // empty suffix stands for the image itself.
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].suffix, "");
  EXPECT_EQ(c.entries[1].suffix, ".meta.ini");
  // volume:index:size:mtime_ns
  const std::string& id = c.entries[0].identity;
  EXPECT_EQ(std::count(id.begin(), id.end(), ':'), 3);
  // The text "old image" is 9 bytes long, so the size field, third of the four, reads 9 between
  // two colons.
  EXPECT_NE(id.find(":9:"), std::string::npos) << id;
  EXPECT_TRUE(replacement_consent_validate(c));
}

TEST_F(ReplacementPlanTest, AllocationMakesMarkedFoldersAndCleanupRemovesThem) {
  ReplacementPlan p = plan();
  const std::string name = p.stage_dir.filename().string();
  EXPECT_TRUE(name.starts_with(".morva-replace-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".stage"));
  // Dropping the 6 characters of .stage leaves the stem that both folders share, so the pair can
  // be matched by name.
  EXPECT_EQ(p.backup_dir.filename().string(), name.substr(0, name.size() - 6) + ".backup");
  EXPECT_EQ(p.stage_dir.parent_path(), image_.parent_path());
  EXPECT_EQ(p.stage_image, p.stage_dir / "disk.img.zstd");
  // The marker holds the folder's own name, a colon and its full path.
  EXPECT_EQ(read_file(p.stage_dir / ".morva-identity"), name + ":" + p.stage_dir.string());
  EXPECT_EQ(read_file(p.backup_dir / ".morva-identity"),
            p.backup_dir.filename().string() + ":" + p.backup_dir.string());
  EXPECT_TRUE(replacement_plan_validate(p));

  write_file(p.stage_image, "new image being written");
  // A nested folder with a file in it shows that cleanup removes the staging tree recursively, not
  // just the files it expects.
  fs::create_directory(p.stage_dir / "sub");
  write_file(p.stage_dir / "sub" / "x", "x");
  ASSERT_TRUE(replacement_staging_cleanup(p));
  EXPECT_FALSE(fs::exists(p.stage_dir));
  EXPECT_FALSE(fs::exists(p.backup_dir));
  EXPECT_EQ(read_file(image_), "old image");
}

TEST_F(ReplacementPlanTest, CleanupRemovesLinksWithoutFollowingThem) {
  ReplacementPlan p = plan();
  TempDir outside;
  write_file(outside / "keep", "keep me");
  // One link sits in each folder, one to a directory and one to a file. Following the first while
  // deleting would empty the outside directory, and the keep file would be gone.
  fs::create_directory_symlink(outside.path(), p.stage_dir / "link-to-dir");
  fs::create_symlink(outside / "keep", p.backup_dir / "link-to-file");
  ASSERT_TRUE(replacement_staging_cleanup(p));
  EXPECT_FALSE(fs::exists(p.stage_dir));
  EXPECT_FALSE(fs::exists(p.backup_dir));
  EXPECT_EQ(read_file(outside / "keep"), "keep me");
}

TEST_F(ReplacementPlanTest, ChangedSetAfterConsentIsRefusedEverywhere) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& image);
  };
  // Shifting the write time by 7 seconds leaves size and content alone, so the first two cases
  // rest on the mtime_ns part of the identity. The other two change which members exist: one that
  // appears after consent counts as a change just as one that vanishes does.
  const Case cases[] = {
      {"touched image", [](const fs::path& i) { touch_later(i, 7); }},
      {"touched metadata", [](const fs::path& i) { touch_later(i.string() + ".meta.ini", 7); }},
      {"new seek", [](const fs::path& i) { write_file(i.string() + ".seek", "s"); }},
      {"removed metadata", [](const fs::path& i) { fs::remove(i.string() + ".meta.ini"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps one change from leaking into the next.
    TempDir dir;
    const fs::path image = fs::canonical(dir.path()) / "a.img";
    write_file(image, "old");
    write_file(image.string() + ".meta.ini", "meta");
    auto consent = replacement_consent_capture(image);
    ASSERT_TRUE(consent);
    // Allocated while the set still matches, so the plan is good at first and the change alone
    // makes it fail later.
    auto p = replacement_directories_allocate(*consent);
    ASSERT_TRUE(p);
    c.change(image);
    const std::string text = "existing image set changed after overwrite consent";
    // The old consent is used again and must not yield a second pair of folders.
    auto a = replacement_directories_allocate(*consent);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), text);
    EXPECT_EQ(a.error().kind(), ErrorKind::InvalidInput);
    auto v = replacement_plan_validate(*p);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), text);
    // The cleanup removes only the plan's own folders, which a changed set
    // does not concern.
    auto cl = replacement_staging_cleanup(*p);
    ASSERT_TRUE(cl) << cl.error().message();
    EXPECT_FALSE(fs::exists(p->stage_dir));
    EXPECT_FALSE(fs::exists(p->backup_dir));
  }
}

TEST_F(ReplacementPlanTest, ConsentThroughLinkIsInconsistent) {
  const fs::path link = dir_.path().parent_path() / (dir_.path().filename().string() + "-link");
  // The link is placed beside the temporary directory, not inside it, so the directory's own
  // removal would not take it away.
  fs::create_directory_symlink(dir_.path(), link);
  ReplacementConsent c = consent();
  // Still the same file, but reached by a path that no longer agrees with the consent's parent.
  c.image = link / "disk.img.zstd";
  auto r = replacement_consent_validate(c);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the link
  // behind.
  fs::remove(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "consent paths are inconsistent");

  ReplacementConsent dotted = consent();
  // Joining paths with / does not normalize them, so the dot stays as an element and the path
  // differs from image_ though it names the same file.
  dotted.image = image_.parent_path() / "." / "disk.img.zstd";
  auto r2 = replacement_consent_validate(dotted);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "consent paths are inconsistent");
}

TEST_F(ReplacementPlanTest, MemberAsFolderOrLinkIsRefused) {
  ReplacementConsent c = consent();
  fs::remove(image_.string() + ".meta.ini");
  // The consent was taken while this was a regular file. The wrong file type is reported with its
  // own message, not as a changed set.
  fs::create_directory(image_.string() + ".meta.ini");
  auto r = replacement_consent_validate(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "existing image set contains symlink or non-file");
  fs::remove(image_.string() + ".meta.ini");
  // The link points to a regular file, so a check that followed it would accept it; the member
  // itself has to be examined.
  fs::create_symlink(image_, image_.string() + ".meta.ini");
  auto r2 = replacement_consent_capture(image_);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "existing image set contains symlink or non-file");
}

TEST_F(ReplacementPlanTest, UnsupportedConsentEntries) {
  ReplacementConsent c = consent();
  // The suffix .zip is not one an image set may have, so the entry is refused whatever its
  // identity says.
  c.entries.push_back({".zip", "x"});
  auto r = replacement_consent_validate(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serialized consent contains unsupported entries");
  ReplacementConsent many = consent();
  // resize keeps the two real entries and appends five copies with an empty suffix, giving seven
  // entries that also repeat the image's suffix.
  many.entries.resize(7, {"", "x"});
  EXPECT_EQ(replacement_consent_validate(many).error().message(), "serialized consent contains unsupported entries");
}

TEST_F(ReplacementPlanTest, RecreatedFoldersAndEscapingPathsAreRefused) {
  ReplacementPlan p = plan();
  {
    ReplacementPlan q = p;
    // The copy q shares its folders on disk with p, so p is spoiled too; the later block therefore
    // works on a newly allocated plan.
    fs::remove_all(q.stage_dir);
    fs::create_directory(q.stage_dir);
    // Name, path and marker text all equal what allocation wrote, yet the plan is refused: the
    // recorded identity covers more than the marker's content.
    write_file(q.stage_dir / ".morva-identity", q.stage_dir.filename().string() + ":" + q.stage_dir.string());
    auto r = replacement_plan_validate(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "staging directory identity changed");
    auto cl = replacement_staging_cleanup(q);
    ASSERT_FALSE(cl);
    // A folder that is no longer the plan's own must survive, as its content may belong to
    // something else.
    EXPECT_TRUE(fs::exists(q.stage_dir));
  }
  ReplacementPlan fresh = plan();
  {
    ReplacementPlan q = fresh;
    TempDir elsewhere;
    write_file(elsewhere / ".morva-identity", "x");
    q.backup_dir = elsewhere.path();
    EXPECT_EQ(replacement_plan_validate(q).error().message(), "serialized plan paths escape their owned directories");
    q = fresh;
    // The parent and the shape of the name are right, but the stem is not that of this plan's
    // staging folder, so the two are no pair.
    q.backup_dir = fresh.consent.parent / ".morva-replace-1-2.backup";
    EXPECT_EQ(replacement_plan_validate(q).error().message(), "serialized plan paths escape their owned directories");
    q = fresh;
    // Lying inside the staging folder is not enough; the staged image must also carry the file
    // name of the image it replaces.
    q.stage_image = fresh.stage_dir / "other.img";
    EXPECT_EQ(replacement_plan_validate(q).error().message(), "serialized plan paths escape their owned directories");
    q = fresh;
    // This changes the disk and not just the copy, so it comes last: assigning fresh again could
    // not undo it. The paths are valid here, which lets validation get as far as the identity.
    fs::remove(q.backup_dir / ".morva-identity");
    write_file(q.backup_dir / ".morva-identity", "changed");
    EXPECT_EQ(replacement_plan_validate(q).error().message(), "backup directory identity changed");
  }
}

TEST_F(ReplacementPlanTest, CleanupKeepsEverythingOnceATransactionExists) {
  ReplacementPlan p = plan();
  // Once a transaction has begun, the backup folder may hold the old files, so cleanup has to
  // refuse instead of deleting them. The staging folder is kept as well.
  write_file(p.backup_dir / "transaction.txt", "morva-image-replacement-v1\nPREPARED\nx\n");
  auto r = replacement_staging_cleanup(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replacement transaction exists; backup retained for recovery");
  EXPECT_TRUE(fs::exists(p.stage_dir));
  EXPECT_TRUE(fs::exists(p.backup_dir / "transaction.txt"));
}

TEST_F(ReplacementPlanTest, JsonRoundTripAndStrictReading) {
  ReplacementPlan p = plan();
  const std::string text = replacement_plan_to_text(p);
  EXPECT_TRUE(text.starts_with("{\"consent\":{\"parent\":")) << text;
  // A plain nlohmann::json object sorts its keys and would put backup_dir before stage_identity,
  // so this order shows that the writer keeps the record's own sequence.
  EXPECT_LT(text.find("\"stage_identity\""), text.find("\"backup_dir\""));
  auto back = replacement_plan_parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  nlohmann::json j = nlohmann::json::parse(text);
  // Unknown keys are ignored, while a missing one, tested next, is an error that names the field.
  j["extra"] = 1;
  auto extra = replacement_plan_from_json(j);
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, p);

  j.erase("backup_identity");
  auto missing = replacement_plan_from_json(j);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `backup_identity`");

  // The values in key order, as an array.
  nlohmann::json arr = nlohmann::json::array(
      {nlohmann::json::array({p.consent.parent.string(), p.consent.image.string(),
                              nlohmann::json::array({nlohmann::json::array({"", p.consent.entries[0].identity}),
                                                     {{"suffix", ".meta.ini"},
                                                      {"identity", p.consent.entries[1].identity}}})}),
       p.stage_dir.string(), p.stage_image.string(), p.stage_identity, p.backup_dir.string(), p.backup_identity});
  // The two entries are written differently, the first as an array and the second as an object, so
  // both forms can be mixed within one document.
  auto from_array = replacement_plan_from_json(arr);
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, p);

  // The last of two equal keys must not win silently.
  std::string dup = text;
  // Position 1 is just after the opening brace, so the false value comes first and the real one
  // last. A reader that let the last key win would return a plan equal to p and hide the
  // duplicate.
  dup.insert(1, "\"stage_dir\":\"/elsewhere\",");
  auto d = replacement_plan_parse(dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::InvalidData);

  struct TypeCase {
    const char* text;
    const char* record;
  };
  // The error names the innermost record that met the wrong type. With consent set to 7 the other
  // plan fields are absent too, but the message is about ReplacementConsent; with true inside
  // entries it is about Entry.
  const TypeCase types[] = {
      {"5", "struct ReplacementPlan"},
      {"\"x\"", "struct ReplacementPlan"},
      {"{\"consent\":7}", "struct ReplacementConsent"},
      {"{\"consent\":{\"parent\":\"/\",\"image\":\"/a\",\"entries\":[true]}}", "struct Entry"},
  };
  for (const TypeCase& c : types) {
    auto r = replacement_plan_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.record), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace morva::imaging
