/*
 * Keeps a JSON store of accepted host keys and decides whether an offered key is acceptable.
 * Writing goes through the reader: the list is loaded, the entry for one host and port is
 * replaced, and the result reaches the final path by rename. The decision loads the store afresh
 * and writes to it only when the user chooses to remember a new host. The serialized text is both
 * the file format and the input of the store's own fingerprint, so changing its layout changes
 * that fingerprint too.
 */
#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sha256.hpp"
#include "core/strict_json.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"

namespace morva::ssh {
namespace fs = std::filesystem;

std::string base64_unpadded(std::span<const uint8_t> bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Whole groups only: 32 digest bytes give ten groups (40 characters) and leave two bytes, which
  // add three more for 43.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills 6 bits and then 2 bits padded with zeros, so 0xFF becomes "/w".
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (rest == 2) {
    // Two leftover bytes need three characters, the last holding 4 real bits: 0x4D 0x61 becomes
    // "TWE".
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

std::string host_key_fingerprint_of_blob(std::span<const uint8_t> key_blob) {
  auto digest = sha256(key_blob);
  return "SHA256:" + base64_unpadded(digest);
}

// The members are joined by hand to fix their order and keep the text free of spaces; the JSON
// library is used for the strings so that quotes and control characters are escaped. An empty list
// gives "[]".
std::string known_hosts_serialize(const std::vector<KnownHostEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ",";
    out += "{\"host\":" + nlohmann::json(e.host).dump() + ",\"port\":" + std::to_string(e.port) +
           ",\"algorithm\":" + nlohmann::json(e.algorithm).dump() +
           ",\"fingerprint\":" + nlohmann::json(e.fingerprint).dump() + "}";
  }
  return out + "]";
}

namespace {

Result<std::string> text_member(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) return fail(ErrorKind::Other, "known-hosts entry member " + std::string(name) + " must be text");
  return v.get<std::string>();
}

// Accepts two shapes: an array of exactly four values in the order host, port, algorithm,
// fingerprint, or an object with those keys. Further keys in an object are ignored, and the next
// rewrite drops them.
Result<KnownHostEntry> entry_from_json(const nlohmann::json& v) {
  const nlohmann::json *host, *port, *algorithm, *fingerprint;
  if (v.is_array()) {
    if (v.size() != 4) return fail(ErrorKind::Other, "known-hosts entry must have four members");
    host = &v[0], port = &v[1], algorithm = &v[2], fingerprint = &v[3];
  } else if (v.is_object()) {
    // A null pointer marks an absent key, so that all four can be tested together before one is
    // dereferenced.
    auto get = [&](const char* key) -> const nlohmann::json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    host = get("host"), port = get("port"), algorithm = get("algorithm"), fingerprint = get("fingerprint");
    if (!host || !port || !algorithm || !fingerprint)
      return fail(ErrorKind::Other, "known-hosts entry is missing a member");
  } else {
    return fail(ErrorKind::Other, "known-hosts entry must be an object");
  }
  KnownHostEntry e;
  e.host = MORVA_TRY(text_member(*host, "host"));
  auto p = MORVA_TRY(json_u64(*port, "known-hosts port"));
  // Must come before the narrowing cast, which would turn 65536 into port 0.
  if (p > 65535) return fail(ErrorKind::Other, "known-hosts port is out of range");
  e.port = static_cast<uint16_t>(p);
  e.algorithm = MORVA_TRY(text_member(*algorithm, "algorithm"));
  e.fingerprint = MORVA_TRY(text_member(*fingerprint, "fingerprint"));
  return e;
}

// The parent and its missing ancestors, each made 0700.
Status parent_create(const fs::path& parent) {
  fs::path prefix;
  for (const auto& part : parent) {
    prefix /= part;
    // EEXIST is the normal case for ancestors already there, but it is also returned when the name
    // is a file or a symlink. That is why parent_walk_check runs afterwards.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  }
  return {};
}

// The new store in a fresh temporary beside it: written, flushed, closed.
Status temporary_write(const fs::path& temp, std::string_view text) {
  // O_EXCL makes an existing name an error, so a leftover file is never reused or truncated. Mode
  // 0600 keeps the store private to its owner, and the rename carries that mode to the final path.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  MORVA_CHECK(platform::file_write_all(file, text));
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  MORVA_CHECK(platform::file_sync(file));
  return file.close();
}

Status parent_walk_check(const fs::path& parent) {
  fs::path prefix;
  for (const auto& part : parent) {
    prefix /= part;
    struct stat st;
    // lstat looks at the link itself, so a symlinked ancestor is refused even when it leads to a
    // real directory.
    if (::lstat(prefix.c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, "known-hosts parent contains a symlink");
    if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidData, "known-hosts parent is not a directory");
  }
  return {};
}

}  // namespace

Result<std::vector<KnownHostEntry>> known_hosts_load(const fs::path& path) {
  struct stat st;
  // A dangling symlink does not count as a missing file here: lstat succeeds on it and the type
  // test below refuses it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<KnownHostEntry>{};
    return fail_errno(errno);
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_size) > kKnownHostsMaxBytes)
    return fail(ErrorKind::InvalidData, "unsafe or oversized known-hosts file");
  // O_NOFOLLOW covers the time since the lstat: if the last component has become a symlink, the
  // open fails.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail_errno(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may have grown since its size was taken, so the limit is applied again while
    // reading. Memory use stays within the limit plus one buffer.
    if (text.size() > kKnownHostsMaxBytes) break;
  }
  ::close(fd);
  if (text.size() > kKnownHostsMaxBytes) return fail(ErrorKind::InvalidData, "known-hosts file exceeds limit");
  auto parsed = strict_json_parse(text, {.max_bytes = kKnownHostsMaxBytes + 1});
  if (!parsed) return fail(ErrorKind::Other, parsed.error().message());
  if (!parsed->is_array()) return fail(ErrorKind::Other, "known-hosts file must hold a JSON array");
  std::vector<KnownHostEntry> out;
  // One malformed entry fails the whole load, so callers never work with a partly read store.
  for (const auto& v : *parsed) out.push_back(MORVA_TRY(entry_from_json(v)));
  return out;
}

