// The ext4 read-write library: our adapter over libext2fs.
//
// Every byte goes through an Ext4BlockDevice (offsets from the partition's
// start) by a custom io_manager. A device error is kept beside the channel, so
// ext4_write_error_to_io hands it back unchanged; any other failure is the
// library's error code with its text. Filesystems are opened with 64-bit
// bitmaps, never forced and never with checksum errors ignored; all metadata
// is written by libext2fs, so checksums and counts stay right.
//
// A writable open is one change, whole or nothing. The open marks the volume
// as being changed (the superblock's valid-state bit cleared on the device,
// as the kernel does for a volume without a journal) and from then on keeps
// every write to a block that was in use in memory; a write to a block that
// was free goes to the device, where nothing refers to it. close() writes the
// kept blocks, the bitmaps and counts, and the superblock with the bit set
// again; discard() forgets the kept blocks and writes back the superblock as
// it was, so the volume is exactly as before the open (free blocks aside).
// checkpoint() makes what is done so far lasting, as a close would, and goes
// on with the change. A crash anywhere in between leaves the bit cleared, so
// the write preflight refuses the volume until it has been checked.
// Writes that continue each other reach the device as one write of up to
// 1 MiB, and file reads of extent-mapped files read whole runs of blocks.
//
// libext2fs lacks some operations; they are built here from its primitives:
// rename (link, then unlink; a folder moved across parents gets its ".."
// rewritten and both link counts adjusted; never into its own subtree),
// unlink and folder removal that release an inode at 0 links, file creation,
// and expansion of a full folder. Path walks never use ext2fs_namei (it
// follows symbolic links), and ext2fs_link accepts duplicate names, so
// callers prove a name absent before they link it. Blocks are released the
// way debugfs releases them (every block the inode maps, tree blocks
// included), never by ext2fs_punch, which refuses a run that ends on the
// volume's last block.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct struct_ext2_filsys;
struct ext2_file;

namespace morva::workspace {

// An error of the ext4 library: a device error kept as it is, or the
// library's own error (code and rendering).
struct Ext4Error {
  std::optional<Error> io;
  long code = 0;
  std::string text;

  bool is_not_found() const;
};

template <typename T>
using Ext4Result = std::expected<T, Ext4Error>;
using Ext4Status = std::expected<void, Ext4Error>;

// The Ext4Error forms of MORVA_TRY and MORVA_CHECK.
#define MORVA_EXT4_TRY(expr)                                                              \
  ({                                                                                      \
    auto&& morva_ext4_result_ = (expr);                                                   \
    if (!morva_ext4_result_)                                                              \
      return std::unexpected<::morva::workspace::Ext4Error>(std::move(morva_ext4_result_).error()); \
    std::move(morva_ext4_result_).value();                                                \
  })
#define MORVA_EXT4_CHECK(expr)                                                            \
  do {                                                                                    \
    auto&& morva_ext4_check_ = (expr);                                                    \
    if (!morva_ext4_check_)                                                               \
      return std::unexpected<::morva::workspace::Ext4Error>(std::move(morva_ext4_check_).error()); \
  } while (0)

Ext4Error ext4_io_error(Error error);
// "corrupt: {text}".
Ext4Error ext4_corrupt_error(std::string_view text);
Ext4Error ext4_out_of_bounds_error();

// The device error unchanged; anything else kind other with the library's text.
Error ext4_write_error_to_io(const Ext4Error& error);

// The device the library reads and writes through; shared by the opens of a run.
class Ext4BlockDevice {
 public:
  virtual ~Ext4BlockDevice() = default;
  virtual Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  virtual Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t size() const = 0;
  virtual Ext4Status flush() = 0;
};

// Forwards reads and the size; refuses every write with the corruption error
// "block device is read-only (no write_at impl)"; a flush does nothing.
class Ext4ReadOnlyView final : public Ext4BlockDevice {
 public:
  explicit Ext4ReadOnlyView(std::shared_ptr<Ext4BlockDevice> device) : device_(std::move(device)) {}
  Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::uint64_t size() const override;
  Ext4Status flush() override;

 private:
  std::shared_ptr<Ext4BlockDevice> device_;
};

inline constexpr std::uint32_t kExt4RootInode = 2;
inline constexpr std::uint16_t kExt4TypeMask = 0xF000;
inline constexpr std::uint16_t kExt4TypeDirectory = 0x4000;
inline constexpr std::uint16_t kExt4TypeRegular = 0x8000;
inline constexpr std::uint16_t kExt4TypeSymlink = 0xA000;

struct Ext4InodeFacts {
  std::uint64_t size = 0;
  std::uint16_t mode = 0;
  std::uint16_t links = 0;
  std::uint64_t xattr_block = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool is_directory() const { return (mode & kExt4TypeMask) == kExt4TypeDirectory; }
  bool is_regular() const { return (mode & kExt4TypeMask) == kExt4TypeRegular; }
};

struct Ext4DirEntry {
  std::string name;
  std::uint32_t inode = 0;
  std::uint8_t type = 0;
};

class Ext4File;

// One open filesystem. Dropping a writable open without close() discards
// its change (errors ignored); a read-only open writes nothing.
class Ext4Fs {
 public:
  // Plain open; `writable` opens read-write, loads the allocation bitmaps and
  // begins the change (valid-state bit cleared on the device).
  static Ext4Result<std::unique_ptr<Ext4Fs>> open(std::shared_ptr<Ext4BlockDevice> device, bool writable);
  ~Ext4Fs();
  Ext4Fs(const Ext4Fs&) = delete;
  Ext4Fs& operator=(const Ext4Fs&) = delete;

