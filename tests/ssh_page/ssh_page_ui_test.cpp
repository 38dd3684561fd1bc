// The SSH page in headless frames of the real window: the prompt windows
// (a changed key, Escape, the sudo field, a slow drive), the status row, the
// two layouts of the connection card, typed secrets that never reach a
// recording, and the page's Spanish texts.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <future>
#include <set>

#include "ssh_page/ssh_page_app_fixture.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;

// Each prompt test runs on two threads. A prompt call blocks on a std::async thread until the page
// answers it, while the test's own thread draws the frames that show the window and clicks in it.
// Calling get() on the future before the click would stop the frames that the answer depends on.
class SshPageUi : public test::SshPageAppTest {
 protected:
  SshPageUi() : SshPageAppTest(900, 760) {}
  void SetUp() override { app_start(ui::OperationKind::RemoteDiskToLocalImage); }

  // `changed` goes into the request as it is: 1 asks about a changed key, 0 about one that is not.
  // The bridge is copied into the lambda, so the other thread does not read `app`. A future from
  // std::async waits in its destructor, so a test that leaves early through ASSERT_TRUE still
  // waits for the prompt call to return.
  std::future<ssh::HostKeyDecision> ask_key(std::uint8_t changed) {
    auto bridge = app->ssh.prompt_tx;
    return std::async(std::launch::async, [bridge, changed] {
      return ssh::ssh_prompt_host_key(bridge, nullptr, {"server.example", "ssh-ed25519", "SHA256:abcd", 22, changed},
                                      {std::chrono::milliseconds(3000), std::chrono::milliseconds(10)});
    });
  }

  // The click comes first because the characters go to whichever field has the focus.
  // AddInputCharactersUTF8 only queues them in ImGui's input, so the field holds the text only
  // after the frames that follow.
  void type(const std::string& id, const std::string& text) {
    ui.click(*app, id);
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    ui.frames(*app, 2);
  }
};

TEST_F(SshPageUi, AChangedKeyOffersOnlyClose) {
  auto decision = ask_key(1);
  ASSERT_TRUE(frames_until([&] { return ui.has("ssh-host-key-window"); }));
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.has("hostkey-close"));
  EXPECT_FALSE(ui.has("hostkey-trust-once"));
  EXPECT_FALSE(ui.has("hostkey-remember"));
  EXPECT_TRUE(ui.record.has_text("The saved host key changed. This connection is blocked."));
  // The fingerprint is shown as it was received, behind a label, which is why both "SHA-256:" and
  // "SHA256:" appear.
  EXPECT_EQ(ui.item("hostkey-fingerprint").text, "SHA-256: SHA256:abcd");
  ui.click(*app, "hostkey-close");
  // Close gives the transport an explicit Reject; get() returns once the prompt call on the other
  // thread has received it.
  EXPECT_EQ(decision.get(), ssh::HostKeyDecision::Reject);
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-host-key-window"));
}

TEST_F(SshPageUi, EscapeAnswersCancelledAndTrustOnceAnswersZero) {
  auto first = ask_key(0);
  ASSERT_TRUE(frames_until([&] { return ui.has("ssh-host-key-window"); }));
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.has("hostkey-trust-once"));
  EXPECT_TRUE(ui.has("hostkey-remember"));
  EXPECT_EQ(ui.item("hostkey-cancel").fill, ui::colour::kCancelFill);
  ui.press_escape(*app);
  EXPECT_EQ(first.get(), ssh::HostKeyDecision::Reject);
  // The second question repeats the host, port and fingerprint of the first. The Escape key state
  // and the page's host key memo are cleared so that nothing from the first answer carries over
  // into it.
  ui::frame_keys() = {};
  app->ssh.host_key_memo.reset();
  auto second = ask_key(0);
  ASSERT_TRUE(frames_until([&] { return ui.has("hostkey-trust-once"); }));
  ui.frames(*app, 2);
  ui.click(*app, "hostkey-trust-once");
  EXPECT_EQ(second.get(), ssh::HostKeyDecision::TrustOnce);
}

