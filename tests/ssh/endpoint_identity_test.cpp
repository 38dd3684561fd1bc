// The endpoint identity of a connection and the authentication fingerprint:
// what changes it and what does not, against real key, store and helper files.
#include "ssh/endpoint_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256.hpp"
#include "ssh/known_hosts.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using ssh::PasswordAuth;
using ssh::PrivateKeyAuth;
using ssh::SshEndpointConfig;

TEST(EndpointIdentity, AuthFingerprintTexts) {
  TempDir dir;
  fs::path key = dir / "id";
  write_file(key, "KEY");
  std::string key_hash = sha256_hex_of_text("KEY");
  struct Case {
    SshAuthSecret secret;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({SshAuthSecret::password("pw"), "password:pw"});
  // The hashed text joins the path, the passphrase and the hash of the file's bytes with colons.
  // Without a passphrase the middle field is empty, hence the double colon.
  cases.push_back({SshAuthSecret::private_key(key.string()), "key:" + key.string() + "::" + key_hash});
  cases.push_back({SshAuthSecret::private_key(key.string(), "pp"), "key:" + key.string() + ":pp:" + key_hash});
  // A key file that cannot be hashed still gives a fingerprint: a fixed word takes the place of
  // the hash, "missing" for an absent path and "invalid" for a folder.
  cases.push_back({SshAuthSecret::private_key((dir / "gone").string()), "key:" + (dir / "gone").string() + "::missing"});
  cases.push_back({SshAuthSecret::private_key(dir.path().string()), "key:" + dir.path().string() + "::invalid"});
  for (const auto& c : cases) EXPECT_EQ(auth_reference_fingerprint(c.secret), sha256_hex_of_text(c.text)) << c.text;

  // 4 MiB is hashed, one byte more is "invalid".
  test::make_sparse_file(dir / "big", kKeyFileHashMaxBytes);
  // A sparse file reads back as zero bytes, so the expected word is the hash of a string of that
  // many NULs.
  EXPECT_EQ(key_file_word((dir / "big").string()), sha256_hex_of_text(std::string(kKeyFileHashMaxBytes, '\0')));
  test::make_sparse_file(dir / "big", kKeyFileHashMaxBytes + 1);
  EXPECT_EQ(key_file_word((dir / "big").string()), "invalid");
}

TEST(EndpointIdentity, TheFormMatchesUntilOneOfItsPartsChanges) {
  TempDir dir;
  fs::path key = dir / "id";
  write_file(key, "KEY");
  fs::path helper = dir / "helper";
  write_file(helper, "helper bytes");
  fs::path store = dir / "known_hosts.json";
  SshIdentityInputs in{"host", "user", 2222, store.string(), false, ssh::SshCipherPreference::Auto};
  auto secret = SshAuthSecret::private_key(key.string(), "pp");
  auto id = ssh_endpoint_identity_build(in, secret, helper.string());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->auth_kind, "private_key");
  // The store file has not been created yet, and an absent store counts as the empty list.
  EXPECT_EQ(id->known_hosts_fingerprint, sha256_hex_of_text("[]"));

  SshEndpointConfig form{"host", 2222, "user", PrivateKeyAuth{key.string()}, store.string(),
                         ssh::SshCipherPreference::Auto, false};
  EXPECT_TRUE(ssh_identity_matches_form(*id, form, secret, helper.string()));
  // The job comparison takes no secret, so it can tell the kind of authentication but not a
  // different passphrase.
  EXPECT_TRUE(ssh_identity_matches_job(*id, form, helper.string()));
  // Same key file, other passphrase: the passphrase is part of the hashed authentication text, so
  // the match is lost.
  EXPECT_FALSE(ssh_identity_matches_form(*id, form, SshAuthSecret::private_key(key.string(), "other"), helper.string()));
  EXPECT_FALSE(ssh_identity_matches_form(*id, form, SshAuthSecret::password("pp"), helper.string()));
  auto other_port = form;
  other_port.port = 22;
  EXPECT_FALSE(ssh_identity_matches_form(*id, other_port, secret, helper.string()));
  // Port, user and store stay as they were, so the mismatch comes from the kind of authentication
  // alone.
  auto password_job = form;
  password_job.auth = PasswordAuth{};
  EXPECT_FALSE(ssh_identity_matches_job(*id, password_job, helper.string()));

  // Another host remembered in the store, a changed helper, a replaced key.
  ASSERT_TRUE(known_hosts_remember(store, "other", 22, "ssh-ed25519", "f"));
  // The new entry is for a host this form does not use. The identity covers the fingerprint of the
  // whole store, so it no longer matches all the same.
  EXPECT_FALSE(ssh_identity_matches_form(*id, form, secret, helper.string()));
  // Rebuilding takes in the store's new state. The checks that follow start from an identity that
  // matches, which leaves each later mismatch a single cause.
  auto id2 = ssh_endpoint_identity_build(in, secret, helper.string());
  ASSERT_TRUE(id2);
  EXPECT_TRUE(ssh_identity_matches_form(*id2, form, secret, helper.string()));
  write_file(helper, "helper bytes 2");
  EXPECT_FALSE(ssh_identity_matches_form(*id2, form, secret, helper.string()));
  // The helper gets its old bytes back before the key changes, so the next mismatch is due to the
  // key and not to the helper.
  write_file(helper, "helper bytes");
  write_file(key, "KEY2");
  EXPECT_FALSE(ssh_identity_matches_form(*id2, form, secret, helper.string()));
  // The key file now holds other bytes, yet the job still matches: its comparison does not look at
  // the key's contents.
  EXPECT_TRUE(ssh_identity_matches_job(*id2, form, helper.string()));

  // Only the helper identity can fail the build; a broken store gives an empty text.
  write_file(store, "[");
  auto broken = ssh_endpoint_identity_build(in, secret, helper.string());
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->known_hosts_fingerprint, "");
  EXPECT_FALSE(ssh_endpoint_identity_build(in, secret, (dir / "none").string()));
}

}  // namespace
}  // namespace morva::ssh

#include "ssh/endpoint_debug.hpp"

namespace morva::ssh {
namespace {
TEST(EndpointIdentity, DebugTextCarriesNoSecret) {
  ssh::SshEndpointConfig e{"h", 2222, "u", ssh::PasswordAuth{}, "/k.json",
                                ssh::SshCipherPreference::ChaCha20Poly1305, true};
  // The whole text is compared, so a renamed, reordered or added field fails here. The config's
  // PasswordAuth is built without a password; the password itself travels separately, in
  // SshAuthSecret.
  EXPECT_EQ(ssh_endpoint_config_debug(e),
            "SshEndpointConfig { host: \"h\", port: 2222, username: \"u\", auth: Password, known_hosts_path: "
            "\"/k.json\", cipher: ChaCha20Poly1305, ignore_host_key_verification: true }");
  e.auth = ssh::PrivateKeyAuth{"/id"};
  e.cipher = ssh::SshCipherPreference::Auto;
  // The searched text runs from "auth" to the name of the next field, so any further value printed
  // beside the key path would break the match.
  EXPECT_NE(ssh_endpoint_config_debug(e).find("auth: PrivateKey { key_path: \"/id\" }, known_hosts_path"),
            std::string::npos);
  EXPECT_NE(ssh_endpoint_config_debug(e).find("cipher: Auto,"), std::string::npos);
}
}  // namespace
}  // namespace morva::ssh
