/*
 * Connects libext2fs to an Ext4BlockDevice and builds the file and folder operations on it. The
 * library's block requests pass through a custom io_manager to DeviceWrites, which gathers runs
 * for a writer thread and holds back blocks that were in use when the change began. A writable
 * open first clears the volume's valid-state bit; close() or checkpoint() then commits the held
 * blocks, while discard() or the destructor drops them and restores the saved superblock where it
 * can. A device failure is kept in the Channel, and error_of prefers it to the library's own code.
 */
#include "workspace/ext4_library.hpp"

#include "core/named_thread.hpp"

#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace morva::workspace {

namespace {

// Limits a gathered run, a write of committed blocks and a single extent read. With 4096-byte
// blocks it is 256 blocks.
constexpr std::size_t kRunBytes = 1u << 20;

// Sends gathered runs to the device on a thread of its own
// ("morva-ext4-write"), one at a time, while the library goes on. The next
// run, and every other device call, waits for the one in flight first; its
// error comes back from the call that waited. The thread starts with the
// first run; when it cannot start, runs are written where they are sent.
class RunSender {
 public:
  explicit RunSender(Ext4BlockDevice& device) : device_(device) {}
  // A run already handed over is still written, because serve() looks at stop_ only when nothing
  // is busy. Its error is lost here, so whoever needs it must call wait() first.
  ~RunSender() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  RunSender(const RunSender&) = delete;
  RunSender& operator=(const RunSender&) = delete;

  // Waits for the run in flight, then hands this one over.
  Ext4Status send(std::uint64_t offset, std::vector<std::uint8_t>& bytes) {
    // An error of the previous run is returned before the new bytes are taken, so they stay in the
    // caller's buffer.
    MORVA_EXT4_CHECK(wait());
    // The start is tried once. After a failure thread_ stays unjoinable and each later run takes
    // the direct path below.
    if (!thread_.joinable() && !started_) {
      started_ = true;
      if (auto started = named_thread_start("morva-ext4-write", [this] { serve(); })) thread_ = std::move(*started);
    }
    if (!thread_.joinable()) {
      Ext4Status written = device_.write_at(offset, bytes);
      bytes.clear();
      return written;
    }
    {
      std::lock_guard lock(mutex_);
      offset_ = offset;
      // The caller gets the previous run's buffer in exchange, so two buffers take turns and keep
      // their capacity. The wait above ensures that the thread has finished with it.
      bytes_.swap(bytes);
      busy_ = true;
    }
    changed_.notify_all();
    bytes.clear();
    return {};
  }

  // The result of the run in flight, once it is written.
  Ext4Status wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    // Taking the result resets it, so an error is reported to one caller only and the next wait
    // starts with success.
    return std::exchange(result_, Ext4Status{});
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (!busy_) return;
      // The lock is released for the device write. offset_ and bytes_ do not change meanwhile,
      // because send() waits for busy_ to drop before it touches them.
      lock.unlock();
      Ext4Status written = device_.write_at(offset_, bytes_);
      lock.lock();
      result_ = std::move(written);
      busy_ = false;
      changed_.notify_all();
    }
  }

  Ext4BlockDevice& device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool stop_ = false;
  bool started_ = false;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> bytes_;
  Ext4Status result_;
  std::thread thread_;
};

// What one open sends to its device. Writes that continue each other (or
// rewrite what is gathered) are gathered into one run of up to 1 MiB and sent
// when the run ends (a write elsewhere, an overlapping read, a flush). While a change is staged, a write
// to a block that was in use when the staging began is kept here instead,
// block by block, and reads see the kept blocks over the device's.
class DeviceWrites {
 public:
  explicit DeviceWrites(Ext4BlockDevice& device) : device_(device), sender_(device) {}
  // Frees the bitmap and the kept blocks but does not send a gathered run; runs_written() or
  // commit() must have done that.
  ~DeviceWrites() { staging_end(); }
  DeviceWrites(const DeviceWrites&) = delete;
  DeviceWrites& operator=(const DeviceWrites&) = delete;

  // Begins staging in blocks of `unit` bytes; `in_use` (owned from now on)
  // marks the blocks that may not be written before the change is committed.
  void staging_begin(std::uint32_t unit, std::uint64_t first_block, std::uint64_t blocks, ext2fs_block_bitmap in_use) {
    // Releases the bitmap of an earlier staging, which this object owns.
    staging_end();
    unit_ = unit;
    first_block_ = first_block;
    blocks_ = blocks;
    in_use_ = in_use;
  }
  // The bitmap doubles as the flag: while it is null, writes go to the run without any check.
  bool staging() const { return in_use_ != nullptr; }

