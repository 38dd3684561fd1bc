/*
 * Builds the reader's errors and answers questions about them afterwards. The builders pair a
 * message with an Ext4Fault payload, taking fixed wording from the lookup tables at the top, while
 * the predicates at the bottom look only at the payload and never at the text. I/O errors are the
 * exception: they keep what their cause carried and gain only a prefix. A new kind therefore needs
 * both its wording and its mapping to a general ErrorKind considered here.
 */
#include "ext4_reader/ext4_error.hpp"

#include <utility>


namespace morva::ext4_reader {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing kind. The return after it covers values outside the enumeration.
std::string_view simple_text(Ext4ErrorKind kind) {
  switch (kind) {
    case Ext4ErrorKind::NotAbsolute: return "path is not absolute";
    case Ext4ErrorKind::NotSymlink: return "path is not a symlink";
    case Ext4ErrorKind::NotFound: return "file not found";
    case Ext4ErrorKind::IsDirectory: return "path is a directory";
    case Ext4ErrorKind::NotDirectory: return "path is not a directory";
    case Ext4ErrorKind::SpecialFile: return "path is a special file";
    case Ext4ErrorKind::FileTooLarge: return "file is too large to store in memory";
    case Ext4ErrorKind::NotUtf8: return "data is not utf-8";
    case Ext4ErrorKind::MalformedPath: return "data is not a valid path";
    case Ext4ErrorKind::PathTooLong: return "path is too long";
    case Ext4ErrorKind::TooManySymlinks: return "too many levels of symbolic links";
    case Ext4ErrorKind::Encrypted: return "file is encrypted";
    case Ext4ErrorKind::Io: return "io error";
    case Ext4ErrorKind::Incompatible: return "incompatible filesystem";
    case Ext4ErrorKind::Corrupt: return "corrupt filesystem";
  }
  return "corrupt filesystem";
}

// Chooses the general kind seen by callers who know nothing of ext4.
ErrorKind simple_error_kind(Ext4ErrorKind kind) {
  switch (kind) {
    case Ext4ErrorKind::NotFound: return ErrorKind::NotFound;
    case Ext4ErrorKind::IsDirectory: return ErrorKind::IsADirectory;
    case Ext4ErrorKind::NotDirectory: return ErrorKind::NotADirectory;
    case Ext4ErrorKind::NotAbsolute:
    case Ext4ErrorKind::MalformedPath:
    case Ext4ErrorKind::PathTooLong: return ErrorKind::InvalidInput;
    case Ext4ErrorKind::Encrypted:
    case Ext4ErrorKind::SpecialFile:
    case Ext4ErrorKind::Incompatible: return ErrorKind::Unsupported;
    // Takes in NotSymlink, FileTooLarge, NotUtf8, TooManySymlinks, Io and Corrupt; a newly added
    // kind also lands here silently.
    default: return ErrorKind::InvalidData;
  }
}

// Covers the kinds whose message needs no number or other value.
std::string_view fixed_corrupt_text(Ext4Corrupt kind) {
  switch (kind) {
    case Ext4Corrupt::SuperblockMagic: return "invalid superblock magic";
    case Ext4Corrupt::SuperblockChecksum: return "invalid superblock checksum";
    case Ext4Corrupt::BlockSize: return "invalid block size";
    case Ext4Corrupt::TooManyBlockGroups: return "too many block groups";
    case Ext4Corrupt::InodesPerGroupZero: return "inodes per block group is zero";
    case Ext4Corrupt::DescriptorSize: return "invalid block group descriptor size";
    case Ext4Corrupt::BlocksPerGroupZero: return "blocks per group is zero";
    case Ext4Corrupt::InodeSize: return "inode size is invalid";
    case Ext4Corrupt::JournalInode: return "invalid journal inode";
    case Ext4Corrupt::JournalSize: return "journal size is invalid";
    case Ext4Corrupt::JournalMagic: return "journal magic is invalid";
    case Ext4Corrupt::JournalSuperblockChecksum: return "journal superblock checksum is invalid";
    case Ext4Corrupt::JournalBlockSize: return "journal block size does not match filesystem block size";
    case Ext4Corrupt::JournalTruncated: return "journal is truncated";
    case Ext4Corrupt::JournalSequence: return "journal's first commit doesn't match the expected sequence";
    case Ext4Corrupt::JournalCommitChecksum: return "journal commit block checksum is invalid";
    case Ext4Corrupt::JournalDescriptorChecksum: return "journal descriptor block checksum is invalid";
    case Ext4Corrupt::JournalTagChecksum: return "journal descriptor tag checksum is invalid";
    case Ext4Corrupt::JournalRevokeChecksum: return "journal revocation block checksum is invalid";
    case Ext4Corrupt::JournalSequenceOverflow: return "journal sequence number overflowed";
    case Ext4Corrupt::JournalDescriptorTruncated: return "journal descriptor block is truncated";
    case Ext4Corrupt::TooManyBlocks: return "too many blocks in file";
    // Kinds that need a value, such as DescriptorChecksum, have no fixed text. Their callers must
    // pass the detail themselves, or the message ends after "corrupt filesystem: ".
    default: return "";
  }
}

// Texts of the form "{prefix}{inode}{suffix}".
std::pair<std::string_view, std::string_view> inode_text(Ext4Corrupt kind) {
  switch (kind) {
    case Ext4Corrupt::InodeChecksum: return {"invalid checksum for inode ", ""};
    case Ext4Corrupt::InodeTimestamp: return {"inode ", " has invalid timestamp"};
    case Ext4Corrupt::SymlinkPath: return {"inode ", " has an invalid symlink path"};
    case Ext4Corrupt::ExtentMagic: return {"extent in inode ", " has invalid magic"};
    case Ext4Corrupt::ExtentChecksum: return {"extent in inode ", " has an invalid checksum"};
    case Ext4Corrupt::ExtentDepth: return {"extent in inode ", " has an invalid depth"};
    case Ext4Corrupt::ExtentData: return {"extent data in inode ", " is invalid"};
    case Ext4Corrupt::ExtentBlock: return {"extent in inode ", " points to an invalid block"};
    case Ext4Corrupt::ExtentNodeSize: return {"extent in inode ", " has a node with an invalid size"};
    case Ext4Corrupt::DirBlockChecksum: return {"directory block in inode ", " has an invalid checksum"};
    case Ext4Corrupt::DirEntryInvalid: return {"invalid directory entry in inode ", ""};
    // A kind without its own row yields just "inode 12", so a new inode kind needs a row above to
    // say what is wrong.
    default: return {"inode ", ""};
  }
}

}  // namespace

