// The one decision of a live send to a friend: go now to one of the friend's
// devices, address an offer to the friend's account, or tell the user why
// the friend cannot be reached. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::friends {

enum class FriendRouteKind { Live, Unreachable, NoDevice, OfferAccount };

// "live", "unreachable", "no-device", "offer-account": what the log shows.
std::string_view friend_route_text(FriendRouteKind kind);

struct FriendRoute {
  FriendRouteKind kind = FriendRouteKind::NoDevice;
  std::optional<std::string> device;  // with Live
  friend bool operator==(const FriendRoute&, const FriendRoute&) = default;
};

// What the sender knows when it decides.
struct FriendRouteFacts {
  std::vector<std::string> devices;       // the friend's devices, in listing order
  std::optional<std::string> target;      // the device the user picked
  std::optional<std::string> lan_hint;    // a friend device heard on the LAN
  bool candidate_on_lan = false;          // a LAN address is known for target, else for the hint
  bool has_signal_client = false;         // a live signalling connection
  bool friend_present = false;            // the friend's account shows online
};

// The candidate is the target, else the LAN hint. Reachable now: the
// candidate's LAN address is known, or signalling is up and the friend is
// online or was heard on the LAN.
bool friend_send_online(const FriendRouteFacts& facts);

// No candidate: the first listed device (Live) or Unreachable; with no
// device listed, OfferAccount or NoDevice. A listed candidate: Live or
// Unreachable. An unlisted candidate: NoDevice while devices are listed,
// else Live when reachable (the ladder then decides whether it is the
// friend's) or NoDevice.
FriendRoute choose_friend_route(const FriendRouteFacts& facts);

// InvalidArgument: "device {} is not available for friend {}" and "(revoked,
// or no longer shared with you)" while devices are listed; "friend {} is
// offline and shares no device with this device —" and "leave it in their
// mailbox instead" when none is. Each pair joined by a run of 22 spaces.
QvError friend_no_device_error(std::string_view account, std::string_view candidate, bool devices_listed);

// Transport: "friend {} is not reachable right now (offline) — retry, or send
// via the mailbox" with signalling up; "this device has no server
// connection, so friend {} cannot be reached from here — turn internet on
// and retry" without.
QvError friend_unreachable_error(std::string_view account, bool has_signal_client);

}  // namespace qv::friends
