// One ext4 change (an edit operation), its result, and what the reopen
// verification must find after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace morva::workspace {

struct RecoverJournal {};
struct CreateDirectory {
  std::string path;
};
struct Rename {
  std::string from;
  std::string to;
};
struct Import {
  std::filesystem::path source;
  std::string destination;
  bool replace = false;
};
struct Delete {
  std::string path;
};

using Ext4EditOperation = std::variant<RecoverJournal, CreateDirectory, Rename, Import, Delete>;

struct Ext4EditOutcome {
  std::string message;
  std::uint64_t bytes = 0;
  bool verified = false;
};

struct Ext4EditExpectation {
  enum class Kind { Nothing, Folder, Absent, Moved, Imported };
  Kind kind = Kind::Nothing;
  std::string path;   // the folder, the absent path, `from` of a move, or the import's destination
  std::string to;     // a move's destination
  std::uint32_t inode = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Receives (bytes copied, source size) during an import.
using Ext4EditProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

inline constexpr const char* kExt4EditCancelledText = "Operation cancelled; original image unchanged.";

}  // namespace morva::workspace
