/*
 * Makes a fresh folder for one temporary copy and ties its life to a TempPreviewFile guard.
 * Creation checks the name, reads the clock once, settles the root, then tries folder names that
 * differ in their counter until one can be made. The extraction later writes to the file path held
 * by the guard, so the guard has to outlive every use of the copy. The attempt counter and the
 * cached temporary root are shared by the whole process.
 */
#include "browse/temp_preview_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace morva::browse {
namespace {

// Shared by all calls, so two that read the same clock value still get different folder names.
// Relaxed order is enough: only the uniqueness of each value matters.
std::atomic<std::uint64_t> g_attempt_counter{0};

// Takes decoded scalars, not bytes. "É" is U+00C9 and passes, though its second UTF-8 byte, 0x89,
// would fall in the refused range 0x7F to 0x9F.
bool forbidden_scalar(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '\\': case '/': case ':': case '*': case '?': case '<': case '>': case '|': return true;
    default: return false;
  }
}

// Only the part before the first dot counts, in either case: "nul.tar.gz" gives "NUL" and is
// reserved, while "console.txt" and "com0" are not.
bool reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

Result<std::filesystem::path> system_temp_root() {
  // Made canonical once: a temporary folder reached through a link would be
  // refused by the extraction's parent check.
  static const Result<std::filesystem::path> root = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail_errno(ec.value(), "system temporary folder");
    std::filesystem::path canonical = std::filesystem::canonical(base, ec);
    if (ec) return fail_errno(ec.value(), "system temporary folder " + base.string());
    return canonical;
  }();
  return root;
}

Status private_folder_make(const std::filesystem::path& path) {
  // mkdir fails if the path exists, even as a link, so a folder made by someone else is not taken
  // over.
  if (::mkdir(path.c_str(), 0700) != 0) return fail_errno(errno, "private preview folder " + path.string());
  return {};
}

}  // namespace

void TempPreviewFile::remove() noexcept {
  // Default-built and moved-from guards have an empty folder, so destroying them deletes nothing.
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
  file_.clear();
}

Status temp_preview_name_check(std::string_view name) {
  auto refused = [] { return fail(ErrorKind::InvalidInput, kTempPreviewNameRefused); };
  if (name.empty() || name.size() > kTempPreviewNameBytesMax || name == "." || name == "..") return refused();
  if (name.back() == '.' || name.back() == ' ') return refused();
  // The loop has no step of its own: utf8_decode_at moves `at` forward. Text that does not decode
  // is refused.
  for (std::size_t at = 0; at < name.size();) {
    const auto scalar = utf8_decode_at(name, at);
    if (!scalar || forbidden_scalar(*scalar)) return refused();
  }
  if (reserved_stem(name)) return refused();
  return {};
}

std::string temp_preview_folder_name(std::uint32_t pid, std::uint64_t nanos, std::uint64_t counter) {
  return "morva-preview-" + std::to_string(pid) + "-" + std::to_string(nanos) + "-" + std::to_string(counter);
}

Result<TempPreviewFile> temp_preview_file_create(std::string_view name, const TempPreviewPlace& place) {
  MORVA_CHECK(temp_preview_name_check(name));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return fail(ErrorKind::Other, "system time is before 1970-01-01");
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::filesystem::path root = place.root;
  if (root.empty()) root = MORVA_TRY(system_temp_root());
  const std::uint32_t pid = platform::process_id();
  for (int attempt = 0; attempt < kTempPreviewAttempts; ++attempt) {
    const std::uint64_t counter = g_attempt_counter.fetch_add(1, std::memory_order_relaxed);
    const std::filesystem::path folder = root / temp_preview_folder_name(pid, nanos, counter);
    const Status made = place.folder_create ? place.folder_create(folder) : private_folder_make(folder);
    if (made) return TempPreviewFile(folder, folder / std::string(name));
    // Only a name collision is worth another counter value; other errors end the loop at once.
    if (made.error().kind() != ErrorKind::AlreadyExists) return fail(made.error());
  }
  return fail(ErrorKind::AlreadyExists, kTempPreviewFolderExhausted);
}

// Taking the guard by value moves ownership in, and the parameter's destructor removes the folder.
void temp_file_guard_drop(TempPreviewFile guard) { (void)guard; }

Result<ExtractionSummary> image_entry_extract_for_preview(const OpenedImage& image, std::size_t partition_index,
                                                          std::string_view image_path, const TempPreviewFile& target,
                                                          BrowseProgress& progress, const std::atomic<bool>& cancel,
                                                          bool as_is_consent) {
  return image_entry_extract_to_folder(image, partition_index, image_path, target.file(), browse_progress_sink(progress),
                                       [&cancel] { return cancel.load(std::memory_order_relaxed); }, as_is_consent);
}

}  // namespace morva::browse
