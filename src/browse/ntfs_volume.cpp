// The one file that includes the libntfs-3g headers. They test the library's
// own HAVE_* configuration macros, which pkg-config does not provide.
#define HAVE_STDARG_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_TIME_H 1
#define HAVE_ERRNO_H 1
#include <stdarg.h>
#include <sys/stat.h>
#include <time.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
// The library's headers define min and max as macros.
#undef min
#undef max

#include "browse/ntfs_volume.hpp"

#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace morva::browse {

// What the device operations need: the partition window and the first error
// of the partition reader, which is handed back in place of the library's errno.
struct NtfsDevice {
  // Borrowed, not owned: the reader passed to NtfsVolume::mount must stay alive and in place as
  // long as the volume.
  PartitionReader* reader = nullptr;
  std::uint32_t sector_bytes = 512;
  // Set by record_reader_failure and taken out by device_error_or. One left behind would be
  // reported for a later, unrelated failure, which is why hint reads clear it.
  std::optional<Error> reader_error;
  std::string log;
};

namespace {

constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kLogMaxBytes = 8192;

// Every call into the library, device operations included, runs under this lock.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The device whose library call is running (set under the library mutex), for the log handler.
NtfsDevice* g_logging_device = nullptr;

// Appends to the log of the device named by LibraryLock. A message is cut at 511 characters, and
// once the log reaches kLogMaxBytes later lines are dropped, so the earliest messages are the ones
// kept.
int log_capture(const char* function, const char*, int, u32, void*, const char* format, va_list args) {
  if (!g_logging_device) return 0;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string& log = g_logging_device->log;
  if (log.size() < kLogMaxBytes) {
    log += function ? function : "";
    log += ": ";
    log += line;
    if (log.empty() || log.back() != '\n') log += '\n';
    if (log.size() > kLogMaxBytes) log.resize(kLogMaxBytes);
  }
  return 0;
}

// Holds the library mutex and names the device the log belongs to.
class LibraryLock {
 public:
  explicit LibraryLock(NtfsDevice* device) : lock_(library_mutex()) {
    // The handler and levels are global to the library, so they are set once per process, with the
    // mutex held.
    static std::once_flag once;
    std::call_once(once, [] {
      ntfs_log_set_handler(log_capture);
      ntfs_log_set_levels(NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL |
                          NTFS_LOG_LEVEL_WARNING);
    });
    g_logging_device = device;
  }
  // The body runs before lock_ is released, so the pointer is cleared while the mutex is still
  // held and cannot wipe out the next holder's device.
  ~LibraryLock() { g_logging_device = nullptr; }

 private:
  std::lock_guard<std::mutex> lock_;
};

NtfsDevice& device_of(struct ntfs_device* dev) { return *static_cast<NtfsDevice*>(dev->d_private); }

// The first reader error is kept and later ones are dropped until device_error_or takes it; the
// library itself sees just EIO and -1.
s64 record_reader_failure(NtfsDevice& d, Error error) {
  if (!d.reader_error) d.reader_error = std::move(error);
  errno = EIO;
  return -1;
}

// Refuses any mode but read-only, so an attempt to open for writing ends here with EROFS.
int device_open(struct ntfs_device* dev, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}

int device_close(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}

// Positions from 0 to the partition length inclusive are valid, so seeking to the very end works.
// An unknown `whence` gives base -1 and ends in EINVAL like a target out of range.
s64 device_seek(struct ntfs_device* dev, s64 offset, int whence) {
  PartitionReader& r = *device_of(dev).reader;
  std::int64_t base = whence == SEEK_SET ? 0
                      : whence == SEEK_CUR ? static_cast<std::int64_t>(r.cursor)
                      : whence == SEEK_END ? static_cast<std::int64_t>(r.length_bytes)
                                           : -1;
  std::int64_t target = 0;
  if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0 ||
      static_cast<std::uint64_t>(target) > r.length_bytes) {
    errno = EINVAL;
    return -1;
  }
  auto sought = partition_reader_seek(r, static_cast<std::uint64_t>(target));
  if (!sought) return record_reader_failure(device_of(dev), std::move(sought).error());
  return target;
}

