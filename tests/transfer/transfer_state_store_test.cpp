// labels: root
// The transfer state store on a real ext4 filesystem (a loop device mounted in
// a private mount namespace): the state root, the bounded journal reads, the
// write-once job file with two writers racing for it, the transfer lock, and
// the deletion of finished and saved transfers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/resumable_fault_point.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/transfer_dir_lock.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::transfer {
namespace {

namespace fs = std::filesystem;
using namespace test_samples;
using test::read_file;
using test::write_file;

// Random per test process: the transfer lock is machine-wide, and other test
// processes may hold a lock of their own at the same time.
const std::string kId = *transfer_id_generate();

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs `body` with a fresh ext4 filesystem mounted at a folder of its own.
void on_ext4(const std::function<void(const fs::path& mount)>& body) {
  // Declared before the loop device and so destroyed after it: the device goes away while its
  // backing file still exists.
  test::TempDir dir;
  const fs::path backing = dir / "ext4.img";
  // 64ull << 20 is 67108864 bytes, 64 MiB; being sparse, the file takes up disk space just for the
  // blocks that are written.
  test::make_sparse_file(backing, 64ull << 20);
  ASSERT_TRUE(test::mkfs("ext4", backing));
  std::string why;
  auto loop = test::LoopDevice::attach(backing, {}, &why);
  ASSERT_TRUE(loop) << why;
  const fs::path mount = dir / "mnt";
  fs::create_directory(mount);
  const int status = test::run_in_private_mounts([&] {
    // A failed assertion returns from this lambda, so body does not run on the bare folder when
    // the mount did not succeed.
    ASSERT_EQ(::mount(loop->device().c_str(), mount.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    body(mount);
  });
  EXPECT_EQ(status, 0);
}

// The assertion comes first because there is no error to read from a success. It leaves this
// helper alone, so the calling test carries on after a failure here.
void expect_error(const Status& s, ErrorKind kind, const std::string& text, const std::string& what = {}) {
  ASSERT_FALSE(s) << what;
  EXPECT_EQ(s.error().kind(), kind) << what << ": " << s.error().message();
  EXPECT_EQ(s.error().message(), text) << what;
}
// Same checks for calls that return a value; the value itself is not looked at.
template <typename T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& text, const std::string& what = {}) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().message(), text) << what;
}

// The identifier is separate from the configuration so that a test can put a journal under a
// chosen folder name. The settings fingerprint is computed from the configuration and dereferenced
// unchecked, so the configuration must be one that can be fingerprinted.
imaging::TransferJournal journal_for(const std::string& id, const SshJobConfig& config) {
  imaging::TransferJournal j;
  j.id = id;
  j.kind = imaging::TransferKind::image;
  j.phase = imaging::TransferPhase::copying;
  j.source_description = "operator@backup.example.org:/dev/sdb";
  j.destination_description = "/srv/images/a.img.zst";
  j.source_identity = "remote|dev:8:16";
  j.destination_identity = "resumable-image-v1|path=a|out=b|index=c";
  j.total_source_bytes = 1 << 20;
  j.settings_fingerprint = *job_settings_fingerprint(config);
  return j;
}

// A program folder whose state root exists.
fs::path program_folder(const fs::path& mount, const std::string& name = "app") {
  const fs::path exe = mount / name;
  fs::create_directories(exe);
  // The call is made for its effect: it creates work/transfers, where the tests then place
  // transfer folders by hand.
  EXPECT_TRUE(transfer_state_root_resolve(exe));
  return exe;
}

// The other fields stay those of the image sample, so two jobs made here differ in their
// identifier alone.
SshJobConfig job_with_id(const std::string& id) {
  SshJobConfig c = image_job();
  c.id = id;
  return c;
}

