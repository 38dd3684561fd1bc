/*
 * Replaces an existing image set with a staged one: the old members are renamed into a backup
 * folder, the staged ones are hard-linked under the freed names, and a small record in the backup
 * folder tells how far the work got. The commit reads that record first: COMMITTED leads to a
 * check and cleanup, PREPARED to a rollback rebuilt from file identities on disk, followed by a
 * fresh start. File identities, not names, decide what may be moved or removed. Within one run,
 * two lists of moved and published members drive the rollback instead.
 */
#include "imaging/image_set_replace_commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/utf8.hpp"
#include "imaging/image_set_replace_fs.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {
namespace {

Error invalid_input(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// Whether anything has the name (links not followed).
Result<bool> name_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means the name is free. Another failure, such as a folder that cannot be searched,
  // is reported, so that an unreadable name is not taken for an unused one.
  if (errno == ENOENT) return false;
  return fail_errno(errno);
}

// A path line holds no control character (C0, DEL or C1): a carriage return
// left by the line split, or any other, would not come back the same through
// the writer.
bool transaction_path_is_plain(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    // The decode call advances `at`, as the loop has no step of its own. Bytes that do not decode
    // count as not plain. An empty line passes.
    const std::optional<char32_t> scalar = utf8_decode_at(line, at);
    if (!scalar || *scalar < 0x20 || (*scalar >= 0x7f && *scalar <= 0x9f)) return false;
  }
  return true;
}

// The consent lists the image under the empty suffix, while the staging side calls it ".". A
// suffix the consent does not list gives an empty string, not an error.
std::string consented_identity(const ReplacementConsent& consent, std::string_view suffix) {
  for (const ReplacementEntry& e : consent.entries)
    if (e.suffix == suffix) return e.identity;
  return {};
}

// Turns a staged suffix into its final path. The "." case must be handled here, because the other
// suffixes are appended to the image's own name.
std::filesystem::path staged_target(const std::filesystem::path& image, const std::string& suffix) {
  return suffix == "." ? image : image_set_member_path(image, suffix);
}

// The staged member a name stands for ("." for the image), or nothing.
std::optional<std::string> staged_suffix_of(const std::string& name, const std::string& image_name) {
  // For the image "disk.img", the name "disk.img" gives "." and "disk.img.meta.ini" gives
  // ".meta.ini", provided the suffix is in the member list. The match is exact, so
  // "disk.img.meta.ini~" gives nothing.
  if (name == image_name) return std::string(".");
  for (std::string_view s : kImageSetMemberSuffixes)
    if (!s.empty() && name == image_name + std::string(s)) return std::string(s);
  return std::nullopt;
}

// The files of the staging folder. Strict (the commit): a folder, a link or a
// name that is no member of the image is refused. Otherwise (the recovery of
// an interrupted commit) such entries are passed over.
Result<std::vector<StagedFile>> staged_files_list(const ReplacementPlan& plan, bool strict = true) {
  const std::string image_name = plan.consent.image.filename().string();
  // More entries than a set can have: the first unknown name decides.
  const std::vector<std::string> names = MORVA_TRY(folder_entry_names(plan.stage_dir, 65));
  std::vector<StagedFile> files;
  for (const std::string& name : names) {
    // The ownership marker belongs to the folder, not to the image set, so even the strict listing
    // accepts it without staging it.
    if (name == kOwnedDirectoryMarker) continue;
    const std::filesystem::path path = plan.stage_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
    const bool plain = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    if (!plain && strict) return fail(invalid_input("unsupported staging entry"));
    std::optional<std::string> suffix = staged_suffix_of(name, image_name);
    if (!suffix && strict) return fail(invalid_input("unrecognized staged file"));
    if (!plain || !suffix) continue;
    // The check above lets through anything but folders and links, so a FIFO can get here; without
    // O_NONBLOCK, opening it would wait for a writer. O_NOFOLLOW makes the open fail if the entry
    // became a link after the lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    platform::FileHandle file(fd);
    std::string identity = MORVA_TRY(file_entry_identity(file));
    files.push_back({std::move(*suffix), path, std::move(identity)});
  }
  // The image first, the others in listing order.
  std::stable_partition(files.begin(), files.end(), [](const StagedFile& f) { return f.suffix == "."; });
  return files;
}

