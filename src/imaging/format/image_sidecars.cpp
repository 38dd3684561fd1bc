/*
 * Builds the names of the files kept beside an image, reads them under strict size limits, and
 * checks image names against their kind or output format. image_sidecars_load is the main path: it
 * derives three names from the image path, refuses more than one existing file, then sends the one
 * found to the metadata reader and parser or to the manifest reader. Both readers look at the
 * path, open it, measure the open handle, and then try to read past the expected end, so a size
 * that changes between steps is noticed. Failures travel back as error results, and no state is
 * kept between calls.
 */
#include "imaging/format/image_sidecars.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/ascii.hpp"
#include "core/cancellation.hpp"
#include "core/utf8.hpp"
#include "imaging/format/byte_stream.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

// Describes the path itself, so a link is reported as a link instead of as its target. The readers
// need that to refuse links before opening.
Result<struct stat> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

}  // namespace

std::string path_append_suffix(std::string_view path, std::string_view suffix) {
  std::string out(path);
  out += suffix;
  return out;
}
std::string metadata_sidecar_path(std::string_view p) { return path_append_suffix(p, ".meta.ini"); }
std::string seek_sidecar_path(std::string_view p) { return path_append_suffix(p, ".seek"); }
std::string sfdisk_sidecar_path(std::string_view p) { return path_append_suffix(p, ".sfdisk"); }
std::string manifest_txt_sidecar_path(std::string_view p) { return path_append_suffix(p, ".sha256.txt"); }
std::string manifest_sidecar_path(std::string_view p) { return path_append_suffix(p, ".sha256"); }

// Only ENOENT counts as absence. A path that runs through a plain file gives ENOTDIR, for example,
// and comes back as an error, so a caller can't mistake a failed lookup for a missing sidecar.
Result<bool> path_exists_no_follow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail_errno(errno);
}

Result<std::string> sha256_manifest_read(const std::string& path) {
  const struct stat st = MORVA_TRY(lstat_path(path));
  // This look at the path comes before the open. The size is measured again on the handle because
  // the path may name another file by then.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return invalid("SHA-256 manifest sidecar must be a regular file");
  if (static_cast<std::uint64_t>(st.st_size) != kSha256ManifestBytes)
    return invalid("SHA-256 manifest sidecar must be exactly 65 bytes");
  platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(path));
  struct stat through {};
  if (::fstat(file.fd(), &through) != 0) return fail_errno(errno);
  if (static_cast<std::uint64_t>(through.st_size) != kSha256ManifestBytes)
    return invalid("SHA-256 manifest sidecar size changed while opening");
  FdReader reader(file.fd());
  std::array<std::uint8_t, kSha256ManifestBytes> bytes{};
  MORVA_CHECK(read_exact(reader, bytes));
  // A file can grow after fstat, so one more byte is requested after the 65 expected ones. Only a
  // read of zero bytes, the end of the file, lets the manifest through; an interrupted read is
  // repeated.
  std::uint8_t extra = 0;
  for (;;) {
    auto got = reader.read(std::span(&extra, 1));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (*got != 0) return invalid("SHA-256 manifest sidecar grew while opening");
    break;
  }
  // Byte 64 must be the newline, leaving indexes 0 to 63 for the digits. The loop runs to the end
  // even after a bad character, so a syntax error wins over the upper-case message: a text with
  // both 'A' and 'G' is reported as invalid syntax, one with only 'A' as needing lower case.
  bool syntax_ok = bytes[64] == '\n';
  bool upper = false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    if (c >= 'A' && c <= 'F') {
      upper = true;
      continue;
    }
    syntax_ok = false;
  }
  if (!syntax_ok) return invalid("SHA-256 manifest sidecar has invalid syntax");
  if (upper) return invalid("SHA-256 manifest sidecar must use lowercase hexadecimal");
  // The newline is dropped here; the result is the 64 digits alone.
  return std::string(reinterpret_cast<const char*>(bytes.data()), 64);
}

Result<std::string> image_metadata_file_read(const std::string& path) {
  const struct stat st = MORVA_TRY(lstat_path(path));
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return invalid("image metadata must be a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kImageMetadataFileMaxBytes)
    return invalid("image metadata exceeds the size limit");
  platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(path));
  struct stat through {};
  if (::fstat(file.fd(), &through) != 0) return fail_errno(errno);
  const auto handle_size = static_cast<std::uint64_t>(through.st_size);
  if (handle_size > kImageMetadataFileMaxBytes) return invalid("image metadata exceeds the size limit");

  // Read through a limit of one byte more than allowed, so growth is seen.
  constexpr std::uint64_t kReadLimit = kImageMetadataFileMaxBytes + 1;
  std::string bytes;
  // The reservation is capped at 64 KiB, so a large reported size does not by itself claim memory;
  // the string grows as bytes arrive.
  bytes.reserve(std::min<std::uint64_t>(handle_size, 65536));
  FdReader reader(file.fd());
  std::array<std::uint8_t, 65536> buffer{};
  while (bytes.size() < kReadLimit) {
    // The last request shrinks to what the limit leaves. After 2,048 full reads of 65,536 bytes,
    // 134,217,728 are held and 2,113 more may be asked for: the 2,112 still allowed and the one
    // that proves growth.
    const std::size_t want = std::min<std::uint64_t>(buffer.size(), kReadLimit - bytes.size());
    auto got = reader.read(std::span(buffer.data(), want));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return fail(std::move(got).error());
    }
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (bytes.size() > kImageMetadataFileMaxBytes) return invalid("image metadata grew beyond the size limit");
  // Catches a file that shrank, or grew while staying within the limit. An empty file passes with
  // an empty string, leaving the verdict to the parser.
  if (bytes.size() != handle_size) return invalid("image metadata changed while it was read");
  return bytes;
}

