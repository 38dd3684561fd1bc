// One entry of a listed folder, and the order the browser shows them in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::browse {

enum class EntryKind : std::uint8_t { File = 0, Folder = 1, Other = 2 };

struct BrowseEntry {
  std::string name;                         // UTF-8
  std::optional<std::uint64_t> size_bytes;  // absent for folders and for Other
  EntryKind kind = EntryKind::File;
  bool operator==(const BrowseEntry&) const = default;
};

// A stable sort by (not a folder, the name lower-cased with full Unicode case
// mapping in the root locale, original position): folders first.
void dir_entries_sort(std::vector<BrowseEntry>& entries);

// The full Unicode lower-case mapping of UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(const std::string& text);

}  // namespace morva::browse
