// The two partition previews of the page: the remote source's (its key, its
// start on the persistent session and its polling) and, with the destination
// card, the local destination's; their polling with redacted failure texts;
// and their end when the page goes: both cancelled, then joined once the
// session is closed, so no preview thread keeps a session clone alive.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "browse/partition_preview.hpp"
#include "core/channel.hpp"
#include "helper_protocol/payloads.hpp"
#include "ssh/ssh_session.hpp"

namespace morva::ssh_page {

struct SshPage;

inline constexpr const char* kRemotePreviewCategory = "Remote partition preview";

// The body of a remote preview thread ("morva-disk-preview"): one reply
// tagged with the key. The real one is ssh::partition_preview_remote_run.
using RemotePreviewRunner =
    std::function<void(std::optional<ssh::SshSession> session, helper_protocol::RemoteDisk disk, bool force_bulk,
                       std::string key, browse::PreviewCancel cancel, Sender<browse::PreviewReply> reply)>;
RemotePreviewRunner default_remote_preview_runner();

// "remote|{endpoint}|{helper}|{path}|{source_id}|{prefix_fingerprint}|{size}|{sector}"
// of the selected disk, while the session matches the form.
std::optional<std::string> remote_preview_key(const SshPage& page);
// The selected remote disk's preview: a changed key resets the slot (a
// running worker is cancelled), and a key without result or worker starts one.
void remote_preview_step(SshPage& page);
// No remote disk selected: the key goes and the preview is cancelled.
void remote_preview_forget(SshPage& page);

// Both slots' replies, once per frame; failure texts are redacted with the
// session's secrets before they are shown or logged.
void ssh_previews_poll(SshPage& page);
// Sets both workers' cancel flags.
void ssh_previews_cancel(SshPage& page);
// Waits for both workers (after the session was closed).
void ssh_previews_join(SshPage& page);

}  // namespace morva::ssh_page
