// The workspace page's state without drawing: one job at a time on its own
// thread, the poll that applies each reply exactly once, cancellation and
// stop, the choice of another source image, the operation each action builds,
// the enabling rules and the texts the page composes.
#include "workspace_page/workspace_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "workspace/disk_ext4_edit.hpp"

namespace morva::workspace_page {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Tag = browse::FilesystemKind::Tag;

// Names of the threads that were really spawned, in order of start. Tests hold it through a shared
// pointer because the spawner's closure keeps a copy too.
struct Started {
  std::vector<std::string> names;
};

// Wraps the real spawner, so job bodies run on true threads. A refusal returns its error before
// the name is recorded, which means `names` counts successful attempts only and an empty list
// proves that nothing was started.
page_parts::ThreadSpawner recording_spawner(std::shared_ptr<Started> started, bool refuse = false) {
  return [started, refuse](const std::string& name, std::function<void()> body) -> Result<page_parts::WorkerThread> {
    if (refuse) return fail(ErrorKind::Other, "Resource temporarily unavailable");
    started->names.push_back(name);
    return spawn_named(name, std::move(body));
  };
}

// A job body that waits for the test's latch, then sends `reply` (or nothing).
struct Gate {
  std::promise<void> open;
  // Must stay below `open`, since members are initialised in declaration order and this one takes
  // its future from that promise. Being shared, the future can be waited on by more than one body.
  std::shared_future<void> opened = open.get_future().share();
};

// The lambda is mutable so that it can move the reply out, which makes the body good for one run.
// With an empty `reply` it returns without sending, and that is how the tests stage a worker that
// ends silently.
WorkspaceJobBody gated(std::shared_ptr<Gate> gate, std::optional<workspace::WorkspaceReply> reply) {
  return [gate, reply](workspace::WorkspaceReplySender sender, workspace::WorkspaceJobShared) mutable {
    gate->opened.wait();
    if (reply) (void)sender.send(std::move(*reply));
  };
}

// Polls until the worker is gone (the reply taken), at most a few seconds.
void poll_until_idle(WorkspacePageState& s) {
  // The bound is 500 rounds of 10 ms, about five seconds, so a job that hangs fails the test
  // instead of blocking it here.
  for (int i = 0; i < 500 && s.worker; ++i) {
    workspace_worker_poll(s);
    if (s.worker) std::this_thread::sleep_for(10ms);
  }
  // A fatal assertion returns from this helper only; the calling test carries on with its next
  // line.
  ASSERT_FALSE(s.worker);
}

// `number` counts from 1 and `index` from 0, so passing 0 would wrap the unsigned index. The
// default length shows as 0.93 GiB in the partition texts.
browse::BrowsePartition partition(std::uint32_t number, Tag tag, std::uint64_t bytes = 1'000'000'000) {
  browse::BrowsePartition p;
  p.number = number;
  p.index = number - 1;
  p.filesystem.tag = tag;
  p.length_bytes = bytes;
  return p;
}

// Only fills in the struct and creates nothing on disk. The parent of `dir`, "/work/w" by default,
// is what the page later reports as the working folder.
workspace::ImageWorkspace a_workspace(const fs::path& dir = "/work/w/morva-image-work-0123") {
  workspace::ImageWorkspace w;
  w.source = "/images/disk.dd.zstd";
  w.directory = dir;
  w.decoded_bytes = 1ull << 30;
  return w;
}

TEST(WorkspaceWorker, OneJobAtATimeAndAnEarlyPollChangesNothing) {
  auto started = std::make_shared<Started>();
  WorkspacePageState s;
  s.status = "old";
  auto gate = std::make_shared<Gate>();
  workspace::Planned planned;
  planned.plan.decoded_bytes = 7;
  // The gate is still shut, so the worker is certain to be alive during the checks that follow,
  // however fast its thread is.
  workspace_job_start(s, recording_spawner(started), kSpaceCheckLabel, gated(gate, workspace::WorkspaceReply(planned)));
  ASSERT_TRUE(s.worker);
  // The start itself clears the old status, before any poll has run.
  EXPECT_FALSE(s.status);
  EXPECT_EQ(s.worker->label, kSpaceCheckLabel);
  // The thread name is fixed and does not follow the label, which is page text.
  EXPECT_EQ(started->names, std::vector<std::string>{"morva-image-workspace"});
  // A second start while the first runs is dropped without a trace.
  s.status = "kept";
  workspace_job_start(s, recording_spawner(started), kOpenLabel, gated(gate, std::nullopt));
  EXPECT_EQ(started->names.size(), 1u);
  EXPECT_EQ(s.worker->label, kSpaceCheckLabel);
  EXPECT_EQ(s.status, "kept");
  // Before the reply the poll leaves everything as it is.
  workspace_worker_poll(s);
  EXPECT_TRUE(s.worker);
  EXPECT_FALSE(s.plan);
  // A promise can be fulfilled once only, so a gate is opened a single time and is not reused for
  // a later wait.
  gate->open.set_value();
  poll_until_idle(s);
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->decoded_bytes, 7u);
  EXPECT_FALSE(s.status);
}

