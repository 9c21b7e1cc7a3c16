// A BLE beacon heard by the radio, as the unified device registry takes it:
// the token resolved to a known device where it can be (a paired device, a
// sibling of this account, a friend's device), and the throttle that keeps
// unresolved rotating beacons from flooding the log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/discovery/registry_ports.h"

namespace qv::discovery {

struct BleSighting {
  std::array<std::uint8_t, 8> token{};
  std::string addr;      // the peripheral address the radio reports
  std::int32_t rssi = 0;
  bool identity_form = false;  // false: a bare rotating token
  bool hidden = false;         // identity form only: the device asks not to be a pairing target
};

struct BleTokenMatch {
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::optional<std::string> device_type;
  bool paired_match = false;
  bool same_account_match = false;
};

// First match wins: a pairing record, a roster device that is not revoked, a
// friend's device. Calls the ports (never under the registry lock).
BleTokenMatch resolve_ble_token(const std::array<std::uint8_t, 8>& token, RegistryPorts& ports);

inline constexpr std::size_t kUnresolvedBeaconLogCap = 256;
inline constexpr std::uint64_t kUnresolvedBeaconLogWindowMs = 60'000;

// Token text -> (wall-clock ms of its last log, repeats suppressed since),
// at most kUnresolvedBeaconLogCap tokens, the oldest evicted first.
// Thread-safe ("unresolved beacon log lock").
class UnresolvedBeaconLog {
 public:
  // Whether to log the token now; when so, the repeats suppressed since its
  // last log (which start again from 0).
  std::optional<std::uint32_t> should_log(const std::string& token_hex, std::uint64_t now_ms);

 private:
  struct Entry {
    std::uint64_t last_ms = 0;
    std::uint32_t suppressed = 0;
    std::uint64_t order = 0;
  };
  struct Table {
    std::map<std::string, Entry> entries;
    std::uint64_t next_order = 0;
  };
  NamedMutex<Table> table_{"unresolved beacon log lock"};
};

}  // namespace qv::discovery
