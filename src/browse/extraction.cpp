/*
 * Copies files and folder trees out of an opened image partition into new local outputs, or
 * streams one file into a caller's descriptor. A folder is handled in two steps: folder_walk lists
 * it, makes its subfolders and queues its files in the ExtractionContext, and pending_write later
 * writes the queue and sets the folder permissions. The context also carries the counters, the
 * cancel and progress callbacks and the list of created outputs. Creation is recorded there as it
 * happens, so that after an error the public entry point can undo the work through the still open
 * parent folder.
 */
#include "browse/extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "browse/image_path.hpp"
#include "browse/windows_names.hpp"
#include "core/cancellation.hpp"

namespace morva::browse {
namespace {

using Tag = FilesystemKind::Tag;

std::unexpected<Error> cancelled() { return fail(operation_cancelled_error(ErrorKind::Other)); }

// Clamps instead of wrapping: the maximum plus 1 stays the maximum. It only feeds progress
// figures; the real byte total is added with its own overflow check in pending_write and fails
// there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes: if 4096 of 65536 are accepted, the loop goes on
    // with the remaining 61440. An interrupted call wrote nothing and is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "extracted file write");
    }
    // Without this a descriptor that keeps accepting nothing would loop forever, since the span
    // would never shrink.
    if (n == 0) return fail(ErrorKind::WriteZero, "extracted file write accepted no bytes");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status flush_to_disk(int fd) {
  if (::fsync(fd) != 0) return fail_errno(errno, "extracted file flush");
  return {};
}

// Copies a listed regular file of an open volume, with a fresh read count and
// a budget of the partition length + 256 MiB.
Result<std::uint64_t> volume_file_copy(BrowseVolume& volume, std::uint64_t partition_bytes, EntryReference reference,
                                       int output, const ExtractionCancel& cancel,
                                       const std::function<void(std::uint64_t)>& progress) {
  // Keeps the sum below from wrapping to a tiny budget; a partition length within 256 MiB of the
  // 64-bit maximum is refused.
  if (partition_bytes >= std::numeric_limits<std::uint64_t>::max() - kCopyBudgetExtraBytes)
    return fail(ErrorKind::InvalidData, "extraction read budget overflow");
  // Comes before file_open so that the reads made while opening the file count against this file's
  // budget, not the previous action's.
  volume.action_begin(partition_bytes + kCopyBudgetExtraBytes);
  std::unique_ptr<BrowseFile> file = MORVA_TRY(volume.file_open(reference));
  std::vector<std::uint8_t> block(kCopyBlockBytes);
  std::uint64_t copied = 0;
  for (;;) {
    if (cancel && cancel()) return cancelled();
    const std::size_t n = MORVA_TRY(file->read(block));
    // The first empty read marks the end of the file. An empty file therefore returns 0 with no
    // write and no progress call.
    if (n == 0) return copied;
    MORVA_CHECK(write_all(output, std::span<const std::uint8_t>(block.data(), n)));
    copied += n;
    if (progress) progress(copied);
  }
}

// Slashes at both ends of the folder are dropped first, so "docs", "/docs" and "/docs/" with
// "a.txt" all give "/docs/a.txt", and the root, as "" or "/", gives "/a.txt".
std::string image_child_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out = "/";
  if (!folder.empty()) {
    out += folder;
    out += '/';
  }
  out += name;
  return out;
}

// Lists a folder of an open volume with a fresh read count and the default budget.
Result<FolderEntries> volume_list(BrowseVolume& volume, EntryReference folder) {
  volume.action_begin(kPartitionReadBudgetBytes);
  return volume.folder_list(folder);
}

// The entry `name` of the folder at the normalised path `parent`, its name
// compared byte for byte; none when the folder holds no such entry.
Result<std::optional<VolumeEntry>> entry_find(BrowseVolume& volume, std::string_view parent, std::string_view name) {
  // This budget covers the path lookup alone; volume_list starts another one for the listing.
  volume.action_begin(kPartitionReadBudgetBytes);
  const EntryReference folder = MORVA_TRY(volume.folder_find(parent));
  // The comparison uses the name as listed. An entry listed under a replacement name is found by
  // that name, not by its stored_name, and the first match wins.
  FolderEntries listed = MORVA_TRY(volume_list(volume, folder));
  for (VolumeEntry& e : listed.entries)
    if (e.entry.name == name) return std::optional<VolumeEntry>(std::move(e));
  return std::optional<VolumeEntry>();
}

