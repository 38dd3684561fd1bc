/*
 * Opens a whole disk and keeps checking that the open descriptor still names the disk that was
 * asked for. Opening compares the inventory record with what the kernel reports for the path,
 * opens the device, and then repeats the comparison through the descriptor. The identity text,
 * capacity and sector size stored at that point are the reference for later revalidation, which
 * runs before each read. The handle owns the descriptor and, for a destination, the lock.
 */
#include "helper/helper_raw_disk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include "helper/helper_kernel_identity.hpp"
#include "helper/helper_lsblk_records.hpp"
#include "helper/helper_sysfs.hpp"

namespace morva::helper {
namespace {

Error held_changed() {
  return Error(ErrorKind::InvalidData, "held disk identity, geometry, or exclusive-use state changed");
}

// Works from the descriptor, not the path: fstat gives the device number, which leads to the sysfs
// directory and the current serial and model. A path that now names another device therefore does
// not mislead the comparison. Metadata that cannot be read is an error, not a match.
Status held_device_revalidate(int fd, const std::string& held, uint64_t capacity, uint32_t sector,
                              bool exclusive, bool write, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISBLK(st.st_mode)) return fail(ErrorKind::InvalidData, "held device handle changed type");
  auto dir = MORVA_TRY(sysfs_block_dir(st.st_rdev));
  auto sys = MORVA_TRY(sysfs_disk_identity_read(dir));
  auto geometry = MORVA_TRY(block_device_geometry_read(fd));
  bool unchanged = held_identity_text(sys.device_number, sys.stable_serial, sys.model) == held &&
                   geometry.size_bytes == capacity && geometry.logical_sector_bytes == sector;
  if (exclusive || write) {
    bool busy = MORVA_TRY(disk_busy_check(sys.device_number, dir, path));
    if (busy) unchanged = false;
  }
  if (!unchanged) return fail(held_changed());
  return {};
}

}  // namespace

// A missing model and an empty one give the same text: device 8:0 with serial ABC and no model
// becomes "linux:8:0:ABC:". The text is compared as a whole, so a change in any part shows.
std::string held_identity_text(const std::string& device_number, const std::string& serial,
                               const std::optional<std::string>& model) {
  return "linux:" + device_number + ":" + serial + ":" + model.value_or("");
}

