/*
 * Puts the finished image and its sidecars under their final names so that a crash at any step can
 * be sorted out later. resumable_publish writes synced temporaries, records the publishing phase,
 * gives the sidecars their names, moves the image and then removes the temporaries.
 * publication_temporaries_remove finds such files by the name pattern sidecar_temporary_path gives
 * them, so the two must change together. The remaining functions compare existing sidecars, hash
 * the image file and shape progress reports.
 */
#include "imaging/resumable_publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "imaging/image_set_replace_fs.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_output.hpp"
#include "platform/random.hpp"

namespace morva::imaging {
namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that exists, so a file that appeared after the name was chosen is never
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  MORVA_CHECK(platform::file_write_all(file, bytes));
  MORVA_CHECK(platform::file_sync(file));
  return file.close();
}

}  // namespace

FinalizeProgressReport finalize_progress_report(std::uint8_t phase, std::uint64_t done, std::uint64_t total) {
  // Indexed by phase - 1: phase 5 gives stage 4 and phase 8 gives stage 3. A phase outside 1 to 8,
  // such as the 12 used before the last checkpoint, gets stage 8. The flag marks the phases of
  // decoding and hashing, which count bytes.
  static constexpr std::uint8_t kStages[] = {5, 9, 8, 8, 4, 8, 8, 3};
  FinalizeProgressReport r;
  r.phase = phase;
  r.done = done;
  r.total = total;
  r.stage = phase >= 1 && phase <= 8 ? kStages[phase - 1] : 8;
  r.flag = phase == 5 || phase == 8;
  return r;
}

Result<SidecarState> sidecar_existing_check(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SidecarState::absent;
    return fail_errno(errno);
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return fail(invalid_data("image sidecar must be a regular file"));
  // A different size settles the conflict without opening the file.
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return fail(invalid_data("existing image sidecar conflicts with this transfer"));
  platform::FileHandle file = MORVA_TRY(resumable_file_open(path, false));
  // Measured again on the open handle, as the path may name another file since lstat.
  if (MORVA_TRY(platform::file_size(file)) != bytes.size())
    return fail(invalid_data("image sidecar changed while it was opened"));
  // One byte above the expected size leaves room for a file that grew meanwhile to show as
  // different.
  const std::string content = MORVA_TRY(platform::file_read_to_end_limited(file, bytes.size() + 1, bytes.size() + 1));
  if (content != bytes) return fail(invalid_data("existing image sidecar conflicts with this transfer"));
  return SidecarState::identical;
}

Result<std::filesystem::path> sidecar_temporary_path(const std::filesystem::path& target) {
  auto hex = platform::random_hex_id();
  if (!hex) return fail(ErrorKind::Other, "could not generate sidecar temporary name");
  std::filesystem::path temp = target;
  temp += "." + *hex + ".tmp";
  struct stat st {};
  // An early refusal; the exclusive create in write_new_file is what finally guards the name.
  if (::lstat(temp.c_str(), &st) == 0) return fail(ErrorKind::AlreadyExists, "image publication temporary path exists");
  return temp;
}

Status resumable_publish(ResumableImage& image, std::vector<PendingSidecar>& sidecars,
                         const FinalizeProgressSink& progress) {
  // Every temporary is complete and synced before the journal says publishing, so no sidecar name
  // can point at half-written bytes.
  for (const PendingSidecar& s : sidecars) {
    MORVA_CHECK(write_new_file(s.temporary, s.bytes));
    fault_point_reach("publish.temporary_written");
  }
  fault_point_reach("publish.temporaries_written");
  if (progress) progress(finalize_progress_report(2, 0, 1));
  TransferJournal publishing = image.working;
  publishing.phase = TransferPhase::publishing;
  MORVA_CHECK(image.services.store(image.transfers_root, publishing));
  image.working = publishing;
  image.durable = std::move(publishing);
  fault_point_reach("publish.journal_publishing");
  // Each sidecar gets its name as a second name of its temporary, which stays
  // until the image is in place: the shared file proves, after a crash, which
  // published sidecars belong to an image that never appeared.
  for (const bool first : {true, false}) {
    for (const PendingSidecar& s : sidecars) {
      // The first pass takes the sidecars marked renamed_first, the second the others.
      if (s.renamed_first != first) continue;
      (void)MORVA_TRY(file_publish_keeping_temporary(s.temporary, s.target));
      fault_point_reach("publish.sidecar_renamed");
    }
  }
  MORVA_CHECK(platform::file_sync(image.image));
  // Checked right before the move, so that the path still names the file this journal is bound to.
  // The image comes last: once it is visible, its sidecars are there.
  MORVA_CHECK(resumable_identity_check(image));
  MORVA_CHECK(platform::file_move_no_replace(image.incomplete_path, image.output_path));
  image.published = true;
  fault_point_reach("publish.image_renamed");
  return publication_temporaries_remove(image.output_path);
}

