// labels: unit
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "platform/file_output.hpp"
#include "platform/file_paths.hpp"
#include "platform/free_space.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"

namespace morva::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises the rules for opening inputs, reading bounded files, creating and publishing outputs,
// identifying files and checking paths, using real files in temporary folders. The output tests
// follow one path: a temporary is created beside its target, written through its handle, and then
// either published under the final name without replacing anything or deleted with its guard. Many
// refusals are tabled as path, error kind and exact message, so rewording a message breaks these
// tests. This text is shared because both the plain open and the bounded read can return it.
constexpr const char* kNotRegular = "input must be an existing regular file, not a link or device";

// Equal hashes before and after a refused move show that the existing file kept its bytes.
std::string file_sha256(const fs::path& p) { return sha256_hex_of_text(read_file(p)); }

// Uppercase digits fail, but an empty text passes, so the callers check the length as well.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The refusals share one loop, while the absent file is checked apart because it must also carry
// the system's error code.
TEST(InputFileOpenRegular, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  TempDir dir;
  write_file(dir / "disk.img", "image bytes");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "disk.img", dir / "link.img");
  fs::create_symlink(dir / "missing.img", dir / "dangling.img");
  ASSERT_EQ(::mkfifo((dir / "pipe.img").c_str(), 0600), 0);
  // Binding a Unix socket to a path creates a socket entry in the folder, which exists but is not
  // a regular file.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "s.img").string();
  // sun_path is a short fixed array, so a long temporary folder must stop the test here, before
  // strcpy runs past its end. Strictly less leaves room for the closing NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // con.img and disk.img:meta are never created, so getting InvalidInput for them instead of
  // NotFound shows that the name rules win over a missing file.
  struct Row {
    fs::path path;
    ErrorKind kind;
    std::string message;
  } refusals[] = {
      {dir / "folder", ErrorKind::InvalidInput, kNotRegular},
      {dir / "link.img", ErrorKind::InvalidInput, kNotRegular},
      {dir / "dangling.img", ErrorKind::InvalidInput, kNotRegular},
      {dir / "pipe.img", ErrorKind::InvalidInput, kNotRegular},  // would block a plain open
      {dir / "s.img", ErrorKind::InvalidInput, kNotRegular},
      {"/dev/null", ErrorKind::InvalidInput, kNotRegular},
      {"/dev/zero", ErrorKind::InvalidInput, kNotRegular},
      {dir / "con.img", ErrorKind::InvalidInput, "Windows reserved device names are not supported"},
      {dir / "disk.img:meta", ErrorKind::InvalidInput,
       "Windows alternate data stream paths are not supported"},
  };
  for (const auto& row : refusals) {
    auto r = input_file_open_regular(row.path);
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().kind(), row.kind) << row.path;
    EXPECT_EQ(r.error().message(), row.message) << row.path;
  }
  auto missing = input_file_open_regular(dir / "absent.img");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  ::close(sock);

  auto ok = input_file_open_regular(dir / "disk.img");
  ASSERT_TRUE(ok) << ok.error().message();
  // The fifo row needs an open that does not wait, yet the handle handed out must not carry
  // O_NONBLOCK. Access mode and O_NONBLOCK are status flags read with F_GETFL; close-on-exec
  // belongs to the descriptor and needs F_GETFD.
  int flags = ::fcntl(ok->fd(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(ok->fd(), F_GETFD) & FD_CLOEXEC, 0);
  auto bytes = file_read_to_end_limited(*ok, 1024);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "image bytes");
}