// Takes the lowest digit first and inserts each one at the front, so the highest ends up leading.
// 0x1f with width 4 grows from "f" to "1f" and is then padded to "001f"; a value longer than
// `width` is not cut.
std::string ext4_hex(std::uint64_t value, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs once before the test, so zero gives "0" and not an empty string.
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

// Passing Incompatible or Corrupt here would store detail 0, which reads as MissingFeatures or
// SuperblockMagic; those kinds have their own builders.
Error ext4_error(Ext4ErrorKind kind) {
  return Error::with_payload(simple_error_kind(kind), Ext4Fault{kind, 0}, std::string(simple_text(kind)));
}

// Attaches no Ext4Fault, so the predicates below answer from whatever payload the cause had, and
// asking ext4_is for Io does not recognise an error merely because it was built here.
Error ext4_io_error(const Error& cause) { return cause.with_prefix("io error: "); }

// The payload stores the enumerator as a plain int. Its numbers overlap those of Ext4Corrupt:
// detail 2 is HashAlgorithm here but BlockSize there, so `detail` means nothing without `kind`.
Error ext4_incompatible(Ext4Incompatible kind, std::string_view detail) {
  return Error::with_payload(ErrorKind::Unsupported, Ext4Fault{Ext4ErrorKind::Incompatible, static_cast<int>(kind)},
                             ext4_text("incompatible filesystem: ", detail));
}

// The other corrupt builders end up here, which keeps the prefix, the payload and the InvalidData
// kind the same for all of them.
Error ext4_corrupt(Ext4Corrupt kind, std::string_view detail) {
  return Error::with_payload(ErrorKind::InvalidData, Ext4Fault{Ext4ErrorKind::Corrupt, static_cast<int>(kind)},
                             ext4_text("corrupt filesystem: ", detail));
}

Error ext4_corrupt(Ext4Corrupt kind) { return ext4_corrupt(kind, fixed_corrupt_text(kind)); }

// Meant for the kinds listed in inode_text: ExtentDepth with inode 12 reads "corrupt filesystem:
// extent in inode 12 has an invalid depth".
Error ext4_corrupt_inode(Ext4Corrupt kind, std::uint32_t inode) {
  const auto [prefix, suffix] = inode_text(kind);
  // The joined string is a temporary passed as a view; it lives until the call returns, by which
  // time the full message has been built from it.
  return ext4_corrupt(kind, ext4_text(prefix, inode, suffix));
}

const Ext4Fault* ext4_fault(const Error& error) { return error.payload<Ext4Fault>(); }

bool ext4_is_corrupt(const Error& error, Ext4Corrupt kind) {
  const Ext4Fault* f = ext4_fault(error);
  // The null test comes first because errors from elsewhere have no fault, and the kind is tested
  // before `detail` because the two detail enumerations share numbers.
  return f && f->kind == Ext4ErrorKind::Corrupt && f->detail == static_cast<int>(kind);
}
bool ext4_is_corrupt(const Error& error) {
  const Ext4Fault* f = ext4_fault(error);
  return f && f->kind == Ext4ErrorKind::Corrupt;
}
bool ext4_is_incompatible(const Error& error) {
  const Ext4Fault* f = ext4_fault(error);
  return f && f->kind == Ext4ErrorKind::Incompatible;
}
// Ignores `detail`, so asking for Corrupt matches every corrupt kind.
bool ext4_is(const Error& error, Ext4ErrorKind kind) {
  const Ext4Fault* f = ext4_fault(error);
  return f && f->kind == kind;
}

}  // namespace morva::ext4_reader
