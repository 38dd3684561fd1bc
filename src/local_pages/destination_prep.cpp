#include "local_pages/destination_prep.hpp"

#include "core/cancellation.hpp"
#include "disk_list/disk_texts.hpp"
#include "local_pages/elevation_offer.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/progress_panel.hpp"

namespace morva::local_pages {
namespace {

// A stop carries the cancellation payload; only the text is the preparation's own.
Error cancelled() {
  return Error::with_payload(ErrorKind::Interrupted, OperationCancelled{}, "destination preparation cancelled");
}

Result<page_parts::WorkerThread> start_thread(LocalPages& page, const std::string& name, std::function<void()> body) {
  return page.window.services.spawn(name, std::move(body));
}

void preparation_end(LocalPages& page) {
  DestinationPreparation& p = page.pages.preparation;
  p.phase = PreparationPhase::None;
  page.destination_preparation_busy = false;
}

}  // namespace

DestinationPreparer default_destination_preparer() {
  DestinationPreparer p;
  p.assess = [](const disk::LocalDisk& disk) -> Result<std::optional<DestinationOfflinePlan>> {
    const disk::WindowsDestinationAssessment assessment = MORVA_TRY(disk::windows_destination_assess(disk));
    return disk::windows_destination_offline_plan(assessment);
  };
  p.take_offline = [](const disk::LocalDisk& disk, const DestinationOfflinePlan& plan) -> Status {
    return disk::windows_destination_take_offline(disk, plan);
  };
  return p;
}

void destination_assess_task_run(const std::shared_ptr<std::atomic<bool>>& cancel, const disk::LocalDisk& disk,
                                 const DestinationPreparer& preparer, Sender<PreparationMessage> sender) {
  Result<std::optional<DestinationOfflinePlan>> result =
      cancel->load() ? Result<std::optional<DestinationOfflinePlan>>(std::unexpected(cancelled()))
                     : preparer.assess(disk);
  if (cancel->load()) return;
  (void)sender.send(PreparationMessage{AssessmentMessage{std::move(result)}});
}

void destination_offline_task_run(const std::shared_ptr<std::atomic<bool>>& cancel, const disk::LocalDisk& disk,
                                  const DestinationOfflinePlan& plan, const DestinationPreparer& preparer,
                                  Sender<PreparationMessage> sender) {
  Status result = cancel->load() ? Status(std::unexpected(cancelled())) : preparer.take_offline(disk, plan);
  (void)sender.send(PreparationMessage{OfflineMessage{std::move(result)}});
}

bool destination_preparation_active(const LocalPages& page) {
  return page.pages.preparation.phase != PreparationPhase::None;
}

void destination_preparation_start(LocalPages& page, imaging::LocalJobRequest request) {
  DestinationPreparation& p = page.pages.preparation;
  p.cancel->store(true);
  page_parts::worker_thread_join(p.thread);
  p.phase = PreparationPhase::None;
  const disk::LocalDisk* destination = imaging::destination_disk_of(request);
  if (!destination) {
    local_job_start_confirmed(page, std::move(request));
    return;
  }
  // A copy: the request moves into the preparation.
  const disk::LocalDisk disk = *destination;
  if (!page.pages.preparer.assess) page.pages.preparer = default_destination_preparer();
  p.disk = disk;
  p.request = std::move(request);
  p.phase = PreparationPhase::Assessing;
  p.status = tr(page.window.language, "Checking destination protection and identity\u2026",
                "Comprobando la protección e identidad del destino\u2026");
  p.cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<PreparationMessage>();
  p.sender = tx;
  p.receiver = std::move(rx);
  page.destination_preparation_busy = true;
  auto thread = start_thread(page, "windows-destination-assess",
                             [cancel = p.cancel, disk, preparer = page.pages.preparer, sender = tx]() mutable {
                               destination_assess_task_run(cancel, disk, preparer, std::move(sender));
                             });
  if (!thread) {
    local_status_set(page, thread.error().message());
    preparation_end(page);
    return;
  }
  p.thread.emplace(std::move(*thread));
}

void destination_preparation_error_apply(LocalPages& page, const Error& error) {
  DestinationPreparation& p = page.pages.preparation;
  preparation_end(page);
  std::optional<imaging::LocalJobRequest> waiting = std::exchange(p.request, std::nullopt);
  if (error.kind() == ErrorKind::PermissionDenied && waiting) {
    // The waiting request becomes the failed job, offered to an elevated window.
    local_failed_job_elevation_retry(page, failed_local_job(*waiting));
    return;
  }
  local_status_set(page, error.message());
}

void destination_preparation_poll(LocalPages& page) {
  DestinationPreparation& p = page.pages.preparation;
  if (p.phase == PreparationPhase::None || !p.receiver) return;
  auto message = p.receiver->try_recv();
  if (!message) {
    if (message.error() == RecvError::Empty) return;
    page_parts::worker_thread_join(p.thread);
    destination_preparation_error_apply(page,
                                        Error(ErrorKind::Other, "Windows destination worker stopped unexpectedly"));
    return;
  }
  page_parts::worker_thread_join(p.thread);
  if (auto* assessed = std::get_if<AssessmentMessage>(&*message)) {
    if (!assessed->result) {
      destination_preparation_error_apply(page, assessed->result.error());
      return;
    }
    if (!*assessed->result) {
      preparation_end(page);
      if (p.request) {
        imaging::LocalJobRequest request = std::move(*p.request);
        p.request.reset();
        local_job_start_confirmed(page, std::move(request));
      }
      return;
    }
    if (!p.disk) {
      destination_preparation_error_apply(page, Error(ErrorKind::Other, "offline preparation has no destination"));
      return;
    }
    p.phase = PreparationPhase::TakingOffline;
    auto thread = start_thread(page, "windows-destination-offline",
                               [cancel = p.cancel, disk = *p.disk, plan = **assessed->result,
                                preparer = page.pages.preparer, sender = *p.sender]() mutable {
                                 destination_offline_task_run(cancel, disk, plan, preparer, std::move(sender));
                               });
    if (!thread) {
      destination_preparation_error_apply(page, thread.error());
      return;
    }
    p.thread.emplace(std::move(*thread));
    return;
  }
  auto& offline = std::get<OfflineMessage>(*message);
  if (!offline.result) {
    destination_preparation_error_apply(page, offline.result.error());
    return;
  }
  preparation_end(page);
  if (p.request) {
    imaging::LocalJobRequest request = std::move(*p.request);
    p.request.reset();
    local_job_start_confirmed(page, std::move(request));
  }
}

}  // namespace morva::local_pages