TEST(FileReadToEndLimited, StopsAtTheLimit) {
  TempDir dir;
  write_file(dir / "meta", std::string(100, 'x'));
  // For the 100-byte file a limit of 99 gives 99 bytes and no error: this function cuts, where
  // file_read_bounded refuses. The rows with 4 and 1 as the third argument show that a small value
  // there does not shorten the result.
  struct Row {
    std::size_t limit, initial, want;
  } rows[] = {{101, 65536, 100}, {100, 65536, 100}, {99, 4, 99}, {0, 65536, 0}, {1000, 1, 100}};
  for (const auto& row : rows) {
    // A new handle for each row makes every read start at byte 0, whatever the previous one
    // consumed.
    auto file = input_file_open_regular(dir / "meta");
    ASSERT_TRUE(file);
    auto r = file_read_to_end_limited(*file, row.limit, row.initial);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), row.want) << row.limit;
  }
}

TEST(FileReadBounded, SidecarReadsRefuseLinksFoldersAndOversize) {
  TempDir dir;
  // The wording belongs to the caller, and the rows below expect it back unchanged.
  const BoundedReadMessages messages{"meta must be a regular file", "meta exceeds the size limit",
                                     "meta grew beyond the size limit"};
  // 64 bytes is exactly the limit and must pass, while 65 is the smallest size that must fail.
  write_file(dir / "exact.meta.ini", std::string(64, 'm'));
  write_file(dir / "over.meta.ini", std::string(65, 'm'));
  write_file(dir / "empty.meta.ini", "");
  fs::create_directory(dir / "folder.meta.ini");
  fs::create_symlink(dir / "exact.meta.ini", dir / "link.meta.ini");
  fs::create_symlink(dir / "nowhere", dir / "dangling.meta.ini");
  ASSERT_EQ(::mkfifo((dir / "pipe.meta.ini").c_str(), 0600), 0);

  auto exact = file_read_bounded(dir / "exact.meta.ini", 64, messages);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, std::string(64, 'm'));
  auto empty = file_read_bounded(dir / "empty.meta.ini", 64, messages);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // The check that refuses decides the error: links and folders give InvalidData with the caller's
  // text, but the fifo gives InvalidInput with the opener's text. Reordering the checks would
  // change what callers see.
  struct Row {
    const char* name;
    ErrorKind kind;
    std::string message;
  } rows[] = {
      {"over.meta.ini", ErrorKind::InvalidData, messages.too_large},
      {"folder.meta.ini", ErrorKind::InvalidData, messages.not_regular},
      {"link.meta.ini", ErrorKind::InvalidData, messages.not_regular},
      {"dangling.meta.ini", ErrorKind::InvalidData, messages.not_regular},
      {"pipe.meta.ini", ErrorKind::InvalidInput, kNotRegular},
  };
  for (const auto& row : rows) {
    auto r = file_read_bounded(dir / row.name, 64, messages);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), row.kind) << row.name;
    EXPECT_EQ(r.error().message(), row.message) << row.name;
  }
  auto missing = file_read_bounded(dir / "absent.meta.ini", 64, messages);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(OutputPathCheckAbsent, RefusesAnythingThatExists) {
  TempDir dir;
  write_file(dir / "taken.img", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling.img");
  EXPECT_TRUE(output_path_check_absent(dir / "new.img"));
  // A missing parent folder still counts as an absent output. It is incomplete_output_create that
  // reports NotFound for such a folder.
  EXPECT_TRUE(output_path_check_absent(dir / "no-folder" / "new.img"));

  // The dangling link counts as taken although its target does not exist, so the check must look
  // at the link itself and not follow it. The trailing slash leaves a path without a file name.
  struct Row {
    fs::path path;
    ErrorKind kind;
    std::string message;
  } rows[] = {
      {dir / "taken.img", ErrorKind::AlreadyExists, "output already exists; refusing to overwrite"},
      {dir / "dangling.img", ErrorKind::AlreadyExists, "output already exists; refusing to overwrite"},
      {dir.path().string() + "/", ErrorKind::InvalidInput, "output must name a file"},
      {dir / "aux.img", ErrorKind::InvalidInput, "Windows reserved device names are not supported"},
  };
  for (const auto& row : rows) {
    auto r = output_path_check_absent(row.path);
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().kind(), row.kind) << row.path;
    EXPECT_EQ(r.error().message(), row.message) << row.path;
  }
  // taken.img is a file, so nothing can exist below it, but the path is reported as an error and
  // not as free.
  auto under_file = output_path_check_absent(dir / "taken.img" / "x.img");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), ErrorKind::NotADirectory);
}