// The old members an interrupted commit had moved into the backup folder:
// each "old" name there that holds exactly the consented file. One whose
// original name holds it again (a rollback cut short between its link and
// its removal) only loses its backup name.
Result<std::vector<MovedMember>> moved_members_found(const ReplacementPlan& plan) {
  std::vector<MovedMember> moved;
  for (const ReplacementEntry& entry : plan.consent.entries) {
    // The image has an empty suffix and is kept as "old"; its metadata is kept as "old.meta.ini".
    // This must match the names used in replacement_commit_moves, or recovery would not find the
    // files.
    const std::filesystem::path backup = plan.backup_dir / ("old" + entry.suffix);
    auto kept = MORVA_TRY(image_set_entry_identity(backup));
    if (!kept) continue;
    if (*kept != entry.identity)
      return fail(invalid_input("backup " + backup.string() + " is not the consented file; backup retained"));
    const std::filesystem::path original = image_set_member_path(plan.consent.image, entry.suffix);
    auto there = MORVA_TRY(image_set_entry_identity(original));
    // Both names hold the same file, so dropping the backup name loses no data. Listing it as
    // moved would make the rollback stop at an occupied path.
    if (there && *there == entry.identity) {
      MORVA_CHECK(file_name_remove(backup, true));
      continue;
    }
    moved.push_back({original, backup});
  }
  return moved;
}

// The new members an interrupted commit had published: each name of the
// image set that holds the very file still staged under the same member.
Result<std::vector<PublishedMember>> published_members_found(const ReplacementPlan& plan) {
  std::vector<PublishedMember> published;
  for (const StagedFile& file : MORVA_TRY(staged_files_list(plan, false))) {
    const std::filesystem::path target = staged_target(plan.consent.image, file.suffix);
    auto there = MORVA_TRY(image_set_entry_identity(target));
    // A published member is a hard link to its staged file, so both names have one identity. A
    // target holding anything else is left out, and the rollback will not remove it.
    if (there && *there == file.identity) published.push_back({target, file.identity});
  }
  return published;
}

// The staging folder a finished commit left: removed when it is still the
// plan's (or a removal cut short already took its marker); errors ignored,
// as after the commit itself.
void leftover_staging_remove(const ReplacementPlan& plan) {
  struct stat st {};
  if (::lstat(plan.stage_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto identity = owned_directory_identity(plan.stage_dir);
  const bool ours = identity ? *identity == plan.stage_identity : identity.error().kind() == ErrorKind::NotFound;
  if (ours) (void)directory_remove_tree(plan.stage_dir);
}

}  // namespace

// Three lines: version, state, image path. The path is written unescaped, so a newline in it would
// read back as an extra field; the commit refuses such paths before writing.
std::string replacement_transaction_text(std::string_view state, const std::filesystem::path& image) {
  std::string text(kReplacementTransactionVersion);
  text += '\n';
  text += state;
  text += '\n';
  text += image.string();
  text += '\n';
  return text;
}

Result<TransactionRecord> replacement_transaction_parse_bytes(std::string_view bytes) {
  // The final newline shows that the last line was not cut short. It also guarantees that the
  // search for a line end below always finds one.
  if (bytes.empty() || bytes.size() > kReplacementTransactionMaxBytes || bytes.back() != '\n')
    return fail(invalid_input("replacement transaction record is oversized or incomplete"));
  if (!utf8_is_valid(bytes)) return fail(invalid_input("invalid transaction encoding"));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, end - start);
    // One carriage return per line is forgiven, so a record with CRLF line ends still parses. A
    // second one stays in the line and is refused in the path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty() || lines[0] != kReplacementTransactionVersion)
    return fail(invalid_input("unsupported replacement transaction version"));
  if (lines.size() < 2) return fail(invalid_input("incomplete transaction record"));
  if (lines[1] != "PREPARED" && lines[1] != "COMMITTED") return fail(invalid_input("invalid transaction state"));
  if (lines.size() < 3) return fail(invalid_input("incomplete transaction record"));
  if (lines.size() > 3) return fail(invalid_input("replacement transaction record has extra fields"));
  if (!transaction_path_is_plain(lines[2])) return fail(invalid_input("invalid transaction image path"));
  return TransactionRecord{std::string(lines[1]), std::filesystem::path(std::string(lines[2]))};
}

Result<std::optional<TransactionRecord>> replacement_transaction_parse(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No record is a normal answer: no commit has been noted in this folder. A record that exists
    // but cannot be read or parsed is an error, so the commit stops instead of starting over on
    // top of it.
    if (errno == ENOENT) return std::optional<TransactionRecord>{};
    return fail_errno(errno);
  }
  platform::FileHandle handle(fd);
  // The limit leaves room for one byte above the maximum, so that an oversized record fails the
  // parser's size check instead of being cut to an acceptable length.
  std::string bytes = MORVA_TRY(platform::file_read_to_end_limited(handle, kReplacementTransactionMaxBytes + 1,
                                                                   kReplacementTransactionMaxBytes + 1));
  return std::optional<TransactionRecord>(MORVA_TRY(replacement_transaction_parse_bytes(bytes)));
}

