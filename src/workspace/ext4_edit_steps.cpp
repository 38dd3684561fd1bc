/*
 * Carries out one ext4 edit in three calls that share no state: a check that only reads, the
 * change itself, and a check of the result on a volume opened again. ext4_edit_step repeats most
 * lookups instead of taking inode numbers from ext4_edit_precheck, since it works on another open
 * of the volume. It returns an expectation, and ext4_edit_reopen_verify later tests the volume
 * against it. Paths are walked from the root through size-limited directory listings, and a name
 * must match exactly one entry. An import writes a hidden file beside its destination and takes
 * the final name by a rename as its last change.
 */
#include "workspace/ext4_edit_steps.hpp"

#include <vector>

#include "core/background_hasher.hpp"
#include "core/sha256.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "platform/random.hpp"
#include "workspace/ext4_preflight.hpp"

namespace morva::workspace {
namespace {

// Above the threshold at which BlockDigest hashes on its own thread, so a copy can overlap the
// next transfer with the hashing of the last block.
constexpr std::size_t kCopyBlockBytes = 1u << 20;
constexpr std::uint16_t kNewFolderPermissions = 0755;
constexpr std::uint16_t kNewFilePermissions = 0644;

std::unexpected<Error> invalid(const char* message) { return fail(ErrorKind::InvalidInput, message); }

// Turns a library result into the application's error type. The value is moved out, which lets
// move-only results such as the open file's unique_ptr pass through.
template <typename T>
Result<T> converted(Ext4Result<T> r) {
  if (!r) return fail(ext4_write_error_to_io(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

Status converted_status(Ext4Status r) {
  if (!r) return fail(ext4_write_error_to_io(r.error()));
  return {};
}

std::unexpected<Error> not_movable() { return invalid("Only regular files and directories can be moved."); }
std::unexpected<Error> not_deletable() { return invalid("Only regular files and empty directories can be deleted."); }
std::unexpected<Error> replacement_refused() {
  return invalid("Replacement requires a regular file with one link and no external ACL/xattrs.");
}

// A replacement puts a new inode under the name and carries over only owner, group and permission
// bits. A second hard link would go on showing the old contents, and attributes in an external
// block would be lost, so both are refused.
bool replaceable(const Ext4InodeFacts& facts) {
  return facts.is_regular() && facts.links == 1 && facts.xattr_block == 0;
}

// An import whose data alone cannot fit in the free blocks is refused before
// anything is written.
Status import_space_check(const Ext4Fs& fs, std::uint64_t size) {
  const std::uint64_t block = fs.block_size();
  // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks give 2 full blocks and a remainder,
  // so 3 are needed. An empty file needs 0 and passes even on a full volume. A replacement needs
  // the full amount too, because the old file keeps its blocks until the final rename.
  const std::uint64_t needed = size / block + (size % block != 0);
  const std::uint64_t free = fs.free_blocks();
  if (needed <= free) return {};
  return fail(ErrorKind::InvalidInput, "not enough free space: the file needs " + std::to_string(needed * block) +
                                           " bytes, the file system has " + std::to_string(free * block) + " free");
}

constexpr const char* kRetainedNote = "; hidden file retained at ";

std::string hidden_path(std::string_view destination, const std::string& hidden) {
  const std::size_t slash = destination.rfind('/');
  // Keeps the slash: "/a/b.txt" gives "/a/" plus the hidden name, and "/b.txt" gives "/" plus it.
  return std::string(destination.substr(0, slash + 1)) + hidden;
}

// A failure once the hidden file exists keeps it: what is done so far is
// made lasting, and the error names the file.
Error hidden_file_retained(Ext4Fs& fs, const Error& error, const std::string& path) {
  // The first error keeps its kind and leads the message, so a cancelled import still reports
  // Interrupted. A failing checkpoint only adds to the text.
  std::string message = error.message() + kRetainedNote + path + "; Delete removes it";
  if (auto kept = fs.checkpoint(); !kept)
    message += "; writing it to the volume also failed: " + ext4_write_error_to_io(kept.error()).message();
  return Error(error.kind(), std::move(message));
}

// Shared by the precheck, which passes null for every output, and by rename_step, which needs them
// all. Outputs are written only after the last check has passed.
Status rename_checks(Ext4Fs& fs, const Rename& op, std::uint32_t* moved, std::uint32_t* from_dir,
                     std::string* from_name, std::uint32_t* to_dir, std::string* to_name) {
  auto [fp, fname] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.from));
  const std::uint32_t ino = MORVA_TRY(ext4_edit_entry_unique_lookup(fs, fp, fname));
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
  // Symbolic links, devices and other special inodes are refused, as only files and directories
  // are handled.
  if (!facts.is_directory() && !facts.is_regular()) return not_movable();
  auto [tp, tname] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.to));
  MORVA_CHECK(ext4_edit_dest_absent(fs, tp, tname));
  if (moved) *moved = ino;
  if (from_dir) *from_dir = fp;
  if (from_name) *from_name = fname;
  if (to_dir) *to_dir = tp;
  if (to_name) *to_name = tname;
  return {};
}

// Runs in the precheck only. A directory passes when its listing holds nothing but "." and "..";
// the listing is bounded, so an oversized directory is refused before its entries are judged.
Status delete_checks(Ext4Fs& fs, const Delete& op) {
  auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.path));
  const std::uint32_t ino = MORVA_TRY(ext4_edit_entry_unique_lookup(fs, parent, name));
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
  if (facts.is_directory()) {
    const auto entries = MORVA_TRY(ext4_edit_dir_entries_bounded(fs, ino));
    if (ext4_edit_dir_has_real_entries(entries)) return invalid("Directory is not empty.");
    return {};
  }
  if (!facts.is_regular()) return not_deletable();
  return {};
}