TEST(TransferStateStore, RootIsCreatedAndKeptFreeOfLinks) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = mount / "fresh";
    fs::create_directory(exe);
    auto root = transfer_state_root_resolve(exe);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, exe / "work" / "transfers");
    EXPECT_TRUE(fs::is_directory(exe / "work" / "transfers"));
    // Resolving again must accept the folders that the first call made.
    EXPECT_TRUE(transfer_state_root_resolve(exe));
    auto opened = transfer_state_open(exe);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->executable_folder, exe);
    EXPECT_EQ(opened->state_root, *root);

    const std::string traverses = "transfer state path traverses a symlink or non-directory";
    const fs::path linked = mount / "linked";
    // The link's target already contains a real transfers folder, so following the link would
    // succeed; the refusal is due to the link.
    fs::create_directories(mount / "elsewhere" / "transfers");
    fs::create_directory(linked);
    fs::create_directory_symlink(mount / "elsewhere", linked / "work");
    expect_error(transfer_state_root_resolve(linked), ErrorKind::InvalidData, traverses, "linked work");
    // Still empty, so nothing was written through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(mount / "elsewhere" / "transfers"));

    const fs::path filed = mount / "filed";
    fs::create_directories(filed / "work");
    write_file(filed / "work" / "transfers", "x");
    expect_error(transfer_state_root_resolve(filed), ErrorKind::InvalidData, traverses, "file as root");

    const fs::path dangling = mount / "dangling";
    fs::create_directory(dangling);
    // The target does not exist, so this link fails the real-directory check and gives another
    // message than the link to an existing folder above.
    fs::create_directory_symlink(mount / "nowhere", dangling / "work");
    expect_error(transfer_state_root_resolve(dangling), ErrorKind::InvalidData, "transfer path is not a real directory",
                 "dangling work");

    // The program folder itself is now reached through a link, although work and transfers below
    // it are real and were accepted under the direct path.
    fs::create_directory_symlink(exe, mount / "exe-link");
    expect_error(transfer_state_root_resolve(mount / "exe-link"), ErrorKind::InvalidData,
                 "transfer state path contains a symlink", "linked program folder");
    expect_error(transfer_state_root_resolve("relative/app"), ErrorKind::InvalidData,
                 "transfer state root must be an absolute executable-parent path");
  });
}

