// labels: unit
// The progress events: kind numbers 0 to 17 in their order, a sink without a
// sender that discards, and the recovery cause cut at 4,096 characters.
#include "ssh/progress_event.hpp"

#include <gtest/gtest.h>

namespace morva::ssh {
namespace {

// Checks event numbering through a table and then sends events through a sink, first with no
// channel behind it and then with one. The numbers are written out by hand because other tests
// count events by the bare number, as the sudo tests do with 6 to 10, so an event inserted in the
// middle would break them too.
TEST(SshProgressEvent, KindNumbersFollowTheEvents) {
  const std::pair<SshProgressEvent, uint8_t> table[] = {
      {progress::Connecting{}, 0},         {progress::Authenticated{}, 1},   {progress::HelperUpload{}, 2},
      {progress::HelperUploaded{}, 3},     {progress::HelperReady{}, 4},     {progress::InventoryStarted{}, 5},
      {progress::InventoryCompleted{3}, 6}, {progress::PrivilegeRequired{}, 7}, {progress::SudoAuthentication{}, 8},
      {progress::SudoAuthenticated{}, 9},  {progress::PrivilegeDenied{}, 10}, {progress::Disconnected{}, 11},
      {progress::ReadRetry{1, 5}, 12},     {progress::RetryBackoff{}, 13},   {progress::Receive{}, 14},
      {progress::Reconnect{2, 5}, 15},     {progress::Reconnected{}, 16},    {recovery_cause_event("x"), 17},
  };
  for (const auto& [event, kind] : table) EXPECT_EQ(ssh_progress_event_kind(event), kind);
}

TEST(SshProgressEvent, SinksAndTheRecoveryCause) {
  ProgressEventSink none;
  EXPECT_FALSE(none.has_sender());
  none.send(progress::Receive{});  // discarded

  auto [sender, receiver] = morva::channel<SshProgressEvent>();
  ProgressEventSink sink(sender);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";  // 5,000 two-byte characters
  sink.send(recovery_cause_event(text));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  auto* cause = std::get_if<progress::RecoveryCause>(&*got);
  ASSERT_TRUE(cause);
  // The text is 10,000 bytes long. A cut counted in characters leaves 4,096 × 2 = 8,192 bytes,
  // while one counted in bytes would leave 4,096.
  EXPECT_EQ(cause->text->size(), 2u * 4096);
  // Text below the limit comes through unchanged.
  EXPECT_EQ(*std::get<progress::RecoveryCause>(recovery_cause_event("short")).text, "short");
}

}  // namespace
}  // namespace morva::ssh
