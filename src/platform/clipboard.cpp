/*
 * Does the clipboard work that needs no display: retrying an open, resolving a path, decoding a
 * file-drop block and writing file URIs. The block decoder gives UTF-8 paths, and file_uri turns
 * such a path into an ASCII-only URI. None of the functions keeps state between calls.
 */
#include "platform/clipboard.hpp"

#include <system_error>
#include <thread>

#include "platform/device_tree.hpp"

namespace morva::platform {

Status clipboard_open_with_retries(ClipboardBackend& backend, const ClipboardOpenRetry& retry) {
  // Sleeps only between attempts: the default 6 tries with 5 ms pauses sleep 5 times, at least 25
  // ms in all. A count below 1 still gives one try.
  const int attempts = retry.attempts < 1 ? 1 : retry.attempts;
  for (int attempt = 1;; ++attempt) {
    Status opened = backend.open();
    if (opened || attempt >= attempts) return opened;
    std::this_thread::sleep_for(retry.pause);
  }
}

Result<std::filesystem::path> clipboard_file_list_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail_errno(ec.value(), "clipboard file path " + path.string());
  return resolved;
}

Result<std::vector<std::string>> dropfiles_block_paths(std::span<const std::uint8_t> block) {
  auto malformed = [] { return fail(ErrorKind::InvalidData, "malformed DROPFILES block"); };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
           static_cast<std::uint32_t>(block[at + 2]) << 16 | static_cast<std::uint32_t>(block[at + 3]) << 24;
  };
  if (block.size() < kDropFilesHeaderBytes) return malformed();
  const std::uint32_t first = u32(0);
  if (u32(16) != 1) return fail(ErrorKind::Unsupported, "only wide DROPFILES names are served");
  // Names may start past the header but not inside it, and must fill whole 16-bit units.
  if (first < kDropFilesHeaderBytes || first > block.size() || (block.size() - first) % 2 != 0) return malformed();
  std::vector<std::string> paths;
  std::u16string current;
  bool terminated = false;
  for (std::size_t at = first; at + 1 < block.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(block[at] | block[at + 1] << 8);
    if (unit != 0) {
      current.push_back(unit);
      continue;
    }
    // A NUL ends a name, and a NUL with no name before it ends the list: A, 0, B, 0, 0 gives two
    // paths.
    if (current.empty()) {
      terminated = true;
      break;
    }
    auto text = utf8_from_utf16(current);
    if (!text) return malformed();
    paths.push_back(std::move(*text));
    current.clear();
  }
  if (!terminated) return malformed();
  return paths;
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so c >> 4 stays within 0 to 15: a space, 0x20, becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace morva::platform
