/*
 * Reads small kernel text files under a size limit and parses the numbers, escapes and names found
 * in them. The text readers share one path: open, read up to the limit, check for UTF-8; they
 * differ in their limits and in how they report a failure. The parsers are strict and refuse a
 * text as a whole instead of returning the part they understood. No state is kept between calls.
 */
#include "helper/helper_sysfs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace morva::helper {
namespace {

enum class ReadFailure { None, TooLarge, NotUtf8 };

// Reads at most limit + 1 bytes of the file.
Result<std::string> read_bounded(const std::string& path, size_t limit, ReadFailure& why) {
  why = ReadFailure::None;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail_errno(errno);
  // The descriptor is handed over here and closed by the callee, also on failure.
  auto read = MORVA_TRY(fd_read_bounded(fd, limit));
  // Size is tested first: a text cut at the limit may end inside a multi-byte character and would
  // wrongly be reported as bad UTF-8.
  if (read.exceeded) why = ReadFailure::TooLarge;
  else if (!utf8_is_valid(read.bytes)) why = ReadFailure::NotUtf8;
  return std::move(read.bytes);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<BoundedBytes> fd_read_bounded(int fd, size_t limit) {
  BoundedBytes r;
  // One byte beyond a small limit lets a single read show the excess: 4,097 bytes for a limit of
  // 4,096. Larger limits are read in pieces of at most 16,385 bytes.
  std::vector<char> buf(std::min<size_t>(limit, 16 * 1024) + 1);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail_errno(e);
    }
    if (n == 0) break;
    // The kept bytes never exceed the limit, so this cannot wrap. A file of exactly the limit
    // leaves room 0, and the next read returns 0 and ends the loop without marking an excess.
    size_t room = limit - r.bytes.size();
    if (static_cast<size_t>(n) > room) {
      r.bytes.append(buf.data(), room);
      r.exceeded = true;
      break;
    }
    r.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing whitespace leaves an empty word, which is skipped: " a  b " gives "a" and "b", and
    // a blank text gives nothing.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Result<std::string> bounded_text_file_read(const std::string& path, size_t limit) {
  ReadFailure why;
  auto text = MORVA_TRY(read_bounded(path, limit, why));
  if (why == ReadFailure::TooLarge)
    return fail(ErrorKind::InvalidData, "sysfs/proc file exceeded its read limit");
  if (why == ReadFailure::NotUtf8)
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return text;
}

std::optional<std::string> sysfs_attribute_read(const std::string& path) {
  auto text = bounded_text_file_read(path, 4096);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Reads at most 1 MiB here; a longer file gives nullopt, as does one that is not UTF-8.
std::optional<std::string> sysfs_text_read_optional(const std::string& path) {
  ReadFailure why;
  auto text = read_bounded(path, 1 << 20, why);
  if (!text || why != ReadFailure::None) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<std::string> linux_metadata_file_read(const std::string& path) {
  ReadFailure why;
  auto text = MORVA_TRY(read_bounded(path, 4'194'304, why));
  if (why == ReadFailure::TooLarge)
    return fail(ErrorKind::InvalidData, "Linux protection metadata exceeds limit");
  if (why == ReadFailure::NotUtf8)
    return fail(ErrorKind::InvalidData, "Linux protection metadata is not UTF-8");
  return text;
}

Result<std::string> kernel_metadata_read(const std::string& path) {
  ReadFailure why;
  auto text = MORVA_TRY(read_bounded(path, 1'048'576, why));
  if (why == ReadFailure::TooLarge)
    return fail(ErrorKind::Other,
                "kernel protection metadata exceeded its bound; refusing disk access");
  if (why == ReadFailure::NotUtf8)
    return fail(ErrorKind::Other,
                "kernel protection metadata is not valid UTF-8; refusing disk access");
  return text;
}

std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value never comes near overflow: 4294967295 passes
    // and 4294967296 is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A "0x" prefix is refused, since x is no digit. "1f4" runs through 1 and 31 to 500.
std::optional<uint16_t> parse_u16_hex(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
    if (v > 0xffff) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

bool majmin_is_valid(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Split at the first colon, so "8:1:2" fails because "1:2" is no number.
  return parse_u32_decimal(text.substr(0, colon)) && parse_u32_decimal(text.substr(colon + 1));
}

std::string device_number_text(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::optional<std::string> mount_path_unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // An escape needs the backslash and three digits; a text that ends sooner is refused.
    if (text.size() - i < 4) return std::nullopt;
    std::string_view code = text.substr(i + 1, 3);
    if (code == "040") out += ' ';
    else if (code == "011") out += '\t';
    else if (code == "012") out += '\n';
    else if (code == "134") out += '\\';
    else return std::nullopt;
    // Together with the loop's own step this skips all four characters, so "a\040b" gives "a b".
    i += 3;
  }
  if (!utf8_is_valid(out)) return std::nullopt;
  return out;
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail_errno(errno, path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

Result<std::string> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail_errno(errno, path);
  return std::string(buf);
}

// Looks at the link itself, so a dangling link counts as existing. Any lstat failure, not just a
// missing path, gives false.
bool path_exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace morva::helper