// Uses lstat so that a link would report its own mode, not its target's. The mask 07777 drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Another local user's folder: owned by "nobody", with the given mode.
void make_foreign(const fs::path& folder, mode_t mode, uid_t owner = 65534) {
  // The mode is set with chmod because a folder's creation mode is cut down by the umask; 0777
  // would otherwise seldom arrive intact. Changing the owner needs root, which is why callers
  // require it.
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

// The state folders are the running user's own: a "work" or "transfers" that
// another user made (or may write), a transfer folder of another user, or a
// program folder others may write is refused, the message naming the folder,
// before anything is written into it. Fresh folders are made 0700, the job
// and journal files 0600.
TEST(TransferStateStore, StateFoldersMustBeTheRunningUsersOwn) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  // The path of the offending folder is appended, so the expected text differs from case to case.
  const std::string not_private =
      "state folder is not owned by the running user or is writable by group or others: ";
  struct Case {
    const char* name;
    // Prepares the bad state inside a new program folder before the resolver first sees it.
    std::function<void(const fs::path& exe)> plant;
    std::string refused;  // relative to the program folder
  } cases[] = {
      {"work made by another user", [](const fs::path& exe) { make_foreign(exe / "work", 0777); }, "work"},
      {"work of another user, closed", [](const fs::path& exe) { make_foreign(exe / "work", 0700); }, "work"},
      {"transfers made by another user",
       [](const fs::path& exe) {
         fs::create_directories(exe / "work");
         make_foreign(exe / "work" / "transfers", 0777);
       },
       "work/transfers"},
      {"our work, writable by the group",
       [](const fs::path& exe) {
         fs::create_directories(exe / "work" / "transfers");
         fs::permissions(exe / "work", fs::perms::group_write, fs::perm_options::add);
       },
       "work"},
      {"our transfers, writable by others",
       [](const fs::path& exe) {
         fs::create_directories(exe / "work" / "transfers");
         fs::permissions(exe / "work" / "transfers", fs::perms::others_write, fs::perm_options::add);
       },
       "work/transfers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, spaces included, which gives each case a program
    // folder of its own.
    const fs::path exe = dir / c.name;
    fs::create_directory(exe);
    c.plant(exe);
    expect_error(transfer_state_root_resolve(exe), ErrorKind::PermissionDenied,
                 not_private + (exe / c.refused).string());
    EXPECT_FALSE(fs::exists(exe / "work" / "transfers" / kId));
    // Nothing is made inside another user's "work".
    if (c.refused == std::string("work")) {
      // Of the cases refused at work, the one whose name starts with "our" planted transfers
      // itself, so the folder exists there; in the other two it must be absent.
      EXPECT_EQ(fs::exists(exe / "work" / "transfers"), std::string(c.name).starts_with("our"));
    }
  }

  {  // A program folder others may write: "work" could be swapped under it.
    const fs::path exe = dir / "shared-program";
    fs::create_directory(exe);
    // The check looks at the parent too: whoever can write the program folder can rename or
    // replace entries in it, whatever the mode of work is.
    fs::permissions(exe, fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
    expect_error(transfer_state_root_resolve(exe), ErrorKind::PermissionDenied,
                 "program folder is writable by another user or group: " + exe.string());
    EXPECT_FALSE(fs::exists(exe / "work"));
  }

  {  // A transfer folder planted by another user in our own root.
    const fs::path exe = dir / "planted";
    fs::create_directory(exe);
    auto root = transfer_state_root_resolve(exe);
    ASSERT_TRUE(root) << root.error().message();
    // Mode 0700 is the one a proper folder has, so ownership alone causes the refusal.
    make_foreign(*root / kId, 0700);
    const SshJobConfig job = job_with_id(kId);
    expect_error(transfer_journal_store(*root, journal_for(kId, job)), ErrorKind::PermissionDenied,
                 not_private + (*root / kId).string());
    // The directory check gives the same error when called directly on the existing folder.
    expect_error(transfer_dir_require_real_directory(*root / kId), ErrorKind::PermissionDenied,
                 not_private + (*root / kId).string());
    EXPECT_FALSE(fs::exists(*root / kId / "resume.json"));
  }

  {  // Fresh: every folder 0700, job.json and resume.json 0600.
    const fs::path exe = dir / "fresh";
    fs::create_directory(exe);
    auto root = transfer_state_root_resolve(exe);
    ASSERT_TRUE(root) << root.error().message();
    const SshJobConfig job = job_with_id(kId);
    // The journal goes first because storing it creates the transfer folder; saving the job
    // reports NotFound when that folder is missing.
    ASSERT_TRUE(transfer_journal_store(*root, journal_for(kId, job)));
    ASSERT_TRUE(ssh_job_config_load_verified(exe, job));
    EXPECT_EQ(mode_of(exe / "work"), 0700u);
    EXPECT_EQ(mode_of(*root), 0700u);
    EXPECT_EQ(mode_of(*root / kId), 0700u);
    // The files carry no execute bit, and neither group nor others get any access.
    EXPECT_EQ(mode_of(*root / kId / "job.json"), 0600u);
    EXPECT_EQ(mode_of(*root / kId / "resume.json"), 0600u);
  }
}

TEST(TransferStateStore, IdentifiersAndPathChecks) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    auto a = transfer_id_generate();
    auto b = transfer_id_generate();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Generated identifiers are 32 lower-case hex digits, though upper-case ones are accepted
    // elsewhere.
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    // Stands in for the random source so that the failure path can be reached on demand.
    struct Failing : platform::RandomSource {
      Status fill(std::span<std::uint8_t>) const override { return fail(ErrorKind::Other, "no entropy"); }
    } failing;
    // The source's own text, "no entropy", is replaced by the generator's message while the kind
    // Other stays.
    expect_error(transfer_id_generate(failing), ErrorKind::Other, "could not generate transfer identifier");

    const fs::path exe = program_folder(mount);
    const fs::path folder = transfer_folder_path(exe, kId);
    // The transfer folder has not been made yet, so a component above the file is missing. Once it
    // exists the same path passes although job.json does not exist: the last component may be
    // absent.
    auto missing_folder = ssh_job_path_check(folder / "job.json");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().kind(), ErrorKind::NotFound);
    fs::create_directory(folder);
    EXPECT_TRUE(ssh_job_path_check(folder / "job.json"));
    write_file(folder / "plain", "x");
    // Here a plain file stands where a folder is needed; as the last component the same file is
    // accepted below.
    expect_error(ssh_job_path_check(folder / "plain" / "job.json"), ErrorKind::InvalidInput,
                 "SSH job path contains a non-directory component");
    EXPECT_TRUE(ssh_job_path_check(folder / "plain"));
    fs::create_symlink(folder / "plain", folder / "link");
    // A link is refused even as the last component, where a plain file passes.
    expect_error(ssh_job_path_check(folder / "link"), ErrorKind::PermissionDenied, "SSH job path contains a symlink");

    // Image output paths: the canonical parent and the file name.
    fs::create_directories(mount / "images" / "day");
    fs::create_directory_symlink(mount / "images", mount / "images-link");
    // The dots collapse lexically or on disk to the same place, so the answer is images/day plus
    // the file name; the image itself need not exist.
    auto resolved = image_output_path_resolve(mount / "images" / "." / "day" / ".." / "day" / "a.img.zst");
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, fs::canonical(mount) / "images" / "day" / "a.img.zst");
    const std::string absolute = "image output must be an absolute file path";
    expect_error(image_output_path_resolve("images/a.img"), ErrorKind::InvalidInput, absolute, "relative");
    expect_error(image_output_path_resolve("/"), ErrorKind::InvalidInput, absolute, "root");
    // The path is absolute, but its last component names a folder and not a file.
    expect_error(image_output_path_resolve(mount / "images" / ".."), ErrorKind::InvalidInput, absolute, "dot-dot");
    // The link is refused rather than resolved, although its target is a real folder.
    expect_error(image_output_path_resolve(mount / "images-link" / "a.img"), ErrorKind::PermissionDenied,
                 "SSH job path contains a symlink");
    // A missing parent is reported and not created.
    auto no_parent = image_output_path_resolve(mount / "nothing" / "a.img");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind(), ErrorKind::NotFound);
  });
}

