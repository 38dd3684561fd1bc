// Starting a local job from the window and taking its end: the start message,
// the job class, the phase-row plan and fresh progress record, the kept
// requests of the restore questions, the restart without verification and the
// answers of the restore-without-checksum question.
#pragma once

#include <string>

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// Starts any request (the step becomes Progress on success); failures are
// reported in the status message and the event log.
void local_job_start(LocalPages& page, imaging::LocalJobRequest request, std::string start_message);

// Starts a request the user confirmed; the restore to a file and the re-check
// are dropped (they are never confirmed).
void local_job_start_confirmed(LocalPages& page, imaging::LocalJobRequest request);

// The body the worker thread runs for a request.
LocalJobBody local_job_body(LocalPages& page, imaging::LocalJobRequest request);

// Called by the per-frame poll after the job's state changed.
void local_job_after_poll(LocalPages& page);

// Cancels the page's job: a running one is asked to stop; one waiting for the
// skip-verification answer ends cancelled and drops its running request.
void local_job_cancel_from_page(LocalPages& page);

// The skip-verification answer: restart without hash verification, or cancel.
Status local_job_skip_answer(LocalPages& page, bool restart);

// The restore-without-checksum answer.
void restore_checksum_answer(LocalPages& page, bool continue_without);

// Opens the restore-without-checksum question.
void restore_checksum_question_open(LocalPages& page);

// The progress snapshot of this frame (empty when the lock is poisoned).
imaging::JobProgressState local_job_progress_snapshot(LocalPages& page);
ControllerState controller_state(LocalJobState state);

}  // namespace morva::local_pages