// Collects the device numbers of the disk and its partitions, then looks for them among mounts and
// swaps. The first hit answers true. Metadata that cannot be read or parsed is an error, so it is
// not taken for an idle disk.
Result<bool> disk_busy_check(const std::string& device_number, const std::string& sysfs_dir,
                             const std::string& device_path) {
  // Devices stacked on the whole disk, such as device-mapper or md volumes, appear as entries
  // here; one is enough.
  auto holders = MORVA_TRY(list_dir(sysfs_dir + "/holders"));
  if (!holders.empty()) return true;
  std::set<std::string> numbers{device_number};
  auto entries = MORVA_TRY(list_dir(sysfs_dir));
  for (const auto& e : entries) {
    std::string sub = sysfs_dir + "/" + e;
    // Only a partition's directory has a "partition" file, which passes over entries such as
    // "queue". For a disk 8:0 with two partitions the set may end as 8:0, 8:1 and 8:2.
    if (!path_exists_nofollow(sub + "/partition")) continue;
    auto dev = MORVA_TRY(bounded_text_file_read(sub + "/dev", 4096));
    numbers.insert(trim(dev));
  }
  auto mountinfo = MORVA_TRY(kernel_metadata_read("/proc/self/mountinfo"));
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t nl = mountinfo.find('\n', pos);
    std::string_view line(mountinfo.data() + pos,
                          (nl == std::string::npos ? mountinfo.size() : nl) - pos);
    pos = nl == std::string::npos ? mountinfo.size() : nl + 1;
    if (trim(line).empty()) continue;
    auto fields = split_whitespace(line);
    if (fields.size() < 3) return fail(ErrorKind::Other, "malformed mountinfo; refusing disk access");
    // The third field of a mountinfo line is the major:minor number of the mounted filesystem, in
    // the same form as the sysfs "dev" files.
    if (numbers.contains(fields[2])) return true;
    // Filesystems such as btrfs show an anonymous device number in the third
    // field; the mount source names the block device they live on.
    size_t sep = line.find(" - ");
    // The separator ends a variable number of optional fields; after it come the filesystem type
    // and the source. From " - btrfs /dev/sda2 rw" the second word, /dev/sda2, is looked up and
    // its device number compared. A source that cannot be looked up is passed over.
    if (sep != std::string_view::npos) {
      auto tail = split_whitespace(line.substr(sep + 3));
      if (tail.size() >= 2 && tail[1].rfind("/dev/", 0) == 0) {
        if (auto source = mount_path_unescape(tail[1])) {
          struct stat st {};
          if (::stat(source->c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
              numbers.contains(device_number_text(st.st_rdev)))
            return true;
        }
      }
    }
  }
  auto swaps = MORVA_TRY(kernel_metadata_read("/proc/swaps"));
  // The first line of /proc/swaps is a heading. Without a newline the position goes to the end and
  // the loop does not run.
  pos = swaps.find('\n');
  pos = pos == std::string::npos ? swaps.size() : pos + 1;
  while (pos < swaps.size()) {
    size_t nl = swaps.find('\n', pos);
    std::string_view line(swaps.data() + pos, (nl == std::string::npos ? swaps.size() : nl) - pos);
    pos = nl == std::string::npos ? swaps.size() : nl + 1;
    auto fields = split_whitespace(line);
    if (fields.empty()) {
      if (trim(line).empty()) continue;
      return fail(ErrorKind::Other, "malformed swaps metadata; refusing disk access");
    }
    std::string path = mount_path_unescape(fields[0]).value_or(fields[0]);
    struct stat st {};
    // Unlike a mount source, a swap entry that cannot be looked up ends the check with an error.
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, path);
    // A swap file is not a block device and is passed over; the mounts above decide for the disk
    // it lives on.
    if (!S_ISBLK(st.st_mode) || st.st_rdev == 0) continue;
    if (numbers.contains(device_number_text(st.st_rdev))) return true;
  }
  // Anything else that claims the disk (a mount we could not map, an open
  // exclusive user) makes an exclusive open fail with EBUSY.
  int probe = ::open(device_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (probe < 0) {
    if (errno == EBUSY) return true;
  } else {
    ::close(probe);
  }
  return false;
}

