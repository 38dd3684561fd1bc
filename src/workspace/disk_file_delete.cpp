/*
 * Removes one regular file from an ext4 partition and confirms it by looking the name up again on
 * a new read-only open. disk_file_delete_run settles everything that needs no disk first, then
 * opens the partition and hands its device to disk_file_delete_on_device, which works on whatever
 * Ext4BlockDevice it is given. That function shares one device between the preflight, the writable
 * file system and the final check, so the writable one must be closed and the device flushed
 * before the check starts.
 */
#include "workspace/disk_file_delete.hpp"

#include "workspace/disk_ext4_edit.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/ext4_edit_steps.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidInput, message); }

Error library(const Ext4Error& error) { return ext4_write_error_to_io(error); }

Status confirmation_matches(const DiskFileDeleteRequest& request) {
  const auto& confirmed = request.confirmed;
  if (confirmed.identity != disk_stable_identity(request.disk) ||
      confirmed.partition_number != request.partition_number || confirmed.path != request.path)
    return invalid("deletion confirmation does not match disk, partition, and path");
  return {};
}

// Reads the superblock straight from the device, so an unsuitable volume is refused before a
// writable open exists. The false refuses a volume that still needs journal recovery.
Status volume_preflight(Ext4BlockDevice& device) {
  auto superblock = ext4_superblock_read(device);
  if (!superblock) return fail(library(superblock.error()));
  if (auto ok = ext4_write_preflight_check(*superblock, device.size(), false); !ok)
    return fail(ErrorKind::Unsupported, "ext4 write preflight failed: " + ok.error().display());
  return {};
}

// The file's inode after proving that its folder names it exactly once and
// that it is a regular file; nothing is written.
Result<std::pair<std::uint32_t, Ext4InodeFacts>> regular_file_find(Ext4Fs& fs, std::string_view path,
                                                                    std::string& name) {
  auto [parent_path, file_name] = MORVA_TRY(ext4_edit_path_split_parent(path));
  name = std::string(file_name);
  const std::uint32_t parent = MORVA_TRY(ext4_edit_dir_path_resolve(fs, parent_path));
  const auto listing = MORVA_TRY(ext4_edit_dir_entries_bounded(fs, parent));
  // No match means missing and two mean ambiguous; a lookup alone returns a single inode and would
  // hide the second entry.
  if (disk_file_delete_find_entries(listing, name).size() != 1) return invalid("file entry is missing or ambiguous");
  auto ino = ext4_edit_dir_lookup(fs, parent, name);
  if (!ino) return fail(library(ino.error()));
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, *ino));
  if (!facts.is_regular()) return invalid("only regular files can be deleted");
  // The number returned is the folder's, not the file's, because unlink takes the folder and the
  // name.
  return std::pair{parent, facts};
}

}  // namespace

std::vector<Ext4DirEntry> disk_file_delete_find_entries(const std::vector<Ext4DirEntry>& listing,
                                                        std::string_view name) {
  std::vector<Ext4DirEntry> found;
  for (const auto& entry : listing)
    if (entry.name == name) found.push_back(entry);
  return found;
}

Status disk_file_delete_verify_reopen(const std::shared_ptr<Ext4BlockDevice>& device, std::string_view path) {
  auto fs = Ext4Fs::open(std::make_shared<Ext4ReadOnlyView>(device), false);
  if (!fs)
    return fail(ErrorKind::Other,
                "could not reopen ext4 read-only after deletion: " + library(fs.error()).message());
  auto [parent_path, name] = MORVA_TRY(ext4_edit_path_split_parent(path));
  const auto unverified = [](const std::string& error) {
    return fail(ErrorKind::Other, "could not verify deletion after read-only reopen: " + error);
  };
  // The folder must still resolve, since the deletion removed only a name inside it; a failure
  // here proves nothing about the file.
  auto parent = ext4_edit_dir_path_resolve(**fs, parent_path);
  if (!parent) return unverified(parent.error().message());
  auto found = ext4_edit_dir_lookup(**fs, *parent, name);
  // Only a not-found answer counts as proof; another lookup error leaves the question open and is
  // reported as such.
  if (!found && found.error().is_not_found()) return {};
  if (!found) return unverified(library(found.error()).message());
  return fail(ErrorKind::Other, "file deletion did not persist after read-only filesystem reopen");
}

Result<std::uint64_t> disk_file_delete_on_device(const std::shared_ptr<Ext4BlockDevice>& device,
                                                 std::string_view path) {
  MORVA_CHECK(volume_preflight(*device));
  std::uint64_t bytes = 0;
  {
    auto opened = Ext4Fs::open(device, true);
    if (!opened) return fail(library(opened.error()));
    Ext4Fs& fs = **opened;
    std::string name;
    auto found = regular_file_find(fs, path, name);
    if (!found) return fail(ext4_discard_after_failure(fs, found.error()));
    const auto [parent, facts] = *found;
    // Taken before the unlink, while the inode still describes the file.
    bytes = facts.size;
    if (auto unlinked = fs.unlink(parent, name); !unlinked)
      return fail(ext4_discard_after_failure(fs, library(unlinked.error())));
    if (auto closed = fs.close(); !closed) return fail(library(closed.error()));
  }
  // Runs after the block has closed and destroyed the writable file system, so it also covers what
  // the close wrote.
  if (auto flushed = device->flush(); !flushed) return fail(library(flushed.error()));
  MORVA_CHECK(disk_file_delete_verify_reopen(device, path));
  return bytes;
}

Result<DiskFileDeleted> disk_file_delete_run(const DiskFileDeleteRequest& request) {
  MORVA_CHECK(ext4_edit_file_path_validate(request.path));
  MORVA_CHECK(confirmation_matches(request));
  // partition keeps the device, and with it the held disk, until the check in
  // disk_file_delete_on_device is over.
  DiskExt4Partition partition = MORVA_TRY(disk_ext4_partition_open(request.disk, request.partition_number, false));
  const std::uint64_t bytes = MORVA_TRY(disk_file_delete_on_device(partition.device, request.path));
  return DiskFileDeleted{request.path, partition.identity, bytes};
}

}  // namespace morva::workspace
