// register_peer_phase_listener's replay, retry_connect's dial rule and
// unpair_device's answers (its unpair runs in the session's pair-state tests).
#include "desktop/commands/device_radio_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/transports/ble/ble_link.h"
#include "desktop/commands/desktop_shell.h"
#include "testing/ble_cores.h"
#include "testing/command_probe.h"
#include "testing/eventually.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_device_radio_commands_test {

using Json = nlohmann::json;

// Gives a test its own shell over a recording app handle. The folder is declared before the shell,
// so it is removed only after the shell has been destroyed.
struct PhaseShell {
  qv::testing::TempDir home;
  std::shared_ptr<qv::testing::RecordingAppHandle> app = std::make_shared<qv::testing::RecordingAppHandle>();
  std::unique_ptr<DesktopShell> shell;

  PhaseShell() {
    ShellOptions options;
    // Only the first field, QV_DATA_HOME, is set, so the data folder falls under the temporary
    // directory and the XDG_DATA_HOME and HOME of the machine play no part.
    options.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
    shell = std::make_unique<DesktopShell>(app, std::move(options));
  }
  qv::testing::CommandAnswer call(const std::string& name, const std::string& args = "") {
    return qv::testing::call(*shell, name, args);
  }
  // Keeps the peer-phase events in the order the app handle recorded them. It reads the record
  // afresh on every call, so a polling caller sees events that came in since.
  std::vector<Json> phases() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app->events()) {
      if (name == "onPeerTransferPhase") out.push_back(Json::parse(payload));
    }
    return out;
  }
};

// "{code}: {message}" of a refused call, or the answer itself.
std::string message_of(const qv::testing::CommandAnswer& a) {
  // Parsing without exceptions turns malformed text into a value that is no object, so it comes
  // back unchanged, as does a refusal that is a bare JSON string.
  auto j = Json::parse(a.json, nullptr, false);
  if (a.ok || !j.is_object()) return a.json;
  return j.value("code", "") + ": " + j.value("message", "");
}

TEST(PeerPhaseListener, ReplaysOnePhasePerPeerInKeyOrderBeforeAnyLaterChange) {
  PhaseShell s;
  // Registration needs a core to replay from, so it is refused until new_core has run.
  EXPECT_EQ(message_of(s.call("register_peer_phase_listener")), "Internal: core not initialised (call new_core first)");
  ASSERT_EQ(s.call("new_core").json, "null");
  auto core = s.shell->state().session.with([](const auto& c) { return c; });
  // The core's own table: the one every send and consent card of the core writes.
  auto table = sessions::session_services(*core)->peer_transfer();
  ASSERT_TRUE(table);
  // Two rows of one peer count once, with the stronger phase.
  auto b = table->arm("peer-b", sm::PeerTransferRole::Sender, sm::PeerTransferState::AwaitingConsent, "s1");
  // peer-b was armed first, so a replay in order of arming instead of key order would fail the
  // checks below.
  auto a1 = table->arm("peer-a", sm::PeerTransferRole::Sender, sm::PeerTransferState::AwaitingConsent, "s2");
  // peer-a now has an awaiting-consent row as sender and an active row as receiver; the replay
  // must report it once, as active.
  auto a2 = table->arm("peer-a", sm::PeerTransferRole::Receiver, sm::PeerTransferState::Active, "s3");

  ASSERT_EQ(s.call("register_peer_phase_listener").json, "null");
  // This change comes after the replay has been queued, so it must arrive third, behind peer-a and
  // peer-b.
  table->set("peer-c", sm::PeerTransferRole::Sender, "s4");
  // The events are delivered by the queue's reader thread, so the test polls. Waiting for at least
  // three and then asserting exactly three makes a surplus event a clear failure.
  ASSERT_TRUE(qv::testing::eventually([&] { return s.phases().size() >= 3; }));
  const auto got = s.phases();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["peer_device_id"], "peer-a");
  EXPECT_EQ(got[0]["phase"], "active");
  EXPECT_EQ(got[1]["peer_device_id"], "peer-b");
  EXPECT_EQ(got[1]["phase"], "awaiting-consent");
  EXPECT_EQ(got[2]["peer_device_id"], "peer-c");
  // Generations must rise strictly along the delivery order, across the step from replayed phases
  // to a live change too.
  EXPECT_LT(got[0]["generation"].get<std::uint64_t>(), got[1]["generation"].get<std::uint64_t>());
  EXPECT_LT(got[1]["generation"].get<std::uint64_t>(), got[2]["generation"].get<std::uint64_t>());

  // A second registration replays again, and only its queue delivers from then on.
  s.app->clear();
  // Registering again replaces the sender in the slot, which ends the first reader.
  ASSERT_EQ(s.call("register_peer_phase_listener").json, "null");
  table->clear("peer-c", sm::PeerTransferRole::Sender, "s4");
  ASSERT_TRUE(qv::testing::eventually([&] { return s.phases().size() >= 4; }));
  // Three replayed phases and one change make four; if the first queue were still delivering, the
  // change would be counted twice.
  EXPECT_EQ(s.phases().size(), 4u) << "peer-a, peer-b, peer-c replayed, then peer-c's change once";
  // The slot belongs to no single core, so it is emptied here to end the reader and leave no
  // listener to later tests.
  sm::set_peer_phase_listener(nullptr);
}

