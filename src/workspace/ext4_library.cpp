#include "workspace/ext4_library.hpp"

#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace morva::workspace {

struct Ext4Fs::Channel {
  std::shared_ptr<Ext4BlockDevice> device;
  std::optional<Ext4Error> device_error;
};

extern io_manager morva_ext4_io_manager;

namespace {

using ChannelTarget = Ext4Fs::Channel;

ChannelTarget* target_of(io_channel channel) { return static_cast<ChannelTarget*>(channel->private_data); }

// The library error code a device failure is reported with; the device's own
// error is kept in the target for error_of.
errcode_t keep_device_error(io_channel channel, Ext4Error error, errcode_t code) {
  target_of(channel)->device_error = std::move(error);
  return code;
}

errcode_t span_io(io_channel channel, unsigned long long block, int count, void* data, bool write) {
  const std::uint64_t bytes =
      count < 0 ? static_cast<std::uint64_t>(-static_cast<long long>(count))
                : static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(channel->block_size);
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(block, static_cast<std::uint64_t>(channel->block_size), &offset))
    return keep_device_error(channel, ext4_out_of_bounds_error(), write ? EXT2_ET_SHORT_WRITE : EXT2_ET_SHORT_READ);
  Ext4BlockDevice& device = *target_of(channel)->device;
  Ext4Status done = write ? device.write_at(offset, {static_cast<const std::uint8_t*>(data), bytes})
                          : device.read_at(offset, {static_cast<std::uint8_t*>(data), bytes});
  if (!done) return keep_device_error(channel, std::move(done.error()), write ? EXT2_ET_SHORT_WRITE : EXT2_ET_SHORT_READ);
  return 0;
}

errcode_t channel_open(const char* name, int, io_channel* out) {
  void* pointer = nullptr;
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
  channel->block_size = 1024;
  channel->refcount = 1;
  channel->private_data = pointer;
  *out = channel;
  return 0;
}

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
errcode_t channel_write_byte(io_channel channel, unsigned long offset, int count, const void* data) {
  if (count < 0) return EXT2_ET_INVALID_ARGUMENT;
  Ext4Status done = target_of(channel)->device->write_at(
      offset, {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(count)});
  if (!done) return keep_device_error(channel, std::move(done.error()), EXT2_ET_SHORT_WRITE);
  return 0;
}
errcode_t channel_flush(io_channel channel) {
  Ext4Status done = target_of(channel)->device->flush();
  if (!done) return keep_device_error(channel, std::move(done.error()), EXT2_ET_SHORT_WRITE);
  return 0;
}
errcode_t channel_set_option(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct_io_manager manager_struct = [] {
  struct_io_manager m;
  std::memset(&m, 0, sizeof m);
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "morva ext4 device";
  m.open = channel_open;
  m.close = channel_close;
  m.set_blksize = channel_set_blksize;
  m.read_blk = channel_read;
  m.write_blk = channel_write;
  m.flush = channel_flush;
  m.write_byte = channel_write_byte;
  m.set_option = channel_set_option;
  m.read_blk64 = channel_read64;
  m.write_blk64 = channel_write64;
  return m;
}();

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
  if (entry != DIRENT_DOT_DOT_FILE) return 0;
  dirent->inode = state->parent;
  state->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

struct XattrCopy {
  std::vector<std::pair<std::string, std::string>> items;
};

int xattr_collect(char* name, char* value, size_t value_len, void* data) {
  auto* copy = static_cast<XattrCopy*>(data);
  if (std::string_view(name) != "system.data") copy->items.emplace_back(name, std::string(value, value_len));
  return 0;
}

struct XattrHandle {
  ext2_xattr_handle* h = nullptr;
  ~XattrHandle() {
    if (h) ext2fs_xattrs_close(&h);
  }
};

std::uint32_t now_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

}  // namespace

io_manager morva_ext4_io_manager = &manager_struct;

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
Ext4Status Ext4ReadOnlyView::flush() { return {}; }

Ext4Fs::Ext4Fs(struct_ext2_filsys* fs, std::unique_ptr<Channel> channel) : fs_(fs), channel_(std::move(channel)) {}

Ext4Fs::~Ext4Fs() {
  if (fs_) ext2fs_free(fs_);
}

Ext4Error Ext4Fs::error_of(long code) {
  if (channel_->device_error) {
    Ext4Error kept = std::move(*channel_->device_error);
    channel_->device_error.reset();
    return kept;
  }
  return library_error(code, library_text(code));
}

