/*
 * Carries the file-system side of a hand-off, for the instance that writes the file and the
 * elevated one that reads it. The writer locates the folder, has handoff_folder_prepare create or
 * check it, then passes each new file to handoff_file_secure. The reader starts from a bare path:
 * handoff_location_check tests its text, then the folder chain, then the opened folder and file,
 * and returns the descriptors that removal works on. Both sides share folder_security_verify and
 * handoff_directory_chain_check, so a rule changed there changes for both. Broken rules are
 * reported as invalid_setup and system failures as handoff_failed.
 */
#include "elevation/handoff_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/ascii.hpp"
#include "elevation/handoff_format.hpp"
#include "platform/handoff_private_folder.hpp"

namespace morva::elevation {
namespace {

namespace pf = morva::platform;

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

const char* const kSymlinkText = "handoff directory traverses a symlink or is not a directory";
const char* const kNotPrivate = "handoff ACL is not private";

// Keeps only the message, so a caller that needs the system's error code, as folder_open does,
// must look at it before converting.
ElevationError system_error(const Error& e) { return ElevationError::handoff_failed(e.message()); }

// Empty pieces are dropped: "/a//b/" gives "a" and "b". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // `<=` admits a start equal to the size, as after a trailing slash; the search then finds
  // nothing, no piece is added and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = text.find('/', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) pieces.push_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

// "/a/b" gives "b", a text without a slash is returned whole, and a trailing slash gives an empty
// name, which handoff_file_name_is_valid refuses.
std::string_view last_component(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A HOME that is set but empty still counts and is returned as it is; the password database is
// asked only when HOME is unset.
std::optional<std::string> home_folder(const EnvironmentLookup& environment) {
  if (auto home = environment("HOME")) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested. The directory is copied out because pw_dir points into `buf`.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The folder's own facts on its descriptor: a directory, the private mode and
// no extended ACL (access or default).
ElevationStatus folder_security_verify(const platform::FileHandle& folder, uid_t expected) {
  auto facts = pf::entry_facts_of(folder);
  if (!facts) return elevation_fail(system_error(facts.error()));
  if (facts->owner != expected) return elevation_fail(ElevationError::invalid_setup("handoff has another owner"));
  if (facts->type != pf::EntryType::Directory) return elevation_fail(ElevationError::invalid_setup(kSymlinkText));
  // The mode must be equal, not merely no wider: 0500 is refused just as 0750 is.
  if (facts->mode != kFolderMode) return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
  auto acl = pf::entry_has_extended_acl(folder, true);
  if (!acl) return elevation_fail(system_error(acl.error()));
  if (*acl) return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
  return {};
}

ElevationResult<platform::FileHandle> folder_open(const std::filesystem::path& folder) {
  auto opened = pf::folder_open_nofollow(folder);
  if (!opened) {
    // A no-follow open that meets a link or a non-directory ends in one of these two codes. They
    // mean the path breaks the folder rule, so they are kept apart from real system failures.
    const auto code = opened.error().os_code();
    if (code && (*code == ELOOP || *code == ENOTDIR))
      return elevation_fail(ElevationError::invalid_setup(kSymlinkText));
    return elevation_fail(system_error(opened.error()));
  }
  return std::move(*opened);
}

}  // namespace

EnvironmentLookup process_environment_lookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // The value is copied because a later change to the environment may invalidate the pointer
    // from getenv. A variable set to nothing yields an empty string, not none.
    return std::string(v);
  };
}

ElevationResult<std::filesystem::path> handoff_folder_locate(const EnvironmentLookup& environment) {
  if (auto local = environment("LOCALAPPDATA")) return std::filesystem::path(*local) / "MorvaClone" / "Elevation";
  std::optional<std::string> profile = environment("USERPROFILE");
  if (!profile) profile = home_folder(environment);
  // The tail from AppData on is the one handoff_path_shape_check demands, so the two must change
  // together.
  if (profile) return std::filesystem::path(*profile) / "AppData" / "Local" / "MorvaClone" / "Elevation";
  return elevation_fail(ElevationError::handoff_failed("user local application data directory is unavailable"));
}

bool handoff_file_name_is_valid(std::string_view name) {
  // The exact length comes first because the substr calls below rely on it: 8 bytes of prefix, 16
  // digits and 5 bytes of suffix make 29.
  if (name.size() != 29 || !handoff_utf8_valid(name)) return false;
  if (name.substr(0, 8) != "handoff-" || name.substr(24) != ".json") return false;
  for (const char c : name.substr(8, 16)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

ElevationStatus handoff_path_shape_check(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!handoff_file_name_is_valid(last_component(text)))
    return elevation_fail(ElevationError::invalid_setup("handoff filename is invalid"));
  if (!handoff_utf8_valid(text)) return elevation_fail(ElevationError::invalid_setup("handoff path is not Unicode"));
  const auto outside = [] {
    return elevation_fail(ElevationError::invalid_setup("handoff is outside the private application directory"));
  };
  if (text.empty() || text.front() != '/') return outside();
  const std::vector<std::string_view> pieces = split_pieces(text);
  // Dot pieces are refused because the checks compare names and climb by parent_path, both purely
  // textual; with ".." the levels examined would not be the levels the system resolves.
  for (const std::string_view piece : pieces)
    if (piece == "." || piece == "..") return outside();
  if (pieces.size() < 5) return outside();
  static constexpr std::string_view kFolders[] = {"AppData", "Local", "MorvaClone", "Elevation"};
  // For /home/u/AppData/Local/MorvaClone/Elevation/ plus the file name there are 7 pieces, so base
  // is 2: pieces 2 to 5 are compared with kFolders and piece 6 is the file name.
  const std::size_t base = pieces.size() - 5;
  for (std::size_t i = 0; i < 4; ++i)
    if (!ascii_iequals(pieces[base + i], kFolders[i])) return outside();
  if (!handoff_file_name_is_valid(pieces.back())) return outside();
  if (path.parent_path().empty()) return elevation_fail(ElevationError::invalid_setup("handoff directory is missing"));
  return {};
}

// Climbs from the folder to the root, looking at each level by path: /a/b, then /a, then /. Only
// the first level has to prove it is a directory, since a level that contains another must be one
// unless it is a link, and links are refused at every level.
ElevationStatus handoff_directory_chain_check(const std::filesystem::path& folder) {
  std::filesystem::path level = folder;
  bool first = true;
  while (true) {
    auto facts = pf::entry_facts_at_path(level);
    if (!facts) return elevation_fail(system_error(facts.error()));
    if (facts->type == pf::EntryType::Symlink) return elevation_fail(ElevationError::invalid_setup(kSymlinkText));
    if (first && facts->type != pf::EntryType::Directory)
      return elevation_fail(ElevationError::invalid_setup(kSymlinkText));
    first = false;
    std::filesystem::path parent = level.parent_path();
    // The root is its own parent and a relative path runs out into an empty one; either ends the
    // climb.
    if (parent.empty() || parent == level) break;
    level = std::move(parent);
  }
  return {};
}

ElevationStatus handoff_security_verify(const platform::FileHandle& entry, uid_t expected) {
  auto facts = pf::entry_facts_of(entry);
  if (!facts) return elevation_fail(system_error(facts.error()));
  // Directories go to the stricter folder rules. Anything else is held to the file rules whatever
  // its type, so handoff_location_check tests for a regular file itself.
  if (facts->type == pf::EntryType::Directory) return folder_security_verify(entry, expected);
  if (facts->owner != expected) return elevation_fail(ElevationError::invalid_setup("handoff has another owner"));
  if (facts->mode != kFileMode) return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
  // Default ACLs exist only on directories, so only the file's access ACL matters here.
  auto acl = pf::entry_has_extended_acl(entry, false);
  if (!acl) return elevation_fail(system_error(acl.error()));
  if (*acl) return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
  return {};
}

ElevationResult<platform::FileHandle> handoff_folder_prepare(const std::filesystem::path& folder) {
  // Recorded before anything is created, because afterwards a new folder looks like an old one. It
  // decides below whether the folder is made private or has to be the user's already.
  const bool existed = pf::entry_facts_at_path(folder).has_value();
  std::vector<std::filesystem::path> missing;
  std::filesystem::path level = folder;
  // Gathers the missing levels deepest first. If only /home/u exists, `missing` runs from
  // Elevation up to AppData and `level` stops at /home/u.
  while (!pf::entry_facts_at_path(level)) {
    missing.push_back(level);
    std::filesystem::path parent = level.parent_path();
    if (parent.empty() || parent == level)
      return elevation_fail(ElevationError::invalid_setup("handoff directory has no existing ancestor"));
    level = std::move(parent);
  }
  // The existing ancestor is checked before anything is created beneath it.
  if (auto chain = handoff_directory_chain_check(level); !chain) return std::unexpected(chain.error());
  // Walks the list backwards so that parents are made before children. Each new level is looked up
  // again before the next is made inside it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool is_folder = std::next(it) == missing.rend();
    if (auto made = pf::folder_create(*it, is_folder ? kFolderMode : 0777); !made)
      return elevation_fail(system_error(made.error()));
    auto facts = pf::entry_facts_at_path(*it);
    if (!facts) return elevation_fail(system_error(facts.error()));
    if (facts->type != pf::EntryType::Directory) return elevation_fail(ElevationError::invalid_setup(kSymlinkText));
  }
  const uid_t user = pf::effective_user();
  platform::FileHandle opened = MORVA_ELEVATION_TRY(folder_open(folder));
  // The mode given at creation is subject to the umask, and a parent's default ACL can be
  // inherited, so a new folder is made private through its descriptor. An existing folder is never
  // repaired: one with mode 0755 fails the verification below.
  if (!existed) {
    if (auto applied = pf::entry_make_private(opened, kFolderMode); !applied)
      return elevation_fail(system_error(applied.error()));
  } else {
    auto facts = pf::entry_facts_of(opened);
    if (!facts) return elevation_fail(system_error(facts.error()));
    if (facts->owner != user) return elevation_fail(ElevationError::invalid_setup("handoff store has another owner"));
  }
  if (auto verified = folder_security_verify(opened, user); !verified) return std::unexpected(verified.error());
  // The first walk began at the nearest existing ancestor and did not cover the levels created
  // since, so the whole chain is walked now.
  if (auto chain = handoff_directory_chain_check(folder); !chain) return std::unexpected(chain.error());
  return opened;
}

// Sets the mode and then reads the result back, both through the descriptor, so the file's name
// plays no part.
ElevationStatus handoff_file_secure(const platform::FileHandle& file) {
  if (auto applied = pf::entry_make_private(file, kFileMode); !applied)
    return elevation_fail(system_error(applied.error()));
  return handoff_security_verify(file, pf::effective_user());
}

ElevationResult<HandoffLocation> handoff_location_check(const std::filesystem::path& path) {
  if (auto shape = handoff_path_shape_check(path); !shape) return std::unexpected(shape.error());
  const std::filesystem::path folder = path.parent_path();
  if (auto chain = handoff_directory_chain_check(folder); !chain) return std::unexpected(chain.error());
  HandoffLocation location;
  location.folder = MORVA_ELEVATION_TRY(folder_open(folder));
  auto folder_facts = pf::entry_facts_of(location.folder);
  if (!folder_facts) return elevation_fail(system_error(folder_facts.error()));
  // The expected owner comes from the folder, not from the process, because the elevated reader
  // may run as another user than the writer. The file is then held to the same owner.
  location.owner = folder_facts->owner;
  if (auto verified = folder_security_verify(location.folder, location.owner); !verified)
    return std::unexpected(verified.error());
  location.name = std::string(last_component(path.native()));
  // The entry is examined by name before it is opened, then again through its descriptor, so the
  // final verdict is about the file actually opened. An entry that is neither regular nor a link
  // returns with `file` unset, which callers must test.
  auto facts = pf::entry_facts_in(location.folder, location.name);
  if (!facts) return elevation_fail(system_error(facts.error()));
  if (facts->owner != location.owner)
    return elevation_fail(ElevationError::invalid_setup("handoff owner does not match its store"));
  if (facts->type == pf::EntryType::Regular) {
    if (facts->mode != kFileMode) return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
    auto file = pf::file_open_in_nofollow(location.folder, location.name);
    if (!file) return elevation_fail(system_error(file.error()));
    if (auto verified = handoff_security_verify(*file, location.owner); !verified)
      return std::unexpected(verified.error());
    location.file = std::move(*file);
  } else if (facts->type == pf::EntryType::Symlink) {
    // A link has no security of its own to speak of; it is never private.
    return elevation_fail(ElevationError::invalid_setup(kNotPrivate));
  }
  return location;
}

void handoff_file_remove_checked(const HandoffLocation& location, dev_t device, ino_t inode) {
  auto facts = pf::entry_facts_in(location.folder, location.name);
  // A file put under the same name later has another inode and is left alone.
  if (!facts || facts->type != pf::EntryType::Regular || facts->device != device || facts->inode != inode) return;
  (void)pf::file_remove_in(location.folder, location.name);
}

void handoff_file_remove(const std::filesystem::path& path) {
  if (!handoff_file_name_is_valid(last_component(path.native()))) return;
  auto location = handoff_location_check(path);
  if (!location || !location->file) return;
  auto facts = pf::entry_facts_of(location->file);
  if (!facts || facts->type != pf::EntryType::Regular) return;
  // The identity is read from the descriptor that passed the check. `location` keeps that file
  // open until the removal is done, so its inode number cannot be reused by another file
  // meanwhile.
  handoff_file_remove_checked(*location, facts->device, facts->inode);
}

std::string handoff_ready_event_name(const std::filesystem::path& path) {
  const std::string_view name = last_component(path.native());
  std::string out = "Local\\MorvaCloneReady-";
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    // Copy the longest valid UTF-8 run, one character at a time.
    const unsigned char b = static_cast<unsigned char>(name[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. A name
    // ending in the cut-off pair E2 82 gets two replacement characters: E2 asks for 3 bytes where
    // 2 remain, and 82 has length 0. Each turn moves on by at least one byte.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && name.size() - i >= len && handoff_utf8_valid(name.substr(i, len))) {
      out.append(name.substr(i, len));
      j = i + len;
    } else {
      out += "\xEF\xBF\xBD";
      j = i + 1;
    }
    i = j;
  }
  return out;
}

}  // namespace morva::elevation
