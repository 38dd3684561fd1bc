/*
 * Decides whether a USB disk is in use before it is touched, and succeeds only when no check finds
 * a user. It collects the device numbers of the disk and its partitions, then looks for them in
 * mount tables, swap areas and open descriptors, and ends with an exclusive open. A check that
 * cannot be completed is mostly an error rather than a pass, except where a process, descriptor or
 * swap path has vanished meanwhile. Limits on counts, bytes and time keep the scan finite on a
 * busy system.
 */
#include "helper/helper_usb_busy.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "helper/helper_sysfs.hpp"
#include "platform/file_handle.hpp"

namespace morva::helper {
namespace {

using DevNum = std::pair<uint32_t, uint32_t>;

// Bounds of the scan. Passing one ends the check with an error, never with a partial answer. The
// mountinfo limit holds for one file and the total for all processes together, as does the
// descriptor count.
constexpr size_t kMaxDescendants = 256;
constexpr size_t kMaxProcesses = 8192;
constexpr size_t kMountinfoLimit = 4'194'304;
constexpr size_t kMountinfoTotal = 67'108'864;
constexpr size_t kMaxDescriptors = 1'000'000;

// The refusals for a disk found in use all have this kind.
Error in_use(const char* text) { return Error(ErrorKind::PermissionDenied, text); }
const char* kMounted = "USB disk or one of its partitions is mounted in an active mount namespace";

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Follows links, and any stat failure counts as not regular.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the kind of the cause, so a caller can still tell the failures apart behind the added
// text.
Error composed(const char* prefix, const Error& e) { return Error(e.kind(), prefix + e.message()); }

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line, but an empty line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

}  // namespace

// "8:17" gives {8, 17}. Both halves must be complete decimal numbers, so surrounding spaces or a
// second colon are refused.
Result<DevNum> block_device_number_parse(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return fail(ErrorKind::InvalidData, "malformed block device number");
  auto major_n = parse_u32_decimal(std::string_view(text).substr(0, colon));
  if (!major_n) return fail(ErrorKind::InvalidData, "malformed block major number");
  auto minor_n = parse_u32_decimal(std::string_view(text).substr(colon + 1));
  if (!minor_n) return fail(ErrorKind::InvalidData, "malformed block minor number");
  return DevNum{*major_n, *minor_n};
}

namespace {

using Clock = std::chrono::steady_clock;
using DevNumbers = std::set<DevNum>;

bool numbers_hold(const DevNumbers& numbers, dev_t dev) { return numbers.contains(DevNum{major(dev), minor(dev)}); }

// The disk's partition folders, refusing a disk or partition that something
// (device-mapper, RAID) holds.
Result<std::vector<std::string>> unheld_partitions_list(const std::string& d) {
  // The disk's own holders folder must be readable; failing to list it ends the check.
  auto holders = MORVA_TRY(list_dir(d + "/holders"));
  if (!holders.empty()) return fail(in_use("USB disk has active device-mapper or RAID holders"));
  std::vector<std::string> partitions;
  for (const auto& e : MORVA_TRY(list_dir(d))) {
    std::string sub = d + "/" + e;
    struct stat st {};
    // Does not follow links, so entries that lead to other parts of sysfs are passed over. Of the
    // real folders, those with a `dev` file are taken as partitions.
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!is_regular(sub + "/dev")) continue;
    partitions.push_back(sub);
    if (partitions.size() > kMaxDescendants)
      return fail(ErrorKind::InvalidData, "USB disk has too many block descendants to inspect safely");
    auto sub_holders = list_dir(sub + "/holders");
    if (sub_holders && !sub_holders->empty())
      return fail(in_use("USB disk partition has active device-mapper or RAID holders"));
  }
  return partitions;
}

// The device numbers of the disk and its partitions.
Result<DevNumbers> device_numbers_read(const std::string& d, const std::vector<std::string>& partitions) {
  DevNumbers numbers;
  auto own = sysfs_attribute_read(d + "/dev");
  if (!own) return fail(ErrorKind::InvalidData, "block device number is unavailable");
  numbers.insert(MORVA_TRY(block_device_number_parse(*own)));
  for (const auto& p : partitions) {
    auto dev = sysfs_attribute_read(p + "/dev");
    if (!dev) return fail(ErrorKind::InvalidData, "block device number is unavailable");
    numbers.insert(MORVA_TRY(block_device_number_parse(*dev)));
  }
  return numbers;
}

// Tests the part after the last slash, so a path ending in "/" is refused for its empty name.
Status device_node_name_check(const std::string& device_path) {
  auto slash = device_path.find_last_of('/');
  std::string name = slash == std::string::npos ? device_path : device_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(ErrorKind::InvalidInput, "invalid device node path");
  return {};
}

// The folders under /proc with names made of digits are the processes; other entries are left out.
Result<std::vector<std::string>> process_ids_list(const std::string& proc) {
  std::vector<std::string> pids;
  for (const auto& e : MORVA_TRY(list_dir(proc)))
    if (all_digits(e)) pids.push_back(e);
  return pids;
}

// One mountinfo line naming the disk, by device number or, for btrfs and
// similar (an anonymous device number), by a mount source that is the disk.
Status mountinfo_line_check(std::string_view line, const DevNumbers& numbers) {
  auto fields = split_whitespace(line);
  if (fields.empty()) return {};
  // The device number is the third field. A line without one is an error instead of being skipped,
  // because it might be the line that names the disk.
  if (fields.size() < 3) return fail(ErrorKind::InvalidData, "malformed mountinfo entry");
  auto number = block_device_number_parse(fields[2]);
  if (!number) return fail(ErrorKind::InvalidData, "malformed mountinfo entry");
  if (numbers.contains(*number)) return fail(in_use(kMounted));
  // The separator ends the optional fields; after it come the filesystem type and the source. In
  // "36 35 0:32 / /mnt rw - btrfs /dev/sdb1 rw" the number 0:32 matches no disk, but tail[1] is
  // /dev/sdb1, whose own device number is then compared.
  size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) return {};
  auto tail = split_whitespace(line.substr(sep + 3));
  if (tail.size() < 2 || tail[1].rfind("/dev/", 0) != 0) return {};
  auto source = mount_path_unescape(tail[1]);
  if (!source) return {};
  struct stat st {};
  if (::stat(source->c_str(), &st) == 0 && S_ISBLK(st.st_mode) && numbers_hold(numbers, st.st_rdev))
    return fail(in_use(kMounted));
  return {};
}