TEST(RetryConnect, OnlyADeviceTheLinkMayDialIsResetAndArmed) {
  PhaseShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  // This machine builds no radio: without a BLE link no device may be dialed.
  EXPECT_EQ(message_of(s.call("retry_connect", R"({"deviceKey":"dev-1"})")),
            "InvalidArgument: retry_connect: 'dev-1' is not a device we may dial");

  qv::testing::BleCores cores;
  // The shell's core has no link, so the rest of the test calls retry_connect_body directly on a
  // link from the test cores.
  auto& a = cores.add("A-radio");
  const QvError refused(ErrorKind::InvalidArgument, "retry_connect: 'stranger' is not a device we may dial");
  EXPECT_EQ(retry_connect_body(a.link, "stranger").error(), refused);
  // A device that was paired once and then unpaired is refused just like a stranger: what counts
  // is the present tier.
  a.trust->set_tier("gone", wires::PeerTier::Paired);
  a.trust->unpair("gone");
  EXPECT_FALSE(retry_connect_body(a.link, "gone"));

  a.trust->set_tier("friend-dev", wires::PeerTier::Paired);
  a.link->reconnect_peer_upsert("friend-dev", "B-radio");
  // Read before the call, so that the comparison below shows the call itself moved the version on.
  const auto wake_before = a.link->reconnect_wake_version();
  ASSERT_TRUE(retry_connect_body(a.link, "friend-dev"));
  EXPECT_GT(a.link->reconnect_wake_version(), wake_before);
  auto peer = a.link->reconnect_peer("friend-dev");
  ASSERT_TRUE(peer);
  // The reset half of the call: no hold is left on the peer's reconnect.
  EXPECT_FALSE(peer->hold_until);
  EXPECT_TRUE(peer->burst_running) << "the reconnect was armed";
}

TEST(UnpairDevice, NeedsTheCoreAndThenAnswersNullEvenForADeviceNeverPaired) {
  PhaseShell s;
  EXPECT_EQ(message_of(s.call("unpair_device", R"({"deviceId":"dev-1"})")),
            "Internal: core not initialised (call new_core first)");
  ASSERT_EQ(s.call("new_core").json, "null");
  // With a core present, the missing deviceId is what gets the call refused.
  EXPECT_FALSE(s.call("unpair_device", "{}").ok);
  // The command answers null without looking at any outcome of the unpair, so an unknown device
  // gets the same answer as a paired one.
  EXPECT_EQ(s.call("unpair_device", R"({"deviceId":"dev-1"})").json, "null");
}

}  // namespace detail_device_radio_commands_test
}  // namespace qv::desktop