Result<Ext4StepResult> create_directory_step(Ext4Fs& fs, const CreateDirectory& op) {
  auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.path));
  // Checked again here because the precheck ran on an earlier open of the volume.
  MORVA_CHECK(ext4_edit_dest_absent(fs, parent, name));
  MORVA_TRY(converted(fs.mkdir(parent, name, kNewFolderPermissions)));
  Ext4StepResult r{"Created folder " + op.path, 0, {}};
  r.expectation.kind = Ext4EditExpectation::Kind::Folder;
  r.expectation.path = op.path;
  return r;
}

Result<Ext4StepResult> rename_step(Ext4Fs& fs, const Rename& op) {
  std::uint32_t ino = 0, from_dir = 0, to_dir = 0;
  std::string from_name, to_name;
  MORVA_CHECK(rename_checks(fs, op, &ino, &from_dir, &from_name, &to_dir, &to_name));
  // The last argument forbids replacing an existing destination; import_step passes its replace
  // choice in the same place.
  MORVA_CHECK(converted_status(fs.rename(from_dir, from_name, to_dir, to_name, false)));
  Ext4StepResult r{"Moved " + op.from + " to " + op.to, 0, {}};
  r.expectation.kind = Ext4EditExpectation::Kind::Moved;
  r.expectation.path = op.from;
  r.expectation.to = op.to;
  // A move changes directory entries and not the inode, so finding this number under the new path
  // after reopening proves that the same object arrived there.
  r.expectation.inode = ino;
  return r;
}

Result<Ext4StepResult> delete_step(Ext4Fs& fs, const Delete& op) {
  auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.path));
  const std::uint32_t ino = MORVA_TRY(ext4_edit_entry_unique_lookup(fs, parent, name));
  // Read before the removal: the type selects unlink or rmdir, and the size is reported in the
  // result once the entry is gone.
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
  if (facts.is_regular()) {
    MORVA_CHECK(converted_status(fs.unlink(parent, name)));
  } else if (facts.is_directory()) {
    MORVA_CHECK(converted_status(fs.rmdir(parent, name)));
  } else {
    return not_deletable();
  }
  Ext4StepResult r{"Deleted " + op.path, facts.size, {}};
  r.expectation.kind = Ext4EditExpectation::Kind::Absent;
  r.expectation.path = op.path;
  return r;
}