TEST_F(SshPageUi, TheSudoFieldIsNeverRecordedAndIsEmptyAfterEitherButton) {
  auto bridge = app->ssh.prompt_tx;
  // Returns a new future at each call, since the test asks twice: once for Continue and once for
  // Cancel.
  auto ask = [bridge] {
    return std::async(std::launch::async, [bridge] {
      return ssh::ssh_prompt_secret(bridge, nullptr, {"127.0.0.1", "alice"},
                                    {std::chrono::milliseconds(3000), std::chrono::milliseconds(10)});
    });
  };
  auto answer = ask();
  ASSERT_TRUE(frames_until([&] { return ui.has("sudo-password"); }));
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.record.has_text("alice@127.0.0.1"));
  type("sudo-password", "Typed-Sudo-1");
  EXPECT_EQ(app->ssh.sudo_password, "Typed-Sudo-1");
  ui.click(*app, "sudo-password-eye");
  EXPECT_TRUE(app->ssh.show_sudo_password);
  // Checked while the eye button has the password shown in plain text, the case in which a
  // recording could most easily pick it up. The search is for a leading part of "Typed-Sudo-1", so
  // a partly recorded password fails as well.
  for (const auto& item : ui.record.items) EXPECT_EQ(item.text.find("Typed-Sudo"), std::string::npos);
  ui.click(*app, "sudo-continue");
  ui.frames(*app, 2);
  // The toolkit's own copy of the edited text is gone too.
  const ImGuiInputTextState& edit = ImGui::GetCurrentContext()->InputTextState;
  // TextA.Data is null while the buffer has never been allocated, and a std::string must not be
  // built from null. Passing the size makes the search cover the whole buffer, including bytes
  // after a terminating zero.
  const std::string kept(edit.TextA.Data ? edit.TextA.Data : "", static_cast<std::size_t>(edit.TextA.Size));
  EXPECT_EQ(kept.find("Typed-Sudo"), std::string::npos);
  auto got = answer.get();
  ASSERT_TRUE(got);
  // The caller gets the password although the page's own field is already empty.
  EXPECT_EQ(got->view(), "Typed-Sudo-1");
  EXPECT_TRUE(app->ssh.sudo_password.empty());
  EXPECT_FALSE(app->ssh.show_sudo_password);

  auto cancelled = ask();
  ASSERT_TRUE(frames_until([&] { return ui.has("sudo-password"); }));
  ui.frames(*app, 2);
  type("sudo-password", "other");
  ui.click(*app, "sudo-cancel");
  // Cancel yields an empty result, not the text typed so far, and that text is wiped from the page
  // as well.
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(app->ssh.sudo_password.empty());
}

TEST_F(SshPageUi, TheSlowUsbLineSaysUnknownModelWithoutALowerBound) {
  auto bridge = app->ssh.prompt_tx;
  auto answer = std::async(std::launch::async, [bridge] {
    // The model is left unset, which the line shows as "unknown model". The speed of 480000 kbps
    // appears as 480 Mbps.
    ssh::SlowSourceConfirmation r;
    r.host = "server";
    r.serial = "SER1";
    r.link_speed_kbps = 480000;
    r.active_transport = "uas";
    return ssh::ssh_prompt_confirm(bridge, nullptr, r,
                                   {std::chrono::milliseconds(3000), std::chrono::milliseconds(10)});
  });
  ASSERT_TRUE(frames_until([&] { return ui.has("slow-usb-yes"); }));
  ui.frames(*app, 2);
  // Without this flag the test would pass when no recorded text matched, because the checks inside
  // the loop would never run.
  bool found = false;
  for (const auto& text : ui.record.texts())
    if (text.starts_with("Remote source \u00b7 server \u00b7 USB \u00b7 480 Mbps")) {
      found = true;
      EXPECT_TRUE(text.ends_with("unknown model \u00b7 serial SER1")) << text;
      EXPECT_EQ(text.find("\u2265"), std::string::npos);
    }
  EXPECT_TRUE(found);
  ui.click(*app, "slow-usb-yes");
  EXPECT_TRUE(answer.get());
}

TEST_F(SshPageUi, TheStatusRowFollowsTheConnection) {
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("ssh-status").text, "Disconnected");
  EXPECT_EQ(ui.item("ssh-status").text_colour, (ui::Rgb{230, 82, 82}));
  EXPECT_EQ(ui.item("ssh-connect").text, "Connect");
  // With no host entered the button is disabled and the validation line gives the reason; once
  // host, user and password are typed, the line goes and the button can be clicked.
  EXPECT_FALSE(ui.item("ssh-connect").enabled);
  EXPECT_EQ(ui.item("ssh-validation").text, "Enter a host name or address.");
  type("ssh-host", "server.example");
  type("ssh-user", "alice");
  type("ssh-password", "Typed-Password-9");
  EXPECT_EQ(app->ssh.form.password, "Typed-Password-9");
  EXPECT_FALSE(ui.has("ssh-validation"));
  ssh_world.connect_disks = {ssh_page::test::remote_disk("/dev/sdb", true)};
  ASSERT_TRUE(ui.item("ssh-connect").enabled);
  ui.click(*app, "ssh-connect");
  // Waits for the session and also for the worker to be gone, so the checks below see a finished
  // connect.
  ASSERT_TRUE(frames_until([&] { return app->ssh.session.has_value() && !app->ssh.worker; }));
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("ssh-status").text, "Connected");
  EXPECT_EQ(ui.item("ssh-status").text_colour, (ui::Rgb{65, 190, 105}));
  // One button with one id serves both actions, so the second click on "ssh-connect" further down
  // disconnects.
  EXPECT_EQ(ui.item("ssh-connect").text, "Disconnect");
  EXPECT_FALSE(ui.item("ssh-host").enabled);
  EXPECT_TRUE(ui.item("remote-usb-source").text.starts_with("/dev/sdb \u00b7 Model"));
  for (const auto& item : ui.record.items) EXPECT_EQ(item.text.find("Typed-Password"), std::string::npos);
  ui.click(*app, "ssh-connect");
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("ssh-status").text, "Disconnected");
  EXPECT_TRUE(ui.record.has_text("Disconnected. Remote disks and speed results were cleared."));
  // A failed connect shows its line in light red with the error as hover text.
  ssh_world.connect_error = Error(ErrorKind::PermissionDenied, "SSH password authentication failed");
  // Connect waits until the source preview of the closed session has ended.
  ASSERT_TRUE(frames_until([&] { return ui.item("ssh-connect").enabled; }));
  ui.click(*app, "ssh-connect");
  ASSERT_TRUE(frames_until([&] { return ui.has("ssh-failure"); }));
  EXPECT_EQ(ui.item("ssh-failure").text, "Connection failed: SSH password authentication failed");
  EXPECT_EQ(ui.item("ssh-failure").hover, "SSH password authentication failed");
  EXPECT_EQ(ui.item("ssh-failure").text_colour, ui::colour::kErrorText);
}

