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

namespace morva::helper {
namespace {

using DevNum = std::pair<uint32_t, uint32_t>;

constexpr size_t kMaxDescendants = 256;
constexpr size_t kMaxProcesses = 8192;
constexpr size_t kMountinfoLimit = 4'194'304;
constexpr size_t kMountinfoTotal = 67'108'864;
constexpr size_t kMaxDescriptors = 1'000'000;

Error in_use(const char* text) { return Error(ErrorKind::PermissionDenied, text); }
const char* kMounted = "USB disk or one of its partitions is mounted in an active mount namespace";

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail_errno(errno, path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error composed(const char* prefix, const Error& e) { return Error(e.kind(), prefix + e.message()); }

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

Result<DevNum> block_device_number_parse(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return fail(ErrorKind::InvalidData, "malformed block device number");
  auto major_n = parse_u32_decimal(std::string_view(text).substr(0, colon));
  if (!major_n) return fail(ErrorKind::InvalidData, "malformed block major number");
  auto minor_n = parse_u32_decimal(std::string_view(text).substr(colon + 1));
  if (!minor_n) return fail(ErrorKind::InvalidData, "malformed block minor number");
  return DevNum{*major_n, *minor_n};
}

Status usb_disk_busy_check(const std::string& d, const std::string& device_path,
                           const std::string& proc) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto holders = MORVA_TRY(list_dir(d + "/holders"));
  if (!holders.empty()) return fail(in_use("USB disk has active device-mapper or RAID holders"));

  std::vector<std::string> partitions;
  for (const auto& e : MORVA_TRY(list_dir(d))) {
    std::string sub = d + "/" + e;
    struct stat st {};
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!is_regular(sub + "/dev")) continue;
    partitions.push_back(sub);
    if (partitions.size() > kMaxDescendants)
      return fail(ErrorKind::InvalidData, "USB disk has too many block descendants to inspect safely");
    auto sub_holders = list_dir(sub + "/holders");
    if (sub_holders && !sub_holders->empty())
      return fail(in_use("USB disk partition has active device-mapper or RAID holders"));
  }

  std::set<DevNum> numbers;
  auto own = sysfs_attribute_read(d + "/dev");
  if (!own) return fail(ErrorKind::InvalidData, "block device number is unavailable");
  numbers.insert(MORVA_TRY(block_device_number_parse(*own)));
  for (const auto& p : partitions) {
    auto dev = sysfs_attribute_read(p + "/dev");
    if (!dev) return fail(ErrorKind::InvalidData, "block device number is unavailable");
    numbers.insert(MORVA_TRY(block_device_number_parse(*dev)));
  }
  auto in_set = [&](dev_t dev) { return numbers.contains(DevNum{major(dev), minor(dev)}); };

  auto slash = device_path.find_last_of('/');
  std::string name = slash == std::string::npos ? device_path : device_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return fail(ErrorKind::InvalidInput, "invalid device node path");

  std::vector<std::string> pids;
  for (const auto& e : MORVA_TRY(list_dir(proc)))
    if (all_digits(e)) pids.push_back(e);

  // Mounts in every process's mount namespace.
  size_t total = 0, scanned = 0;
  for (const auto& pid : pids) {
    if (++scanned > kMaxProcesses || std::chrono::steady_clock::now() > deadline)
      return fail(ErrorKind::TimedOut, "process protection scan exceeded its bound");
    auto text = bounded_text_file_read(proc + "/" + pid + "/mountinfo", kMountinfoLimit);
    if (!text) {
      if (text.error().kind() == ErrorKind::NotFound) continue;
      return fail(composed("cannot prove the USB disk is unmounted: ", text.error()));
    }
    total += text->size();
    if (total > kMountinfoTotal)
      return fail(ErrorKind::InvalidData, "mount namespace scan exceeded its memory bound");
    for (auto line : lines_of(*text)) {
      auto fields = split_whitespace(line);
      if (fields.empty()) continue;
      if (fields.size() < 3) return fail(ErrorKind::InvalidData, "malformed mountinfo entry");
      auto number = block_device_number_parse(fields[2]);
      if (!number) return fail(ErrorKind::InvalidData, "malformed mountinfo entry");
      if (numbers.contains(*number)) return fail(in_use(kMounted));
      // btrfs and similar show an anonymous device number above; their mount
      // source names the block device.
      size_t sep = line.find(" - ");
      if (sep == std::string_view::npos) continue;
      auto tail = split_whitespace(line.substr(sep + 3));
      if (tail.size() < 2 || tail[1].rfind("/dev/", 0) != 0) continue;
      auto source = mount_path_unescape(tail[1]);
      if (!source) continue;
      struct stat st {};
      if (::stat(source->c_str(), &st) == 0 && S_ISBLK(st.st_mode) && in_set(st.st_rdev))
        return fail(in_use(kMounted));
    }
  }

  auto swaps = MORVA_TRY(bounded_text_file_read(proc + "/swaps", kMountinfoLimit));
  auto swap_lines = lines_of(swaps);
  for (size_t i = 1; i < swap_lines.size(); ++i) {
    auto fields = split_whitespace(swap_lines[i]);
    if (fields.empty()) {
      if (trim(swap_lines[i]).empty()) continue;
      return fail(ErrorKind::InvalidData, "malformed /proc/swaps entry");
    }
    std::string path = mount_path_unescape(fields[0]).value_or(fields[0]);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(composed("cannot prove swap does not use the USB disk: ", Error::from_errno(errno)));
    }
    if (S_ISBLK(st.st_mode) && in_set(st.st_rdev)) return fail(in_use("USB disk is active as swap"));
  }

  size_t descriptors = 0;
  for (const auto& pid : pids) {
    std::string fd_dir = proc + "/" + pid + "/fd";
    auto fds = list_dir(fd_dir);
    if (!fds) {
      if (fds.error().kind() == ErrorKind::NotFound) continue;
      return fail(composed("cannot prove the USB disk is unused: ", fds.error()));
    }
    for (const auto& fd : *fds) {
      if (++descriptors > kMaxDescriptors || std::chrono::steady_clock::now() > deadline)
        return fail(ErrorKind::TimedOut, "open handle scan exceeded its bound");
      struct stat st {};
      if (::stat((fd_dir + "/" + fd).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(composed("cannot inspect an open handle: ", Error::from_errno(errno)));
      }
      if (S_ISBLK(st.st_mode) && in_set(st.st_rdev))
        return fail(in_use("USB disk is open by another process"));
    }
  }

  // Whatever else claims the disk (a mount in a namespace we could not map,
  // a holder we do not know) makes an exclusive open fail with EBUSY.
  int probe = ::open(device_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (probe < 0) {
    if (errno == EBUSY) return fail(in_use(kMounted));
    return fail(composed("cannot prove the USB disk is unused: ", Error::from_errno(errno)));
  }
  ::close(probe);
  return {};
}

}  // namespace morva::helper