// The defaults serve a new file, which is created with 0644. The owner and group are applied only
// for a replacement, after being filled from the old inode.
struct KeptOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t permissions = kNewFilePermissions;
};

// Feeds blocks into a digest, on a thread of its own for blocks of 256 KiB and
// more when one starts, so that the next block's transfer overlaps the last
// one's digest. Blocks are
// handed in from two buffers taken in turn; each stays untouched until the
// next block is handed in.
class BlockDigest {
 public:
  explicit BlockDigest(std::size_t block_bytes) : hasher_(digest_) {
    buffers_[0].resize(block_bytes);
    // If the thread does not start, beside_ stays false and each block is hashed inline from the
    // single buffer, with the same digest as the result.
    if (block_bytes >= kBesideBlockBytes && hasher_.start("import-hash")) {
      beside_ = true;
      buffers_[1].resize(block_bytes);
    }
  }
  // The buffer for the next block.
  std::span<std::uint8_t> buffer() { return buffers_[turn_]; }
  // Adds the first `n` bytes of the buffer given out last.
  void add(std::size_t n) {
    const auto block = std::span<const std::uint8_t>(buffers_[turn_]).first(n);
    if (!beside_) {
      digest_.update(block);
      return;
    }
    // The wait frees the other buffer before the turn passes to it. With block A in buffer 0 being
    // hashed, the caller fills buffer 1; adding that block waits for A, submits buffer 1 and gives
    // out buffer 0 again. Without the wait, the caller could overwrite bytes still being hashed.
    hasher_.wait();
    hasher_.submit(block);
    turn_ ^= 1;
  }
  std::string hex() {
    // The last block may still be in work, and finishing the digest before it is done would leave
    // its bytes out. Call this once, after the last add.
    hasher_.wait();
    return sha256_digest_hex(digest_.finish());
  }

 private:
  static constexpr std::size_t kBesideBlockBytes = 256u << 10;
  // The member order matters: hasher_ is bound to digest_ and reads from the buffers, so it is
  // built after them and destroyed before them.
  std::vector<std::uint8_t> buffers_[2];
  Sha256 digest_;
  BackgroundHasher hasher_;
  bool beside_ = false;
  std::size_t turn_ = 0;
};

// Copies the source into the open hidden file, hashing the same bytes.
Result<std::string> import_copy(const platform::FileHandle& source, std::uint64_t size, Ext4File& target,
                                const std::atomic<bool>& cancel, const Ext4EditProgress& progress) {
  BlockDigest digest(kCopyBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    // Tested before each block, so a cancel takes effect after at most one more block and is also
    // seen for an empty source.
    if (cancel.load()) return fail(ErrorKind::Interrupted, kExt4EditCancelledText);
    const auto buffer = digest.buffer();
    const std::size_t n = MORVA_TRY(platform::file_read_full(source, buffer));
    if (n == 0) break;
    std::uint64_t end = 0;
    // Tested before the write, so the hidden file never receives bytes past the size measured at
    // the start. With a size of 1500000, the second block may bring 451424 bytes after the first
    // 1048576; one byte more makes the end 1500001 and stops the copy.
    if (__builtin_add_overflow(total, n, &end) || end > size)
      return invalid("Imported source grew during copying; partial hidden file retained.");
    const std::uint64_t reached = MORVA_TRY(converted(target.write_at(total, buffer.first(n))));
    // write_at answers with the offset it reached, not a byte count, so it is compared with end
    // and not with n.
    if (reached != end) return fail(ErrorKind::WriteZero, "Short ext4 write; partial hidden file retained.");
    // Added only after the full write, so the digest covers exactly the bytes that went into the
    // hidden file.
    digest.add(n);
    total = end;
    if (progress) progress(total, size);
  }
  // Catches a source that became shorter. A change that leaves the length alone is left to the
  // identity comparison in import_fill.
  if (total != size) return invalid("Imported source changed; partial hidden file retained.");
  return digest.hex();
}