TEST(WorkspaceWorker, ABodyThatEndsWithoutReplyingAndAThreadThatCannotStart) {
  auto started = std::make_shared<Started>();
  WorkspacePageState s;
  s.workspace = a_workspace();
  auto gate = std::make_shared<Gate>();
  gate->open.set_value();
  // The gate was opened beforehand, so the body returns at once without a reply. The poll has to
  // notice this and release the worker, otherwise the page would stay busy for good.
  workspace_job_start(s, recording_spawner(started), kRebuildLabel, gated(gate, std::nullopt));
  poll_until_idle(s);
  EXPECT_EQ(s.status, kWorkerStoppedText);
  EXPECT_TRUE(s.workspace);  // the open copy stays open

  // A refused start is reported synchronously: the spawner's error text replaces the previous
  // status and no worker is left behind, so no poll is needed.
  workspace_job_start(s, recording_spawner(started, true), kRebuildLabel, gated(gate, std::nullopt));
  EXPECT_FALSE(s.worker);
  EXPECT_EQ(s.status, "Resource temporarily unavailable");
}

TEST(WorkspaceWorker, EachReplyIsAppliedToTheState) {
  auto started = std::make_shared<Started>();
  // Runs one job to its end with a gate that is already open. The worker is gone when this
  // returns, which matters because a start during a running job would be dropped and its reply
  // lost.
  auto run = [&](WorkspacePageState& s, workspace::WorkspaceReply reply) {
    auto gate = std::make_shared<Gate>();
    gate->open.set_value();
    workspace_job_start(s, recording_spawner(started), "job", gated(gate, std::move(reply)));
    poll_until_idle(s);
  };
  WorkspacePageState s;
  // Index 3 and the plan are seeded so that the later checks can tell a value that was reset from
  // one that was never set.
  s.selected_partition = 3;
  s.plan = workspace::WorkspaceSpacePlan{};

  run(s, workspace::WorkspaceReply(fail(ErrorKind::Other, "Not enough space")));
  EXPECT_EQ(s.status, "Not enough space");
  // A failed job changes the status but keeps the earlier plan.
  EXPECT_TRUE(s.plan);

  workspace::Ready ready{a_workspace(), {partition(1, Tag::Ext4), partition(2, Tag::Fat32)}};
  run(s, workspace::WorkspaceReply(ready));
  EXPECT_EQ(s.status, kReadyText);
  ASSERT_TRUE(s.workspace);
  EXPECT_EQ(s.source_image, fs::path("/images/disk.dd.zstd"));
  // Derived from the copy's directory by dropping the last component:
  // "/work/w/morva-image-work-0123" gives "/work/w".
  EXPECT_EQ(s.working_folder, fs::path("/work/w"));
  EXPECT_EQ(s.partitions.size(), 2u);
  EXPECT_EQ(s.selected_partition, 0u);
  EXPECT_EQ(s.edit_path, "/new-folder");
  EXPECT_EQ(s.edit_destination, "/new-file");

  s.edit_path = "/x";
  // An edit reply brings a fresh partition list, here one entry in place of two, but leaves the
  // typed path alone. A Ready reply, in contrast, puts the default paths back.
  run(s, workspace::WorkspaceReply(workspace::Edited{"Created folder /x", {partition(1, Tag::Ext4)}}));
  EXPECT_EQ(s.status, "Created folder /x \u00b7 persisted and verified");
  EXPECT_EQ(s.partitions.size(), 1u);
  EXPECT_EQ(s.edit_path, "/x");

  run(s, workspace::WorkspaceReply(workspace::Rebuilt{"/out/new.dd.lz4"}));
  EXPECT_EQ(s.status, "New image verified and saved: /out/new.dd.lz4. Working copy retained.");
  EXPECT_TRUE(s.workspace);

  run(s, workspace::WorkspaceReply(workspace::Discarded{}));
  EXPECT_EQ(s.status, kDiscardedText);
  EXPECT_FALSE(s.workspace);
  EXPECT_FALSE(s.plan);
  EXPECT_TRUE(s.partitions.empty());

  // A Ready that arrives after the copy was closed reopens it.
  workspace_copy_close(s);
  run(s, workspace::WorkspaceReply(ready));
  EXPECT_TRUE(s.workspace);
}