// Grows the journal named here when the reader reaches the chosen point.
const char* g_grow_point = nullptr;
// The hook is a plain function taking only the point's name, so the target file and the chosen
// point are passed through these globals.
const char* g_grow_path = nullptr;
void grow_journal(const char* name) {
  // The hook is called for whatever point is reached while it is set, so names other than the
  // chosen one are let through unchanged.
  if (g_grow_point == nullptr || std::string_view(name) != g_grow_point) return;
  FILE* f = std::fopen(g_grow_path, "ab");
  // Two spaces keep the JSON valid, so a refusal must come from the size and not from parsing.
  std::fputs("  ", f);
  std::fclose(f);
}

TEST(TransferStateStore, ResumeJournalIsReadBounded) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path root = program_folder(mount) / "work" / "transfers";
    const fs::path folder = root / kId;
    fs::create_directory(folder);
    const fs::path path = folder / "resume.json";
    const std::string text = transfer_journal_to_json(journal_for(kId, image_job())).value();
    const std::string refused = "resume journal must be a bounded regular file";

    // Padded to exactly 65536 bytes, the largest size that is read; one more byte is refused
    // below.
    write_file(path, text + std::string(65536 - text.size(), ' '));
    auto read = transfer_journal_load(root, kId);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, journal_for(kId, image_job()));

    write_file(path, text + std::string(65537 - text.size(), ' '));
    expect_error(transfer_journal_load(root, kId), ErrorKind::InvalidData, refused, "65,537 bytes");

    fs::remove(path);
    // The real file is valid and lies in the same folder, so the link is the one thing wrong.
    write_file(folder / "real.json", text);
    fs::create_symlink(folder / "real.json", path);
    expect_error(transfer_journal_load(root, kId), ErrorKind::InvalidData, refused, "link");
    fs::remove(path);
    fs::create_directory(path);
    expect_error(transfer_journal_load(root, kId), ErrorKind::InvalidData, refused, "folder");
    fs::remove(path);

    // Growth after the open's size check is caught by the read's own bound;
    // growth between the size check and the open by the handle's size.
    g_grow_path = path.c_str();
    imaging::fault_point_hook_set(grow_journal);
    // 65535 bytes pass the size checks; the two appended after the open make 65537, one over the
    // limit, and the bounded read notices.
    write_file(path, text + std::string(65535 - text.size(), ' '));
    g_grow_point = "journal.opened";
    expect_error(transfer_journal_load(root, kId), ErrorKind::InvalidData, "resume journal exceeds size limit");
    // Without padding the grown file is still far below the limit. It is refused because its size
    // on the open handle no longer equals the size measured before the open.
    write_file(path, text);
    g_grow_point = "journal.measured";
    expect_error(transfer_journal_load(root, kId), ErrorKind::InvalidData, "resume journal changed while opening");
    // The hook is process-wide, so it is removed before later tests reach the same points.
    imaging::fault_point_hook_set(nullptr);
    g_grow_point = nullptr;
  });
}

