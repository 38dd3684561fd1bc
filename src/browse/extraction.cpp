#include "browse/extraction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "browse/image_path.hpp"
#include "browse/windows_names.hpp"
#include "core/cancellation.hpp"

namespace morva::browse {
namespace {

using Tag = FilesystemKind::Tag;

std::unexpected<Error> cancelled() { return fail(operation_cancelled_error(ErrorKind::Other)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "extracted file write");
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "extracted file write accepted no bytes");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status flush_to_disk(int fd) {
  if (::fsync(fd) != 0) return fail_errno(errno, "extracted file flush");
  return {};
}

// Copies the regular file at a normalised path of an open volume, with a
// fresh read count and a budget of the partition length + 256 MiB.
Result<std::uint64_t> volume_file_copy(BrowseVolume& volume, std::uint64_t partition_bytes, std::string_view path,
                                       int output, const ExtractionCancel& cancel,
                                       const std::function<void(std::uint64_t)>& progress) {
  if (partition_bytes >= std::numeric_limits<std::uint64_t>::max() - kCopyBudgetExtraBytes)
    return fail(ErrorKind::InvalidData, "extraction read budget overflow");
  volume.action_begin(partition_bytes + kCopyBudgetExtraBytes);
  std::unique_ptr<BrowseFile> file = MORVA_TRY(volume.file_open(path));
  std::vector<std::uint8_t> block(kCopyBlockBytes);
  std::uint64_t copied = 0;
  for (;;) {
    if (cancel && cancel()) return cancelled();
    const std::size_t n = MORVA_TRY(file->read(block));
    if (n == 0) return copied;
    MORVA_CHECK(write_all(output, std::span<const std::uint8_t>(block.data(), n)));
    copied += n;
    if (progress) progress(copied);
  }
}

// Lists a folder of an open volume with a fresh read count and the default budget.
Result<std::vector<BrowseEntry>> volume_list(BrowseVolume& volume, std::string_view path) {
  volume.action_begin(kPartitionReadBudgetBytes);
  return volume.list(path);
}

const BrowseEntry* entry_named(const std::vector<BrowseEntry>& entries, std::string_view name) {
  for (const BrowseEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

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

std::filesystem::path local_path_of(const std::filesystem::path& parent, const std::vector<std::string>& components) {
  std::filesystem::path p = parent;
  for (const std::string& c : components) p /= c;
  return p;
}

// Removes what one extraction made, newest first (files before the folders
// that hold them), each reached from the destination's parent without
// following links; what cannot be reached so is left alone.
void created_outputs_remove(int parent, const std::vector<CreatedOutput>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::vector<std::string>& c = it->components;
    if (c.empty()) continue;
    DestinationFd holder;
    int dir = parent;
    bool reachable = true;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
      const int fd = ::openat(dir, c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        reachable = false;
        break;
      }
      holder = DestinationFd(fd);
      dir = fd;
    }
    if (reachable) ::unlinkat(dir, c.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
  }
}

void report(const ExtractionContext& c, std::uint64_t bytes_done) {
  if (c.progress) c.progress({std::nullopt, std::nullopt, bytes_done, c.counters.files});
}

}  // namespace

Status image_name_check(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != name.npos)
    return fail(ErrorKind::InvalidData, "unsafe image filename");
  return {};
}

Status extraction_name_check(std::string_view name) {
  MORVA_TRY(image_name_check(name));
  if (name.back() == ' ' || name.back() == '.' || windows_name_is_unsafe(name))
    return fail(ErrorKind::InvalidData, "unsafe Windows filename");
  return {};
}

Status image_folder_extract(std::string_view image_folder, int destination, const std::vector<std::string>& components,
                            std::uint32_t depth, ExtractionContext& context) {
  if (context.cancel && context.cancel()) return cancelled();
  if (depth > kExtractionDepthMax) return fail(ErrorKind::InvalidData, "extraction directory depth exceeds limit");
  std::string folder(image_folder);
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  const std::vector<BrowseEntry> entries = MORVA_TRY(volume_list(*context.volume, folder));
  if (entries.size() + context.counters.files + context.counters.folders > kExtractionEntriesMax)
    return fail(ErrorKind::InvalidData, "extraction exceeds entry limit");
  for (const BrowseEntry& entry : entries) {
    if (context.cancel && context.cancel()) return cancelled();
    MORVA_CHECK(extraction_name_check(entry.name));
    const std::string image_path = image_child_path(folder, entry.name);
    std::vector<std::string> child = components;
    child.push_back(entry.name);
    switch (entry.kind) {
      case EntryKind::Folder: {
        DestinationFd sub = MORVA_TRY(destination_folder_create_at(destination, entry.name));
        context.created.push_back({child, true});
        if (context.created_hook) context.created_hook(local_path_of(context.parent_path, child));
        ++context.counters.folders;
        MORVA_CHECK(image_folder_extract(image_path, sub.get(), child, depth + 1, context));
        break;
      }
      case EntryKind::File: {
        DestinationFd out = MORVA_TRY(destination_file_create_at(destination, entry.name));
        context.created.push_back({child, false});
        if (context.created_hook) context.created_hook(local_path_of(context.parent_path, child));
        const std::uint64_t before = context.counters.bytes;
        const std::uint64_t copied =
            MORVA_TRY(volume_file_copy(*context.volume, context.partition_bytes, image_path, out.get(), context.cancel,
                                       [&](std::uint64_t n) { report(context, saturating_add(before, n)); }));
        MORVA_CHECK(flush_to_disk(out.get()));
        ++context.counters.files;
        if (__builtin_add_overflow(context.counters.bytes, copied, &context.counters.bytes))
          return fail(ErrorKind::InvalidData, "extracted byte count overflow");
        report(context, context.counters.bytes);
        break;
      }
      case EntryKind::Other:
        return fail(ErrorKind::Unsupported, "cannot extract special entry " + entry.name);
    }
  }
  return {};
}

namespace {

// Lists the entry, then checks and opens the destination's parent (kept in
// `parent` for the cleanup) and makes the outputs.
Result<ExtractionSummary> extract_into(const OpenedImage& image, std::size_t partition_index,
                                       const std::string& normalized, const std::filesystem::path& destination,
                                       DestinationFd& parent, ExtractionContext& context, bool as_is_consent) {
  std::unique_ptr<BrowseVolume> volume = MORVA_TRY(browse_volume_open(image, partition_index, as_is_consent));
  context.volume = volume.get();
  context.partition_bytes = image.partitions[partition_index].length_bytes;
  const std::string top = destination.filename().string();

  bool folder = normalized.empty();
  if (!folder) {
    const auto [parent_path, name] = image_path_split(normalized);
    const std::vector<BrowseEntry> entries = MORVA_TRY(volume_list(*volume, parent_path));
    const BrowseEntry* entry = entry_named(entries, name);
    if (!entry) return fail(ErrorKind::NotFound, "image path not found");
    if (entry->kind == EntryKind::Other)
      return fail(ErrorKind::Unsupported, "special and symlink image entries cannot be extracted");
    folder = entry->kind == EntryKind::Folder;
  }
  parent = MORVA_TRY(destination_parent_open(destination));
  if (!folder) {
    DestinationFd out = MORVA_TRY(destination_file_create_at(parent.get(), top));
    context.created.push_back({{top}, false});
    if (context.created_hook) context.created_hook(destination);
    const std::uint64_t copied =
        MORVA_TRY(volume_file_copy(*volume, context.partition_bytes, normalized, out.get(), context.cancel,
                                   [&](std::uint64_t n) {
                                     if (context.progress) context.progress({std::nullopt, std::nullopt, n, 0});
                                   }));
    MORVA_CHECK(flush_to_disk(out.get()));
    if (context.progress) context.progress({copied, 1, copied, 1});
    return ExtractionSummary{1, 0, copied};
  }
  DestinationFd top_fd = MORVA_TRY(destination_folder_create_at(parent.get(), top));
  context.created.push_back({{top}, true});
  if (context.created_hook) context.created_hook(destination);
  MORVA_CHECK(image_folder_extract("/" + normalized, top_fd.get(), {top}, 0, context));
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

Result<std::uint64_t> image_file_copy(const OpenedImage& image, std::size_t partition_index,
                                      std::string_view image_path, int output, const ExtractionCancel& cancel,
                                      const std::function<void(std::uint64_t)>& progress, bool as_is_consent) {
  if (partition_index >= image.partitions.size())
    return fail(ErrorKind::InvalidData, "partition index is out of range");
  const std::string normalized = MORVA_TRY(image_path_normalize(image_path));
  const auto [parent, name] = image_path_split(normalized);
  if (name.empty()) return fail(ErrorKind::IsADirectory, "image path is a directory");
  std::unique_ptr<BrowseVolume> volume = MORVA_TRY(browse_volume_open(image, partition_index, as_is_consent));
  const std::vector<BrowseEntry> entries = MORVA_TRY(volume_list(*volume, parent));
  const BrowseEntry* entry = entry_named(entries, name);
  if (!entry) return fail(ErrorKind::NotFound, "image file not found");
  if (entry->kind != EntryKind::File) return fail(ErrorKind::Unsupported, "image entry is not a regular file");
  return volume_file_copy(*volume, image.partitions[partition_index].length_bytes, normalized, output, cancel,
                          progress);
}

}  // namespace morva::browse