TEST(IncompleteOutput, NamedAfterTheTargetAndDeletedUnlessPublished) {
  TempDir dir;
  auto t = incomplete_output_create(dir / "disk.img");
  ASSERT_TRUE(t) << t.error().message();
  // Copied out because the guard is moved away below, and the path is still needed to see that the
  // file is gone.
  const fs::path temp_path = *t->path();
  const std::string prefix = ".disk.img." + std::to_string(process_id()) + ".";
  const std::string name = temp_path.filename().string();
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".incomplete")) << name;
  // 11 is the length of ".incomplete". With process id 42, ".disk.img.42.7.incomplete" has 25
  // characters and a prefix of 13, so 25 - 13 - 11 leaves the single digit 7.
  const std::string counter = name.substr(prefix.size(), name.size() - prefix.size() - 11);
  EXPECT_FALSE(counter.empty());
  EXPECT_TRUE(std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << name;
  // The temporary must share the target's folder, since a rename cannot cross file systems.
  EXPECT_EQ(temp_path.parent_path(), dir.path());
  ASSERT_TRUE(file_write_all(t->file(), "partial"));
  EXPECT_TRUE(fs::exists(temp_path));
  owned_temporary_drop(std::move(*t));
  EXPECT_FALSE(fs::exists(temp_path));

  auto kept = incomplete_output_create(dir / "disk.img");
  ASSERT_TRUE(kept);
  // Taking the path passes ownership to the caller, so destroying the guard on the next line must
  // leave the file in place.
  auto taken = kept->take_path();
  { auto gone = std::move(*kept); }
  EXPECT_TRUE(fs::exists(*taken));

  auto nameless = incomplete_output_create(dir.path().string() + "/");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "output must name a file");
  auto no_folder = incomplete_output_create(dir / "absent" / "disk.img");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::NotFound);
}

TEST(IncompleteOutput, RelativeTargetLandsInTheCurrentFolder) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    auto t = incomplete_output_create("disk.img");
    ASSERT_TRUE(t);
    // A bare name has an empty parent path, and the temporary is expected under "." in that case.
    EXPECT_EQ(t->path()->parent_path(), fs::path("."));
    EXPECT_TRUE(fs::exists(dir / t->path()->filename().string()));
  }
  // The inner block has already ended, so the guard deleted its file while the relative path still
  // resolved. Restoring the folder earlier would send that deletion to the wrong place. The
  // working folder is shared by the whole process, so it must be put back for later tests.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(IncompleteOutput, ConcurrentTemporariesForOneTargetAreDistinct) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 40;
  std::mutex mutex;
  std::vector<OwnedTemporary> all;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        auto t = incomplete_output_create(dir / "disk.img");
        // Inside a thread this leaves only the lambda, not the test; the counts after the join
        // then come out short.
        ASSERT_TRUE(t) << t.error().message();
        // The lock covers only the shared vector, so the creations themselves still race with each
        // other.
        std::lock_guard lock(mutex);
        all.push_back(std::move(*t));
      }
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> names;
  // The vector keeps all guards alive, so no name can be freed and used again before the count. 8
  // threads with 40 files each must give 320 names and 320 directory entries.
  for (const auto& t : all) names.insert(*t.path());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(folder_names(dir.path()).size(), static_cast<std::size_t>(kThreads * kEach));
  // Destroying the guards must delete every file, which the empty folder confirms.
  all.clear();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(IncompleteOutput, ThirtyTwoTakenNamesGiveTheError) {
  TempDir dir;
  auto first = incomplete_output_create(dir / "disk.img");
  ASSERT_TRUE(first);
  std::string name = first->path()->filename().string();
  std::string prefix = ".disk.img." + std::to_string(process_id()) + ".";
  ASSERT_TRUE(name.starts_with(prefix));
  // stoull stops at the first character that is not a digit, so "7.incomplete" yields 7.
  unsigned long long n = std::stoull(name.substr(prefix.size()));
  // Each attempt takes the next number, so these files occupy every name the next call will try.
  // With n = 7 they are 8 to 39.
  for (unsigned long long k = n + 1; k <= n + 32; ++k)
    write_file(dir / (prefix + std::to_string(k) + ".incomplete"), "taken");
  auto full = incomplete_output_create(dir / "disk.img");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(full.error().message(), "could not allocate a unique incomplete output");
  // A failed attempt must neither truncate nor delete a file that was already there.
  for (unsigned long long k = n + 1; k <= n + 32; ++k)
    EXPECT_EQ(read_file(dir / (prefix + std::to_string(k) + ".incomplete")), "taken");
  auto next = incomplete_output_create(dir / "disk.img");
  ASSERT_TRUE(next);
  // The failed call used up its 32 numbers, so the next one gets n + 33, or 40 when n is 7. This
  // holds only while nothing else in the process creates such outputs in between.
  EXPECT_EQ(next->path()->filename().string(), prefix + std::to_string(n + 33) + ".incomplete");
}

