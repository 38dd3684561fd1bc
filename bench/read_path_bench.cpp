// Re-check and restore-to-file rates on a Zstandard image of 4 MiB frames,
// side by side with what a user would otherwise run on the same file:
// `zstd -dc image | sha256sum` and `openssl dgst -sha256 image`.
//
//   read_path_bench [size_mib] [folder]
//
// The image is made once in a temporary folder (default: $TMPDIR or /tmp) and
// removed afterwards. Figures are MiB of decoded (or stored) data per second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec_zstd.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/restore_to_file.hpp"
#include "imaging/stored_image_verify.hpp"

// Builds one compressed image with its metadata file, then times several ways of reading it back:
// the re-check, a restore with and without verification, the bare decode loop, and the two
// command-line equivalents. All of them work on that single image, so it must be complete before
// the first timing. The digests gathered while it is written go into the metadata, and the hashed
// decode pass is compared with them at the end. Rates use either the stored or the decoded size,
// as each row's label says.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using morva::imaging::HashPolicy;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Repeats short writes until all n bytes are out. On false, part of the data may already be in the
// file.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Runs argv[0] | argv2[0] (or one program when argv2 is empty) with stdout of
// the last going to /dev/null; true when every program exited with 0.
bool run_pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  // The pointers refer to the strings in v, so v must outlive the spawn call. The closing nullptr
  // is the end mark that exec requires.
  auto to_argv = [](const std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    return a;
  };
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int p[2] = {-1, -1};
  if (!second.empty() && pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t a1, a2;
  posix_spawn_file_actions_init(&a1);
  posix_spawn_file_actions_init(&a2);
  // A lone program writes straight to /dev/null; otherwise its output feeds the pipe.
  posix_spawn_file_actions_adddup2(&a1, second.empty() ? devnull : p[1], 1);
  pid_t pid1 = 0, pid2 = 0;
  auto argv1 = to_argv(first);
  if (posix_spawnp(&pid1, argv1[0], &a1, nullptr, argv1.data(), environ) != 0) return false;
  if (!second.empty()) {
    posix_spawn_file_actions_adddup2(&a2, p[0], 0);
    posix_spawn_file_actions_adddup2(&a2, devnull, 1);
    auto argv2 = to_argv(second);
    if (posix_spawnp(&pid2, argv2[0], &a2, nullptr, argv2.data(), environ) != 0) return false;
    // The parent must drop both ends, or the second program would wait forever for the end of its
    // input.
    close(p[0]);
    close(p[1]);
  }
  close(devnull);
  // A status of 0 reads as "exited with 0", so when there is no second program the result rests on
  // st1 alone.
  int st1 = 0, st2 = 0;
  waitpid(pid1, &st1, 0);
  if (pid2) waitpid(pid2, &st2, 0);
  posix_spawn_file_actions_destroy(&a1);
  posix_spawn_file_actions_destroy(&a2);
  return WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && WIFEXITED(st2) && WEXITSTATUS(st2) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = getenv("TMPDIR");
  // An explicit folder wins, then a TMPDIR that is set and not empty, then /tmp.
  std::filesystem::path base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  // mkdtemp overwrites the six X's in place, which is why templ is a modifiable string and becomes
  // the folder's path afterwards.
  std::string templ = (base / "morva-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = templ;
  const std::filesystem::path image = dir / "bench.dd.zst";

  // A compressible image of 4 MiB zstd frames with its metadata.
  std::printf("making a %llu MiB image (zstd, 4 MiB frames)...\n", static_cast<unsigned long long>(size_mib));
  morva::imaging::SeekIndex index;
  index.codec = morva::imaging::ImageFormat::Zstandard;
  // One digest runs over the compressed bytes as they lie in the file, the other over the plain
  // frames.
  morva::Sha256 stored_digest, original_digest;
  {
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> frame(morva::imaging::kImageFrameBytes);
    std::uint64_t stored = 0;
    // Only whole frames are made: a size of 10 gives 2 frames, so 8 MiB. The sizes printed later
    // come from the frames actually written.
    for (std::uint64_t k = 0; k < size_mib / 4; ++k) {
      // Half of every 64 bytes random, half text: about 2:1 under zstd.
      std::uint64_t x = 0x9E3779B97F4A7C15ull * (k + 1);
      for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i % 64 < 32) {
          // A xorshift step, of which only the low byte is kept. It would stay at zero forever
          // from a zero state; seeding with k + 1 times an odd constant avoids that and gives each
          // frame its own sequence.
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          frame[i] = static_cast<std::uint8_t>(x);
        } else {
          // One letter fills each 32-byte run and moves on every 64 bytes. Frame 0 starts with 'a'
          // and then 'b', while frame 1 starts with 'b'.
          frame[i] = static_cast<std::uint8_t>('a' + (i / 64 + k) % 26);
        }
      }
      auto enc = *morva::zstd_frame_encode(frame);
      if (!write_all(fd, enc.data(), enc.size())) return 1;
      morva::imaging::SeekIndexEntry e;
      // Stored offsets are a running sum because compressed lengths vary, whereas original offsets
      // are plain multiples of the frame size. stored must therefore grow only after the entry has
      // taken its value.
      e.stored_offset = stored;
      e.stored_len = enc.size();
      e.original_offset = k * morva::imaging::kImageFrameBytes;
      e.original_len = static_cast<std::uint32_t>(frame.size());
      e.has_hash = true;
      e.sha256 = morva::sha256(frame);
      index.entries.push_back(e);
      stored += enc.size();
      stored_digest.update(enc);
      original_digest.update(frame);
    }
    close(fd);
    index.stored_size = stored;
    index.original_size = index.entries.size() * morva::imaging::kImageFrameBytes;
  }
  morva::imaging::ImageMetadata meta;
  meta.compression = morva::imaging::ImageFormat::Zstandard;
  meta.original_size = index.original_size;
  meta.stored_size = index.stored_size;
  // Each digest is finished once and its hex text shared by the index and the metadata, so the two
  // cannot disagree.
  meta.stored_sha256 = index.stored_sha256 = morva::sha256_digest_hex(stored_digest.finish());
  meta.original_sha256 = index.original_sha256 = morva::sha256_digest_hex(original_digest.finish());
  {
    std::string text = morva::imaging::image_metadata_to_text(meta);
    // The suffix is added to the full image name, giving bench.dd.zst.meta.ini next to the image.
    int fd = open((image.string() + ".meta.ini").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    close(fd);
  }
  const double decoded_mib = static_cast<double>(meta.original_size) / 1048576.0;
  const double stored_mib = static_cast<double>(meta.stored_size) / 1048576.0;
  std::printf("image: %.0f MiB decoded, %.1f MiB stored\n\n", decoded_mib, stored_mib);
  std::printf("%-44s %10s %14s\n", "operation", "seconds", "MiB/s");
  // The rate is size over time: 1024 MiB in 4 s prints 256.0.
  auto row = [](const char* what, double secs, double mib) {
    std::printf("%-44s %10.2f %14.1f\n", what, secs, mib / secs);
  };

  morva::imaging::ImageJobContext job;
  auto t = Clock::now();
  auto recheck = morva::imaging::stored_image_recheck(image, HashPolicy::Verify, job);
  if (!recheck) {
    std::fprintf(stderr, "re-check failed: %s\n", recheck.error().message().c_str());
    return 1;
  }
  row("re-check (stored SHA-256, stored MiB/s)", seconds_since(t), stored_mib);

  t = Clock::now();
  // A failing tool is only reported and the run goes on, whereas a failed re-check or restore ends
  // it.
  if (!run_pipeline({"openssl", "dgst", "-sha256", image.string()}, {})) std::fprintf(stderr, "openssl failed\n");
  row("openssl dgst -sha256 image (stored MiB/s)", seconds_since(t), stored_mib);

  const auto target = dir / "restored.raw";
  // Where the time of a restore goes, phase by phase.
  std::vector<std::pair<int, double>> phase_seconds;
  auto phase_start = Clock::now();
  int current = -1;
  morva::imaging::ImageJobContext timed;
  // A sample with a new phase closes the previous one and restarts the clock. If phase 1 is first
  // reported at 0.1 s and phase 2 at 0.4 s, phase 1 is booked with 0.3 s. Time before the first
  // sample belongs to no phase, and a phase that comes back gets a second entry.
  timed.report = [&](const morva::imaging::JobSample& s) {
    const int p = static_cast<int>(s.phase);
    if (p != current) {
      if (current >= 0) phase_seconds.emplace_back(current, seconds_since(phase_start));
      current = p;
      phase_start = Clock::now();
    }
  };
  t = Clock::now();
  auto restored = morva::imaging::restore_to_file(image, target, 4u << 20, HashPolicy::Verify, timed);
  // No later sample closes the last phase, so it is booked here, before the result is checked or
  // printed.
  if (current >= 0) phase_seconds.emplace_back(current, seconds_since(phase_start));
  if (!restored) {
    std::fprintf(stderr, "restore failed: %s\n", restored.error().message().c_str());
    return 1;
  }
  row("restore to file, Verify (decoded MiB/s)", seconds_since(t), decoded_mib);
  for (auto [phase, secs] : phase_seconds)
    std::printf("    %-40s %10.2f\n",
                std::string(morva::imaging::job_phase_name(static_cast<morva::imaging::JobPhase>(phase))).c_str(),
                secs);
  // Removed so that the Skip restore also starts without an existing target.
  std::filesystem::remove(target);

  t = Clock::now();
  restored = morva::imaging::restore_to_file(image, target, 4u << 20, HashPolicy::Skip, job);
  if (!restored) return 1;
  row("restore to file, Skip (decoded MiB/s)", seconds_since(t), decoded_mib);
  std::filesystem::remove(target);

  // The decode loop alone, into /dev/null, with and without the decoded digest.
  for (bool hashed : {false, true}) {
    int in = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::atomic<std::uint64_t> counter{0};
    morva::imaging::DecodeSink sink;
    sink.output = out;
    // Only the second pass carries a digest, so the gap between the two rows is roughly the cost
    // of hashing.
    if (hashed) sink.digest.emplace();
    t = Clock::now();
    auto n =
        morva::imaging::stored_image_decode(in, morva::imaging::ImageFormat::Zstandard, counter, sink, 4u << 20, {});
    const double secs = seconds_since(t);
    if (!n) std::fprintf(stderr, "decode failed: %s\n", n.error().message().c_str());
    // Compares against the digest taken from the plain frames before compression, so a match
    // covers encoding and decoding together. The finish call runs only when a digest was set up.
    if (hashed && morva::imaging::sha256_finish_hex_optional(sink).sha256 != meta.original_sha256)
      std::fprintf(stderr, "decoded digest differs\n");
    row(hashed ? "decode + SHA-256 to /dev/null (decoded MiB/s)" : "decode to /dev/null (decoded MiB/s)", secs,
        decoded_mib);
    close(in);
    close(out);
  }

  t = Clock::now();
  if (!run_pipeline({"zstd", "-q", "-dc", image.string()}, {"sha256sum"})) std::fprintf(stderr, "zstd | sha256sum failed\n");
  row("zstd -dc image | sha256sum (decoded MiB/s)", seconds_since(t), decoded_mib);

  std::filesystem::remove_all(dir);
  return 0;
}