s64 device_read(struct ntfs_device* dev, void* buf, s64 count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  auto got = partition_reader_read(*device_of(dev).reader,
                                   std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf),
                                                           static_cast<std::size_t>(count)));
  if (!got) return record_reader_failure(device_of(dev), std::move(got).error());
  return static_cast<s64>(*got);
}

// Made of a seek and a read, so unlike the POSIX call it moves the cursor that SEEK_CUR builds on.
// The library mutex, held throughout, keeps the two steps together.
s64 device_pread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) > device_of(dev).reader->length_bytes) {
    errno = EINVAL;
    return -1;
  }
  auto sought = partition_reader_seek(*device_of(dev).reader, static_cast<std::uint64_t>(offset));
  if (!sought) return record_reader_failure(device_of(dev), std::move(sought).error());
  return device_read(dev, buf, count);
}

s64 device_write(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 device_pwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

int device_sync(struct ntfs_device*) { return 0; }

int device_stat(struct ntfs_device* dev, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFBLK | 0444;
  st->st_size = static_cast<off_t>(device_of(dev).reader->length_bytes);
  st->st_blksize = static_cast<blksize_t>(device_of(dev).sector_bytes);
  return 0;
}

// Answers the two size queries and turns down the rest with ENOTTY, the usual reply to a request a
// device does not know.
int device_ioctl(struct ntfs_device* dev, unsigned long request, void* argp) {
  const NtfsDevice& d = device_of(dev);
  if (request == BLKGETSIZE64) {
    *static_cast<std::uint64_t*>(argp) = d.reader->length_bytes;
    return 0;
  }
  if (request == BLKSSZGET) {
    *static_cast<int*>(argp) = static_cast<int>(d.sector_bytes);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

// Filled by position, so the order must be that of the library's struct.
struct ntfs_device_operations g_device_operations = {
    device_open, device_close, device_seek,  device_read,  device_write,
    device_pread, device_pwrite, device_sync, device_stat, device_ioctl,
};

ntfs_volume* vol_of(void* v) { return static_cast<ntfs_volume*>(v); }

// UTF-16 units as UTF-8; an unpaired surrogate is an error.
Result<std::string> utf16_strict_decode(const ntfschar* name, int length) {
  std::u16string units;
  for (int i = 0; i < length; ++i) units.push_back(static_cast<char16_t>(le16_to_cpu(name[i])));
  // Strict, where partition names are decoded lossily: a replaced unit would give a name that no
  // longer matches the one on the volume, and two names could become the same.
  auto text = utf8_from_utf16(units);
  if (!text) return fail(ErrorKind::InvalidData, "NTFS file name has an unpaired surrogate");
  return std::move(*text);
}

// One index entry as ntfs_readdir hands it over.
struct IndexEntry {
  std::string name;
  std::uint64_t reference = 0;
  unsigned dt_type = 0;
};

// What one ntfs_readdir pass collects: every non-alias entry up to `keep`,
// or the entry named `wanted` (an exact match stops the pass; a match with
// ASCII letters folded is kept while the pass looks on for an exact one),
// counting every index entry examined.
struct IndexScan {
  std::string_view wanted;  // empty: collect everything
  std::size_t keep = 0;
  std::size_t examined = 0;
  std::size_t examined_limit = 0;  // 0: no limit
  bool over_limit = false;
  bool over_keep = false;
  std::optional<Error> decode_error;
  std::vector<IndexEntry> entries;
  std::vector<std::string> dot_entries;  // index entries named "." or ".."
};

bool dot_name(const ntfschar* name, int name_len) {
  return (name_len == 1 && le16_to_cpu(name[0]) == '.') ||
         (name_len == 2 && le16_to_cpu(name[0]) == '.' && le16_to_cpu(name[1]) == '.');
}

// Called by ntfs_readdir for each entry; 0 goes on, 1 stops the pass. Why it stopped is left in
// `scan`, where the callers look for it.
int index_scan_fill(void* context, const ntfschar* name, const int name_len, const int name_type, const s64 pos,
                    const MFT_REF mref, const unsigned dt_type) {
  auto& scan = *static_cast<IndexScan*>(context);
  // The library makes up "." and ".." at positions 0 and 1; they are no index entries.
  const bool dot = dot_name(name, name_len);
  if (dot && pos < 2) return 0;
  // Counted before the filters below, so aliases and metadata files use up the limit too; it
  // bounds the work, not the results.
  ++scan.examined;
  if (scan.examined_limit && scan.examined > scan.examined_limit) {
    scan.over_limit = true;
    return 1;
  }
  // The 8.3 alias refers to the same record as the long name, so taking it would list the file
  // twice. It also means that a path written with the alias is not found.
  if (name_type == FILE_NAME_DOS) return 0;
  // The volume's own metadata files ($MFT to $Extend) are not part of its tree.
  if (MREF(mref) < FILE_first_user) return 0;
  // Decoding comes before the comparison, so an undecodable name ends a lookup too, even when
  // another name is wanted.
  auto decoded = utf16_strict_decode(name, name_len);
  if (!decoded) {
    scan.decode_error = std::move(decoded).error();
    return 1;
  }
  if (!scan.wanted.empty()) {
    if (!ascii_iequals(*decoded, scan.wanted)) return 0;
    if (*decoded == scan.wanted) {
      // Replaces a folded match found earlier: looking for "readme" where "README" comes first
      // keeps that one, then ends with the exact "readme".
      scan.entries.assign(1, {std::move(*decoded), mref, dt_type});
      return 1;
    }
    if (scan.entries.empty()) scan.entries.push_back({std::move(*decoded), mref, dt_type});
    return 0;
  }
  if (dot) {
    scan.dot_entries.push_back(std::move(*decoded));
    return 0;
  }
  if (scan.entries.size() >= scan.keep) {
    scan.over_keep = true;
    return 1;
  }
  scan.entries.push_back({std::move(*decoded), mref, dt_type});
  return 0;
}

// About where a file's data lies: its first cluster, or for data kept in its
// record the record's place in an unfragmented MFT.
std::uint64_t data_position(ntfs_volume* vol, ntfs_inode* ni, ntfs_attr* na) {
  if (NAttrNonResident(na)) {
    // A negative LCN means that the first cluster has no place on the volume, as in a hole; the
    // record's place is used then as well.
    const LCN lcn = ntfs_attr_vcn_to_lcn(na, 0);
    if (lcn >= 0) return static_cast<std::uint64_t>(lcn) * vol->cluster_size;
  }
  // With the MFT at cluster 4, clusters of 4096 bytes and records of 1024, record 40 gives 16384 +
  // 40960 = 57344.
  return static_cast<std::uint64_t>(vol->mft_lcn) * vol->cluster_size + ni->mft_no * vol->mft_record_size;
}

// Where the index blocks of the folder `ni` lie (its first runs), or nothing
// for a folder whose index fits in its record.
void index_block_ranges(ntfs_volume* vol, ntfs_inode* ni, std::vector<StreamRange>& out) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
  if (!na) return;
  if (ntfs_attr_map_whole_runlist(na) == 0) {
    std::size_t runs = 0;
    for (const runlist_element* rl = na->rl; rl && rl->length > 0 && runs < kSubfolderRunsMax; ++rl) {
      // Holes have a negative LCN and nothing to read; they do not count against
      // kSubfolderRunsMax.
      if (rl->lcn < 0) continue;
      const auto cluster = static_cast<std::uint64_t>(vol->cluster_size);
      out.push_back({static_cast<std::uint64_t>(rl->lcn) * cluster,
                     std::min(static_cast<std::uint64_t>(rl->length) * cluster, kSubfolderRunBytesMax)});
      ++runs;
    }
  }
  ntfs_attr_close(na);
}

}  // namespace

// Fails on every path, which is why callers can put it inside MORVA_CHECK after a null pointer and
// use the pointer on the next line. A stored reader error wins over `fallback`, because the
// library has reduced it to EIO, and it is cleared as it is taken.
Status NtfsVolume::device_error_or(Error fallback) {
  if (device_->reader_error) {
    Error e = std::move(*device_->reader_error);
    device_->reader_error.reset();
    return fail(std::move(e));
  }
  return fail(std::move(fallback));
}

namespace {

Error library_error(const char* what) {
  // Read first, before the string work can change errno. Callers must likewise build this error
  // straight after the call that failed.
  const int code = errno;
  return Error(ErrorKind::InvalidData, std::string(what) + ": " + std::strerror(code));
}

// One pass over the index of the record `ni` (only when it is a folder) into
// `scan`, then the record closed; the library's error is taken before the close.
struct FolderPass {
  bool folder = false;
  int rc = 0;
  Error read_error;
};
// Takes over `ni` and closes it, so the caller must not touch it afterwards. For a record that is
// no folder the index is not read and rc stays 0; read_error has a meaning only when rc is not 0.
FolderPass folder_index_pass(ntfs_inode* ni, IndexScan& scan) {
  const bool folder = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
  int rc = 0;
  if (folder) {
    s64 pos = 0;
    rc = ntfs_readdir(ni, &pos, &scan, index_scan_fill);
  }
  Error read_error = library_error("NTFS folder index cannot be read");
  ntfs_inode_close(ni);
  return {folder, rc, std::move(read_error)};
}

// The last line the library logged, cut to 240 bytes at a character boundary.
std::string last_log_line(const std::string& log) {
  // Trailing newlines go first, or the search below would find the one that ends the text and
  // return an empty line.
  std::string_view text(log);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  std::string line(start == std::string_view::npos ? text : text.substr(start + 1));
  if (line.size() > 240) {
    std::size_t cut = 240;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// The library allocates what the boot sector's geometry asks for (a record
// size byte of 0xE1 asks for 2 GiB), so the geometry is bounded first: sectors
// of 256 to 4096 bytes, clusters up to 2 MiB, file and index records of 256
// bytes to 64 KiB.
bool boot_geometry_sound(std::span<const std::uint8_t> boot) {
  auto power_of_two = [](std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
  const std::uint64_t sector = boot[11] | (boot[12] << 8);
  if (sector < 256 || sector > 4096 || !power_of_two(sector)) return false;
  const std::uint8_t spc = boot[13];
  std::uint64_t cluster = 0;
  // Up to 128 the byte is the sector count itself; above that it is a negated exponent: 0xF4 is
  // 256 - 12, so sectors of 512 bytes shift by 12 to 2 MiB. `shift` is bounded before it is
  // applied, since shifting by 64 or more is undefined.
  if (spc <= 128) {
    if (!power_of_two(spc)) return false;
    cluster = sector * spc;
  } else {
    const unsigned shift = 256u - spc;
    if (shift > 21) return false;
    cluster = sector << shift;
  }
  if (cluster > (std::uint64_t{2} << 20)) return false;
  // Bytes 64 and 68 give the file and index record sizes. A positive value counts clusters;
  // otherwise the size is 2 to the negated value: 0xF6 is -10, so 1024 bytes, while 0xE1 is -31
  // and is refused. Zero gives shift 0 and is refused as well.
  for (const std::size_t at : {std::size_t{64}, std::size_t{68}}) {
    const auto value = static_cast<std::int8_t>(boot[at]);
    std::uint64_t bytes = 0;
    if (value > 0) {
      bytes = static_cast<std::uint64_t>(value) * cluster;
    } else {
      const int shift = -static_cast<int>(value);
      if (shift < 8 || shift > 16) return false;
      bytes = std::uint64_t{1} << shift;
    }
    if (bytes < 256 || bytes > 65536) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<NtfsVolume>> NtfsVolume::mount(PartitionReader& reader, std::uint32_t sector_bytes) {
  std::uint8_t boot[512];
  if (reader.length_bytes < sizeof boot) return fail(ErrorKind::InvalidData, "NTFS boot sector is truncated");
  MORVA_CHECK(partition_reader_read_at(reader, 0, boot));
  if (!boot_geometry_sound(boot)) return fail(ErrorKind::InvalidData, "NTFS boot sector geometry is out of bounds");
  std::unique_ptr<NtfsVolume> v(new NtfsVolume());
  // On the heap, so the address the library keeps in d_private stays the same for the volume's
  // life.
  v->device_ = std::make_unique<NtfsDevice>();
  v->device_->reader = &reader;
  v->device_->sector_bytes = sector_bytes;
  // Declared after `v`, so on an error return the mutex is released before the volume is
  // destroyed, whose destructor may take the same mutex.
  LibraryLock lock(v->device_.get());
  struct ntfs_device* dev = ntfs_device_alloc("morva-partition", 0, &g_device_operations, v->device_.get());
  if (!dev) return fail(library_error("NTFS device cannot be made"));
  ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
  if (!vol) {
    Error e = library_error("NTFS volume cannot be mounted");
    const std::string why = last_log_line(v->device_->log);
    if (!why.empty()) e = Error(ErrorKind::InvalidData, e.message() + " (" + why + ")");
    // A failed ntfs_device_mount leaves the device with its caller, so it is closed if it was
    // opened and then freed; after a successful one ntfs_umount does both.
    if (NDevOpen(dev)) device_close(dev);
    ntfs_device_free(dev);
    MORVA_CHECK(v->device_error_or(std::move(e)));
  }
  v->volume_ = vol;
  return v;
}

NtfsVolume::~NtfsVolume() {
  if (!volume_) return;
  // Unmounting calls back into the device operations, so it needs the lock and device_, which is
  // destroyed only after this body.
  LibraryLock lock(device_.get());
  ntfs_umount(vol_of(volume_), FALSE);
}

bool NtfsVolume::dirty() const { return (vol_of(volume_)->flags & VOLUME_IS_DIRTY) != 0; }

std::string NtfsVolume::log() const {
  // A plain lock instead of LibraryLock, as no library call follows that would need a log target.
  // The copy is complete before the mutex is released.
  std::lock_guard<std::mutex> lock(library_mutex());
  return device_->log;
}

// Callers hold the library lock.
Result<std::uint64_t> NtfsVolume::walk(std::string_view path, WalkMiss miss) {
  // The mutex is not recursive, so locking again here would deadlock. For "a/b" the root is
  // searched for "a" and that record for "b"; the last component is not opened, so the result may
  // be a file. An empty path gives the root.
  std::uint64_t current = root_reference();
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    ntfs_inode* ni = ntfs_inode_open(vol_of(volume_), current);
    if (!ni) {
      MORVA_CHECK(device_error_or(library_error("NTFS file record cannot be read")));
    }
    IndexScan scan;
    scan.wanted = part;
    scan.examined_limit = kNtfsWalkEntriesMax;
    const FolderPass pass = folder_index_pass(ni, scan);
    if (!pass.folder) return fail(ErrorKind::NotADirectory, "path is not a directory");
    // The reasons recorded in `scan` are looked at before rc, so a pass stopped on purpose is not
    // reported as a read error.
    if (scan.decode_error) return fail(std::move(*scan.decode_error));
    if (scan.over_limit) return fail(ErrorKind::InvalidData, "directory traversal exceeds entry limit");
    if (pass.rc != 0 && scan.entries.empty()) MORVA_CHECK(device_error_or(pass.read_error));
    if (scan.entries.empty()) return fail(miss.kind, miss.message);
    current = scan.entries.front().reference;
  }
  return current;
}

// Best effort: a failure yields fewer places or none, not an error. reader_error is therefore
// cleared at the end, or the next failing call would report it as its own.
std::vector<StreamRange> NtfsVolume::subfolder_places(std::uint64_t reference) {
  LibraryLock lock(device_.get());
  std::vector<StreamRange> out;
  ntfs_inode* ni = ntfs_inode_open(vol_of(volume_), reference);
  if (ni) {
    IndexScan scan;
    scan.keep = kNtfsListEntriesMax;
    const FolderPass pass = folder_index_pass(ni, scan);
    if (pass.folder && pass.rc == 0 && !scan.decode_error && !scan.over_keep)
      for (const IndexEntry& e : scan.entries) {
        if (e.dt_type != NTFS_DT_DIR) continue;
        ntfs_inode* child = ntfs_inode_open(vol_of(volume_), e.reference);
        if (!child) break;
        index_block_ranges(vol_of(volume_), child, out);
        ntfs_inode_close(child);
      }
  }
  device_->reader_error.reset();
  return out;
}

std::vector<StreamRange> NtfsVolume::mft_ranges(std::uint64_t max_bytes) {
  LibraryLock lock(device_.get());
  std::vector<StreamRange> out;
  const ntfs_volume* vol = vol_of(volume_);
  const ntfs_attr* mft = vol->mft_na;
  if (!mft || !NAttrNonResident(mft) || mft->initialized_size <= 0) return out;
  // `left` bounds the total, not each run: with 300 KiB allowed and two runs of 256 KiB the ranges
  // are 256 KiB and 44 KiB.
  std::uint64_t left = std::min(max_bytes, static_cast<std::uint64_t>(mft->initialized_size));
  const auto cluster = static_cast<std::uint64_t>(vol->cluster_size);
  for (const runlist_element* rl = mft->rl; rl && rl->length > 0 && left > 0; ++rl) {
    if (rl->lcn < 0) continue;
    const std::uint64_t bytes = std::min(static_cast<std::uint64_t>(rl->length) * cluster, left);
    out.push_back({static_cast<std::uint64_t>(rl->lcn) * cluster, bytes});
    left -= bytes;
  }
  return out;
}

std::uint64_t NtfsVolume::root_reference() { return FILE_root; }

// Does not check that the last component is a folder; folder_list does so when it opens the
// reference.
Result<std::uint64_t> NtfsVolume::folder_find(std::string_view path) {
  LibraryLock lock(device_.get());
  return walk(path, {ErrorKind::NotFound, "directory not found"});
}

// Works in two stages: the index pass gathers names and references, then each child is opened for
// its kind, size and position. A child that cannot be opened fails the whole listing.
Result<FolderEntries> NtfsVolume::folder_list(std::uint64_t reference) {
  LibraryLock lock(device_.get());
  ntfs_inode* ni = ntfs_inode_open(vol_of(volume_), reference);
  if (!ni) MORVA_CHECK(device_error_or(library_error("NTFS file record cannot be read")));
  IndexScan scan;
  scan.keep = kNtfsListEntriesMax;
  const FolderPass pass = folder_index_pass(ni, scan);
  if (!pass.folder) return fail(ErrorKind::NotADirectory, "path is not a directory");
  if (scan.decode_error) return fail(std::move(*scan.decode_error));
  if (scan.over_keep) return fail(ErrorKind::InvalidData, "directory exceeds entry limit");
  if (pass.rc != 0) MORVA_CHECK(device_error_or(pass.read_error));

  FolderEntries out;
  for (std::string& name : scan.dot_entries)
    out.skipped.push_back({std::move(name), "the name cannot be written beside the folder's own . and .."});
  out.entries.reserve(scan.entries.size());
  for (const IndexEntry& e : scan.entries) {
    ntfs_inode* child = ntfs_inode_open(vol_of(volume_), e.reference);
    if (!child) MORVA_CHECK(device_error_or(library_error("NTFS file record cannot be read")));
    VolumeEntry entry;
    entry.entry.name = e.name;
    entry.reference = e.reference;
    // Tested before the folder case, so a junction, which is a directory too, becomes Other and
    // adds no subfolder reads.
    if (child->flags & FILE_ATTR_REPARSE_POINT) {
      entry.entry.kind = EntryKind::Other;
    } else if (e.dt_type == NTFS_DT_DIR) {
      entry.entry.kind = EntryKind::Folder;
      // Only a hint: a place that cannot be read is left to the folder's own listing.
      index_block_ranges(vol_of(volume_), child, out.subfolder_reads);
      // Keeps a failed hint from tripping the reader_error check after the child is closed.
      device_->reader_error.reset();
    } else {
      entry.entry.kind = EntryKind::File;
      std::uint64_t size = 0;
      if (ntfs_attr* na = ntfs_attr_open(child, AT_DATA, AT_UNNAMED, 0)) {
        size = static_cast<std::uint64_t>(na->data_size);
        entry.data_position = data_position(vol_of(volume_), child, na);
        ntfs_attr_close(na);
      }
      entry.entry.size_bytes = size;
    }
    ntfs_inode_close(child);
    // ntfs_attr_open gives null both for a missing stream and for a failed read; this check tells
    // them apart, so a reader failure is not listed as an empty file.
    if (device_->reader_error) MORVA_CHECK(device_error_or(Error(ErrorKind::InvalidData, "NTFS read failed")));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

Result<std::unique_ptr<NtfsFile>> NtfsVolume::file_open(std::uint64_t reference) {
  LibraryLock lock(device_.get());
  ntfs_inode* ni = ntfs_inode_open(vol_of(volume_), reference);
  if (!ni) MORVA_CHECK(device_error_or(library_error("NTFS file record cannot be read")));
  if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
    ntfs_inode_close(ni);
    return fail(ErrorKind::IsADirectory, "image path is a directory");
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) {
    ntfs_inode_close(ni);
    MORVA_CHECK(device_error_or(Error(ErrorKind::InvalidData, "NTFS file has no unnamed data stream")));
  }
  // The attribute belongs to the inode, so both stay open in the NtfsFile. It also points back to
  // this volume and must be destroyed before it.
  std::unique_ptr<NtfsFile> file(new NtfsFile());
  file->volume_ = this;
  file->inode_ = ni;
  file->attribute_ = na;
  file->size_ = static_cast<std::uint64_t>(std::max<s64>(na->data_size, 0));
  return file;
}

NtfsFile::~NtfsFile() {
  LibraryLock lock(volume_->device_.get());
  // Attribute before inode, the reverse of file_open, because an open attribute still refers to
  // its inode.
  if (attribute_) ntfs_attr_close(static_cast<ntfs_attr*>(attribute_));
  if (inode_) ntfs_inode_close(static_cast<ntfs_inode*>(inode_));
}

// May return less than asked for: with 100000 bytes of data, position 65536 and a larger buffer, n
// is 34464. The mutex is taken anew for each piece, so a long copy lets other library calls in
// between.
Result<std::size_t> NtfsFile::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= size_) return std::size_t{0};
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::uint64_t{buffer.size()}, std::uint64_t{kReadPiece}, size_ - position_}));
  LibraryLock lock(volume_->device_.get());
  const s64 got = ntfs_attr_pread(static_cast<ntfs_attr*>(attribute_), static_cast<s64>(position_), static_cast<s64>(n),
                                  buffer.data());
  // position_ is below size_ here, so 0 bytes means data that ends early and not the regular end
  // of the file.
  if (got <= 0) {
    MORVA_CHECK(volume_->device_error_or(got == 0 ? Error(ErrorKind::UnexpectedEof, "NTFS file data ends early")
                                                  : library_error("NTFS file data cannot be read")));
  }
  position_ += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

}  // namespace morva::browse
