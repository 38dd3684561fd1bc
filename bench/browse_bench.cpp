// Extracting one large file out of the FAT32 and the NTFS partition of a
// seek-indexed Zstandard image, beside mcopy and ntfscat reading the raw
// volumes. Every row is one child process: wall time, rate and its peak
// resident memory (whole-process figures, from wait4).
//
//   browse_bench [file MiB = 256] [work folder = $TMPDIR or /tmp]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browse/extraction.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/image_reader.hpp"
#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/image_metadata.hpp"
#include "imaging/seek_index.hpp"
#include "imaging/seek_indexed_reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

Measured wait_child(pid_t pid, Clock::time_point start) {
  int status = 0;
  struct rusage usage{};
  Measured m;
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Runs a program with its output to /dev/null (or to `output`).
Measured run_program(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return wait_child(pid, start);
}

bool step(const std::vector<std::string>& argv) {
  if (run_program(argv).ok) return true;
  std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
  return false;
}

// The payload: half of every 64 bytes random, half text.
bool payload_write(const fs::path& path, std::uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<std::uint8_t> block(kMiB);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i % 64 < 32) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        block[i] = static_cast<std::uint8_t>(x);
      } else {
        block[i] = static_cast<std::uint8_t>('a' + (i / 64 + done / kMiB) % 26);
      }
    }
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return false;
  }
  return std::fclose(f) == 0;
}

bool place(const fs::path& source, const fs::path& target, std::uint64_t offset) {
  const int in = ::open(source.c_str(), O_RDONLY), out = ::open(target.c_str(), O_WRONLY);
  std::vector<char> buf(4 * kMiB);
  bool ok = in >= 0 && out >= 0;
  for (std::uint64_t at = 0; ok;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::pwrite(out, buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset + at)) == n;
    at += static_cast<std::uint64_t>(n);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// The raw disk as a seek-indexed Zstandard image with its metadata and index.
bool store(const fs::path& raw, const fs::path& image) {
  const int in = ::open(raw.c_str(), O_RDONLY);
  std::FILE* out = std::fopen(image.c_str(), "wb");
  if (in < 0 || !out) return false;
  morva::SeekIndex index;
  index.codec = morva::ImageFormat::Zstandard;
  index.hashed = true;
  morva::Sha256 stored_digest, original_digest;
  std::vector<std::uint8_t> frame(morva::kImageFrameBytes);
  std::uint64_t stored = 0, original = 0;
  for (;;) {
    const ssize_t n = ::pread(in, frame.data(), frame.size(), static_cast<off_t>(original));
    if (n < 0) return false;
    if (n == 0) break;
    std::span<const std::uint8_t> part(frame.data(), static_cast<std::size_t>(n));
    auto enc = morva::zstd_frame_encode(part);
    if (!enc || std::fwrite(enc->data(), 1, enc->size(), out) != enc->size()) return false;
    morva::SeekIndexEntry e;
    e.stored_offset = stored;
    e.stored_len = enc->size();
    e.original_offset = original;
    e.original_len = static_cast<std::uint32_t>(n);
    e.has_hash = true;
    e.sha256 = morva::sha256(part);
    index.entries.push_back(e);
    stored += enc->size();
    original += static_cast<std::uint64_t>(n);
    stored_digest.update(*enc);
    original_digest.update(part);
  }
  ::close(in);
  if (std::fclose(out) != 0) return false;
  index.stored_size = stored;
  index.original_size = original;
  morva::ImageMetadata meta;
  meta.compression = morva::ImageFormat::Zstandard;
  meta.original_size = original;
  meta.stored_size = stored;
  meta.stored_sha256 = index.stored_sha256 = morva::sha256_digest_hex(stored_digest.finish());
  meta.original_sha256 = index.original_sha256 = morva::sha256_digest_hex(original_digest.finish());
  const std::string text = morva::image_metadata_to_text(meta);
  std::vector<std::uint8_t> seek;
  if (!morva::seek_index_to_bytes(index, seek)) return false;
  std::FILE* m = std::fopen((image.string() + ".meta.ini").c_str(), "wb");
  std::FILE* s = std::fopen((image.string() + ".seek").c_str(), "wb");
  if (!m || !s) return false;
  std::fwrite(text.data(), 1, text.size(), m);
  std::fwrite(seek.data(), 1, seek.size(), s);
  return std::fclose(m) == 0 && std::fclose(s) == 0;
}

// One extraction in a child process.
Measured extract_in_child(const fs::path& image, std::uint64_t disk_bytes, std::size_t partition,
                          const fs::path& output) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    using namespace morva::browse;
    auto reader = morva::SeekIndexedReader::open(image);
    if (!reader) _exit(2);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto opened = image_browser_open(std::make_unique<CancellableImageReader>(std::move(*reader), cancel), disk_bytes, 512);
    if (!opened) _exit(3);
    auto done = image_entry_extract_to_folder(*opened, partition, "/big.bin", output, {}, {}, false);
    if (!done) {
      std::fprintf(stderr, "extraction failed: %s\n", done.error().message().c_str());
      _exit(4);
    }
    _exit(0);
  }
  return wait_child(pid, start);
}