TEST(TransferStateStore, FolderNameAndDocumentIdentifierMustMatch) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = program_folder(mount);
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";  // takes no lock
    const fs::path folder = transfer_folder_path(exe, upper);
    fs::create_directory(folder);
    // The document is valid in itself but carries kId, while the folder is named by the other
    // identifier.
    write_file(folder / "job.json", *ssh_job_config_to_json(job_with_id(kId)));
    expect_error(ssh_job_config_load(exe, upper), ErrorKind::InvalidInput,
                 "SSH job config identifier does not match its directory");
    // The journal has the same rule, but reports it as InvalidData where the job file uses
    // InvalidInput.
    write_file(folder / "resume.json", transfer_journal_to_json(journal_for(kId, image_job())).value());
    expect_error(transfer_journal_load(exe / "work" / "transfers", upper), ErrorKind::InvalidData,
                 "resume journal identifier does not match its directory");

    // The same folder holding its own identifier reads.
    write_file(folder / "job.json", *ssh_job_config_to_json(job_with_id(upper)));
    EXPECT_TRUE(ssh_job_config_load(exe, upper));
    expect_error(ssh_job_config_load(exe, "not-an-id"), ErrorKind::InvalidInput, "invalid transfer identifier");

    // 65537 blanks would also fail to parse; the message shows that the size is checked first.
    write_file(folder / "job.json", std::string(65537, ' '));
    expect_error(ssh_job_config_load(exe, upper), ErrorKind::InvalidInput,
                 "SSH job config must be a bounded regular file");
    // Well-formed JSON whose id has the wrong type counts as malformed, like broken syntax.
    write_file(folder / "job.json", "{\"id\":1}");
    expect_error(ssh_job_config_load(exe, upper), ErrorKind::InvalidInput, "SSH job config is malformed");
    SshJobConfig invalid = job_with_id(upper);
    // The serialiser writes a block size of 3 without objecting, so the loader has to validate
    // what it has read.
    invalid.block_mib = 3;
    write_file(folder / "job.json", *ssh_job_config_to_json(invalid));
    expect_error(ssh_job_config_load(exe, upper), ErrorKind::InvalidInput,
                 "SSH job block size must be 1, 2, 4, 8 or 16 MiB");
  });
}

