// The TransferJournal record: the checkpoint of one SSH transfer job.
//
// It lives with the resumable image output, which holds and advances one
// journal per capture; the SSH transfer jobs (src/transfer) build on it and own
// its validation, its JSON form and its store (transfer/transfer_journal.hpp).
// Nothing here depends on the transfer folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morva::imaging {

enum class TransferKind : std::uint8_t { disk = 0, image = 1 };

// Numeric order is the order of progress.
enum class TransferPhase : std::uint8_t { planned = 0, copying = 1, finalizing = 2, publishing = 3 };

struct TransferJournal {
  std::uint32_t version = 1;
  std::string id;
  TransferKind kind = TransferKind::image;
  TransferPhase phase = TransferPhase::planned;
  std::string source_description;
  std::string destination_description;
  std::string source_identity;
  std::string destination_identity;
  std::string host_key_fingerprint;
  std::uint64_t total_source_bytes = 0;
  std::uint64_t committed_source_bytes = 0;
  std::uint64_t committed_output_bytes = 0;
  std::uint64_t active_elapsed_millis = 0;
  std::optional<std::string> last_batch_sha256;
  std::string settings_fingerprint;

  bool operator==(const TransferJournal&) const = default;
};

}  // namespace morva::imaging
