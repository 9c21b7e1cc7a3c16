// Direct Wi-Fi from the path pick: the consent for a direct link and its
// formation. Until the peer Wi-Fi service forms groups, no link is formed: the
// formation fails with the service's "no direct Wi-Fi link is possible" text,
// and the failure is written to the send's carry record so that the re-dial
// drops peer-wifi but keeps the user's other answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/guidance/service/path_pick.h"

namespace qv::sessions::guidance {

enum class DirectWifiConsent : std::uint8_t { Granted, Refused, Pending };

// The consent for a direct link for this transfer; granted while the link
// itself cannot be formed (the formation then says why).
boost::asio::awaitable<DirectWifiConsent> direct_wifi_consent(std::string transfer_id,
                                                              std::optional<WifiPairContext> pair);

// Forms the link: fails Transport "direct wi-fi link not formed: no direct
// Wi-Fi link is possible with device <peer's first 8> (capabilities)" ("device
// unknown" without a pair), after updating `carry`.
boost::asio::awaitable<Result<PeerWifiOutcome>> run_direct_wifi(std::string transfer_id,
                                                                std::optional<WifiPairContext> pair,
                                                                SharedPickCarry carry, GuidanceRegistry& registry);

}  // namespace qv::sessions::guidance
