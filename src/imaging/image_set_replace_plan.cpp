/*
 * Turns a user's consent to overwrite an image set into a plan that can be saved, read back and
 * proved again before use. Capture records the identities of existing members, allocation checks
 * them once more and creates the two marked folders, and the validators compare the stored
 * identities with those on disk. Reading a plan from JSON checks only its shape, so a parsed plan
 * must pass validation before its paths are acted on. Cleanup checks paths, transaction record and
 * markers, in that order, before it removes anything.
 */
#include "imaging/image_set_replace_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "core/windows_path.hpp"
#include "imaging/image_set_replace_commit.hpp"
#include "imaging/image_set_replace_fs.hpp"
#include "platform/clock.hpp"
#include "platform/file_identity.hpp"
#include "platform/process.hpp"

namespace morva::imaging {
namespace {

// Limits the retries after a name collision; each attempt reads the clock again and so can build a
// different name.
constexpr int kAllocateAttempts = 32;

Error invalid_input(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

bool is_member_suffix(std::string_view suffix) {
  for (std::string_view s : kImageSetMemberSuffixes)
    if (s == suffix) return true;
  return false;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_nanos_now() {
  const auto since = platform::system_clock().wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// O_NOFOLLOW makes the open fail when the last component is a symbolic link. The type is not
// checked here; file_entry_identity does that on the open descriptor.
Result<platform::FileHandle> open_for_identity(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put at a member's name must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return platform::FileHandle(fd);
}

// O_EXCL makes an existing marker an error, so a marker is never taken over from someone else. The
// content is the folder's name, a colon and its path: "/d/x.stage" gives "x.stage:/d/x.stage".
// Since a marker's identity includes its size and write time, rewriting it later would invalidate
// every plan that refers to it.
Status marker_create(const std::filesystem::path& folder) {
  const std::filesystem::path marker = folder / kOwnedDirectoryMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  const std::string content = folder.filename().string() + ":" + folder.string();
  MORVA_CHECK(platform::file_write_all(file, content));
  MORVA_CHECK(platform::file_sync(file));
  return file.close();
}

// ---- JSON reading, with serde-shaped texts -------------------------------

std::string json_type_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Error json_error(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Fields of one record, taken from an object by key or from an array by
// position.
class RecordReader {
 public:
  // Keeps a reference to the value and a view of the record name, so both must outlive the reader.
  // The field count matters only for the array form.
  RecordReader(const nlohmann::json& value, std::string_view record, std::size_t field_count)
      : value_(value), record_(record), count_(field_count) {}

  // Must succeed before field() is called, because field() indexes an array without a bounds
  // check. An array needs the exact length, so extra elements are refused there, while an object
  // with extra keys passes.
  Status check_shape() const {
    if (value_.is_object()) return {};
    if (value_.is_array()) {
      if (value_.size() != count_)
        return fail(json_error("invalid length " + std::to_string(value_.size()) + ", expected " +
                               std::string(record_) + " with " + std::to_string(count_) + " elements"));
      return {};
    }
    return fail(json_error("invalid type: " + json_type_text(value_) + ", expected " + std::string(record_)));
  }

  // The returned pointer refers into the JSON value and is valid only as long as that value is. In
  // the array form the key is unused, so each index must equal the field's position in the written
  // order.
  Result<const nlohmann::json*> field(std::size_t index, const char* key) const {
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(key);
    if (it == value_.end()) return fail(json_error(std::string("missing field `") + key + "`"));
    return &*it;
  }

  Result<std::string> text(std::size_t index, const char* key) const {
    const nlohmann::json* v = MORVA_TRY(field(index, key));
    if (!v->is_string()) return fail(json_error("invalid type: " + json_type_text(*v) + ", expected a string"));
    return v->get<std::string>();
  }

 private:
  const nlohmann::json& value_;
  std::string_view record_;
  std::size_t count_;
};

Result<ReplacementEntry> entry_from_json(const nlohmann::json& value) {
  RecordReader r(value, "struct Entry", 2);
  MORVA_CHECK(r.check_shape());
  ReplacementEntry e;
  e.suffix = MORVA_TRY(r.text(0, "suffix"));
  e.identity = MORVA_TRY(r.text(1, "identity"));
  return e;
}

// Checks shape and entry count only. Unknown suffixes, repeated entries and inconsistent paths get
// through here and are caught by replacement_consent_validate.
Result<ReplacementConsent> consent_from_json(const nlohmann::json& value) {
  RecordReader r(value, "struct ReplacementConsent", 3);
  MORVA_CHECK(r.check_shape());
  ReplacementConsent c;
  c.parent = MORVA_TRY(r.text(0, "parent"));
  c.image = MORVA_TRY(r.text(1, "image"));
  const nlohmann::json* entries = MORVA_TRY(r.field(2, "entries"));
  if (!entries->is_array())
    return fail(json_error("invalid type: " + json_type_text(*entries) + ", expected a sequence"));
  // The validator allows six; refuse a long list before copying it.
  if (entries->size() > kImageSetMemberSuffixes.size())
    return fail(invalid_input("serialized consent contains unsupported entries"));
  for (const nlohmann::json& e : *entries) c.entries.push_back(MORVA_TRY(entry_from_json(e)));
  return c;
}

}  // namespace

// Uses += because / would add a separator: "/d/a.img" with ".seek" becomes "/d/a.img.seek", not a
// child of the image. The empty suffix returns the image path itself.
std::filesystem::path image_set_member_path(const std::filesystem::path& image, std::string_view suffix) {
  std::filesystem::path out = image;
  out += std::string(suffix);
  return out;
}

// Resolves links in the parent only; the image's own name is left out, so a link at that name is
// still seen as a link later. The parent must exist, or canonical fails.
Result<std::filesystem::path> image_parent_canonicalize(const std::filesystem::path& image) {
  std::filesystem::path parent = image.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(parent, ec);
  if (ec) return fail_errno(ec.value());
  // canonical has already resolved every link, so lstat finds a link here only if the folder was
  // swapped in between.
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(invalid_input("image parent must be a real directory"));
  return std::filesystem::path(path_strip_verbatim_prefix(canonical.string()));
}

// Reads everything from the open descriptor, so a rename at the path cannot mix facts of two
// files. A 4096-byte file written 2 s and 5 ns after the epoch gives "<id>:4096:2000000005"; times
// before 1970 are recorded as 0.
Result<std::string> file_entry_identity(const platform::FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(invalid_input("entry is not regular file"));
  const std::string id = MORVA_TRY(platform::image_file_identity(file));
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (st.st_mtim.tv_sec < 0) ns = 0;
  return id + ":" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" +
         std::to_string(static_cast<std::uint64_t>(ns));
}

// Only ENOENT from lstat counts as absent. A dangling link is refused, since lstat sees the link
// itself, and a file that vanishes before the open is an error rather than a missing member.
Result<std::optional<std::string>> image_set_entry_identity(const std::filesystem::path& member) {
  struct stat st {};
  if (::lstat(member.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_errno(errno);
  }
  // Sockets, FIFOs and devices are not caught by this test; a FIFO, for example, opens without
  // blocking and is then refused by the regular-file check in file_entry_identity.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return fail(invalid_input("existing image set contains symlink or non-file"));
  platform::FileHandle file = MORVA_TRY(open_for_identity(member));
  return std::optional<std::string>(MORVA_TRY(file_entry_identity(file)));
}

// The marker stands for the folder: a folder recreated under the same name has no marker, or one
// with another identity, so it does not pass for the planned one.
Result<std::string> owned_directory_identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(invalid_input("owned path is not a directory"));
  platform::FileHandle marker = MORVA_TRY(open_for_identity(folder / kOwnedDirectoryMarker));
  return file_entry_identity(marker);
}

// A set with no members is not an error: the consent then has empty entries, and validation later
// demands that the set is still absent.
Result<ReplacementConsent> replacement_consent_capture(const std::filesystem::path& image) {
  if (!image.has_filename()) return fail(invalid_input("image path has no filename"));
  ReplacementConsent consent;
  consent.parent = MORVA_TRY(image_parent_canonicalize(image));
  consent.image = consent.parent / image.filename();
  for (std::string_view suffix : kImageSetMemberSuffixes) {
    auto identity = MORVA_TRY(image_set_entry_identity(image_set_member_path(consent.image, suffix)));
    if (identity) consent.entries.push_back({std::string(suffix), *identity});
  }
  return consent;
}

// Differs from replacement_consent_capture in returning nothing for an absent set, and in
// resolving the parent before it checks the filename, so a missing parent is reported first.
Result<std::optional<ReplacementConsent>> image_companion_files_existing(const std::filesystem::path& image) {
  ReplacementConsent consent;
  consent.parent = MORVA_TRY(image_parent_canonicalize(image));
  if (!image.has_filename() || image.filename().empty()) return fail(invalid_input("image path has no filename"));
  consent.image = consent.parent / image.filename();
  for (std::string_view suffix : kImageSetMemberSuffixes) {
    auto identity = MORVA_TRY(image_set_entry_identity(image_set_member_path(consent.image, suffix)));
    if (identity) consent.entries.push_back({std::string(suffix), *identity});
  }
  if (consent.entries.empty()) return std::optional<ReplacementConsent>{};
  return std::optional<ReplacementConsent>(std::move(consent));
}

Status replacement_consent_validate(const ReplacementConsent& consent) {
  if (consent.entries.size() > kImageSetMemberSuffixes.size())
    return fail(invalid_input("serialized consent contains unsupported entries"));
  // Suffixes are checked before any disk access, so an unknown one is reported as unsupported and
  // not as a changed set.
  for (const ReplacementEntry& e : consent.entries)
    if (!is_member_suffix(e.suffix)) return fail(invalid_input("serialized consent contains unsupported entries"));

  // Both the resolved parent and the parent as written must equal the stored one. With parent
  // "/real" and image "/link/a.img", where /link points to /real, the resolved path matches but
  // the written one does not, and the consent is refused.
  const std::filesystem::path canonical = MORVA_TRY(image_parent_canonicalize(consent.image));
  std::filesystem::path literal = consent.image.parent_path();
  if (literal.empty()) literal = ".";
  if (canonical != consent.parent || literal != consent.parent)
    return fail(invalid_input("consent paths are inconsistent"));

  std::vector<ReplacementEntry> now;
  for (std::string_view suffix : kImageSetMemberSuffixes) {
    auto identity = MORVA_TRY(image_set_entry_identity(image_set_member_path(consent.image, suffix)));
    if (identity) now.push_back({std::string(suffix), *identity});
  }
  // The fresh list is built in member order and compared whole. A new sidecar, a deleted or
  // rewritten member, and a repeated or reordered entry in the consent therefore all fail.
  if (now != consent.entries) return fail(invalid_input("existing image set changed after overwrite consent"));
  return {};
}

// Proves the consent again before creating anything, as files may have changed while the user was
// deciding. Process 7 at time 9 gets ".morva-replace-7-9.stage" and ".morva-replace-7-9.backup";
// replacement_plan_paths_validate relies on this shared base and these endings.
Result<ReplacementPlan> replacement_directories_allocate(ReplacementConsent consent) {
  MORVA_CHECK(replacement_consent_validate(consent));
  std::filesystem::path stage_dir;
  std::filesystem::path backup_dir;
  bool created = false;
  for (int attempt = 0; attempt < kAllocateAttempts && !created; ++attempt) {
    const std::string base =
        ".morva-replace-" + std::to_string(platform::process_id()) + "-" + std::to_string(unix_nanos_now());
    stage_dir = consent.parent / (base + ".stage");
    if (::mkdir(stage_dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail_errno(errno);
    }
    backup_dir = consent.parent / (base + ".backup");
    // Any failure here ends the allocation, a taken name included; only a taken staging name is
    // retried. The staging folder is still empty, so rmdir is enough, and errno is saved first
    // because rmdir may change it.
    if (::mkdir(backup_dir.c_str(), 0755) != 0) {
      const int e = errno;
      ::rmdir(stage_dir.c_str());
      return fail_errno(e);
    }
    created = true;
  }
  if (!created) return fail(invalid_input("could not allocate replacement directories"));

  MORVA_CHECK(marker_create(stage_dir));
  MORVA_CHECK(marker_create(backup_dir));
  if (!consent.image.has_filename()) return fail(invalid_input("image path has no filename"));

  ReplacementPlan plan;
  plan.stage_image = stage_dir / consent.image.filename();
  // Identities are taken after the markers are written and closed, because size and write time are
  // part of them. The moves come last, since the lines above still read the folder paths and the
  // consent.
  plan.stage_identity = MORVA_TRY(owned_directory_identity(stage_dir));
  plan.backup_identity = MORVA_TRY(owned_directory_identity(backup_dir));
  plan.stage_dir = std::move(stage_dir);
  plan.backup_dir = std::move(backup_dir);
  plan.consent = std::move(consent);
  return plan;
}

namespace {

// The plan's paths name its own folders beside the image (no file is read).
Status replacement_plan_paths_validate(const ReplacementPlan& plan) {
  if (!plan.consent.image.has_filename()) return fail(invalid_input("image path has no filename"));
  const std::string stage_name = plan.stage_dir.filename().string();
  if (stage_name.empty() || !utf8_is_valid(stage_name)) return fail(invalid_input("invalid staging directory name"));

  constexpr std::string_view kStage = ".stage";
  // Compares paths as written, without touching the disk. The staging folder must be a direct
  // child of the consent's parent and the staged image a direct child of that folder. A folder
  // named just ".stage" is refused because nothing would be left for the shared base.
  bool contained = plan.stage_dir.parent_path() == plan.consent.parent &&
                   plan.backup_dir.parent_path() == plan.consent.parent &&
                   plan.stage_image.parent_path() == plan.stage_dir &&
                   plan.stage_image.filename() == plan.consent.image.filename() && stage_name.size() > kStage.size() &&
                   stage_name.ends_with(kStage);
  if (contained) {
    // The backup name is derived, not merely checked for its ending: ".morva-replace-7-9.stage"
    // accepts only ".morva-replace-7-9.backup", so folders of two different plans cannot be
    // combined.
    const std::string backup_name = stage_name.substr(0, stage_name.size() - kStage.size()) + ".backup";
    contained = plan.backup_dir.filename().string() == backup_name;
  }
  if (!contained) return fail(invalid_input("serialized plan paths escape their owned directories"));
  return {};
}

Status replacement_plan_markers_validate(const ReplacementPlan& plan) {
  if (MORVA_TRY(owned_directory_identity(plan.stage_dir)) != plan.stage_identity)
    return fail(invalid_input("staging directory identity changed"));
  if (MORVA_TRY(owned_directory_identity(plan.backup_dir)) != plan.backup_identity)
    return fail(invalid_input("backup directory identity changed"));
  return {};
}

}  // namespace

Status replacement_plan_folders_validate(const ReplacementPlan& plan) {
  // Paths come first so that markers are looked up only in folders the plan may name.
  MORVA_CHECK(replacement_plan_paths_validate(plan));
  return replacement_plan_markers_validate(plan);
}

Status replacement_plan_validate(const ReplacementPlan& plan) {
  // The consent comes first because the path check measures the folders against consent.parent,
  // which is proved here.
  MORVA_CHECK(replacement_consent_validate(plan.consent));
  return replacement_plan_folders_validate(plan);
}

Status replacement_staging_cleanup(ReplacementPlan plan) {
  // Only the plan's own folders are removed, so the old set need not still
  // match the consent; a commit that stopped half-way is rolled back first.
  MORVA_CHECK(replacement_plan_paths_validate(plan));
  // An empty optional lets cleanup go on. A record that cannot be read stops it just as a
  // COMMITTED one does, because the backup folder may hold the only copies of the old members.
  const auto record = replacement_transaction_parse(plan.backup_dir / kReplacementTransactionFile);
  if (!record || (*record && ((*record)->state != "PREPARED" || (*record)->image != plan.consent.image)))
    return fail(invalid_input("replacement transaction exists; backup retained for recovery"));
  MORVA_CHECK(replacement_plan_markers_validate(plan));
  // Rollback requires validated folders, so it follows the marker check, and it must finish before
  // the removals: the old members still lying in the backup folder would otherwise be deleted with
  // it.
  if (*record) MORVA_CHECK(replacement_prepared_rollback(plan));
  // The staging folder goes first; if its removal fails, the backup folder is left untouched.
  MORVA_CHECK(directory_remove_tree(plan.stage_dir));
  return directory_remove_tree(plan.backup_dir);
}

// The key order here is also the order of the array form, so a change must be matched by the
// indexes and field counts in the readers above and in replacement_plan_from_json.
nlohmann::ordered_json replacement_plan_to_json(const ReplacementPlan& plan) {
  // ordered_json keeps the keys in field order (nlohmann::json sorts them).
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ReplacementEntry& e : plan.consent.entries) {
    nlohmann::ordered_json o;
    o["suffix"] = e.suffix;
    o["identity"] = e.identity;
    entries.push_back(std::move(o));
  }
  nlohmann::ordered_json consent;
  consent["parent"] = plan.consent.parent.string();
  consent["image"] = plan.consent.image.string();
  consent["entries"] = std::move(entries);
  nlohmann::ordered_json o;
  o["consent"] = std::move(consent);
  o["stage_dir"] = plan.stage_dir.string();
  o["stage_image"] = plan.stage_image.string();
  o["stage_identity"] = plan.stage_identity;
  o["backup_dir"] = plan.backup_dir.string();
  o["backup_identity"] = plan.backup_identity;
  return o;
}

std::string replacement_plan_to_text(const ReplacementPlan& plan) {
  // An indent of -1 puts everything on one line. The replace handler writes U+FFFD for bytes that
  // are not valid UTF-8, where the default handler would throw.
  return replacement_plan_to_json(plan).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each index must match the field's place in replacement_plan_to_json, and 6 is the length
// required of the array form. The paths are taken as given; call replacement_plan_validate or
// replacement_plan_folders_validate before using them.
Result<ReplacementPlan> replacement_plan_from_json(const nlohmann::json& value) {
  RecordReader r(value, "struct ReplacementPlan", 6);
  MORVA_CHECK(r.check_shape());
  ReplacementPlan plan;
  plan.consent = MORVA_TRY(consent_from_json(*MORVA_TRY(r.field(0, "consent"))));
  plan.stage_dir = MORVA_TRY(r.text(1, "stage_dir"));
  plan.stage_image = MORVA_TRY(r.text(2, "stage_image"));
  plan.stage_identity = MORVA_TRY(r.text(3, "stage_identity"));
  plan.backup_dir = MORVA_TRY(r.text(4, "backup_dir"));
  plan.backup_identity = MORVA_TRY(r.text(5, "backup_identity"));
  return plan;
}

Result<ReplacementPlan> replacement_plan_parse(std::string_view text) {
  StrictJsonLimits limits;
  // Limits the text to 1,048,576 bytes.
  limits.max_bytes = 1u << 20;
  const nlohmann::json value = MORVA_TRY(strict_json_parse(text, limits));
  return replacement_plan_from_json(value);
}

}  // namespace morva::imaging