Ext4Result<std::unique_ptr<Ext4Fs>> Ext4Fs::open(std::shared_ptr<Ext4BlockDevice> device, bool writable) {
  auto channel = std::make_unique<Channel>();
  channel->device = std::move(device);
  char name[64];
  std::snprintf(name, sizeof name, "morva-ext4:%p", static_cast<void*>(channel.get()));
  ext2_filsys fs = nullptr;
  const int flags = EXT2_FLAG_64BITS | (writable ? EXT2_FLAG_RW : 0);
  const errcode_t code = ext2fs_open2(name, nullptr, flags, 0, 0, morva_ext4_io_manager, &fs);
  if (code) {
    if (channel->device_error) return std::unexpected(std::move(*channel->device_error));
    return std::unexpected(library_error(code, library_text(code)));
  }
  std::unique_ptr<Ext4Fs> out(new Ext4Fs(fs, std::move(channel)));
  if (writable) {
    if (const errcode_t bitmaps = ext2fs_read_bitmaps(fs)) return std::unexpected(out->error_of(bitmaps));
  }
  return out;
}

Ext4Status Ext4Fs::close() {
  ext2_filsys fs = std::exchange(fs_, nullptr);
  if (!fs) return {};
  const errcode_t code = ext2fs_close2(fs, 0);
  if (code) {
    ext2fs_free(fs);
    return std::unexpected(error_of(code));
  }
  return {};
}

Ext4Result<Ext4InodeFacts> Ext4Fs::inode_read(std::uint32_t ino) {
  ext2_inode_large inode;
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
  const std::string z(name);
  errcode_t code = ext2fs_link(fs_, dir, z.c_str(), ino, type);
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
  fs_->umask = static_cast<unsigned short>(~permissions & 0777);
  errcode_t code = ext2fs_mkdir(fs_, parent, 0, z.c_str());
  if (code == EXT2_ET_DIR_NO_SPACE) {
    if (const errcode_t grown = ext2fs_expand_dir(fs_, parent)) return std::unexpected(error_of(grown));
    code = ext2fs_mkdir(fs_, parent, 0, z.c_str());
  }
  if (code) return std::unexpected(error_of(code));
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
    inode.i_flags &= ~EXT4_EXTENTS_FL;
    if (const errcode_t code = ext2fs_extent_open2(fs_, ino, &inode, &handle)) return std::unexpected(error_of(code));
    ext2fs_extent_free(handle);
  }
  // The inode is written and counted before it is linked, so a failed link
  // leaves an allocated inode with no name rather than a name on a free inode.
  if (const errcode_t code = ext2fs_write_new_inode(fs_, ino, &inode)) return std::unexpected(error_of(code));
  ext2fs_inode_alloc_stats2(fs_, ino, +1, 0);
  if (inode.i_flags & EXT4_INLINE_DATA_FL) {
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
  inode.i_mode = static_cast<__u16>((inode.i_mode & kExt4TypeMask) | (permissions & 0x0FFF));
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  return {};
}

Ext4Status Ext4Fs::links_adjust(std::uint32_t ino, int delta) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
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