// The hidden file's contents, and for a replacement the kept owner, group and
// permission bits; the copy's digest.
Result<std::string> import_fill(Ext4Fs& fs, std::uint32_t ino, const platform::FileHandle& source,
                                const std::string& identity, std::uint64_t size, const Import& op,
                                const KeptOwner& kept, const std::atomic<bool>& cancel,
                                const Ext4EditProgress& progress) {
  std::string sha;
  {
    // The block scope ends the life of the open file before the owner and permissions of its inode
    // are changed.
    std::unique_ptr<Ext4File> file = MORVA_TRY(converted(fs.file_open(ino, true)));
    auto copied = import_copy(source, size, *file, cancel, progress);
    // The file is closed (its size and blocks written back) on every path.
    auto closed = file->close();
    // The copy's error comes first, as it is the earlier cause; a close error is reported only
    // when the copy itself succeeded.
    if (!copied) return fail(copied.error());
    if (!closed) return fail(ext4_write_error_to_io(closed.error()));
    sha = *copied;
  }
  // Asked again of the same open handle and compared with the values taken before the copy, so a
  // source altered meanwhile does not reach the final name.
  const std::uint64_t size_again = MORVA_TRY(platform::file_size(source));
  const std::string identity_again = MORVA_TRY(platform::image_file_identity(source));
  if (size_again != size || identity_again != identity)
    return invalid("Imported source changed; partial hidden file retained.");
  if (op.replace) {
    // The permission bits are written last, so the kept ones stand whatever the change of owner
    // does to them. A new file skips both calls and keeps what create_file gave it.
    MORVA_CHECK(converted_status(fs.set_owner(ino, kept.uid, kept.gid)));
    MORVA_CHECK(converted_status(fs.set_permissions(ino, kept.permissions)));
  }
  return sha;
}

// The order carries the guarantee: measure the source, settle the destination, test the space,
// fill a hidden file, make it lasting, then rename it. Until the rename succeeds, an existing
// destination keeps its old contents.
Result<Ext4StepResult> import_step(Ext4Fs& fs, const Import& op, const std::atomic<bool>& cancel,
                                   const Ext4EditProgress& progress) {
  platform::FileHandle source = MORVA_TRY(platform::input_file_open_regular(op.source));
  const std::string identity = MORVA_TRY(platform::image_file_identity(source));
  const std::uint64_t size = MORVA_TRY(platform::file_size(source));

  auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op.destination));
  KeptOwner kept;
  // Three outcomes are kept apart: a name that exists needs replace, a missing one forbids it, and
  // any other lookup error is passed on instead of being taken for absence.
  auto found = ext4_edit_dir_lookup(fs, parent, name);
  if (found) {
    if (!op.replace) return invalid("Destination exists; select Replace explicitly.");
    const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, *found));
    if (!replaceable(facts)) return replacement_refused();
    // The mask drops the file type in the top four bits and keeps the permission, setuid, setgid
    // and sticky bits: 0x81ED, a regular file with 0755, becomes 0x01ED.
    kept = KeptOwner{facts.uid, facts.gid, static_cast<std::uint16_t>(facts.mode & 0x0FFF)};
  } else if (found.error().is_not_found()) {
    if (op.replace) return invalid("Replacement target does not exist.");
  } else {
    return fail(ext4_write_error_to_io(found.error()));
  }
  MORVA_CHECK(import_space_check(fs, size));

  // Placed in the destination's own directory, so the last step only changes a name there. The
  // random part keeps the names of retained files from earlier imports apart.
  const std::string hidden = ".morva-import-" + MORVA_TRY(platform::random_hex_id());
  MORVA_CHECK(ext4_edit_dest_absent(fs, parent, hidden));
  // Errors up to and including this call are returned plain, without the note about a retained
  // file.
  const std::uint32_t ino = MORVA_TRY(converted(fs.create_file(parent, hidden, kept.permissions)));

  // From here on a failure keeps the hidden file; the final rename alone is
  // whole or nothing, back to the complete hidden file.
  const std::string kept_path = hidden_path(op.destination, hidden);
  auto sha = import_fill(fs, ino, source, identity, size, op, kept, cancel, progress);
  if (!sha) return fail(hidden_file_retained(fs, sha.error(), kept_path));
  // Makes the complete contents lasting before the rename, which is why a failed rename needs no
  // further checkpoint and builds its error directly. If this checkpoint fails,
  // hidden_file_retained tries once more.
  if (auto lasting = fs.checkpoint(); !lasting)
    return fail(hidden_file_retained(fs, ext4_write_error_to_io(lasting.error()), kept_path));
  if (auto renamed = fs.rename(parent, hidden, parent, name, op.replace); !renamed) {
    const Error error = ext4_write_error_to_io(renamed.error());
    return fail(Error(error.kind(), error.message() + kRetainedNote + kept_path + "; Delete removes it"));
  }
  Ext4StepResult r{"Saved " + op.destination, size, {}};
  r.expectation.kind = Ext4EditExpectation::Kind::Imported;
  r.expectation.path = op.destination;
  r.expectation.bytes = size;
  // The digest of the bytes read from the source; imported_verify compares it with what the
  // reopened volume returns.
  r.expectation.sha256 = *sha;
  return r;
}

