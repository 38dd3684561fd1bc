#include "platform/linux_block_devices.hpp"

#include "platform/linux_sysfs_nodes.hpp"
#include "platform/windows_layouts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace morva::platform {
namespace {

constexpr size_t kMaxAttributeBytes = 64 * 1024;

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> serial_from_vpd80(const std::string& bytes) {
  // SCSI VPD page 0x80: byte 1 page code, bytes 2..3 length, serial from 4.
  if (bytes.size() < 4 || static_cast<uint8_t>(bytes[1]) != 0x80) return std::nullopt;
  size_t len = (size_t(uint8_t(bytes[2])) << 8) | uint8_t(bytes[3]);
  if (4 + len > bytes.size()) return std::nullopt;
  return bytes.substr(4, len);
}

std::optional<BlockDisk> build_disk(const PlatformRoots& roots, const std::string& name) {
  std::string entry = roots.sys + "/class/block/" + name;
  if (sysfs::path_exists(entry + "/partition")) return std::nullopt;
  auto dir = canonical(entry);
  if (!dir) return std::nullopt;
  if (dir->find("/devices/virtual/") != std::string::npos) return std::nullopt;
  auto dev = read_attribute(*dir + "/dev");
  if (!dev) return std::nullopt;
  auto devnum = parse_dev_number(*dev);
  auto seq = read_u64_attribute(*dir + "/diskseq");
  if (!devnum || !seq) return std::nullopt;

  BlockDisk disk;
  disk.name = name;
  disk.sys_dir = *dir;
  disk.dev = *devnum;
  disk.diskseq = *seq;
  disk.size_bytes = read_u64_attribute(*dir + "/size").value_or(0) * 512;
  disk.logical_block_bytes =
      static_cast<uint32_t>(read_u64_attribute(*dir + "/queue/logical_block_size").value_or(0));
  disk.read_only = read_u64_attribute(*dir + "/ro").value_or(0) != 0;
  disk.node = roots.dev + "/" + name;
  for (const char* p : {"/serial", "/device/serial"}) {
    if (auto s = read_attribute(*dir + p)) {
      disk.serial = *s;
      break;
    }
  }
  if (!disk.serial) {
    if (auto raw = read_small_file(*dir + "/device/vpd_pg80")) disk.serial = serial_from_vpd80(*raw);
  }
  for (const char* p : {"/device/model", "/model"}) {
    if (auto m = read_attribute(*dir + p)) {
      disk.model = *m;
      break;
    }
  }
  disk.bus_type = bus_type_for_sys_dir(roots, *dir);

  for (const auto& child : list_dir(*dir)) {
    std::string pdir = *dir + "/" + child;
    auto number = read_u64_attribute(pdir + "/partition");
    if (!number) continue;
    auto pdev = read_attribute(pdir + "/dev");
    auto pnum = pdev ? parse_dev_number(*pdev) : std::nullopt;
    if (!pnum) continue;
    BlockPartition part;
    part.name = child;
    part.dev = *pnum;
    part.number = static_cast<uint32_t>(*number);
    part.start_sectors = read_u64_attribute(pdir + "/start").value_or(0);
    part.size_sectors = read_u64_attribute(pdir + "/size").value_or(0);
    part.node = roots.dev + "/" + child;
    disk.partitions.push_back(part);
  }
  std::sort(disk.partitions.begin(), disk.partitions.end(),
            [](const BlockPartition& a, const BlockPartition& b) { return a.number < b.number; });
  return disk;
}

// Replaces the octal escapes ("\040" for a blank) that mountinfo and swaps use.
std::string unescape_octal(const std::string& s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) &&
        octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // sysfs attributes under a followed directory link are fine; only the
    // final component is not followed.
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (out.size() < kMaxAttributeBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxAttributeBytes) out.resize(kMaxAttributeBytes);
  return out;
}

