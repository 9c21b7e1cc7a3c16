// Whether the peer of a held direct Wi-Fi group is still there. A killed
// program leaves its group up (its interface keeps the address and the radio
// stays associated), so the link itself never goes down: the peer's program
// is asked instead, by a connection to the address and port it gave for the
// link, closed again at once. A refusal means no program of the peer listens
// there any more; silence may be a lost frame, so only several silent asks in
// a row count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/platform/wait_clock.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/peer_wifi_timeouts.h"

namespace qv::peer_wifi {

enum class PeerAnswer : std::uint8_t { Answered, Refused, Silent };

// One ask: a connection to the link's peer address and port (the link's scope
// for a link-local address), pinned to the group, within `bound_ms` on `clock`.
// Silent for a link without both.
boost::asio::awaitable<PeerAnswer> ask_peer_on_link(const FormedLink& link, const WaitClock& clock,
                                                    std::uint64_t bound_ms);

// Asks through `ask` at once, then every `liveness_interval_ms` of `t` on
// `clock` (which must outlive the watch; `t` is its own copy), until the peer is lost or `stopped` answers true; a cancelled
// `wake` makes it look at `stopped` at once. A peer that does not answer the
// first ask is not watched (nothing of its program listens there). Answers
// why the peer was lost ("refused", or "silent N times"), or none when
// stopped or not watched.
boost::asio::awaitable<std::optional<std::string>> watch_peer_answers(std::function<boost::asio::awaitable<PeerAnswer>()> ask,
                                                                      const WaitClock& clock, PeerWifiTimeouts t,
                                                                      std::function<bool()> stopped,
                                                                      boost::asio::steady_timer& wake);

// The reason a lost peer's link is reported down with.
std::string peer_lost_reason(const std::string& why);

}  // namespace qv::peer_wifi
