/*
 * Writes an image frame by frame into an `.incomplete` file so that an interrupted transfer can go
 * on from its last durable checkpoint. Preparing either creates the image and a partial index and
 * binds the journal to both, or reopens them, checks them against the journal and cuts off the
 * uncommitted tail. Appending moves `working` ahead of `durable`; a checkpoint syncs the image,
 * then the index, then stores the journal, so stored offsets cover flushed bytes. A failed append
 * leaves `frame_in_progress` set, which refuses further appends and checkpoints until the image is
 * prepared again.
 */
#include "imaging/resumable_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "imaging/format/partial_seek_index_published.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {
namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Bounds the per-frame vectors (`entries`, `stored_hashes`) kept in memory while an image is open.
constexpr std::uint64_t kMaxFrames = 1'000'000;

// Hashes the path text as given, without normalizing it: `a.img` and `./a.img` differ, so a resume
// must use the spelling the transfer was started with.
std::string path_digest(const std::filesystem::path& path) { return sha256_hex_of_text(path.string()); }

bool compresses(TransportCodec codec) { return codec != TransportCodec::Raw; }

// The comparison is turned round because `a + b` itself could wrap. With a = max - 1 and b = 5, a
// is greater than max - 5, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Time since `last_active`. A negative difference counts as zero, because the cast to unsigned
// would turn -1 ms into an enormous duration.
std::uint64_t elapsed_millis(const ResumableImage& image) {
  const auto d = image.clock->steady_now() - image.last_active;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// O_EXCL fails on a name that exists, even a dangling symlink. Success therefore means this call
// made the file, which is what allows a failed fresh start to unlink it.
Result<platform::FileHandle> create_new_rw(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  return platform::FileHandle(fd);
}

Status seek_to(const platform::FileHandle& file, std::uint64_t offset) {
  if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno);
  return {};
}

// A file a resume needs is gone: the transfer cannot go on.
Error resume_file_missing(const std::filesystem::path& path) {
  return Error(ErrorKind::NotFound,
               path.string() + " is missing, so this transfer cannot resume; discard it to start again");
}

// Opens for writing because a resume truncates and appends. Just the not-found error is reworded
// into advice for the user; other errors pass through unchanged.
Result<platform::FileHandle> resume_file_open(const std::filesystem::path& path) {
  auto file = resumable_file_open(path, true);
  if (!file && file.error().kind() == ErrorKind::NotFound) return fail(resume_file_missing(path));
  return file;
}

Status truncate_to(const platform::FileHandle& file, std::uint64_t length) {
  if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) return fail_errno(errno);
  return {};
}

std::optional<std::string> batch_digest(const ResumableImage& image, const std::optional<Sha256Digest>& frame) {
  if (image.checksum && frame) return sha256_digest_hex(*frame);
  return std::nullopt;
}

}  // namespace

