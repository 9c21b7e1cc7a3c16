// The unified device registry: the one list of other devices the core knows
// now, whatever carrier revealed them, with per row the carriers that see the
// device (its legs), kept fresh by a staleness sweep and reported to the
// shell's `UnifiedListener`.
//
// One per core session. Thread-safe: every operation takes "unified devices
// lock" for its whole read-modify-write (the staleness sweep first), releases
// it, and only then hands its events, in order, to the listener ("unified
// listener lock" is held only to copy the listener). A listener may call back
// into the registry. Nothing here fails: unknown keys do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/services/discovery/ble_sighting.h"
#include "core/services/discovery/nearby_device.h"
#include "core/services/discovery/registry_ports.h"
#include "core/services/discovery/unified_device_row.h"

namespace qv::discovery {

struct RegistryState;

inline constexpr std::size_t kUnifiedRowCap = 100;
inline constexpr std::uint64_t kUnifiedSweepPeriodMs = 5'000;
inline constexpr std::uint64_t kWirePinRefreshMs = 30'000;

class UnifiedRegistry {
 public:
  // `ports` and `clock` must outlive the registry.
  UnifiedRegistry(RegistryPorts& ports, const Clock& clock);
  ~UnifiedRegistry();
  UnifiedRegistry(const UnifiedRegistry&) = delete;
  UnifiedRegistry& operator=(const UnifiedRegistry&) = delete;

  void set_listener(std::shared_ptr<UnifiedListener> listener);

  // Copies of every row in table order; rows of revoked devices come back as
  // strangers, not same-account (the stored rows stay).
  std::vector<UnifiedDeviceRow> snapshot();
  // A device heard on the LAN.
  void upsert_lan_advert(const NearbyDevice& device);
  // A BLE beacon heard by the radio (ble_sighting.h): folded into the row of
  // the device its token resolves to, or into a "ble:" row of its own for an
  // unresolved identity beacon (an unresolved rotating one makes no row), and
  // then the reconnect machinery is nudged towards a trusted device.
  void unified_ble_sighting(const BleSighting& sighting);
  // A device that has just been paired.
  void upsert_paired(std::string_view device_id);
  // The device was heard again (any advert of it, or a change of its pairing
  // record): the sends parked for it are resumed.
  void note_sighted(std::string_view device_id) { ports_.resume_parked_sessions(device_id); }
  // The device's LAN presence ended (the scan lost it).
  void lan_lost(std::string_view device_id);
  // The account's roster changed: the row of each (device id, name) becomes
  // same-account and takes the roster name at the roster's label tier; the
  // rows that changed are reported as updates. Devices without a row are
  // skipped.
  void relabel_roster(const std::vector<std::pair<std::string, std::string>>& devices);
  // The BLE control wire to the device closed.
  void control_wire_down(std::string_view device_id);
  // A dial reached the device but it did not prove itself: its row shows the
  // link failed, with `reason`.
  void dial_blocked(std::string_view device_id, std::string reason);
  // The server leg of `device_id`'s row (when it has one) goes on or off as
  // the signalling server reports that device ("relay presence").
  void set_relay_presence(std::string_view device_id, bool online);
  // This device's signalling registration is gone: every row whose server leg
  // is on turns it off ("registration dropped").
  void relay_registration_dropped();
  // After a verified unpair, an account reset or a local wipe.
  void unpair(std::string_view device_id);
  // Visibility went off: strangers seen only nearby go, trusted rows lose
  // their LAN and beacon legs; rows with a live control wire or a running
  // accepted transfer stay untouched.
  void clear_for_visibility_off();
  // One pass of the periodic sweep task: sweeps, logs every reaped row, notifies.
  void periodic_sweep();
  // One pass of the wire-pin refresher (no events).
  void refresh_wire_pins();
  // Recomputes the row's peer radio hint: a copy of the row when the stored
  // hint changed (for an updated-row event the caller sends), else none; a
  // missing row gives none.
  std::optional<UnifiedDeviceRow> refresh_peer_flag(std::string_view key);
  // Every row's hint recomputed; the changed rows go to the listener as
  // updates, in key order.
  void refresh_peer_flags();
  // This device's id, for the direct Wi-Fi hint.
  void set_own_device_id(std::string device_id);

  // The state behind the lock and the delivery of a batch, for the writers
  // of this folder (unified_registry_internal.h) and their tests.
  RegistryPorts& ports() { return ports_; }
  const Clock& clock() const { return clock_; }
  NamedMutex<std::unique_ptr<RegistryState>>& locked_state() { return state_; }
  void notify(const std::vector<UnifiedEvent>& events);

 private:
  RegistryPorts& ports_;
  const Clock& clock_;
  NamedMutex<std::unique_ptr<RegistryState>> state_;
  NamedMutex<std::shared_ptr<UnifiedListener>> listener_{"unified listener lock"};
  UnresolvedBeaconLog unresolved_log_;
};

}  // namespace qv::discovery
