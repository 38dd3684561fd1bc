// labels: unit
// The restore-without-checksum question opens on the engine's missing-manifest
// failure, told by its payload: a failure with that payload opens it whatever
// its text says, and a failure that only says the same words does not.
#include <gtest/gtest.h>

#include "imaging/format/image_sidecars.hpp"
#include "local_pages/local_job_plan.hpp"
#include "local_pages/local_job_start.hpp"
#include "support/local_job_wait.hpp"

namespace morva::local_pages {
namespace {

constexpr const char* kMissing = "required SHA-256 manifest is missing";

Error manifest_missing(std::string text) {
  return Error::with_payload(ErrorKind::NotFound, imaging::RequiredManifestMissing{}, std::move(text));
}

struct Pages {
  page_parts::WindowContext window;
  LocalPages page{window};
  Pages() {
    window.event_log = page_parts::event_log_create([] { return std::uint64_t{0}; });
  }

  // Runs a restore whose job fails with `failure`, with the request kept as a
  // started restore of that kind keeps it.
  void restore_fails(const imaging::LocalJobRequest& request, Error failure) {
    page.pages.row_plan = local_job_row_plan(request);
    page.pages.job_class = local_job_class(imaging::kind_of(request));
    page.pages.running_request = request;
    if (const auto* r = std::get_if<imaging::RestoreToFileRequest>(&request))
      page.pages.kept_file_restore = KeptFileRestore{r->image_path, r->target_path, r->block_size_bytes};
    else
      page.pages.kept_restore_request = request;
    ASSERT_TRUE(local_job_spawn(
        page.local_job, window.services.spawn,
        [failure](const LocalJobFlags&) -> Result<LocalJobOutcome> { return std::unexpected(failure); }, true));
    ASSERT_TRUE(test::local_job_ended(page));
    ASSERT_EQ(page.local_job.state, LocalJobState::Failed);
  }
};

TEST(RestoreQuestion, OpensOnTheMissingManifestPayloadOnly) {
  imaging::RestoreToFileRequest file;
  file.image_path = "/nonexistent/a.dd";
  file.target_path = "/nonexistent/a.img";
  file.block_size_bytes = 1 << 20;
  imaging::RestoreToDiskRequest disk;
  disk.image_path = "/nonexistent/b.dd";
  disk.block_size_bytes = 1 << 20;
  struct Case {
    const char* name;
    Error failure;
    bool asks;
  };
  const Case cases[] = {
      {"the engine's failure", manifest_missing(kMissing), true},
      {"the payload under another text", manifest_missing(std::string("restore: ") + kMissing), true},
      {"the words without the payload", Error(ErrorKind::NotFound, kMissing), false},
      {"another failure", Error(ErrorKind::NotFound, "image file not found"), false},
  };
  for (const imaging::LocalJobRequest& request : {imaging::LocalJobRequest{file}, imaging::LocalJobRequest{disk}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (std::holds_alternative<imaging::RestoreToFileRequest>(request) ? " (file)" : " (disk)"));
      Pages pages;
      pages.restore_fails(request, c.failure);
      EXPECT_EQ(pages.page.local_job.failure_text, c.failure.message());
      EXPECT_EQ(pages.page.restore_without_checksum_open, c.asks);
      // A request is kept only for the question.
      EXPECT_EQ(pages.page.pages.kept_file_restore.has_value() || pages.page.pages.kept_restore_request.has_value(),
                c.asks);
    }
  }
}

}  // namespace
}  // namespace morva::local_pages
