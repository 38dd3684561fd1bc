// One run of an SSH image transfer's output: open or resume, capture the
// remaining source through the transfer job's capture loop, then finalise and
// publish. The capture, the remote checks and the progress reports are the
// transfer job's, given as callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "disk/partition_table_artifact.hpp"
#include "imaging/resumable_image.hpp"
#include "imaging/resumable_image_finalize.hpp"

namespace morva::imaging {

struct ResumableCaptureServices {
  std::function<Status()> job_config_verified;                       // the saved job equals the one running
  std::function<Status(std::uint64_t offset)> source_seek;           // positions the remote source
  std::function<Status(const TransferJournal&)> checkpoint_verify;   // last committed frame unchanged remotely
  // Appends every remaining piece with resumable_image_append_frame.
  std::function<Status(ResumableImage&, std::uint64_t remaining, std::uint64_t prefetch_depth)> capture;
  std::function<Status()> partition_table_recheck;                   // when an artifact was captured
  // The SSH page's flush_data and publish stages (SshProgressPhase 8 and 9).
  std::function<void(std::uint8_t stage)> stage_report;
  FinalizeProgressSink finalize_progress;
};

Result<ResumableCompletion> resumable_image_open(const ResumableOutputRequest& request, TransferJournal& journal,
                                                 ResumableJournalServices journal_services,
                                                 const ResumableCaptureServices& capture,
                                                 std::uint64_t planned_source_length,
                                                 const std::optional<disk::PartitionTableArtifact>& artifact,
                                                 std::uint32_t logical_sector_bytes);

}  // namespace morva::imaging