  // Blocks that were free when staging began hold nothing the old volume refers to, so they may be
  // written at once. The others are kept, which leaves the volume on the device as it was until
  // commit().
  Ext4Status write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!staging()) return run_write(offset, bytes);
    const std::uint64_t first = offset / unit_;
    // Needs at least one byte, or the subtraction would reach back into the previous block;
    // span_io returns early for empty requests.
    const std::uint64_t last = (offset + bytes.size() - 1) / unit_;
    if (all_free(first, last - first + 1)) return run_write(offset, bytes);
    std::uint64_t at = offset;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::uint64_t block = at / unit_;
      // Cuts the write at block boundaries. With 4096-byte blocks, 6000 bytes at offset 3000
      // become parts of 1096, 4096 and 808 bytes for blocks 0, 1 and 2.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, (block + 1) * unit_ - at));
      const auto part = bytes.subspan(done, n);
      if (free_block(block)) {
        MORVA_EXT4_CHECK(run_write(at, part));
      } else {
        MORVA_EXT4_CHECK(stage(block, at - block * unit_, part));
      }
      done += n;
      at += n;
    }
    return {};
  }

  Ext4Status read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return {};
    // The bytes below come from the device or the kept blocks, never from the gathered run, so a
    // run that overlaps the request is sent first.
    if (!run_.empty() && offset < run_offset_ + run_.size() && run_offset_ < offset + buffer.size())
      MORVA_EXT4_CHECK(run_send());
    if (staged_.empty()) return device_read(offset, buffer);
    const std::uint64_t first = offset / unit_;
    const std::uint64_t last = (offset + buffer.size() - 1) / unit_;
    auto kept = staged_.lower_bound(first);
    if (kept == staged_.end() || kept->first > last) return device_read(offset, buffer);
    // The device's bytes first, in one read (unless every block is kept),
    // then the kept blocks over them.
    if (std::distance(kept, staged_.upper_bound(last)) != static_cast<std::ptrdiff_t>(last - first + 1))
      MORVA_EXT4_CHECK(device_read(offset, buffer));
    for (; kept != staged_.end() && kept->first <= last; ++kept) {
      const std::uint64_t block_start = kept->first * unit_;
      // Copies only the overlap of the kept block and the request. With 4096-byte blocks, a read
      // of 1024 bytes at 5120 takes bytes 1024 to 2047 of kept block 1.
      const std::uint64_t from = std::max(block_start, offset);
      const std::uint64_t to = std::min(block_start + unit_, offset + buffer.size());
      std::memcpy(buffer.data() + (from - offset), kept->second.data() + (from - block_start), to - from);
    }
    return {};
  }

  // The gathered run on its way to the device.
  Ext4Status run_send() {
    if (run_.empty()) return {};
    return sender_.send(run_offset_, run_);
  }

  // Every run written, its error if any.
  Ext4Status runs_written() {
    MORVA_EXT4_CHECK(run_send());
    return sender_.wait();
  }

  // The kept blocks to the device, in runs of contiguous blocks, and the
  // staging ends.
  Ext4Status commit() {
    // New data in formerly free blocks is written before the kept blocks, so the metadata that
    // refers to it does not go out ahead of it.
    MORVA_EXT4_CHECK(runs_written());
    std::vector<std::uint8_t> out;
    std::uint64_t out_block = 0;
    for (auto& [block, bytes] : staged_) {
      // A run ends at a gap or at the size limit. With three blocks gathered from block 10, only
      // block 13 continues it. If a write fails, the blocks stay kept until drop() or the
      // destructor.
      if (!out.empty() && (block != out_block + out.size() / unit_ || out.size() + unit_ > kRunBytes)) {
        MORVA_EXT4_CHECK(device_.write_at(out_block * unit_, out));
        out.clear();
      }
      if (out.empty()) out_block = block;
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (!out.empty()) MORVA_EXT4_CHECK(device_.write_at(out_block * unit_, out));
    staging_end();
    return {};
  }

  // Forgets the kept blocks and the gathered run; the staging ends.
  void drop() {
    // The gathered run is simply forgotten, but one already with the thread cannot be called back;
    // it is waited for and its result ignored.
    run_.clear();
    (void)sender_.wait();
    staging_end();
  }

 private:
  void staging_end() {
    staged_.clear();
    if (in_use_) ext2fs_free_block_bitmap(in_use_);
    in_use_ = nullptr;
  }

  // blocks_ is the volume's block count, so it is the exclusive end and not a length counted from
  // first_block_. A block outside this range never counts as free, so a write to it is kept.
  bool inside(std::uint64_t block) const { return block >= first_block_ && block < blocks_; }
  bool free_block(std::uint64_t block) const {
    return inside(block) && !ext2fs_test_block_bitmap2(in_use_, block);
  }
  bool all_free(std::uint64_t block, std::uint64_t count) const {
    // The subtraction cannot wrap, because inside() has already shown that block is below blocks_.
    if (!inside(block) || count > blocks_ - block) return false;
    if (count == 1) return free_block(block);
    // The library call returns nonzero only when the whole range is clear. A mixed range gives
    // false here, and write() then decides block by block.
    return ext2fs_test_block_bitmap_range2(in_use_, block, static_cast<unsigned int>(count)) != 0;
  }

  // The first write to a block creates its copy, and later ones change that copy. Unless the first
  // write covers the whole block, the rest is filled from the device.
  Ext4Status stage(std::uint64_t block, std::uint64_t within, std::span<const std::uint8_t> part) {
    auto kept = staged_.find(block);
    if (kept == staged_.end()) {
      std::vector<std::uint8_t> base(unit_);
      if (part.size() != unit_) MORVA_EXT4_CHECK(read(block * unit_, base));
      // Added only after the read has succeeded, so a failed read leaves no half-filled block to
      // be committed.
      kept = staged_.emplace(block, std::move(base)).first;
    }
    std::memcpy(kept->second.data() + within, part.data(), part.size());
    return {};
  }

  // A write that starts inside the run or at its end joins it (the library
  // zeroes a block when it allocates it and writes its data next).
  Ext4Status run_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t run_end = run_offset_ + run_.size();
    // A run of 8192 bytes at offset 40960 accepts writes starting from 40960 up to 49152. One of
    // 4096 bytes at 45056 replaces its second half; one at 49152 extends it to 12288 bytes.
    if (!run_.empty() && offset >= run_offset_ && offset <= run_end &&
        offset + bytes.size() - run_offset_ <= kRunBytes) {
      const std::size_t at = static_cast<std::size_t>(offset - run_offset_);
      // The run only grows, so rewriting its beginning does not cut off what follows.
      if (at + bytes.size() > run_.size()) run_.resize(at + bytes.size());
      std::memcpy(run_.data() + at, bytes.data(), bytes.size());
      return {};
    }
    MORVA_EXT4_CHECK(run_send());
    // A write this large gains nothing from gathering. The run before it is waited for, so the two
    // reach the device in the order they were made.
    if (bytes.size() >= kRunBytes) {
      MORVA_EXT4_CHECK(sender_.wait());
      return device_.write_at(offset, bytes);
    }
    run_offset_ = offset;
    run_.assign(bytes.begin(), bytes.end());
    return {};
  }

  Ext4Status device_read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // The run in flight may cover the bytes being read. A read can therefore fail with the error
    // of an earlier write.
    MORVA_EXT4_CHECK(sender_.wait());
    return device_.read_at(offset, buffer);
  }

  Ext4BlockDevice& device_;
  RunSender sender_;
  std::uint64_t run_offset_ = 0;
  std::vector<std::uint8_t> run_;
  std::uint32_t unit_ = 0;
  std::uint64_t first_block_ = 0;
  std::uint64_t blocks_ = 0;
  ext2fs_block_bitmap in_use_ = nullptr;
  std::map<std::uint64_t, std::vector<std::uint8_t>> staged_;
};

}  // namespace

// The state behind one open. `writes` refers to *device, so `device` must stay declared first:
// members are destroyed in reverse order, and the writer thread is joined while the device still
// exists.
struct Ext4Fs::Channel {
  explicit Channel(std::shared_ptr<Ext4BlockDevice> d) : device(std::move(d)), writes(*device) {}
  std::shared_ptr<Ext4BlockDevice> device;
  DeviceWrites writes;
  // Set by keep_device_error and taken out by error_of; it bridges the library, which can pass on
  // only a numeric code.
  std::optional<Ext4Error> device_error;
};

extern io_manager morva_ext4_io_manager;

