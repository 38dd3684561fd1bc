// The volumes the filesystem readers' fuzz targets read: a base volume made
// once by the standard tools, with the input's patches laid over it at read
// time (the base is never copied).
//
// Input: records of {u32 offset (little-endian), u8 length, bytes}. An offset
// with its top bit clear lands in the hot regions the target names (its
// metadata), one with it set anywhere in the volume.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "browse/browse_stream.hpp"

namespace morva::fuzz {

struct Patch {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// [start, start + length) regions of a base volume.
using HotRegions = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline std::vector<Patch> patches_parse(const std::uint8_t* data, std::size_t size, std::uint64_t volume,
                                        const HotRegions& hot) {
  std::uint64_t hot_total = 0;
  for (const auto& r : hot) hot_total += r.second;
  std::vector<Patch> out;
  for (std::size_t at = 0; at + 5 <= size;) {
    std::uint32_t offset = 0;
    std::memcpy(&offset, data + at, 4);
    const std::size_t length = std::min<std::size_t>(data[at + 4], size - at - 5);
    at += 5;
    Patch p;
    if ((offset & 0x80000000u) || hot_total == 0) {
      p.offset = (offset & 0x7FFFFFFFu) % volume;
    } else {
      std::uint64_t h = offset % hot_total;
      for (const auto& r : hot) {
        if (h < r.second) {
          p.offset = r.first + h;
          break;
        }
        h -= r.second;
      }
    }
    p.bytes.assign(data + at, data + at + length);
    at += length;
    out.push_back(std::move(p));
  }
  return out;
}

class PatchedStream final : public browse::BrowseStream {
 public:
  PatchedStream(const std::vector<std::uint8_t>& base, std::vector<Patch> patches)
      : base_(base), patches_(std::move(patches)) {}
  Result<std::uint64_t> seek(browse::SeekFrom whence, std::int64_t offset) override {
    const std::int64_t base = whence == browse::SeekFrom::Start ? 0
                              : whence == browse::SeekFrom::End ? static_cast<std::int64_t>(base_.size())
                                                                : static_cast<std::int64_t>(position_);
    if (base + offset < 0) return fail(ErrorKind::InvalidInput, "seek position is out of range");
    position_ = static_cast<std::uint64_t>(base + offset);
    return position_;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (position_ >= base_.size()) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), base_.size() - position_));
    std::memcpy(buffer.data(), base_.data() + position_, n);
    for (const Patch& p : patches_)
      for (std::size_t k = 0; k < p.bytes.size(); ++k) {
        const std::uint64_t at = p.offset + k;
        if (at >= position_ && at < position_ + n) buffer[at - position_] = p.bytes[k];
      }
    position_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& base_;
  std::vector<Patch> patches_;
  std::uint64_t position_ = 0;
};

inline bool fuzz_run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::vector<std::uint8_t> fuzz_file_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace morva::fuzz
