/*
 * Resolves a path by walking its text from left to right and rewriting that text along the way.
 * run() normalises the text and starts at the root inode, then calls step() until the position
 * reaches the end. step() looks up one component in the current directory, cuts "." and ".." out
 * of the text, and passes symbolic links to follow(), which splices the target in. The text before
 * the position names the components already walked, and ".." and relative links rely on that.
 * Counters for steps and links bound the loop even when links form a cycle.
 */
#include "ext4_reader/path_resolve.hpp"

#include <string>
#include <vector>

#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/file.hpp"

namespace morva::ext4_reader {

namespace {

constexpr std::size_t kFastSymlinkLimit = 60;

// Turns "//a///b/" into "/a/b/". With no doubled separators left, step() never sees an empty
// component.
std::string collapse_separators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The resolution state: the path text, the position of the next component in
// it and the directory that component is looked up in.
class Resolver {
 public:
  explicit Resolver(const Ext4Reader& reader) : reader_(reader) {}

  Result<Ext4Inode> run(const Path& path) {
    const std::string& raw = path.bytes();
    if (raw.empty() || raw.front() != '/') return fail(ext4_error(Ext4ErrorKind::NotAbsolute));
    if (raw.size() > kMaxPathLength) return fail(ext4_error(Ext4ErrorKind::PathTooLong));
    text_ = collapse_separators(raw);
    current_ = MORVA_TRY(ext4_reader_inode_read(reader_, kRootInode));
    position_ = 1;
    for (;;) {
      // For "/" the position is already at the end, so the root inode is returned without a
      // lookup.
      if (position_ >= text_.size()) return current_;
      std::size_t end = text_.find('/', position_);
      if (end == std::string::npos) end = text_.size();
      MORVA_CHECK(step(end));
    }
  }

 private:
  Status step(std::size_t end) {
    if (++steps_ > kMaxResolveSteps) return fail(ext4_error(Ext4ErrorKind::PathTooLong));
    if (current_.type != Ext4FileType::Directory) return fail(ext4_error(Ext4ErrorKind::NotDirectory));
    // This applies to directories that are searched. An encrypted inode found as the last
    // component is still returned.
    if (current_.flags & kInodeFlagEncrypted) return fail(ext4_error(Ext4ErrorKind::Encrypted));
    const std::string component = text_.substr(position_, end - position_);
    const std::uint32_t number = MORVA_TRY(ext4_dir_lookup(reader_, current_, as_bytes(component)));
    Ext4Inode found = MORVA_TRY(ext4_reader_inode_read(reader_, number));
    const std::size_t after = end < text_.size() ? end + 1 : end;
    if (component == ".") {
      current_ = found;
      text_.erase(position_, after - position_);
      return {};
    }
    if (component == "..") {
      current_ = found;
      std::size_t start = position_;
      // Drops the preceding component together with "..". In "/a/b/../c" the position is 5, the
      // search from index 3 finds the slash at 2, and erasing from 3 up to 8 leaves "/a/c" with
      // the position at 3. At position 1 nothing precedes, so only ".." is removed.
      if (position_ > 1) start = text_.rfind('/', position_ - 2) + 1;
      text_.erase(start, after - start);
      position_ = start;
      return {};
    }
    if (found.type == Ext4FileType::Symlink) return follow(found, end);
    current_ = found;
    position_ = after;
    return {};
  }

  // Replaces the link's name in the text by its target. For "/a/l/x" with l pointing to "b/c" the
  // text becomes "/a/b/c/x"; position and directory stay as they are, so "b" is looked up next in
  // "/a".
  Status follow(const Ext4Inode& link, std::size_t end) {
    // Forty links may be followed in one resolution; the forty-first fails.
    if (++links_ > kMaxSymlinks) return fail(ext4_error(Ext4ErrorKind::TooManySymlinks));
    const Path target = MORVA_TRY(ext4_symlink_target(reader_, link));
    const std::string& t = target.bytes();
    std::string next;
    if (t.front() == '/') {
      next = t + text_.substr(end);
    } else {
      next = text_.substr(0, position_) + t + text_.substr(end);
    }
    // The limit applies to the spliced text before separators are collapsed, so repeated links
    // cannot grow it without bound.
    if (next.size() > kMaxPathLength) return fail(ext4_error(Ext4ErrorKind::PathTooLong));
    text_ = collapse_separators(next);
    // An absolute target discards the walked part, so the walk restarts at the root with the new
    // text.
    if (t.front() == '/') {
      current_ = MORVA_TRY(ext4_reader_inode_read(reader_, kRootInode));
      position_ = 1;
    }
    return {};
  }

  const Ext4Reader& reader_;
  std::string text_;
  std::size_t position_ = 1;
  Ext4Inode current_;
  int steps_ = 0;
  int links_ = 0;
};

}  // namespace

Result<Path> ext4_symlink_target(const Ext4Reader& reader, const Ext4Inode& link) {
  const auto invalid = [&] { return fail(ext4_corrupt_inode(Ext4Corrupt::SymlinkPath, link.number)); };
  if (link.size == 0) return invalid();
  // A target longer than a path may be cannot lead anywhere; it is not read.
  if (link.size > kMaxPathLength) return fail(ext4_error(Ext4ErrorKind::PathTooLong));
  std::string bytes;
  // The comparison is strict: a 59-byte target is taken from the inode's block area, a 60-byte one
  // from the file data.
  if (link.size < kFastSymlinkLimit) {
    bytes.assign(reinterpret_cast<const char*>(link.block_area.data()), static_cast<std::size_t>(link.size));
  } else {
    Ext4File file = MORVA_TRY(ext4_reader_file_open(reader, link));
    bytes.resize(static_cast<std::size_t>(link.size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const std::size_t n = MORVA_TRY(ext4_reader_file_read(
          file, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled)));
      // A read may return less than asked for, hence the loop. Zero bytes before the buffer is
      // full means the data ends short of the inode's size.
      if (n == 0) return invalid();
      filled += n;
    }
  }
  auto path = ext4_path_from_bytes(bytes);
  if (!path) return invalid();
  return *path;
}

Result<Ext4Inode> ext4_reader_path_resolve(const Ext4Reader& reader, const Path& path) {
  return Resolver(reader).run(path);
}

}  // namespace morva::ext4_reader
