// Mixed-content benchmark data: the regular files under /usr one after
// another, with a run of zeros after every stretch of file bytes, so both
// compressible text and binaries and long empty runs are present.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace morva::bench {

// Writes `size` bytes to `path`: file bytes, then `zero_run` zero bytes after
// every `gap` file bytes. With `wrap`, /usr is read again until the size is
// reached; otherwise a /usr smaller than `size` fails.
inline bool mixed_data_write(const std::filesystem::path& path, std::uint64_t size, std::uint64_t gap,
                             std::uint64_t zero_run, bool wrap) {
  namespace fs = std::filesystem;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  const std::vector<char> zeros(zero_run, 0);
  std::uint64_t written = 0, since_gap = 0;
  do {
    const std::uint64_t before = written;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && written < size; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      while (in && written < size) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), size - written)));
        const auto n = static_cast<std::uint64_t>(in.gcount());
        out.write(buf.data(), static_cast<std::streamsize>(n));
        written += n;
        since_gap += n;
        if (since_gap >= gap && written < size) {
          const auto z = std::min<std::uint64_t>(zeros.size(), size - written);
          out.write(zeros.data(), static_cast<std::streamsize>(z));
          written += z;
          since_gap = 0;
        }
      }
    }
    if (written == before && written < size) return false;
  } while (wrap && written < size);
  return written == size && static_cast<bool>(out);
}

}  // namespace morva::bench
