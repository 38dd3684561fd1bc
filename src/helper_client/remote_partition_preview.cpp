#include "helper_client/remote_partition_preview.hpp"

#include "browse/preview_reader.hpp"
#include "core/cancellation.hpp"

namespace morva::ssh {

namespace {

// The opened remote disk as the preview's seekable stream; dropping it drops
// the source.
class RemotePreviewStream final : public browse::BrowseStream {
 public:
  explicit RemotePreviewStream(RemoteSource source) : reader_(std::move(source)) {}
  Result<uint64_t> seek(browse::SeekFrom whence, int64_t offset) override {
    SeekOrigin origin = whence == browse::SeekFrom::Start ? SeekOrigin::Start
                        : whence == browse::SeekFrom::End ? SeekOrigin::End
                                                          : SeekOrigin::Current;
    return reader_.seek(origin, offset);
  }
  Result<size_t> read(std::span<uint8_t> buffer) override { return reader_.read(buffer); }

 private:
  RemoteSourceReader reader_;
};

bool cancelled(const browse::PreviewCancel& cancel) { return cancel && cancel->load(); }

}  // namespace

TransferOptions preview_transfer_options() {
  TransferOptions options;
  options.chunk_size = 4u << 20;
  options.compression = TransferCompression::Lz4;
  options.compression_level = 0;
  options.checksum = true;
  return options;
}

Result<browse::PartitionPreview> partition_preview_remote(const std::optional<SshSession>& session,
                                                          const RemoteDisk& disk, bool force_bulk,
                                                          const browse::PreviewCancel& cancel,
                                                          const RemoteSourceTiming& timing) {
  if (!session || !session->initial || !ssh_session_is_connected(*session))
    return fail(ErrorKind::NotConnected, "remote SSH session unavailable");
  auto preview_cancelled = [] {
    return fail(operation_cancelled_error(ErrorKind::Interrupted, browse::kPreviewCancelled));
  };
  if (cancelled(cancel)) return preview_cancelled();
  SshSession handle = ssh_session_handle_clone_with(*session, cancel);
  auto source = remote_disk_open(handle, disk, preview_transfer_options(), force_bulk, timing);
  // An open stopped by the preview's own flag is the preview's cancel.
  if (!source && cancelled(cancel)) return preview_cancelled();
  if (!source) return fail(source.error());
  return partition_preview_of_source(std::move(*source), disk, cancel);
}

Result<browse::PartitionPreview> partition_preview_of_source(RemoteSource source, const RemoteDisk& disk,
                                                             const browse::PreviewCancel& cancel) {
  if (cancelled(cancel)) {
    remote_source_drop(source);
    return fail(operation_cancelled_error(ErrorKind::Interrupted, browse::kPreviewCancelled));
  }
  browse::PreviewReader reader(std::make_unique<RemotePreviewStream>(std::move(source)), cancel);
  return browse::partition_preview_common(reader, disk.path, disk.size_bytes, disk.logical_sector_bytes, cancel);
}

void partition_preview_remote_run(std::optional<SshSession> session, RemoteDisk disk, bool force_bulk, std::string key,
                                  browse::PreviewCancel cancel, Sender<browse::PreviewReply> reply) {
  auto result = partition_preview_remote(session, disk, force_bulk, cancel);
  reply.send(browse::PreviewReply{std::move(key), std::move(result)});
}

}  // namespace morva::ssh
