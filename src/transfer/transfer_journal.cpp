/*
 * Turns a transfer's checkpoint record into JSON and back, and lets the durable copy only move
 * forwards. Storing validates, serialises and bounds the new record, then normally loads the
 * durable one and compares the two before the file is replaced. Loading measures the path, opens
 * it, measures the descriptor, reads with a bound, and then parses, validates and matches the
 * identifier. The JSON reader checks form only, so loading has to call the validation after it.
 */
#include "transfer/transfer_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/strict_json.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_paths.hpp"
#include "transfer/transfer_state_dir.hpp"

namespace morva::transfer {
namespace {

// Limits count bytes, not characters, and a text of exactly the limit passes. This one bounds the
// descriptions and identities, the shorter one the two fingerprints.
constexpr std::size_t kTextMax = 4096;
constexpr std::size_t kShortTextMax = 256;

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// Takes either letter case, but exactly 64 digits, so an empty text fails.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Every value other than disk is written as "image"; a further kind would need its own word here
// and in the reader.
const char* kind_word(imaging::TransferKind k) { return k == imaging::TransferKind::disk ? "disk" : "image"; }

// The words must match those the reader accepts, or a stored journal could not be loaded again.
// The return after the switch serves values outside the listed enumerators.
const char* phase_word(imaging::TransferPhase p) {
  switch (p) {
    case imaging::TransferPhase::planned: return "planned";
    case imaging::TransferPhase::copying: return "copying";
    case imaging::TransferPhase::finalizing: return "finalizing";
    case imaging::TransferPhase::publishing: return "publishing";
  }
  return "planned";
}

Error malformed() { return invalid_data("resume journal is malformed"); }

Result<std::string> text_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return fail(malformed());
  return it->get<std::string>();
}

// The number reader's own message is replaced, so a missing member, a wrong type and an
// out-of-range number all give the same error.
Result<std::uint64_t> u64_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(malformed());
  auto v = json_u64(*it, key);
  if (!v) return fail(malformed());
  return *v;
}

}  // namespace

// Works on a lower-cased copy, so "Token=" counts as well, and a marker matches anywhere in a
// text, even inside a longer word. The second test looks for a user name with a password in the
// part between "://" and the next slash: "u:p@h" is reported, while "u@h:22" is not, because its
// colon comes after the at sign.
bool journal_text_has_secret_markers(std::initializer_list<std::string_view> texts) {
  static constexpr std::string_view kMarkers[] = {"password=", "passwd=", "token=",
                                                  "secret=",   "private_key=", "passphrase="};
  for (std::string_view text : texts) {
    const std::string lower = ascii_lower(text);
    for (std::string_view m : kMarkers)
      if (lower.find(m) != std::string::npos) return true;
    const std::size_t scheme = lower.find("://");
    if (scheme != std::string::npos) {
      // Skips the three characters of "://"; without a later slash the authority runs to the end
      // of the text.
      const std::size_t start = scheme + 3;
      const std::size_t slash = lower.find('/', start);
      const std::string_view authority =
          std::string_view(lower).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const std::size_t at = authority.find('@');
      if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
    }
  }
  return false;
}

// The emptiness test comes last, so the missing-identity message appears only for a record that
// passed everything else. An empty host key fingerprint is accepted, and so is an absent batch
// digest.
Status transfer_journal_validate(const imaging::TransferJournal& j) {
  // One fixed message serves all these checks, so the rejected text itself is not repeated in the
  // error.
  const Error bad = invalid_data("transfer journal contains invalid, oversized, or secret-like state");
  if (j.version != 1 || !transfer_id_is_valid(j.id)) return fail(bad);
  // Equality is allowed: it is the state in which all source bytes are committed.
  if (j.committed_source_bytes > j.total_source_bytes) return fail(bad);
  for (const std::string* s : {&j.source_description, &j.destination_description, &j.source_identity,
                               &j.destination_identity})
    if (s->size() > kTextMax) return fail(bad);
  if (j.host_key_fingerprint.size() > kShortTextMax || j.settings_fingerprint.size() > kShortTextMax) return fail(bad);
  if (j.last_batch_sha256 && !is_hex64(*j.last_batch_sha256)) return fail(bad);
  if (journal_text_has_secret_markers({j.source_description, j.destination_description, j.source_identity,
                                       j.destination_identity, j.host_key_fingerprint}))
    return fail(bad);
  if (j.source_description.empty() || j.destination_description.empty() || j.source_identity.empty() ||
      j.destination_identity.empty())
    return fail(invalid_data("transfer journal is missing endpoint identity"));
  return {};
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the file.
Result<std::string> transfer_journal_to_json(const imaging::TransferJournal& j) {
  nlohmann::ordered_json o;
  o["version"] = j.version;
  o["id"] = j.id;
  o["kind"] = kind_word(j.kind);
  o["phase"] = phase_word(j.phase);
  o["source_description"] = j.source_description;
  o["destination_description"] = j.destination_description;
  o["source_identity"] = j.source_identity;
  o["destination_identity"] = j.destination_identity;
  o["host_key_fingerprint"] = j.host_key_fingerprint;
  o["total_source_bytes"] = j.total_source_bytes;
  o["committed_source_bytes"] = j.committed_source_bytes;
  o["committed_output_bytes"] = j.committed_output_bytes;
  o["active_elapsed_millis"] = j.active_elapsed_millis;
  // An absent digest is written as null instead of being left out; the reader takes null and a
  // missing member alike.
  o["last_batch_sha256"] = j.last_batch_sha256 ? nlohmann::ordered_json(*j.last_batch_sha256) : nullptr;
  o["settings_fingerprint"] = j.settings_fingerprint;
  // Texts are written byte for byte: one that is not UTF-8 fails the write
  // instead of being rewritten, so a stored journal always says what the job
  // compares it with.
  try {
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Other, e.what());
  }
}

