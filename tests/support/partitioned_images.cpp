/*
 * Builds disk images by laying a sparse file, writing a partition table through a loop device over
 * the whole file, and then, for the GPT image, formatting each partition through a loop device
 * limited to its byte range. Each step returns an empty text on success, and the first non-empty
 * one ends the build. The byte ranges given to the formatters must match the ones given to the
 * partitioning tool.
 */
#include "support/partitioned_images.hpp"

#include <fstream>

#include "support/loop_device.hpp"
#include "support/process.hpp"

namespace morva::test {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Success is judged by the exit code alone, so warnings from a tool that exits with 0 are dropped.
// Otherwise both of its output streams go into the message.
std::string run(const std::vector<std::string>& argv, const std::string& input = {}) {
  auto r = run_child(argv, input);
  if (r.exit_code == 0) return {};
  return argv[0] + ": " + r.err + r.out;
}

std::string sparse_file(const std::filesystem::path& image) {
  // Truncating first drops old content, so after the resize the whole 160 MiB reads as zeros even
  // when the image existed before.
  std::ofstream(image, std::ios::binary | std::ios::trunc).close();
  std::error_code ec;
  std::filesystem::resize_file(image, kPartitionedImageBytes, ec);
  return ec ? "resize: " + ec.message() : std::string();
}

// A filesystem made on [offset, offset + length) of the image.
std::string filesystem_make(const std::filesystem::path& image, uint64_t offset, uint64_t length,
                            std::vector<std::string> mkfs) {
  std::string why;
  LoopOptions options;
  options.offset = offset;
  // The limit makes the tool see a device of exactly the partition's length, so the filesystem
  // cannot run into the next partition. The loop is detached on return.
  options.size_limit = length;
  auto loop = LoopDevice::attach(image, options, &why);
  if (!loop) return "offset loop: " + why;
  mkfs.push_back(loop->device());
  return run(mkfs);
}

}  // namespace

std::string gpt_filesystems_image_make(const std::filesystem::path& image, unsigned sector) {
  if (auto why = sparse_file(image); !why.empty()) return why;
  {
    // This inner scope ends the whole-disk loop before the offset loops open the same file.
    std::string why;
    LoopOptions options;
    options.sector_size = sector;
    auto loop = LoopDevice::attach(image, options, &why);
    if (!loop) return "loop: " + why;
    // Sizes are relative, starts absolute: partition 1 covers 1 to 41 MiB, 2 covers 41 to 81 and 3
    // covers 81 to 121. The filesystem_make calls below repeat these numbers.
    if (auto e =
            run({"sgdisk", "-n", "1:1M:+40M", "-t", "1:8300",     "-c", "1:linux", "-n", "2:41M:+40M", "-t",
                 "2:0700", "-c", "2:fat",     "-n", "3:81M:+40M", "-t", "3:0700",  "-c", "3:ntfs",     loop->device()});
        !e.empty())
      return e;
  }
  // The offset loops keep the default 512-byte sectors, so FAT and NTFS must be told the disk's
  // sector size explicitly.
  const std::string s = std::to_string(sector);
  if (auto e = filesystem_make(image, 1 * kMiB, 40 * kMiB, {"mkfs.ext4", "-q", "-F", "-b", "4096"}); !e.empty())
    return e;
  if (auto e = filesystem_make(image, 41 * kMiB, 40 * kMiB, {"mkfs.vfat", "-F", "32", "-S", s}); !e.empty()) return e;
  if (auto e = filesystem_make(image, 81 * kMiB, 40 * kMiB, {"mkntfs", "-Q", "-F", "-q", "-s", s}); !e.empty())
    return e;
  return {};
}

std::string mbr_logical_image_make(const std::filesystem::path& image, unsigned sector) {
  if (auto why = sparse_file(image); !why.empty()) return why;
  std::string why;
  LoopOptions options;
  options.sector_size = sector;
  auto loop = LoopDevice::attach(image, options, &why);
  if (!loop) return "loop: " + why;
  // The extended partition spans 22 to 102 MiB, and the two logical ones, 23 to 43 and 45 to 75,
  // lie inside it. The gaps before them leave room for the boot records that chain logical
  // partitions.
  return run({"sfdisk", "-q", loop->device()},
             "label: dos\n"
             "start=1MiB, size=20MiB, type=83\n"
             "start=22MiB, size=80MiB, type=5\n"
             "start=23MiB, size=20MiB, type=83\n"
             "start=45MiB, size=30MiB, type=7\n");
}

std::string blank_image_make(const std::filesystem::path& image) { return sparse_file(image); }

}  // namespace morva::test