TEST(FileMoveNoReplace, NeverReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "disk.img", "the existing image");
  fs::create_symlink(dir / "nowhere", dir / "dangling.img");
  const std::string before = file_sha256(dir / "disk.img");

  auto t = incomplete_output_create(dir / "disk.img");
  ASSERT_TRUE(t);
  ASSERT_TRUE(file_write_all(t->file(), "a new image"));
  const fs::path temp_path = *t->path();

  // A refused publish leaves the guard and its file intact, so the same temporary can be offered
  // to one target after another.
  for (const char* target : {"disk.img", "dangling.img"}) {
    auto r = t->publish(dir / target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_TRUE(t->path()) << "the guard keeps a temporary that was not published";
    EXPECT_EQ(read_file(temp_path), "a new image");
  }
  EXPECT_EQ(file_sha256(dir / "disk.img"), before);
  // A plain rename would have replaced the link itself, so it must still be a link afterwards.
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.img"));

  // The same rule is checked one level down, without the guard, where the error must also carry
  // EEXIST.
  auto raw = file_move_no_replace(temp_path, dir / "disk.img");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().os_code(), EEXIST);
  EXPECT_EQ(file_sha256(dir / "disk.img"), before);

  ASSERT_TRUE(t->publish(dir / "disk2.img"));
  // Publishing must clear the path, or the guard destroyed next would still hold a name it no
  // longer owns.
  EXPECT_FALSE(t->path());
  { auto gone = std::move(*t); }
  EXPECT_EQ(read_file(dir / "disk2.img"), "a new image");
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"dangling.img", "disk.img", "disk2.img"}));

  auto missing = file_move_no_replace(dir / "absent", dir / "disk3.img");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(FileMoveNoReplace, LinkFallbackNeverReplacesEither) {
  TempDir dir;
  write_file(dir / "disk.img", "the existing image");
  write_file(dir / "new.tmp", "a new image");
  const std::string before = file_sha256(dir / "disk.img");
  // Called directly, so this route is tested whatever kind of rename the file system supports.
  auto r = detail::file_move_by_link(dir / "new.tmp", dir / "disk.img");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(file_sha256(dir / "disk.img"), before);
  EXPECT_EQ(read_file(dir / "new.tmp"), "a new image");

  fs::create_directory(dir / "out");
  ASSERT_TRUE(detail::file_move_by_link(dir / "new.tmp", dir / "out" / "disk.img"));
  EXPECT_FALSE(fs::exists(dir / "new.tmp"));
  EXPECT_EQ(read_file(dir / "out" / "disk.img"), "a new image");
  // The move makes a second link and then removes the first name. A count of 1 shows that the old
  // name is really gone.
  EXPECT_EQ(fs::hard_link_count(dir / "out" / "disk.img"), 1u);
}

