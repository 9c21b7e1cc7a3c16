/*
 * Turns a snapshot of what the sender knows into one route, and builds the error texts for a
 * friend that cannot be reached. choose_friend_route asks friend_send_online whether anything can
 * get through, then combines that answer with whether the candidate is among the listed devices.
 * Nothing here keeps state or does I/O, so the result depends on the arguments alone.
 */
#include "core/session/friends/friend_send_route.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::friends {
namespace {

// The two halves of a long message are joined by a fixed run, as the front
// end has always shown them.
constexpr std::string_view kFriendSendTextGap = "                      ";
// The spaces are hard to count by eye; an edit that trims the run stops the build here.
static_assert(kFriendSendTextGap.size() == 22);

}  // namespace

std::string_view friend_route_text(FriendRouteKind kind) {
  switch (kind) {
    case FriendRouteKind::Live: return "live";
    case FriendRouteKind::Unreachable: return "unreachable";
    case FriendRouteKind::NoDevice: return "no-device";
    case FriendRouteKind::OfferAccount: return "offer-account";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so a compiler
  // can warn when a new kind is left out.
  return "no-device";
}

bool friend_send_online(const FriendRouteFacts& facts) {
  // candidate_on_lan means nothing without a candidate, so it is masked here. A hint h1 with no
  // known address still counts as reachable once signalling is up, even if the friend does not
  // show online.
  const bool has_candidate = facts.target.has_value() || facts.lan_hint.has_value();
  const bool target_on_lan = has_candidate && facts.candidate_on_lan;
  const bool lan_reachable = facts.lan_hint.has_value();
  return target_on_lan || (facts.has_signal_client && (facts.friend_present || lan_reachable));
}

FriendRoute choose_friend_route(const FriendRouteFacts& facts) {
  const bool online = friend_send_online(facts);
  // The target wins over the hint even when only the hint is listed: devices {d1}, target d9 and
  // hint d1 give NoDevice.
  const std::optional<std::string> candidate = facts.target ? facts.target : facts.lan_hint;
  const bool listed_empty = facts.devices.empty();
  if (!candidate) {
    // With no candidate there is no hint either, so online here means signalling is up and the
    // friend shows online.
    if (!listed_empty) return online ? FriendRoute{FriendRouteKind::Live, facts.devices.front()} : FriendRoute{FriendRouteKind::Unreachable, {}};
    return {online ? FriendRouteKind::OfferAccount : FriendRouteKind::NoDevice, {}};
  }
  const bool listed = std::find(facts.devices.begin(), facts.devices.end(), *candidate) != facts.devices.end();
  if (listed) return online ? FriendRoute{FriendRouteKind::Live, candidate} : FriendRoute{FriendRouteKind::Unreachable, {}};
  // An explicit pick is not swapped for another device: with d1 and d2 listed, d9 is refused even
  // when it is on the LAN.
  if (!listed_empty) return {FriendRouteKind::NoDevice, {}};
  return online ? FriendRoute{FriendRouteKind::Live, candidate} : FriendRoute{FriendRouteKind::NoDevice, {}};
}

QvError friend_no_device_error(std::string_view account, std::string_view candidate, bool devices_listed) {
  // The candidate appears in this text alone; the other one ignores it, so it may be empty there.
  if (devices_listed) {
    return QvError{ErrorKind::InvalidArgument, fmt::format("device {} is not available for friend {}{}(revoked, or no longer shared with you)",
                                                           candidate, account, kFriendSendTextGap)};
  }
  return QvError{ErrorKind::InvalidArgument, fmt::format("friend {} is offline and shares no device with this device —{}leave it in their mailbox instead",
                                                         account, kFriendSendTextGap)};
}

QvError friend_unreachable_error(std::string_view account, bool has_signal_client) {
  if (has_signal_client) {
    return QvError{ErrorKind::Transport,
                   fmt::format("friend {} is not reachable right now (offline) — retry, or send via the mailbox", account)};
  }
  return QvError{ErrorKind::Transport,
                 fmt::format("this device has no server connection, so friend {} cannot be reached from here — turn internet on and retry", account)};
}

}  // namespace qv::friends
