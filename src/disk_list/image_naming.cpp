/*
 * Turns an image format into labels and file-name endings, and builds image names from a path or
 * from the local date. image_path_with_format_extension does the main work: it strips the known
 * endings from a name and appends that of the format. image_stem_from_path calls it with Raw, so
 * it has one fixed ending to cut off, and falls back on the dated name. The functions keep no
 * state between calls and work on names alone, without looking at the file system.
 */
#include "disk_list/image_naming.hpp"

#include <array>
#include <string_view>

#include "ui/utf8_text.hpp"

namespace morva::page_parts {
namespace {

// Written in lower case because they are compared with a lowered copy of the name. Their order
// does not affect the result, since stripping repeats until none matches.
constexpr std::array<std::string_view, 14> kRecognisedSuffixes = {
    ".dd.zstd", ".dd.lz4", ".dd.gz", ".dd.zst", ".img.zstd", ".img.lz4", ".img.gz",
    ".img.zst", ".zstd",   ".zst",   ".lz4",    ".gz",       ".dd",      ".img",
};

// Changes A to Z only and keeps the length, so a byte offset found in the result also holds for
// the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const char* image_format_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return ".dd";
    case ImageFormat::Gzip: return ".dd.gz";
    case ImageFormat::Zstandard: return ".dd.zstd";
    case ImageFormat::Lz4: return ".dd.lz4";
  }
  return ".dd";
}

const char* image_format_filter_pattern(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "dd";
    case ImageFormat::Gzip: return "gz";
    case ImageFormat::Zstandard: return "zstd";
    case ImageFormat::Lz4: return "lz4";
  }
  return "dd";
}

std::filesystem::path image_path_with_format_extension(const std::filesystem::path& path, ImageFormat format) {
  const std::string name = path.filename().string();
  if (name.empty() || !ui::utf8_valid(name)) return path;
  const std::string lower = ascii_lower(name);
  std::size_t end = lower.size();
  // Strips stacked endings one at a time: for "Backup.IMG.gz.dd", ".dd" goes first, then
  // ".img.gz", and with Lz4 the result is "Backup.dd.lz4". The original capitals survive because
  // the cut is applied to `name`, not to `lower`.
  for (bool found = true; found;) {
    found = false;
    const std::string_view head(lower.data(), end);
    for (std::string_view suffix : kRecognisedSuffixes) {
      if (head.ends_with(suffix)) {
        end -= suffix.size();
        found = true;
        break;
      }
    }
  }
  std::filesystem::path out = path;
  out.replace_filename(name.substr(0, end) + image_format_extension(format));
  return out;
}

std::string default_image_stem(const WallClock& now) {
  const std::time_t t = now();
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n) + " image";
}

std::filesystem::path default_image_path(const WallClock& now) {
  return std::filesystem::path("./images") / (default_image_stem(now) + ".dd.zstd");
}

std::string image_stem_from_path(const std::filesystem::path& path, const WallClock& now) {
  const std::string name = image_path_with_format_extension(path, ImageFormat::Raw).filename().string();
  // A name made of endings alone, such as ".gz", comes back as ".dd" and has no stem left, hence
  // the length test.
  if (ui::utf8_valid(name) && name.ends_with(".dd") && name.size() > 3) return name.substr(0, name.size() - 3);
  return default_image_stem(now);
}

bool image_file_name_is_simple(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !ui::utf8_valid(name) || name == "." || name == "..") return false;
  const char last = name.back();
  // Windows drops a trailing space or dot, so the file would get a different name from the one
  // typed.
  if (last == ' ' || last == '.') return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

const char* image_format_local_label(ImageFormat format, ui::Language l) {
  switch (format) {
    case ImageFormat::Raw: return tr(l, "Raw", "Sin comprimir");
    case ImageFormat::Gzip: return "Gzip";
    case ImageFormat::Zstandard: return "Zstandard";
    case ImageFormat::Lz4: return "LZ4";
  }
  return "";
}

const char* image_format_remote_label(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "Raw (.dd)";
    case ImageFormat::Gzip: return "Gzip (.dd.gz)";
    case ImageFormat::Zstandard: return "Zstandard (.dd.zstd)";
    case ImageFormat::Lz4: return "LZ4 (.dd.lz4)";
  }
  return "";
}

}  // namespace morva::page_parts
