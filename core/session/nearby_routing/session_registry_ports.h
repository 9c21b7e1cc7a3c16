// The core session's answers to the unified device registry and to the peer
// tier: the account roster says which devices are this account's siblings.
// The pairing records say which devices are paired; the contact store does
// not exist yet, so it answers none.
// The roster's certificates also resolve the BLE beacons of siblings, and a
// trusted device's sighting nudges the reconnect of the session's BLE link.
#pragma once

#include <functional>
#include <memory>

#include "core/services/discovery/registry_ports.h"
#include "core/wires/control/peer_tier.h"

namespace qv::identity {
class RosterStore;
}
namespace qv::ble {
class BleLink;
}

namespace qv::nearby {

class SessionRegistryPorts final : public discovery::RegistryPorts, public wires::PeerTierSources {
 public:
  // The roster of this device's account, or null while there is none.
  using RosterSource = std::function<std::shared_ptr<const identity::RosterStore>()>;
  // Whether the server lists the device as revoked; empty: none is.
  using RevokedSource = std::function<bool(std::string_view device_id)>;
  // The pairing records, once the session's pairing is made; empty: none.
  struct PairingSource {
    std::function<std::optional<discovery::PairingRecordView>(std::string_view device_id)> record;
    std::function<std::vector<discovery::BlePairingIdentity>()> identities;
  };
  // Records a device's LAN address in the address book; empty: nothing kept.
  using LanBookSink = std::function<void(std::string_view device_id, std::string_view addr, std::uint64_t unix_ms)>;
  // The session's BLE link as it is at each call, or null; empty: none.
  using BleLinkSource = std::function<std::shared_ptr<ble::BleLink>()>;
  // Notes where a paired device's advert came from; empty: nothing kept.
  using PairedLanSink = std::function<void(std::string_view device_id, std::string_view control_addr)>;
  // Resumes the sends parked for a device seen again; empty: none resumed.
  using ResumeSink = std::function<void(std::string_view device_id)>;
  explicit SessionRegistryPorts(RosterSource roster, RevokedSource revoked = {}, PairingSource pairing = {},
                                LanBookSink lan_book = {}, BleLinkSource ble_link = {}, PairedLanSink paired_lan = {},
                                ResumeSink resume = {})
      : roster_(std::move(roster)), revoked_(std::move(revoked)), pairing_(std::move(pairing)), lan_book_(std::move(lan_book)),
        ble_link_(std::move(ble_link)), paired_lan_(std::move(paired_lan)), resume_(std::move(resume)) {}

  // The device is on the roster, is not this device and is not revoked.
  bool is_account_sibling(std::string_view device_id) override;
  bool is_revoked(std::string_view device_id) override { return revoked_ && revoked_(device_id); }
  void record_lan_address(std::string_view device_id, std::string_view addr, std::uint64_t unix_ms) override {
    if (lan_book_) lan_book_(device_id, addr, unix_ms);
  }
  void note_paired_peer_lan(std::string_view device_id, std::string_view control_addr) override {
    if (paired_lan_) paired_lan_(device_id, control_addr);
  }
  // The roster's other devices that are not revoked and whose certificates
  // decode, for BLE beacons.
  std::vector<discovery::BleRosterDevice> ble_roster_devices() override;

  std::optional<discovery::PairingRecordView> lookup_pairing_record(std::string_view device_id) override {
    return pairing_.record ? pairing_.record(device_id) : std::nullopt;
  }
  std::vector<discovery::BlePairingIdentity> ble_pairing_identities() override {
    return pairing_.identities ? pairing_.identities() : std::vector<discovery::BlePairingIdentity>{};
  }
  bool has_pairing_record(std::string_view device_id) const override {
    return pairing_.record && pairing_.record(device_id).has_value();
  }
  Result<bool> on_own_roster(std::string_view device_id) const override;
  bool is_friend_device(std::string_view) const override { return false; }

  // The reconnect machinery a sighting nudges: the link's own, none without
  // a link (which itself skips a peer it holds a live link to).
  bool may_dial_peer(std::string_view device_id) override;
  void reconnect_peer_upsert(std::string_view device_id, std::string_view addr) override;
  void reconnect_dialed_note(std::string_view device_id, std::string_view addr) override;
  void arm_auto_reconnect(std::string_view device_id) override;
  void resume_parked_sessions(std::string_view device_id) override {
    if (resume_) resume_(device_id);
  }

 private:
  RosterSource roster_;
  RevokedSource revoked_;
  PairingSource pairing_;
  LanBookSink lan_book_;
  BleLinkSource ble_link_;
  PairedLanSink paired_lan_;
  ResumeSink resume_;
};

}  // namespace qv::nearby
