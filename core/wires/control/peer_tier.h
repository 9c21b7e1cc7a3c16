// The trust tier between two devices as the sending device sees it, carried in
// the `tier` member of "session-hello" and of a "session-ack" refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/domain/error.h"

namespace qv::wires {

enum class PeerTier : std::uint8_t {
  SameAccount,
  Friend,
  Paired,
};

// "same-account", "friend" or "paired".
std::string_view peer_tier_json_text(PeerTier t);

// The tier named exactly by `text`; any other text is no tier (never an error).
std::optional<PeerTier> peer_tier_from_json_text(std::string_view text);

// What the tier rule asks of the core's stores about one device. The session
// implements it over the pairing records, the roster and the contact store;
// each call takes that store's lock for the lookup only, so the rule never
// holds two of them at once. Called on the caller's thread; may block briefly.
class PeerTierSources {
 public:
  virtual ~PeerTierSources() = default;
  // A pairing record exists for the device.
  virtual bool has_pairing_record(std::string_view device_id) const = 0;
  // The device is on this account's roster (never this device itself); an
  // error when the roster cannot be read.
  virtual Result<bool> on_own_roster(std::string_view device_id) const = 0;
  // The device belongs to a friend in the contact store.
  virtual bool is_friend_device(std::string_view device_id) const = 0;
};

// The tier of a peer device, first match wins: a pairing record gives Paired
// (also for a paired device on the roster), the roster gives SameAccount, a
// friend's device gives Friend, else none. An empty id is never on the roster;
// an unreadable roster simply does not match.
std::optional<PeerTier> peer_tier(const PeerTierSources& sources, std::string_view device_id);

}  // namespace qv::wires