RawDisk::~RawDisk() {
  // The body runs before the members are destroyed, so the descriptor is closed while the lock
  // object still exists.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RawDisk>> raw_disk_open(const disk::LocalDisk& record, bool write, bool destination) {
  std::optional<DestinationLock> lock;
  if (!destination) {
    if (write) return fail(ErrorKind::PermissionDenied, "Source access must be read-only");
    MORVA_CHECK(local_disk_source_check(record));
  } else {
    MORVA_CHECK(local_disk_destination_check(record));
    // Taken before the disk is examined and kept in a local until the handle takes it over, so an
    // early return in between destroys it.
    lock = MORVA_TRY(destination_lock_acquire(record.serial.value_or("")));
  }
  bool exclusive = destination;
  auto id = MORVA_TRY(kernel_disk_identity_read(record.path));
  auto dir = MORVA_TRY(sysfs_block_dir(id.rdev));
  if (exclusive) {
    bool busy = MORVA_TRY(disk_busy_check(id.device_number, dir, record.path));
    if (busy)
      return fail(ErrorKind::PermissionDenied,
                  "disk or one of its partitions is mounted or active as swap");
  }
  // A record without a serial is refused. A record without a model accepts what the kernel
  // reports, but a model it does name must be present and equal after trimming.
  if (id.size_bytes != record.size_bytes || record.logical_sector_bytes != id.logical_sector_bytes ||
      !record.serial || *record.serial != id.stable_serial ||
      (record.model && (!id.model || trim(*record.model) != *id.model)))
    return fail(ErrorKind::InvalidData, "disk identity or geometry changed; refresh inventory");
  // O_NOFOLLOW refuses a symbolic link as the last path component, so the record must name the
  // device node itself.
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (exclusive) flags |= O_EXCL;
  int fd = ::open(record.path.c_str(), flags);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM)
      return fail(ErrorKind::PermissionDenied,
                  "block-device access was denied; run as root and close every volume or process "
                  "using this USB disk");
    return fail_errno(errno);
  }
  // The handle takes the descriptor at once, so the early returns below close it through the
  // destructor. The constructor is private, which rules out make_unique.
  auto disk = std::unique_ptr<RawDisk>(new RawDisk());
  disk->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISBLK(st.st_mode))
    return fail(ErrorKind::InvalidData, "opened endpoint is no longer a block device");
  disk->path_ = record.path;
  disk->identity_ = held_identity_text(id.device_number, id.stable_serial, id.model);
  disk->lock_ = std::move(lock);
  disk->capacity_ = record.size_bytes;
  disk->sector_ = *record.logical_sector_bytes;
  disk->write_ = write;
  disk->destination_ = destination;
  // The identity was read by path before the open. This compares it with the device actually
  // opened, in case the path changed its meaning in between.
  MORVA_CHECK(held_device_revalidate(fd, disk->identity_, disk->capacity_, disk->sector_, exclusive,
                                     write, disk->path_));
  return disk;
}

Status RawDisk::revalidate() {
  auto st = held_device_revalidate(fd_, identity_, capacity_, sector_, destination_, write_, path_);
  if (!st)
    return fail(st.error().kind(), "raw disk identity/state revalidation failed for " + path_ + ": " +
                                       st.error().message());
  return {};
}

// The sum is formed in 128 bits and cannot overflow. With a capacity of 4096, End and -512 give
// 3584. For Start the offset is read as unsigned, so -1 becomes a huge position and is refused.
// The capacity itself is a valid target.
Result<uint64_t> RawDisk::seek_to(SeekFrom from, int64_t offset) {
  auto outside = [] { return fail(ErrorKind::InvalidInput, "seek is outside device capacity"); };
  __int128 base = 0;
  if (from == SeekFrom::End) base = capacity_;
  if (from == SeekFrom::Current) {
    off_t cur = ::lseek(fd_, 0, SEEK_CUR);
    if (cur < 0) return fail_errno(errno);
    base = cur;
  }
  __int128 target = from == SeekFrom::Start ? static_cast<__int128>(static_cast<uint64_t>(offset))
                                            : base + offset;
  if (target < 0 || target > static_cast<__int128>(capacity_)) return outside();
  if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return fail_errno(errno);
  return static_cast<uint64_t>(target);
}

// Alignment is not checked here but at the next read.
Status RawDisk::seek(uint64_t offset) {
  if (offset > capacity_) return fail(ErrorKind::InvalidInput, "seek is outside device capacity");
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno);
  return {};
}

Result<size_t> RawDisk::read(std::span<uint8_t> out) {
  MORVA_CHECK(revalidate());
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return fail_errno(errno);
  auto position = static_cast<uint64_t>(pos);
  // Testing the position against the capacity first keeps the subtraction from wrapping. With
  // 512-byte sectors and a capacity of 4096, a read at 3584 may ask for 512 bytes but not 1024.
  if (position % sector_ != 0 || out.size() % sector_ != 0 || position > capacity_ ||
      out.size() > capacity_ - position)
    return fail(ErrorKind::InvalidInput,
                "disk I/O must be sector aligned and remain within device capacity");
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    // The count may be smaller than the buffer, so callers must use it.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    Error e = Error::from_errno(errno);
    return fail(e.kind(), "raw disk read failed for " + path_ + " at byte " + std::to_string(position) +
                              " (" + std::to_string(out.size()) + " bytes requested): " + e.message());
  }
}

}  // namespace morva::helper