Result<imaging::TransferJournal> transfer_journal_from_json(std::string_view text) {
  StrictJsonLimits limits;
  limits.max_bytes = kTransferStateFileMaxBytes;
  limits.max_depth = 4;
  auto parsed = strict_json_parse(text, limits);
  if (!parsed) return fail(malformed());
  const nlohmann::json& o = *parsed;
  // A new journal field has to be added to this list as well as to the writer and the reads below,
  // otherwise the reader refuses what the writer stored.
  if (!json_reject_unknown_members(
          o, "journal",
          {"version", "id", "kind", "phase", "source_description", "destination_description", "source_identity",
           "destination_identity", "host_key_fingerprint", "total_source_bytes", "committed_source_bytes",
           "committed_output_bytes", "active_elapsed_millis", "last_batch_sha256", "settings_fingerprint"}))
    return fail(malformed());
  imaging::TransferJournal j;
  auto version = o.find("version");
  if (version == o.end()) return fail(malformed());
  // Only the number's form is checked here. A version of 2 parses, and is refused later by the
  // validation, which accepts 1 alone.
  auto v = json_u32(*version, "version");
  if (!v) return fail(malformed());
  j.version = *v;
  j.id = MORVA_TRY(text_member(o, "id"));
  const std::string kind = MORVA_TRY(text_member(o, "kind"));
  if (kind == "disk")
    j.kind = imaging::TransferKind::disk;
  else if (kind == "image")
    j.kind = imaging::TransferKind::image;
  else return fail(malformed());
  const std::string phase = MORVA_TRY(text_member(o, "phase"));
  if (phase == "planned")
    j.phase = imaging::TransferPhase::planned;
  else if (phase == "copying")
    j.phase = imaging::TransferPhase::copying;
  else if (phase == "finalizing")
    j.phase = imaging::TransferPhase::finalizing;
  else if (phase == "publishing")
    j.phase = imaging::TransferPhase::publishing;
  else return fail(malformed());
  j.source_description = MORVA_TRY(text_member(o, "source_description"));
  j.destination_description = MORVA_TRY(text_member(o, "destination_description"));
  j.source_identity = MORVA_TRY(text_member(o, "source_identity"));
  j.destination_identity = MORVA_TRY(text_member(o, "destination_identity"));
  j.host_key_fingerprint = MORVA_TRY(text_member(o, "host_key_fingerprint"));
  j.total_source_bytes = MORVA_TRY(u64_member(o, "total_source_bytes"));
  j.committed_source_bytes = MORVA_TRY(u64_member(o, "committed_source_bytes"));
  j.committed_output_bytes = MORVA_TRY(u64_member(o, "committed_output_bytes"));
  j.active_elapsed_millis = MORVA_TRY(u64_member(o, "active_elapsed_millis"));
  // The digest is the one member that may be missing. Its length and digits are left to the
  // validation.
  if (auto it = o.find("last_batch_sha256"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return fail(malformed());
    j.last_batch_sha256 = it->get<std::string>();
  }
  j.settings_fingerprint = MORVA_TRY(text_member(o, "settings_fingerprint"));
  return j;
}

Result<imaging::TransferJournal> transfer_journal_load(const std::filesystem::path& root, std::string_view id) {
  // The identifier becomes a folder name, so it is checked before it is joined to the root.
  if (!transfer_id_is_valid(id)) return fail(invalid_data("invalid transfer identifier"));
  const std::filesystem::path folder = root / std::string(id);
  // The open flag further down refuses a link only in the last path component; this call covers
  // the folders above it.
  MORVA_CHECK(platform::path_reject_symlink_components(folder));
  const std::filesystem::path path = folder / kResumeJournalFile;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the journal's place fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kTransferStateFileMaxBytes)
    return fail(invalid_data("resume journal must be a bounded regular file"));
  imaging::fault_point_reach("journal.measured");
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since it was
  // measured; the descriptor check then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  struct stat opened {};
  // This second measurement describes the file actually opened. If the path showed 900 bytes and
  // the descriptor shows 950, the load fails.
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_size != st.st_size)
    return fail(invalid_data("resume journal changed while opening"));
  imaging::fault_point_reach("journal.opened");
  // Asking for one byte beyond the limit lets a file that grew after the measurements show up as
  // oversized, instead of passing as one that ends exactly at the limit.
  const std::string bytes = MORVA_TRY(
      platform::file_read_to_end_limited(file, kTransferStateFileMaxBytes + 1, static_cast<std::size_t>(st.st_size)));
  if (bytes.size() > kTransferStateFileMaxBytes) return fail(invalid_data("resume journal exceeds size limit"));
  imaging::TransferJournal journal = MORVA_TRY(transfer_journal_from_json(bytes));
  MORVA_CHECK(transfer_journal_validate(journal));
  // The comparison is byte for byte, so identifiers that differ only in letter case do not match.
  if (journal.id != id) return fail(invalid_data("resume journal identifier does not match its directory"));
  return journal;
}

