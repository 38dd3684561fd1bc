// The per-operation work of an ext4 edit: the checks on the first (read-only)
// open, the change on the second open, and the proof on the third; and the
// bounded directory operations they share (a folder over 1 MiB or with more
// than 16,384 entries is never looked at).
//
// Not here: the order of the three opens and the preflight (ext4_edit.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "workspace/ext4_edit_types.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {

inline constexpr std::uint64_t kExt4DirScanMaxBytes = 1'048'576;
inline constexpr std::size_t kExt4DirMaxEntries = 16'384;

Result<Ext4InodeFacts> ext4_edit_inode_read(Ext4Fs& fs, std::uint32_t ino);
Result<std::vector<Ext4DirEntry>> ext4_edit_dir_entries_bounded(Ext4Fs& fs, std::uint32_t dir);
bool ext4_edit_dir_has_real_entries(const std::vector<Ext4DirEntry>& entries);
// The library's not-found stays an Ext4Error so callers can tell it apart.
Ext4Result<std::uint32_t> ext4_edit_dir_lookup(Ext4Fs& fs, std::uint32_t dir, std::string_view name);
Result<std::uint32_t> ext4_edit_dir_path_resolve(Ext4Fs& fs, std::string_view path);
Result<std::pair<std::uint32_t, std::string>> ext4_edit_parent_and_name(Ext4Fs& fs, std::string_view path);
Status ext4_edit_dest_absent(Ext4Fs& fs, std::uint32_t dir, std::string_view name);
Result<std::uint32_t> ext4_edit_entry_unique_lookup(Ext4Fs& fs, std::uint32_t dir, std::string_view name);

// Checks on the first open; nothing is written.
Status ext4_edit_precheck(Ext4Fs& fs, const Ext4EditOperation& operation);

struct Ext4StepResult {
  std::string message;
  std::uint64_t bytes = 0;
  Ext4EditExpectation expectation;
};

// The change on the second open (every variant but RecoverJournal).
Result<Ext4StepResult> ext4_edit_step(Ext4Fs& fs, const Ext4EditOperation& operation, const std::atomic<bool>& cancel,
                                      const Ext4EditProgress& progress);

// The proof on the third open.
Status ext4_edit_reopen_verify(Ext4Fs& fs, const Ext4EditExpectation& expectation);

}  // namespace morva::workspace