// Sets the permission bits an ext4 source keeps, less setuid, setgid and sticky.
Status permissions_apply(int fd, const std::optional<std::uint32_t>& permissions) {
  if (!permissions) return {};
  // A mode of 04755 becomes 0755. fchmod is not subject to the umask, so the source's bits arrive
  // unchanged; without source permissions the mode given at creation stays.
  if (::fchmod(fd, static_cast<mode_t>(*permissions & 0777u)) != 0) return fail_errno(errno, "extracted permissions");
  return {};
}

// Lines past the limit are dropped silently here. Callers must raise their counter regardless,
// because notes_close works out the number of dropped lines from the counters.
void note_add(ExtractionSummary& s, std::string line) {
  if (s.notes.size() < kExtractionNotesMax) s.notes.push_back(std::move(line));
}

// The entries of one folder that are not written as stored, counted and named.
void folder_notes_add(ExtractionContext& c, std::string_view folder, const FolderEntries& listed) {
  for (const SkippedEntry& skipped : listed.skipped) {
    ++c.counters.skipped;
    note_add(c.counters, "Skipped " + image_child_path(folder, skipped.stored_name) + ": " + skipped.reason + ".");
  }
  for (const VolumeEntry& e : listed.entries) {
    // A stored_name is present only when the listed name differs from the one on disk, so its
    // absence means there is nothing to report.
    if (!e.stored_name) continue;
    ++c.counters.renamed;
    note_add(c.counters, "Renamed " + image_child_path(folder, *e.stored_name) + " to " + e.entry.name + ": " +
                             e.rename_reason + ".");
  }
}

// The last note counts what the notes could not name.
void notes_close(ExtractionSummary& s) {
  // With 50 skipped and 20 renamed entries, 64 lines were kept and the closing line reports 6
  // more. It must run once, after the walk, since the line it adds would itself be counted as a
  // note by a second call.
  const std::uint64_t noted = s.skipped + s.renamed;
  if (noted > s.notes.size())
    s.notes.push_back("... and " + std::to_string(noted - s.notes.size()) + " more skipped or renamed entries.");
}

std::filesystem::path local_path_of(const std::filesystem::path& parent, const std::vector<std::string>& components) {
  std::filesystem::path p = parent;
  for (const std::string& c : components) p /= c;
  return p;
}

// The created folder at `components` below `parent`, reached without
// following links; none when it cannot be reached so.
DestinationFd created_output_open(int parent, const std::vector<std::string>& components) {
  // Starts out holding nothing, which is also what an empty component list returns; callers test
  // get() for a negative value.
  DestinationFd holder;
  int dir = parent;
  for (const std::string& c : components) {
    // The next folder is opened relative to the previous one while holder still owns that
    // descriptor; only then is holder replaced. O_NOFOLLOW makes a component that has become a
    // symlink fail instead of leading elsewhere.
    const int fd = ::openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DestinationFd();
    holder = DestinationFd(fd);
    dir = fd;
  }
  return holder;
}

// Removes what one extraction made, newest first (files before the folders
// that hold them), each reached from the destination's parent without
// following links; what cannot be reached so is left alone.
void created_outputs_remove(int parent, const std::vector<CreatedOutput>& created) {
  // A folder given the source's permission bits may refuse its own removal
  // to a user who is not root: each is opened to its owner first.
  for (const CreatedOutput& out : created) {
    // Creation order puts a folder before its contents, so outer folders are opened up before
    // inner ones are reached through them.
    if (!out.folder) continue;
    if (auto fd = created_output_open(parent, out.components); fd.get() >= 0) ::fchmod(fd.get(), 0700);
  }
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::vector<std::string>& c = it->components;
    if (c.empty()) continue;
    DestinationFd holder;
    int dir = parent;
    bool reachable = true;
    // Opens all components but the last: for top/a/f it opens top, then a, and f is unlinked
    // inside a. A single component skips the loop and is removed directly from parent.
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
      const int fd = ::openat(dir, c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        reachable = false;
        break;
      }
      holder = DestinationFd(fd);
      dir = fd;
    }
    // AT_REMOVEDIR succeeds only on an empty folder, so one that holds something this extraction
    // did not make stays. The result is ignored and the loop goes on with the older outputs.
    if (reachable) ::unlinkat(dir, c.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
  }
}

