#include "ssh_page/connection_form.hpp"

#include <string.h>
#include <sys/stat.h>

#include "core/sha256.hpp"
#include "ssh/endpoint_debug.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/prompt_answers.hpp"
#include "ssh_page/speed_control.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A length-prefixed field of the memo key, so no two forms join to one text.
void key_field(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

}  // namespace

std::optional<std::uint16_t> ssh_port_parse(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> ssh_form_validate(const ConnectionForm& form, ui::Language l) {
  if (trimmed(form.host).empty())
    return std::string(tr(l, "Enter a host name or address.", "Ingrese el nombre o la dirección del servidor."));
  if (trimmed(form.username).empty()) return std::string(tr(l, "Enter a username.", "Ingrese un nombre de usuario."));
  if (!ssh_port_parse(form.port))
    return std::string(tr(l, "Enter a port from 1 to 65535.", "Ingrese un puerto entre 1 y 65535."));
  if (form.auth_kind == 1 && trimmed(form.key_path).empty())
    return std::string(tr(l, "Choose a private key file.", "Elija un archivo de clave privada."));
  if (form.auth_kind == 0 && form.password.empty())
    return std::string(tr(l, "Enter the SSH password.", "Ingrese la contraseña SSH."));
  return std::nullopt;
}

Result<ssh::SshEndpointConfig> ssh_endpoint_from_form(const SshPage& page) {
  const ConnectionForm& form = page.form;
  const auto port = ssh_port_parse(form.port);
  if (!port) return fail(ErrorKind::InvalidInput, kPortRangeError);
  const auto folder = page.services.executable_directory();
  if (!folder) return fail(folder.error());
  ssh::SshEndpointConfig e;
  e.host = std::string(trimmed(form.host));
  e.username = std::string(trimmed(form.username));
  if (form.auth_kind == 0)
    e.auth = ssh::PasswordAuth{};
  else
    e.auth = ssh::PrivateKeyAuth{form.key_path};
  e.known_hosts_path = (*folder / "work" / "known_hosts.json").string();
  e.ignore_host_key_verification = form.ignore_host_key;
  e.cipher = form.cipher;
  e.port = *port;
  return e;
}

std::filesystem::path helper_path_from_text(std::string_view text) { return std::filesystem::path(trimmed(text)); }

ssh::SshSessionSecrets ssh_session_secrets_from_form(const ConnectionForm& form) {
  return ssh::SshSessionSecrets{ssh::SecretBuffer(form.password), ssh::SecretBuffer(form.passphrase)};
}

ssh::SshAuthSecret ssh_auth_secret_from_form(const ssh::SshEndpointConfig& endpoint, const ConnectionForm& form) {
  if (auto* k = std::get_if<ssh::PrivateKeyAuth>(&endpoint.auth))
    return form.passphrase.empty() ? ssh::SshAuthSecret::private_key(k->key_path)
                                   : ssh::SshAuthSecret::private_key(k->key_path, form.passphrase);
  return ssh::SshAuthSecret::password(form.password);
}

bool ssh_session_matches_form(const SshPage& page) {
  if (!page.session_endpoint || !page.session_helper_path) return false;
  auto endpoint = ssh_endpoint_from_form(page);
  if (!endpoint || *endpoint != *page.session_endpoint) return false;
  return *page.session_helper_path == helper_path_from_text(page.form.helper_path_text);
}

bool ssh_session_usable(const SshPage& page) {
  return page.session && page.services.session_is_connected(*page.session);
}

std::optional<std::string> ssh_session_identity_key(const SshPage& page) {
  if (!ssh_session_matches_form(page)) return std::nullopt;
  return ssh::ssh_endpoint_config_debug(*page.session_endpoint) + "|" + page.session_helper_path->string();
}

ConnectionStatus ssh_connection_status(const SshPage& page) {
  if (ssh_worker_running(page, SshWorkerKind::Connect)) return ConnectionStatus::Connecting;
  if (!page.session) return ConnectionStatus::Disconnected;
  const std::uint8_t status = page.services.session_snapshot(*page.session).status;
  if (status == ssh::kSessionReconnecting) return ConnectionStatus::Connecting;
  if (status == ssh::kSessionConnected) return ConnectionStatus::Connected;
  return ConnectionStatus::Disconnected;
}

bool ssh_form_editable(const SshPage& page) {
  return !ssh_session_usable(page) && !ssh_worker_running(page, SshWorkerKind::Connect) && !speed_running(page.speed);
}

bool ssh_connect_allowed(const SshPage& page) {
  return ssh_endpoint_from_form(page).has_value() && !ssh_form_validate(page.form, page.window.language) &&
         !speed_running(page.speed) && !ssh_preview_workers_running(page) && !page.worker;
}

bool ssh_status_button_enabled(const SshPage& page) {
  const bool disconnected = ssh_connection_status(page) == ConnectionStatus::Disconnected;
  return (!disconnected || ssh_connect_allowed(page)) && !ssh_worker_running(page, SshWorkerKind::Transfer);
}

void ssh_status_button_clicked(SshPage& page) {
  if (!ssh_status_button_enabled(page)) return;
  if (ssh_connection_status(page) == ConnectionStatus::Disconnected)
    ssh_connect_start(page);
  else
    ssh_disconnect(page);
}

void ssh_disconnect(SshPage& page) {
  if (ssh_worker_running(page, SshWorkerKind::Transfer)) return;
  ssh_cancel_pending_operations(page);
  page.form.show_password = false;
  page.form.show_passphrase = false;
  page.show_sudo_password = false;
  if (speed_running(page.speed)) speed_test_stop(page);
  if (auto session = std::exchange(page.session, std::nullopt)) page.services.session_disconnect(*session);
  page_parts::event_log_push(page.window.event_log, page_parts::EventLevel::Info, "Disconnected",
                             "The SSH session was closed and remote selections were cleared.");
  ++page.session_generation;
  ssh_remote_discovery_reset(page);
  page.connection_error.reset();
  speed_panel_clear(page.speed);
  ssh_prompt_memory_forget(page);
  page.remote_selection_hint.reset();  // the user let the session go: nothing is chosen again
  ssh_stage_line_reset(page);
  ssh_notice_result_set(page, tr(page.window.language, "Disconnected. Remote disks and speed results were cleared.",
                                 "Desconectado. Se borraron los discos remotos y los resultados de velocidad."));
}

namespace {

// Whether the form describes the connection the session was opened with.
bool session_same_connection(SshPage& page) {
  auto folder = page.services.executable_directory();
  std::string key;
  key_field(key, std::to_string(reinterpret_cast<std::uintptr_t>(page.session->current().get())));
  key_field(key, page.form.host);
  key_field(key, page.form.port);
  key_field(key, page.form.username);
  key_field(key, std::to_string(page.form.auth_kind));
  key_field(key, page.form.key_path);
  key_field(key, page.form.password);
  key_field(key, page.form.passphrase);
  key_field(key, page.form.ignore_host_key ? "1" : "0");
  key_field(key, std::to_string(static_cast<int>(page.form.cipher)));
  key_field(key, page.form.helper_path_text);
  key_field(key, folder ? folder->string() : std::string("?"));
  const std::filesystem::path helper_text = helper_path_from_text(page.form.helper_path_text);
  if (folder) {
    key_field(key, file_stamp(*folder / "work" / "known_hosts.json"));
    if (!helper_text.empty()) key_field(key, file_stamp(helper_text));
  }
  if (page.form.auth_kind == 1) key_field(key, file_stamp(page.form.key_path));
  // The memo keeps a digest only: the key holds the typed secrets.
  std::string digest = sha256_hex_of_text(key);
  explicit_bzero(key.data(), key.size());
  if (digest == page.session_check.key) return page.session_check.same;

  bool same = false;
  auto endpoint = ssh_endpoint_from_form(page);
  if (endpoint && folder) {
    std::filesystem::path helper = helper_text;
    bool located = true;
    if (helper.empty()) {
      auto cached = page.services.helper_materialize(*folder);
      located = cached.has_value();
      if (cached) helper = *cached;
    }
    if (located)
      same = page.services.session_identity_matches(*page.session, *endpoint,
                                                    ssh_auth_secret_from_form(*endpoint, page.form), helper.string());
  }
  page.session_check = SessionCheckMemo{std::move(digest), same};
  return same;
}

}  // namespace

void ssh_session_check(SshPage& page) {
  if (page.session && !session_same_connection(page)) {
    if (auto session = std::exchange(page.session, std::nullopt)) page.services.session_disconnect(*session);
    page.session_check = {};
    ++page.session_generation;
    ssh_remote_discovery_reset(page);
    ssh_speed_test_reset(page);
    ssh_stage_line_reset(page);
    page.notice = "Connection settings changed. Connect again to continue.";
    return;
  }
  if (page.session_endpoint && !ssh_session_matches_form(page)) {
    ssh_remote_discovery_reset(page);
    page.notice = "Connection settings changed. Connect again to discover disks.";
  }
}

}  // namespace morva::ssh_page