Ext4Status Ext4Fs::inode_release(std::uint32_t ino) {
  ext2_inode_large inode;
  std::memset(&inode, 0, sizeof inode);
  auto* small = reinterpret_cast<ext2_inode*>(&inode);
  if (const errcode_t code = ext2fs_read_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  const bool is_dir = LINUX_S_ISDIR(inode.i_mode);
  if (ext2fs_file_acl_block(fs_, small) != 0) {
    if (const errcode_t code = ext2fs_free_ext_attr(fs_, ino, &inode)) return std::unexpected(error_of(code));
  }
  if (ext2fs_inode_has_valid_blocks2(fs_, small) || (inode.i_flags & EXT4_INLINE_DATA_FL)) {
    if (const errcode_t code = ext2fs_punch(fs_, ino, small, nullptr, 0, ~0ULL)) return std::unexpected(error_of(code));
  }
  inode.i_links_count = 0;
  inode.i_size = 0;
  inode.i_size_high = 0;
  inode.i_dtime = now_seconds();
  if (const errcode_t code = ext2fs_write_inode_full(fs_, ino, small, sizeof inode)) return std::unexpected(error_of(code));
  ext2fs_inode_alloc_stats2(fs_, ino, -1, is_dir ? 1 : 0);
  return {};
}

Ext4Status Ext4Fs::unlink(std::uint32_t parent, std::string_view name) {
  if (name == "." || name == "..") return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot unlink . or .."));
  const std::uint32_t ino = MORVA_EXT4_TRY(lookup(parent, name));
  const Ext4InodeFacts facts = MORVA_EXT4_TRY(inode_read(ino));
  if (facts.is_directory()) return std::unexpected(library_error(EXT2_ET_NO_DIRECTORY, "entry is a directory"));
  const std::string z(name);
  if (const errcode_t code = ext2fs_unlink(fs_, parent, z.c_str(), ino, 0)) return std::unexpected(error_of(code));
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
  MORVA_EXT4_CHECK(links_adjust(parent, -1));
  return inode_release(ino);
}

Ext4Status Ext4Fs::ancestry_check(std::uint32_t moved, std::uint32_t new_parent) {
  std::uint32_t at = new_parent;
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
  if (is_dir && new_parent != parent) MORVA_EXT4_CHECK(ancestry_check(ino, new_parent));
  const std::string from(name);
  if (replace) {
    if (is_dir) return std::unexpected(library_error(EXT2_ET_INVALID_ARGUMENT, "cannot replace with a directory"));
    ReplaceState state{new_name, 0, ino, 0};
    if (const errcode_t code = ext2fs_dir_iterate2(fs_, new_parent, 0, nullptr,
                                                   replace_entry, &state))
      return std::unexpected(error_of(code));
    if (state.found != 1) return std::unexpected(library_error(EXT2_ET_FILE_NOT_FOUND, library_text(EXT2_ET_FILE_NOT_FOUND)));
    if (const errcode_t code = ext2fs_unlink(fs_, parent, from.c_str(), ino, 0)) return std::unexpected(error_of(code));
    const Ext4InodeFacts old = MORVA_EXT4_TRY(inode_read(state.old_ino));
    if (old.links <= 1) return inode_release(state.old_ino);
    return links_adjust(state.old_ino, -1);
  }
  MORVA_EXT4_CHECK(link_expanding(new_parent, new_name, ino, is_dir ? EXT2_FT_DIR : EXT2_FT_REG_FILE));
  if (const errcode_t code = ext2fs_unlink(fs_, parent, from.c_str(), ino, 0)) return std::unexpected(error_of(code));
  if (is_dir && new_parent != parent) {
    MORVA_EXT4_CHECK(dotdot_set(ino, new_parent));
    MORVA_EXT4_CHECK(links_adjust(new_parent, +1));
    MORVA_EXT4_CHECK(links_adjust(parent, -1));
  }
  return {};
}

Ext4Status Ext4Fs::xattrs_copy(std::uint32_t from, std::uint32_t to) {
  XattrCopy copy;
  {
    XattrHandle source;
    if (const errcode_t code = ext2fs_xattrs_open(fs_, from, &source.h)) return std::unexpected(error_of(code));
    unsigned int raw = XATTR_HANDLE_FLAG_RAW;
    if (const errcode_t code = ext2fs_xattrs_flags(source.h, &raw, nullptr)) return std::unexpected(error_of(code));
    if (const errcode_t code = ext2fs_xattrs_read(source.h)) return std::unexpected(error_of(code));
    if (const errcode_t code = ext2fs_xattrs_iterate(source.h, xattr_collect, &copy))
      return std::unexpected(error_of(code));
  }
  if (copy.items.empty()) return {};
  XattrHandle target;
  if (const errcode_t code = ext2fs_xattrs_open(fs_, to, &target.h)) return std::unexpected(error_of(code));
  unsigned int raw = XATTR_HANDLE_FLAG_RAW;
  if (const errcode_t code = ext2fs_xattrs_flags(target.h, &raw, nullptr)) return std::unexpected(error_of(code));
  if (const errcode_t code = ext2fs_xattrs_read(target.h)) return std::unexpected(error_of(code));
  for (const auto& [name, value] : copy.items)
    if (const errcode_t code = ext2fs_xattr_set(target.h, name.c_str(), value.data(), value.size()))
      return std::unexpected(error_of(code));
  ext2_xattr_handle* h = std::exchange(target.h, nullptr);
  if (const errcode_t code = ext2fs_xattrs_close(&h)) return std::unexpected(error_of(code));
  return {};
}

Ext4Result<std::unique_ptr<Ext4File>> Ext4Fs::file_open(std::uint32_t ino, bool writable) {
  ext2_file_t file = nullptr;
  if (const errcode_t code = ext2fs_file_open(fs_, ino, writable ? EXT2_FILE_WRITE : 0, &file))
    return std::unexpected(error_of(code));
  return std::unique_ptr<Ext4File>(new Ext4File(this, file));
}

Ext4File::~Ext4File() {
  if (file_) ext2fs_file_close(file_);
}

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
  if (const errcode_t code = ext2fs_file_llseek(file_, offset, EXT2_SEEK_SET, nullptr))
    return std::unexpected(fs_->error_of(code));
  unsigned int got = 0;
  const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (const errcode_t code = ext2fs_file_read(file_, buffer.data(), chunk, &got)) return std::unexpected(fs_->error_of(code));
  return static_cast<std::size_t>(got);
}

Ext4Status Ext4File::close() {
  ext2_file_t file = std::exchange(file_, nullptr);
  if (!file) return {};
  if (const errcode_t code = ext2fs_file_close(file)) return std::unexpected(fs_->error_of(code));
  return {};
}

}  // namespace morva::workspace
