// Asking the user whether a direct link may cost this device its Wi-Fi
// connection. The question goes to the front end through the registry's
// consent listener; the answer comes back through respond_peer_wifi_consent.
// A decline (or 30 s without an answer) silences questions about the same
// peer for 300 s. Time spent waiting for the answer is added to the prompt
// wait total the send ladders read (add_prompt_wait).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/state/pair_context.h"

namespace qv::peer_wifi {

// Whether the role needs the question at all: it costs the station link and
// is not a Join whose peer advert says joining needs a system prompt.
bool consent_question_needed(const PeerWifiPairContext& ctx, PeerWifiRole role);

// The consent step: granted or not. Never fails; runs on the core runtime.
boost::asio::awaitable<bool> peer_wifi_consent(const PeerWifiPairContext& ctx, PeerWifiRole role);

// Takes the pending question of a session out of the registry (the caller
// holds the registry lock) or none.
std::optional<platform::PendingConsent> respond_peer_wifi_consent_core(platform::PeerWifiRegistryState& registry,
                                                                       std::string_view session_id);

// The command's body: hands `accept` to the pending question of the session;
// true when the waiting step received it.
bool respond_peer_wifi_consent(platform::PeerWifiRegistry& registry, std::string_view session_id, bool accept);
bool respond_peer_wifi_consent(std::string_view session_id, bool accept);

}  // namespace qv::peer_wifi
