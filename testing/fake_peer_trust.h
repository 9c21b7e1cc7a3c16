// A PeerTrustPort whose answers a test sets: tiers, revocations, the unpair
// guard, transfer states and the table's vouching. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/transports/ble/ble_link_ports.h"

namespace qv::testing {

// Holds separate tables keyed by device name, which the setters fill and the port's queries read,
// each under the same mutex. The tables don't affect one another: revoking a device leaves its
// tier and its unpaired mark alone. Marks in the sets last as long as the object, while a tier can
// be replaced or cleared.
class FakePeerTrust final : public ble::PeerTrustPort {
 public:
  void set_tier(const std::string& device, wires::PeerTier tier) {
    std::lock_guard l(mu_);
    tiers_[device] = tier;
  }
  void clear_tier(const std::string& device) {
    std::lock_guard l(mu_);
    tiers_.erase(device);
  }
  void revoke(const std::string& device) {
    std::lock_guard l(mu_);
    revoked_.insert(device);
  }
  void remove_by_rotation(const std::string& device) {
    std::lock_guard l(mu_);
    rotated_out_.insert(device);
  }
  void unpair(const std::string& device) {
    std::lock_guard l(mu_);
    unpaired_.insert(device);
  }
  void vouch(const std::string& device) {
    std::lock_guard l(mu_);
    vouched_.insert(device);
  }
  void mark_quick_share_peer(const std::string& device) {
    std::lock_guard l(mu_);
    quick_share_.insert(device);
  }
  void set_transfer_state(const std::string& device, std::uint8_t state) {
    std::lock_guard l(mu_);
    transfers_[device] = state;
  }

  // A device with no tier set, or one whose tier was cleared, gives nullopt. The explicit optional
  // gives both arms of the conditional a common type.
  std::optional<wires::PeerTier> peer_tier(std::string_view d) override {
    std::lock_guard l(mu_);
    auto it = tiers_.find(d);
    return it == tiers_.end() ? std::nullopt : std::optional<wires::PeerTier>(it->second);
  }
  bool is_revoked(std::string_view d) override {
    std::lock_guard l(mu_);
    return revoked_.contains(d);
  }
  bool removed_by_rotation_chain(std::string_view d) override {
    std::lock_guard l(mu_);
    return rotated_out_.contains(d);
  }
  bool is_unpaired(std::string_view d) override {
    std::lock_guard l(mu_);
    return unpaired_.contains(d);
  }
  // The fallback is used only when no state was set. After set_transfer_state("a", 0), asking for
  // "a" with fallback 7 gives 0, and asking for "b" gives 7.
  std::uint8_t transfer_state(std::string_view d, std::uint8_t fallback) override {
    std::lock_guard l(mu_);
    auto it = transfers_.find(d);
    return it == transfers_.end() ? fallback : it->second;
  }
  bool transfer_vouches(std::string_view d) override {
    std::lock_guard l(mu_);
    return vouched_.contains(d);
  }
  bool is_quick_share_peer(std::string_view d) override {
    std::lock_guard l(mu_);
    return quick_share_.contains(d);
  }

 private:
  std::mutex mu_;
  // std::less<> lets the queries look up a string_view directly; with the default comparator, find
  // and contains would need a std::string key.
  std::map<std::string, wires::PeerTier, std::less<>> tiers_;
  std::set<std::string, std::less<>> revoked_, rotated_out_, unpaired_, vouched_, quick_share_;
  std::map<std::string, std::uint8_t, std::less<>> transfers_;
};

}  // namespace qv::testing
