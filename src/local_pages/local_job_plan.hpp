// The fixed facts of a local job request as the window numbers them: the
// job class of a started job, the phase-row plan, the
// start message, and the completion rule that turns the worker's message and
// the two flags into the controller's next state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "imaging/local_job.hpp"
#include "local_pages/progress_texts.hpp"

namespace morva::local_pages {

enum class LocalJobClass : std::uint8_t {
  FileImage = 0,
  FileRestore = 1,
  Recheck = 2,
  Clone = 3,
  DiskImage = 4,
  DiskRestore = 5,
};

LocalJobClass local_job_class(imaging::LocalJobKind kind);
bool local_job_kind_is_restore(imaging::LocalJobKind kind);
// A copy is kept for the endpoint summary and the elevation retry (1, 5, 6, 7).
bool local_job_kind_keeps_disk_request(imaging::LocalJobKind kind);

std::vector<PhaseRowPlan> local_job_row_plan(const imaging::LocalJobRequest& request);

// Every disk the request reads or writes is a USB disk. The Spanish start
// messages and warnings call such disks "disco USB"; any other disk is only
// "disco", as the English texts never name the bus.
bool request_disks_usb(const imaging::LocalJobRequest& request);

// The start message of a confirmed start; none for the restore to a file and
// the re-check, which are never confirmed.
std::optional<std::string_view> confirmed_start_message(ui::Language language, imaging::LocalJobKind kind,
                                                        bool disks_usb);

// The controller's state after a completion that is an error.
enum class FinishState : std::uint8_t { AwaitingSkip, Cancelled, Failed };
FinishState local_job_finish_state(bool cancel_flag, bool stop_checksum_flag, bool operation_cancelled,
                                   bool verification_cancelled, bool running_restore);

// The confirmation window's title and warning of a kind; none for the
// kinds that are never confirmed.
struct ConfirmationTexts {
  std::string_view title;
  std::string_view warning;
};
std::optional<ConfirmationTexts> confirmation_texts(ui::Language language, imaging::LocalJobKind kind, bool disks_usb);

// A copy of a restore request with another hash policy (a request of another
// kind is returned unchanged).
imaging::LocalJobRequest with_hash_policy(const imaging::LocalJobRequest& request, imaging::HashPolicy policy);

}  // namespace morva::local_pages
