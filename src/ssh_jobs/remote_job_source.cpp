#include "ssh_jobs/remote_job_source.hpp"

#include "helper_client/remote_block_read.hpp"
#include "helper_client/remote_source.hpp"
#include "transfer/ssh_endpoint_config.hpp"

namespace morva::ssh_jobs {
namespace {

// The transport's remote source as the jobs see it. The helper frame of the
// last reply is handed on with everything that proves it: its codec and
// level, its offset, the block it decoded to and the digests taken on
// arrival. A block that cannot be stored as sent still lends the block and
// the helper's digest of it, when the transfer checksums its data.
class TransportJobSource final : public JobRemoteSource {
 public:
  explicit TransportJobSource(ssh::RemoteSource source) : reader_(std::move(source)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override { return reader_.read(out); }
  std::uint64_t position() const override { return reader_.stream_position(); }
  void set_position(std::uint64_t position) override { reader_.source().position = position; }
  std::uint64_t payload_bytes_received() const override { return ssh::remote_source_wire_bytes(reader_.source()); }
  std::optional<imaging::HelperEncodedFrame> take_encoded_frame() override {
    auto block = ssh::remote_source_take_last_block(reader_.source());
    if (!block) return std::nullopt;
    imaging::HelperEncodedFrame frame;
    frame.usable = block->frame_codec.has_value();
    frame.source_offset = block->offset;
    frame.decoded = block->data;
    frame.decoded_digest = block->data_digest;
    if (!frame.usable) return frame;
    frame.codec = static_cast<std::uint8_t>(*block->frame_codec);
    frame.level = block->level;
    frame.digest = block->frame_digest;
    frame.bytes = std::move(block->encoded);
    return frame;
  }

  std::uint64_t size_bytes() const override { return reader_.stream_len(); }
  std::uint32_t logical_sector_bytes() const override {
    const auto& device = reader_.source().device;
    return device ? device->logical_sector_bytes : 0;
  }
  bool can_stream() const override { return reader_.source().capabilities.device_streaming; }
  bool can_stream_continuously() const override { return reader_.source().capabilities.continuous_device_streaming; }
  Status set_remote_buffer(std::uint32_t mib) override {
    return ssh::remote_source_set_remote_buffer(reader_.source(), mib);
  }
  Status set_receive_buffer(std::uint32_t mib) override {
    return ssh::remote_source_set_receive_buffer(reader_.source(), mib);
  }
  Status set_copy_boundary(std::uint64_t end) override {
    return ssh::remote_source_set_copy_boundary(reader_.source(), end);
  }
  Status enable_streaming() override {
    MORVA_CHECK(ssh::remote_source_enable_streaming(reader_.source()));
    MORVA_CHECK(ssh::remote_stream_restart(reader_.source()));
    reader_.source().streaming = true;
    return {};
  }
  Status enable_continuous_streaming() override {
    return ssh::remote_source_enable_continuous_streaming(reader_.source());
  }
  RemoteSessionFacts session_facts() const override {
    const auto& details = reader_.source().details;
    RemoteSessionFacts facts;
    facts.host_key_fingerprint = details.host_key_fingerprint;
    facts.cipher_name = transfer::ssh_cipher_display_name(details.cipher);
    facts.cipher_note = details.cipher_note;
    return facts;
  }

 private:
  mutable ssh::RemoteSourceReader reader_;
};

}  // namespace

Result<std::unique_ptr<JobRemoteSource>> remote_job_source_open(const ssh::SshSession& session,
                                                                const transfer::SshJobConfig& config,
                                                                const ssh::RemoteSourceTiming& timing) {
  const bool force_bulk = config.source_usb_transport == imaging::UsbTransportPreference::ForceBulk;
  auto source = MORVA_TRY(ssh::remote_disk_open(session, config.source, config.transfer, force_bulk, timing));
  return std::unique_ptr<JobRemoteSource>(std::make_unique<TransportJobSource>(std::move(source)));
}

Status job_stream_settings_apply(JobRemoteSource& source, const imaging::ImageCheckpointOptions& options,
                                 std::uint64_t boundary) {
  MORVA_CHECK(source.set_remote_buffer(options.remote_buffer_mib));
  MORVA_CHECK(source.set_receive_buffer(options.prefetch_ram_mib >= 80 ? options.prefetch_ram_mib / 2 : 0));
  MORVA_CHECK(source.set_copy_boundary(boundary));
  if (source.can_stream()) {
    MORVA_CHECK(source.enable_streaming());
    if (source.can_stream_continuously()) MORVA_CHECK(source.enable_continuous_streaming());
  }
  return {};
}

}  // namespace morva::ssh_jobs
