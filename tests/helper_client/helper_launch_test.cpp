// labels: root e2e
// The launch of a helper on a live session keeps one deadline from its
// beginning: a helper (or a sudo) that starts and never answers ends the
// launch at the step deadline with "SSH operation timed out", and a connection
// that closes while the launch waits ends it at once with "SSH session is
// disconnected". A fake helper behind a real sshd and the fault relay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper_client/helper_launch.hpp"
#include "helper_client/session_recovery.hpp"
#include "support/fake_helper_script.hpp"
#include "support/remote_source_rig.hpp"
#include "support/ssh_root_login.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session whose first helper (the connection's own) answers; every later
// start reads the capabilities request and then stays silent.
struct SilentLaterHelper {
  test::TempDir dir;
  std::optional<test::SshRemoteRig> rig;

  SilentLaterHelper() {
    auto env = test::fake_helper_env(dir.path(), {"first-run-only " + (dir / "started").string(), "expect 6",
                                                  "reply 0x85 " + test::kFakeHelperCapsNoAes, "expect 3",
                                                  "reply 0x83 []", "wait-eof", "all-runs", "expect 6", "sleep 20000"});
    test::SshRemoteRigOptions options;
    options.root_login = true;
    options.helper = test::fake_helper_path();
    options.session_env = env;
    options.discover = false;
    rig.emplace(std::vector<test::RigDisk>{}, options);
  }
};

Result<RemoteSource> start_helper(const SshSession& session) {
  HelperRequestExecOptions plain;
  plain.options = connect_time_transfer_options();
  return helper_request_exec(session, std::move(plain));
}

TEST(HelperLaunch, AHelperThatNeverAnswersEndsAtTheDeadline) {
  REQUIRE_SSHD();
  SilentLaterHelper remote;
  ASSERT_TRUE(remote.rig->ok()) << remote.rig->why();
  const auto started = Clock::now();
  auto source = start_helper(remote.rig->session());
  const auto took = Clock::now() - started;
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(source.error().message(), "SSH operation timed out");
  // The step deadline is 5 s; the read's own stall handling would take about
  // a minute.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(HelperLaunch, AConnectionClosedDuringTheLaunchIsDisconnected) {
  REQUIRE_SSHD();
  SilentLaterHelper remote;
  ASSERT_TRUE(remote.rig->ok()) << remote.rig->why();
  std::thread cutter([&] {
    std::this_thread::sleep_for(1s);
    remote.rig->relay().cut_all();
  });
  const auto started = Clock::now();
  auto source = start_helper(remote.rig->session());
  const auto took = Clock::now() - started;
  cutter.join();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind(), ErrorKind::NotConnected) << source.error().message();
  EXPECT_EQ(source.error().message(), "SSH session is disconnected");
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace morva::ssh
