// The pairing, visibility and quick-share events: each listener operation
// and the exact event and payload it emits.
#include "desktop/events/nearby_events.h"

#include <functional>

#include <gtest/gtest.h>

#include "desktop/events/device_list_events.h"
#include "desktop/events/pairing_events.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace nearby_events_test_detail {

using namespace pairing;
using App = std::shared_ptr<AppHandle>;

// Runs pairing, visibility and quick-share listeners through one table, so a new event needs only
// a new row. Payloads are compared as exact text: key order, spacing and number format are all
// pinned, not just the parsed content.
TEST(NearbyEvents, EachOperationEmitsItsPayload) {
  // Has the length of a device id in lowercase hex, 64 characters. The rows splice it into their
  // expected JSON, so an id that was shortened or changed on the way would fail the comparison.
  const std::string dev(64, 'd');
  struct Emitted {
    const char* what;
    // Receives the handle at run time, which lets the loop give every row its own recorder. The
    // listener built inside is a temporary, so the event must have been recorded by the time the
    // call returns.
    std::function<void(const App&)> emit;
    // Spelled out as literal text in the rows rather than taken from the event constants, so a
    // changed constant makes the test fail.
    const char* event;
    std::string payload;
  };
  // The rows also cover edge values: a SAS without words must still give "sas":[], and the expiry
  // 1700000060000 does not fit in 32 bits, so it shows that the number is written in full and
  // without quotes.
  const std::vector<Emitted> table = {
      {"pairing sas", [&](const App& a) { ShellPairingListener(a).on_sas_ready("p1", dev, {"apple", "river", "stone", "cloud"}); },
       "onPairingSasReady", R"({"pairing_id":"p1","device_id":")" + dev + R"(","sas":["apple","river","stone","cloud"]})"},
      {"pairing sas, no words", [&](const App& a) { ShellPairingListener(a).on_sas_ready("p1", dev, {}); },
       "onPairingSasReady", R"({"pairing_id":"p1","device_id":")" + dev + R"(","sas":[]})"},
      {"pairing verified", [&](const App& a) { ShellPairingListener(a).on_verified("p1", dev); }, "onPairingVerified",
       R"({"pairing_id":"p1","device_id":")" + dev + R"("})"},
      {"pairing waiting", [&](const App& a) { ShellPairingListener(a).on_waiting("p1", dev); }, "onPairingWaiting",
       R"({"pairing_id":"p1","device_id":")" + dev + R"("})"},
      {"pairing failed carries an error record",
       [&](const App& a) {
         // The pairing error passes through two conversions before it is written. The kind
         // Transport must come out as code "Transport" with errorCode "E-2001", and the message
         // "link dropped" must survive unchanged.
         ShellPairingListener(a).on_failed("p1", PairingError{PairingErrorKind::Transport, "link dropped"});
       },
       "onPairingFailed", R"({"pairing_id":"p1","reason":{"code":"Transport","message":"link dropped","errorCode":"E-2001"}})"},
      {"pairing state", [&](const App& a) { ShellPairingListener(a).on_state_changed(dev, "pair-lost"); },
       "onPairingStateChanged", R"({"device_id":")" + dev + R"(","state":"pair-lost"})"},
      {"visibility is a boolean", [](const App& a) { ShellVisibilityListener(a).on_visibility_changed(true); },
       "onNearbyVisibilityChanged", R"({"visible":true})"},
      {"armed: the card's camelCase keys",
       [](const App& a) { ShellQuickShareListener(a).on_armed({"qv://q/AB12", "123456", 1'700'000'060'000}); },
       "onQuickShareArmed", R"({"payload":"qv://q/AB12","numericCode":"123456","expiresAtMs":1700000060000})"},
      {"disarmed", [](const App& a) { ShellQuickShareListener(a).on_disarmed(QuickShareDisarmReason::RadioLost); },
       "onQuickShareDisarmed", R"({"reason":"radio-lost"})"},
      {"lane 0 down", [](const App& a) { ShellQuickShareListener(a).on_lane_down(QuickShareLane::Lan); },
       "onQuickShareLaneDown", R"({"lane":"lan"})"},
      {"lane 1 down", [](const App& a) { ShellQuickShareListener(a).on_lane_down(QuickShareLane::Ble); },
       "onQuickShareLaneDown", R"({"lane":"ble"})"},
      {"established", [&](const App& a) { ShellQuickShareListener(a).on_established(dev); },
       "onQuickShareEstablished", R"({"peer_device_id":")" + dev + R"("})"},
      {"quick sas", [](const App& a) { ShellQuickShareListener(a).on_sas_ready({"one", "two"}); },
       "onQuickShareSasReady", R"({"sas":["one","two"]})"},
      {"quick failed: the text under reason, the record under error",
       [](const App& a) {
         // The reason and the error are independent inputs: "sas-mismatch" comes from the
         // enumerator, while the record under "error" comes from the QvError. Its Transport kind
         // gives the same "E-2001" as in the pairing row.
         ShellQuickShareListener(a).on_failed("w1", QuickShareFailure::SasMismatch,
                                              QvError(ErrorKind::Transport, "words differ"));
       },
       "onQuickShareFailed",
       R"({"window_id":"w1","reason":"sas-mismatch","error":{"code":"Transport","message":"words differ","errorCode":"E-2001"}})"},
      {"done", [&](const App& a) { ShellQuickShareListener(a).on_done(dev, 3); }, "onQuickShareDone",
       R"({"peer_device_id":")" + dev + R"(","file_count":3})"},
      {"session ended",
       [&](const App& a) { ShellQuickShareListener(a).on_session_ended(dev, "Ann", QuickShareEndReason::PeerEnd); },
       "onQuickShareSessionEnded", R"({"peer_device_id":")" + dev + R"(","peer_name":"Ann","reason":"peer-end"})"},
  };
  for (const auto& e : table) {
    // Adds the row's label to a failure message, since all rows share the same assertions below.
    SCOPED_TRACE(e.what);
    // A fresh recorder for each row keeps earlier events out of the count.
    auto app = std::make_shared<qv::testing::RecordingAppHandle>();
    e.emit(app);
    const auto events = app->events();
    // Has to be an ASSERT: with no recorded event the indexing below would be out of range. It
    // also rejects a listener that emits twice. A failure here ends the whole test, so later rows
    // do not run, whereas a failed EXPECT lets the loop go on.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, e.event);
    EXPECT_EQ(events[0].second, e.payload);
  }
}

// Pins both the text and the numeric position of the enumerators, because the values are made by
// casting 0, 1, 2 and so on. Reordering an enum fails here even if every text is still right. The
// counts are written by hand, so a new enumerator needs a larger count and one more expected text.
TEST(NearbyEvents, EveryEnumeratedText) {
  using Texts = std::vector<std::string_view>;
  // Collects text(0) to text(count - 1) in order; with count 4 the last call is text(3), which is
  // "radio-lost" for the disarm reasons. The results are kept as views, so the text functions must
  // return text that outlives the call.
  auto all = [](auto count, auto text) {
    Texts out;
    for (int i = 0; i < count; ++i) out.push_back(text(i));
    return out;
  };
  EXPECT_EQ(all(4, [](int i) { return quick_share_text(static_cast<QuickShareDisarmReason>(i)); }),
            (Texts{"cancelled", "expired", "consumed", "radio-lost"}));
  EXPECT_EQ(all(7, [](int i) { return quick_share_text(static_cast<QuickShareFailure>(i)); }),
            (Texts{"sas-mismatch", "locked-out", "declined", "timed-out", "handshake-failed", "link-lost", "unknown"}));
  EXPECT_EQ(all(3, [](int i) { return quick_share_text(static_cast<QuickShareEndReason>(i)); }),
            (Texts{"idle", "local-end", "peer-end"}));
  EXPECT_EQ(all(3, [](int i) { return pairing_state_text(static_cast<PairingState>(i)); }),
            (Texts{"paired", "unpaired", "pair-lost"}));
  EXPECT_EQ(all(2, [](int i) { return quick_share_text(static_cast<QuickShareLane>(i)); }), (Texts{"lan", "ble"}));
}

}  // namespace nearby_events_test_detail
}  // namespace qv::desktop