Status replacement_transaction_write(const std::filesystem::path& folder, std::string_view state,
                                     const std::filesystem::path& image) {
  const std::filesystem::path path = folder / kReplacementTransactionFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  MORVA_CHECK(platform::file_write_all(file, replacement_transaction_text(state, image)));
  // The contents are flushed before the folder entry, and success is returned only after both.
  // Callers rely on this when they go on to change the image set.
  MORVA_CHECK(platform::file_sync(file));
  MORVA_CHECK(file.close());
  return platform::folder_sync(folder);
}

// Fills `published` and `moved` as it goes, so that after a failure at any step the caller can
// undo just what was done.
Status replacement_commit_moves(const ReplacementPlan& plan, const std::vector<StagedFile>& staged,
                                std::vector<PublishedMember>& published, std::vector<MovedMember>& moved) {
  const ReplacementConsent& consent = plan.consent;
  for (const ReplacementEntry& entry : consent.entries) {
    const std::filesystem::path original = image_set_member_path(consent.image, entry.suffix);
    // The identity is read again just before each move: a member that vanished or was swapped
    // since the consent stops the commit.
    auto identity = MORVA_TRY(image_set_entry_identity(original));
    if (!identity || *identity != entry.identity)
      return fail(invalid_input("existing image set changed during replacement"));
    const std::filesystem::path backup = plan.backup_dir / ("old" + entry.suffix);
    // A rename works only within one filesystem, so the backup folder must share that of the
    // image. The hard links below need the same of the staging folder.
    if (::rename(original.c_str(), backup.c_str()) != 0) return fail_errno(errno);
    // Noted only after the rename succeeded; an entry for a member still in place would make the
    // rollback fail.
    moved.push_back({original, backup});
    fault_point_reach("replace.backup_moved");
  }
  MORVA_CHECK(platform::folder_sync(consent.parent));
  fault_point_reach("replace.backups_flushed");

  for (const StagedFile& file : staged) {
    const std::filesystem::path target = staged_target(consent.image, file.suffix);
    // Links are not followed, so even a dangling link counts as occupying the name.
    if (MORVA_TRY(name_exists(target)))
      return fail(invalid_input("unexpected destination entry appeared during replacement"));
    auto identity = MORVA_TRY(image_set_entry_identity(file.path));
    if (!identity) return fail(invalid_input("staged file disappeared"));
    // The staged name stays until the commit is recorded: after a crash it
    // proves which published names are ours.
    MORVA_CHECK(file_hard_link_create(file.path, target));
    published.push_back({target, *identity});
    fault_point_reach("replace.member_published");
  }
  MORVA_CHECK(platform::folder_sync(consent.parent));
  fault_point_reach("replace.published_flushed");
  // Written only after the new names are flushed, so the record does not vouch for names that a
  // crash could still lose. It overwrites the PREPARED record.
  return replacement_transaction_write(plan.backup_dir, "COMMITTED", consent.image);
}

Status replacement_rollback(const std::vector<PublishedMember>& published, const std::vector<MovedMember>& moved,
                            const std::filesystem::path& image_folder) {
  // New members go first, because they occupy the names the old ones return to. The first failure
  // ends the rollback, leaving the remaining backups where they are.
  for (auto it = published.rbegin(); it != published.rend(); ++it) {
    auto identity = MORVA_TRY(image_set_entry_identity(it->path));
    if (identity && *identity != it->identity)
      return fail(invalid_input("published path changed; refusing to remove unknown file; backup retained"));
    MORVA_CHECK(file_name_remove(it->path, true));
  }
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    // Something may have taken the name since the move. Stopping here keeps both that entry and
    // the backup.
    if (MORVA_TRY(name_exists(it->original))) return fail(invalid_input("rollback path occupied; backup retained"));
    // Linking before removing means the old file has at least one name at every moment. A crash
    // between the two steps leaves both names, which moved_members_found resolves.
    MORVA_CHECK(file_hard_link_create(it->backup, it->original));
    MORVA_CHECK(file_name_remove(it->backup, false));
  }
  return platform::folder_sync(image_folder);
}

// The lists of the interrupted run are gone, so they are rebuilt from the disk and passed to the
// same rollback that a failed commit uses.
Status replacement_prepared_rollback(const ReplacementPlan& plan) {
  const std::vector<MovedMember> moved = MORVA_TRY(moved_members_found(plan));
  const std::vector<PublishedMember> published = MORVA_TRY(published_members_found(plan));
  if (auto rolled = replacement_rollback(published, moved, plan.consent.parent); !rolled)
    return fail(ErrorKind::Other, "interrupted image replacement could not be rolled back: " +
                                      rolled.error().message() + "; the previous image set is kept in " +
                                      plan.backup_dir.string() + " (\"old\" and \"old\" followed by each suffix); move "
                                      "those files back beside " + plan.consent.image.string() + " by hand");
  fault_point_reach("replace.rolled_back");
  // The record goes last. After a crash before this point the next commit still sees PREPARED and
  // repeats the rollback, passing over members already restored.
  MORVA_CHECK(file_name_remove(plan.backup_dir / kReplacementTransactionFile, true));
  return platform::folder_sync(plan.backup_dir);
}

