// What the unified device registry asks of the subsystems around it: pairing
// records and the peer address table, the account roster, the LAN address
// book, revocations, the BLE link and the direct Wi-Fi election. Each call has
// a default that answers "none", which stands until its owner exists; the core
// session overrides what it has, tests override what they exercise.
//
// Called with the registry lock held except where noted, so implementations
// must not call back into the registry and must not block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::discovery {

// What a pairing record gives the registry.
struct PairingRecordView {
  std::string name;         // may be empty
  std::string device_type;  // may be empty
  std::string ble_token;    // 16 lowercase hex of the record's BLE visibility key
};

// A device's last link-state advert, as the registry keeps it.
struct LinkStateValues {
  bool wifi_on = false;
  bool on_lan = false;
  bool caps_present = false;  // direct Wi-Fi capabilities came with it
};

// The devices a BLE beacon's token may belong to, as the registry resolves it.
struct BlePairingIdentity {
  std::array<std::uint8_t, 32> identity{};  // the record's device public key
  std::string name;                         // may be empty
  std::string device_type;                  // may be empty
};
struct BleRosterDevice {
  std::array<std::uint8_t, 32> device_key{};  // from a certificate that decodes
  std::string name;                           // the certificate's name
  std::string device_type;
};
struct BleFriendDevice {
  std::string device_id;
  std::array<std::uint8_t, 32> beacon_key{};  // the key its beacon token derives from
};

class RegistryPorts {
 public:
  virtual ~RegistryPorts() = default;
  // Called before the registry lock is taken.
  virtual std::optional<PairingRecordView> lookup_pairing_record(std::string_view /*device_id*/) {
    return std::nullopt;
  }
  // Whether the device is a sibling of this device's account (the roster).
  // Called before the registry lock is taken.
  virtual bool is_account_sibling(std::string_view /*device_id*/) { return false; }
  // The pairing subsystem's address:port for the device. Before the lock.
  virtual std::optional<std::string> pairing_peer_addr(std::string_view /*device_id*/) { return std::nullopt; }
  // Records a LAN address in the address book; after the lock is released.
  virtual void record_lan_address(std::string_view /*device_id*/, std::string_view /*addr*/,
                                  std::uint64_t /*unix_ms*/) {}
  // A paired device's advert was heard from `control_addr` (its source IP
  // with its control port): where a running send to it looks for its LAN
  // again. After the lock is released.
  virtual void note_paired_peer_lan(std::string_view /*device_id*/, std::string_view /*control_addr*/) {}
  // Whether the device is in this account's revoked set. After the lock.
  virtual bool is_revoked(std::string_view /*device_id*/) { return false; }
  // Whether the direct Wi-Fi election between the two devices needs a
  // candidate list or finds no agreement ("no-direct-link").
  virtual bool election_needs_candidates(std::string_view /*own_id*/, std::string_view /*peer_id*/) {
    return false;
  }
  // 3 while an accepted transfer with the device runs.
  virtual std::uint8_t peer_transfer_state(std::string_view /*device_id*/) { return 1; }
  // Whether a BLE link to the device is live. Called with the lock released.
  virtual bool has_ble_handle_link(std::string_view /*device_id*/) { return false; }
  // The suspended bit of the BLE visibility flags. Before the lock.
  virtual bool nearby_discovery_suspended() { return false; }

  // --- BLE sightings: what a beacon's token is resolved against, and the
  // reconnect machinery's entries the sighting nudges. All are called with
  // the registry lock released. ---
  virtual std::vector<BlePairingIdentity> ble_pairing_identities() { return {}; }
  virtual std::vector<BleRosterDevice> ble_roster_devices() { return {}; }
  virtual std::vector<BleFriendDevice> ble_friend_devices() { return {}; }
  // The name the device list shows for a sibling (the roster's name as given).
  virtual std::optional<std::string> device_display_name(std::string_view /*device_id*/,
                                                         std::string_view roster_name) {
    return std::string(roster_name);
  }
  // The unpair guard: the device was unpaired on this device.
  virtual bool is_unpaired_peer(std::string_view /*device_id*/) { return false; }
  virtual bool may_dial_peer(std::string_view /*device_id*/) { return false; }
  virtual void reconnect_peer_upsert(std::string_view /*device_id*/, std::string_view /*addr*/) {}
  virtual void reconnect_dialed_note(std::string_view /*device_id*/, std::string_view /*addr*/) {}
  virtual void arm_auto_reconnect(std::string_view /*device_id*/) {}
  virtual void resume_parked_sessions(std::string_view /*device_id*/) {}
};

}  // namespace qv::discovery