TEST_F(SshPageUi, ANarrowWindowPutsTheSpeedPanelBelowTheForm) {
  ui.frames(*app, 3);
  EXPECT_TRUE(ui.item("ssh-connection-layout").selected);
  // Side by side, the speed button starts higher than the connect button. Stacked, it has to start
  // below the connect button's bottom edge, hence min.y against max.y after the resize.
  EXPECT_LT(ui.item("speed-test-start").min.y, ui.item("ssh-connect").min.y);
  ui.resize(560, 760);
  ui.frames(*app, 3);
  EXPECT_FALSE(ui.item("ssh-connection-layout").selected);
  EXPECT_GT(ui.item("speed-test-start").min.y, ui.item("ssh-connect").max.y);
}

TEST_F(SshPageUi, PromptWindowsAndCardsHaveSpanishTexts) {
  app->window.language = ui::Language::Spanish;
  auto decision = ask_key(0);
  ASSERT_TRUE(frames_until([&] { return ui.has("ssh-host-key-window"); }));
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("hostkey-trust-once").text, "Confiar una vez");
  EXPECT_EQ(ui.item("hostkey-remember").text, "Recordar");
  EXPECT_EQ(ui.item("ssh-host-key-window").text, "Identidad del servidor SSH");
  EXPECT_TRUE(ui.record.has_text("2  Disco de origen remoto"));
  EXPECT_TRUE(ui.record.has_text("Velocidad de red"));
  EXPECT_EQ(ui.item("ssh-connect").text, "Conectar");
  // The prompt is answered before the texts are collected, so its window is not part of the
  // comparison below.
  ui.click(*app, "hostkey-cancel");
  EXPECT_EQ(decision.get(), ssh::HostKeyDecision::Reject);
  // The English texts of the page do not appear in Spanish, but for the ones
  // the page keeps in English.
  const std::set<std::string> english_only = {"Morva Clone", "v2.9.1-ssh-retry5-test", "English", "Espa\u00f1ol",
                                              "\u00b7", "22", "5 s", "\u2014 MB/s", "\u2014 Mbps",
                                              "Measured 100 ms samples; graph is autoscaled.",
                                              // The image format names have one form.
                                              "Zstandard (.dd.zstd)"};
  // Draws the page in the given language and collects each distinct label and hover text. Event
  // rows are skipped, so the wording of logged messages does not count.
  auto texts = [&](ui::Language l) {
    app->window.language = l;
    ui.frames(*app, 2);
    std::set<std::string> out;
    for (const auto& item : ui.record.items) {
      if (item.kind == "event-row") continue;
      if (!item.text.empty()) out.insert(item.text);
      if (!item.hover.empty()) out.insert(item.hover);
    }
    return out;
  };
  // An error text from the transport is shown unchanged in both languages, so the loop below
  // exempts it by name.
  app->ssh.connection_error = "remote sudo authentication failed";
  const auto english = texts(ui::Language::English);
  const auto spanish = texts(ui::Language::Spanish);
  // A text found in both sets counts as untranslated. A new label that reads the same in both
  // languages therefore needs an entry in `english_only`, as "22" and "5 s" have.
  for (const auto& t : spanish) {
    const bool same = english_only.count(t) || t == "remote sudo authentication failed";
    EXPECT_TRUE(same || english.count(t) == 0u) << t;
  }
}

}  // namespace
}  // namespace morva::app
