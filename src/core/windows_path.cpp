/*
 * Refuses Windows paths that name devices, alternate data streams or names ending in a space or
 * dot, and shortens verbatim paths to their ordinary form. windows_path_check works purely on the
 * text and returns at the first rule broken, so the order of its tests decides which message a
 * path gets. It shares the reserved-name test with windows_reserved_stem.
 */
#include "core/windows_path.hpp"

#include <algorithm>
#include <array>

namespace morva {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

// Compares against upper-case names without folding, so the stem must already be upper case;
// windows_path_check folds it first, while windows_reserved_stem passes its argument on as it is.
bool is_reserved_stem(const std::string& stem) {
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                             "CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), stem) != kNames.end()) return true;
  std::string_view s(stem);
  if (!(s.starts_with("COM") || s.starts_with("LPT"))) return false;
  std::string_view tail = s.substr(3);
  // COM1 to COM9 match, while COM0 and COM10 do not.
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

std::unexpected<Error> invalid_input(const char* message) {
  return fail(ErrorKind::InvalidInput, message);
}

}  // namespace

bool windows_reserved_stem(std::string_view stem) { return is_reserved_stem(std::string(stem)); }

Status windows_path_check(std::string_view path) {
  if (starts_with_ci(path, "\\\\.\\") || starts_with_ci(path, "\\\\?\\") ||
      starts_with_ci(path, "\\??\\") || (path.size() > 7 && starts_with_ci(path, "\\device\\")))
    return invalid_input("device and NT namespace paths are not supported");

  std::string p(path);
  // With one kind of separator, the search for the last component below needs to look for
  // backslashes only.
  std::replace(p.begin(), p.end(), '/', '\\');

  std::string_view trimmed(p);
  if (trimmed.ends_with('\\')) trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('\\');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.find(':') != std::string_view::npos)
    return invalid_input("Windows alternate data stream paths are not supported");

  // The stem ends at the first dot, and spaces before that dot are dropped, so "nul .tar.gz" is
  // reduced to "nul" and refused.
  std::string_view stem_view = last.substr(0, std::min(last.find('.'), last.size()));
  while (!stem_view.empty() && (stem_view.back() == ' ' || stem_view.back() == '.'))
    stem_view.remove_suffix(1);
  std::string stem(stem_view);
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (is_reserved_stem(stem)) return invalid_input("Windows reserved device names are not supported");

  if (!p.empty() && (p.back() == ' ' || p.back() == '.'))
    return invalid_input("Windows paths ending in spaces or dots are not supported");

  // Covers the earlier components too: in C:\a:b\c the colon at index 1 belongs to the drive, and
  // the one at index 4 is refused.
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] == ':' && i != 1)
      return invalid_input("Windows alternate data stream paths are not supported");
  return {};
}

std::string path_strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The UNC form is tested first because it also begins with the shorter prefix:
  // \\?\UNC\server\share becomes \\server\share.
  if (path.starts_with(kUnc)) return "\\\\" + std::string(path.substr(kUnc.size()));
  if (path.starts_with(kVerbatim) && path.size() >= kVerbatim.size() + 2) {
    char drive = path[kVerbatim.size()];
    bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
    // Only a drive path such as \\?\C:\x loses the prefix; other verbatim paths are returned
    // unchanged, since they may have no ordinary form.
    if (letter && path[kVerbatim.size() + 1] == ':') return std::string(path.substr(kVerbatim.size()));
  }
  return std::string(path);
}

}  // namespace morva
