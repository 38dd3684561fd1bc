#include "transfer/resumable_journal_services.hpp"

#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"

namespace morva::transfer {

imaging::ResumableJournalServices resumable_journal_services() {
  imaging::ResumableJournalServices s;
  s.validate = [](const imaging::TransferJournal& j) { return transfer_journal_validate(j); };
  s.load = [](const std::filesystem::path& root, std::string_view id) { return transfer_journal_load(root, id); };
  s.store = [](const std::filesystem::path& root, const imaging::TransferJournal& j) {
    return transfer_journal_store(root, j);
  };
  s.require_real_directory = [](const std::filesystem::path& p) { return transfer_dir_require_real_directory(p); };
  return s;
}

}  // namespace morva::transfer