// `+=` extends the file name, where `/=` would add a path component: `disk.img` with `.incomplete`
// becomes `disk.img.incomplete` in the same folder.
std::filesystem::path path_append_suffix_resumable(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// Opens an existing regular file without following a link in its last component. The lstat gives
// an early, clear refusal, but the path can change before the open, so the open flags and the
// fstat on the handle decide the matter again.
Result<platform::FileHandle> resumable_file_open(const std::filesystem::path& path, bool writable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return fail(invalid_data("incomplete image must be a regular file"));
  // O_NONBLOCK keeps the open from hanging on a FIFO, which passes the lstat test above and is
  // turned away by the S_ISREG test below.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode)) return fail(invalid_data("incomplete image handle is not a regular file"));
  // Non-blocking mode was needed for the open alone. A failure to clear it is ignored, since the
  // flag does not change reads and writes of a regular file.
  const int cleared = ::fcntl(fd, F_GETFL);
  if (cleared >= 0) ::fcntl(fd, F_SETFL, cleared & ~O_NONBLOCK);
  return file;
}

// Takes the identity from an opened handle, so it belongs to the file that passed the regular-file
// checks.
Result<std::string> incomplete_image_identity(const std::filesystem::path& path) {
  platform::FileHandle file = MORVA_TRY(resumable_file_open(path, false));
  return platform::image_file_identity(file);
}

// Gives `<prefix>path=<digest>|out=<id>|index=<id>`. The order and markers are relied on
// elsewhere: resumable_identity_split searches for them, and a resume compares the leading part as
// plain text.
std::string resumable_identity_build(const std::filesystem::path& output_path, std::string_view out_identity,
                                     std::string_view index_identity) {
  return std::string(kResumableIdentityPrefix) + "path=" + path_digest(output_path) + "|out=" +
         std::string(out_identity) + "|index=" + std::string(index_identity);
}

// The numbers 5 and 7 are the lengths of the markers `|out=` and `|index=`. In
// `path=x|out=A1|index=B2` the markers are found at 6 and 13, so the output identity is 13 - 6 - 5
// = 2 characters from position 11 (`A1`), and the index identity is the rest from position 20
// (`B2`).
Result<ResumableIdentityParts> resumable_identity_split(std::string_view identity) {
  const std::size_t out = identity.find("|out=");
  if (out == std::string_view::npos) return fail(invalid_data("journal has no output identity"));
  const std::size_t index = identity.find("|index=", out + 5);
  if (index == std::string_view::npos) return fail(invalid_data("journal has no partial-index identity"));
  return ResumableIdentityParts{std::string(identity.substr(out + 5, index - out - 5)),
                                std::string(identity.substr(index + 7))};
}

// Reopens both files by path rather than asking the handles already held. A file renamed or
// replaced under an open handle would still accept writes, but the journal would then vouch for a
// path that leads elsewhere.
Status resumable_identity_check(const ResumableImage& image) {
  const ResumableIdentityParts parts = MORVA_TRY(resumable_identity_split(image.working.destination_identity));
  const std::string out = MORVA_TRY(incomplete_image_identity(image.incomplete_path));
  const std::string index = MORVA_TRY(incomplete_image_identity(image.partial_index_path));
  if (out != parts.out || index != parts.index)
    return fail(invalid_data("image output or partial index path changed identity"));
  return {};
}

// From 80 MiB up, half the budget is used. For 1024 MiB that is 512 MiB, 536,870,912 / 12,652,544
// gives q = 42, and the depth is 40. A q of 3 or less gives 1, so the result is at least 1 even
// for a budget of 0. The product fits, as a 32-bit MiB count needs at most 52 bits in bytes.
std::uint64_t resumable_prefetch_depth(std::uint32_t prefetch_ram_mib) {
  std::uint64_t mib = prefetch_ram_mib;
  if (mib >= 80) mib /= 2;
  const std::uint64_t q = mib * 1'048'576 / 12'652'544;
  return q > 3 ? q - 2 : 1;
}

namespace {

// The journal handed in against the one on disk: returns whether a durable
// journal exists.
Result<bool> durable_journal_match(const ResumableOutputRequest& request, const TransferJournal& journal,
                                   const ResumableJournalServices& services) {
  // Only a NotFound from the load means that there is no durable journal. Any other load error
  // stops the start, because taking an unreadable journal for a missing one could begin a transfer
  // over saved progress.
  MORVA_CHECK(services.validate(journal));
  if (auto durable = services.load(request.transfers_root, journal.id)) {
    // The whole journal is compared, so a caller holding a stale copy cannot resume from offsets
    // that differ from the stored ones.
    if (!(*durable == journal)) return fail(invalid_data("provided image journal differs from durable transfer state"));
    return true;
  } else if (durable.error().kind() != ErrorKind::NotFound) {
    return fail(durable.error());
  }
  return false;
}

// The journal's kind and offsets, and the output's parent folder.
Status journal_and_output_parent_check(const ResumableOutputRequest& request, const TransferJournal& journal) {
  if (journal.kind != TransferKind::image)
    return fail(invalid_data("resumable image requires an image transfer journal"));
  // Rounds up without adding to the total first, which could overflow near the 64-bit limit: two
  // full frames and one further byte count as 2 + 1 = 3.
  const std::uint64_t frames =
      journal.total_source_bytes / kResumableFrameBytes + (journal.total_source_bytes % kResumableFrameBytes != 0);
  if (frames > kMaxFrames) return fail(invalid_data("image exceeds the bounded one-million-frame index limit"));
  if (journal.committed_source_bytes > journal.total_source_bytes)
    return fail(invalid_data("journal source offset exceeds image length"));
  // A bare name such as `disk.img` has an empty parent path, which stat would refuse, so the
  // current directory stands in for it.
  std::filesystem::path parent = request.output_path.parent_path();
  if (parent.empty()) parent = ".";
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
    return fail(invalid_data("image output parent must be an existing directory"));
  return {};
}

// Whether the journal is bound to an output already, which needs a durable journal.
Result<bool> journal_binding(const TransferJournal& journal, bool has_durable) {
  // Both flags must agree. Unbound with nothing stored leads to a fresh start, bound and stored
  // leads to a resume, and the two mixed cases are refused.
  const bool bound = journal.destination_identity.starts_with(kResumableIdentityPrefix);
  if (bound && !has_durable) return fail(invalid_data("output identity cannot be supplied without a durable journal"));
  if (has_durable && !bound) return fail(invalid_data("persisted image journal has no proven output identity"));
  return bound;
}

// Copies the request's settings. File handles, the partial index path, journals, timing and
// services are filled in later by the start paths and resumable_image_prepare.
ResumableImage resumable_image_settings(const ResumableOutputRequest& request) {
  ResumableImage image;
  image.transfers_root = request.transfers_root;
  image.output_path = request.output_path;
  image.incomplete_path = path_append_suffix_resumable(request.output_path, ".incomplete");
  image.codec = request.codec;
  image.hash_image = request.hash_image;
  image.checksum = request.checksum;
  image.verify_decoded_contents = request.checkpoint.verify_decoded_contents;
  image.clock = request.clock;
  return image;
}

// The incomplete image and the partial index created new, and the journal
// bound to both and stored; `made_image` and `made_index` tell what exists.
Status resumable_fresh_files_create(ResumableImage& image, const ResumableOutputRequest& request,
                                    TransferJournal& journal, const ResumableJournalServices& services,
                                    bool& made_image, bool& made_index) {
  auto created = create_new_rw(image.incomplete_path);
  if (!created && created.error().kind() == ErrorKind::AlreadyExists)
    return fail(Error(ErrorKind::AlreadyExists,
                      image.incomplete_path.string() +
                          " already exists; resume or discard the saved transfer that uses it, or delete " +
                          image.incomplete_path.filename().string() + " to start again"));
  image.image = MORVA_TRY(std::move(created));
  // Set directly after the creation, so that a later failure removes the file. When the name
  // already existed this line is not reached, and the file of another transfer stays untouched.
  made_image = true;
  MORVA_CHECK(platform::file_sync(image.image));
  fault_point_reach("resumable.incomplete_created");
  const std::filesystem::path folder =
      MORVA_TRY(transfer_state_dir_open(request.transfers_root, journal.id, services.require_real_directory));
  image.partial_index_path = folder / kPartialIndexFileName;
  image.partial_index = MORVA_TRY(create_new_rw(image.partial_index_path));
  made_index = true;
  MORVA_CHECK(platform::file_write_all(
      image.partial_index, partial_index_header_bytes(image.index_hashed(), image.codec, journal.total_source_bytes)));
  MORVA_CHECK(platform::file_sync(image.partial_index));
  fault_point_reach("resumable.index_created");
  const std::string out_id = MORVA_TRY(platform::image_file_identity(image.image));
  const std::string index_id = MORVA_TRY(platform::image_file_identity(image.partial_index));
  // The binding is built on a copy, and the caller's journal takes it over after the store
  // succeeded. A failed start therefore leaves the caller with its unbound journal.
  TransferJournal bound_journal = journal;
  bound_journal.destination_identity = resumable_identity_build(request.output_path, out_id, index_id);
  bound_journal.phase = TransferPhase::copying;
  // Both files exist and are synced before the journal names them. This is also the last step that
  // returns an error, so the cleanup in resumable_fresh_start does not run once the store has
  // succeeded.
  MORVA_CHECK(services.store(request.transfers_root, bound_journal));
  journal = bound_journal;
  image.has_partial_index = true;
  return {};
}

// A fresh start: the output names must be free and the journal without
// progress; then the files are created and the journal bound. A start that
// fails before its journal is stored takes back the files it created.
Status resumable_fresh_start(ResumableImage& image, const ResumableOutputRequest& request, TransferJournal& journal,
                             const ResumableJournalServices& services) {
  // These checks and the journal check below come before any file is created, so their failures
  // have nothing to clean up.
  MORVA_CHECK(platform::output_path_check_absent(request.output_path));
  for (std::string_view suffix : {".meta.ini", ".sha256.txt", ".sha256", ".seek", ".sfdisk"})
    MORVA_CHECK(platform::output_path_check_absent(path_append_suffix_resumable(request.output_path, suffix)));
  if (journal.phase != TransferPhase::planned || journal.committed_source_bytes != 0 ||
      journal.committed_output_bytes != 0)
    return fail(invalid_data("image journal has progress but no bound output identity"));
  bool made_image = false;
  bool made_index = false;
  auto made = resumable_fresh_files_create(image, request, journal, services, made_image, made_index);
  if (!made) {
    // Removes what the flags say this call created. The unlink results are dropped so that the
    // caller gets the error that stopped the start.
    if (made_index) (void)::unlink(image.partial_index_path.c_str());
    if (made_image) (void)::unlink(image.incomplete_path.c_str());
  }
  return made;
}

// The image was renamed into place: it keeps the identity of the incomplete
// file, and its sidecars must describe what was committed.
Status resumable_published_reopen(ResumableImage& image, const ResumableOutputRequest& request,
                                  const TransferJournal& journal, const std::string& path_prefix) {
  image.image = MORVA_TRY(resume_file_open(request.output_path));
  const std::string out_id = MORVA_TRY(platform::image_file_identity(image.image));
  // The comparison ends at `|index=`: the partial index is not opened for a published image, so
  // its identity is not compared.
  if (!journal.destination_identity.starts_with(path_prefix + "out=" + out_id + "|index="))
    return fail(invalid_data("published image identity does not match its journal"));
  PartialIndexRecords records =
      MORVA_TRY(published_image_verify(image.image, request.output_path, image.codec, journal.total_source_bytes,
                                       journal.committed_output_bytes, image.hash_image));
  image.entries = std::move(records.entries);
  image.stored_hashes = std::move(records.stored_hashes);
  // Makes resumable_digests_rebuild skip rereading the frames and keeps resumable_image_prepare
  // from committing an empty frame to the finished image.
  image.published = true;
  return {};
}

// The incomplete image and its partial index, proven to be the journal's and
// cut back to the last committed frame.
Status resumable_incomplete_reopen(ResumableImage& image, const ResumableOutputRequest& request,
                                   const TransferJournal& journal) {
  const bool index_hashed = image.index_hashed();
  const std::uint64_t record_size = index_hashed ? kPartialIndexHashedRecordBytes : kPartialIndexHashlessRecordBytes;
  image.image = MORVA_TRY(resume_file_open(image.incomplete_path));
  image.partial_index = MORVA_TRY(resume_file_open(image.partial_index_path));
  image.has_partial_index = true;
  const std::string out_id = MORVA_TRY(platform::image_file_identity(image.image));
  const std::string index_id = MORVA_TRY(platform::image_file_identity(image.partial_index));
  // Compared before anything is truncated, so a mismatch returns with both files as they were
  // found.
  if (resumable_identity_build(request.output_path, out_id, index_id) != journal.destination_identity)
    return fail(invalid_data("incomplete image or partial index identity does not match its journal"));
  PartialIndexRecords records =
      MORVA_TRY(partial_index_read(image.partial_index, image.codec, journal.total_source_bytes,
                                   journal.committed_source_bytes, journal.committed_output_bytes, index_hashed));
  const CommittedOffsets offsets{journal.total_source_bytes, journal.committed_source_bytes,
                                 journal.committed_output_bytes};
  // The index may hold more records than the journal commits, because frames are appended between
  // checkpoints. This count of committed frames decides how much of both files is kept.
  const std::size_t count = MORVA_TRY(partial_index_committed_frames(records.entries, offsets));
  MORVA_CHECK(incomplete_prefix_verify(image.image, records.entries, count, records.stored_hashes,
                                       journal.committed_source_bytes, journal.committed_output_bytes, image.codec));
  // Frames after the last checkpoint are dropped and must be captured again. With 5 records on
  // disk and 3 committed, the image is cut to the committed output length and the index to its
  // header plus 3 records; the vectors below shrink to 3 as well.
  MORVA_CHECK(truncate_to(image.image, journal.committed_output_bytes));
  MORVA_CHECK(truncate_to(image.partial_index, kPartialIndexHeaderBytes + count * record_size));
  records.entries.resize(count);
  records.stored_hashes.resize(count);
  image.entries = std::move(records.entries);
  image.stored_hashes = std::move(records.stored_hashes);
  return {};
}

// A resume of a bound journal: the published image, or the incomplete one.
Status resumable_resume(ResumableImage& image, const ResumableOutputRequest& request, const TransferJournal& journal) {
  // The closing `|` makes the comparison cover the complete path digest. A journal for another
  // output is refused before any image file is opened.
  const std::string path_prefix =
      std::string(kResumableIdentityPrefix) + "path=" + path_digest(request.output_path) + "|";
  if (!journal.destination_identity.starts_with(path_prefix))
    return fail(invalid_data("image journal belongs to a different output path"));
  image.partial_index_path = MORVA_TRY(partial_index_path(request.transfers_root, journal.id));
  struct stat ist {};
  // Only ENOENT counts as missing. Together with the publishing phase it means that the rename
  // already took place; in any other phase the incomplete path is still opened, and its absence is
  // reported as an error.
  const bool incomplete_missing = ::lstat(image.incomplete_path.c_str(), &ist) != 0 && errno == ENOENT;
  if (incomplete_missing && journal.phase == TransferPhase::publishing)
    return resumable_published_reopen(image, request, journal, path_prefix);
  return resumable_incomplete_reopen(image, request, journal);
}

// The running digests again over the committed frames.
Status resumable_digests_rebuild(ResumableImage& image) {
  if (!image.hash_image) return {};
  image.source_digest.emplace();
  // A raw image stores the source bytes themselves: its source digest stands
  // for the stored one.
  if (image.codec == TransportCodec::Raw)
    image.stored_digest.reset();
  else
    image.stored_digest.emplace();
  // A published image is not read again here, so its digests stay in their initial state.
  if (image.published) return {};
  // The running hash states are not stored, so they are rebuilt by reading the committed frames in
  // order, one at a time. The stored digest takes the bytes as they lie in the file, the source
  // digest the decoded ones. The work grows with the committed length.
  for (const PartialIndexEntry& e : image.entries) {
    const std::vector<std::uint8_t> stored = MORVA_TRY(file_read_range(image.image, e.stored_offset, e.stored_len));
    if (image.stored_digest) image.stored_digest->update(stored);
    image.source_digest->update(MORVA_TRY(stored_frame_decode(image.codec, stored, e.original_len)));
  }
  return {};
}

}  // namespace

// Validates the journal, starts fresh or resumes, then brings file positions, digests and counters
// in line with the journal. On a fresh start `journal` is updated to the bound version, so the
// caller must go on with that one.
Result<ResumableImage> resumable_image_prepare(const ResumableOutputRequest& request, TransferJournal& journal,
                                               ResumableJournalServices services) {
  const bool has_durable = MORVA_TRY(durable_journal_match(request, journal, services));
  MORVA_CHECK(journal_and_output_parent_check(request, journal));
  const bool bound = MORVA_TRY(journal_binding(journal, has_durable));

  ResumableImage image = resumable_image_settings(request);
  if (!bound)
    MORVA_CHECK(resumable_fresh_start(image, request, journal, services));
  else
    MORVA_CHECK(resumable_resume(image, request, journal));

  // Verification may have moved the file positions, so both files are set to where the next frame
  // and record belong.
  MORVA_CHECK(seek_to(image.image, journal.committed_output_bytes));
  if (image.has_partial_index && ::lseek(image.partial_index.fd(), 0, SEEK_END) < 0) return fail_errno(errno);
  MORVA_CHECK(resumable_digests_rebuild(image));

  // Copied after the start, which may have changed the journal. Both copies begin equal, meaning
  // nothing awaits a checkpoint.
  image.working = journal;
  image.durable = journal;
  // The active time starts here, so neither the pause before a resume nor the rebuilding of the
  // digests is counted.
  image.last_active = image.clock->steady_now();
  image.last_checkpoint = image.last_active;
  // Widened to 64 bits before the multiplication: 4096 MiB is already 2^32 bytes.
  image.interval_bytes = static_cast<std::uint64_t>(request.checkpoint.interval_mib) * 1'048'576;
  image.interval_seconds = request.checkpoint.interval_seconds;
  // Moved here because the start paths above still use the parameter, while empty_frame_commit
  // below needs `image.services`.
  image.services = std::move(services);

  // An empty source gives no piece to append, so a compressed image gets one encoded empty frame
  // instead of a file of zero bytes. The test on `entries` keeps a resume that already has this
  // frame from adding a second.
  if (compresses(image.codec) && journal.total_source_bytes == 0 && image.entries.empty() && !image.published)
    MORVA_CHECK(empty_frame_commit(image));
  return image;
}

namespace {

// The checks before a frame is taken; on success the frame is in progress.
Status frame_admit(ResumableImage& image, std::size_t piece_bytes) {
  if (image.frame_in_progress) return fail(invalid_data("image writer must be reopened after a failed frame"));
  const TransferJournal& w = image.working;
  if (w.committed_source_bytes == w.total_source_bytes)
    return fail(invalid_data("all image source bytes are already committed"));
  // Set before the length check, so a piece of the wrong length also blocks the writer.
  // frame_store clears it after the frame is recorded.
  image.frame_in_progress = true;
  const std::uint64_t remaining = w.total_source_bytes - w.committed_source_bytes;
  // Pieces are full frames except for the last: a total of 10 units with a frame size of 4 must
  // arrive as 4, 4 and 2.
  if (piece_bytes != std::min<std::uint64_t>(image.frame_bytes, remaining))
    return fail(invalid_data("buffered image frame length mismatch"));
  return {};
}

// A checkpoint follows every interval and the last frame.
Status checkpoint_when_due(ResumableImage& image) {
  const std::uint64_t since_durable = image.working.committed_source_bytes - image.durable.committed_source_bytes;
  const auto since_checkpoint = image.clock->steady_now() - image.last_checkpoint;
  // No checkpoint is made while all three conditions hold: few new bytes, little time passed and
  // source bytes still to come. An interval of 0 in either setting makes a checkpoint due after
  // each frame.
  const bool quiet = since_durable < image.interval_bytes &&
                     since_checkpoint < std::chrono::seconds(image.interval_seconds) &&
                     image.working.committed_source_bytes < image.working.total_source_bytes;
  if (quiet) return {};
  if (auto cp = resumable_image_checkpoint(image); !cp) {
    // The flag was cleared when the frame was recorded, so it is set again here. After a failed
    // sync a second one can report success although data was lost, so the writer must not simply
    // try again.
    image.frame_in_progress = true;
    return cp;
  }
  return {};
}

// Writes an admitted frame, records it in the partial index and adopts the
// advanced journal; the running digests are fed here unless the caller feeds
// them.
Status frame_store(ResumableImage& image, PreparedImageFrame frame, bool feed_running_digests) {
  // `w` refers to `image.working`, which still holds the offsets before this frame; they serve as
  // the frame's position in the image and the source. `frame` is a copy, so missing hashes can be
  // filled in without touching the caller's.
  const TransferJournal& w = image.working;
  if (image.index_hashed() && !frame.frame_sha256) frame.frame_sha256 = sha256(frame.piece);
  MORVA_CHECK(seek_to(image.image, w.committed_output_bytes));
  MORVA_CHECK(platform::file_write_all(image.image, frame.stored));
  // The frame goes to the disk while the capture goes on, so the next
  // checkpoint's flush does not wait for every frame since the last one.
  platform::file_writeback_start(image.image, w.committed_output_bytes, frame.stored.size());
  fault_point_reach("resumable.frame_written");
  // The stored bytes are the source bytes (a raw frame): their digest is known.
  const bool stored_is_piece = frame.stored.data() == frame.piece.data() && frame.stored.size() == frame.piece.size();
  if (image.index_hashed() && !frame.stored_sha256)
    frame.stored_sha256 = stored_is_piece ? frame.frame_sha256 : sha256(frame.stored);
  if (!image.has_partial_index) return fail(invalid_data("partial image journal is missing"));
  PartialIndexEntry entry{.stored_offset = w.committed_output_bytes,
                          .stored_len = frame.stored.size(),
                          .original_offset = w.committed_source_bytes,
                          .original_len = static_cast<std::uint32_t>(frame.piece.size())};
  // The record follows the image bytes, so a frame whose write failed gets no record.
  MORVA_CHECK(partial_index_append(image.partial_index, entry, frame.frame_sha256, frame.stored_sha256,
                                   image.index_hashed()));

  // The offsets advance in a copy that is adopted further down, after the writes succeeded. An
  // earlier error leaves `working` at the previous frame.
  TransferJournal advanced = w;
  advanced.committed_source_bytes += frame.piece.size();
  advanced.committed_output_bytes += frame.stored.size();
  advanced.last_batch_sha256 = batch_digest(image, frame.frame_sha256);
  if (image.hash_image) {
    if (feed_running_digests)
      resumable_running_digests_feed(image.source_digest, image.stored_digest, frame.piece, frame.stored);
    entry.has_hash = true;
    // Needs `frame_sha256` to be set, either by the caller or above when `index_hashed()` is true.
    entry.sha256 = *frame.frame_sha256;
  }
  image.entries.push_back(entry);
  image.stored_hashes.push_back(frame.stored_sha256);
  // The new offsets and the cleared flag must be in place before checkpoint_when_due, as a
  // checkpoint refuses to run during a frame and stores `working`.
  image.working = std::move(advanced);
  image.frame_in_progress = false;
  fault_point_reach("resumable.frame_appended");
  return checkpoint_when_due(image);
}

}  // namespace

// `source_digest` must hold a value. While `stored_digest` is empty, the source digest stands for
// both, which lets raw frames be hashed once. Frames must be fed in image order.
void resumable_running_digests_feed(std::optional<Sha256>& source_digest, std::optional<Sha256>& stored_digest,
                                    std::span<const std::uint8_t> piece, std::span<const std::uint8_t> stored) {
  const bool stored_is_piece = stored.data() == piece.data() && stored.size() == piece.size();
  // Stored bytes that part from the source bytes need a digest of their own,
  // which until now equalled the source digest.
  if (!stored_digest && !stored_is_piece) stored_digest = *source_digest;
  // Updated after the copy above, which must not contain this piece yet, or the stored digest
  // would cover both the source and the stored form of it.
  source_digest->update(piece);
  if (stored_digest) stored_digest->update(stored);
}

Status resumable_image_append_frame(ResumableImage& image, std::span<const std::uint8_t> piece,
                                    std::optional<std::span<const std::uint8_t>> encoded_frame) {
  MORVA_CHECK(frame_admit(image, piece.size()));
  PreparedImageFrame frame{.piece = piece, .stored = piece};
  if (image.index_hashed()) frame.frame_sha256 = sha256(piece);
  // Declared outside the branch because `frame.stored` only points into it; the buffer must live
  // until frame_store has written it.
  std::vector<std::uint8_t> encoded;
  if (encoded_frame) {
    frame.stored = *encoded_frame;
  } else if (image.codec != TransportCodec::Raw) {
    encoded = MORVA_TRY(image.services.frame_encode(image.codec, piece));
    frame.stored = encoded;
  }  // a raw frame is the source bytes themselves
  return frame_store(image, frame, true);
}

// Takes a frame whose hashes may already be computed and does not feed the running digests. The
// caller must feed them itself, in frame order, or the digests will lack this piece.
Status resumable_image_append_prepared(ResumableImage& image, const PreparedImageFrame& frame) {
  MORVA_CHECK(frame_admit(image, frame.piece.size()));
  return frame_store(image, frame, false);
}

Status resumable_image_checkpoint(ResumableImage& image) {
  if (image.frame_in_progress) return fail(invalid_data("cannot checkpoint after an incomplete image frame"));
  // With no new source bytes there is nothing to commit, and the call returns without a sync or a
  // store.
  if (image.working.committed_source_bytes == image.durable.committed_source_bytes) return {};
  // Runs before the journal is stored, so new offsets are not recorded for a path that now leads
  // to another file.
  MORVA_CHECK(resumable_identity_check(image));
  // Image and index must reach the disk before the journal that counts them. An interruption in
  // between leaves the old journal with a longer tail, which a resume cuts off; the reverse order
  // could leave offsets beyond the data.
  MORVA_CHECK(platform::file_sync(image.image));
  fault_point_reach("resumable.image_flushed");
  if (!image.has_partial_index) return fail(invalid_data("partial image journal is missing"));
  MORVA_CHECK(platform::file_sync(image.partial_index));
  fault_point_reach("resumable.index_flushed");
  // The elapsed time is added to a copy. If the store fails, `working` keeps its old value and the
  // same time is not added twice.
  TransferJournal next = image.working;
  next.active_elapsed_millis = saturating_add(next.active_elapsed_millis, elapsed_millis(image));
  MORVA_CHECK(image.services.store(image.transfers_root, next));
  fault_point_reach("resumable.journal_stored");
  image.working = next;
  image.durable = std::move(next);
  // The time up to now is in the journal, so counting starts over from here.
  image.last_active = image.clock->steady_now();
  image.last_checkpoint = image.last_active;
  return {};
}

// Does its own syncs and store instead of calling resumable_image_checkpoint, which would return
// early: the committed source bytes are 0 both before and after this frame.
Status empty_frame_commit(ResumableImage& image) {
  const std::vector<std::uint8_t> frame = MORVA_TRY(image.services.frame_encode(image.codec, {}));
  MORVA_CHECK(seek_to(image.image, 0));
  MORVA_CHECK(platform::file_write_all(image.image, frame));
  MORVA_CHECK(platform::file_sync(image.image));
  std::optional<Sha256Digest> frame_sha;
  std::optional<Sha256Digest> stored_sha;
  if (image.index_hashed()) {
    frame_sha = sha256(std::span<const std::uint8_t>{});
    stored_sha = sha256(frame);
  }
  if (!image.has_partial_index) return fail(invalid_data("partial image journal is missing"));
  PartialIndexEntry entry{.stored_offset = 0, .stored_len = frame.size(), .original_offset = 0, .original_len = 0};
  MORVA_CHECK(partial_index_append(image.partial_index, entry, frame_sha, stored_sha, image.index_hashed()));
  MORVA_CHECK(platform::file_sync(image.partial_index));
  MORVA_CHECK(resumable_identity_check(image));
  TransferJournal next = image.working;
  // Only the output offset moves. The source offset already equals the total of 0.
  next.committed_output_bytes = frame.size();
  next.last_batch_sha256 = batch_digest(image, frame_sha);
  next.active_elapsed_millis = saturating_add(next.active_elapsed_millis, elapsed_millis(image));
  MORVA_CHECK(image.services.store(image.transfers_root, next));
  if (image.hash_image) {
    // Splits the stored digest off when there is none yet, as the encoded frame has bytes and the
    // source has none. The source digest needs no update for an empty piece.
    if (!image.stored_digest) image.stored_digest = *image.source_digest;
    image.stored_digest->update(frame);
    entry.has_hash = true;
    entry.sha256 = *frame_sha;
  }
  image.entries.push_back(entry);
  image.stored_hashes.push_back(stored_sha);
  image.working = next;
  image.durable = std::move(next);
  image.last_active = image.clock->steady_now();
  return {};
}

}  // namespace morva::imaging