// Only a not-found answer for the last component counts as absent. A parent that no longer
// resolves is an error, so a damaged path is not mistaken for a successful deletion.
Status absent_check(Ext4Fs& fs, std::string_view path) {
  auto [parent_path, name] = MORVA_TRY(ext4_edit_path_split_parent(path));
  auto parent = ext4_edit_dir_path_resolve(fs, parent_path);
  if (!parent) return fail(parent.error());
  auto found = ext4_edit_dir_lookup(fs, *parent, name);
  if (!found && found.error().is_not_found()) return {};
  if (!found) return fail(ext4_write_error_to_io(found.error()));
  return invalid("Deleted entry is still present after reopen.");
}

// The inode a full path names, its last component looked up without walking
// into it.
Result<std::uint32_t> path_inode(Ext4Fs& fs, std::string_view path) {
  // The last component may be of any type; callers test the type or the inode number themselves.
  auto [parent_path, name] = MORVA_TRY(ext4_edit_path_split_parent(path));
  const std::uint32_t parent = MORVA_TRY(ext4_edit_dir_path_resolve(fs, parent_path));
  return converted(ext4_edit_dir_lookup(fs, parent, name));
}

Status imported_verify(Ext4Fs& fs, const Ext4EditExpectation& e) {
  const std::uint32_t ino = MORVA_TRY(path_inode(fs, e.path));
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
  // The cheap comparison comes first, so a wrong length is reported without reading the contents.
  if (facts.size != e.bytes) return invalid("Imported size differs after reopen.");
  std::unique_ptr<Ext4File> file = MORVA_TRY(converted(fs.file_open(ino, false)));
  // The buffer is no larger than the file: 10 bytes get a 10-byte buffer and inline hashing, while
  // 300 KiB is enough for the hashing thread. An empty file gets one byte, skips the loop and is
  // compared by the digest of no data.
  BlockDigest digest(std::min<std::uint64_t>(kCopyBlockBytes, std::max<std::uint64_t>(e.bytes, 1)));
  std::uint64_t done = 0;
  while (done < e.bytes) {
    const Ext4InodeFacts now = MORVA_TRY(ext4_edit_inode_read(fs, ino));
    if (!now.is_regular()) return fail(ErrorKind::Other, "ext4 inode is not a regular file");
    const auto buffer = digest.buffer();
    // Never asks for bytes past the expected end. A short read is accepted and the loop continues
    // from the new offset; a read of 0 bytes is an error, as it would otherwise repeat forever.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.bytes - done));
    const std::size_t n = MORVA_TRY(converted(file->read_at(done, buffer.first(want))));
    if (n == 0) return invalid("Imported file ended early after reopen.");
    digest.add(n);
    done += n;
  }
  if (digest.hex() != e.sha256) return invalid("Imported SHA-256 differs after reopen.");
  return {};
}

}  // namespace