namespace {

using ChannelTarget = Ext4Fs::Channel;

// The Channel belongs to Ext4Fs. The library's handle only borrows it, and channel_close does not
// free it.
ChannelTarget* target_of(io_channel channel) { return static_cast<ChannelTarget*>(channel->private_data); }

// The library error code a device failure is reported with; the device's own
// error is kept in the target for error_of.
errcode_t keep_device_error(io_channel channel, Ext4Error error, errcode_t code) {
  target_of(channel)->device_error = std::move(error);
  return code;
}

// The library gives a negative count for a length in bytes: -1024 means 1024 bytes, while 2 with a
// block size of 4096 means 8192.
errcode_t span_io(io_channel channel, unsigned long long block, int count, void* data, bool write) {
  const std::uint64_t bytes =
      count < 0 ? static_cast<std::uint64_t>(-static_cast<long long>(count))
                : static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(channel->block_size);
  std::uint64_t offset = 0, end = 0;
  // Block numbers can come from a damaged volume. Without the overflow checks a huge one could
  // wrap round to a low offset and hit unrelated data.
  if (__builtin_mul_overflow(block, static_cast<std::uint64_t>(channel->block_size), &offset) ||
      __builtin_add_overflow(offset, bytes, &end))
    return keep_device_error(channel, ext4_out_of_bounds_error(), write ? EXT2_ET_SHORT_WRITE : EXT2_ET_SHORT_READ);
  if (bytes == 0) return 0;
  DeviceWrites& writes = target_of(channel)->writes;
  Ext4Status done = write ? writes.write(offset, {static_cast<const std::uint8_t*>(data), bytes})
                          : writes.read(offset, {static_cast<std::uint8_t*>(data), bytes});
  if (!done) return keep_device_error(channel, std::move(done.error()), write ? EXT2_ET_SHORT_WRITE : EXT2_ET_SHORT_READ);
  return 0;
}

errcode_t channel_open(const char* name, int, io_channel* out) {
  void* pointer = nullptr;
  // The name is the way ext2fs_open2 passes the target on, so Ext4Fs::open prints the Channel's
  // address into it. It is valid only in this process and while that Channel lives.
  if (std::sscanf(name, "morva-ext4:%p", &pointer) != 1 || !pointer) return EXT2_ET_BAD_DEVICE_NAME;
  auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
  if (!channel) return EXT2_ET_NO_MEMORY;
  channel->name = strdup(name);
  if (!channel->name) {
    std::free(channel);
    return EXT2_ET_NO_MEMORY;
  }
  channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  channel->manager = morva_ext4_io_manager;
  // The library reads the superblock in units of 1024 bytes and sets the volume's real block size
  // afterwards.
  channel->block_size = 1024;
  channel->refcount = 1;
  channel->private_data = pointer;
  *out = channel;
  return 0;
}

// Sends nothing to the device. ext2fs_free closes the channel too, and after a discard that must
// not write anything.
errcode_t channel_close(io_channel channel) {
  if (--channel->refcount > 0) return 0;
  std::free(channel->name);
  std::free(channel);
  return 0;
}

errcode_t channel_set_blksize(io_channel channel, int size) {
  channel->block_size = size;
  return 0;
}

errcode_t channel_read(io_channel channel, unsigned long block, int count, void* data) {
  return span_io(channel, block, count, data, false);
}
errcode_t channel_write(io_channel channel, unsigned long block, int count, const void* data) {
  return span_io(channel, block, count, const_cast<void*>(data), true);
}
errcode_t channel_read64(io_channel channel, unsigned long long block, int count, void* data) {
  return span_io(channel, block, count, data, false);
}
errcode_t channel_write64(io_channel channel, unsigned long long block, int count, const void* data) {
  return span_io(channel, block, count, const_cast<void*>(data), true);
}
errcode_t channel_flush(io_channel channel) {
  // Sends the gathered run but not the kept blocks, so a flush by the library during a change does
  // not commit it. The run goes before the device flush, which would otherwise miss it.
  if (Ext4Status sent = target_of(channel)->writes.runs_written(); !sent)
    return keep_device_error(channel, std::move(sent.error()), EXT2_ET_SHORT_WRITE);
  Ext4Status done = target_of(channel)->device->flush();
  if (!done) return keep_device_error(channel, std::move(done.error()), EXT2_ET_SHORT_WRITE);
  return 0;
}
errcode_t channel_set_option(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct_io_manager manager_struct = [] {
  struct_io_manager m;
  // Callbacks that are not set below stay null, which the library takes as not provided.
  std::memset(&m, 0, sizeof m);
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "morva ext4 device";
  m.open = channel_open;
  m.close = channel_close;
  m.set_blksize = channel_set_blksize;
  m.read_blk = channel_read;
  m.write_blk = channel_write;
  m.flush = channel_flush;
  // Without write_byte the library writes the primary superblock whole, so
  // the valid-state bit this adapter clears on the device is always rewritten.
  m.set_option = channel_set_option;
  m.read_blk64 = channel_read64;
  m.write_blk64 = channel_write64;
  return m;
}();

// 255 bytes is the longest name an ext4 entry can hold. A NUL must be refused because several
// library calls take the name as a C string and would cut it short.
bool name_valid(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// com_err renders library codes only once their table is registered.
const char* library_text(long code) {
  static std::once_flag registered;
  std::call_once(registered, [] { initialize_ext2_error_table(); });
  return error_message(code);
}

Ext4Error library_error(long code, std::string text) { return Ext4Error{std::nullopt, code, std::move(text)}; }

struct ListState {
  std::vector<Ext4DirEntry>* out;
};

int list_entry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* state = static_cast<ListState*>(priv);
  const int len = ext2fs_dirent_name_len(dirent);
  // Names in a folder block have no terminator, so the length comes from the entry. With the flags
  // dir_list passes, `.` and `..` arrive here but unused entries do not.
  state->out->push_back(Ext4DirEntry{std::string(dirent->name, static_cast<std::size_t>(len)), dirent->inode,
                                     static_cast<std::uint8_t>(ext2fs_dirent_file_type(dirent))});
  return 0;
}

struct ReplaceState {
  std::string_view name;
  ext2_ino_t old_ino = 0;
  ext2_ino_t new_ino = 0;
  int found = 0;
};

// Points the existing entry at another inode in place, so the name never disappears. The old inode
// number goes back to rename, which must drop its link. The return value has the block written and
// stops at the first match.
int replace_entry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* state = static_cast<ReplaceState*>(priv);
  const auto len = static_cast<std::size_t>(ext2fs_dirent_name_len(dirent));
  if (dirent->inode == 0 || std::string_view(dirent->name, len) != state->name) return 0;
  state->old_ino = dirent->inode;
  dirent->inode = state->new_ino;
  ++state->found;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

struct DotDotState {
  ext2_ino_t parent = 0;
  bool done = false;
};

int dotdot_entry(ext2_ino_t, int entry, struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
  auto* state = static_cast<DotDotState*>(priv);
  // Returning 0 leaves the entry as it is and continues. `done` lets dotdot_set tell a folder
  // without a `..` entry from a successful change.
  if (entry != DIRENT_DOT_DOT_FILE) return 0;
  dirent->inode = state->parent;
  state->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

std::uint32_t now_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

constexpr std::uint64_t kSuperblockOffset = 1024;
constexpr std::size_t kSuperblockBytes = 1024;
constexpr std::size_t kStateOffset = 58;  // s_state, little-endian 16 bits

// The superblock bytes with the valid-state bit set or cleared and the
// checksum made again.
std::vector<std::uint8_t> superblock_with_valid(ext2_filsys fs, std::vector<std::uint8_t> bytes, bool valid) {
  // Read and written byte by byte as little-endian. A state of 3 becomes 2 when the valid bit is
  // cleared.
  std::uint16_t state = static_cast<std::uint16_t>(bytes[kStateOffset] | (bytes[kStateOffset + 1] << 8));
  state = valid ? static_cast<std::uint16_t>(state | EXT2_VALID_FS) : static_cast<std::uint16_t>(state & ~EXT2_VALID_FS);
  bytes[kStateOffset] = static_cast<std::uint8_t>(state & 0xFF);
  bytes[kStateOffset + 1] = static_cast<std::uint8_t>(state >> 8);
  auto* super = reinterpret_cast<ext2_super_block*>(bytes.data());
  // Made after the state is changed, since on volumes with metadata checksums it covers that
  // field.
  ext2fs_superblock_csum_set(fs, super);
  return bytes;
}

// Gives the block back in the bitmap and the free counts. The inode's map is untouched, so
// inode_release must empty it afterwards.
int release_block(ext2_filsys fs, blk64_t* block, e2_blkcnt_t, blk64_t, int, void*) {
  ext2fs_block_alloc_stats2(fs, *block, -1);
  return 0;
}

}  // namespace

io_manager morva_ext4_io_manager = &manager_struct;

// A kept device error rules this out: a lookup that could not read the folder says nothing about
// whether the name exists.
bool Ext4Error::is_not_found() const { return !io && code == EXT2_ET_FILE_NOT_FOUND; }

Ext4Error ext4_io_error(Error error) { return Ext4Error{std::move(error), 0, {}}; }
Ext4Error ext4_corrupt_error(std::string_view text) { return Ext4Error{std::nullopt, 0, "corrupt: " + std::string(text)}; }
Ext4Error ext4_out_of_bounds_error() {
  return Ext4Error{std::nullopt, 0, "out of bounds: block device access outside the device"};
}

Error ext4_write_error_to_io(const Ext4Error& error) {
  if (error.io) return *error.io;
  return Error(ErrorKind::Other, error.text);
}

Ext4Status Ext4ReadOnlyView::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return device_->read_at(offset, buffer);
}
Ext4Status Ext4ReadOnlyView::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return std::unexpected(ext4_corrupt_error("block device is read-only (no write_at impl)"));
}
std::uint64_t Ext4ReadOnlyView::size() const { return device_->size(); }
// Succeeds because write_at lets nothing through that would need flushing.
Ext4Status Ext4ReadOnlyView::flush() { return {}; }