Status transfer_journal_store(const std::filesystem::path& root, const imaging::TransferJournal& journal) {
  // Validation, serialisation and the size check all come before the folder is touched, so a
  // refusal by any of them leaves the disk as it was.
  MORVA_CHECK(transfer_journal_validate(journal));
  const std::string text = MORVA_TRY(transfer_journal_to_json(journal));
  // Loading refuses anything larger, so such a checkpoint could be written but not resumed from.
  if (text.size() > kTransferStateFileMaxBytes) return fail(invalid_data("transfer journal exceeds size limit"));
  MORVA_CHECK(platform::path_reject_symlink_components(root));
  const std::filesystem::path folder = root / journal.id;
  // A true answer writes the journal at once, with no durable one to compare; a false answer leads
  // to the checks below.
  if (MORVA_TRY(transfer_dir_require_real_directory(folder))) return transfer_journal_replace_file(folder, text);

  auto durable = transfer_journal_load(root, journal.id);
  if (durable) {
    const imaging::TransferJournal& d = *durable;
    // The batch digest is left out of this comparison, so it may differ from one checkpoint to the
    // next.
    const bool same = journal.kind == d.kind && journal.total_source_bytes == d.total_source_bytes &&
                      journal.source_identity == d.source_identity &&
                      journal.destination_identity == d.destination_identity &&
                      journal.host_key_fingerprint == d.host_key_fingerprint &&
                      journal.destination_description == d.destination_description &&
                      journal.source_description == d.source_description &&
                      journal.settings_fingerprint == d.settings_fingerprint;
    // Each counter must hold its value or grow, so storing the same checkpoint twice succeeds.
    // With 8192 source bytes durable, 8192 passes and 4096 is refused, even if the other counters
    // grew. The phase test relies on the enumerators' values rising in the order of the work.
    const bool forward = journal.committed_source_bytes >= d.committed_source_bytes &&
                         journal.committed_output_bytes >= d.committed_output_bytes &&
                         journal.active_elapsed_millis >= d.active_elapsed_millis && journal.phase >= d.phase;
    if (!same || !forward)
      return fail(invalid_data("transfer checkpoint changed identity/settings or moved backwards"));
    return transfer_journal_replace_file(folder, text);
  }
  // The first checkpoint of a resumable image, whose folder already holds its
  // job file and the partial index.
  const bool first_image_checkpoint = durable.error().kind() == ErrorKind::NotFound &&
                                      journal.kind == imaging::TransferKind::image &&
                                      journal.committed_source_bytes == 0 && journal.committed_output_bytes == 0 &&
                                      journal.phase == imaging::TransferPhase::copying &&
                                      journal.destination_identity.starts_with("resumable-image-v1|");
  if (!first_image_checkpoint) return fail(durable.error());
  // The folder's contents decide last; if they do not fit a first checkpoint, the caller gets the
  // load's not-found error and nothing is written.
  if (MORVA_TRY(transfer_dir_holds_only_first_image_files(folder))) return transfer_journal_replace_file(folder, text);
  return fail(durable.error());
}

}  // namespace morva::transfer