Result<Ext4InodeFacts> ext4_edit_inode_read(Ext4Fs& fs, std::uint32_t ino) { return converted(fs.inode_read(ino)); }

// The size is tested before the listing, so an oversized directory is never read, and the entry
// count is tested afterwards. Path walks, creations, moves and imports pass through here as well
// as deletions.
Result<std::vector<Ext4DirEntry>> ext4_edit_dir_entries_bounded(Ext4Fs& fs, std::uint32_t dir) {
  const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, dir));
  if (facts.size > kExt4DirScanMaxBytes) return invalid("directory exceeds the bounded deletion scan limit");
  auto entries = MORVA_TRY(converted(fs.dir_list(dir)));
  if (entries.size() > kExt4DirMaxEntries) return invalid("directory exceeds the bounded deletion entry limit");
  return entries;
}

bool ext4_edit_dir_has_real_entries(const std::vector<Ext4DirEntry>& entries) {
  for (const auto& e : entries)
    if (e.name != "." && e.name != "..") return true;
  return false;
}

// Reads the directory's inode first, so an unreadable directory gives its own error. The library's
// error type is kept because callers must tell not-found from other failures.
Ext4Result<std::uint32_t> ext4_edit_dir_lookup(Ext4Fs& fs, std::uint32_t dir, std::string_view name) {
  MORVA_EXT4_CHECK(fs.inode_read(dir));
  return fs.lookup(dir, name);
}

// Expects a path starting with "/", as the walk begins at position 1. For "/a/b" it takes "a" from
// 1 to 2, then "b" from 3 to 4, and stops at position 5. A trailing or doubled slash yields an
// empty component, which matches no entry and is refused.
Result<std::uint32_t> ext4_edit_dir_path_resolve(Ext4Fs& fs, std::string_view path) {
  if (path == "/") return kExt4RootInode;
  std::uint32_t at = kExt4RootInode;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    const auto entries = MORVA_TRY(ext4_edit_dir_entries_bounded(fs, at));
    std::size_t matches = 0;
    for (const auto& e : entries)
      if (e.name == component) ++matches;
    // A damaged directory can hold one name twice, and a lookup would then pick one of them
    // silently; requiring a single match refuses that.
    if (matches != 1) return invalid("file path contains a missing or ambiguous directory component");
    const std::uint32_t next = MORVA_TRY(converted(ext4_edit_dir_lookup(fs, at, component)));
    const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, next));
    // The inode is tested as it is and links are not followed, so the walk cannot be led to
    // another place in the tree.
    if (!facts.is_directory()) return invalid("file path traverses a non-directory or symlink component");
    at = next;
    pos = end + 1;
  }
  return at;
}

Result<std::pair<std::uint32_t, std::string>> ext4_edit_parent_and_name(Ext4Fs& fs, std::string_view path) {
  auto [parent_path, name] = MORVA_TRY(ext4_edit_path_split_parent(path));
  const std::uint32_t parent = MORVA_TRY(ext4_edit_dir_path_resolve(fs, parent_path));
  // The listing is discarded; it is made so that a parent over the limits, or one that cannot be
  // listed, is refused before the caller goes on.
  MORVA_TRY(ext4_edit_dir_entries_bounded(fs, parent));
  return std::pair<std::uint32_t, std::string>(parent, std::string(name));
}

// Asks by listing and by lookup, and a name found by either is refused. Success needs a clear
// not-found from the lookup; any other error is passed on.
Status ext4_edit_dest_absent(Ext4Fs& fs, std::uint32_t dir, std::string_view name) {
  const auto entries = MORVA_TRY(ext4_edit_dir_entries_bounded(fs, dir));
  for (const auto& e : entries)
    if (e.name == name) return invalid("Destination already exists or is ambiguous.");
  auto found = ext4_edit_dir_lookup(fs, dir, name);
  if (found) return invalid("Destination already exists.");
  if (found.error().is_not_found()) return {};
  return fail(ext4_write_error_to_io(found.error()));
}

