// Temporary copies of image files: the private folder a copy lives in, the
// guard that removes it, the name rule a copy's name must pass, and the
// extraction into it for Open and Open with.
//
// A private folder is "morva-preview-{pid}-{nanos}-{counter}" inside the
// system temporary folder (made canonical once per process, so the
// extraction's parent check, which refuses links, accepts it), created with
// mode 0700. The copy inside it carries the entry's own name. Dropping the
// guard removes the whole folder recursively and ignores errors.
//
// Not here: the open-with child (open_with_system.hpp), clipboard staging
// (clipboard_staging.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "browse/browse_progress.hpp"
#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr const char* kTempPreviewNameRefused = "file name cannot be used for a temporary preview";
inline constexpr const char* kTempPreviewFolderExhausted = "could not create a private preview directory";
inline constexpr std::size_t kTempPreviewNameBytesMax = 240;
inline constexpr int kTempPreviewAttempts = 128;

// Owns one private folder; removes it when dropped.
class TempPreviewFile {
 public:
  TempPreviewFile() = default;
  TempPreviewFile(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  TempPreviewFile(TempPreviewFile&& other) noexcept
      : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}
  TempPreviewFile& operator=(TempPreviewFile&& other) noexcept {
    if (this != &other) {
      remove();
      folder_ = std::exchange(other.folder_, {});
      file_ = std::exchange(other.file_, {});
    }
    return *this;
  }
  TempPreviewFile(const TempPreviewFile&) = delete;
  TempPreviewFile& operator=(const TempPreviewFile&) = delete;
  ~TempPreviewFile() { remove(); }

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  void remove() noexcept;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Where private folders are made. An empty root is the system temporary
// folder, canonical; an empty creator is mkdir with mode 0700. Tests inject both.
struct TempPreviewPlace {
  std::filesystem::path root;
  std::function<Status(const std::filesystem::path&)> folder_create;
};

// Nothing, or invalid input "file name cannot be used for a temporary preview".
Status temp_preview_name_check(std::string_view name);

// The folder name of one attempt.
std::string temp_preview_folder_name(std::uint32_t pid, std::uint64_t nanos, std::uint64_t counter);

// The name check, then a fresh private folder (up to 128 attempts, each with
// a new counter value; an existing name tries again) and the guard with
// `file` = folder / name.
Result<TempPreviewFile> temp_preview_file_create(std::string_view name, const TempPreviewPlace& place = {});

// Removes the guard's folder recursively, ignoring errors.
void temp_file_guard_drop(TempPreviewFile guard);

// The extraction of `image_path` into the guard's file, reporting into
// `progress` and stopping at `cancel`.
Result<ExtractionSummary> image_entry_extract_for_preview(const OpenedImage& image, std::size_t partition_index,
                                                          std::string_view image_path, const TempPreviewFile& target,
                                                          BrowseProgress& progress, const std::atomic<bool>& cancel,
                                                          bool as_is_consent);

}  // namespace morva::browse
