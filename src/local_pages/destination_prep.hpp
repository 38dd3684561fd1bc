// The release of a confirmed destination disk before a clone or a restore
// writes to it: the assessment task ("windows-destination-assess"), the
// offline task ("windows-destination-offline"), their shared cancellation
// rule, the per-frame poll that takes their results, and the start of a
// preparation after the user's Yes.
#pragma once

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// The window's preparer over the disk layer's assessment, plan and offline step.
DestinationPreparer default_destination_preparer();

// A cancelled assessment stays silent; a closed channel is ignored.
void destination_assess_task_run(const std::shared_ptr<std::atomic<bool>>& cancel, const disk::LocalDisk& disk,
                                 const DestinationPreparer& preparer, Sender<PreparationMessage> sender);
// The offline result is always sent, also after a cancel.
void destination_offline_task_run(const std::shared_ptr<std::atomic<bool>>& cancel, const disk::LocalDisk& disk,
                                  const DestinationOfflinePlan& plan, const DestinationPreparer& preparer,
                                  Sender<PreparationMessage> sender);

// Stops an earlier preparation (sets its flag, joins its thread) and starts
// the assessment of the request's destination; a request without one starts
// at once.
void destination_preparation_start(LocalPages& page, imaging::LocalJobRequest request);

// Takes at most one result per frame.
void destination_preparation_poll(LocalPages& page);
void destination_preparation_error_apply(LocalPages& page, const Error& error);

// True while a preparation phase runs.
bool destination_preparation_active(const LocalPages& page);

}  // namespace morva::local_pages

namespace morva::local_pages {

// The busy window of a running preparation ("Preparing destination" or
// "Taking disk offline").
void destination_preparation_ui(LocalPages& page);
void preparation_status_ui(std::string_view status);
void offline_applying_ui(ui::Language language);

}  // namespace morva::local_pages
