/*
 * Finds the user a root process acts for and prepares what that user's program needs.
 * desktop_user_for takes a uid from the environment and fills a DesktopUser from the user
 * database; that record is then used to build the program's environment and to open one private
 * file to the user. Finding no user gives an empty optional, while failing to share the file gives
 * an error Status.
 */
#include "platform/desktop_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>


namespace morva::platform {
namespace {

std::optional<uid_t> uid_parse(const char* text) {
  if (!text || !*text) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole string must be digits: 1000x is refused. Parsing into 64 bits keeps 4294967296 from
  // wrapping to 0, and 0xFFFFFFFF is refused because chown takes uid_t -1 as no change.
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::optional<DesktopUser> user_record(uid_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  DesktopUser user;
  user.uid = uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  user.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too small, getgrouplist fails and sets count to the size needed, so the
  // second call has room. If that fails too, the primary group alone is used.
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (groups.empty()) groups.push_back(user.gid);
  user.groups = std::move(groups);
  return user;
}

bool owned_by(const std::string& path, uid_t uid, mode_t type) {
  // lstat does not follow a link, so a link at this path fails the type check.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid && (st.st_mode & S_IFMT) == type;
}

// The ACL as the kernel takes it in system.posix_acl_access: a version word,
// then (tag, permissions, id) entries in the order owner, named users, group,
// mask, others.
std::vector<std::uint8_t> acl_with_reader(mode_t mode, uid_t uid, unsigned granted) {
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t value, int bytes) {
    // Lowest byte first: put(2, 4) writes 02 00 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(2, 4);
  auto entry = [&](std::uint16_t tag, unsigned perms, std::uint32_t id) {
    put(tag, 2);
    put(perms & 7u, 2);
    put(id, 4);
  };
  const unsigned group = (mode >> 3) & 7u;
  entry(kUserObj, (mode >> 6) & 7u, kNoId);
  entry(kUser, granted, uid);
  entry(kGroupObj, group, kNoId);
  // The mask limits what the named user gets, so it must include granted. Mode 0600 with granted 4
  // gives owner 6, user 4, group 0, mask 4, others 0; with a mask of 0 the user could not read.
  entry(kMask, group | granted, kNoId);
  entry(kOther, mode & 7u, kNoId);
  return out;
}

// Adds `uid` with `granted` permissions to the ACL of the open `fd`;
// EOPNOTSUPP when the file system keeps no ACLs.
int acl_grant(int fd, uid_t uid, unsigned granted) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  const std::vector<std::uint8_t> acl = acl_with_reader(st.st_mode, uid, granted);
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) return errno;
  return 0;
}

int owner_give(int fd, const DesktopUser& user, mode_t mode) {
  if (::fchown(fd, user.uid, user.gid) != 0 || ::fchmod(fd, mode) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<DesktopUser> desktop_user_for(uid_t effective_uid, const EnvironmentLookup& environment) {
  if (effective_uid != 0 || !environment) return std::nullopt;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const std::optional<uid_t> uid = uid_parse(environment(name));
    if (!uid) continue;
    // The first usable uid decides: an unset, malformed or zero PKEXEC_UID falls through to
    // SUDO_UID, but a valid uid unknown to the user database ends the search with none.
    return user_record(*uid);
  }
  return std::nullopt;
}

std::optional<DesktopUser> desktop_user_of_process() { return desktop_user_for(::geteuid(), process_environment()); }

std::vector<std::string> desktop_user_environment(const DesktopUser& user, const EnvironmentLookup& environment) {
  std::vector<std::string> out = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                  "SHELL=" + user.shell};
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  if (owned_by(runtime, user.uid, S_IFDIR)) {
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (owned_by(runtime + "/bus", user.uid, S_IFSOCK)) out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  if (!environment) return out;
  for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "LC_ALL",
                           "LC_MESSAGES", "LC_CTYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS"}) {
    // Unset variables are left out; one set to an empty value is passed on as empty.
    if (const char* value = environment(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

Status private_copy_share_read(const std::filesystem::path& folder, const std::filesystem::path& file,
                               const DesktopUser& user) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail_errno(errno, "private copy folder " + folder.string());
  // Looks the file up by name in the folder already open, so it comes from the very folder whose
  // access is changed below.
  const int copy = ::openat(dir, file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) {
    const int e = errno;
    ::close(dir);
    return fail_errno(e, "private copy " + file.string());
  }
  struct stat st{};
  int rc = ::fstat(copy, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  // rc holds an errno, and each grant runs only while it is 0. 4 is read on the file and 1 is
  // search on the folder, so the user can reach the file by name but not list the folder.
  if (rc == 0) rc = acl_grant(copy, user.uid, 4);
  if (rc == 0) rc = acl_grant(dir, user.uid, 1);
  if (rc == EOPNOTSUPP) {
    rc = owner_give(copy, user, 0400);
    if (rc == 0) rc = owner_give(dir, user, 0500);
  }
  ::close(copy);
  ::close(dir);
  if (rc != 0) return fail_errno(rc, "private copy " + file.string() + " cannot be shared with " + user.name);
  return {};
}

}  // namespace morva::platform
