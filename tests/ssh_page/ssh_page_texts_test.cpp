// The page's texts and rules without threads: the redaction table, the
// progress events and stages, the form's validation and endpoint, and the
// session match.
#include <gtest/gtest.h>

#include "ssh/endpoint_debug.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/secrets_text.hpp"
#include "ssh_page/ssh_page_fixture.hpp"

namespace morva::ssh_page::test {
namespace {

TEST(SshPageRedaction, EverySecretEveryOccurrenceAndTheCut) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string out;
  } cases[] = {
      {"a pw b pw", {"pw", "", ""}, "a [redacted] b [redacted]"},
      {"nothing here", {"", "", ""}, "nothing here"},
      {"p1 p2 p3", {"p1", "p2", "p3"}, "[redacted] [redacted] [redacted]"},
      {"secretsecret", {"secret", "", ""}, "[redacted][redacted]"},
      {"", {"x", "y", "z"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_redact_secrets(c.text, {c.secrets[0], c.secrets[1], c.secrets[2]}), c.out) << c.text;
  std::string enye;
  for (int i = 0; i < 400; ++i) enye += "\u00f1";
  const std::string cut = text_redact_secrets(enye, {});
  EXPECT_EQ(utf8_length(cut), 320u);
  EXPECT_EQ(cut.size(), 640u);
}

// Every path that shows or logs a worker's error redacts all three secrets.
TEST(SshPageRedaction, EveryPathRedactsPasswordPassphraseAndSudoCopy) {
  World world;
  SshPage page(world.context, world.services());
  page.saved_transfers_loaded = true;
  page.form.password = "PW1";
  page.form.passphrase = "PP2";
  page.sudo_redaction = ssh::SecretBuffer("SU3");
  const std::string raw = "e PW1 PP2 SU3";
  const std::string redacted = "e [redacted] [redacted] [redacted]";
  EXPECT_EQ(ssh_page_redacted(page, raw), redacted);
  ssh_worker_reply_apply(page, reply::LocalDisksListed{std::unexpected(Error(ErrorKind::Other, raw))},
                         SshWorkerKind::DiskRefresh, false);
  EXPECT_EQ(page.notice, redacted);
  ssh_worker_reply_apply(page, reply::SavedTransfersListed{std::unexpected(Error(ErrorKind::Other, raw))},
                         SshWorkerKind::SavedState, false);
  EXPECT_EQ(page.saved_transfers_error, redacted);
  ssh_worker_reply_apply(page, reply::TransferFinished{std::unexpected(Error(ErrorKind::Other, raw))},
                         SshWorkerKind::Transfer, false);
  EXPECT_EQ(page.notice, "Transfer stopped: " + redacted);
  ssh_worker_reply_apply(page, reply::TransferDiscarded{std::unexpected(Error(ErrorKind::Other, raw))},
                         SshWorkerKind::Transfer, false);
  EXPECT_EQ(page.notice,
            "Transfer stopped, but discard failed: " + redacted + ". Saved state retained where possible.");
  drain(page);
  ssh_progress_event_apply(page, ssh::recovery_cause_event(raw));
  EXPECT_EQ(entries(page).back().message, redacted);
  for (const auto& e : entries(page)) {
    EXPECT_EQ(e.message.find("PW1"), std::string::npos);
    EXPECT_EQ(e.message.find("SU3"), std::string::npos);
  }
}

TEST(SshPageEvents, EveryKindHasItsEntryLevelAndStage) {
  using namespace ssh::progress;
  using L = page_parts::EventLevel;
  struct Case {
    ssh::SshProgressEvent event;
    std::string category, message;
    L level;
    std::string stage;
  } cases[] = {
      {Connecting{}, "Connecting", "Starting SSH connection.", L::Info, "Connecting\u2026"},
      {Authenticated{}, "Authenticated", "SSH authentication succeeded.", L::Info, "Authenticated"},
      {HelperUpload{}, "Helper upload", "Uploading the verified remote helper.", L::Info,
       "Uploading remote helper\u2026"},
      {HelperUploaded{}, "Helper uploaded", "Remote helper upload completed.", L::Info, "Checking remote helper\u2026"},
      {HelperReady{}, "Helper ready", "The remote helper passed its capability check.", L::Info, "Connected"},
      {InventoryStarted{}, "Inventory", "Remote disk discovery started.", L::Info,
       "Reading remote disk information\u2026"},
      {InventoryCompleted{0}, "Inventory", "Remote disk discovery completed: 0 disks found.", L::Info, "Connected"},
      {PrivilegeRequired{}, "Privilege required", "Read-only disk access needs elevated privileges.", L::Warning,
       "Authorizing read-only disk access\u2026"},
      {SudoAuthentication{}, "Sudo authentication", "Starting the requested read-only privileged operation.", L::Info,
       "Authorizing read-only disk access\u2026"},
      {SudoAuthenticated{}, "Sudo authenticated", "Read-only privileged access was accepted.", L::Info, "Connected"},
      {PrivilegeDenied{}, "Privilege denied", "Read-only disk access was denied; no disk was opened.", L::Error,
       "Read-only access denied"},
      {Disconnected{}, "Disconnected", "The SSH session closed.", L::Info, "Disconnected"},
      {ReadRetry{2, 5}, "SSH read retry", "No bytes received for 5 seconds; retry 2/5. Partial data retained.",
       L::Warning, "Read stalled for 5 seconds \u2014 retry 2/5"},
      {RetryBackoff{{}, 4, 0, 3, 5}, "SSH retry backoff", "Waiting 4s before read retry 3/5.", L::Warning,
       "Waiting 4s before read retry 3/5"},
      {Receive{}, "SSH receive", "Receiving data again; read retry counter reset.", L::Info,
       "Receiving data \u2014 read retry counter reset"},
      {Reconnect{1, 5}, "SSH reconnect", "Reconnecting: retry 1/5; verifying the host key and remote helper.",
       L::Warning, "Reconnecting \u2014 retry 1/5"},
      {Reconnected{}, "SSH reconnected",
       "Connected; reconnect retry counter reset. Revalidating the read-only source before continuing.", L::Info,
       "Connected \u2014 reconnect retry counter reset"},
  };
  World world;
  SshPage page(world.context, world.services());
  std::size_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.index(), index++);
    ssh_progress_event_apply(page, c.event);
    const auto log = entries(page);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().category, c.category);
    EXPECT_EQ(log.back().message, c.message);
    EXPECT_EQ(log.back().level, c.level) << c.category;
    EXPECT_EQ(page.stage_text, c.stage);
  }
  EXPECT_EQ(index, 17u);  // the 18th, the recovery cause, below
}