std::optional<std::string> read_attribute(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<uint64_t> read_u64_attribute(const std::string& path) {
  auto text = read_attribute(path);
  if (!text || text->empty() || text->size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<DevNumber> parse_dev_number(const std::string& text) {
  unsigned a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &a, &b, &tail) != 2) return std::nullopt;
  return DevNumber{a, b};
}

Result<std::vector<BlockDisk>> scan_block_disks(const PlatformRoots& roots) {
  std::string cls = roots.sys + "/class/block";
  DIR* d = ::opendir(cls.c_str());
  if (!d) return fail_errno(errno, "cannot list " + cls);
  ::closedir(d);
  std::vector<BlockDisk> disks;
  for (const auto& name : list_dir(cls)) {
    if (auto disk = build_disk(roots, name)) disks.push_back(std::move(*disk));
  }
  std::sort(disks.begin(), disks.end(),
            [](const BlockDisk& a, const BlockDisk& b) { return a.diskseq < b.diskseq; });
  return disks;
}

std::optional<BlockDisk> read_block_disk(const PlatformRoots& roots, const std::string& name) {
  return build_disk(roots, name);
}

uint16_t bus_type_for_sys_dir(const PlatformRoots& roots, const std::string& sys_dir) {
  auto word_digits = [](const std::string& b, std::string_view word) {
    if (b.size() <= word.size() || b.compare(0, word.size(), word) != 0) return false;
    for (size_t i = word.size(); i < b.size(); ++i)
      if (b[i] < '0' || b[i] > '9') return false;
    return true;
  };
  // USB first: a USB disk also sits below a SCSI host.
  bool scsi = false, sas = false;
  for (std::string p = sys_dir; p.size() > roots.sys.size() && p != "/"; p = sysfs::parent_dir(p)) {
    if (sysfs::path_exists(p + "/idVendor") && sysfs::path_exists(p + "/idProduct")) return win::bus::Usb;
    std::string b = sysfs::base_name(p);
    if (b.rfind("nvme", 0) == 0) return win::bus::Nvme;
    if (word_digits(b, "ata")) return win::bus::Sata;
    // A virtual machine's paravirtual disks (virtio-blk, Xen's vbd) are reported
    // on an internal SCSI bus, as the guest's disk facilities show them.
    if (b.rfind("virtio", 0) == 0 || b.rfind("vbd-", 0) == 0) return win::bus::Scsi;
    if (b.rfind("mmc", 0) == 0) return win::bus::Sd;
    if (b.rfind("end_device-", 0) == 0 || b.rfind("sas_", 0) == 0) sas = true;
    if (word_digits(b, "host")) scsi = true;
  }
  if (sas) return win::bus::Sas;
  if (scsi) return win::bus::Scsi;
  return 0;
}

Result<std::vector<MountEntry>> read_mounts(const PlatformRoots& roots) {
  auto text = read_small_file(roots.proc + "/self/mountinfo");
  if (!text) return fail_errno(errno ? errno : ENOENT, "cannot read mount table");
  std::vector<MountEntry> mounts;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point ...
    char devbuf[64], rootbuf[4096], mpbuf[4096];
    int id = 0, parent = 0;
    if (std::sscanf(line.c_str(), "%d %d %63s %4095s %4095s", &id, &parent, devbuf, rootbuf, mpbuf) != 5)
      continue;
    auto dev = parse_dev_number(devbuf);
    if (!dev || dev->major == 0) continue;
    mounts.push_back(MountEntry{*dev, unescape_octal(mpbuf)});
  }
  return mounts;
}

Result<std::vector<std::string>> read_swaps(const PlatformRoots& roots) {
  auto text = read_small_file(roots.proc + "/swaps");
  if (!text) return fail_errno(errno ? errno : ENOENT, "cannot read swap table");
  std::vector<std::string> names;
  size_t pos = text->find('\n');
  if (pos == std::string::npos) return names;
  ++pos;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    char name[4096];
    if (std::sscanf(line.c_str(), "%4095s", name) == 1) names.push_back(unescape_octal(name));
  }
  return names;
}

std::string volume_name_for(DevNumber dev) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\\\\?\\Volume{%08X-%04X-%04X-0000-000000000000}\\", dev.major,
                (dev.minor >> 16) & 0xFFFF, dev.minor & 0xFFFF);
  return buf;
}

}  // namespace morva::platform