TEST(FileMoveReplace, BackupMovesLinksAndLength) {
  TempDir dir;
  write_file(dir / "disk.img", "old member");
  write_file(dir / "backup.img", "older backup");
  fs::create_directory(dir / "backup");
  ASSERT_TRUE(file_move_replace(dir / "disk.img", dir / "backup" / "disk.img"));
  EXPECT_EQ(read_file(dir / "backup" / "disk.img"), "old member");
  // The target now exists from the move before, and this function must overwrite it, unlike
  // file_move_no_replace.
  ASSERT_TRUE(file_move_replace(dir / "backup.img", dir / "backup" / "disk.img"));
  EXPECT_EQ(read_file(dir / "backup" / "disk.img"), "older backup");
  EXPECT_EQ(file_move_replace(dir / "absent", dir / "x").error().kind(), ErrorKind::NotFound);

  ASSERT_TRUE(file_hard_link(dir / "backup" / "disk.img", dir / "again.img"));
  EXPECT_EQ(fs::hard_link_count(dir / "again.img"), 2u);
  // Both names already refer to the same file here, and an existing target is refused even so.
  EXPECT_EQ(file_hard_link(dir / "again.img", dir / "backup" / "disk.img").error().kind(),
            ErrorKind::AlreadyExists);

  auto t = incomplete_output_create(dir / "sized.img");
  ASSERT_TRUE(t);
  ASSERT_TRUE(file_set_length(t->file(), 1u << 20));
  EXPECT_EQ(*file_size(t->file()), 1u << 20);
  // Setting a length works in both directions: the file first grows to 1 MiB and is then cut to 10
  // bytes.
  ASSERT_TRUE(file_set_length(t->file(), 10));
  EXPECT_EQ(*file_size(t->file()), 10u);
}

TEST(StateFileReplace, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(state_file_replace(dir / "resume.json", "{\"v\":1}"));
  EXPECT_EQ(read_file(dir / "resume.json"), "{\"v\":1}");
  // The first call created the file; this one must replace it completely, and the listing below
  // shows that no helper file stays behind.
  ASSERT_TRUE(state_file_replace(dir / "resume.json", "{\"v\":22}"));
  EXPECT_EQ(read_file(dir / "resume.json"), "{\"v\":22}");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"resume.json"}));
}