namespace {

// "<name><suffix>.<32 lower-case hex>.tmp" for one of the sidecar suffixes.
bool names_publication_temporary(std::string_view entry, std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  constexpr std::size_t kHex = 32;
  for (std::string_view suffix : {".meta.ini", ".seek", ".sfdisk"}) {
    const std::size_t stem = name.size() + suffix.size();
    // For "a.img" and ".seek" the stem is 10 long and the whole name 10 + 1 + 32 + 4 = 47. The
    // exact length also keeps the accesses below in range.
    if (entry.size() != stem + 1 + kHex + kTmp.size()) continue;
    if (!entry.starts_with(name) || entry.substr(name.size(), suffix.size()) != suffix) continue;
    if (entry[stem] != '.' || !entry.ends_with(kTmp)) continue;
    const std::string_view hex = entry.substr(stem + 1, kHex);
    if (std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

}  // namespace

Status publication_temporaries_remove(const std::filesystem::path& output_path, bool unpublish_sidecars) {
  std::filesystem::path folder = output_path.parent_path();
  // A bare file name has no parent path; it lies in the current folder.
  if (folder.empty()) folder = ".";
  const std::string name = output_path.filename().string();
  std::vector<std::string> found;
  for (std::string& entry : MORVA_TRY(folder_entry_names(folder)))
    if (names_publication_temporary(entry, name)) found.push_back(std::move(entry));
  struct stat ist {};
  const bool image_published = ::lstat(output_path.c_str(), &ist) == 0;
  bool removed = false;
  for (const std::string& entry : found) {
    const std::filesystem::path path = folder / entry;
    struct stat st {};
    // Skips what has vanished, is no regular file or belongs to another user.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // More than one link means the temporary was also published as a sidecar; without the image
    // that sidecar is taken back.
    if (unpublish_sidecars && !image_published && st.st_nlink > 1) {
      // The sidecar this temporary was published as: "<output><suffix>".
      const std::filesystem::path sidecar = folder / entry.substr(0, entry.size() - 1 - 32 - 4);
      struct stat sst {};
      // Device and inode must match, so a sidecar that is another file stays.
      if (::lstat(sidecar.c_str(), &sst) == 0 && sst.st_dev == st.st_dev && sst.st_ino == st.st_ino &&
          ::unlink(sidecar.c_str()) != 0 && errno != ENOENT)
        return fail_errno(errno);
    }
    // The temporary goes after its sidecar, since it is the proof that the sidecar belongs to this
    // output.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    removed = true;
  }
  if (removed) return platform::folder_sync(folder);
  return {};
}

Status partial_index_cleanup(const std::filesystem::path& path, std::string_view bound_identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Already removed counts as done, so the cleanup can be repeated.
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  const std::string identity = MORVA_TRY(incomplete_image_identity(path));
  const ResumableIdentityParts parts = MORVA_TRY(resumable_identity_split(bound_identity));
  // Deletes the index only while it is the very file the journal names.
  if (identity != parts.index) return fail(invalid_data("partial index identity changed before cleanup"));
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<std::string> image_file_sha256_compute(const platform::FileHandle& file, std::uint64_t expected_length,
                                              const FinalizeProgressSink& progress,
                                              const std::optional<ImageFileDigestPrefix>& prefix) {
  if (MORVA_TRY(platform::file_size(file)) != expected_length)
    return fail(invalid_data("completed image length differs from expected size"));
  constexpr std::uint64_t kPiece = 1u << 20;
  Sha256 digest;
  std::uint64_t done = 0;
  // With a 1 MiB prefix of a 2.5 MiB file, the loop reads 1 MiB and then 0.5 MiB. A prefix longer
  // than the file is ignored and hashing starts at 0.
  if (prefix && prefix->bytes <= expected_length) {
    digest = prefix->digest;
    done = prefix->bytes;
  }
  while (done < expected_length) {
    const std::uint64_t want = std::min<std::uint64_t>(kPiece, expected_length - done);
    const std::vector<std::uint8_t> bytes = MORVA_TRY(file_read_range(file, done, want));
    digest.update(bytes);
    done += want;
    if (progress) progress(finalize_progress_report(8, done, expected_length));
  }
  return sha256_digest_hex(digest.finish());
}

bool frame_sha256_mismatch(const PartialIndexEntry& entry, std::span<const std::uint8_t> decoded) {
  // An entry without a digest never mismatches, so callers check the length themselves.
  return entry.has_hash && sha256(decoded) != entry.sha256;
}

}  // namespace morva::imaging
