// A core-shaped stand-in for tests and benchmarks: it keeps each piece of
// state the snapshot shows the way its owner will (behind that owner's named
// lock, tried where the owner's lock is only tried) and registers the section
// providers over it, as the subsystems will once they exist.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/session/introspect/introspect_core_view.h"
#include "core/session/introspect/introspect_providers.h"
#include "testing/manual_clock.h"

namespace qv::introspect::test {

class TestCore final : public IntrospectCoreView {
 public:
  struct AppUpdatePolicy {
    UpdateVerdict kind = UpdateVerdict::None;
    std::uint32_t min_build = 0;
    std::optional<BuildRecord> build;
    std::optional<std::uint64_t> last_fetch_ms;
  };
  struct SealSession {
    explicit SealSession(crypto::Bytes s, SealSessionCounters c = {}) : salt(std::move(s)), counters("seal session", c) {}
    crypto::Bytes salt;
    NamedMutex<SealSessionCounters> counters;  // the session's own lock: the snapshot only tries it
  };
  struct ClipState {
    bool enabled = false;
  };

  std::optional<std::string> current_device_id() const override {
    return identity.with([](const std::optional<std::string>& id) { return id; });
  }
  BootSealSalt boot_seal_salt() const override { return boot_salt; }
  const sm::PeerTransferTable& peer_transfer_table() const override { return peer_transfer; }
  const IntrospectProviders& introspect_providers() const override { return providers; }

  // Registers one provider per section over the state below.
  void register_providers() {
    providers.pair_state.set([this](std::uint64_t now) {
      PairStateRead r = pair_state.with([](const PairStateRead& p) { return p; });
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
      return read ? *read : AppUpdateRead{.busy = true};
    });
    providers.ble_caps.set([this] { return BleRadioCapsRead{ble_caps.with([](const auto& c) { return c; })}; });
  }

  NamedMutex<std::optional<std::string>> identity{"identity state lock"};
  BootSealSalt boot_salt{};
  qv::testing::ManualClock clock;
  sm::PeerTransferTable peer_transfer{clock};
  IntrospectProviders providers;

  NamedMutex<PairStateRead> pair_state{"outbox lock"};
  NamedMutex<NearbyPairingRead> nearby_pairing{"pairing records lock"};
  NamedMutex<std::map<std::string, crypto::Bytes>> seal_salts{"control_seal_salts lock"};
  NamedMutex<std::map<std::string, std::vector<std::shared_ptr<SealSession>>>> seal_sessions{
      "control_seal_sessions lock"};
  NamedMutex<ControlLadderRead> control_ladder{"ble_authenticated_conns lock"};
  NamedMutex<BleWireRead> ble_wire{"ble conns lock"};
  NamedMutex<NearbySessionRead> nearby_session{"send_sessions lock"};
  NamedMutex<ClipState> clip_state{"clip state lock"};
  std::atomic<std::uint64_t> applied_clips{0};
  NamedMutex<AppUpdatePolicy> app_update_policy{"app update policy lock"};
  NamedMutex<std::optional<std::array<bool, 4>>> ble_caps{"ble_caps lock"};
};

}  // namespace qv::introspect::test
