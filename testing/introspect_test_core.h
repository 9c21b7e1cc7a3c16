// A core-shaped stand-in for tests and benchmarks: it keeps each piece of
// state the snapshot shows the way its owner will (behind that owner's named
// lock, tried where the owner's lock is only tried) and registers the section
// providers over it, as the subsystems will once they exist.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
  void register_providers();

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
