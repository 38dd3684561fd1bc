// Capture speed side by side with what a user would otherwise run on the same
// bytes: the file-image job in each format, against `zstd -T0 -3`, `lz4`,
// `pigz -6`, `sha256sum` and `openssl dgst -sha256`, on two data sets: a
// mixed-content file (system files with stretches of zeros) and a GPT disk
// image with FAT32, NTFS and ext4 partitions filled from /usr (built once into
// the cache folder). Each measurement runs in a child process, so its peak
// memory is its own; with --repeat every one runs N times, interleaved, and
// the table gives the median and the best.
//
//   capture_bench [--size-mib N] [--threads N] [--data FILE] [--dir FOLDER]
//                 [--cache FOLDER] [--disk-mib N] [--repeat N] [--sets mixed,disk]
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
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "capture_bench_disk.hpp"
#include "imaging/image_create.hpp"

namespace fs = std::filesystem;
using morva::imaging::ImageFormat;

namespace {

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;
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
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    morva::imaging::ImageJobContext ctx;
    ctx.capture = morva::imaging::CaptureSettings{threads};
    auto r = morva::imaging::file_image_job(data, out, format, 4 << 20, ctx);
    if (!r) std::fprintf(stderr, "capture failed: %s\n", r.error().message().c_str());
    std::_Exit(r ? 0 : 1);
  }
  return wait_child(pid, start);
}

void remove_set(const fs::path& out) {
  for (const char* suffix : {"", ".seek", ".meta.ini"}) fs::remove(out.string() + suffix);
}

// Regular files under /usr, read again as needed, with 32 MiB of zeros after
// every 128 MiB, until `size` bytes.
bool make_data(const fs::path& path, std::uint64_t size) {
  return morva::bench::mixed_data_write(path, size, 128u << 20, 32u << 20, true);
}

struct Row {
  std::string name;
  std::function<Measure()> run;
  std::vector<Measure> runs;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Measures every row `repeat` times, round by round, and prints the table.
void measure_set(const std::string& title, const fs::path& data, const fs::path& work, unsigned threads,
                 unsigned repeat) {
  const double mib = static_cast<double>(fs::file_size(data)) / (1 << 20);
  std::printf("\n== %s\ndata: %s, %.0f MiB; encoder threads: %u; hardware threads: %u; runs: %u\n", title.c_str(),
              data.c_str(), mib, threads, std::thread::hardware_concurrency(), repeat);
  (void)run_tool({"cat", data.string()});  // warm the page cache
  std::vector<Row> rows;
  auto tool = [&](std::string name, std::vector<std::string> argv) {
    argv.push_back(data.string());
    rows.push_back({std::move(name), [argv] { return run_tool(argv); }, {}});
  };
  tool("openssl dgst -sha256", {"openssl", "dgst", "-sha256"});
  tool("sha256sum", {"sha256sum"});
  tool("zstd -T0 -3", {"zstd", "-T0", "-3", "-c", "-q"});
  tool("lz4", {"lz4", "-c", "-q"});
  tool("pigz -6", {"pigz", "-6", "-c"});
  auto capture = [&](std::string name, ImageFormat format, const char* ext, unsigned n) {
    const fs::path out = work / (std::string("image.dd") + ext);
    rows.push_back({std::move(name), [=] {
                      const Measure m = run_capture(data, out, format, n);
                      remove_set(out);
                      return m;
                    },
                    {}});
  };
  capture("morva zstandard", ImageFormat::Zstandard, ".zst", threads);
  capture("morva lz4", ImageFormat::Lz4, ".lz4", threads);
  capture("morva gzip", ImageFormat::Gzip, ".gz", threads);
  capture("morva raw", ImageFormat::Raw, "", threads);
  capture("morva zstandard, one thread", ImageFormat::Zstandard, ".zst", 1);
  for (unsigned round = 0; round < repeat; ++round)
    for (auto& row : rows) row.runs.push_back(row.run());

  auto rates = [&](const Row& row) {
    std::vector<double> r;
    for (const auto& m : row.runs)
      if (m.ok) r.push_back(mib / m.seconds);
    return r;
  };
  const double sha_median = median(rates(rows[0]));
  const std::vector<double> sha_rates = rates(rows[0]);
  const double sha_best = sha_rates.empty() ? 0 : *std::max_element(sha_rates.begin(), sha_rates.end());
  std::printf("%-30s %9s %9s %10s %10s %10s %10s %10s\n", "run", "seconds", "cpu s", "MiB/s", "best MiB/s",
              "peak MiB", "vs sha256", "best vs");
  for (const auto& row : rows) {
    const std::vector<double> r = rates(row);
    if (r.size() != row.runs.size() || r.empty()) {
      std::printf("%-30s failed\n", row.name.c_str());
      continue;
    }
    std::vector<double> secs, cpu;
    long peak = 0;
    for (const auto& m : row.runs) {
      secs.push_back(m.seconds);
      cpu.push_back(m.cpu_seconds);
      peak = std::max(peak, m.peak_rss_kib);
    }
    const double rate = median(r), best = *std::max_element(r.begin(), r.end());
    std::printf("%-30s %9.2f %9.2f %10.0f %10.0f %10.0f %10.2f %10.2f\n", row.name.c_str(), median(secs), median(cpu),
                rate, best, peak / 1024.0, sha_median > 0 ? rate / sha_median : 0, sha_best > 0 ? best / sha_best : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  std::uint64_t disk_mib = 2048;
  unsigned threads = morva::imaging::capture_default_encoder_threads();
  unsigned repeat = 1;
  std::string sets = "mixed,disk";
  fs::path data;
  fs::path dir = fs::temp_directory_path();
  fs::path cache;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--disk-mib") disk_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--repeat") repeat = std::max(1u, static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10)));
    else if (flag == "--sets") sets = argv[i + 1];
    else if (flag == "--data") data = argv[i + 1];
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--cache") cache = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (cache.empty()) cache = dir;
  const fs::path work = dir / ("morva-capture-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 0;
  if (sets.find("mixed") != std::string::npos) {
    bool made = false;
    fs::path mixed = data;
    if (mixed.empty()) {
      mixed = work / "source.bin";
      // Built in a child, so that the memory it takes does not count in the
      // peak of the tools started later (they share this process's memory
      // until they exec).
      const pid_t pid = ::fork();
      if (pid == 0) std::_Exit(make_data(mixed, size_mib << 20) ? 0 : 1);
      int child = 1;
      if (pid < 0 || ::waitpid(pid, &child, 0) != pid || !WIFEXITED(child) || WEXITSTATUS(child) != 0) {
        std::fprintf(stderr, "could not build the data file\n");
        return 1;
      }
      made = true;
    }
    measure_set("mixed-content file", mixed, work, threads, repeat);
    if (made) fs::remove(mixed);
  }
  if (sets.find("disk") != std::string::npos) {
    const fs::path disk = bench_disk::disk_image(cache, disk_mib);
    if (disk.empty())
      status = 1;
    else
      measure_set("GPT disk image (FAT32, NTFS, ext4 from /usr)", disk, work, threads, repeat);
  }
  fs::remove_all(work);
  return status;
}