Result<ReplacementResult> image_replacement_commit(ReplacementPlan plan) {
  const ReplacementConsent& consent = plan.consent;
  const std::filesystem::path record_path = plan.backup_dir / kReplacementTransactionFile;
  auto record = MORVA_TRY(replacement_transaction_parse(record_path));

  // Calling again with a plan that was already committed moves nothing: the result is checked and
  // returned once more.
  if (record && record->state == "COMMITTED" && record->image == consent.image) {
    if (MORVA_TRY(owned_directory_identity(plan.backup_dir)) != plan.backup_identity)
      return fail(invalid_input("committed backup identity changed"));
    auto image_id = MORVA_TRY(image_set_entry_identity(consent.image));
    if (!image_id) return fail(invalid_input("committed image is missing"));
    auto meta_id = MORVA_TRY(image_set_entry_identity(image_set_member_path(consent.image, ".meta.ini")));
    if (!meta_id) return fail(invalid_input("committed metadata is missing"));
    // If the image was consented with identity A and the name still holds A, nothing was replaced,
    // whatever the record says. The same goes for the metadata.
    if (*image_id == consented_identity(consent, "") || *meta_id == consented_identity(consent, ".meta.ini"))
      return fail(invalid_input("transaction record does not describe a replacement"));
    leftover_staging_remove(plan);
    return ReplacementResult{consent.image, plan.backup_dir};
  }
  // A commit of this plan that stopped half-way: undone from what is on disk,
  // after which the commit starts over.
  if (record && record->state == "PREPARED" && record->image == consent.image) {
    // Only the folders are checked at this point, as the image set may be half moved. The full
    // plan check follows below, once the old members are back under their names.
    MORVA_CHECK(replacement_plan_folders_validate(plan));
    MORVA_CHECK(replacement_prepared_rollback(plan));
  }

  MORVA_CHECK(replacement_plan_validate(plan));
  // The strict listing runs before the first change, so an unknown entry in the staging folder
  // ends the commit with the old set untouched.
  std::vector<StagedFile> staged = MORVA_TRY(staged_files_list(plan));
  bool has_image = false;
  bool has_meta = false;
  for (const StagedFile& f : staged) {
    has_image = has_image || f.suffix == ".";
    has_meta = has_meta || f.suffix == ".meta.ini";
  }
  if (!has_image || !has_meta) return fail(invalid_input("staged image and .meta.ini are required"));
  // A record the reader refuses could never be recognised after a crash:
  // refuse it before anything is changed.
  if (replacement_transaction_text("COMMITTED", consent.image).size() > kReplacementTransactionMaxBytes)
    return fail(invalid_input("image path is too long for the replacement transaction record"));
  if (!transaction_path_is_plain(consent.image.string()))
    return fail(invalid_input("image path holds a control character; the replacement transaction record cannot keep it"));

  // This must be on disk before the first rename. Otherwise a crash could leave members in the
  // backup folder with no record telling the next run to put them back.
  MORVA_CHECK(replacement_transaction_write(plan.backup_dir, "PREPARED", consent.image));
  fault_point_reach("replace.prepared");

  std::vector<PublishedMember> published;
  std::vector<MovedMember> moved;
  if (auto moves = replacement_commit_moves(plan, staged, published, moved); !moves) {
    const Error& error = moves.error();
    if (auto rollback = replacement_rollback(published, moved, consent.parent); !rollback) {
      return fail(ErrorKind::Other, "replacement failed: " + error.message() + "; rollback incomplete: " +
                                        rollback.error().message() + "; backups retained at " +
                                        plan.backup_dir.string());
    }
    // The old set is back, so the caller gets the original error. The PREPARED record stays; a
    // retry goes through the recovery above, which finds no moved members left to restore.
    return fail(error);
  }
  // From here on the replacement stands. A failure to remove the staging folder is therefore
  // ignored, and a later call with the same plan tries the removal again.
  fault_point_reach("replace.committed");
  (void)directory_remove_tree(plan.stage_dir);
  // The backup folder is kept, with the old members and the COMMITTED record in it, and its path
  // is handed to the caller.
  return ReplacementResult{consent.image, plan.backup_dir};
}

}  // namespace morva::imaging
