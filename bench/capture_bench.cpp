// Capture speed side by side with what a user would otherwise run on the same
// bytes: an image of a mixed-content file (system files with stretches of
// zeros, as on a used disk) in each format, against `zstd -T0 -3`, `lz4`,
// `pigz -6`, `sha256sum` and `openssl dgst -sha256`. Each measurement runs in
// a child process, so its peak memory is its own.
//
//   capture_bench [--size-mib N] [--threads N] [--data FILE] [--dir FOLDER]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_create.hpp"

extern char** environ;

namespace fs = std::filesystem;
using morva::ImageFormat;

namespace {

struct Measure {
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

Measure wait_child(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  Measure m;
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_rss_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

Measure run_tool(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return wait_child(pid, start);
}

Measure run_capture(const fs::path& data, const fs::path& out, ImageFormat format, unsigned threads) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    morva::ImageJobContext ctx;
    ctx.capture = morva::CaptureSettings{threads};
    auto r = morva::file_image_job(data, out, format, 4 << 20, ctx);
    if (!r) std::fprintf(stderr, "capture failed: %s\n", r.error().message().c_str());
    std::_Exit(r ? 0 : 1);
  }
  return wait_child(pid, start);
}

void remove_set(const fs::path& out) {
  for (const char* suffix : {"", ".seek", ".meta.ini"}) fs::remove(out.string() + suffix);
}

// Regular files under /usr, one after another, with 32 MiB of zeros after
// every 128 MiB, until `size` bytes.
bool make_data(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  std::uint64_t written = 0, since_gap = 0;
  const std::vector<char> zeros(32u << 20, 0);
  while (written < size) {
    std::uint64_t before = written;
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
        if (since_gap >= (128u << 20) && written < size) {
          const auto z = std::min<std::uint64_t>(zeros.size(), size - written);
          out.write(zeros.data(), static_cast<std::streamsize>(z));
          written += z;
          since_gap = 0;
        }
      }
    }
    if (written == before) return false;
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  unsigned threads = morva::capture_default_encoder_threads();
  fs::path data;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--data") data = argv[i + 1];
    else if (flag == "--dir") dir = argv[i + 1];
  }
  const fs::path work = dir / ("morva-capture-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  bool made = false;
  if (data.empty()) {
    data = work / "source.bin";
    if (!make_data(data, size_mib << 20)) {
      std::fprintf(stderr, "could not build the data file\n");
      return 1;
    }
    made = true;
  }
  const double mib = static_cast<double>(fs::file_size(data)) / (1 << 20);
  std::printf("data: %s, %.0f MiB; encoder threads: %u; hardware threads: %u\n", data.c_str(), mib, threads,
              std::thread::hardware_concurrency());

  (void)run_tool({"cat", data.string()});  // warm the page cache
  struct Row {
    std::string name;
    Measure m;
  };
  std::vector<Row> rows;
  rows.push_back({"openssl dgst -sha256", run_tool({"openssl", "dgst", "-sha256", data.string()})});
  rows.push_back({"sha256sum", run_tool({"sha256sum", data.string()})});
  rows.push_back({"zstd -T0 -3", run_tool({"zstd", "-T0", "-3", "-c", "-q", data.string()})});
  rows.push_back({"lz4", run_tool({"lz4", "-c", "-q", data.string()})});
  rows.push_back({"pigz -6", run_tool({"pigz", "-6", "-c", data.string()})});
  for (auto [format, ext] : {std::pair{ImageFormat::Zstandard, ".zst"}, std::pair{ImageFormat::Lz4, ".lz4"},
                             std::pair{ImageFormat::Gzip, ".gz"}, std::pair{ImageFormat::Raw, ""}}) {
    const fs::path out = work / (std::string("image.dd") + ext);
    rows.push_back({std::string("morva ") + std::string(morva::image_format_word(format)),
                    run_capture(data, out, format, threads)});
    remove_set(out);
  }
  const fs::path one = work / "one.dd.zst";
  rows.push_back({"morva zstandard, one thread", run_capture(data, one, ImageFormat::Zstandard, 1)});
  remove_set(one);

  const double sha_rate = rows[0].m.ok ? mib / rows[0].m.seconds : 0;
  std::printf("%-30s %9s %10s %12s %10s\n", "run", "seconds", "MiB/s", "peak MiB", "vs sha256");
  for (const auto& r : rows) {
    if (!r.m.ok) {
      std::printf("%-30s failed\n", r.name.c_str());
      continue;
    }
    const double rate = mib / r.m.seconds;
    std::printf("%-30s %9.2f %10.0f %12.0f %10.2f\n", r.name.c_str(), r.m.seconds, rate, r.m.peak_rss_kib / 1024.0,
                sha_rate > 0 ? rate / sha_rate : 0);
  }
  if (made) fs::remove(data);
  fs::remove_all(work);
  return 0;
}
