/*
 * Gives each provider a function that reads this object's state when it is called, so later
 * changes by a test show up in the next read. The functions capture `this`, so the TestCore must
 * stay alive and in place while they can be called.
 */
#include "testing/introspect_test_core.h"

namespace qv::introspect::test {

void TestCore::register_providers() {
  providers.pair_state.set([this](std::uint64_t now) {
    PairStateRead r = pair_state.with([](const PairStateRead& p) { return p; });
    // Replaces the stored count with one taken at `now`: three notices across two peers, one of
    // them no longer live, give 2.
    r.pending_signals = pair_state.with([&](const PairStateRead& p) {
      std::uint64_t n = 0;
      for (const auto& peer : p.outbox) {
        for (const auto& e : peer.notices) n += outbox_notice_live(e, now, p.outbox_entry_lifetime_ms);
      }
      return n;
    });
    return r;
  });
  providers.nearby_pairing.set([this] { return nearby_pairing.with([](const NearbyPairingRead& p) { return p; }); });
  providers.control_seal.set([this] {
    ControlSealRead r;
    seal_salts.with([&](const auto& m) {
      for (const auto& [peer, salt] : m) r.seal_salts.push_back({peer, salt});
    });
    seal_sessions.with([&](const auto& m) {
      for (const auto& [peer, list] : m) {
        for (const auto& s : list) {
          r.peer_sessions.push_back({peer, s->salt, s->counters.try_with([](const SealSessionCounters& c) { return c; })});
        }
      }
    });
    return r;
  });
  providers.control_ladder.set([this] { return control_ladder.with([](const ControlLadderRead& c) { return c; }); });
  providers.ble_wire.set([this] { return ble_wire.with([](const BleWireRead& b) { return b; }); });
  providers.nearby_session.set([this] { return nearby_session.with([](const NearbySessionRead& n) { return n; }); });
  providers.clipboard.set([this] {
    return ClipboardRead{applied_clips.load(), clip_state.with([](const ClipState& c) { return c.enabled; })};
  });
  providers.app_update.set([this] {
    const auto read = app_update_policy.try_with([](const AppUpdatePolicy& p) {
      return AppUpdateRead{false, p.kind, p.min_build, p.build, p.last_fetch_ms};
    });
    // When try_with yields nothing, the reply is marked busy and its other fields keep their
    // defaults.
    return read ? *read : AppUpdateRead{.busy = true};
  });
  providers.ble_caps.set([this] { return BleRadioCapsRead{ble_caps.with([](const auto& c) { return c; })}; });
}

}  // namespace qv::introspect::test