// Mounts in every process's mount namespace.
Status mounts_scan(const std::string& proc, const std::vector<std::string>& pids, const DevNumbers& numbers,
                   Clock::time_point deadline) {
  size_t total = 0, scanned = 0;
  for (const auto& pid : pids) {
    if (++scanned > kMaxProcesses || Clock::now() > deadline)
      return fail(ErrorKind::TimedOut, "process protection scan exceeded its bound");
    auto text = bounded_text_file_read(proc + "/" + pid + "/mountinfo", kMountinfoLimit);
    if (!text) {
      // The process has ended since the list was made, so it has no mounts left to look at. Any
      // other read failure leaves the question open and stops the check.
      if (text.error().kind() == ErrorKind::NotFound) continue;
      return fail(composed("cannot prove the USB disk is unmounted: ", text.error()));
    }
    total += text->size();
    if (total > kMountinfoTotal) return fail(ErrorKind::InvalidData, "mount namespace scan exceeded its memory bound");
    for (auto line : lines_of(*text)) MORVA_CHECK(mountinfo_line_check(line, numbers));
  }
  return {};
}

Status swaps_scan(const std::string& proc, const DevNumbers& numbers) {
  auto swaps = MORVA_TRY(bounded_text_file_read(proc + "/swaps", kMountinfoLimit));
  auto swap_lines = lines_of(swaps);
  // Starts at 1 because the first line of /proc/swaps is its heading.
  for (size_t i = 1; i < swap_lines.size(); ++i) {
    auto fields = split_whitespace(swap_lines[i]);
    if (fields.empty()) {
      if (trim(swap_lines[i]).empty()) continue;
      return fail(ErrorKind::InvalidData, "malformed /proc/swaps entry");
    }
    // A path with an unknown escape is used as it was written.
    std::string path = mount_path_unescape(fields[0]).value_or(fields[0]);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(composed("cannot prove swap does not use the USB disk: ", Error::from_errno(errno)));
    }
    // Only swap on a block device is matched here; a swap file is no block device and passes this
    // test.
    if (S_ISBLK(st.st_mode) && numbers_hold(numbers, st.st_rdev)) return fail(in_use("USB disk is active as swap"));
  }
  return {};
}

// Every open descriptor of every process.
Status open_handles_scan(const std::string& proc, const std::vector<std::string>& pids, const DevNumbers& numbers,
                         Clock::time_point deadline) {
  size_t descriptors = 0;
  for (const auto& pid : pids) {
    std::string fd_dir = proc + "/" + pid + "/fd";
    auto fds = list_dir(fd_dir);
    if (!fds) {
      if (fds.error().kind() == ErrorKind::NotFound) continue;
      return fail(composed("cannot prove the USB disk is unused: ", fds.error()));
    }
    for (const auto& fd : *fds) {
      if (++descriptors > kMaxDescriptors || Clock::now() > deadline)
        return fail(ErrorKind::TimedOut, "open handle scan exceeded its bound");
      struct stat st {};
      // Follows the descriptor's link to the object that is open. ENOENT means it was closed after
      // the listing. This process is in the list too, so a caller that holds the disk open itself
      // is refused.
      if (::stat((fd_dir + "/" + fd).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(composed("cannot inspect an open handle: ", Error::from_errno(errno)));
      }
      if (S_ISBLK(st.st_mode) && numbers_hold(numbers, st.st_rdev))
        return fail(in_use("USB disk is open by another process"));
    }
  }
  return {};
}

// Whatever else claims the disk (a mount in a namespace we could not map, a
// holder we do not know) makes an exclusive open fail with EBUSY.
Status exclusive_open_probe(const std::string& device_path) {
  // Without O_CREAT, O_EXCL on a block device asks the kernel for an exclusive claim, which fails
  // while another such claim, for example a mount, exists.
  const platform::FileHandle probe(::open(device_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
  if (!probe) {
    if (errno == EBUSY) return fail(in_use(kMounted));
    return fail(composed("cannot prove the USB disk is unused: ", Error::from_errno(errno)));
  }
  return {};
}

}  // namespace

// Both process scans use one list of ids and one deadline of three seconds, which starts before
// the partitions are listed. The device numbers must be known before any scan. The exclusive open
// comes last, because an open probe would itself show up in the descriptor scan.
Status usb_disk_busy_check(const std::string& d, const std::string& device_path, const std::string& proc) {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  const std::vector<std::string> partitions = MORVA_TRY(unheld_partitions_list(d));
  const DevNumbers numbers = MORVA_TRY(device_numbers_read(d, partitions));
  MORVA_CHECK(device_node_name_check(device_path));
  const std::vector<std::string> pids = MORVA_TRY(process_ids_list(proc));
  MORVA_CHECK(mounts_scan(proc, pids, numbers, deadline));
  MORVA_CHECK(swaps_scan(proc, numbers));
  MORVA_CHECK(open_handles_scan(proc, pids, numbers, deadline));
  return exclusive_open_probe(device_path);
}

}  // namespace morva::helper
