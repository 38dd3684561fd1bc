/*
 * Sweeps an output folder for what ended local jobs left behind. interrupted_local_outputs_remove
 * lists the folder once and sorts each entry by name: a parsed temporary goes to
 * leftover_temporary_remove, a replacement staging folder to abandoned_staging_remove. A name
 * alone proves nothing, so the pid in it must belong to an ended process and the entry on disk
 * must pass an ownership check before anything is unlinked. An entry that fails a check is skipped
 * with success, while a failed removal ends the sweep with its error.
 */
#include "imaging/local_output_leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_fs.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "platform/file_handle.hpp"
#include "platform/process.hpp"

namespace morva::imaging {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIncomplete = ".incomplete";
constexpr std::string_view kReplacePrefix = ".morva-replace-";
constexpr std::string_view kStage = ".stage";

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 still fits in
  // 64 bits, while some twenty-digit numbers do not.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "12a" parses as 12 with `end` short of the text;
  // comparing `end` refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A process of ours that has ended (this process never counts as ended).
bool process_gone(std::uint64_t pid) {
  // Pid 0 would make kill address the caller's own process group, and the upper bound keeps the
  // cast to pid_t positive, since negative values address groups too.
  if (pid == 0 || pid > 0x3fffffff || pid == platform::process_id()) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
  // another user, so ESRCH alone counts as gone; a reused pid merely delays the cleanup.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A regular file of this user, not followed through a link.
std::optional<struct stat> own_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return st;
}

// The image a sidecar name belongs to, or the name itself.
std::string image_of(const std::string& name) {
  // With ".seek" among the suffixes, "disk.img.seek" gives "disk.img". The empty suffix is skipped
  // because it would match each name, and the size test keeps a name that is nothing but a suffix
  // whole.
  for (std::string_view suffix : kImageSetMemberSuffixes)
    if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
      return name.substr(0, name.size() - suffix.size());
  return name;
}

// One leftover temporary, and the sidecar published from it when its image
// never was.
Status leftover_temporary_remove(const fs::path& folder, const std::string& entry, const LocalTemporaryName& parsed,
                                 const struct stat& st) {
  // A link count above one means the temporary also has a second name, which may be the published
  // sidecar; with a count of one there is nothing to look for.
  if (st.st_nlink > 1) {
    const fs::path published = folder / parsed.name;
    struct stat pst {};
    const std::string image = image_of(parsed.name);
    // Device and inode must both match, so a file that merely carries the published name, such as
    // one from an earlier job, is kept.
    const bool same_file = ::lstat(published.c_str(), &pst) == 0 && pst.st_dev == st.st_dev && pst.st_ino == st.st_ino;
    struct stat ist {};
    const bool image_published = ::lstat((folder / image).c_str(), &ist) == 0;
    // The sidecar goes before the temporary: the temporary is the only evidence that the sidecar
    // is a leftover, so if this unlink fails it stays for the next sweep. ENOENT counts as done.
    if (same_file && image != parsed.name && !image_published && ::unlink(published.c_str()) != 0 && errno != ENOENT)
      return fail_errno(errno);
  }
  if (::unlink((folder / entry).c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

// ".morva-replace-<pid>-<ns>" of a staging folder's name, with its pid.
std::optional<std::pair<std::string, std::uint64_t>> staging_base(std::string_view entry) {
  // ".morva-replace-4242-1700.stage" gives the base ".morva-replace-4242-1700" and pid 4242. The
  // part after the dash must be a number too, but its value is not kept.
  if (!entry.starts_with(kReplacePrefix) || !entry.ends_with(kStage)) return std::nullopt;
  const std::string_view base = entry.substr(0, entry.size() - kStage.size());
  const std::string_view rest = base.substr(kReplacePrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = decimal(rest.substr(0, dash));
  if (!pid || !decimal(rest.substr(dash + 1))) return std::nullopt;
  return std::pair{std::string(base), *pid};
}

// The folder is a directory of this user whose marker names it.
bool owned_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // O_NOFOLLOW refuses a marker that is a link, and O_NONBLOCK keeps a FIFO of that name from
  // hanging the sweep.
  const int fd = ::open((folder / kOwnedDirectoryMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  platform::FileHandle marker(fd);
  auto content = platform::file_read_to_end_limited(marker, 8192, 8192);
  const std::string expected_prefix = folder.filename().string() + ":";
  if (!content || !content->starts_with(expected_prefix)) return false;
  std::error_code ec;
  // The marker holds the folder's name, a colon and a path. That path must resolve to this very
  // directory, so a marker copied into another folder does not vouch for it, and a path that
  // cannot be resolved counts as not owned.
  return fs::equivalent(fs::path(content->substr(expected_prefix.size())), folder, ec) && !ec;
}

// A staging folder of a local job of process `pid`: its marker and that
// process's temporaries, at least one of them.
bool staging_of_local_job(const fs::path& stage, std::uint64_t pid) {
  auto names = folder_entry_names(stage);
  if (!names) return false;
  bool temporary = false;
  for (const std::string& name : *names) {
    if (name == kOwnedDirectoryMarker) continue;
    auto parsed = local_temporary_name_parse(name);
    if (!parsed || parsed->pid != pid || !own_file(stage / name)) return false;
    temporary = true;
  }
  return temporary;
}

// Returning success without removing anything means the pair is not provably abandoned. The backup
// folder is found through the staging folder's base name, so both must exist and carry their own
// marker.
Status abandoned_staging_remove(const fs::path& folder, const std::string& entry) {
  const auto base = staging_base(entry);
  if (!base || !process_gone(base->second)) return {};
  const fs::path stage = folder / entry;
  const fs::path backup = folder / (base->first + ".backup");
  if (!owned_folder(stage) || !owned_folder(backup) || !staging_of_local_job(stage, base->second)) return {};
  struct stat st {};
  // Only ENOENT proves that there is no transaction record. A record that exists, or a lookup that
  // fails in another way, leaves both folders in place.
  if (::lstat((backup / kReplacementTransactionFile).c_str(), &st) == 0 || errno != ENOENT) return {};
  MORVA_CHECK(directory_remove_tree(stage));
  return directory_remove_tree(backup);
}

}  // namespace

// Parses from the right, so the published name may itself contain dots:
// ".disk.img.4242.7.incomplete" drops its ends to "disk.img.4242.7", then yields counter 7, pid
// 4242 and the name "disk.img". An empty name is refused.
std::optional<LocalTemporaryName> local_temporary_name_parse(std::string_view entry) {
  if (entry.size() <= 1 + kIncomplete.size() || entry.front() != '.' || !entry.ends_with(kIncomplete))
    return std::nullopt;
  std::string_view rest = entry.substr(1, entry.size() - 1 - kIncomplete.size());
  const std::size_t counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos || !decimal(rest.substr(counter_dot + 1))) return std::nullopt;
  rest = rest.substr(0, counter_dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
  const auto pid = decimal(rest.substr(pid_dot + 1));
  if (!pid) return std::nullopt;
  return LocalTemporaryName{std::string(rest.substr(0, pid_dot)), *pid};
}

Status interrupted_local_outputs_remove(const fs::path& folder) {
  bool removed = false;
  for (const std::string& entry : MORVA_TRY(folder_entry_names(folder))) {
    if (auto parsed = local_temporary_name_parse(entry); parsed && process_gone(parsed->pid)) {
      if (auto st = own_file(folder / entry)) {
        MORVA_CHECK(leftover_temporary_remove(folder, entry, *parsed, *st));
        removed = true;
      }
    } else if (entry.starts_with(kReplacePrefix)) {
      MORVA_CHECK(abandoned_staging_remove(folder, entry));
    }
  }
  // One sync after the loop makes the unlinks of the temporaries durable together; a folder where
  // no temporary was removed is not synced here.
  if (removed) return platform::folder_sync(folder);
  return {};
}

}  // namespace morva::imaging
