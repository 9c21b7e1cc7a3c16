// The direct Wi-Fi link service: forms a link with one peer for one transfer
// session. Both devices run it at once in mirror-image roles over the
// session's control anchor: quarantine and election, the formation's row,
// the user's consent, then hosting, joining or AWDL, and the outcome
// recorded. The steps are also offered one by one for the sender's path pick,
// which runs its side of the same formation.
//
// Asynchronous steps run on the core runtime; platform calls that may block
// run inside run_blocking. Dropping run_peer_wifi_link's awaitable abandons the
// formation: its row fails and its group is released, as on a failure, but the
// peer is not counted towards quarantine.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/state/group_hold.h"
#include "core/services/peer_wifi/state/pair_context.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

using HeldGroup = std::unique_ptr<GroupHold>;

// Forms the link; the held group on success.
boost::asio::awaitable<WifiResult<HeldGroup>> run_peer_wifi_link(PeerWifiPairContext ctx);

// Quarantine check and election: the role, or Quarantined / NoLink. Silent.
WifiResult<PeerWifiRole> formation_check(const PeerWifiPairContext& ctx);

// Takes the next formation number and opens its row; AlreadyHasGroup when the
// table answers Busy.
WifiResult<std::uint64_t> begin_formation(const PeerWifiPairContext& ctx, PeerWifiRole role);

// Applies the consent answer; NoConsent unless the row moved on to forming.
WifiResult<void> record_consent_answer(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link,
                                       bool granted);

// Records the outcome: a success gives the held group; a failure fails the
// row, counts, records the failure for quarantine (unless `abandoned`: the
// formation was dropped, nobody failed) and releases the group.
WifiResult<HeldGroup> release_formation(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link,
                                        WifiResult<FormedLink> outcome, bool abandoned = false);

// Carries out the table's Release actions: the adapter leaves the group of a
// released formation when that formation owns it.
void lifecycle_step(const PeerWifiEnv& env, const std::vector<sm::PeerWifiLinkOutcome>& actions);

// any_direct_radio_available inside a blocking section.
bool direct_radio_check();

}  // namespace qv::peer_wifi