void report(const ExtractionContext& c, std::uint64_t bytes_done) {
  if (c.progress) c.progress({std::nullopt, std::nullopt, bytes_done, c.counters.files});
}

}  // namespace

Status image_name_check(std::string_view name) {
  // The explicit length 4 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != name.npos)
    return fail(ErrorKind::InvalidData, "unsafe image filename");
  return {};
}

Status extraction_name_check(std::string_view name) {
  // Must run first: it rejects the empty name, for which back() below would be undefined. The next
  // test refuses names such as "a." and "a ", whose last character Windows path handling strips.
  MORVA_TRY(image_name_check(name));
  if (name.back() == ' ' || name.back() == '.' || windows_name_is_unsafe(name))
    return fail(ErrorKind::InvalidData, "unsafe Windows filename");
  return {};
}

namespace {

// Writes the pending files in the order their data lies, then gives the
// pending folders their permission bits (inner folders first).
Status pending_write(ExtractionContext& context) {
  // Positions 900, 0 and 300 are written as 0, 300, 900. Files with equal positions, such as those
  // whose place is unknown and given as 0, keep the order in which they were queued.
  std::stable_sort(context.pending.begin(), context.pending.end(), [](const PendingFile& a, const PendingFile& b) {
    return a.entry.data_position < b.entry.data_position;
  });
  for (const PendingFile& file : context.pending) {
    if (context.cancel && context.cancel()) return cancelled();
    DestinationFd out = MORVA_TRY(destination_file_create_at(file.folder->get(), file.components.back()));
    // Recorded as soon as the file exists and before any data is copied, so a failed or cancelled
    // copy has its partial file removed. If creation itself fails nothing is recorded, and cleanup
    // leaves that name alone.
    context.created.push_back({file.components, false});
    if (context.created_hook) context.created_hook(local_path_of(context.parent_path, file.components));
    const std::uint64_t before = context.counters.bytes;
    const std::uint64_t copied =
        MORVA_TRY(volume_file_copy(*context.volume, context.partition_bytes, file.entry.reference, out.get(),
                                   context.cancel, [&](std::uint64_t n) { report(context, saturating_add(before, n)); }));
    // Set after the data and through the open descriptor, so a read-only mode cannot block the
    // writes, and before the flush, so that fsync covers the new mode too.
    MORVA_CHECK(permissions_apply(out.get(), file.entry.permissions));
    MORVA_CHECK(flush_to_disk(out.get()));
    ++context.counters.files;
    if (__builtin_add_overflow(context.counters.bytes, copied, &context.counters.bytes))
      return fail(ErrorKind::InvalidData, "extracted byte count overflow");
    report(context, context.counters.bytes);
  }
  // Releases the queue's shares of the folder handles. Folders still being walked stay open
  // through the shares their folder_walk calls hold.
  context.pending.clear();
  // A folder enters this list only after its walk has returned, so its files are already written,
  // by this batch or an earlier one. Bits without write permission, such as 0555, can no longer
  // block a creation inside it.
  for (const PendingPermissions& folder : context.pending_permissions)
    MORVA_CHECK(permissions_apply(folder.folder->get(), folder.permissions));
  context.pending_permissions.clear();
  context.pending_folders = 0;
  return {};
}

// One folder of a walk: its folders made and walked, its files queued.
Status folder_walk(EntryReference folder_ref, std::string_view image_folder,
                   const std::shared_ptr<DestinationFd>& destination, const std::vector<std::string>& components,
                   std::uint32_t depth, ExtractionContext& context) {
  if (context.cancel && context.cancel()) return cancelled();
  // The top folder is depth 0, so a folder at depth 128 is still walked and one at 129 ends the
  // extraction.
  if (depth > kExtractionDepthMax) return fail(ErrorKind::InvalidData, "extraction directory depth exceeds limit");
  std::string folder(image_folder);
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  FolderEntries listed = MORVA_TRY(volume_list(*context.volume, folder_ref));
  // Tested before anything from this listing is made. Files move from pending to counters.files
  // when written, so the sum counts a file once on either side of a batch.
  if (listed.entries.size() + context.counters.files + context.pending.size() + context.counters.folders >
      kExtractionEntriesMax)
    return fail(ErrorKind::InvalidData, "extraction exceeds entry limit");
  folder_notes_add(context, folder, listed);
  bool queued = false;
  for (VolumeEntry& listed_entry : listed.entries) {
    const BrowseEntry& entry = listed_entry.entry;
    if (context.cancel && context.cancel()) return cancelled();
    // An unacceptable name ends the whole extraction; it is not skipped like the entries in
    // listed.skipped, which the volume itself left out.
    MORVA_CHECK(extraction_name_check(entry.name));
    std::vector<std::string> child = components;
    child.push_back(entry.name);
    switch (entry.kind) {
      case EntryKind::Folder: {
        // The folder is made at once, with its default mode, because its contents need an open
        // parent. The source's bits have to wait until those contents exist.
        auto sub = std::make_shared<DestinationFd>(MORVA_TRY(destination_folder_create_at(destination->get(), entry.name)));
        context.created.push_back({child, true});
        if (context.created_hook) context.created_hook(local_path_of(context.parent_path, child));
        ++context.counters.folders;
        MORVA_CHECK(folder_walk(listed_entry.reference, image_child_path(folder, entry.name), sub, child, depth + 1,
                                context));
        // Queued after the recursive call, which puts inner folders ahead of the folders that
        // contain them.
        if (listed_entry.permissions) {
          context.pending_permissions.push_back({sub, *listed_entry.permissions});
          ++context.pending_folders;
        }
        break;
      }
      case EntryKind::File:
        // Moves listed_entry away, and entry refers into it, so neither may be used after this
        // line for a file.
        context.pending.push_back({destination, std::move(child), std::move(listed_entry)});
        queued = true;
        break;
      case EntryKind::Other:
        return fail(ErrorKind::Unsupported, "cannot extract special entry " + entry.name);
    }
  }
  // A folder counts once for its queued files and once more for its waiting permissions, so one
  // with both adds 2.
  if (queued) ++context.pending_folders;
  // Tested once the folder is queued whole. Child walks end with the same test, so a parent with
  // thousands of empty ext4 subfolders still flushes on the way: after 256 of them wait for
  // permissions, the walk of the next one triggers a batch.
  if (context.pending.size() >= kPendingFilesMax || context.pending_folders >= kPendingFoldersMax)
    MORVA_CHECK(pending_write(context));
  return {};
}

}  // namespace

