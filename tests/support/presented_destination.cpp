/*
 * Builds a private sysfs root that lists the machine's block devices, turns one loop device in it
 * into a SATA disk, marks that disk offline and returns its entry from the product's own
 * inventory. The order matters: the links must exist before present_disks reads the folder, and
 * the platform roots must be set before the offline store and the inventory are used. The roots
 * are not restored here, so they stay in force in the process after the call.
 */
#include "support/presented_destination.hpp"

#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "support/presented_disks.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

namespace fs = std::filesystem;

std::optional<disk::LocalDisk> presented_destination(const fs::path& dir, const std::string& loop_name,
                                                     const std::string& serial, std::string* why) {
  const fs::path sys = dir / "sys";
  fs::create_directories(sys / "class" / "block");
  fs::create_directories(sys / "dev" / "block");
  // The helper fixture covers /sys/class/block and /sys/dev/block; the
  // machine's own disks and their partitions are still listed under /sys/block.
  auto add = [&](const fs::path& real) {
    std::error_code ec;
    const fs::path target = fs::canonical(real, ec);
    // An entry that no longer resolves, or whose name is already linked, is skipped, because
    // creating the same link twice would throw.
    if (ec || fs::exists(sys / "class" / "block" / real.filename())) return;
    fs::create_symlink(target, sys / "class" / "block" / real.filename());
    std::string dev = read_file(target / "dev");
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    // Links under dev/block are named by device number, such as "7:0", which is the text of the
    // dev file without its newline.
    if (!dev.empty() && !fs::exists(sys / "dev" / "block" / dev))
      fs::create_symlink(target, sys / "dev" / "block" / dev);
  };
  for (const auto& e : fs::directory_iterator("/sys/block")) {
    add(e.path());
    // Partitions are subfolders of their disk here; the "partition" file tells them from folders
    // such as "queue".
    for (const auto& p : fs::directory_iterator(fs::canonical(e.path())))
      if (fs::exists(p.path() / "partition")) add(p.path());
  }
  // The loop device must be among the links added above, else this fails with "no block device".
  if (!present_disks({{loop_name, PresentedBus::Sata, serial, "Local Fixture"}}, why, sys.string()))
    return std::nullopt;
  // Starting from the current roots keeps all settings other than sys and state.
  auto roots = platform::platform_roots();
  roots.sys = sys.string();
  roots.state = (dir / "state").string();
  platform::set_platform_roots(roots);
  if (auto offline = platform::offline_store_set(serial, true); !offline) {
    *why = offline.error().message();
    return std::nullopt;
  }
  auto all = disk::windows_disk_inventory();
  if (!all) {
    *why = all.error().message();
    return std::nullopt;
  }
  // The first disk with this serial wins, so the caller must choose a serial that no other disk of
  // the machine has.
  for (const auto& d : *all)
    if (d.serial == serial) return d;
  *why = "the destination is not in the local inventory";
  return std::nullopt;
}

// Facts the inventory could not establish become neutral values: sector size 0, an empty serial,
// no bus.
transfer::LocalDiskSelection local_disk_selection(const disk::LocalDisk& disk) {
  return transfer::LocalDiskSelection{
      disk.path,  disk.size_bytes,          disk.logical_sector_bytes.value_or(0),
      disk.model, disk.serial.value_or(""), disk.connection ? disk.connection->bus : std::nullopt};
}

}  // namespace morva::test
