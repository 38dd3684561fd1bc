/*
 * Plans, builds and records a raw working copy of a stored disk image. A plan is made from the
 * image's sidecar metadata and the free space; creation makes a fresh plan, compares it with the
 * given one, then makes a new directory and decodes the image into it. The build verifies the
 * stored bytes, decodes to a temporary, hashes the source again, and only then gives the copy its
 * final name and writes the manifest. The run functions wrap planning and creation as jobs that
 * answer through a reply sender.
 */
#include "workspace/working_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/block_size.hpp"
#include "core/cancellation.hpp"
#include "core/windows_path.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/stored_image_verify.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "platform/file_output.hpp"
#include "platform/file_paths.hpp"
#include "platform/free_space.hpp"
#include "workspace/workspace_raw.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> invalid_input(std::string message) { return fail(ErrorKind::InvalidInput, std::move(message)); }

// A function supplied in the services takes the place of the platform query, for the plan and for
// the later space check alike.
Result<std::uint64_t> free_bytes(const fs::path& path, const WorkspaceServices& services) {
  if (services.free_bytes) return services.free_bytes(path);
  return platform::disk_free_bytes(path);
}

Status cancel_check(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(operation_cancelled_error());
  return {};
}

// The manifest, written once: create-new, all bytes, flushed, closed.
Status manifest_write_new(const fs::path& path, const std::string& text) {
  // O_EXCL makes an existing manifest an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  MORVA_CHECK(platform::file_write_all(file, text));
  MORVA_CHECK(platform::file_sync(file));
  return file.close();
}

// Free and required space are left out on purpose of the comparison: free space may change between
// two plans while the image stays the same.
bool same_metadata(const WorkspaceSpacePlan& a, const WorkspaceSpacePlan& b) {
  return a.source_identity == b.source_identity && a.decoded_bytes == b.decoded_bytes &&
         a.stored_bytes == b.stored_bytes && a.source_sha256 == b.source_sha256 && a.sector_bytes == b.sector_bytes;
}

}  // namespace

Status disk_free_bytes_require(const fs::path& path, std::uint64_t required, const WorkspaceServices& services) {
  const std::uint64_t available = MORVA_TRY(free_bytes(path, services));
  if (available < required)
    return fail(ErrorKind::Other, "Not enough space in " + path.string() + ": " + std::to_string(required) +
                                      " bytes required, " + std::to_string(available) + " available.");
  return {};
}

// The kind is kept, so a caller can still tell a cancellation from other failures; only the
// message grows.
Error workspace_error_retained_note(const Error& error, const fs::path& dir) {
  return Error(error.kind(), error.message() + "; incomplete workspace retained at " + dir.string());
}

// Sizes and digest are taken from the sidecar, not computed from the image. Only the stored size
// is compared with the open file here; the hashes are checked during the build.
Result<WorkspaceSpacePlan> workspace_space_plan(const fs::path& image_path, const fs::path& working_folder,
                                                const WorkspaceServices& services) {
  platform::FileHandle image = MORVA_TRY(platform::input_file_open_regular(image_path));
  auto metadata = MORVA_TRY(imaging::image_sidecars_load_optional(image_path.string()));
  if (!metadata)
    return invalid_input("A space-planned working copy requires image size and SHA-256 metadata (.meta.ini).");
  const std::uint64_t size = MORVA_TRY(platform::file_size(image));
  if (metadata->integrity_none || metadata->original_size == 0 || size != metadata->stored_size)
    return invalid_input("Image size or SHA-256 metadata is unavailable or inconsistent.");
  const fs::path folder = MORVA_TRY(platform::output_folder_canonicalize(working_folder.native()));
  const std::uint64_t available = MORVA_TRY(free_bytes(folder, services));
  std::uint64_t required = 0;
  // The space needed follows from the decoded size, not the stored one, because the working copy
  // is raw. The sum is checked so that a huge recorded size cannot wrap to a small requirement.
  if (__builtin_add_overflow(metadata->original_size, kWorkspaceHeadroomBytes, &required))
    return invalid_input("Workspace size overflows.");
  WorkspaceSpacePlan plan;
  plan.image_path = image_path;
  plan.working_folder = folder;
  // Taken from the open handle, so the identity belongs to the same file whose size was compared
  // above, even if the path has been replaced since.
  plan.source_identity = MORVA_TRY(platform::image_file_identity(image));
  plan.source_sha256 = metadata->stored_sha256;
  plan.sector_bytes = metadata->logical_sector_bytes;
  plan.decoded_bytes = metadata->original_size;
  plan.stored_bytes = metadata->stored_size;
  plan.available_bytes = available;
  plan.required_bytes = required;
  return plan;
}