Status image_folder_extract(EntryReference folder_ref, std::string_view image_folder, int destination,
                            const std::vector<std::string>& components, std::uint32_t depth,
                            ExtractionContext& context) {
  // The walk shares ownership of its folder handle with the queued files, so it takes a duplicate;
  // the caller's descriptor stays open and remains the caller's to close.
  const int held = ::fcntl(destination, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return fail_errno(errno, "extraction folder");
  const auto folder = std::make_shared<DestinationFd>(held);
  MORVA_CHECK(folder_walk(folder_ref, image_folder, folder, components, depth, context));
  // Writes what never reached a batch threshold. After success nothing is pending, so the caller
  // may restrict the top folder's mode.
  return pending_write(context);
}

namespace {

// Finds the entry, then checks and opens the destination's parent (kept in
// `parent` for the cleanup) and makes the outputs.
Result<ExtractionSummary> extract_into(const OpenedImage& image, std::size_t partition_index,
                                       const std::string& normalized, const std::filesystem::path& destination,
                                       DestinationFd& parent, ExtractionContext& context, bool as_is_consent) {
  std::unique_ptr<BrowseVolume> volume = MORVA_TRY(browse_volume_open(image, partition_index, as_is_consent));
  // Borrowed from the local unique_ptr and valid only until this function returns; the cleanup
  // that may follow does not use it.
  context.volume = volume.get();
  context.partition_bytes = image.partitions[partition_index].length_bytes;
  const std::string top = destination.filename().string();

  VolumeEntry entry;
  // The root has no entry in any parent listing, so it is looked up directly. It carries no
  // permissions, and the top folder keeps the mode it was created with.
  if (normalized.empty()) {
    entry.entry.kind = EntryKind::Folder;
    entry.reference = MORVA_TRY(volume->folder_find(""));
  } else {
    const auto [parent_path, name] = image_path_split(normalized);
    std::optional<VolumeEntry> found = MORVA_TRY(entry_find(*volume, parent_path, name));
    if (!found) return fail(ErrorKind::NotFound, "image path not found");
    if (found->entry.kind == EntryKind::Other)
      return fail(ErrorKind::Unsupported, "special and symlink image entries cannot be extracted");
    entry = std::move(*found);
  }
  // Opened only after the entry is found, so a wrong image path touches nothing locally and leaves
  // parent unset, which tells the caller there is nothing to clean up.
  parent = MORVA_TRY(destination_parent_open(destination));
  if (entry.entry.kind == EntryKind::File) {
    // The local name comes from the destination, not from the image, which is why
    // extraction_name_check is not applied here.
    DestinationFd out = MORVA_TRY(destination_file_create_at(parent.get(), top));
    context.created.push_back({{top}, false});
    if (context.created_hook) context.created_hook(destination);
    const std::uint64_t copied =
        MORVA_TRY(volume_file_copy(*volume, context.partition_bytes, entry.reference, out.get(), context.cancel,
                                   [&](std::uint64_t n) {
                                     if (context.progress) context.progress({std::nullopt, std::nullopt, n, 0});
                                   }));
    MORVA_CHECK(permissions_apply(out.get(), entry.permissions));
    MORVA_CHECK(flush_to_disk(out.get()));
    // Only now are the totals known from the copy itself; earlier reports leave them unset and
    // give 0 finished files.
    if (context.progress) context.progress({copied, 1, copied, 1});
    ExtractionSummary one;
    one.files = 1;
    one.bytes = copied;
    return one;
  }
  DestinationFd top_fd = MORVA_TRY(destination_folder_create_at(parent.get(), top));
  context.created.push_back({{top}, true});
  if (context.created_hook) context.created_hook(destination);
  MORVA_CHECK(image_folder_extract(entry.reference, "/" + normalized, top_fd.get(), {top}, 0, context));
  // Last, because bits without write permission would stop the walk from creating entries in the
  // top folder.
  MORVA_CHECK(permissions_apply(top_fd.get(), entry.permissions));
  notes_close(context.counters);
  return context.counters;
}

}  // namespace

Result<ExtractionSummary> image_entry_extract_to_folder(const OpenedImage& image, std::size_t partition_index,
                                                        std::string_view image_path,
                                                        const std::filesystem::path& destination,
                                                        const ExtractionProgressSink& progress,
                                                        const ExtractionCancel& cancel, bool as_is_consent,
                                                        const ExtractionCreatedHook& created_hook) {
  const std::string normalized = MORVA_TRY(image_path_normalize(image_path));
  // Declared here rather than in extract_into so that the handle survives a failure and the
  // outputs can be removed relative to it.
  DestinationFd parent;
  ExtractionContext context;
  context.cancel = cancel;
  context.progress = progress;
  context.created_hook = created_hook;
  context.parent_path = destination.parent_path();
  Result<ExtractionSummary> result =
      extract_into(image, partition_index, normalized, destination, parent, context, as_is_consent);
  if (!result && parent.get() >= 0) created_outputs_remove(parent.get(), context.created);
  return result;
}

// Neither flushes, closes nor sets a mode on output, and bytes written before an error or a cancel
// stay there; both are left to the caller.
Result<std::uint64_t> image_file_copy(const OpenedImage& image, std::size_t partition_index,
                                      std::string_view image_path, int output, const ExtractionCancel& cancel,
                                      const std::function<void(std::uint64_t)>& progress, bool as_is_consent) {
  if (partition_index >= image.partitions.size())
    return fail(ErrorKind::InvalidData, "partition index is out of range");
  const std::string normalized = MORVA_TRY(image_path_normalize(image_path));
  const auto [parent, name] = image_path_split(normalized);
  // The partition's root normalises to an empty path and so has no name to look up.
  if (name.empty()) return fail(ErrorKind::IsADirectory, "image path is a directory");
  std::unique_ptr<BrowseVolume> volume = MORVA_TRY(browse_volume_open(image, partition_index, as_is_consent));
  const std::optional<VolumeEntry> entry = MORVA_TRY(entry_find(*volume, parent, name));
  if (!entry) return fail(ErrorKind::NotFound, "image file not found");
  if (entry->entry.kind != EntryKind::File) return fail(ErrorKind::Unsupported, "image entry is not a regular file");
  return volume_file_copy(*volume, image.partitions[partition_index].length_bytes, entry->reference, output, cancel,
                          progress);
}

}  // namespace morva::browse
