// Builders for disk fixtures made by the standard tools: partition tables from
// sfdisk scripts or sgdisk arguments, filesystems from mkfs. Each fails the
// current test (and returns false) when the tool fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morva::test {

// Applies an sfdisk script (`label: gpt`, `label: dos`, partition lines) to a file or device.
bool sfdisk_apply(const std::filesystem::path& target, const std::string& script,
                  unsigned sector_size = 512);
// Runs sgdisk with `args` on `target`.
bool sgdisk_run(const std::filesystem::path& target, const std::vector<std::string>& args);
// Makes a filesystem ("ext4", "vfat", "ntfs") in a file or device; `extra` are extra mkfs options.
bool mkfs(const std::string& kind, const std::filesystem::path& target,
          const std::vector<std::string>& extra = {});

}  // namespace morva::test