TEST(ImageFileIdentity, FollowsTheFileNotItsName) {
  TempDir dir;
  write_file(dir / "a.img", "same bytes");
  auto open_identity = [](const fs::path& p) {
    auto f = input_file_open_regular(p);
    EXPECT_TRUE(f) << p;
    auto id = image_file_identity(*f);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  };
  const std::string id = open_identity(dir / "a.img");
  // The text is 8 hex digits for the volume, a colon at index 8 and 16 digits for the file: 8 + 1
  // + 16 = 25.
  ASSERT_EQ(id.size(), 25u) << id;
  EXPECT_EQ(id[8], ':');
  EXPECT_TRUE(lower_hex(id.substr(0, 8)) && lower_hex(id.substr(9))) << id;

  // A rename or a hard link keeps the same underlying file and so the same identity. A copy with
  // equal bytes is another file on the same volume, so only the first 8 digits agree.
  fs::rename(dir / "a.img", dir / "b.img");
  EXPECT_EQ(open_identity(dir / "b.img"), id);
  fs::create_hard_link(dir / "b.img", dir / "c.img");
  EXPECT_EQ(open_identity(dir / "c.img"), id);
  fs::copy_file(dir / "b.img", dir / "copy.img");
  const std::string copy = open_identity(dir / "copy.img");
  EXPECT_NE(copy, id);
  EXPECT_EQ(copy.substr(0, 8), id.substr(0, 8)) << "same volume";

  // Both numbers are padded to full width, so the second keeps its seven leading zeros and the
  // length stays 25.
  EXPECT_EQ(file_identity_text(0x1234abcd, 0x00000001000000ffull), "1234abcd:00000001000000ff");

  for (const char* path : {"/dev/null", "/"}) {
    // Opened directly, because input_file_open_regular would refuse these paths before
    // image_file_identity could check the handle itself.
    FileHandle h(::open(path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(h) << path;
    auto r = image_file_identity(h);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "image output handle is not a regular file");
  }
}

TEST(PathRejectSymlinkComponents, EveryComponentIsExamined) {
  TempDir dir;
  fs::create_directories(dir / "work" / "transfers" / "job");
  write_file(dir / "work" / "transfers" / "job" / "job.json", "{}");
  fs::create_directory_symlink(dir / "work", dir / "linked");
  EXPECT_TRUE(path_reject_symlink_components(dir / "work" / "transfers" / "job" / "job.json"));
  // Components "." and ".." are accepted as long as no link is met on the way.
  EXPECT_TRUE(path_reject_symlink_components(dir / "work" / "." / "transfers" / ".." / "transfers"));
  EXPECT_TRUE(path_reject_symlink_components(dir.path().string() + "/work/"));

  // The link sits in the middle of the path and the last component is a real folder, so checking
  // only the end would miss it.
  auto linked = path_reject_symlink_components(dir / "linked" / "transfers" / "job");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(linked.error().message(), "transfer state path contains a symlink");
  auto last = path_reject_symlink_components(dir / "linked");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "transfer state path contains a symlink");
  // A path that does not exist yet is an error here, so a caller about to create a file has to
  // handle NotFound.
  auto missing = path_reject_symlink_components(dir / "work" / "absent" / "resume.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(OutputFolderCanonicalize, ExistingFoldersOnly) {
  TempDir dir;
  fs::create_directory(dir / "out");
  write_file(dir / "file.txt", "x");
  fs::create_directory_symlink(dir / "out", dir / "out-link");
  // The expected path is resolved too, since the temporary folder may itself be reached through a
  // link.
  const fs::path real = fs::canonical(dir / "out");
  EXPECT_EQ(*output_folder_canonicalize((dir / "out").string()), real);
  EXPECT_EQ(*output_folder_canonicalize((dir.path() / "out" / ".." / "out").string()), real);
  // A link to a folder is followed here, whereas path_reject_symlink_components refuses one.
  EXPECT_EQ(*output_folder_canonicalize((dir / "out-link").string()), real);
  EXPECT_EQ(*output_folder_canonicalize(""), fs::canonical(fs::current_path()));

  auto file = output_folder_canonicalize((dir / "file.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(file.error().message(), "Choose an existing working/output folder.");
  auto missing = output_folder_canonicalize((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(PlatformFacts, RandomIdsFreeSpaceAndProcessId) {
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id);
    // 32 hex digits stand for 16 bytes, two digits to a byte.
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(lower_hex(*id)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 16u);

  struct Counting final : RandomSource {
    Status fill(std::span<std::uint8_t> out) const override {
      // Byte i is i * 17, or 0x11 times i, so the bytes print as 00, 11, 22 and end with 15 * 17 =
      // 255 as ff. A swapped digit or byte order would show at once.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
      return {};
    }
  } counting;
  EXPECT_EQ(*random_hex_id(counting), "00112233445566778899aabbccddeeff");
  struct Failing final : RandomSource {
    Status fill(std::span<std::uint8_t>) const override {
      return fail(ErrorKind::Other, "operating system random source failed: test");
    }
  } failing;
  // A failing source must surface as an error, never as an id made from unfilled bytes.
  auto failed = random_hex_id(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Other);

  TempDir dir;
  auto free_bytes = disk_free_bytes(dir.path());
  ASSERT_TRUE(free_bytes);
  EXPECT_GT(*free_bytes, 0u);
  auto missing = disk_free_bytes(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace morva::platform
