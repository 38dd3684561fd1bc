// labels: unit
// The table of protocol cases (helper_conformance_table.hpp) run against the
// real helper and the scriptable fake helper, each a child on a socketpair:
// the header rules and limits, the reply rules and text printed in place of
// frames. The real helper shows the same header rules from its side: a request
// it refuses ends it with its failure line, which the client reads as text.
// Then the fake helper through sudo and in its USB preparation mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "helper/helper_payloads.hpp"
#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_conformance_table.hpp"
#include "support/fake_helper_script.hpp"
#include "support/helper_child_channel.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {

using conformance::Bytes;
using conformance::kFp;
using conformance::Peer;
using conformance::PeerChannel;

TEST(HelperConformance, TheSameCasesAgainstBothHelpers) {
  test::TempDir dir;
  conformance::run_conformance_table(
      [](Peer peer, const std::map<std::string, std::string>& env) -> Result<PeerChannel> {
        // The given environment, which names the fake helper's script, goes to the fake helper
        // alone. The real helper starts from HelperChild's defaults, so env has no effect on it.
        auto child = peer == Peer::Fake
                         ? std::make_shared<test::HelperChild>(std::vector<std::string>{test::fake_helper_path()}, env)
                         : std::make_shared<test::HelperChild>();
        if (!child->started()) return fail(ErrorKind::Other, child->error());
        // The channel pointer is borrowed from the child. The shared pointer travels beside it so
        // that the child outlives this call; without it the pointer would dangle on return.
        return PeerChannel{child, child->channel().get()};
      },
      dir.path(), "a socketpair");
}

TEST(HelperConformance, TheFakeHelperFindsItsScriptThroughSudo) {
  if (!test::have_program("sudo")) GTEST_SKIP() << "sudo is not installed";
  test::TempDir dir;
  // In the script 6 is the kind byte of a Capabilities request and 0x85 that of its reply, so the
  // fake answers the one frame sent below.
  auto env = test::fake_helper_env(dir.path(), {"expect 6", "reply 0x85 {\"architecture\":\"x86_64\",\"aes_hardware\":false}"});
  ::chmod(dir.path().c_str(), 0755);
  // With -n sudo fails instead of waiting for a password. It normally resets the environment, so
  // the script variable has to be named or the child would not find its script.
  test::HelperChild child({"/usr/bin/sudo", "-n", "--preserve-env=MORVA_FAKE_HELPER_SCRIPT", test::fake_helper_path()},
                          env);
  ASSERT_TRUE(child.started()) << child.error();
  ASSERT_TRUE(helper_frame_send(*child.channel(), HelperFrame{FrameKind::Capabilities, 5, {}}));
  auto frame = helper_frame_receive(*child.channel(), {}, nullptr);
  ASSERT_TRUE(frame) << frame.error().message();
  auto reply = helper_response_expect(std::move(*frame), FrameKind::CapabilitiesReply, 5);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperConformance, TheFakeHelperPreparesUsbLikeTheHelper) {
  test::TempDir dir;
  const auto saved = dir.path() / "usb-request.json";
  // The script announces readiness, takes the length-prefixed request, saves it, prints a failure
  // text and exits with 1. The doubled backslash keeps the newline escaped inside one script line.
  test::HelperChild child(
      {test::fake_helper_path(), "--prepare-usb-transport"},
      test::fake_helper_env(dir.path(), {"text MORVA_USB_PREPARE_READY_V1\\n", "read-prefixed", "save " + saved.string(),
                                         "text morva-ssh-helper USB transport preparation failed: no such disk\\n",
                                         "exit 1"}));
  ASSERT_TRUE(child.started()) << child.error();
  auto& channel = *child.channel();
  ProgressEventSink events;
  // The ready line is 26 characters and a newline. Reading exactly that many leaves any later
  // output for the loop at the end.
  Bytes ready(27);
  ReceiveGuard guard;
  ASSERT_TRUE(stalled_read_exact(channel, ready, events, guard));
  EXPECT_EQ(std::string(ready.begin(), ready.end()), "MORVA_USB_PREPARE_READY_V1\n");

  RemoteDisk disk{"/dev/sdz", 1 << 30, 512, std::nullopt, "S", "65:144:S", kFp,
                  ConnectionInfo{ConnectionBus::Usb, 5'000'000, false, UsbTransport::Uas, 1, 2}};
  Bytes request = *remote_disk_request_encode(disk);
  // The request is preceded by its length in four bytes, highest first: 300 bytes would give 00 00
  // 01 2C.
  Bytes prefixed = {uint8_t(request.size() >> 24), uint8_t(request.size() >> 16), uint8_t(request.size() >> 8),
                    uint8_t(request.size())};
  prefixed.insert(prefixed.end(), request.begin(), request.end());
  size_t sent = 0;
  while (sent < prefixed.size()) {
    auto w = channel.write_some(std::span(prefixed).subspan(sent), std::chrono::milliseconds(1000));
    ASSERT_TRUE(w);
    // An empty optional means that nothing was taken within the second; sent then stays put and
    // the same bytes are offered again.
    if (*w) sent += **w;
  }
  std::string rest;
  for (;;) {
    uint8_t buf[256];
    auto r = channel.read_some(buf, std::chrono::milliseconds(1000));
    ASSERT_TRUE(r);
    if (r->end) break;
    rest.append(reinterpret_cast<char*>(buf), r->bytes);
  }
  EXPECT_EQ(rest, "morva-ssh-helper USB transport preparation failed: no such disk\n");
  EXPECT_EQ(child.wait_exit(), 1);
  std::ifstream in(saved, std::ios::binary);
  std::string json((std::istreambuf_iterator<char>(in)), {});
  // The client encoded the request and the helper's own decoder reads it back, so both sides of
  // the format are held against each other. The child has exited, so its saved copy is complete.
  auto parsed = helper::prepare_usb_request_decode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->disk, disk);
}

}  // namespace
}  // namespace morva::ssh
