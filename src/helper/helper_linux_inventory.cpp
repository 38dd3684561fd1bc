/*
 * Builds the Linux disk list by running external commands and parsing what they print. Each
 * command runs as a child process with one reader thread per pipe, while the calling thread polls
 * for reader results, the time budget and the child's exit. The lsblk text becomes disk records,
 * directly or through a fallback that rebuilds the mount facts from the mountinfo and swaps texts.
 * The records are then finished against the kernel one by one, and last the disk holding the
 * running executable is marked. All commands share one deadline, so time spent in one is lost to
 * the next.
 */
#include "helper/helper_linux_inventory.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "core/named_thread.hpp"
#include "core/strict_json.hpp"
#include "helper/helper_sysfs.hpp"

extern char** environ;

namespace morva::helper {
namespace {

Result<BoundedBytes> pipe_reader(int fd) { return fd_read_bounded(fd, kCommandOutputLimit); }

// SIGKILL cannot be caught or ignored, so the blocking wait that follows is short. The child's
// death also closes its pipe ends, which lets the readers reach end of file; callers therefore
// kill first and join afterwards. An interrupted wait is retried so that no zombie is left behind.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

Error output_exceeded() {
  return Error(ErrorKind::InvalidData, "native inventory command output exceeded " +
                                           std::to_string(kCommandOutputLimit) + " bytes");
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1 and drops trailing zeros from the
// fraction. 12,500 ns gives whole 12 and fraction 500, so "12.5µs". Negative durations count as 0
// and print "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      // Puts back the leading zeros that to_string loses. For 1,050,000 ns the fraction is 50000,
      // padded to six digits as "050000" and then trimmed to "05", giving "1.05ms"; without the
      // padding it would read "1.5ms".
      f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xc2\xb5s");
  return std::to_string(ns) + "ns";
}

namespace {

struct CommandPipes {
  int out[2];
  int err[2];
};

Result<CommandPipes> command_pipes_open() {
  CommandPipes pipes{};
  // O_CLOEXEC keeps the original pipe descriptors out of the started command; only the copies made
  // on descriptors 1 and 2 survive the exec.
  if (::pipe2(pipes.out, O_CLOEXEC) != 0) return fail_errno(errno);
  if (::pipe2(pipes.err, O_CLOEXEC) != 0) {
    // errno is saved first because the close calls may overwrite it.
    int e = errno;
    ::close(pipes.out[0]);
    ::close(pipes.out[1]);
    return fail_errno(e);
  }
  return pipes;
}

// Starts `argv` with its standard output and error on the pipes. The write ends
// are closed here on every path, the read ends too when the start fails.
Result<pid_t> command_spawn(const std::vector<std::string>& argv, const CommandPipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  // argv needs at least one entry, since args[0] names the program, which is looked up through
  // PATH.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);
  if (rc != 0) {
    ::close(pipes.out[0]);
    ::close(pipes.err[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    return fail_errno(rc);
  }
  return pid;
}

using PipeReader = WorkerHandle<Result<BoundedBytes>>;

struct PipeReaders {
  PipeReader out;
  PipeReader err;
};

// One named reader per pipe (each closes its pipe). When one cannot start, the
// command is killed and reaped.
Result<PipeReaders> pipe_readers_start(int out_fd, int err_fd, pid_t pid) {
  // Once this thread runs it owns out_fd. That is why the failure branch for the second reader
  // closes only err_fd and joins the first reader instead of closing its descriptor.
  auto out_reader = spawn_named("inventory-stdout", [out_fd] { return pipe_reader(out_fd); });
  if (!out_reader) {
    ::close(out_fd);
    ::close(err_fd);
    kill_and_reap(pid);
    return fail(std::move(out_reader).error());
  }
  auto err_reader = spawn_named("inventory-stderr", [err_fd] { return pipe_reader(err_fd); });
  if (!err_reader) {
    ::close(err_fd);
    // The kill has to come before the join: the first reader may be blocked on a pipe that the
    // live command still holds open.
    kill_and_reap(pid);
    (void)out_reader->join();
    return fail(std::move(err_reader).error());
  }
  return PipeReaders{std::move(*out_reader), std::move(*err_reader)};
}

// Waits for the command within `budget` while its readers run. A failed or
// overfull reader, the budget or a failed wait ends the command; every path
// joins both readers.
Result<CommandOutput> command_outcome_wait(pid_t pid, PipeReaders& readers, std::chrono::steady_clock::time_point start,
                                           std::chrono::steady_clock::duration budget) {
  std::optional<Result<BoundedBytes>> out_result, err_result;
  // Joins a reader at most once; a filled slot means that its thread has already been joined.
  auto collect = [&](auto& reader, auto& slot) {
    if (!slot) slot.emplace(reader.join());
  };
  // Looks at one finished reader and returns an error if the command must be abandoned. It kills
  // the command before joining the other reader, which could otherwise block for as long as the
  // command runs. When this reader overflowed and the other one failed to read, the read error is
  // the one reported.
  auto check = [&](std::optional<Result<BoundedBytes>>& mine, std::optional<Result<BoundedBytes>>& other,
                   auto& other_reader) -> std::optional<Error> {
    if (!mine) return std::nullopt;
    if (!*mine) {
      kill_and_reap(pid);
      collect(other_reader, other);
      return (*mine).error();
    }
    if ((*mine)->exceeded) {
      kill_and_reap(pid);
      collect(other_reader, other);
      if (!*other) return (*other).error();
      return output_exceeded();
    }
    return std::nullopt;
  };
  // Readers are looked at before the clock and the exit status, so a read failure or overflow that
  // is already known wins over a timeout. A reader that finishes normally does not end the loop,
  // because the command may close its output and keep running.
  for (;;) {
    if (!out_result && readers.out.is_finished()) {
      collect(readers.out, out_result);
      if (auto e = check(out_result, err_result, readers.err)) return fail(*e);
    }
    if (!err_result && readers.err.is_finished()) {
      collect(readers.err, err_result);
      if (auto e = check(err_result, out_result, readers.out)) return fail(*e);
    }
    if (std::chrono::steady_clock::now() - start >= budget) {
      kill_and_reap(pid);
      collect(readers.out, out_result);
      collect(readers.err, err_result);
      return fail(ErrorKind::TimedOut,
                  "native inventory command exceeded " +
                      duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(budget)));
    }
    int st = 0;
    // WNOHANG returns 0 while the command is still running, and the loop then sleeps 10 ms and
    // tries again. An interrupted call is treated the same way.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r < 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap(pid);
      collect(readers.out, out_result);
      collect(readers.err, err_result);
      return fail_errno(e);
    }
    if (r == pid) {
      // The command is already reaped here, so there is nothing to kill. The joins pick up output
      // that was still in the pipes at exit, and both results are checked again because they may
      // only now have become available.
      collect(readers.out, out_result);
      collect(readers.err, err_result);
      for (auto* slot : {&out_result, &err_result}) {
        if (!**slot) return fail((**slot).error());
        if ((**slot)->exceeded) return fail(output_exceeded());
      }
      CommandOutput output;
      output.out = std::move((*out_result)->bytes);
      output.err = std::move((*err_result)->bytes);
      output.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return output;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<CommandOutput> inventory_command_run(const std::vector<std::string>& argv,
                                            std::chrono::steady_clock::time_point deadline) {
  auto start = std::chrono::steady_clock::now();
  // A deadline already passed becomes a budget of zero instead of a negative one. The command is
  // still started, and the first pass of the wait loop can end it as timed out.
  auto budget = deadline > start ? deadline - start : std::chrono::steady_clock::duration::zero();
  const CommandPipes pipes = MORVA_TRY(command_pipes_open());
  const pid_t pid = MORVA_TRY(command_spawn(argv, pipes));
  PipeReaders readers = MORVA_TRY(pipe_readers_start(pipes.out[0], pipes.err[0], pid));
  return command_outcome_wait(pid, readers, start, budget);
}

namespace {

using Json = nlohmann::json;

Error json_error_as_other(const Error& e) { return Error(ErrorKind::Other, e.message()); }

// Device number text of the swap area at `path`: the block device itself, or
// the device that holds the file.
std::optional<std::string> swap_device_number(const std::string& path) {
  // For a swap file st_dev is the number of the filesystem's device, while for a block device
  // st_rdev is the number of the device itself. Mixing them up would give the device behind /dev
  // for a swap partition.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return device_number_text(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
}

// Checks the shape that collect_majmin and apply_mounts rely on, since they read "maj:min" without
// testing for it. A "mountpoint" key with a null value is enough; it means not mounted.
bool fallback_tree_valid(const Json& nodes) {
  if (!nodes.is_array()) return false;
  for (const auto& n : nodes) {
    if (!n.is_object()) return false;
    auto mm = n.find("maj:min");
    if (mm == n.end() || !mm->is_string() || !majmin_is_valid(mm->get<std::string>())) return false;
    auto mps = n.find("mountpoints");
    if (!n.contains("mountpoint") && !(mps != n.end() && mps->is_array())) return false;
    if (auto c = n.find("children"); c != n.end() && c->is_array() && !fallback_tree_valid(*c))
      return false;
  }
  return true;
}

// Makes an empty list for every device number in the tree, so that a later lookup tells a listed
// device without mounts from an unlisted one.
void collect_majmin(const Json& nodes, std::map<std::string, std::vector<std::string>>& lists) {
  for (const auto& n : nodes) {
    lists.emplace(n["maj:min"].get<std::string>(), std::vector<std::string>{});
    if (auto c = n.find("children"); c != n.end() && c->is_array()) collect_majmin(*c, lists);
  }
}

// Writes a "mountpoints" array into every node, even an empty one, so the rebuilt tree has the
// shape lsblk_records_build takes as complete. The node's own "mountpoint" is added only if the
// mount table did not already supply it.
void apply_mounts(Json& nodes, std::map<std::string, std::vector<std::string>>& lists) {
  for (auto& n : nodes) {
    std::vector<std::string> list;
    auto it = lists.find(n["maj:min"].get<std::string>());
    if (it != lists.end()) {
      list = std::move(it->second);
      lists.erase(it);
    }
    if (auto mp = n.find("mountpoint"); mp != n.end() && mp->is_string()) {
      std::string p = mp->get<std::string>();
      if (!p.empty() && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
    n["mountpoints"] = list;
    if (auto c = n.find("children"); c != n.end() && c->is_array()) apply_mounts(*c, lists);
  }
}

}  // namespace

// Parses the tree twice: once as printed, for records to fall back on, and once more after the
// mount and swap facts are written into it. Malformed lsblk text is an error, but doubtful mount
// or swap text still yields the disks, all marked protected.
Result<std::vector<disk::LocalDisk>> lsblk_fallback_records_build(std::string_view lsblk, std::string_view mountinfo,
                                                                  std::string_view swaps) {
  auto value = MORVA_TRY(strict_json_parse(lsblk, StrictJsonLimits{16u << 20, 256}));
  auto records = MORVA_TRY(lsblk_records_build(lsblk));
  auto protect = [&] {
    records_mark_protected(records);
    return records;
  };
  if (!value.is_object() || !value.contains("blockdevices") || !fallback_tree_valid(value["blockdevices"]))
    return protect();

  struct Mount {
    std::string majmin, point;
  };
  std::vector<Mount> mounts;
  size_t pos = 0;
  // Running while pos equals the size lets a last line without a newline be read; size + 1 is the
  // value that ends the loop.
  while (pos <= mountinfo.size()) {
    size_t nl = mountinfo.find('\n', pos);
    std::string_view line = mountinfo.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? mountinfo.size() + 1 : nl + 1;
    if (trim(line).empty()) continue;
    // The number of optional fields before " - " varies, so the two sides are split separately. In
    // "36 25 8:2 / /boot rw shared:1 - ext4 /dev/sda2 rw", first[2] is "8:2" and first[4] is
    // "/boot".
    size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) return protect();
    auto first = split_whitespace(line.substr(0, sep));
    auto second = split_whitespace(line.substr(sep + 3));
    if (first.size() < 6 || second.size() < 3 || !majmin_is_valid(first[2])) return protect();
    auto point = mount_path_unescape(first[4]);
    if (!point) return protect();
    mounts.push_back({first[2], *point});
  }
  if (mounts.empty()) return protect();

  std::vector<std::string> swap_numbers;
  {
    size_t p = 0;
    bool header = true;
    while (p <= swaps.size()) {
      size_t nl = swaps.find('\n', p);
      std::string_view line = swaps.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      p = nl == std::string_view::npos ? swaps.size() + 1 : nl + 1;
      auto fields = split_whitespace(line);
      if (header) {
        if (fields != std::vector<std::string>{"Filename", "Type", "Size", "Used", "Priority"})
          return protect();
        header = false;
        continue;
      }
      // Accepts the empty piece after the final newline. An empty line elsewhere has fewer than
      // five fields and makes every record protected.
      if (fields.empty() && nl == std::string_view::npos) break;
      if (fields.size() < 5) return protect();
      auto path = mount_path_unescape(fields[0]);
      if (!path) return protect();
      auto number = swap_device_number(*path);
      if (!number) return protect();
      swap_numbers.push_back(*number);
    }
    // Guards the use of the swap facts on the header having been seen; a table with only the
    // header is valid and means no swap.
    if (header) return protect();
  }

  std::map<std::string, std::vector<std::string>> lists;
  collect_majmin(value["blockdevices"], lists);
  bool unmapped = false;
  for (const auto& m : mounts) {
    auto it = lists.find(m.majmin);
    if (it != lists.end()) it->second.push_back(m.point);
    else if (m.point == "/" || m.point == "/boot" || m.point == "/boot/efi") unmapped = true;
  }
  for (const auto& s : swap_numbers) {
    auto it = lists.find(s);
    if (it != lists.end()) it->second.push_back("[SWAP]");
    else unmapped = true;
  }
  apply_mounts(value["blockdevices"], lists);
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, and the exception is turned into an error
    // value here.
    text = value.dump();
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidData, e.what());
  }
  records = MORVA_TRY(lsblk_records_build(text));
  if (unmapped) records_mark_protected(records);
  return records;
}

Result<std::vector<InventoryRecord>> linux_disk_inventory() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // MOUNTPOINTS is asked for first because it lists all mount points of a device. Only a complaint
  // about exactly that column leads to the second command; every other failure is returned with
  // lsblk's own message.
  auto first = MORVA_TRY(inventory_command_run(
      {"lsblk", "--json", "--bytes", "--paths", "--output",
       "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,LOG-SEC,MOUNTPOINTS"},
      deadline));
  std::vector<disk::LocalDisk> disks;
  if (first.status == 0) {
    auto built = lsblk_records_build(utf8_lossy(first.out));
    if (!built) return fail(json_error_as_other(built.error()));
    disks = std::move(*built);
  } else {
    std::string err = utf8_lossy(first.err);
    bool old_lsblk = false;
    size_t p = 0;
    while (p <= err.size()) {
      size_t nl = err.find('\n', p);
      std::string line = err.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
      p = nl == std::string::npos ? err.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = trim(line);
      if (line == "unknown column: MOUNTPOINTS" || line == "lsblk: unknown column: MOUNTPOINTS")
        old_lsblk = true;
    }
    if (!old_lsblk) return fail(ErrorKind::Other, "lsblk failed: " + trim(err));
    auto second = MORVA_TRY(inventory_command_run(
        {"lsblk", "--json", "--bytes", "--paths", "--output",
         "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,LOG-SEC,MAJ:MIN,MOUNTPOINT"},
        deadline));
    if (second.status != 0)
      return fail(ErrorKind::Other, "lsblk failed: " + trim(utf8_lossy(second.err)));
    auto mountinfo = MORVA_TRY(linux_metadata_file_read("/proc/self/mountinfo"));
    auto swaps = MORVA_TRY(linux_metadata_file_read("/proc/swaps"));
    auto built = lsblk_fallback_records_build(utf8_lossy(second.out), mountinfo, swaps);
    if (!built) return fail(json_error_as_other(built.error()));
    disks = std::move(*built);
  }

  std::vector<InventoryRecord> records;
  records.reserve(disks.size());
  for (auto& d : disks) {
    InventoryRecord r;
    // Must run before the move, because it corrects the serial, model and connection inside d.
    r.identity = inventory_record_finish(d);
    r.disk = std::move(d);
    records.push_back(std::move(r));
  }

  char exe[4096];
  // readlink does not terminate the text, so one byte is kept free for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::vector<disk::LocalDisk> plain;
  if (n > 0) {
    exe[n] = '\0';
    auto found = inventory_command_run(
        {"findmnt", "--target", exe, "--noheadings", "--output", "SOURCE"}, deadline);
    // Finding the executable's disk is optional: if findmnt fails or runs out of time, the
    // inventory is still returned without that mark.
    if (found && found->status == 0) {
      for (auto& r : records) plain.push_back(r.disk);
      executable_host_mark(plain, trim(utf8_lossy(found->out)));
      // plain was filled in the order of records, so the same index puts each disk back beside its
      // identity result.
      for (size_t i = 0; i < records.size(); ++i) records[i].disk = std::move(plain[i]);
    }
  }
  return records;
}

}  // namespace morva::helper