Ext4Fs::Ext4Fs(struct_ext2_filsys* fs, std::unique_ptr<Channel> channel) : fs_(fs), channel_(std::move(channel)) {}

// A writable open that was not closed is undone, so an early return on an error needs no cleanup.
// Changes stay only if close() is called, or up to the last checkpoint().
Ext4Fs::~Ext4Fs() {
  if (!fs_) return;
  if (writable_) {
    (void)discard();
    return;
  }
  ext2fs_free(fs_);
}

// The library reports a device failure merely as a short read or write, so the kept error is the
// more exact one. Taking it clears it, so that it is not blamed for a later failure.
Ext4Error Ext4Fs::error_of(long code) {
  if (channel_->device_error) {
    Ext4Error kept = std::move(*channel_->device_error);
    channel_->device_error.reset();
    return kept;
  }
  return library_error(code, library_text(code));
}

Ext4Result<std::unique_ptr<Ext4Fs>> Ext4Fs::open(std::shared_ptr<Ext4BlockDevice> device, bool writable) {
  auto channel = std::make_unique<Channel>(std::move(device));
  char name[64];
  std::snprintf(name, sizeof name, "morva-ext4:%p", static_cast<void*>(channel.get()));
  ext2_filsys fs = nullptr;
  const int flags = EXT2_FLAG_64BITS | (writable ? EXT2_FLAG_RW : 0);
  const errcode_t code = ext2fs_open2(name, nullptr, flags, 0, 0, morva_ext4_io_manager, &fs);
  if (code) {
    // There is no Ext4Fs yet, so the choice that error_of makes is repeated here.
    if (channel->device_error) return std::unexpected(std::move(*channel->device_error));
    return std::unexpected(library_error(code, library_text(code)));
  }
  std::unique_ptr<Ext4Fs> out(new Ext4Fs(fs, std::move(channel)));
  if (writable) {
    // Opening does not load the bitmaps. Allocation needs them, and staging_begin copies the block
    // bitmap.
    if (const errcode_t bitmaps = ext2fs_read_bitmaps(fs)) return std::unexpected(out->error_of(bitmaps));
    MORVA_EXT4_CHECK(out->change_begin());
  }
  return out;
}

// The volume is marked as being changed before anything else is written:
// the valid-state bit goes off on the device (and in memory, so that a
// checkpoint keeps it off), and every later write is staged.
Ext4Status Ext4Fs::change_begin() {
  // Keeps the superblock as it was found, so that discard() can write it back.
  restore_superblock_.assign(kSuperblockBytes, 0);
  if (auto read = channel_->device->read_at(kSuperblockOffset, restore_superblock_); !read)
    return std::unexpected(std::move(read.error()));
  valid_at_open_ = (fs_->super->s_state & EXT2_VALID_FS) != 0;
  // Set before the mark is written: if that write or its flush fails, the destructor goes through
  // discard() and puts the saved superblock back.
  writable_ = true;
  if (valid_at_open_) {
    const auto marked = superblock_with_valid(fs_, restore_superblock_, false);
    MORVA_EXT4_CHECK(channel_->device->write_at(kSuperblockOffset, marked));
    MORVA_EXT4_CHECK(channel_->device->flush());
    fs_->super->s_state &= static_cast<__u16>(~EXT2_VALID_FS);
  }
  staging_begin();
  return {};
}

void Ext4Fs::staging_begin() {
  // A snapshot, not the live bitmap: blocks allocated during the change remain free in the copy,
  // so their contents can go to the device at once.
  ext2fs_block_bitmap in_use = nullptr;
  // Without a copy of the bitmap every write is kept until the commit.
  if (ext2fs_copy_bitmap(fs_->block_map, &in_use) != 0) in_use = nullptr;
  if (!in_use) {
    ext2fs_allocate_block_bitmap(fs_, "morva staged", &in_use);
    if (in_use) ext2fs_mark_block_bitmap_range2(in_use, fs_->super->s_first_data_block,
                                                ext2fs_blocks_count(fs_->super) - fs_->super->s_first_data_block);
  }
  channel_->writes.staging_begin(fs_->blocksize, fs_->super->s_first_data_block, ext2fs_blocks_count(fs_->super),
                                 in_use);
}

