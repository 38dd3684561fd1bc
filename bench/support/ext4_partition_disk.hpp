// The disk of the local benchmarks: a temporary folder, and in it a disk file
// with one GPT partition from 1 MiB holding an ext4 filesystem filled with
// mixed data (bench_data.hpp).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_data.hpp"
#include "support/pipeline.hpp"

namespace morva::bench {

// A new folder under argv[1], else $TMPDIR, else /tmp; the caller removes it.
inline std::optional<std::filesystem::path> bench_folder_make(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  const std::filesystem::path base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = (base / "morva-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(templ);
}

// `raw`, a sparse file of `disk_bytes`, with partition 1 of `partition_mib`
// MiB from 1 MiB: ext4 made by mkfs.ext4 holding one file of `content_bytes`
// of mixed data. The content is assembled in <folder of raw>/content, removed
// afterwards.
inline bool ext4_partition_disk_make(const std::filesystem::path& raw, std::uint64_t disk_bytes,
                                     std::uint64_t partition_mib, std::uint64_t content_bytes) {
  namespace fs = std::filesystem;
  const fs::path content = raw.parent_path() / "content";
  fs::create_directories(content);
  if (!mixed_data_write(content / "data.bin", content_bytes, 8 << 20, 2 << 20, true)) return false;
  {
    const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(disk_bytes)) != 0) return false;
    close(fd);
  }
  const std::string size = std::to_string(partition_mib) + "M";
  if (!pipeline_run({"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", "-d", content.string(), raw.string(), size}) ||
      !pipeline_run({"sgdisk", "-o", "-n", "1:2048:+" + size, "-t", "1:8300", raw.string()}))
    return false;
  fs::remove_all(content);
  return true;
}

}  // namespace morva::bench