TEST(SshPageEvents, ReconnectSuffixCountdownAndRecoveryPieces) {
  using namespace ssh::progress;
  World world;
  SshPage page(world.context, world.services());
  ssh_progress_event_apply(page, Reconnect{2, 5});
  EXPECT_EQ(page.stage_text, "Reconnecting \u2014 retry 2/5");
  const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  ssh_progress_event_apply(page, RetryBackoff{at, 4, 0, 1, 5});
  EXPECT_EQ(page.stage_text, "Waiting 4s before read retry 1/5 \u2014 reconnect retry 2/5");
  ASSERT_TRUE(page.retry_countdown);
  EXPECT_EQ(ssh_countdown_text(page, at - std::chrono::milliseconds(1500)),
            "Read retry 1/5 \u2014 waiting 1.5s / 4.0s");
  EXPECT_EQ(ssh_countdown_text(page, at + std::chrono::seconds(9)), "Read retry 1/5 \u2014 waiting 0.0s / 4.0s");
  ssh_progress_event_apply(page, Authenticated{});
  EXPECT_FALSE(page.retry_countdown);  // any event clears it
  EXPECT_EQ(page.stage_text, "Authenticated \u2014 reconnect retry 2/5");
  ssh_progress_event_apply(page, RetryBackoff{at, 8, 1, 3, 5});
  EXPECT_EQ(page.stage_text, "Waiting 8s before reconnect retry 3/5");
  ssh_progress_event_apply(page, Reconnected{});
  EXPECT_EQ(page.stage_text, "Connected \u2014 reconnect retry counter reset");
  ssh_progress_event_apply(page, HelperReady{});
  EXPECT_EQ(page.stage_text, "Connected");

  event_log_clear(page.window.event_log);
  ssh_progress_event_apply(page, ssh::recovery_cause_event(std::string(500, 'c')));
  auto log = entries(page);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message.size(), 240u);
  EXPECT_EQ(log[1].message.size(), 80u);
  EXPECT_EQ(log[0].category, "SSH recovery cause");
  EXPECT_EQ(log[1].level, page_parts::EventLevel::Error);
  EXPECT_EQ(page.stage_text, "Connected");
  event_log_clear(page.window.event_log);
  ssh_progress_event_apply(page, ssh::recovery_cause_event(""));
  EXPECT_TRUE(entries(page).empty());

  page.image_mode = true;  // before any start the page's operation names the kind
  for (std::uint8_t s = 0; s < 3; ++s) ssh_resume_stage_apply(page, s);
  log = entries(page);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].category, "Validating remote source");
  EXPECT_EQ(log[1].message, "Inspecting the saved checkpoint and destination image state.");
  EXPECT_EQ(log[2].category, "Resuming transfer");
  EXPECT_EQ(page.resume_stage, 2);
}

