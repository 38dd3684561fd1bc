// Validation, JSON form, loading and the checkpoint store of TransferJournal.
//
// The store refuses a journal that changes the job's identity or settings or
// moves a counter or the phase backwards, and replaces "resume.json"
// atomically, so a reader sees the previous or the new checkpoint and a
// refused journal leaves the durable one untouched.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "imaging/transfer_journal_record.hpp"

namespace morva::transfer {

// Failures (invalid data): "transfer journal contains invalid, oversized, or
// secret-like state"; "transfer journal is missing endpoint identity".
Status transfer_journal_validate(const imaging::TransferJournal& journal);

// True when one of the texts looks like it carries a password or token.
bool journal_text_has_secret_markers(std::initializer_list<std::string_view> texts);

// Compact JSON, keys in field order, texts byte for byte. A text that is not
// valid UTF-8 cannot be written: kind other with the JSON writer's message.
Result<std::string> transfer_journal_to_json(const imaging::TransferJournal& journal);
// Strict reader; any failure is "resume journal is malformed" (invalid data).
// It does not validate.
Result<imaging::TransferJournal> transfer_journal_from_json(std::string_view text);

// Reads "resume.json" of `root`/`id`: bounded regular file, unchanged while
// opened, JSON, validated, id equal to the folder name. A missing file gives
// the system's not-found error.
Result<imaging::TransferJournal> transfer_journal_load(const std::filesystem::path& root, std::string_view id);

Status transfer_journal_store(const std::filesystem::path& root, const imaging::TransferJournal& journal);

}  // namespace morva::transfer