// The kept blocks to the device. A failure part way leaves the volume marked
// as being changed: discard() no longer writes the superblock back.
Ext4Status Ext4Fs::staged_commit() {
  Ext4Status committed = channel_->writes.commit();
  if (!committed) {
    restore_superblock_.clear();
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

Ext4Status Ext4Fs::close() {
  if (!fs_) return {};
  if (!writable_) {
    ext2_filsys fs = std::exchange(fs_, nullptr);
    ext2fs_free(fs);
    return {};
  }
  // The bit returns in memory here and reaches the device with the superblock that ext2fs_close2
  // writes, after the kept blocks.
  if (valid_at_open_) fs_->super->s_state |= EXT2_VALID_FS;
  ext2fs_mark_super_dirty(fs_);
  // Also ends the staging, so the bitmaps, group descriptors and superblock that ext2fs_close2
  // writes are no longer held back.
  if (auto committed = staged_commit(); !committed) {
    channel_->writes.drop();
    ext2fs_free(std::exchange(fs_, nullptr));
    return committed;
  }
  ext2_filsys fs = std::exchange(fs_, nullptr);
  const errcode_t code = ext2fs_close2(fs, 0);
  if (code) {
    channel_->writes.drop();
    ext2fs_free(fs);
    return std::unexpected(error_of(code));
  }
  return {};
}

// Makes the change so far permanent and goes on with a new staging. A later discard() returns to
// this point and not to the open.
Ext4Status Ext4Fs::checkpoint() {
  if (!fs_ || !writable_) return {};
  MORVA_EXT4_CHECK(staged_commit());
  if (const errcode_t code = ext2fs_flush(fs_)) {
    // The kept blocks are already on the device, so the old superblock no longer fits them.
    // Emptying it makes discard() leave the volume marked as being changed.
    restore_superblock_.clear();
    return std::unexpected(error_of(code));
  }
  std::vector<std::uint8_t> now(kSuperblockBytes);
  if (auto read = channel_->device->read_at(kSuperblockOffset, now); !read) {
    restore_superblock_.clear();
    return std::unexpected(std::move(read.error()));
  }
  // The superblock just flushed has the valid bit off. The saved copy gets it back if the volume
  // had it at the open; otherwise the bytes are saved as read.
  restore_superblock_ = valid_at_open_ ? superblock_with_valid(fs_, std::move(now), true) : std::move(now);
  // Takes a fresh bitmap, in which blocks allocated before the checkpoint count as in use and are
  // protected like the rest.
  staging_begin();
  return {};
}

Ext4Status Ext4Fs::discard() {
  if (!fs_) return {};
  // Clearing fs_ first makes a second discard(), or the destructor after it, do nothing.
  ext2_filsys fs = std::exchange(fs_, nullptr);
  if (!writable_) {
    ext2fs_free(fs);
    return {};
  }
  // Drops the writes before the handle is freed; ext2fs_free itself writes no changes back.
  channel_->writes.drop();
  ext2fs_free(fs);
  // There is nothing to restore if the volume was not marked valid at the open, or if a failed
  // commit or checkpoint emptied the saved superblock.
  if (!valid_at_open_ || restore_superblock_.empty()) return {};
  MORVA_EXT4_CHECK(channel_->device->write_at(kSuperblockOffset, restore_superblock_));
  return channel_->device->flush();
}

std::uint32_t Ext4Fs::block_size() const { return fs_->blocksize; }
std::uint64_t Ext4Fs::free_blocks() const { return ext2fs_free_blocks_count(fs_->super); }

Ext4Result<Ext4InodeFacts> Ext4Fs::inode_read(std::uint32_t ino) {
  ext2_inode_large inode;
  // An inode may be shorter on disk than this structure, so fields it does not have read as zero.
  std::memset(&inode, 0, sizeof inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, reinterpret_cast<ext2_inode*>(&inode), sizeof inode))
    return std::unexpected(error_of(code));
  Ext4InodeFacts facts;
  facts.size = EXT2_I_SIZE(&inode);
  facts.mode = inode.i_mode;
  facts.links = inode.i_links_count;
  facts.xattr_block = ext2fs_file_acl_block(fs_, reinterpret_cast<ext2_inode*>(&inode));
  facts.uid = inode_uid(inode);
  facts.gid = inode_gid(inode);
  return facts;
}

Ext4Result<std::vector<Ext4DirEntry>> Ext4Fs::dir_list(std::uint32_t dir) {
  std::vector<Ext4DirEntry> out;
  ListState state{&out};
  if (const errcode_t code = ext2fs_dir_iterate2(fs_, dir, 0, nullptr, list_entry, &state))
    return std::unexpected(error_of(code));
  return out;
}

Ext4Result<std::uint32_t> Ext4Fs::lookup(std::uint32_t dir, std::string_view name) {
  if (!name_valid(name)) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "invalid ext4 entry name"));
  ext2_ino_t ino = 0;
  if (const errcode_t code = ext2fs_lookup(fs_, dir, name.data(), static_cast<int>(name.size()), nullptr, &ino))
    return std::unexpected(error_of(code));
  return ino;
}

Ext4Status Ext4Fs::link_expanding(std::uint32_t dir, std::string_view name, std::uint32_t ino, int type) {
  // The library wants a terminated string, which a string_view does not promise.
  const std::string z(name);
  errcode_t code = ext2fs_link(fs_, dir, z.c_str(), ino, type);
  // The folder is grown once and the link tried again; if there is still no room, the error is
  // returned. Only the entry is written, so the inode's link count is up to the caller.
  if (code == EXT2_ET_DIR_NO_SPACE) {
    if (const errcode_t grown = ext2fs_expand_dir(fs_, dir)) return std::unexpected(error_of(grown));
    code = ext2fs_link(fs_, dir, z.c_str(), ino, type);
  }
  if (code) return std::unexpected(error_of(code));
  return {};
}

Ext4Result<std::uint32_t> Ext4Fs::mkdir(std::uint32_t parent, std::string_view name, std::uint16_t permissions) {
  if (!name_valid(name)) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "invalid ext4 entry name"));
  const std::string z(name);
  // ext2fs_mkdir takes the mode from 0777 and the umask, so the umask is the inverse: permissions
  // 0755 give 022. Bits above 0777 need set_permissions.
  fs_->umask = static_cast<unsigned short>(~permissions & 0777);
  errcode_t code = ext2fs_mkdir(fs_, parent, 0, z.c_str());
  if (code == EXT2_ET_DIR_NO_SPACE) {
    if (const errcode_t grown = ext2fs_expand_dir(fs_, parent)) return std::unexpected(error_of(grown));
    code = ext2fs_mkdir(fs_, parent, 0, z.c_str());
  }
  if (code) return std::unexpected(error_of(code));
  // The library chose the inode itself (the 0 above) and does not return its number, so it is
  // looked up by name.
  return lookup(parent, name);
}

