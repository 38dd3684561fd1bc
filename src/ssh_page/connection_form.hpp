// The connection form's rules: its validation, the endpoint, secrets and
// helper path it gives the transport, the session identity key, whether the
// persistent session still matches it, the status row and the Disconnect.
//
// Not here: the drawing (connection_card_ui.cpp), the connect start
// (ssh_page).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "ssh/prompt_bridge.hpp"
#include "transfer/ssh_endpoint_config.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;
struct ConnectionForm;

inline constexpr const char* kPortRangeError = "SSH port must be between 1 and 65535";

// An optional "+", then ASCII digits only, 1 to 65535; no blanks.
std::optional<std::uint16_t> ssh_port_parse(std::string_view text);

// The first failing check, in the form's order, or none.
std::optional<std::string> ssh_form_validate(const ConnectionForm& form, ui::Language language);

Result<transfer::SshEndpointConfig> ssh_endpoint_from_form(const SshPage& page);
// The trimmed text as a path; empty: the embedded helper.
std::filesystem::path helper_path_from_text(std::string_view text);
ssh::SshSessionSecrets ssh_session_secrets_from_form(const ConnectionForm& form);
// The secret the connection authenticates with, as the connect parameters
// build it.
ssh::SshAuthSecret ssh_auth_secret_from_form(const transfer::SshEndpointConfig& endpoint, const ConnectionForm& form);

// The recorded endpoint and helper path equal what the form gives now.
bool ssh_session_matches_form(const SshPage& page);
bool ssh_session_usable(const SshPage& page);
// "{endpoint debug}|{helper path}" while the session matches the form.
std::optional<std::string> ssh_session_identity_key(const SshPage& page);

enum class ConnectionStatus : std::uint8_t { Disconnected, Connecting, Connected };
ConnectionStatus ssh_connection_status(const SshPage& page);
// The form can be edited: no live session, no connect running, no speed test.
bool ssh_form_editable(const SshPage& page);
bool ssh_connect_allowed(const SshPage& page);
bool ssh_status_button_enabled(const SshPage& page);
// The status button's click: Connect, or Cancel connection / Disconnect.
void ssh_status_button_clicked(SshPage& page);
void ssh_disconnect(SshPage& page);

// The session check of the new-transfer setup, run every frame: a form that
// describes another connection closes the session; the same connection named
// differently clears the discovered disks. The identity comparison is
// memoised on the form and the files' stamps.
void ssh_session_check(SshPage& page);

}  // namespace morva::ssh_page