// Returns seconds and nanoseconds, since a rewrite within the same second would not show in whole
// seconds.
struct timespec modified_time(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(TransferStateStore, JobFileIsWrittenOnce) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = program_folder(mount);
    const SshJobConfig job = job_with_id(kId);
    // Saving a job does not create its transfer folder; the folder must be there first.
    auto no_folder = ssh_job_config_load_verified(exe, job);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::NotFound);

    const fs::path folder = transfer_folder_path(exe, kId);
    fs::create_directory(folder);
    // With no job file present this call writes it; later calls compare against what is stored.
    ASSERT_TRUE(ssh_job_config_load_verified(exe, job));
    const std::string bytes = read_file(folder / "job.json");
    EXPECT_EQ(bytes, *ssh_job_config_to_json(job));
    // One entry means that the temporary file used for writing is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The pause of 20 ms that follows gives a rewrite a later timestamp, so equal times show that
    // an equal job leaves the file alone.
    const struct timespec before = modified_time(folder / "job.json");
    ::usleep(20000);
    ASSERT_TRUE(ssh_job_config_load_verified(exe, job));
    const struct timespec after = modified_time(folder / "job.json");
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);

    SshJobConfig changed = job;
    // One differing setting is enough for a refusal, and the stored bytes stay as first written.
    changed.endpoint.cipher = SshCipherPreference::ChaCha20Poly1305;
    expect_error(ssh_job_config_load_verified(exe, changed), ErrorKind::InvalidInput,
                 "saved SSH job config is immutable");
    EXPECT_EQ(read_file(folder / "job.json"), bytes);

    // A plan path written differently but naming the same path is equal.
    SshJobConfig same_paths = job;
    // The doubled slash adds no path component, so the folders compare equal although the texts
    // differ.
    std::get<ImageDestination>(same_paths.destination).replacement_plan->stage_dir =
        "/srv/back\tups//day\x01one\x7F/.morva-stage-1";
    EXPECT_TRUE(ssh_job_config_load_verified(exe, same_paths));

    SshJobConfig invalid = job;
    // The message is about the block size, not about immutability: the given job is validated
    // before it is compared with the saved one.
    invalid.block_mib = 0;
    expect_error(ssh_job_config_load_verified(exe, invalid), ErrorKind::InvalidInput,
                 "SSH job block size must be 1, 2, 4, 8 or 16 MiB");
  });
}

// Ends the process once the temporary is written but before job.json appears. _exit runs no
// destructors, so nothing gets tidied up, much as in a sudden death; 42 tells this exit from a
// normal one.
void exit_at_temporary(const char* name) {
  if (std::string_view(name) == "job_config.temporary_written") ::_exit(42);
}

// Forks one writer per configuration, releases them together and returns
// their exit codes: 0 stored or equal, 2 immutable, 1 anything else.
std::vector<int> race_writers(const fs::path& exe, const std::vector<SshJobConfig>& configs) {
  // The pipe is a starting gate: children block in read, and when the parent closes the last write
  // end they all see end of file together. Each child closes its own copy of the write end first,
  // since a copy left open would keep the gate shut.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const SshJobConfig& config : configs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);
      auto stored = ssh_job_config_load_verified(exe, config);
      // _exit keeps the child from running the rest of the test program or flushing output buffers
      // inherited from the parent.
      if (stored) ::_exit(0);
      ::_exit(stored.error().message() == "saved SSH job config is immutable" ? 2 : 1);
    }
    // Kept in the order of the configurations, so that codes[i] belongs to configs[i].
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 128 marks a child that did not exit by itself, such as one killed by a signal; it matches
    // none of the writers' codes.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  }
  return codes;
}