Ext4Result<std::uint32_t> Ext4Fs::create_file(std::uint32_t parent, std::string_view name, std::uint16_t permissions) {
  if (!name_valid(name)) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "invalid ext4 entry name"));
  ext2_ino_t ino = 0;
  const int mode = LINUX_S_IFREG | (permissions & 07777);
  if (const errcode_t code = ext2fs_new_inode(fs_, parent, mode, nullptr, &ino)) return std::unexpected(error_of(code));
  ext2_inode inode;
  std::memset(&inode, 0, sizeof inode);
  inode.i_mode = static_cast<__u16>(mode);
  inode.i_atime = inode.i_ctime = inode.i_mtime = now_seconds();
  inode.i_links_count = 1;
  if (ext2fs_has_feature_inline_data(fs_->super)) {
    inode.i_flags |= EXT4_INLINE_DATA_FL;
  } else if (ext2fs_has_feature_extents(fs_->super)) {
    ext2_extent_handle_t handle = nullptr;
    // With the flag off and an empty block map, opening the extent handle sets up an empty extent
    // root and the flag in this local inode. The handle is needed for nothing else.
    inode.i_flags &= ~EXT4_EXTENTS_FL;
    if (const errcode_t code = ext2fs_extent_open2(fs_, ino, &inode, &handle)) return std::unexpected(error_of(code));
    ext2fs_extent_free(handle);
  }
  // The inode is written and counted before it is linked, so a failed link
  // leaves an allocated inode with no name rather than a name on a free inode.
  if (const errcode_t code = ext2fs_write_new_inode(fs_, ino, &inode)) return std::unexpected(error_of(code));
  ext2fs_inode_alloc_stats2(fs_, ino, +1, 0);
  if (inode.i_flags & EXT4_INLINE_DATA_FL) {
    // Works on the stored inode, so it has to come after ext2fs_write_new_inode.
    if (const errcode_t code = ext2fs_inline_data_init(fs_, ino)) return std::unexpected(error_of(code));
  }
  if (auto linked = link_expanding(parent, name, ino, EXT2_FT_REG_FILE); !linked) return std::unexpected(linked.error());
  return ino;
}

Ext4Status Ext4Fs::set_owner(std::uint32_t ino, std::uint32_t uid, std::uint32_t gid) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  // An owner number is split into two halves of 16 bits: 100000 is stored as 34464 here and 1 in
  // the high part.
  inode.i_uid = static_cast<__u16>(uid & 0xFFFF);
  ext2fs_set_i_uid_high(inode, uid >> 16);
  inode.i_gid = static_cast<__u16>(gid & 0xFFFF);
  ext2fs_set_i_gid_high(inode, gid >> 16);
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  return {};
}

Ext4Status Ext4Fs::set_permissions(std::uint32_t ino, std::uint16_t permissions) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  // The file type stays and the lower 12 bits are replaced: mode 0100644 with permissions 0755
  // becomes 0100755.
  inode.i_mode = static_cast<__u16>((inode.i_mode & kExt4TypeMask) | (permissions & 0x0FFF));
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  return {};
}

Ext4Status Ext4Fs::links_adjust(std::uint32_t ino, int delta) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  // A folder goes from 64999 to 65000 and from there to 1, which then stays in both directions
  // because the true number is no longer known. A file at 65000 stays there.
  if (delta > 0) {
    // A folder past the link-count limit keeps the "many" count of 1.
    if (!(LINUX_S_ISDIR(inode.i_mode) && inode.i_links_count == 1) && inode.i_links_count < 65000)
      inode.i_links_count = static_cast<__u16>(inode.i_links_count + 1);
    else if (LINUX_S_ISDIR(inode.i_mode))
      inode.i_links_count = 1;
  } else if (inode.i_links_count > 0 && !(LINUX_S_ISDIR(inode.i_mode) && inode.i_links_count == 1)) {
    inode.i_links_count = static_cast<__u16>(inode.i_links_count - 1);
  }
  inode.i_ctime = now_seconds();
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  return {};
}

// Frees what the inode holds and then the inode itself, without looking at its link count. The
// callers must already have removed its last name, or know that it has none.
Ext4Status Ext4Fs::inode_release(std::uint32_t ino) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  const bool is_dir = LINUX_S_ISDIR(inode.i_mode);
  // An attribute block can be shared by several inodes, so the library call lowers its reference
  // count and frees it only with the last one.
  if (ext2fs_file_acl_block(fs_, small) != 0) {
    if (const errcode_t code = ext2fs_free_ext_attr(fs_, ino, &inode)) return std::unexpected(error_of(code));
  }
  if (inode.i_flags & EXT4_INLINE_DATA_FL) {
    if (const errcode_t code = ext2fs_punch(fs_, ino, small, nullptr, 0, ~0ULL)) return std::unexpected(error_of(code));
  } else if (ext2fs_inode_has_valid_blocks2(fs_, small)) {
    // Every block the inode maps, the extent tree's own blocks included, as
    // debugfs's rm frees them; the map itself is emptied afterwards.
    if (const errcode_t code = ext2fs_block_iterate3(fs_, ino, BLOCK_FLAG_READ_ONLY, nullptr, release_block, nullptr))
      return std::unexpected(error_of(code));
    std::memset(inode.i_block, 0, sizeof inode.i_block);
    if (inode.i_flags & EXT4_EXTENTS_FL) {
      auto* header = reinterpret_cast<ext3_extent_header*>(inode.i_block);
      // The extents flag stays set, so the zeroed map needs a valid empty root. Its capacity is
      // (60 - 12) / 12 = 4 extents.
      header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
      header->eh_max = ext2fs_cpu_to_le16((sizeof inode.i_block - sizeof *header) / sizeof(ext3_extent));
    }
    // The release callback does not touch the inode's own block count, so it is set to 0 here.
    if (const errcode_t code = ext2fs_iblk_set(fs_, small, 0)) return std::unexpected(error_of(code));
  }
  inode.i_links_count = 0;
  inode.i_size = 0;
  inode.i_size_high = 0;
  inode.i_dtime = now_seconds();
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  // The last argument also lowers the group's count of folders when a folder is released.
  ext2fs_inode_alloc_stats2(fs_, ino, -1, is_dir ? 1 : 0);
  return {};
}