Result<fs::path> workspace_directory_create(const fs::path& folder, const WorkspaceServices& services) {
  const std::string id =
      MORVA_TRY(platform::random_hex_id(services.random ? *services.random : platform::system_random()));
  const fs::path dir = folder / (std::string(kWorkDirPrefix) + id);
  // mkdir fails on an existing name, so a directory from an earlier run is never reused. Mode 0700
  // keeps other users out.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail_errno(errno);
  MORVA_CHECK(platform::folder_sync(folder));
  return dir;
}

// The manifest is created last, so a directory without one holds an unfinished attempt. On errors
// the directory itself stays.
Result<ImageWorkspace> workspace_working_copy_build(const WorkspaceSpacePlan& plan, const fs::path& working_raw,
                                                    const fs::path& directory, const std::atomic<bool>& cancel,
                                                    SharedProgress& progress) {
  const std::size_t buffer = static_cast<std::size_t>(MORVA_TRY(block_size_mib_to_bytes(4)));
  MORVA_CHECK(imaging::sfdisk_reference_reject_as_image(plan.image_path.string()));
  if (cancel.load()) return std::unexpected(verification_cancelled_error());
  // An early test that saves a long decode when the name is taken; the move at the end still
  // refuses to replace a file that appeared meanwhile.
  MORVA_CHECK(platform::output_path_check_absent(working_raw));

  platform::FileHandle image = MORVA_TRY(platform::input_file_open_regular(plan.image_path));
  const int fd = image.fd();
  const std::uint64_t stored_length = MORVA_TRY(platform::file_size(image));
  imaging::StoredImageVerification verification =
      MORVA_TRY(imaging::stored_image_verify_workspace(plan.image_path, fd, cancel, progress));
  // Null when the verification found no full metadata. The comparisons with the sidecar are then
  // skipped, but the decoded size must still match the plan.
  const imaging::ImageMetadata* metadata = std::get_if<imaging::ImageMetadata>(&verification.sidecars);
  MORVA_CHECK(cancel_check(cancel));
  if (metadata && MORVA_TRY(platform::file_size(image)) != metadata->stored_size)
    return fail(ErrorKind::InvalidData, "image metadata stored_size does not match the stored image");

  // The duplicate refers to the same open file, so the second hash covers the file that was
  // decoded even if its path now leads elsewhere. Both descriptors share one file offset.
  const int again = ::dup(fd);
  if (again < 0) return fail_errno(errno, "stored image second handle");
  platform::FileHandle rehash(again);

  const imaging::ImageFormat format = MORVA_TRY(imaging::image_stream_header_check(fd, plan.image_path));
  if (metadata && format != metadata->compression)
    return fail(ErrorKind::InvalidData, "image metadata compression does not match the stored image");
  // Decoding must start at byte 0, wherever the verification and the header check left the offset.
  MORVA_CHECK(imaging::stored_file_seek(fd, 0));

  platform::OwnedTemporary temporary = MORVA_TRY(platform::incomplete_output_create(working_raw));
  workspace_progress_set(progress, 0, stored_length);
  imaging::DecodeSink sink;
  if (metadata) sink.limit = metadata->original_size;
  // A digest is computed only when the metadata has one to compare it with.
  if (metadata && !metadata->integrity_none) sink.digest.emplace();
  sink.output = temporary.file().fd();
  std::atomic<std::uint64_t> stored_read{0};
  imaging::DecodeHooks hooks;
  hooks.stop = [&cancel] { return cancel.load(); };
  hooks.progress = [&](std::uint64_t stored, std::uint64_t, bool) {
    // Clamped so that the progress cannot pass its total: 120 read of 100 is shown as 100.
    workspace_progress_set(progress, std::min(stored, stored_length), stored_length);
  };
  MORVA_TRY(imaging::stored_image_decode(fd, format, stored_read, sink, buffer, hooks));
  const imaging::DecodedOutput output = imaging::sha256_finish_hex_optional(sink);
  if (metadata) {
    if (output.written != metadata->original_size)
      return fail(ErrorKind::InvalidData, "decoded output size does not match image metadata original_size");
    // A missing digest counts as a mismatch, so an expected hash cannot be skipped silently.
    if (!metadata->integrity_none && (!output.sha256 || *output.sha256 != metadata->original_sha256))
      return fail(ErrorKind::InvalidData, "decoded output SHA-256 does not match image metadata original_sha256");
  }

  // Flushing reports no partial progress, so it is shown as one step, from 0 to 1; the move below
  // does the same.
  workspace_progress_set(progress, 0, 1);
  MORVA_CHECK(platform::file_sync(temporary.file()));
  workspace_progress_set(progress, 1, 1);

  // Equal digests before and after the decode show that the stored bytes did not change in
  // between. This comes before the move, so a changed source never gives a copy its final name.
  const std::string digest_again = MORVA_TRY(imaging::stored_file_sha256(rehash.fd(), cancel, progress));
  if (!verification.stored_sha256 || digest_again != *verification.stored_sha256)
    return fail(ErrorKind::InvalidData, "SHA-256 image changed while it was being restored");

  // The last look at the cancel flag: once the copy has its final name, the remaining steps run to
  // the end.
  MORVA_CHECK(cancel_check(cancel));
  workspace_progress_set(progress, 0, 1);
  MORVA_CHECK(platform::file_move_no_replace(*temporary.path(), working_raw));
  // After the move the temporary name no longer exists, so its owner gives up the path.
  temporary.take_path();
  workspace_progress_set(progress, 1, 1);

  if (output.written != plan.decoded_bytes || !verification.verified)
    return invalid_input("Decoded image does not match the planned size or verified source.");

  // Opened again by its final name, so the identity in the manifest is that of the file found
  // there.
  platform::FileHandle published = MORVA_TRY(platform::input_file_open_regular(working_raw));
  ImageWorkspace workspace;
  std::error_code ec;
  const fs::path canonical_source = fs::canonical(plan.image_path, ec);
  if (ec) return fail_errno(ec.value());
  workspace.version = 1;
  workspace.source = path_strip_verbatim_prefix(canonical_source.native());
  workspace.directory = directory;
  workspace.decoded_bytes = plan.decoded_bytes;
  workspace.sector_bytes = plan.sector_bytes;
  workspace.source_identity = plan.source_identity;
  workspace.source_sha256 = plan.source_sha256;
  workspace.raw_identity = MORVA_TRY(platform::image_file_identity(published));
  const std::string text = MORVA_TRY(workspace_manifest_render(workspace));
  MORVA_CHECK(manifest_write_new(workspace.manifest_path(), text));
  // Run after the copy and the manifest both have their names, so that one sync of the directory
  // covers both entries.
  MORVA_CHECK(platform::folder_sync(directory));
  return workspace;
}

