// A disk batch destination in memory for the SSH disk job tests: it holds
// what was written, can fail its n-th write, and with a log records each
// write, revalidation and flush in order. And the journal a disk copy of
// `total` bytes starts from.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ssh_jobs/ssh_disk_job.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs::test {

class MemoryDestination final : public DiskBatchDestination {
 public:
  explicit MemoryDestination(std::vector<std::string>* log = nullptr) : log_(log) {}
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return {};
  }
  Status read_exact(std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), bytes.data() + position_, out.size());
    position_ += out.size();
    return {};
  }
  Status write_all(std::span<const std::uint8_t> data) override {
    if (++writes == fail_write) return fail(ErrorKind::Other, "destination write failed");
    if (bytes.size() < position_ + data.size()) bytes.resize(position_ + data.size());
    std::memcpy(bytes.data() + position_, data.data(), data.size());
    position_ += data.size();
    record("write");
    return {};
  }
  Status revalidate() override {
    record("revalidate");
    return {};
  }
  Status flush() override {
    record("flush");
    return {};
  }
  disk::GptDestination& gpt() override { std::abort(); }

  std::vector<std::uint8_t> bytes;
  int writes = 0;
  int fail_write = 0;  // 0: never

 private:
  void record(const char* what) {
    if (log_) log_->push_back(what);
  }
  std::vector<std::string>* log_;
  std::uint64_t position_ = 0;
};

inline imaging::TransferJournal disk_journal_planned(std::uint64_t total) {
  imaging::TransferJournal journal;
  journal.id = "00112233445566778899aabbccddeeff";
  journal.kind = imaging::TransferKind::disk;
  journal.phase = imaging::TransferPhase::planned;
  journal.source_description = "h:22 /dev/sdz";
  journal.destination_description = "/dev/sdy";
  journal.source_identity = "dev|" + std::string(64, 'a');
  journal.destination_identity = "usb:s:m:1:512";
  journal.host_key_fingerprint = "SHA256:x";
  journal.total_source_bytes = total;
  journal.settings_fingerprint = std::string(64, 'b');
  return journal;
}

}  // namespace morva::ssh_jobs::test
