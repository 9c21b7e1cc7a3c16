// `relay_hold`: per relayed transfer, the hold on a relay credential that the
// account server mints on request. Its answers say when to use a credential
// and when to release one that nobody wants any more.
//
// Lives inside the WebRTC transport's relay state and is guarded by its lock:
// the class itself is not thread-safe. Operations add their log lines to a
// TableOutput that the owner flushes after releasing its lock. Times are
// wall-clock milliseconds since the Unix epoch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/sm/row_map.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

enum class RelayHoldState : std::uint8_t { Idle = 0, Minting = 1, Renewing = 2, Abandoned = 3, Held = 4 };
std::string_view state_name(RelayHoldState s);

enum class RelayHoldEvent : std::uint8_t { Request = 0, CredentialArrived = 1, NotMinted = 2, Abandon = 3 };
enum class RelayHoldEffect : std::uint8_t { Keep = 0, Release = 1 };

// Binding a new key into a table this full first evicts one Idle row (the
// default capacity; the owner may name its own).
inline constexpr std::size_t kRelayHoldCapacity = 64;

using RelayKey = std::array<std::uint8_t, 16>;
// 32 lowercase hexadecimal characters.
std::string relay_key_hex(const RelayKey& key);

struct RelayHoldPayload {
  std::vector<RelayKey> bound;  // identifiers bound to the hold
  std::uint64_t value = 0;      // supplied at the latest bind
};
using RelayHoldRows = RowMap<RelayKey, RelayHoldState, RelayHoldPayload>;

class RelayHoldTable {
 public:
  // At most one action. A credential for a key the table does not hold is
  // released quietly; any other event for it is logged as stale.
  std::vector<RelayHoldEffect> apply(const RelayKey& key, RelayHoldEvent event, std::int64_t now, TableOutput& out);

  // Attaches `identifier` to the key's hold, creating the row in Idle ("bound").
  // Answers the key of the Idle row evicted to make room, if any, so the owner
  // can wake its waiter. With no Idle row the table grows past its capacity.
  std::optional<RelayKey> bind(const RelayKey& key, const RelayKey& identifier, std::uint64_t value, std::int64_t now,
                               TableOutput& out, std::size_t capacity = kRelayHoldCapacity);

  // Drops the row if it is Idle with nothing bound ("unbound").
  void unbind(const RelayKey& key, std::int64_t now, TableOutput& out);

  // The key of the hold whose latest bound identifier is `identifier` (the
  // first such row in key order); earlier identifiers of a row do not count.
  std::optional<RelayKey> current_hold(const RelayKey& identifier) const;
  // Removes `identifier` from every row, then drops each row it left Idle
  // with nothing bound ("unbound").
  void unbind_everywhere(const RelayKey& identifier, std::int64_t now, TableOutput& out);
  // Replaces the value of the identifier's current hold; false without one.
  bool set_value(const RelayKey& identifier, std::uint64_t value);

  const RelayHoldRows& rows() const { return rows_; }

 private:
  RelayHoldRows rows_;
};

}  // namespace qv::sm