// ext2fs_punch refuses to free a run of blocks that ends on the volume's last
// block (its range check is off by one), so the volume's block count is one
// higher for the call. Cutting a file from `keep` to its end only shortens
// and removes extents, never allocates, so no block past the volume is ever
// handed out.
Ext4Status Ext4Fs::blocks_truncate(std::uint32_t ino, std::uint64_t keep) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  // Inline data has no blocks to free, and a short symlink or a device node keeps other data in
  // i_block that must not be taken for block numbers.
  if ((inode.i_flags & EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(fs_, small)) return {};
  const blk64_t blocks = ext2fs_blocks_count(fs_->super);
  ext2fs_blocks_count_set(fs_->super, blocks + 1);
  const errcode_t code = ext2fs_punch(fs_, ino, small, nullptr, keep, ~0ULL);
  // Restored before the result is looked at, so the raised count does not outlive the call on
  // either path.
  ext2fs_blocks_count_set(fs_->super, blocks);
  if (code) return std::unexpected(error_of(code));
  return {};
}

Ext4Status Ext4Fs::unlink(std::uint32_t parent, std::string_view name) {
  if (name == "." || name == "..") return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot unlink . or .."));
  const std::uint32_t ino = MORVA_EXT4_TRY(lookup(parent, name));
  const Ext4InodeFacts facts = MORVA_EXT4_TRY(inode_read(ino));
  if (facts.is_directory()) return std::unexpected(library_error(EXT2_ET_NO_DIRECTORY, "entry is a directory"));
  const std::string z(name);
  // The entry goes before the inode, so a failure in between leaves an inode without a name and
  // not a name on a freed inode.
  if (const errcode_t code = ext2fs_unlink(fs_, parent, z.c_str(), ino, 0)) return std::unexpected(error_of(code));
  // Other hard links still need the data, so it is released only with the last name.
  if (facts.links <= 1) return inode_release(ino);
  return links_adjust(ino, -1);
}

Ext4Status Ext4Fs::rmdir(std::uint32_t parent, std::string_view name) {
  if (name == "." || name == "..") return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot remove . or .."));
  const std::uint32_t ino = MORVA_EXT4_TRY(lookup(parent, name));
  const Ext4InodeFacts facts = MORVA_EXT4_TRY(inode_read(ino));
  if (!facts.is_directory()) return std::unexpected(library_error(EXT2_ET_NO_DIRECTORY, library_text(EXT2_ET_NO_DIRECTORY)));
  const auto entries = MORVA_EXT4_TRY(dir_list(ino));
  for (const auto& e : entries)
    if (e.name != "." && e.name != "..")
      return std::unexpected(library_error(ENOTEMPTY, "directory is not empty"));
  const std::string z(name);
  if (const errcode_t code = ext2fs_unlink(fs_, parent, z.c_str(), ino, 0)) return std::unexpected(error_of(code));
  // The `..` entry of the removed folder counted as a link to its parent.
  MORVA_EXT4_CHECK(links_adjust(parent, -1));
  return inode_release(ino);
}

// Follows `..` from the new parent up to the root. Moving /a into /a/b/c visits c, b and a, and is
// refused at a. The comparison comes before the root check, so moving the root is refused as well.
Ext4Status Ext4Fs::ancestry_check(std::uint32_t moved, std::uint32_t new_parent) {
  std::uint32_t at = new_parent;
  // The limit ends the walk when damaged `..` entries form a loop; it is then reported as a
  // corrupt folder.
  for (int steps = 0; steps < 65536; ++steps) {
    if (at == moved)
      return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot move a directory into its own subtree"));
    if (at == kExt4RootInode) return {};
    at = MORVA_EXT4_TRY(lookup(at, ".."));
  }
  return std::unexpected(library_error(EXT2_ET_DIR_CORRUPTED, library_text(EXT2_ET_DIR_CORRUPTED)));
}

Ext4Status Ext4Fs::dotdot_set(std::uint32_t dir, std::uint32_t parent) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, dir, small, sizeof inode)) return std::unexpected(error_of(code));
  if (inode.i_flags & EXT4_INLINE_DATA_FL) {
    // An inline folder keeps its parent in the first word of i_block.
    inode.i_block[0] = parent;
    if (const errcode_t code = ext2fs_write_inode_full(fs_, dir, small, sizeof inode))
      return std::unexpected(error_of(code));
    return {};
  }
  DotDotState state{parent, false};
  if (const errcode_t code = ext2fs_dir_iterate2(fs_, dir, 0, nullptr, dotdot_entry, &state))
    return std::unexpected(error_of(code));
  if (!state.done) return std::unexpected(library_error(EXT2_ET_DIR_CORRUPTED, library_text(EXT2_ET_DIR_CORRUPTED)));
  return {};
}

Ext4Status Ext4Fs::rename(std::uint32_t parent, std::string_view name, std::uint32_t new_parent,
                          std::string_view new_name, bool replace) {
  for (std::string_view n : {name, new_name})
    if (n == "." || n == "..") return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot rename . or .."));
  if (!name_valid(new_name)) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "invalid ext4 entry name"));
  const std::uint32_t ino = MORVA_EXT4_TRY(lookup(parent, name));
  const Ext4InodeFacts facts = MORVA_EXT4_TRY(inode_read(ino));
  const bool is_dir = facts.is_directory();
  // Inside the same parent a folder cannot end up below itself, so the walk is needed only for a
  // real move.
  if (is_dir && new_parent != parent) MORVA_EXT4_CHECK(ancestry_check(ino, new_parent));
  const std::string from(name);
  if (replace) {
    if (is_dir) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot replace with a directory"));
    // The existing entry is switched to the moved inode first and the old name removed after that,
    // so new_name refers to one file or the other throughout.
    ReplaceState state{new_name, 0, ino, 0};
    if (const errcode_t code = ext2fs_dir_iterate2(fs_, new_parent, 0, nullptr,
                                                   replace_entry, &state))
      return std::unexpected(error_of(code));
    // Replacing needs an existing entry; if the name is absent, nothing has been changed yet.
    if (state.found != 1) return std::unexpected(library_error(EXT2_ET_FILE_NOT_FOUND, library_text(EXT2_ET_FILE_NOT_FOUND)));
    if (const errcode_t code = ext2fs_unlink(fs_, parent, from.c_str(), ino, 0)) return std::unexpected(error_of(code));
    // The moved inode gained one name and lost one, so its count stays. The replaced inode lost a
    // name and is released or counted down.
    const Ext4InodeFacts old = MORVA_EXT4_TRY(inode_read(state.old_ino));
    if (old.links <= 1) return inode_release(state.old_ino);
    return links_adjust(state.old_ino, -1);
  }
  // The new name is made before the old one goes, so a failure in between leaves two names and not
  // none. Without `replace`, new_name must not exist yet.
  MORVA_EXT4_CHECK(link_expanding(new_parent, new_name, ino, is_dir ? EXT2_FT_DIR : EXT2_FT_REG_FILE));
  if (const errcode_t code = ext2fs_unlink(fs_, parent, from.c_str(), ino, 0)) return std::unexpected(error_of(code));
  // A folder that changes parent must point its `..` at the new one, and the link which that entry
  // stands for moves from the old parent to the new.
  if (is_dir && new_parent != parent) {
    MORVA_EXT4_CHECK(dotdot_set(ino, new_parent));
    MORVA_EXT4_CHECK(links_adjust(new_parent, +1));
    MORVA_EXT4_CHECK(links_adjust(parent, -1));
  }
  return {};
}

