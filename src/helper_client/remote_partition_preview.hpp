// The partition preview of a remote disk: the worker body that opens the disk
// over the persistent session with the preview's own options (4 MiB chunks,
// LZ4, level 0, checksums, the disk's Force Bulk choice) and its cancel flag,
// and hands the source to browse's one common preview procedure. It lives here
// rather than in browse/ because browse sits below the SSH transport.
#pragma once

#include <optional>
#include <string>

#include "browse/partition_preview.hpp"
#include "core/channel.hpp"
#include "helper_client/remote_source.hpp"

namespace morva::ssh {

// The open options of a preview.
TransferOptions preview_transfer_options();

// "remote SSH session unavailable" (not connected) without a live session.
Result<browse::PartitionPreview> partition_preview_remote(const std::optional<SshSession>& session,
                                                          const RemoteDisk& disk, bool force_bulk,
                                                          const browse::PreviewCancel& cancel,
                                                          const RemoteSourceTiming& timing = {});

// The common preview procedure over an opened source (dropped at the end).
Result<browse::PartitionPreview> partition_preview_of_source(RemoteSource source, const RemoteDisk& disk,
                                                             const browse::PreviewCancel& cancel);

// Thread body ("morva-disk-preview"): one reply tagged with `key`.
void partition_preview_remote_run(std::optional<SshSession> session, RemoteDisk disk, bool force_bulk, std::string key,
                                  browse::PreviewCancel cancel, Sender<browse::PreviewReply> reply);

}  // namespace morva::ssh
