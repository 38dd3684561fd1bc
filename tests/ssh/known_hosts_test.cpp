// The known-hosts store (load bounds, remember with its temporary, flushes and
// replacing rename, fingerprint) and the host-key decision with its prompt,
// on real files.
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/sha256.hpp"
#include "platform/file_handle.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Both keys have the same algorithm and differ in the fingerprint alone, so a refusal of one in
// place of the other rests on the fingerprint.
const HostKeyIdentity kKeyA{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
const HostKeyIdentity kKeyB{"ssh-ed25519", "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};

// Plays the user: it keeps each request it is shown and gives back a preset answer.
struct PromptLog {
  std::vector<HostKeyPromptRequest> asked;
  HostKeyDecision answer = HostKeyDecision::Reject;
  HostKeyPrompt prompt() {
    // Captures this, so the log has to outlive every HostKeyCheckInputs built from it. The answer
    // is read at call time, so changing it after the prompt was made still takes effect.
    return [this](const HostKeyPromptRequest& r) {
      asked.push_back(r);
      return answer;
    };
  }
};

// observed may be null when a test does not care which key was seen.
HostKeyCheckInputs inputs(const fs::path& store, PromptLog& log, ObservedHostKey* observed, uint16_t port = 22) {
  HostKeyCheckInputs in;
  in.host = "server.example";
  in.port = port;
  in.known_hosts_path = store;
  in.prompt = log.prompt();
  in.observed = observed;
  return in;
}

TEST(KnownHosts, Base64AndFingerprintFollowOpenSsh) {
  // Plain base64 without the trailing "=": "f" would be "Zg==" and becomes "Zg". The bytes ff fe
  // split into the six-bit values 63, 63 and 56, giving "//4", which also shows the standard
  // alphabet with "/".
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xff\xfe", "//4"}};
  for (const auto& c : cases)
    EXPECT_EQ(base64_unpadded({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}), c.out) << c.in;
  std::string blob = "any key blob";
  auto fp = host_key_fingerprint_of_blob({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
  // 7 characters of "SHA256:" plus 43 for the 32-byte hash, whose padded base64 has 44 with one
  // "=".
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
}

TEST(KnownHosts, FirstConnectPromptsAndRememberCreatesFolderAndFile) {
  TempDir dir;
  // The folder "work" does not exist yet, so remembering the key has to create it as well as the
  // file.
  fs::path store = dir / "work" / "known_hosts.json";
  PromptLog log;
  log.answer = HostKeyDecision::Remember;
  ObservedHostKey observed;
  EXPECT_TRUE(ssh_host_key_check(inputs(store, log, &observed), kKeyA));
  ASSERT_EQ(log.asked.size(), 1u);
  // 0 means the host was not in the store; a host stored with another key is asked about with 1.
  EXPECT_EQ(log.asked[0].changed, 0);
  EXPECT_EQ(log.asked[0].fingerprint, kKeyA.fingerprint);
  EXPECT_EQ(read_file(store), "[{\"host\":\"server.example\",\"port\":22,\"algorithm\":\"ssh-ed25519\",\"fingerprint\":\"" +
                                  kKeyA.fingerprint + "\"}]");
  // The accepted key is handed back through observed.
  EXPECT_EQ(observed.get(), kKeyA);
  // No temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "work"), fs::directory_iterator()), 1);

  // The second connection finds it and does not ask.
  EXPECT_TRUE(ssh_host_key_check(inputs(store, log, nullptr), kKeyA));
  EXPECT_EQ(log.asked.size(), 1u);
  // The same host on another port is a new host.
  log.answer = HostKeyDecision::TrustOnce;
  // The stored entry is for port 22. The lookup includes the port, so 2222 finds nothing and the
  // user is asked again.
  EXPECT_TRUE(ssh_host_key_check(inputs(store, log, nullptr, 2222), kKeyA));
  EXPECT_EQ(log.asked.size(), 2u);
  EXPECT_EQ(known_hosts_load(store)->size(), 1u);  // trust once writes nothing
}

TEST(KnownHosts, AChangedKeyIsRefusedWhateverTheAnswer) {
  TempDir dir;
  fs::path store = dir / "known_hosts.json";
  ASSERT_TRUE(known_hosts_remember(store, "server.example", 22, kKeyA.algorithm, kKeyA.fingerprint));
  std::string before = read_file(store);
  for (auto answer : {HostKeyDecision::TrustOnce, HostKeyDecision::Remember, HostKeyDecision::Reject}) {
    // A fresh log for each answer, so the count below is that of a single attempt.
    PromptLog log;
    log.answer = answer;
    ObservedHostKey observed;
    EXPECT_FALSE(ssh_host_key_check(inputs(store, log, &observed), kKeyB));
    ASSERT_EQ(log.asked.size(), 1u);
    EXPECT_EQ(log.asked[0].changed, 1);
    // A refused key is not handed to the caller, so observed stays empty.
    EXPECT_FALSE(observed.get());
  }
  // Even the answer Remember does not overwrite the stored key: the file is the same byte for byte
  // after all three attempts.
  EXPECT_EQ(read_file(store), before);
}

TEST(KnownHosts, PinnedAndIgnoredKeys) {
  TempDir dir;
  // Placed in a folder that does not exist, so any attempt to write the store would leave a trace.
  fs::path store = dir / "sub" / "known_hosts.json";
  PromptLog log;
  ObservedHostKey observed;
  auto in = inputs(store, log, &observed);
  in.ignore_host_key_verification = true;
  EXPECT_TRUE(ssh_host_key_check(in, kKeyA));
  EXPECT_EQ(observed.get(), kKeyA);
  EXPECT_FALSE(fs::exists(dir / "sub"));  // neither read nor created
  // A pin is compared even with verification off.
  in.pinned = kKeyB;
  EXPECT_FALSE(ssh_host_key_check(in, kKeyA));
  EXPECT_TRUE(ssh_host_key_check(in, kKeyB));
  // Same fingerprint under another algorithm name: a pin has to match in both parts.
  in.pinned = HostKeyIdentity{"ecdsa-sha2-nistp256", kKeyB.fingerprint};
  EXPECT_FALSE(ssh_host_key_check(in, kKeyB));
  // Neither a pin, matching or not, nor the ignore setting leads to a question.
  EXPECT_TRUE(log.asked.empty());
}

TEST(KnownHosts, LoadBoundsAndShapes) {
  TempDir dir;
  fs::path store = dir / "known_hosts.json";
  // Exactly 1 MiB loads (an array padded with white space), one byte more does not.
  std::string entry = "[[\"h\",1,\"a\",\"f\"]";
  // The entry text opens the outer array without closing it. It has 16 characters, so 1,048,559
  // spaces and the final bracket bring it to 1,048,576.
  std::string text = entry + std::string(kKnownHostsMaxBytes - entry.size() - 1, ' ') + "]";
  ASSERT_EQ(text.size(), kKnownHostsMaxBytes);
  write_file(store, text);
  auto loaded = known_hosts_load(store);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // An entry may also be an array, its values in the order host, port, algorithm, fingerprint.
  EXPECT_EQ(loaded->at(0), (KnownHostEntry{"h", 1, "a", "f"}));
  write_file(store, text + " ");
  auto big = known_hosts_load(store);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "unsafe or oversized known-hosts file");
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidData);

  // An unknown extra field is accepted. A missing or repeated field, a short array, text after the
  // list, an object at the top and a port above 65535 each make the whole load fail.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[]", true},
      {"[{\"host\":\"h\",\"port\":2,\"algorithm\":\"a\",\"fingerprint\":\"f\",\"extra\":1}]", true},
      {"[{\"host\":\"h\",\"port\":2,\"algorithm\":\"a\"}]", false},
      {"[{\"host\":\"h\",\"host\":\"g\",\"port\":2,\"algorithm\":\"a\",\"fingerprint\":\"f\"}]", false},
      {"[[\"h\",2,\"a\"]]", false},
      {"[] x", false},
      {"{}", false},
      {"[{\"host\":\"h\",\"port\":65536,\"algorithm\":\"a\",\"fingerprint\":\"f\"}]", false},
  };
  for (const auto& c : cases) {
    write_file(store, c.text);
    EXPECT_EQ(known_hosts_load(store).has_value(), c.ok) << c.text;
  }
  // A malformed store rejects without asking.
  PromptLog log;
  // The file still holds the last case, the entry with port 65536.
  EXPECT_FALSE(ssh_host_key_check(inputs(store, log, nullptr), kKeyA));
  EXPECT_TRUE(log.asked.empty());

  fs::remove(store);
  fs::create_symlink(dir / "elsewhere.json", store);
  write_file(dir / "elsewhere.json", "[]");
  // The link's target is a valid empty list, so the refusal is about the link and not the
  // contents.
  EXPECT_EQ(known_hosts_load(store).error().message(), "unsafe or oversized known-hosts file");
}

TEST(KnownHosts, RememberReplacesTheHostsEntryAndRefusesUnsafeParents) {
  TempDir dir;
  fs::path store = dir / "known_hosts.json";
  ASSERT_TRUE(known_hosts_remember(store, "a", 22, "ssh-ed25519", "f1"));
  ASSERT_TRUE(known_hosts_remember(store, "b", 22, "ssh-ed25519", "f2"));
  ASSERT_TRUE(known_hosts_remember(store, "a", 22, "ssh-ed25519", "f3"));
  auto list = known_hosts_load(store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Remembering drops the host's old entry and appends the new one, so "a", stored first, now
  // comes after "b".
  EXPECT_EQ(list->at(0).host, "b");
  EXPECT_EQ(list->at(1), (KnownHostEntry{"a", 22, "ssh-ed25519", "f3"}));

  EXPECT_EQ(known_hosts_remember(store, std::string(256, 'h'), 22, "a", "f").error().message(),
            "host key identity exceeds limit");
  EXPECT_EQ(known_hosts_remember(store, "h", 22, std::string(129, 'a'), "f").error().message(),
            "host key identity exceeds limit");
  // A bare file name has an empty parent path.
  EXPECT_EQ(known_hosts_remember("known_hosts.json", "h", 22, "a", "f").error().message(),
            "known-hosts path must have a parent");

  // A linked parent: loading through it works, remembering is refused and the
  // key rejected.
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  fs::path linked = dir / "link" / "known_hosts.json";
  // No store exists behind the link yet; a missing file loads without error.
  EXPECT_TRUE(known_hosts_load(linked));
  auto refused = known_hosts_remember(linked, "h", 22, "a", "f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "known-hosts parent contains a symlink");
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  PromptLog log;
  log.answer = HostKeyDecision::Remember;
  // The user said Remember, but the key could not be stored, so the check fails instead of
  // trusting it for this one connection.
  EXPECT_FALSE(ssh_host_key_check(inputs(linked, log, nullptr), kKeyA));
  EXPECT_FALSE(fs::exists(dir / "real" / "known_hosts.json"));

  write_file(dir / "plain", "x");
  // "plain" is a regular file, so no folder can be made below it.
  auto not_dir = known_hosts_remember(dir / "plain" / "sub" / "k.json", "h", 22, "a", "f");
  EXPECT_FALSE(not_dir);
}

// The struct keyword is needed because the function stat hides the type of the same name. Unlike
// lstat, stat follows links.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A store of `n` entries: a remember rewrites some kilobytes.
fs::path store_of(const fs::path& dir, int n) {
  fs::path store = dir / "work" / "known_hosts.json";
  std::vector<KnownHostEntry> entries;
  for (int i = 0; i < n; ++i)
    entries.push_back({"host-" + std::to_string(i) + ".example", 22, "ssh-ed25519", kKeyA.fingerprint});
  fs::create_directories(store.parent_path());
  // Written directly and not through known_hosts_remember, so the setup does not depend on the
  // code under test.
  write_file(store, known_hosts_serialize(entries));
  return store;
}

// A remember whose write fails part-way (a file size limit below the new
// store's size, in a child process) leaves the old store byte for byte and on
// the same inode; a remember that succeeds puts a new file in its place.
TEST(KnownHosts, ARememberFailingPartWayLeavesTheOldStoreAndASuccessIsANewFile) {
  TempDir dir;
  const fs::path store = store_of(dir.path(), 200);
  const std::string before = read_file(store);
  // The store has to be well above the child's limit of 8192 bytes, or the rewrite would fit and
  // nothing would fail.
  ASSERT_GT(before.size(), 16000u);
  const ino_t inode = stat_of(store).st_ino;

  // The limit is set in a child because it applies to the whole process, and without privileges a
  // lowered hard limit cannot be raised again.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit in bytes. With SIGXFSZ ignored, a write at the limit fails with EFBIG
    // instead of ending the child, so the error comes back as a normal result.
    struct rlimit limit {8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = known_hosts_remember(store, "new.example", 22, kKeyB.algorithm, kKeyB.fingerprint);
    ::_exit(r ? 0 : (r.error().os_code() == EFBIG ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the write failed with the size limit
  EXPECT_EQ(read_file(store), before);
  // The same inode means no rename took place; equal contents alone could also come from a file
  // written anew.
  EXPECT_EQ(stat_of(store).st_ino, inode);

  ASSERT_TRUE(known_hosts_remember(store, "new.example", 22, kKeyB.algorithm, kKeyB.fingerprint));
  // The temporary and the old store exist side by side until the rename, so they cannot share an
  // inode number, and a different one proves the replacement.
  EXPECT_NE(stat_of(store).st_ino, inode);
  auto list = known_hosts_load(store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 201u);
  EXPECT_EQ(list->back(), (KnownHostEntry{"new.example", 22, kKeyB.algorithm, kKeyB.fingerprint}));
}

// What the store holds at each flush of a remember, in order.
std::vector<std::string> g_flushes;
// Both hooks look at the store through this path, so it is set before they are installed.
fs::path g_watched_store;
// Loads the store in the middle of a remember. The last entry tells old from new because remember
// appends. The test for an empty list comes first, since back() on an empty vector is undefined.
std::string store_state() {
  auto list = known_hosts_load(g_watched_store);
  if (!list) return "unreadable";
  return list->empty() || list->back().host != "new.example" ? "old store" : "new store";
}
void on_file_sync(int fd) {
  char target[4096];
  // The hook gets only a descriptor; on Linux its entry in /proc/self/fd links to the open file's
  // path. readlink adds no terminating NUL, so n gives the length, and a failure becomes "?".
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  const std::string name = n > 0 ? fs::path(std::string(target, static_cast<size_t>(n))).filename().string() : "?";
  // The middle of the temporary's name is not fixed here, so the log gets the plain word
  // "temporary", which can be compared exactly.
  const bool temporary = name.starts_with("known-hosts-") && name.ends_with(".tmp");
  g_flushes.push_back(std::string(temporary ? "temporary" : name) + " flushed, " + store_state());
}
void on_folder_sync(const fs::path& folder) {
  // Any folder other than the store's own is logged with its full path, so an unexpected flush
  // shows where it happened.
  g_flushes.push_back((folder == g_watched_store.parent_path() ? std::string("folder") : folder.string()) +
                      " flushed, " + store_state());
}

// The temporary is flushed while the old store still stands, and the folder
// once the new one has replaced it.
TEST(KnownHosts, TheTemporaryIsFlushedBeforeItsRenameAndTheFolderAfter) {
  TempDir dir;
  // The store is built and the log cleared before the hooks are set, so only the flushes of the
  // remember are recorded.
  g_watched_store = store_of(dir.path(), 3);
  g_flushes.clear();
  platform::file_sync_hook_set(on_file_sync);
  platform::folder_sync_hook_set(on_folder_sync);
  auto r = known_hosts_remember(g_watched_store, "new.example", 22, kKeyB.algorithm, kKeyB.fingerprint);
  // Both hooks come off before the assertions, which may return early.
  platform::file_sync_hook_set(nullptr);
  platform::folder_sync_hook_set(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(g_flushes, (std::vector<std::string>{"temporary flushed, old store", "folder flushed, new store"}));
}

TEST(KnownHosts, FingerprintOfAMissingStoreIsThatOfAnEmptyOne) {
  TempDir dir;
  fs::path store = dir / "known_hosts.json";
  auto missing = known_hosts_fingerprint(store);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, sha256_hex_of_text("[]"));
  write_file(store, "[ ]");
  // The file has a space between the brackets, yet the fingerprint is the same: it is taken over
  // the parsed list and not over the raw bytes.
  EXPECT_EQ(*known_hosts_fingerprint(store), *missing);
  ASSERT_TRUE(known_hosts_remember(store, "h", 1, "a", "f"));
  EXPECT_NE(*known_hosts_fingerprint(store), *missing);
  write_file(store, "[");
  // A broken store gives an error and not the fingerprint of an empty one, so the two cannot be
  // confused.
  EXPECT_FALSE(known_hosts_fingerprint(store));
}

}  // namespace
}  // namespace morva::ssh

namespace morva::ssh {
namespace {

// A decision byte outside the three defined ones is refused like a reject and
// stores nothing.
TEST(KnownHosts, AnUndefinedDecisionByteRejectsTheNewKey) {
  TempDir dir;
  fs::path store = dir / "known_hosts.json";
  PromptLog log;
  for (uint8_t byte : {uint8_t{3}, uint8_t{7}, uint8_t{255}}) {
    // A cast can give the enum a value that none of its enumerators has, so the check has to
    // reject whatever it does not know.
    log.answer = static_cast<HostKeyDecision>(byte);
    ObservedHostKey observed;
    EXPECT_FALSE(ssh_host_key_check(inputs(store, log, &observed), kKeyA)) << int(byte);
    EXPECT_FALSE(observed.get().has_value());
  }
  // The store never existed, so its absence after all three bytes shows that none of them was
  // taken for Remember.
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace morva::ssh