bool is_required_manifest_missing(const Error& error) { return error.has_payload<RequiredManifestMissing>(); }

Result<ImageSidecars> image_sidecars_load(const std::string& image_path, SidecarRequirement requirement) {
  const std::string meta = metadata_sidecar_path(image_path);
  const std::string txt = manifest_txt_sidecar_path(image_path);
  const std::string plain = manifest_sidecar_path(image_path);
  const bool has_meta = MORVA_TRY(path_exists_no_follow(meta));
  const bool has_txt = MORVA_TRY(path_exists_no_follow(txt));
  const bool has_plain = MORVA_TRY(path_exists_no_follow(plain));
  // The count comes before the requirement is looked at, so two sidecars are refused even for
  // metadata_only, where a manifest would not be read. The ".seek" and ".sfdisk" files take no
  // part in it.
  if (int(has_meta) + int(has_txt) + int(has_plain) > 1)
    return invalid("multiple image metadata or SHA-256 sidecars exist");
  if (has_meta) {
    std::string bytes = MORVA_TRY(image_metadata_file_read(meta));
    auto parsed = image_metadata_parse(std::move(bytes));
    if (!parsed) return fail(std::move(parsed).error());
    return ImageSidecars(std::in_place_type<ImageMetadata>, std::move(*parsed));
  }
  // With metadata_only, a lone manifest is reported as NoSidecars and its content is not checked.
  if (requirement == SidecarRequirement::metadata_only) return ImageSidecars(NoSidecars{});
  if (has_txt || has_plain) {
    auto digest = sha256_manifest_read(has_txt ? txt : plain);
    if (!digest) return fail(std::move(digest).error());
    ImageSidecars manifest(std::in_place_type<ManifestOnly>);
    std::get<ManifestOnly>(manifest).sha256 = std::move(*digest);
    return manifest;
  }
  // Reached only when none of the three files exists. The payload is what
  // is_required_manifest_missing looks for, so callers can tell this case from other NotFound
  // errors.
  if (requirement == SidecarRequirement::required)
    return fail(Error::with_payload(ErrorKind::NotFound, RequiredManifestMissing{},
                                    "required SHA-256 manifest is missing"));
  return ImageSidecars(NoSidecars{});
}

Result<std::optional<ImageMetadata>> image_sidecars_load_optional(const std::string& image_path) {
  ImageSidecars loaded = MORVA_TRY(image_sidecars_load(image_path, SidecarRequirement::optional));
  if (auto* m = std::get_if<ImageMetadata>(&loaded)) return std::optional<ImageMetadata>(std::move(*m));
  // A valid manifest and no sidecar at all look the same to the caller here.
  return std::optional<ImageMetadata>{};
}

Status sfdisk_reference_reject_as_image(std::string_view path) {
  // The last component: the text after the last separator, a trailing
  // separator being ignored.
  std::string_view p = path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Paths without a usable last name, and names that aren't valid UTF-8, are not judged by this
  // check and pass. "/d/Disk.SFDISK/" yields "Disk.SFDISK" and is refused by the next test.
  if (last.empty() || last == "." || last == ".." || !utf8_is_valid(last)) return {};
  if (ascii_lower(last).ends_with(".sfdisk")) return invalid("a partition-table reference file is not a disk image");
  return {};
}

Status image_extension_matches_format(std::string_view path, ImageFormat format) {
  const std::string lower = ascii_lower(path);
  std::optional<ImageFormat> ending;
  if (lower.ends_with(".gz"))
    ending = ImageFormat::Gzip;
  else if (lower.ends_with(".zstd") || lower.ends_with(".zst"))
    ending = ImageFormat::Zstandard;
  else if (lower.ends_with(".lz4"))
    ending = ImageFormat::Lz4;
  // "disk.img.GZ" with Zstandard selected fails, while "disk.img" leaves `ending` empty and passes
  // for any format.
  if (ending && *ending != format)
    return fail(ErrorKind::InvalidInput, "compressed image extension does not match the selected output format");
  return {};
}

Result<platform::OwnedTemporary> sidecar_temporary(const std::filesystem::path& final_path,
                                                   std::span<const std::uint8_t> bytes) {
  // The order matters: all bytes are written, then synced, then the handle is closed, and each
  // failure returns at once. A returned temporary is therefore complete, and this function does
  // not itself give it the final name.
  platform::OwnedTemporary temp = MORVA_TRY(platform::incomplete_output_create(final_path));
  MORVA_CHECK(platform::file_write_all(temp.file(), bytes));
  MORVA_CHECK(platform::file_sync(temp.file()));
  MORVA_CHECK(temp.file().close());
  return temp;
}

}  // namespace morva::imaging
