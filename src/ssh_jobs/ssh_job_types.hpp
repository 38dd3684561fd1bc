// The records an SSH transfer job shares with the SSH page and between its
// steps: the outcome, the stage byte of a resume, the progress phases and the
// page's progress record, and the opened remote disk as the jobs use it.
//
// Not here: the runner (ssh_job_runner), the two destination steps
// (ssh_disk_transfer, ssh_image_capture).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/poison_lock.hpp"
#include "imaging/capture_sources.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {

using JobCancelFlag = std::shared_ptr<std::atomic<bool>>;

// One byte on the stage channel while a saved transfer is resumed.
enum class ResumeStage : std::uint8_t { validating_source = 0, checking_checkpoint = 1, resuming = 2 };

// The phase numbers of the page's progress record.
enum class SshProgressPhase : std::uint8_t {
  finalize_partitions = 0,
  flush_partitions = 1,
  verify_image_hash = 3,
  verify_decoded_contents = 4,
  write_sidecars = 5,
  connect_and_validate = 6,
  transfer_data = 7,
  flush_data = 8,
  publish = 9,
};

// One sample of the page's progress record.
struct SshTransferSample {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> step;  // left empty by the SSH job
  std::optional<std::uint64_t> ssh_payload_bytes;
  std::optional<std::uint32_t> value;  // left empty by the SSH job
  std::optional<std::string> cipher_name;
  std::optional<std::string> cipher_note;
  std::uint64_t committed_source_bytes = 0;
  std::uint64_t committed_output_bytes = 0;
  std::uint64_t total_source_bytes = 0;
  SshProgressPhase phase = SshProgressPhase::connect_and_validate;
  bool operator==(const SshTransferSample&) const = default;
};

// The record the page reads every frame; writers skip a poisoned lock.
struct SshTransferProgress {
  PoisonLock<std::optional<SshTransferSample>> sample;
};

// The job's view of the progress record: the record and the cipher facts
// that later samples inherit.
struct SshProgressHandle {
  std::shared_ptr<SshTransferProgress> progress;
  std::optional<std::string> cipher_name;
  std::optional<std::string> cipher_note;
};

enum class SshDestinationKind : std::uint8_t { disk = 0, image = 1 };

// The partition-plan facts of the destination step.
struct SshPlanFacts {
  std::uint64_t boundary = 0;
  std::uint64_t planned_length = 0;
};

struct SshJobOutcome {
  std::string id;
  std::uint64_t copied_bytes = 0;
  SshDestinationKind kind = SshDestinationKind::disk;
  SshPlanFacts plan;
  std::uint64_t reused_frames = 0;  // image frames stored as the helper encoded them
};

// What the connection of an opened remote disk reports about itself.
struct RemoteSessionFacts {
  std::string host_key_fingerprint;
  std::optional<std::string> cipher_name;
  std::optional<std::string> cipher_note;
};

// An opened remote disk as the transfer jobs use it: the capture reads of
// RemoteSourceAccess, its geometry, the stream settings of an image capture
// and the facts of its connection. Dropping it closes the remote disk.
class JobRemoteSource : public imaging::RemoteSourceAccess {
 public:
  virtual std::uint64_t size_bytes() const = 0;
  virtual std::uint32_t logical_sector_bytes() const = 0;  // 0 when the helper reported none
  virtual bool can_stream() const = 0;
  virtual bool can_stream_continuously() const = 0;
  virtual Status set_remote_buffer(std::uint32_t mib) = 0;
  virtual Status set_receive_buffer(std::uint32_t mib) = 0;
  virtual Status set_copy_boundary(std::uint64_t end) = 0;
  // Streaming on, the current stream restarted and the source marked streaming.
  virtual Status enable_streaming() = 0;
  virtual Status enable_continuous_streaming() = 0;
  virtual RemoteSessionFacts session_facts() const = 0;
};

// The remote disk with the job's payload counter and encoded-frame slot.
struct JobSourceParts {
  std::unique_ptr<JobRemoteSource> source;
  std::shared_ptr<std::atomic<std::uint64_t>> payload_bytes;
  std::shared_ptr<imaging::EncodedFrameSlot> frame_slot;
};

// "<source_id>|<prefix_fingerprint>".
std::string source_identity_text(std::string_view source_id, std::string_view prefix_fingerprint);

}  // namespace morva::ssh_jobs