Ext4Result<std::unique_ptr<Ext4File>> Ext4Fs::file_open(std::uint32_t ino, bool writable) {
  ext2_file_t file = nullptr;
  if (const errcode_t code = ext2fs_file_open(fs_, ino, writable ? EXT2_FILE_WRITE : 0, &file))
    return std::unexpected(error_of(code));
  // The file keeps a pointer to this Ext4Fs, which must therefore outlive it.
  return std::unique_ptr<Ext4File>(new Ext4File(this, file));
}

Ext4File::~Ext4File() {
  // The library may still write a buffered block here and the result is ignored, so a writer
  // should call close() to learn of a failure.
  if (file_) ext2fs_file_close(file_);
}

// Returns the position after the last byte written, not a count: 100 bytes at offset 4096 give
// 4196. If the library stops accepting data, the result is smaller than offset plus length.
Ext4Result<std::uint64_t> Ext4File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (const errcode_t code = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr))
    return std::unexpected(fs_->error_of(code));
  std::size_t done = 0;
  while (done < bytes.size()) {
    unsigned int written = 0;
    // At most one block per call: the inline-data path of ext2fs_file_write
    // copies the whole request into its one-block buffer.
    const auto chunk =
        static_cast<unsigned int>(std::min<std::size_t>(bytes.size() - done, fs_->raw()->blocksize));
    if (const errcode_t code = ext2fs_file_write(file_, bytes.data() + done, chunk, &written))
      return std::unexpected(fs_->error_of(code));
    if (written == 0) break;
    done += written;
  }
  return offset + done;
}

Ext4Result<std::size_t> Ext4File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const ext2_inode* inode = ext2fs_file_get_inode(file_);
  // Extent-mapped files are read in long runs by extent_read; files with a block map or inline
  // data go through the library's own file reading.
  if ((inode->i_flags & EXT4_EXTENTS_FL) && !(inode->i_flags & EXT4_INLINE_DATA_FL)) return extent_read(offset, buffer);
  if (const errcode_t code = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr))
    return std::unexpected(fs_->error_of(code));
  unsigned int got = 0;
  // The library takes a 32-bit count, so one call reads at most 1 GiB. The caller must go by the
  // returned size, which may be less than the buffer.
  const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (const errcode_t code = ext2fs_file_read(file_, buffer.data(), chunk, &got)) return std::unexpected(fs_->error_of(code));
  return static_cast<std::size_t>(got);
}

namespace {

// Frees the extent handle on each of the early returns in extent_read.
struct ExtentHandle {
  ext2_extent_handle_t h = nullptr;
  ~ExtentHandle() {
    if (h) ext2fs_extent_free(h);
  }
};

}  // namespace

Ext4Result<std::size_t> Ext4File::extent_read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  ext2_filsys fs = fs_->raw();
  ext2_inode inode = *ext2fs_file_get_inode(file_);
  const std::uint64_t size = EXT2_I_SIZE(&inode);
  // At or past the end of the file the result is 0 bytes, not an error. The check also keeps size
  // - offset from wrapping.
  if (offset >= size || buffer.empty()) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
  const std::uint64_t bs = fs->blocksize;
  ExtentHandle handle;
  if (const errcode_t code = ext2fs_extent_open2(fs, ext2fs_file_get_inode_num(file_), &inode, &handle.h))
    return std::unexpected(fs_->error_of(code));
  std::vector<std::uint8_t> bounce;
  std::size_t done = 0;
  while (done < want) {
    const std::uint64_t pos = offset + done;
    const std::uint64_t block = pos / bs;
    const std::uint64_t within = pos % bs;
    // These values stand for a hole: if no extent covers the block, one block of zeros is produced
    // and the loop goes on with the next.
    std::uint64_t run_blocks = 1;
    blk64_t physical = 0;
    const errcode_t found = ext2fs_extent_goto2(handle.h, 0, block);
    if (found == 0) {
      ext2fs_extent extent;
      if (const errcode_t code = ext2fs_extent_get(handle.h, EXT2_EXTENT_CURRENT, &extent))
        return std::unexpected(fs_->error_of(code));
      // For an extent at logical block 100 with length 50 and physical block 9000, block 120
      // leaves a run of 30 blocks from physical 9020.
      run_blocks = extent.e_lblk + extent.e_len - block;
      // An extent that is allocated but not yet written keeps physical 0 and so reads as zeros;
      // what its blocks hold on the device is old data.
      if (!(extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) physical = extent.e_pblk + (block - extent.e_lblk);
    } else if (found != EXT2_ET_EXTENT_NOT_FOUND) {
      return std::unexpected(fs_->error_of(found));
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({std::uint64_t{want - done}, run_blocks * bs - within, std::uint64_t{kRunBytes}}));
    std::uint8_t* to = buffer.data() + done;
    if (physical == 0) {
      std::memset(to, 0, n);
    } else if (within == 0 && n % bs == 0) {
      // Whole blocks go straight into the caller's buffer with no copy in between.
      if (const errcode_t code = io_channel_read_blk64(fs->io, physical, static_cast<int>(n / bs), to))
        return std::unexpected(fs_->error_of(code));
    } else {
      // An unaligned start or end needs whole blocks read aside. With 4096-byte blocks, 5000 bytes
      // from position 100 span (100 + 5000 + 4095) / 4096 = 2 blocks.
      const std::uint64_t blocks = (within + n + bs - 1) / bs;
      bounce.resize(blocks * bs);
      if (const errcode_t code = io_channel_read_blk64(fs->io, physical, static_cast<int>(blocks), bounce.data()))
        return std::unexpected(fs_->error_of(code));
      std::memcpy(to, bounce.data() + within, n);
    }
    done += n;
  }
  return done;
}

Ext4Status Ext4File::close() {
  // The handle is given up before the call, so a second close() returns success and the destructor
  // does not close it again, even after a failure.
  ext2_file_t file = std::exchange(file_, nullptr);
  if (!file) return {};
  if (const errcode_t code = ext2fs_file_close(file)) return std::unexpected(fs_->error_of(code));
  return {};
}

}  // namespace morva::workspace
