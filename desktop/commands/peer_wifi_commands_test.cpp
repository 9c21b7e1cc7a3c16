// The peer Wi-Fi commands and the shell's peer Wi-Fi listeners, before any
// core exists, over the process's registry.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/peer_wifi_events.h"
#include "testing/command_probe.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/recording_app_handle.h"
#include "testing/run_awaitable.h"

namespace qv::desktop {
namespace {

// Each comparison yields 0 or 1, so the sum is the number of recorded events with that name.
std::size_t count(const testing::RecordingAppHandle& app, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [event, payload] : app.events()) n += event == name;
  return n;
}

// One long test because its steps build on each other: first no adapter, then an adapter with
// chosen flags, then consent with nobody waiting, then listeners, and last a real consent question
// answered through the command.
TEST(PeerWifiCommands, CapabilitiesConsentAndListenersWithoutACore) {
  auto app = std::make_shared<testing::RecordingAppHandle>();
  app->add_window("main");
  DesktopShell shell(app);
  // The registry belongs to the process, not to this shell, so whatever the test installs must be
  // taken out again at the end.
  auto& registry = platform::peer_wifi_registry();

  // With no adapter set the command still succeeds, with every flag false.
  const auto none = testing::call(shell, "peer_wifi_capabilities");
  EXPECT_EQ(none.json,
            R"({"can_host_ap":false,"can_join_ap":false,"join_needs_prompt":false,"host_keeps_sta":false,)"
            R"("join_keeps_sta":false,"awdl":false})");
  platform::PeerWifiCaps caps;
  caps.can_host_ap = true;
  caps.join_keeps_sta = true;
  // Set to show that the answer is a fixed selection: the expected text below has no member for
  // it.
  caps.link_local = true;  // not among the six
  auto adapter = std::make_shared<testing::MemoryWifiPlatform>(std::make_shared<testing::MemoryWifiMedium>(), caps,
                                                               "10.78.0.1", "10.78.0.2");
  // The next call sees the new adapter at once, so the command keeps no reading from the call
  // before.
  registry.set_adapter(adapter);
  EXPECT_EQ(testing::call(shell, "peer_wifi_capabilities").json,
            R"({"can_host_ap":true,"can_join_ap":false,"join_needs_prompt":false,"host_keeps_sta":false,)"
            R"("join_keeps_sta":true,"awdl":false})");

  // Thirty-two characters, shaped like a session id, for which no formation is waiting.
  const std::string session(32, '3');
  EXPECT_EQ(testing::call(shell, "respond_peer_wifi_consent", R"({"sessionId":")" + session + R"(","accept":true})").json,
            "false");
  // Leaving out `accept` fails the call, while the unknown session above succeeded with false.
  const auto missing = testing::call(shell, "respond_peer_wifi_consent", R"({"sessionId":")" + session + R"("})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            "\"invalid args `accept` for command `respond_peer_wifi_consent`: command respond_peer_wifi_consent "
            "missing required key accept\"");

  // Registered twice: each event reaches the front end once.
  install_peer_wifi_listeners(shell);
  // The second call must take the first one's place; if both stayed, the count below would be 2.
  install_peer_wifi_listeners(shell);
  platform::core_peer_wifi_adapter_sink()->on_adapter_grant_changed();
  EXPECT_EQ(count(*app, "onPeerWifiCapabilitiesChanged"), 1u);
  // Cleared so that the first log entry checked below comes from the consent question.
  app->clear();

  // A consent question surfaces the main window, then answers once.
  testing::WifiPair pair;
  auto ctx = pair.context_a();
  // Starts from a default environment and then sets only the clock, which is the pair's own.
  ctx.env = peer_wifi::PeerWifiEnv{};
  ctx.env.clock = &pair.clock;
  boost::asio::io_context io;
  std::optional<bool> granted;
  testing::spawn_awaitable(io, peer_wifi::peer_wifi_consent(ctx, peer_wifi::PeerWifiRole::Host), granted);
  // Runs what is ready without blocking: the coroutine gets as far as asking its question and then
  // waits for the answer, leaving `granted` empty.
  io.poll();
  ASSERT_EQ(count(*app, "onPeerWifiConsentRequest"), 1u);
  const auto events = app->events();
  EXPECT_EQ(events.back().second,
            R"({"session_id":")" + ctx.session_text() + R"(","peer_device_id":")" + ctx.peer_device_id + R"("})");
  // Being the first entry since the clear, this shows the window is brought back before anything
  // else is logged.
  EXPECT_EQ(app->log().front().what, "unminimize main");
  const std::string answer = R"({"sessionId":")" + ctx.session_text() + R"(","accept":true})";
  EXPECT_EQ(testing::call(shell, "respond_peer_wifi_consent", answer).json, "true");
  // The first answer used up the question, so the same call now finds nobody waiting.
  EXPECT_EQ(testing::call(shell, "respond_peer_wifi_consent", answer).json, "false");
  // An io_context that ran out of work stays stopped until it is restarted, and poll would then
  // run nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(granted, true);
  // Undoes the process-wide setup, so later tests do not meet this shell's listeners or this
  // adapter.
  registry.install_listeners(nullptr, nullptr, nullptr);
  registry.set_adapter(nullptr);
}

// The three members are present in each state, with null for what does not apply: an address only
// when up, a reason only when down.
TEST(PeerWifiEvents, LinkStatePayloads) {
  EXPECT_EQ(peer_wifi_link_state_payload(platform::adapter_link_forming()),
            R"({"state":"forming","local_ip":null,"reason":null})");
  EXPECT_EQ(peer_wifi_link_state_payload(platform::adapter_link_up("10.78.0.2")),
            R"({"state":"up","local_ip":"10.78.0.2","reason":null})");
  EXPECT_EQ(peer_wifi_link_state_payload(platform::adapter_link_down("torn down")),
            R"({"state":"down","local_ip":null,"reason":"torn down"})");
}

}  // namespace
}  // namespace qv::desktop