Result<std::uint32_t> ext4_edit_entry_unique_lookup(Ext4Fs& fs, std::uint32_t dir, std::string_view name) {
  const auto entries = MORVA_TRY(ext4_edit_dir_entries_bounded(fs, dir));
  std::size_t matches = 0;
  for (const auto& e : entries)
    if (e.name == name) ++matches;
  if (matches != 1) return invalid("Entry is missing or ambiguous.");
  return converted(ext4_edit_dir_lookup(fs, dir, name));
}

// Changes nothing on the volume, so it can run on a read-only view. Journal recovery names no path
// and has nothing to test here.
Status ext4_edit_precheck(Ext4Fs& fs, const Ext4EditOperation& operation) {
  if (std::holds_alternative<RecoverJournal>(operation)) return {};
  if (const auto* op = std::get_if<CreateDirectory>(&operation)) {
    auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op->path));
    return ext4_edit_dest_absent(fs, parent, name);
  }
  if (const auto* op = std::get_if<Rename>(&operation))
    return rename_checks(fs, *op, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (const auto* op = std::get_if<Import>(&operation)) {
    std::uint64_t size = 0;
    {
      // The inner scope closes the source again once its size is known; import_step opens it anew
      // and takes its own measurements.
      platform::FileHandle source = MORVA_TRY(platform::input_file_open_regular(op->source));
      size = MORVA_TRY(platform::file_size(source));
    }
    auto [parent, name] = MORVA_TRY(ext4_edit_parent_and_name(fs, op->destination));
    if (op->replace) {
      const std::uint32_t ino = MORVA_TRY(ext4_edit_entry_unique_lookup(fs, parent, name));
      const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
      if (!replaceable(facts)) return replacement_refused();
    } else {
      MORVA_CHECK(ext4_edit_dest_absent(fs, parent, name));
    }
    return import_space_check(fs, size);
  }
  // Delete is the one alternative left here. An alternative added to the variant without a branch
  // above would make std::get throw.
  return delete_checks(fs, std::get<Delete>(operation));
}

Result<Ext4StepResult> ext4_edit_step(Ext4Fs& fs, const Ext4EditOperation& operation, const std::atomic<bool>& cancel,
                                      const Ext4EditProgress& progress) {
  if (const auto* op = std::get_if<CreateDirectory>(&operation)) return create_directory_step(fs, *op);
  if (const auto* op = std::get_if<Rename>(&operation)) return rename_step(fs, *op);
  if (const auto* op = std::get_if<Import>(&operation)) return import_step(fs, *op, cancel, progress);
  if (const auto* op = std::get_if<Delete>(&operation)) return delete_step(fs, *op);
  // Reached for journal recovery, for which this function makes no call on the volume. An
  // alternative added without a branch above would also end here and report this text.
  return Ext4StepResult{"Journal replay and orphan recovery completed", 0, {}};
}

// Meant for a fresh open, so that the answers come from what was stored and not from the state of
// the editing session. It takes only the expectation, not the operation.
Status ext4_edit_reopen_verify(Ext4Fs& fs, const Ext4EditExpectation& e) {
  using Kind = Ext4EditExpectation::Kind;
  switch (e.kind) {
    case Kind::Nothing:
      return {};
    case Kind::Folder: {
      const std::uint32_t ino = MORVA_TRY(path_inode(fs, e.path));
      const Ext4InodeFacts facts = MORVA_TRY(ext4_edit_inode_read(fs, ino));
      if (!facts.is_directory()) return invalid("Created directory did not persist.");
      return {};
    }
    case Kind::Absent:
      return absent_check(fs, e.path);
    case Kind::Moved: {
      // Both halves are needed: the old name must be gone, and the new one must lead to the
      // recorded inode and not to another object of that name.
      MORVA_CHECK(absent_check(fs, e.path));
      const std::uint32_t ino = MORVA_TRY(path_inode(fs, e.to));
      if (ino != e.inode) return invalid("Renamed inode did not persist.");
      return {};
    }
    case Kind::Imported:
      return imported_verify(fs, e);
  }
  return {};
}

}  // namespace morva::workspace
