// Linux backend of the WMI-shaped storage facility (see storage_wmi.hpp).
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "platform/linux_block_devices.hpp"
#include "platform/offline_store.hpp"
#include "platform/storage_wmi.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::platform {
namespace {

constexpr const char* kStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";
constexpr const char* kCimNamespace = "ROOT\\CIMV2";
constexpr const char* kDiskQuery =
    "SELECT Number,FriendlyName,SerialNumber,BusType,Size,LogicalSectorSize,IsBoot,IsSystem,IsOffline,Path "
    "FROM MSFT_Disk";
constexpr const char* kPartitionQuery = "SELECT DiskNumber,AccessPaths FROM MSFT_Partition";
constexpr const char* kPageFileQuery = "SELECT Name FROM Win32_PageFileUsage";

WmiValue text(const std::string& s) { return WmiValue{s}; }
WmiValue unsigned_value(uint64_t v) { return WmiValue{v}; }
WmiValue boolean(bool b) { return WmiValue{b}; }

class ListEnumerator : public WmiEnumerator {
 public:
  explicit ListEnumerator(std::vector<WmiObject> objects) {
    for (auto& o : objects) objects_.push_back(std::make_shared<const WmiObject>(std::move(o)));
  }
  WmiNext next(std::chrono::milliseconds) override {
    if (objects_.empty()) return WmiNext{win::WBEM_S_FALSE, false, nullptr};
    auto o = objects_.front();
    objects_.pop_front();
    return WmiNext{win::S_OK, true, std::move(o)};
  }

 private:
  std::deque<std::shared_ptr<const WmiObject>> objects_;
};

bool is_system_mount(const std::string& mp) {
  return mp == "/" || mp == "/boot" || mp == "/boot/efi" || mp == "/usr";
}

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

struct Machine {
  std::vector<BlockDisk> disks;
  std::vector<MountEntry> mounts;
  std::vector<std::string> swaps;
};

Result<Machine> read_machine(const PlatformRoots& roots) {
  Machine m;
  m.disks = MORVA_TRY(scan_block_disks(roots));
  m.mounts = MORVA_TRY(read_mounts(roots));
  m.swaps = MORVA_TRY(read_swaps(roots));
  return m;
}

// Swap devices by number and swap files by canonical path.
struct SwapFacts {
  std::vector<DevNumber> devices;
  std::vector<std::string> files;
};

bool listed_volume(const Machine& m, DevNumber dev) {
  for (const auto& d : m.disks) {
    if (d.dev == dev) return true;
    for (const auto& p : d.partitions)
      if (p.dev == dev) return true;
  }
  return false;
}

// Where a swap device's data lives: a volume of a listed disk; the backing
// file of a loop device; the devices under a mapped device; nothing for a
// memory-only device (zram). Anything else stays an unplaceable name, which
// leaves the page files unlocated and so protects every disk.
void place_swap_device(const Machine& m, const PlatformRoots& roots, DevNumber dev, SwapFacts& f, int depth) {
  if (listed_volume(m, dev)) {
    f.devices.push_back(dev);
    return;
  }
  std::string node = roots.sys + "/dev/block/" + std::to_string(dev.major) + ":" + std::to_string(dev.minor);
  auto resolved = canonical(node);
  if (resolved && depth < 8) {
    if (auto backing = read_attribute(*resolved + "/loop/backing_file")) {
      f.files.push_back(canonical(*backing).value_or(*backing));
      return;
    }
    std::string base = resolved->substr(resolved->rfind('/') + 1);
    if (base.rfind("zram", 0) == 0) return;
    bool any = false;
    if (auto* dir = ::opendir((*resolved + "/slaves").c_str())) {
      while (auto* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.') continue;
        if (auto sd = read_attribute(*resolved + "/slaves/" + n + "/dev")) {
          if (auto sdev = parse_dev_number(*sd)) {
            place_swap_device(m, roots, *sdev, f, depth + 1);
            any = true;
          }
        }
      }
      ::closedir(dir);
    }
    if (any) return;
  }
  f.files.push_back(volume_name_for(dev) + "swap");
}

SwapFacts classify_swaps(const Machine& m, const PlatformRoots& roots) {
  SwapFacts f;
  for (const auto& name : m.swaps) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
      // A swap area that cannot be examined stays a file name, so it is
      // matched by path (and left unlocated when nothing matches).
      f.files.push_back(name);
      continue;
    }
    if (S_ISBLK(st.st_mode))
      place_swap_device(m, roots, DevNumber{major(st.st_rdev), minor(st.st_rdev)}, f, 0);
    else
      f.files.push_back(canonical(name).value_or(name));
  }
  return f;
}

bool contains(const std::vector<DevNumber>& v, DevNumber d) {
  for (auto& x : v)
    if (x == d) return true;
  return false;
}