TEST(TransferStateStore, TwoWritersRacingForOneJobFile) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = program_folder(mount);
    for (int round = 0; round < 40; ++round) {
      // Even rounds race four equal jobs; odd rounds race two pairs that differ in the cipher.
      const bool equal = round % 2 == 0;
      char id[33];
      // Zero-padded to 32 hex digits plus the terminator, which fills the 33 bytes. Round 0 gives
      // 31 zeros and a 1; a new identifier each round means a new folder without a job file.
      std::snprintf(id, sizeof id, "%032x", round + 1);
      SshJobConfig first = job_with_id(id);
      SshJobConfig second = first;
      if (!equal) second.endpoint.cipher = SshCipherPreference::Aes128Gcm;
      const fs::path folder = transfer_folder_path(exe, id);
      fs::create_directory(folder);
      // The two jobs alternate, so even positions hold the first and odd ones the second; the
      // check of the codes below depends on this.
      const std::vector<int> codes = race_writers(exe, {first, second, first, second});
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string stored = read_file(folder / "job.json");
      const std::string a = *ssh_job_config_to_json(first);
      const std::string b = *ssh_job_config_to_json(second);
      // The file must equal one job completely; a mixture or a cut-off text matches neither.
      ASSERT_TRUE(stored == a || stored == b);
      int successes = 0;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        // In an equal round a and b are the same text, so all four writers expect 0. In a
        // differing round the two with the stored text expect 0 and the other two expect 2.
        const bool same_as_stored = (i % 2 == 0 ? a : b) == stored;
        EXPECT_EQ(codes[i], same_as_stored ? 0 : 2) << "writer " << i;
        successes += codes[i] == 0;
      }
      EXPECT_EQ(successes, equal ? 4 : 2);
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary is left";
    }

    // A writer that dies before publishing leaves no job file; the next one
    // stores it.
    const fs::path folder = transfer_folder_path(exe, kId);
    fs::create_directory(folder);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Set after the fork, so the hook exists in the child alone and the parent can store
      // normally afterwards.
      imaging::fault_point_hook_set(exit_at_temporary);
      (void)ssh_job_config_load_verified(exe, job_with_id(kId));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 42 proves that the child died at the chosen point; 0 would mean that it ran to the end.
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_FALSE(fs::exists(folder / "job.json"));
    // Whatever the dead writer left in the folder must not block the next one.
    ASSERT_TRUE(ssh_job_config_load_verified(exe, job_with_id(kId)));
    EXPECT_TRUE(ssh_job_config_load(exe, kId));
  });
}

TEST(TransferStateStore, LockKeepsASecondHolderOut) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = program_folder(mount);
    const fs::path folder = transfer_folder_path(exe, kId);
    fs::create_directory(folder);
    // This is no valid journal, yet finishing reports the lock below, so the lock is taken before
    // the journal is read.
    write_file(folder / "resume.json", "{}");

    // Another process holds the lock until it is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      auto lock = transfer_dir_lock(kId);
      const char c = lock ? 'y' : 'n';
      (void)::write(ready[1], &c, 1);
      // The holder never returns from here; it keeps the lock until the parent kills it.
      for (;;) ::pause();
    }
    char c = 0;
    // Blocks until the child has tried for the lock, so the checks below cannot run too early.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    expect_error(transfer_dir_lock(kId), ErrorKind::WouldBlock, "transfer is already running", "other process");
    // Both spellings name the same lock: letter case does not give a second way in.
    expect_error(transfer_dir_lock(upper_case(kId)), ErrorKind::WouldBlock,
                 "transfer is already running", "upper-case identifier");
    // Deleting takes the lock too, so a running transfer cannot lose its folder to another
    // process.
    expect_error(transfer_state_remove(exe, kId), ErrorKind::WouldBlock, "transfer is already running", "removal");
    expect_error(transfer_state_finish(exe / "work" / "transfers", kId), ErrorKind::WouldBlock,
                 "transfer is already running", "finish");
    EXPECT_TRUE(fs::exists(folder / "resume.json"));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);

    // Released by the kernel; re-entrant in this thread, refused in another.
    auto lock = transfer_dir_lock(kId);
    // waitpid has returned by now, so the dead holder's lock has been released before this
    // attempt.
    ASSERT_TRUE(lock) << lock.error().message();
    // The nested lock is dropped at the end of this statement; the refusal in the other thread
    // shows that the outer one is still held.
    EXPECT_TRUE(transfer_dir_lock(kId));
    std::string other_thread;
    // Joined at once, so other_thread is complete before it is read. Sharing the process does not
    // help the second thread: ownership belongs to the thread.
    std::thread([&] {
      auto second = transfer_dir_lock(kId);
      other_thread = second ? "acquired" : second.error().message();
    }).join();
    EXPECT_EQ(other_thread, "transfer is already running");
    // The holder's own discard still deletes.
    ASSERT_TRUE(transfer_state_remove(exe, kId));
    EXPECT_FALSE(fs::exists(folder));
  });
}

