// Switching a remote USB disk to the bulk-only transport: the helper started
// with --prepare-usb-transport as root (directly, or through sudo without and
// then with a password from a provider, as the checked root copy of
// helper_launch.hpp), one length-prefixed request on its
// standard input, and its output and exit status turned into success or a
// precise error. No frame protocol is spoken.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ssh/secret_buffer.hpp"
#include "ssh/ssh_client.hpp"

namespace morva::ssh {

inline constexpr size_t kUsbPrepareRequestMaxBytes = 65536;
inline constexpr std::string_view kUsbPrepareReadyLine = "MORVA_USB_PREPARE_READY_V1\n";
inline constexpr std::string_view kUsbPrepareFailureMarker = "morva-ssh-helper USB transport preparation failed:";
inline constexpr std::string_view kUsbRefusedPrefix = "USB transport preparation refused: ";

using UsbPasswordProvider = std::function<std::optional<SecretBuffer>(const std::string& host, const std::string& user)>;

struct UsbPreparation {
  SshClient* client = nullptr;
  std::string helper_path;  // remote directory + "/helper"
  std::vector<uint8_t> request;
  UsbPasswordProvider password_provider;  // may be empty
  std::string host, username;
  // The SHA-256 the root copy of the helper must have (the helper identity).
  std::string helper_sha256;
};

// The payload of the helper's refusal of the preparation ("USB transport
// preparation refused: <reason>").
struct UsbPreparationRefused {};

enum class UsbPrepareKind { Accepted, PasswordRequired, Failed, Refused };
struct UsbPrepareOutcome {
  UsbPrepareKind kind = UsbPrepareKind::Failed;
  std::string text;  // Refused: the whole error text
};

Result<UsbPrepareOutcome> usb_prepare_run(SshClient& client, const std::string& command, const SecretBuffer* password,
                                          const std::vector<uint8_t>& request);
Status usb_transport_prepare(const UsbPreparation& preparation);

// The refusal reason after the marker: one line, trimmed, control characters
// dropped, at most 512 characters.
std::string usb_prepare_reason(std::string_view output);

}  // namespace morva::ssh
