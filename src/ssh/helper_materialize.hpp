// The helper as an ordinary file: the bytes built into this program written
// once into a cache folder and proved equal on every later use, and the two
// checks any helper file gets (its identity, the SHA-256 of its content, and
// the architecture of its ELF header).
//
//   <cache folder>/<sha256 of the bytes>/morva-ssh-helper
//
// The cache folder and the rule its folders must meet are the caller's (the
// saved-transfer state keeps it below the executable, transfer/helper_cache.hpp).
// A cached file that differs is never replaced; a new copy is written under
// "helper.<32 hex>.tmp", flushed and moved into place without replacing, so
// two processes racing both end with the same file. Links are refused: the
// cached file is opened with O_NOFOLLOW (ELOOP: "cached helper is a reparse
// point") and every prefix of the helpers folder is checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace morva::ssh {

inline constexpr uint64_t kHelperFileMaxBytes = 32u << 20;
inline constexpr std::string_view kCachedHelperName = "morva-ssh-helper";

// The helper built with this program (from the embedded-helper library).
std::span<const uint8_t> embedded_helper_bytes();

// Makes a folder of the cache, or proves that the one there may hold it.
using CacheFolderRequire = std::function<Status(const std::filesystem::path& folder)>;

// The cached helper of `bytes` in `cache_folder`: the folder and its version
// folder pass `require` and have no link among their components, then the
// cached file is verified, or written new when missing.
Result<std::filesystem::path> helper_cache_materialize(const std::filesystem::path& cache_folder,
                                                       std::span<const uint8_t> bytes,
                                                       const CacheFolderRequire& require);

// Succeeds when the file holds exactly `expected`; else "cached helper is a
// reparse point", "cached helper does not match this build", "cached helper
// changed while reading" (other) or the system's error.
Status helper_cache_verify(const std::filesystem::path& path, std::span<const uint8_t> expected);
Result<std::filesystem::path> helper_cache_write_new(const std::filesystem::path& temporary,
                                                     const std::filesystem::path& final_path,
                                                     std::span<const uint8_t> bytes);

// 64 lower-case hexadecimal digits of the SHA-256 of a helper file of 1 byte
// to 32 MiB ("helper identity file is outside limits", invalid input; grown
// past while read: "helper identity file exceeds limit", invalid data).
Result<std::string> helper_binary_identity(const std::filesystem::path& path);
// "x86_64", "aarch64" or "armv7l" from the ELF header.
Result<std::string> helper_elf_architecture(const std::filesystem::path& path);
// The regular-file check before the ELF check: 1 byte to 32 MiB.
Status helper_file_check(const std::filesystem::path& path);

}  // namespace morva::ssh