Status known_hosts_remember(const fs::path& path, const std::string& host, uint16_t port, const std::string& algorithm,
                            const std::string& fingerprint, const platform::RandomSource& random) {
  // Only the host must be non-empty; the lengths are counted in bytes.
  if (host.empty() || host.size() > 255 || algorithm.size() > 128 || fingerprint.size() > 128)
    return fail(ErrorKind::InvalidInput, "host key identity exceeds limit");
  // A store that cannot be read or parsed stops here and is left as it was, not overwritten with a
  // single entry.
  auto entries = MORVA_TRY(known_hosts_load(path));
  // Drops every entry for this host and port, whatever its algorithm, so one key per pair remains
  // and the new one moves to the end. Port 2222 of the same host is untouched by a change to port
  // 22.
  std::erase_if(entries, [&](const KnownHostEntry& e) { return e.host == host && e.port == port; });
  entries.push_back({host, port, algorithm, fingerprint});
  std::string text = known_hosts_serialize(entries);
  // The same limit as in known_hosts_load, so a store too large to be read back is not written.
  if (text.size() > kKnownHostsMaxBytes) return fail(ErrorKind::InvalidData, "known-hosts file exceeds limit");
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent and is refused; "./name" passes.
  if (parent.empty()) return fail(ErrorKind::InvalidInput, "known-hosts path must have a parent");
  MORVA_TRY(parent_create(parent));
  MORVA_TRY(parent_walk_check(parent));
  auto id = MORVA_TRY(platform::random_hex_id(random));
  // In the same folder as the target, because a rename cannot cross file systems.
  fs::path temp = parent / ("known-hosts-" + id + ".tmp");
  MORVA_TRY(temporary_write(temp, text));
  // The replacing rename, then the folder's flush (platform::folder_sync).
  return platform::file_move_replace(temp, path);
}

Result<std::string> known_hosts_fingerprint(const fs::path& path) {
  auto entries = MORVA_TRY(known_hosts_load(path));
  // Hashes the re-serialized entries, not the file's bytes: spacing or the array shape of an entry
  // makes no difference, but the order of entries does.
  return sha256_hex_of_text(known_hosts_serialize(entries));
}

bool ssh_host_key_check(const HostKeyCheckInputs& in, const HostKeyIdentity& offered) {
  // Every accepting path ends here, so the observed slot is written only for an accepted key.
  auto accept = [&] {
    if (in.observed) in.observed->store(offered);
    return true;
  };
  auto ask = [&](uint8_t changed) {
    if (!in.prompt) return HostKeyDecision::Reject;
    return in.prompt({in.host, offered.algorithm, offered.fingerprint, in.port, changed});
  };
  // A mismatch with the pin is final: neither the switch below nor the prompt can override it.
  if (in.pinned) return *in.pinned == offered ? accept() : false;
  if (in.ignore_host_key_verification) return accept();
  auto entries = known_hosts_load(in.known_hosts_path);
  // An unreadable store refuses the connection. Treating it as empty would present a changed key
  // as a new host.
  if (!entries) return false;
  for (const auto& e : *entries) {
    // The first entry for this host and port settles the matter; a later duplicate is not looked
    // at. The host is compared byte for byte, so a difference in case makes it another host.
    if (e.host != in.host || e.port != in.port) continue;
    // Both parts must match, so a known host offering a key of another algorithm counts as
    // changed. The prompt that follows only informs the user, and its answer is dropped.
    if (e.algorithm == offered.algorithm && e.fingerprint == offered.fingerprint) return accept();
    (void)ask(1);
    return false;
  }
  // Only trust once and remember accept; reject and any other byte refuse.
  switch (ask(0)) {
    case HostKeyDecision::Remember:
      // If the key cannot be saved the connection is refused, although the user agreed to it.
      if (!known_hosts_remember(in.known_hosts_path, in.host, in.port, offered.algorithm, offered.fingerprint))
        return false;
      return accept();
    case HostKeyDecision::TrustOnce: return accept();
    case HostKeyDecision::Reject: break;
  }
  return false;
}

}  // namespace morva::ssh