  // Writes the change (the valid-state bit set again when it was set at the
  // open) and frees the filesystem, also on failure. A failure part way
  // leaves the bit cleared.
  Ext4Status close();
  // Writable opens: makes the change so far lasting (the bit stays cleared)
  // and goes on; a later discard() comes back to this point.
  Ext4Status checkpoint();
  // Writable opens: forgets the change since the open or the last checkpoint
  // and frees the filesystem. The superblock goes back with its bit as at the
  // open, unless a close or checkpoint failed part way, which leaves the bit
  // cleared.
  Ext4Status discard();

  std::uint32_t block_size() const;
  std::uint64_t free_blocks() const;

  Ext4Result<Ext4InodeFacts> inode_read(std::uint32_t ino);
  // Every entry of a folder in the library's order, "." and ".." included.
  Ext4Result<std::vector<Ext4DirEntry>> dir_list(std::uint32_t dir);
  // The library's not-found error when the name is absent; a name that is
  // empty or holds "/" or NUL is refused.
  Ext4Result<std::uint32_t> lookup(std::uint32_t dir, std::string_view name);

  Ext4Result<std::uint32_t> mkdir(std::uint32_t parent, std::string_view name, std::uint16_t permissions);
  Ext4Result<std::uint32_t> create_file(std::uint32_t parent, std::string_view name, std::uint16_t permissions);
  Ext4Status set_owner(std::uint32_t ino, std::uint32_t uid, std::uint32_t gid);
  Ext4Status set_permissions(std::uint32_t ino, std::uint16_t permissions);
  // Removes the entry of a regular file; the inode is released at 0 links.
  Ext4Status unlink(std::uint32_t parent, std::string_view name);
  // Removes an empty folder ("." and ".." refused, emptiness checked again).
  Ext4Status rmdir(std::uint32_t parent, std::string_view name);
  // Moves (parent, name) to (new_parent, new_name). With `replace` an entry
  // of that name must exist and is replaced (its inode released at 0 links).
  Ext4Status rename(std::uint32_t parent, std::string_view name, std::uint32_t new_parent, std::string_view new_name,
                    bool replace);

  Ext4Result<std::unique_ptr<Ext4File>> file_open(std::uint32_t ino, bool writable);

  // Releases an inode that has no links left: its blocks, its attribute block,
  // and the inode itself.
  Ext4Status inode_release(std::uint32_t ino);
  // Frees every block the inode maps from logical block `keep` on (the
  // orphan truncation of a recovery); the inode is written.
  Ext4Status blocks_truncate(std::uint32_t ino, std::uint64_t keep);

  struct_ext2_filsys* raw() { return fs_; }
  // A library error code as an Ext4Error (the kept device error first).
  Ext4Error error_of(long code);

 public:
  struct Channel;

 private:
  Ext4Fs(struct_ext2_filsys* fs, std::unique_ptr<Channel> channel);
  Ext4Status change_begin();
  Ext4Status staged_commit();
  void staging_begin();
  Ext4Status link_expanding(std::uint32_t dir, std::string_view name, std::uint32_t ino, int type);
  Ext4Status links_adjust(std::uint32_t ino, int delta);
  Ext4Status dotdot_set(std::uint32_t dir, std::uint32_t parent);
  Ext4Status ancestry_check(std::uint32_t moved, std::uint32_t new_parent);

  struct_ext2_filsys* fs_;
  std::unique_ptr<Channel> channel_;
  bool writable_ = false;
  // The bit is set again on close: it was set at the open.
  bool valid_at_open_ = false;
  // The superblock discard() writes back; empty once a close or checkpoint
  // failed part way (the volume then stays marked as being changed).
  std::vector<std::uint8_t> restore_superblock_;
};

class Ext4File {
 public:
  ~Ext4File();
  Ext4File(const Ext4File&) = delete;
  Ext4File& operator=(const Ext4File&) = delete;
  // Writes all bytes at `offset`; returns the end position reached.
  Ext4Result<std::uint64_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Reads at most buffer.size() bytes at `offset`; 0 at the end. An
  // extent-mapped file is read in runs of physically contiguous blocks (of
  // up to 1 MiB); holes and unwritten extents read as zeros.
  Ext4Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // Flushes and closes the file.
  Ext4Status close();

 private:
  friend class Ext4Fs;
  Ext4File(Ext4Fs* fs, ext2_file* file) : fs_(fs), file_(file) {}
  Ext4Result<std::size_t> extent_read(std::uint64_t offset, std::span<std::uint8_t> buffer);
  Ext4Fs* fs_;
  ext2_file* file_;
};

}  // namespace morva::workspace