TEST(SshPageForm, ValidationTable) {
  struct Case {
    std::string host, user, port;
    std::uint8_t auth;
    std::string password, key;
    std::optional<std::string> message;
  } cases[] = {
      {"h", "u", "22", 0, "p", "", std::nullopt},
      {"h", "u", "+22", 0, "p", "", std::nullopt},
      {"h", "u", "65535", 0, "p", "", std::nullopt},
      {"h", "u", "", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", " 22", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "22 ", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "+", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "-", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "-22", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "0", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "65536", 0, "p", "", "Enter a port from 1 to 65535."},
      {"h", "u", "99999999999999999999", 0, "p", "", "Enter a port from 1 to 65535."},
      {"   ", "", "x", 0, "", "", "Enter a host name or address."},
      {"h", " ", "x", 0, "", "", "Enter a username."},
      {"h", "u", "22", 0, " ", "", std::nullopt},
      {"h", "u", "22", 0, "", "", "Enter the SSH password."},
      {"h", "u", "22", 1, "", "  ", "Choose a private key file."},
      {"h", "u", "22", 1, "", "/k", std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionForm f;
    f.host = c.host;
    f.username = c.user;
    f.port = c.port;
    f.auth_kind = c.auth;
    f.password = c.password;
    f.key_path = c.key;
    EXPECT_EQ(ssh_form_validate(f, ui::Language::English), c.message) << c.host << "|" << c.port << "|" << c.key;
  }
  ConnectionForm f;
  EXPECT_EQ(ssh_form_validate(f, ui::Language::Spanish), "Ingrese el nombre o la dirección del servidor.");
}

TEST(SshPageForm, EndpointSecretsAndConnectParameters) {
  World world;
  SshPage page(world.context, world.services());
  page.form.host = "  server  ";
  page.form.username = " bob ";
  page.form.port = "+2222";
  page.form.auth_kind = 1;
  page.form.key_path = " /keys/id ";
  page.form.cipher = ssh::SshCipherPreference::Aes256Gcm;
  auto e = ssh_endpoint_from_form(page);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "server");
  EXPECT_EQ(e->username, "bob");
  EXPECT_EQ(e->port, 2222);
  EXPECT_EQ(std::get<ssh::PrivateKeyAuth>(e->auth).key_path, " /keys/id ");
  EXPECT_EQ(e->known_hosts_path, (world.dir.path() / "work" / "known_hosts.json").string());
  EXPECT_EQ(e->cipher, ssh::SshCipherPreference::Aes256Gcm);
  // An empty passphrase is absent; a typed one goes through.
  auto [tx, rx] = channel<ssh::SshPromptMessage>();
  auto params = ssh::ssh_connect_params_build(*e, ssh_session_secrets_from_form(page.form), tx, nullptr);
  ASSERT_TRUE(params.auth.as_private_key());
  EXPECT_FALSE(params.auth.as_private_key()->passphrase);
  page.form.passphrase = "phrase";
  params = ssh::ssh_connect_params_build(*e, ssh_session_secrets_from_form(page.form), tx, nullptr);
  EXPECT_EQ(params.auth.as_private_key()->passphrase->view(), "phrase");
  page.form.port = "0";
  auto bad = ssh_endpoint_from_form(page);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), kPortRangeError);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(helper_path_from_text("  /opt/helper \t"), std::filesystem::path("/opt/helper"));
  EXPECT_EQ(helper_path_from_text("   "), std::filesystem::path());
}

TEST(SshPageForm, SessionMatchTable) {
  World world;
  SshPage page(world.context, world.services());
  fill_form(page);
  page.session_endpoint = *ssh_endpoint_from_form(page);
  page.session_helper_path = std::filesystem::path();
  EXPECT_TRUE(ssh_session_matches_form(page));
  EXPECT_TRUE(ssh_session_identity_key(page));
  struct Edit {
    const char* what;
    std::function<void(ConnectionForm&)> change;
  } edits[] = {
      {"host", [](ConnectionForm& f) { f.host = "x"; }},
      {"port", [](ConnectionForm& f) { f.port = "23"; }},
      {"user", [](ConnectionForm& f) { f.username = "y"; }},
      {"auth",
       [](ConnectionForm& f) {
         f.auth_kind = 1;
         f.key_path = "/k";
       }},
      {"cipher", [](ConnectionForm& f) { f.cipher = ssh::SshCipherPreference::ChaCha20Poly1305; }},
      {"host key switch", [](ConnectionForm& f) { f.ignore_host_key = true; }},
      {"helper", [](ConnectionForm& f) { f.helper_path_text = "/opt/h"; }},
      {"bad port", [](ConnectionForm& f) { f.port = "0"; }},
  };
  for (const auto& e : edits) {
    const ConnectionForm saved = page.form;
    e.change(page.form);
    EXPECT_FALSE(ssh_session_matches_form(page)) << e.what;
    EXPECT_FALSE(ssh_session_identity_key(page)) << e.what;
    page.form = saved;
  }
  // Secrets and liveness are not part of it; blanks around the helper are.
  page.form.password = "other";
  page.form.helper_path_text = "  ";
  EXPECT_TRUE(ssh_session_matches_form(page));
  page.session_helper_path.reset();
  EXPECT_FALSE(ssh_session_matches_form(page));
}

}  // namespace
}  // namespace morva::ssh_page::test