void row(const char* what, const Measured& m, std::uint64_t bytes) {
  if (!m.ok) {
    std::printf("%-46s %s\n", what, "failed");
    return;
  }
  std::printf("%-46s %9.2f %10.1f %12.1f\n", what, m.seconds, static_cast<double>(bytes) / kMiB / m.seconds,
              m.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string templ = (base / "morva-browse-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path dir = templ;
  const std::uint64_t file_bytes = file_mib * kMiB, volume_bytes = file_bytes + 64 * kMiB;
  const std::uint64_t fat_start = 2048, ntfs_start = fat_start + volume_bytes / 512;
  const std::uint64_t disk_bytes = ntfs_start * 512 + volume_bytes + kMiB;
  const fs::path payload = dir / "big.bin", fat = dir / "fat.img", ntfs = dir / "ntfs.img", disk = dir / "disk.img",
                 image = dir / "disk.dd.zst";
  std::printf("making a %llu MiB file in FAT32 and NTFS volumes of a seek-indexed Zstandard image...\n",
              static_cast<unsigned long long>(file_mib));
  const std::string volume_size = std::to_string(volume_bytes);
  if (!payload_write(payload, file_bytes) || !step({"truncate", "-s", volume_size, fat.string()}) ||
      !step({"mkfs.vfat", "-F", "32", fat.string()}) || !step({"mcopy", "-i", fat.string(), payload.string(), "::/big.bin"}) ||
      !step({"truncate", "-s", volume_size, ntfs.string()}) || !step({"mkntfs", "-Q", "-F", ntfs.string()}) ||
      !step({"ntfscp", ntfs.string(), payload.string(), "/big.bin"}) ||
      !step({"truncate", "-s", std::to_string(disk_bytes), disk.string()}) ||
      !step({"sgdisk", "-n", "1:" + std::to_string(fat_start) + ":+" + std::to_string(volume_bytes / kMiB) + "M", "-n",
             "2:" + std::to_string(ntfs_start) + ":+" + std::to_string(volume_bytes / kMiB) + "M", disk.string()}) ||
      !place(fat, disk, fat_start * 512) || !place(ntfs, disk, ntfs_start * 512) || !store(disk, image)) {
    std::fprintf(stderr, "fixture failed\n");
    return 1;
  }
  fs::remove(disk);
  std::printf("\n%-46s %9s %10s %12s\n", "extract one file", "seconds", "MiB/s", "peak MiB");
  const fs::path out = dir / "out.bin";
  for (std::size_t partition : {std::size_t{0}, std::size_t{1}}) {
    fs::remove(out);
    row(partition == 0 ? "morva, FAT32 of the zstd image" : "morva, NTFS of the zstd image",
        extract_in_child(image, disk_bytes, partition, out), file_bytes);
  }
  fs::remove(out);
  row("mcopy, raw FAT32 volume", run_program({"mcopy", "-n", "-i", fat.string(), "::/big.bin", out.string()}),
      file_bytes);
  fs::remove(out);
  row("ntfscat, raw NTFS volume", run_program({"ntfscat", ntfs.string(), "/big.bin"}, out), file_bytes);
  fs::remove_all(dir);
  return 0;
}
