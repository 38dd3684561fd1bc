// The transfer state store beside the executable: the state root
// "<executable folder>/work/transfers", one folder per transfer named by its
// identifier, the write-once "job.json", the removal of a saved transfer, the
// folder of a published one, and the canonical form of an image output path.
//
//   work/transfers/<id>/job.json             SshJobConfig, written once
//   work/transfers/<id>/resume.json          TransferJournal, replaced atomically
//   work/transfers/<id>/image.seek.partial   partial index of an image job
//
// Every path of the store is kept free of symbolic links. Files read back are
// bounded regular files, opened without following links.
//
// Linux backend: the executable folder comes from the caller; a "symlink or
// junction" is a symbolic link; canonicalisation is realpath, so no verbatim
// prefix ever appears. "job.json" is written (0600) under a temporary name in
// the transfer folder, flushed, and published with a move that never replaces
// (renameat2(RENAME_NOREPLACE), link + unlink where refused), followed by an
// fsync of the folder: neither a crash nor a second writer ever meets a half
// written job file, and a failure removes only the temporary.
//
// Not here: the journal and its store (transfer_journal), the folder rule and
// the journal file replacement (transfer_state_dir).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/random.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::transfer {

inline constexpr std::string_view kJobConfigFile = "job.json";

// 16 random bytes as 32 lower-case hexadecimal digits. Failure (other): "could
// not generate transfer identifier".
Result<std::string> transfer_id_generate(const platform::RandomSource& random = platform::system_random());

// "<executable folder>/work/transfers", creating "work" and "transfers" (0700)
// when missing. Failures (invalid data): "transfer state root must be an
// absolute executable-parent path"; a link on the executable folder's path
// (the path rule's error); "transfer state path traverses a symlink or
// non-directory". The executable folder must be writable by neither group
// nor others (and belong to the running user or root), "work" and
// "transfers" must be the running user's own (state_folder_private_check);
// otherwise permission denied, the message naming the folder.
Result<std::filesystem::path> transfer_state_root_resolve(const std::filesystem::path& executable_folder);

struct TransferStateLocation {
  std::filesystem::path executable_folder;
  std::filesystem::path state_root;
};
Result<TransferStateLocation> transfer_state_open(const std::filesystem::path& executable_folder);

// Examines every prefix of the path without following links: a link is "SSH
// job path contains a symlink" (permission denied); a non-folder before the
// last component is "SSH job path contains a non-directory component" (invalid
// input); only the whole path may be missing.
Status ssh_job_path_check(const std::filesystem::path& path);

// The folder of a transfer: "<executable folder>/work/transfers/<id>".
std::filesystem::path transfer_folder_path(const std::filesystem::path& executable_folder, std::string_view id);

// Reads, parses and validates "job.json" of the transfer; its `id` must equal
// the folder name byte for byte.
Result<SshJobConfig> ssh_job_config_load(const std::filesystem::path& executable_folder, std::string_view id);

// Stores the configuration as "job.json" of its (existing) transfer folder when
// there is none, or proves the stored one equal; a different stored one is
// "saved SSH job config is immutable" (invalid input) and is never touched.
Status ssh_job_config_load_verified(const std::filesystem::path& executable_folder, const SshJobConfig& config);

// Deletes the folder of a published transfer, only when its journal loads.
Status transfer_state_finish(const std::filesystem::path& state_root, std::string_view id);

// Deletes a saved transfer on request, under its transfer lock (so a running
// job's folder is never removed under it). A link is "SSH job path contains a
// symlink"; a non-folder is "transfer state must be a real directory".
Status transfer_state_remove(const std::filesystem::path& executable_folder, std::string_view id);

// The canonical form of an image output path: its canonical parent joined
// with its file name. Failures (invalid input): "image output must be an
// absolute file path"; "image output has no parent"; the path rule's errors.
Result<std::filesystem::path> image_output_path_resolve(const std::filesystem::path& path);

}  // namespace morva::transfer