std::vector<WmiObject> disk_objects(const Machine& m) {
  std::vector<WmiObject> out;
  for (const auto& d : m.disks) {
    if (d.diskseq > UINT32_MAX) continue;
    bool system = false;
    auto on_disk = [&](DevNumber dev) {
      if (dev == d.dev) return true;
      for (auto& p : d.partitions)
        if (p.dev == dev) return true;
      return false;
    };
    for (const auto& mnt : m.mounts)
      if (on_disk(mnt.dev) && is_system_mount(mnt.mount_point)) system = true;
    WmiObject o;
    o["Number"] = unsigned_value(d.diskseq);
    o["FriendlyName"] = d.model ? text(*d.model) : WmiValue{};
    o["SerialNumber"] = d.serial ? text(*d.serial) : WmiValue{};
    o["BusType"] = unsigned_value(d.bus_type);
    o["Size"] = unsigned_value(d.size_bytes);
    o["LogicalSectorSize"] = d.logical_block_bytes ? unsigned_value(d.logical_block_bytes) : WmiValue{};
    o["IsBoot"] = boolean(system);
    o["IsSystem"] = boolean(system);
    o["IsOffline"] = boolean(d.serial && offline_store_is_offline(*d.serial));
    o["Path"] = text(d.node);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<WmiObject> partition_objects(const Machine& m) {
  SwapFacts swaps = classify_swaps(m, platform_roots());
  std::vector<WmiObject> out;
  auto paths_for = [&](DevNumber dev) {
    WmiArray paths;
    for (const auto& mnt : m.mounts)
      if (mnt.dev == dev) paths.push_back(text(mnt.mount_point));
    return paths;
  };
  for (const auto& d : m.disks) {
    if (d.diskseq > UINT32_MAX) continue;
    auto add = [&](DevNumber dev) {
      WmiArray paths = paths_for(dev);
      paths.push_back(text(volume_name_for(dev)));
      WmiObject o;
      o["DiskNumber"] = unsigned_value(d.diskseq);
      o["AccessPaths"] = WmiValue{paths};
      out.push_back(std::move(o));
    };
    if (!paths_for(d.dev).empty() || contains(swaps.devices, d.dev)) add(d.dev);
    for (const auto& p : d.partitions) add(p.dev);
  }
  return out;
}

std::vector<WmiObject> page_file_objects(const Machine& m) {
  SwapFacts swaps = classify_swaps(m, platform_roots());
  std::vector<WmiObject> out;
  for (const auto& dev : swaps.devices) {
    WmiObject o;
    o["Name"] = text(volume_name_for(dev) + "swap");
    out.push_back(std::move(o));
  }
  for (const auto& f : swaps.files) {
    WmiObject o;
    o["Name"] = text(f);
    out.push_back(std::move(o));
  }
  return out;
}

class LinuxService : public WmiService {
 public:
  explicit LinuxService(std::string ns) : ns_(std::move(ns)) {}
  std::expected<std::unique_ptr<WmiEnumerator>, ComFailure> exec_query(const std::string& language,
                                                                       const std::string& query,
                                                                       long) override {
    if (language != "WQL") return std::unexpected(ComFailure{win::WBEM_E_INVALID_QUERY, std::nullopt});
    bool storage = ns_ == kStorageNamespace;
    bool cim = ns_ == kCimNamespace;
    if (!((storage && (query == kDiskQuery || query == kPartitionQuery)) || (cim && query == kPageFileQuery)))
      return std::unexpected(ComFailure{win::WBEM_E_INVALID_QUERY, std::nullopt});
    auto machine = read_machine(platform_roots());
    if (!machine)
      return std::unexpected(ComFailure{win::WBEM_E_FAILED, machine.error().message()});
    std::vector<WmiObject> objects;
    if (query == kDiskQuery)
      objects = disk_objects(*machine);
    else if (query == kPartitionQuery)
      objects = partition_objects(*machine);
    else
      objects = page_file_objects(*machine);
    return std::make_unique<ListEnumerator>(std::move(objects));
  }

 private:
  std::string ns_;
};

class LinuxStorageProvider : public StorageProvider {
 public:
  std::expected<std::unique_ptr<WmiService>, ComFailure> connect(const std::string& ns,
                                                                bool& owns_com_init) override {
    owns_com_init = false;
    if (ns != kStorageNamespace && ns != kCimNamespace)
      return std::unexpected(ComFailure{win::WBEM_E_INVALID_NAMESPACE, std::nullopt});
    return std::make_unique<LinuxService>(ns);
  }

  Result<std::string> executable_path() override {
    std::string link = platform_roots().proc + "/self/exe";
    char buf[PATH_MAX];
    if (!::realpath(link.c_str(), buf)) return fail_errno(errno, "cannot resolve the running executable");
    return std::string(buf);
  }

  DeviceDisk executable_device_disk() override {
    PlatformRoots roots = platform_roots();
    DeviceDisk answer;
    answer.available = true;
    struct stat st;
    if (::stat((roots.proc + "/self/exe").c_str(), &st) != 0) return answer;
    DevNumber dev{major(st.st_dev), minor(st.st_dev)};
    auto disks = scan_block_disks(roots);
    if (!disks) return answer;
    for (const auto& d : *disks) {
      bool on = d.dev == dev;
      for (const auto& p : d.partitions) on = on || p.dev == dev;
      if (on && d.diskseq <= UINT32_MAX) answer.disk = static_cast<uint32_t>(d.diskseq);
    }
    return answer;
  }
};

}  // namespace

std::unique_ptr<StorageProvider> linux_storage_provider() { return std::make_unique<LinuxStorageProvider>(); }

std::string hresult_description(uint32_t hr) {
  switch (hr) {
    case win::RPC_E_TIMEOUT: return "This operation returned because the timeout period expired.";
    case win::HRESULT_ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case win::WBEM_E_ACCESS_DENIED:
    case win::E_ACCESSDENIED: return "Access is denied.";
    case win::WBEM_E_FAILED: return "Generic failure";
    case win::WBEM_E_INVALID_NAMESPACE: return "Invalid namespace";
    case win::WBEM_E_INVALID_QUERY: return "Invalid query";
    case win::WBEM_E_INVALID_CLASS: return "Invalid class";
    case 0: return "The operation completed successfully.";
    default: return "Unknown error";
  }
}

}  // namespace morva::platform
