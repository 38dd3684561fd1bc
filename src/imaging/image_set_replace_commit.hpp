// Committing a staged image set over the existing one, with rollback and
// recovery.
//
// The commit writes "transaction.txt" (PREPARED) into the plan's backup folder,
// moves the consented old members there under their "old" names, publishes the
// staged members under the image's names by hard links (which never replace a
// name that appeared meanwhile; the staged names stay until the end), and
// records COMMITTED. A failure during the moves is undone member by member;
// rollback never removes a file it did not publish and never overwrites a file
// it finds in its way. Each record write is flushed with its folder before
// anything that depends on it happens, so an interruption at any step leaves a
// state that is recognised later: a COMMITTED record is taken as done (its
// leftover staging folder removed), a PREPARED one is rolled back from what is
// on disk before the commit starts over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "imaging/image_set_replace_plan.hpp"

namespace morva::imaging {

inline constexpr std::string_view kReplacementTransactionFile = "transaction.txt";
inline constexpr std::string_view kReplacementTransactionVersion = "morva-image-replacement-v1";
inline constexpr std::size_t kReplacementTransactionMaxBytes = 4096;

struct TransactionRecord {
  std::string state;  // "PREPARED" or "COMMITTED"
  std::filesystem::path image;
};

struct StagedFile {
  std::string suffix;  // "." for the image itself
  std::filesystem::path path;
  std::string identity;
};

struct MovedMember {
  std::filesystem::path original;
  std::filesystem::path backup;
};

struct PublishedMember {
  std::filesystem::path path;
  std::string identity;
};

struct ReplacementResult {
  std::filesystem::path image;
  std::filesystem::path backup_dir;
};

// The record's exact bytes: version, state and image path, each ended by '\n'.
std::string replacement_transaction_text(std::string_view state, const std::filesystem::path& image);

Result<std::optional<TransactionRecord>> replacement_transaction_parse(const std::filesystem::path& file);
// Parses the bytes of a record (what the file reader does after reading).
Result<TransactionRecord> replacement_transaction_parse_bytes(std::string_view bytes);

// Writes the record whole (created or truncated), flushes it, then the folder.
// It does not limit the length; the commit refuses a record that the reader
// could not read back before it writes the first one.
Status replacement_transaction_write(const std::filesystem::path& folder, std::string_view state,
                                     const std::filesystem::path& image);

Status replacement_commit_moves(const ReplacementPlan& plan, const std::vector<StagedFile>& staged,
                                std::vector<PublishedMember>& published, std::vector<MovedMember>& moved);

Status replacement_rollback(const std::vector<PublishedMember>& published, const std::vector<MovedMember>& moved,
                            const std::filesystem::path& image_folder);

// Undoes a commit of the plan that stopped half-way (its record PREPARED),
// from what is on disk: the old members found in the backup folder under
// their consented identities go back to their names, the names that hold a
// still-staged file are removed, and the record is deleted, so that the plan
// stands as before its commit. The plan's folders must have been validated.
// A rollback that cannot finish names the backup folder and what to do.
Status replacement_prepared_rollback(const ReplacementPlan& plan);

Result<ReplacementResult> image_replacement_commit(ReplacementPlan plan);

}  // namespace morva::imaging
