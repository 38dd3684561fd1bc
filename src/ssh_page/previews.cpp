#include "ssh_page/previews.hpp"

#include <utility>

#include "disk_list/partition_preview_slot.hpp"
#include "helper_client/remote_partition_preview.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/secrets_text.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

const RemoteDisk* remote_selected(const SshPage& page) {
  if (!page.remote_selection || *page.remote_selection >= page.remote_disks.size()) return nullptr;
  return &page.remote_disks[*page.remote_selection];
}

void remote_start(SshPage& page, const RemoteDisk& disk) {
  page_parts::PreviewWorkerSlot& slot = page.remote_preview;
  if (!slot.key || slot.result || slot.worker || !page.services.remote_preview_run) return;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<ssh::SshSession> session;
  if (page.session)
    session =
        page.services.session_clone_with ? page.services.session_clone_with(*page.session, cancel) : *page.session;
  auto [sender, receiver] = channel<browse::PreviewReply>(1);
  const bool force_bulk = page.settings.source_usb_transport == imaging::UsbTransportPreference::ForceBulk;
  auto thread = page.window.services.spawn(
      browse::kPreviewThreadName, [run = page.services.remote_preview_run, session = std::move(session), disk,
                                   force_bulk, key = *slot.key, cancel, sender = std::move(sender)]() mutable {
        run(std::move(session), std::move(disk), force_bulk, std::move(key), std::move(cancel), std::move(sender));
      });
  if (!thread) return;
  slot.worker = page_parts::PreviewWorker{std::move(*thread), std::move(receiver), *slot.key, std::move(cancel)};
}

void worker_join(page_parts::PreviewWorkerSlot& slot) {
  if (!slot.worker) return;
  if (slot.worker->cancel) slot.worker->cancel->store(true);
  (void)slot.worker->thread.join();
  slot.worker.reset();
}

}  // namespace

RemotePreviewRunner default_remote_preview_runner() {
  return [](std::optional<ssh::SshSession> session, helper_protocol::RemoteDisk disk, bool force_bulk, std::string key,
            browse::PreviewCancel cancel, Sender<browse::PreviewReply> reply) {
    ssh::partition_preview_remote_run(std::move(session), std::move(disk), force_bulk, std::move(key),
                                      std::move(cancel), std::move(reply));
  };
}

std::optional<std::string> remote_preview_key(const SshPage& page) {
  const RemoteDisk* d = remote_selected(page);
  if (!d) return std::nullopt;
  auto identity = ssh_session_identity_key(page);
  if (!identity) return std::nullopt;
  return "remote|" + *identity + "|" + d->path + "|" + d->source_id + "|" + d->prefix_fingerprint + "|" +
         std::to_string(d->size_bytes) + "|" + std::to_string(d->logical_sector_bytes);
}

void remote_preview_step(SshPage& page) {
  const std::optional<std::string> key = remote_preview_key(page);
  if (key != page.remote_preview_key || key != page.remote_preview.key) {
    page.remote_preview_key = key;
    page_parts::preview_slot_clear(page.remote_preview);
    page.remote_preview.key = key;
  }
  if (const RemoteDisk* d = remote_selected(page); d && key) remote_start(page, *d);
}

void remote_preview_forget(SshPage& page) {
  if (!page.remote_preview_key && !page.remote_preview.key) return;
  page.remote_preview_key.reset();
  page_parts::preview_slot_clear(page.remote_preview);
}

void ssh_previews_poll(SshPage& page) {
  const page_parts::PreviewTextFilter redact = [&page](std::string_view text) {
    return text_secrets_replaced(text, {page.form.password, page.form.passphrase, page.sudo_redaction.view()});
  };
  page_parts::preview_worker_poll(page.remote_preview, page.window.event_log, kRemotePreviewCategory, redact);
  page_parts::preview_worker_poll(page.destination_preview, page.window.event_log,
                                  page_parts::kLocalDestinationPreviewCategory, redact);
}

void ssh_previews_cancel(SshPage& page) {
  for (page_parts::PreviewWorkerSlot* slot : {&page.remote_preview, &page.destination_preview})
    if (slot->worker && slot->worker->cancel) slot->worker->cancel->store(true);
}

void ssh_previews_join(SshPage& page) {
  worker_join(page.remote_preview);
  worker_join(page.destination_preview);
}

}  // namespace morva::ssh_page
