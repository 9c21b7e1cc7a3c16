// The registry's tables and the operations its writers run with the lock
// held. Private to the discovery services and their tests.
//
//   sm::TableOutput out;  // before the lock: transition lines are logged after it
//   auto events = reg.locked_state().with([&](auto& s) {
//     HeldRegistry h{*s, reg.ports(), out, now};
//     auto ev = h.sweep();
//     ...
//     return ev;
//   });
//   out.flush();
//   reg.notify(events);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/domain/sm/peer_presence_table.h"
#include "core/domain/sm/table_output.h"
#include "core/services/discovery/registry_ports.h"
#include "core/services/discovery/unified_device_row.h"

namespace qv::discovery {

inline constexpr int kLegLan = 0;
inline constexpr int kLegBeacon = 1;
inline constexpr int kLegRelay = 2;
inline constexpr int kLegWire = 3;

inline constexpr std::int64_t kWirePinLifetimeMs = 120'000;
inline constexpr std::int64_t kDialHintLifetimeMs = 120'000;
inline constexpr std::int64_t kBeaconStaleMs = 30'000;
inline constexpr std::int64_t kDarkPresenceMs = 120'000;

struct PresenceLeg {
  std::optional<std::int64_t> since;
  bool up = false;
  friend bool operator==(const PresenceLeg&, const PresenceLeg&) = default;
};
using PresenceLegs = std::array<PresenceLeg, 4>;

struct RowFlags {
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
};

struct TokenRadio {
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
};

struct RegistryState {
  explicit RegistryState(const Clock& clock) : presence_states(clock) {}

  std::optional<std::string> own_device_id;
  LinkStateValues own_link;
  std::unordered_map<std::string, LinkStateValues> peer_link;
  std::map<std::string, UnifiedDeviceRow> rows;
  std::unordered_map<std::string, std::string> token_aliases;
  std::unordered_map<std::string, std::map<std::string, TokenRadio>> token_radios;
  std::unordered_map<std::string, std::string> device_aliases;
  std::map<std::string, PresenceLegs> legs;
  sm::PeerPresenceTable presence_states;  // state and state_since of each legs record
  std::set<std::string> online_friend_accounts;
  std::unordered_map<std::string, std::string> friend_devices;  // device id -> friend account id
  std::set<std::string> hidden_keys;
};

// The held operations over one locked state; `now` is the operation's
// monotonic time, `out` collects the presence transitions.
struct HeldRegistry {
  RegistryState& s;
  RegistryPorts& ports;
  sm::TableOutput& out;
  std::int64_t now;

  RowFlags set_row_leg(const std::string& key, int leg, bool up, std::string_view reason);
  void clear_row_leg(const std::string& key, int leg, std::string_view reason);
  void touch_lane(const std::string& key, int leg, std::string_view reason);
  void drop_presence_entry(const std::string& key, std::string_view reason);
  RowFlags flags_of(const std::string& key) const;
  void apply_flags(UnifiedDeviceRow& row) const;
  const PresenceLeg* leg(const std::string& key, int leg) const;
  bool beacon_fresh(const std::string& key) const;

  UnifiedDeviceRow* row(const std::string& key);
  PeerRadioHint peer_radio_hint(const UnifiedDeviceRow& row) const;
  std::vector<UnifiedEvent> remove_row(const std::string& key);
  std::vector<UnifiedEvent> merge_into(const std::string& survivor, const std::string& loser);
  // Merges the token's row into the device's when they differ; the loser's
  // Lost goes to `events`.
  std::optional<std::string> resolve_row_key(const std::optional<std::string>& token,
                                             const std::optional<std::string>& device_id,
                                             std::vector<UnifiedEvent>& events);
  std::vector<UnifiedEvent> absorb_friend_placeholder(const std::string& key, const std::string& device_id);
  void apply_friend_device(UnifiedDeviceRow& row) const;

  // Upkeep (registry_upkeep.cpp).
  std::vector<UnifiedEvent> sweep();
  std::vector<UnifiedEvent> control_wire_down(const std::string& key);
  std::vector<UnifiedEvent> lan_lost(std::string_view device_id);
};

// The label rule: a trimmed, non-empty name at a priority no lower than the
// row's replaces the label.
void set_row_label(UnifiedDeviceRow& row, const std::optional<std::string>& name, std::uint8_t priority);
// A dial hint is refused when its address is link-local, unique-local or in
// the shared address space; an address:port that does not parse is kept as is.
bool registry_dial_hint_allowed(const std::string& addr);
// The IP of an "ip:port" or "[ip]:port" dial hint; none when it is not an IP
// address.
std::optional<boost::asio::ip::address> registry_hint_ip(const std::string& addr);
// Neither link-local, unique-local nor in the shared address space.
bool registry_ip_dialable(const boost::asio::ip::address& ip);
// Paired, same-account, a friend's, or on the server.
bool row_is_reachable(const UnifiedDeviceRow& row);
// Appends Appeared when `before` is none, else Updated when the row changed.
void push_row_event(std::vector<UnifiedEvent>& events, const std::optional<UnifiedDeviceRow>& before,
                    const UnifiedDeviceRow& after);
// Age now - then, saturating.
std::int64_t registry_age(std::int64_t now, std::int64_t then);

}  // namespace qv::discovery