TEST(TransferStateStore, FinishAndRemove) {
  MORVA_REQUIRE_ROOT();
  on_ext4([](const fs::path& mount) {
    const fs::path exe = program_folder(mount);
    const fs::path root = exe / "work" / "transfers";
    const fs::path folder = root / kId;
    fs::create_directory(folder);
    // Stands for data worth keeping: the failed attempts below must leave it in place.
    write_file(folder / "image.seek.partial", "index");

    // Finishing needs a readable journal; without one it reports NotFound and deletes nothing.
    auto missing = transfer_state_finish(root, kId);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(fs::exists(folder / "image.seek.partial"));
    write_file(folder / "resume.json", "{\"version\":1}");
    // A journal with nothing but a version is malformed, and that too stops the deletion.
    expect_error(transfer_state_finish(root, kId), ErrorKind::InvalidData, "resume journal is malformed");
    EXPECT_TRUE(fs::exists(folder / "image.seek.partial"));
    expect_error(transfer_state_finish(root, "xyz"), ErrorKind::InvalidData, "invalid transfer identifier");
    // Leaves the partial index alone in the folder, a state in which a first image journal may be
    // stored.
    fs::remove(folder / "resume.json");
    ASSERT_TRUE(transfer_journal_store(root, journal_for(kId, image_job())));
    // With a valid journal the whole folder goes, the index included.
    ASSERT_TRUE(transfer_state_finish(root, kId));
    EXPECT_FALSE(fs::exists(folder));

    auto gone = transfer_state_remove(exe, kId);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
    // Same message as from finishing, but the kind is InvalidInput here and InvalidData there.
    expect_error(transfer_state_remove(exe, "xyz"), ErrorKind::InvalidInput, "invalid transfer identifier");

    // A link in the folder's place is refused and its target left alone; so is
    // a plain file.
    fs::create_directories(mount / "target");
    write_file(mount / "target" / "keep", "k");
    // The link occupies the place where the transfer folder would be; deleting through it would
    // empty a folder outside the state root.
    fs::create_directory_symlink(mount / "target", folder);
    expect_error(transfer_state_remove(exe, kId), ErrorKind::PermissionDenied, "SSH job path contains a symlink");
    EXPECT_EQ(read_file(mount / "target" / "keep"), "k");
    fs::remove(folder);
    // A plain file is refused as well, with another kind and message than the link, and stays on
    // disk.
    write_file(folder, "plain");
    expect_error(transfer_state_remove(exe, kId), ErrorKind::InvalidInput, "transfer state must be a real directory");
    EXPECT_TRUE(fs::is_regular_file(folder));
    fs::remove(folder);

    // Nested content shows that removal is recursive.
    fs::create_directories(folder / "inner");
    write_file(folder / "inner" / "f", "f");
    write_file(folder / "job.json", "{}");
    // Unlike finishing, removal needs no valid documents: job.json is an empty object here and
    // there is no resume.json.
    ASSERT_TRUE(transfer_state_remove(exe, kId));
    EXPECT_FALSE(fs::exists(folder));
  });
}

}  // namespace
}  // namespace morva::transfer