TEST(WorkspaceWorker, CancelSetsTheFlagAndStopWaitsForTheJob) {
  auto started = std::make_shared<Started>();
  WorkspacePageState s;
  s.pending_edit = workspace::Ext4EditOperation(workspace::RecoverJournal{});
  s.discard_confirm_open = true;
  std::shared_ptr<std::atomic<bool>> seen_cancel;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The body ends only after it sees the cancel flag, then lingers for 20 ms before setting
  // `finished`. A stop that did not wait for the thread would therefore return while `finished` is
  // still false.
  workspace_job_start(
      s, recording_spawner(started), "job",
      [finished](workspace::WorkspaceReplySender sender, workspace::WorkspaceJobShared shared) {
        while (!shared.cancel->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        finished->store(true);
        (void)sender.send(fail(ErrorKind::Interrupted, "Operation cancelled; original image unchanged."));
      });
  ASSERT_TRUE(s.worker);
  // Copying the shared pointer keeps the flag readable whatever happens to the worker object.
  seen_cancel = s.worker->cancel;
  workspace_cancel_pending(s);
  EXPECT_TRUE(seen_cancel->load());
  EXPECT_FALSE(s.pending_edit);
  EXPECT_FALSE(s.discard_confirm_open);
  EXPECT_TRUE(s.worker);  // the job ends by itself
  // No polling follows: once stop returns, the body must have finished and the worker must be
  // gone.
  workspace_worker_stop(s);
  EXPECT_TRUE(finished->load());
  EXPECT_FALSE(s.worker);
}

TEST(WorkspaceWorker, ProgressIsAFractionOfANonzeroTotal) {
  auto started = std::make_shared<Started>();
  WorkspacePageState s;
  auto gate = std::make_shared<Gate>();
  // The shut gate keeps the worker, and with it the progress object dereferenced below, alive
  // until the last fraction has been read.
  workspace_job_start(s, recording_spawner(started), "job", gated(gate, std::nullopt));
  EXPECT_FALSE(workspace_progress_fraction(s));
  // A total of zero means the amount is unknown, so there is no fraction rather than a division by
  // zero.
  shared_progress_set(*s.worker->progress, 5, 0);
  EXPECT_FALSE(workspace_progress_fraction(s));
  shared_progress_set(*s.worker->progress, 1, 4);
  EXPECT_FLOAT_EQ(*workspace_progress_fraction(s), 0.25f);
  // 9 of 4 would be 2.25; the result is capped at 1.
  shared_progress_set(*s.worker->progress, 9, 4);
  EXPECT_FLOAT_EQ(*workspace_progress_fraction(s), 1.0f);
  gate->open.set_value();
  poll_until_idle(s);
}

TEST(WorkspaceSource, TheCopysOwnRawIsIgnoredAndAnotherImageClosesTheCopy) {
  WorkspacePageState s;
  s.workspace = a_workspace();
  s.partitions = {partition(1, Tag::Ext4)};
  s.plan = workspace::WorkspaceSpacePlan{};
  s.source_image = "/images/disk.dd.zstd";
  // This file lies inside the open copy's own directory. Treating it as a new source would close
  // the very copy it belongs to, so the call must leave the copy, plan, partitions, source and
  // status untouched.
  workspace_select_source_image(s, "/work/w/morva-image-work-0123/working.raw");
  EXPECT_TRUE(s.workspace);
  EXPECT_TRUE(s.plan);
  EXPECT_EQ(s.partitions.size(), 1u);
  EXPECT_EQ(s.source_image, fs::path("/images/disk.dd.zstd"));
  EXPECT_FALSE(s.status);
  // Equal by components: a doubled separator is the same path.
  workspace_select_source_image(s, "/work/w//morva-image-work-0123/working.raw");
  EXPECT_TRUE(s.workspace);

  // Closing the copy this way does not discard it: the status names the directory whose files
  // remain. The plan and partitions described the old source, so they go.
  workspace_select_source_image(s, "/images/other.dd");
  EXPECT_FALSE(s.workspace);
  EXPECT_EQ(s.status, "Previous working files retained at /work/w/morva-image-work-0123");
  EXPECT_EQ(s.source_image, fs::path("/images/other.dd"));
  EXPECT_FALSE(s.plan);
  EXPECT_TRUE(s.partitions.empty());
}

TEST(WorkspaceRules, PrepareNeedsTheRequiredSpaceAndANewFolderDropsThePlan) {
  WorkspacePageState s;
  EXPECT_FALSE(workspace_check_enabled(s));
  workspace_source_chosen(s, "/images/a.dd");
  EXPECT_FALSE(workspace_check_enabled(s));
  workspace_folder_chosen(s, "/work");
  EXPECT_TRUE(workspace_check_enabled(s));
  EXPECT_FALSE(workspace_prepare_enabled(s));
  workspace::WorkspaceSpacePlan plan;
  plan.required_bytes = 100;
  // One byte short of the required 100 keeps Prepare disabled; exactly 100 is enough.
  plan.available_bytes = 99;
  s.plan = plan;
  EXPECT_FALSE(workspace_prepare_enabled(s));
  s.plan->available_bytes = 100;
  EXPECT_TRUE(workspace_prepare_enabled(s));
  workspace_folder_chosen(s, "/elsewhere");
  EXPECT_FALSE(s.plan);
  // Puts a plan back, because choosing the folder has just dropped it and the source choice needs
  // one of its own to drop.
  s.plan = plan;
  workspace_source_chosen(s, "/images/b.dd");
  EXPECT_FALSE(s.plan);
}

TEST(WorkspaceRules, ReviewOnlyOnExt4Partitions) {
  WorkspacePageState s;
  EXPECT_FALSE(workspace_review_enabled(s));
  EXPECT_EQ(workspace_partition_preview(s), "No partitions");
  struct Case {
    browse::FilesystemKind kind;
    bool enabled;
    std::string preview;
  } cases[] = {
      {{Tag::Fat32, ""}, false, "Partition 1 \u00b7 Fat32"},
      {{Tag::Ntfs, ""}, false, "Partition 1 \u00b7 Ntfs"},
      {{Tag::Ext4, ""}, true, "Partition 1 \u00b7 Ext4"},
      {{Tag::Ext4NeedsRecovery, ""}, true, "Partition 1 \u00b7 Ext4NeedsRecovery"},
      {browse::FilesystemKind::unsupported("no known filesystem"), false,
       "Partition 1 \u00b7 Unsupported(\"no known filesystem\")"},
  };
  for (const Case& c : cases) {
    auto p = partition(1, Tag::Ext4);
    // Replaces the whole kind, not only its tag, so that the unsupported case carries its reason
    // text into the preview.
    p.filesystem = c.kind;
    s.partitions = {p};
    s.selected_partition = 0;
    EXPECT_EQ(workspace_review_enabled(s), c.enabled) << c.preview;
    EXPECT_EQ(workspace_partition_preview(s), c.preview);
    // Index 1 is past the end of a list of one. A stale selection must behave like an empty list
    // instead of reading out of bounds.
    s.selected_partition = 1;
    EXPECT_FALSE(workspace_review_enabled(s));
    EXPECT_EQ(workspace_partition_preview(s), "No partitions");
  }
  // The unit is binary: 1,000,000,000 / 2^30 is 0.931, shown as 0.93.
  EXPECT_EQ(workspace_partition_entry(partition(2, Tag::Ext4)), "Partition 2 \u00b7 Ext4 \u00b7 0.93 GiB");
  // 12 GiB plus half a GiB, which gives 12.50.
  EXPECT_EQ(workspace_partition_entry(partition(3, Tag::Ext4, 12'884'901'888 + 536'870'912)),
            "Partition 3 \u00b7 Ext4 \u00b7 12.50 GiB");
}

TEST(WorkspaceRules, AReadyCopyStartsOnItsFirstExt4Partition) {
  struct Case {
    std::vector<Tag> tags;
    std::size_t selected;
  } cases[] = {
      {{Tag::Fat32, Tag::Ext4}, 1},                     // an EFI partition before the root
      {{Tag::Fat32, Tag::Ntfs, Tag::Ext4NeedsRecovery}, 2},
      {{Tag::Ext4, Tag::Ext4}, 0},
      {{Tag::Fat32, Tag::Ntfs}, 0},                     // none to edit: the first of all
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<browse::BrowsePartition> partitions;
    for (std::size_t i = 0; i < c.tags.size(); ++i)
      partitions.push_back(partition(static_cast<std::uint32_t>(i + 1), c.tags[i]));
    WorkspacePageState s;
    // 7 is out of range in each case, so a Ready reply that left the selection alone would fail
    // even where 0 is expected.
    s.selected_partition = 7;
    auto gate = std::make_shared<Gate>();
    gate->open.set_value();
    workspace_job_start(s, recording_spawner(std::make_shared<Started>()), "job",
                        gated(gate, workspace::WorkspaceReply(workspace::Ready{a_workspace(), partitions})));
    poll_until_idle(s);
    EXPECT_EQ(s.selected_partition, c.selected) << c.tags.size();
    // A selection above 0 means that an ext4 partition was found further on. 0 is ambiguous, as it
    // also stands for "none found", so the first tag decides; for {Fat32, Ntfs} the result is
    // false. The empty check must come before `tags[0]`.
    EXPECT_EQ(workspace_review_enabled(s), c.selected > 0 || (!c.tags.empty() && c.tags[0] == Tag::Ext4))
        << "Review change… is offered right away when the copy has an ext4 partition";
  }
}

TEST(WorkspaceRules, TheOperationOfEachAction) {
  WorkspacePageState s;
  s.partitions = {partition(1, Tag::Ext4)};
  s.edit_path = "/a/b";
  s.edit_destination = "/c";
  // The first number is the action's index in the page's list. Create and delete take only the
  // edit path, rename takes both paths, and the two imports take the local file and the
  // destination, differing only in the final replace flag.
  const std::vector<std::pair<std::size_t, workspace::Ext4EditOperation>> cases = {
      {0, workspace::RecoverJournal{}},
      {1, workspace::CreateDirectory{"/a/b"}},
      {2, workspace::Rename{"/a/b", "/c"}},
      {3, workspace::Import{"/local/file.bin", "/c", false}},
      {4, workspace::Import{"/local/file.bin", "/c", true}},
      {5, workspace::Delete{"/a/b"}},
  };
  for (const auto& [action, expected] : cases) {
    s.selected_action = action;
    // The state is shared by all the cases, so leftovers are cleared; otherwise the previous
    // action's operation could pass for this one's.
    s.import_source.reset();
    s.pending_edit.reset();
    s.status.reset();
    // Both import actions are first pressed without a source file, which must give the hint and no
    // operation. The hint is then cleared so that the second press can be checked for leaving no
    // status.
    if (action == 3 || action == 4) {
      workspace_review_press(s);
      EXPECT_FALSE(s.pending_edit) << action;
      EXPECT_EQ(s.status, kChooseImportSourceText);
      s.status.reset();
      s.import_source = "/local/file.bin";
    }
    workspace_review_press(s);
    ASSERT_TRUE(s.pending_edit) << action;
    EXPECT_TRUE(workspace::ext4_edit_operation_eq(*s.pending_edit, expected)) << action;
    EXPECT_FALSE(s.status);
  }
  // Review on a FAT partition builds nothing.
  s.partitions = {partition(1, Tag::Fat32)};
  // The last loop round left its Delete operation here, which would hide whether the next press
  // builds anything.
  s.pending_edit.reset();
  workspace_review_press(s);
  EXPECT_FALSE(s.pending_edit);
}

TEST(WorkspaceRules, AConfirmedChangeStartsOnTheSelectedPartitionOnly) {
  auto started = std::make_shared<Started>();
  WorkspacePageState s;
  s.workspace = a_workspace();
  s.partitions = {partition(4, Tag::Ext4)};
  s.pending_edit = workspace::Ext4EditOperation(workspace::CreateDirectory{"/x"});
  // Declining drops the operation as well as the dialog, so it cannot be confirmed later.
  workspace_edit_confirm_answer(s, recording_spawner(started), false);
  EXPECT_FALSE(s.pending_edit);
  EXPECT_TRUE(started->names.empty());
  // The partition went away while the dialog was open: nothing starts.
  s.pending_edit = workspace::Ext4EditOperation(workspace::CreateDirectory{"/x"});
  // The list holds one partition, so index 1 points at nothing. The answer is yes this time, and
  // the operation is still dropped without a thread being started.
  s.selected_partition = 1;
  workspace_edit_confirm_answer(s, recording_spawner(started), true);
  EXPECT_FALSE(s.pending_edit);
  EXPECT_TRUE(started->names.empty());
  // Discard: cancel closes, confirm starts the job.
  s.discard_confirm_open = true;
  workspace_discard_answer(s, recording_spawner(started), false);
  EXPECT_FALSE(s.discard_confirm_open);
  EXPECT_TRUE(started->names.empty());
}

TEST(WorkspaceRules, TheFormatSuffixFollowsTheChoice) {
  WorkspacePageState s;
  s.rebuild_format = imaging::ImageFormat::Zstandard;
  workspace_rebuild_output_choose(s, "/out/new");
  EXPECT_EQ(s.rebuild_output, fs::path("/out/new.dd.zstd"));
  // The old suffix is replaced, not extended: "/out/new.dd.zstd" becomes "/out/new.dd.lz4". Raw
  // keeps the bare ".dd".
  workspace_format_choose(s, imaging::ImageFormat::Lz4);
  EXPECT_EQ(s.rebuild_output, fs::path("/out/new.dd.lz4"));
  workspace_format_choose(s, imaging::ImageFormat::Raw);
  EXPECT_EQ(s.rebuild_output, fs::path("/out/new.dd"));
  workspace_format_choose(s, imaging::ImageFormat::Gzip);
  EXPECT_EQ(s.rebuild_output, fs::path("/out/new.dd.gz"));
  WorkspacePageState none;
  // With no output chosen there is no path to rename, and picking a format must not invent one.
  workspace_format_choose(none, imaging::ImageFormat::Lz4);
  EXPECT_FALSE(none.rebuild_output);
  EXPECT_FALSE(workspace_rebuild_enabled(none));
}

TEST(WorkspaceTexts, SizesChangesAndLabels) {
  workspace::WorkspaceSpacePlan plan;
  plan.stored_bytes = 536'870'912;
  plan.decoded_bytes = 13'421'772'800;
  // This is the decoded size plus 64 MiB: 12.5625 GiB, shown as 12.56.
  plan.required_bytes = 13'488'881'664;
  plan.available_bytes = 0;
  EXPECT_EQ(workspace_plan_sizes_line(plan), "Compressed image: 0.50 GiB \u00b7 Working copy: 12.50 GiB");
  EXPECT_EQ(workspace_plan_space_line(plan), "Required in working folder: 12.56 GiB \u00b7 Available: 0.00 GiB");
  EXPECT_EQ(workspace_rebuild_budget_line(1ull << 30), "Free space budget at save destination: 2.06 GiB");
  // The largest input must not wrap round to a small budget. The expected figure is 2^64 / 2^30 =
  // 2^34 GiB, so the sum stops at the top of the 64-bit range.
  EXPECT_EQ(workspace_rebuild_budget_line(std::numeric_limits<std::uint64_t>::max()),
            "Free space budget at save destination: 17179869184.00 GiB");
  EXPECT_EQ(workspace_edit_description(workspace::RecoverJournal{}), "Recover the selected ext4 journal");
  EXPECT_EQ(workspace_edit_description(workspace::CreateDirectory{"/x"}), "Create folder /x");
  EXPECT_EQ(workspace_edit_description(workspace::Rename{"/a", "/b"}), "Move /a \u2192 /b");
  EXPECT_EQ(workspace_edit_description(workspace::Import{"/l/f", "/d", false}), "Import /l/f \u2192 /d");
  EXPECT_EQ(workspace_edit_description(workspace::Import{"/l/f", "/d", true}), "Replace from /l/f \u2192 /d");
  EXPECT_EQ(workspace_edit_description(workspace::Delete{"/z"}), "Delete /z");
  // The order matches the action indexes used when the operation is built; moving an entry in one
  // place only would label an action with another's name.
  const char* actions[] = {"Recover journal", "Create folder",         "Rename / move",
                           "Import file",     "Replace file contents", "Delete file / empty folder"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_STREQ(workspace_action_name(i), actions[i]);
  EXPECT_STREQ(workspace_format_label(imaging::ImageFormat::Raw), "Raw");
  EXPECT_STREQ(workspace_format_label(imaging::ImageFormat::Gzip), "Gzip");
  EXPECT_STREQ(workspace_format_label(imaging::ImageFormat::Zstandard), "Zstandard");
  EXPECT_STREQ(workspace_format_label(imaging::ImageFormat::Lz4), "LZ4");
}

TEST(WorkspaceFace, BusyWhileAJobRunsOrAConfirmationIsOpenAndHandOvers) {
  // Declared outside the inner block so that it outlives the page, which keeps using it until its
  // destructor is done.
  page_parts::WindowContext window;
  auto started = std::make_shared<Started>();
  window.services.spawn = recording_spawner(started);
  {
    WorkspacePage page(window);
    EXPECT_FALSE(workspace_page_busy(page));
    page.state.discard_confirm_open = true;
    EXPECT_TRUE(workspace_page_busy(page));
    page.state.discard_confirm_open = false;
    page.state.pending_edit = workspace::Ext4EditOperation(workspace::RecoverJournal{});
    EXPECT_TRUE(workspace_page_busy(page));
    // Closing drops an unanswered confirmation, so it no longer holds the window open.
    workspace_page_cancel_on_close(page);
    EXPECT_FALSE(workspace_page_busy(page));

    // Another page hands an image over; the next poll takes it.
    window.workspace_source_request = fs::path("/images/from-browse.dd");
    // The request is taken, not just read: the window's cell is empty afterwards, so a later poll
    // does not apply it again.
    workspace_page_poll(page);
    EXPECT_EQ(page.state.source_image, fs::path("/images/from-browse.dd"));
    EXPECT_FALSE(window.workspace_source_request);

    // The browse request of a frame goes to the browse page's cell.
    page.browse_request = fs::path("/work/w/morva-image-work-0123/working.raw");
    // Moves the path into the window's cell and switches the operation, then clears the page's own
    // request so that it is handed over once.
    workspace_page_browse_hand_over(page);
    EXPECT_EQ(window.operation, ui::OperationKind::BrowseImage);
    EXPECT_EQ(window.browse_image_request, fs::path("/work/w/morva-image-work-0123/working.raw"));
    EXPECT_FALSE(page.browse_request);

    // Dropping the page waits for its job.
    auto gate = std::make_shared<Gate>();
    workspace_job_start(page.state, window.services.spawn, "job", gated(gate, std::nullopt));
    EXPECT_TRUE(workspace_page_busy(page));
    // The page's destructor blocks this thread at the end of the block, so the gate has to be
    // opened from another one. The lambda holds its own reference to the gate, which lets the
    // thread be detached without depending on this scope.
    std::thread opener([gate] {
      std::this_thread::sleep_for(30ms);
      gate->open.set_value();
    });
    opener.detach();
  }
  // Only the page's job went through the recording spawner; the opener is a plain thread and is
  // not counted.
  EXPECT_EQ(started->names.size(), 1u);
}

}  // namespace
}  // namespace morva::workspace_page
