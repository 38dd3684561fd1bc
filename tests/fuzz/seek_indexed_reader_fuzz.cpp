// Arbitrary stored bytes behind a valid seek index: the first byte picks the
// codec, the second the number of frames (1 or 2), the next two the length of
// the last frame; the rest is the stored file, cut into that many ranges. The
// reader must refuse or serve every frame without crashing, leaking, or
// holding more than one decoded frame.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/format/image_metadata.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/format/seek_indexed_reader.hpp"

namespace {

void put(const std::filesystem::path& path, const void* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
}

// A folder of its own for each input, removed again before the next one.
struct Folder {
  Folder() {
    std::string templ = "/tmp/morva-fuzz-seek-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  if (size < 4) return 0;
  const imaging::ImageFormat codec = static_cast<imaging::ImageFormat>(1 + data[0] % 3);
  const std::size_t frames = 1 + data[1] % 2;
  const std::uint32_t last_len = 1 + ((std::uint32_t(data[2]) << 8 | data[3]) << 6) % imaging::kImageFrameBytes;
  const std::uint8_t* stored = data + 4;
  const std::size_t stored_size = size - 4;
  if (stored_size < frames) return 0;

  imaging::SeekIndex index;
  index.codec = codec;
  index.hashed = false;
  index.stored_size = stored_size;
  index.original_size = (frames - 1) * imaging::kImageFrameBytes + last_len;
  const std::size_t piece = stored_size / frames;
  for (std::size_t k = 0; k < frames; ++k) {
    imaging::SeekIndexEntry e;
    e.stored_offset = k * piece;
    e.stored_len = k + 1 == frames ? stored_size - k * piece : piece;
    e.original_offset = k * imaging::kImageFrameBytes;
    e.original_len = k + 1 == frames ? last_len : imaging::kImageFrameBytes;
    index.entries.push_back(e);
  }
  imaging::ImageMetadata meta;
  meta.version = 2;
  meta.integrity_none = true;
  meta.compression = codec;
  meta.original_size = index.original_size;
  meta.stored_size = stored_size;

  Folder folder;
  const auto image = folder.path / (codec == imaging::ImageFormat::Gzip  ? "image.dd.gz"
                                    : codec == imaging::ImageFormat::Lz4 ? "image.dd.lz4"
                                                                         : "image.dd.zst");
  put(image, stored, stored_size);
  const std::string text = imaging::image_metadata_to_text(meta);
  put(image.string() + ".meta.ini", text.data(), text.size());
  std::vector<std::uint8_t> seek;
  if (!imaging::seek_index_to_bytes(index, seek)) std::abort();
  put(image.string() + ".seek", seek.data(), seek.size());

  auto reader = imaging::SeekIndexedReader::open(image);
  if (!reader) return 0;
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t k = 0; k < frames; ++k) {
    reader->set_position(k * imaging::kImageFrameBytes + (k * 977) % 4096);
    auto n = reader->read(buf);
    if (n && *n > buf.size()) std::abort();
  }
  reader->set_position(index.original_size);
  auto end = reader->read(buf);
  if (!end || *end != 0) std::abort();
  return 0;
}