Result<Ready> workspace_create(const WorkspaceSpacePlan& plan, const std::atomic<bool>& cancel,
                               SharedProgress& progress, const WorkspaceServices& services) {
  // Held open until the build ends, so the file checked here cannot be freed and its inode given
  // to another file meanwhile.
  platform::FileHandle image = MORVA_TRY(platform::input_file_open_regular(plan.image_path));
  if (MORVA_TRY(platform::image_file_identity(image)) != plan.source_identity)
    return invalid_input("Source image identity changed; check the space plan again.");
  // The given plan may be old, so the metadata is read again and the free space measured anew. The
  // fresh plan supplies the folder and the required space; the given one, now known to agree on
  // the image, goes to the build.
  const WorkspaceSpacePlan fresh = MORVA_TRY(workspace_space_plan(plan.image_path, plan.working_folder, services));
  if (!same_metadata(fresh, plan)) return invalid_input("Image metadata changed; check the space plan again.");
  MORVA_CHECK(disk_free_bytes_require(fresh.working_folder, fresh.required_bytes, services));
  const fs::path directory = MORVA_TRY(workspace_directory_create(fresh.working_folder, services));
  auto built = workspace_working_copy_build(plan, directory / kWorkingRawName, directory, cancel, progress);
  // The directory is not removed on failure, so the message tells the user where it is.
  if (!built) return fail(workspace_error_retained_note(built.error(), directory));
  image.reset();
  auto partitions = MORVA_TRY(workspace_partitions_list(*built));
  // The partitions are listed before this, while the workspace is still in place; the move empties
  // it.
  return Ready{std::move(*built), std::move(partitions)};
}

// The shared state stays unused, because planning takes neither a cancel flag nor progress.
void workspace_space_check_run(const fs::path& image_path, const fs::path& working_folder,
                               WorkspaceReplySender sender, WorkspaceJobShared) {
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    auto plan = workspace_space_plan(image_path, working_folder);
    if (!plan) return fail(plan.error());
    return WorkspaceReplyValue(Planned{std::move(*plan)});
  });
}

void workspace_create_run(const WorkspaceSpacePlan& plan, WorkspaceReplySender sender, WorkspaceJobShared shared) {
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    // Both pointers are dereferenced without a test, so the caller must set the cancel flag and
    // the progress.
    auto ready = workspace_create(plan, *shared.cancel, *shared.progress);
    if (!ready) return fail(ready.error());
    return WorkspaceReplyValue(std::move(*ready));
  });
}

}  // namespace morva::workspace
