// One row of the unified device list and the events that report its changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::discovery {

enum class DeviceTier : std::uint8_t { Own = 0, Friend = 1, Stranger = 2 };
enum class LinkState : std::uint8_t { Connected = 0, Connecting = 1, Reachable = 2, Offline = 3, Failed = 4 };
enum class PeerRadioHint : std::uint8_t { PeerWifiOff = 0, NoDirectLink = 1, None = 2 };

// The front end's names: "own", "friend", "stranger"; "connected" ... "failed";
// "peer-wifi-off", "no-direct-link" (none for None).
std::string_view tier_name(DeviceTier t);
std::string_view link_state_name(LinkState s);
std::optional<std::string_view> peer_radio_hint_name(PeerRadioHint h);

// Source priorities of `display_name`.
inline constexpr std::uint8_t kNameFromFriend = 1;
inline constexpr std::uint8_t kNameFromDevice = 2;
inline constexpr std::uint8_t kNameFromRoster = 3;

// Fields in the order the front-end row lists them (`name_priority` last,
// never shown). A new row starts as a default-constructed one with its key.
struct UnifiedDeviceRow {
  std::string key;
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::optional<std::string> device_type;
  std::optional<std::string> os;
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
  std::optional<std::string> lan_control_addr;
  std::optional<std::string> ble_addr;
  std::optional<std::string> ble_token;
  bool paired = false;
  bool same_account = false;
  std::optional<std::int32_t> rssi;
  DeviceTier tier = DeviceTier::Stranger;
  LinkState link_state = LinkState::Offline;
  std::optional<std::string> failed_reason;
  std::optional<std::string> friend_account_id;
  PeerRadioHint peer_radio_hint = PeerRadioHint::None;
  std::uint8_t name_priority = 0;

  friend bool operator==(const UnifiedDeviceRow&, const UnifiedDeviceRow&) = default;
};

struct UnifiedEvent {
  enum class Kind : std::uint8_t { Appeared, Updated, Lost };
  Kind kind = Kind::Appeared;
  UnifiedDeviceRow row;  // Appeared and Updated
  std::string key;       // every kind

  static UnifiedEvent appeared(const UnifiedDeviceRow& r) { return {Kind::Appeared, r, r.key}; }
  static UnifiedEvent updated(const UnifiedDeviceRow& r) { return {Kind::Updated, r, r.key}; }
  static UnifiedEvent lost(std::string key) { return {Kind::Lost, {}, std::move(key)}; }
};

// The shell's receiver of registry changes. Called with no registry lock held,
// on whichever thread made the change; events of one operation in order.
class UnifiedListener {
 public:
  virtual ~UnifiedListener() = default;
  virtual void on_device_appeared(const UnifiedDeviceRow& row) = 0;
  virtual void on_device_updated(const UnifiedDeviceRow& row) = 0;
  virtual void on_device_lost(const std::string& key) = 0;
};

}  // namespace qv::discovery
