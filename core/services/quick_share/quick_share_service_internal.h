// What the quick-share service's files share: its log target and the
// rendezvous token a code names.
#pragma once

#include <string_view>

#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"

namespace qv::quick_share::detail_quick_share_service {

inline constexpr std::string_view kLog = "qv::svc::quick_share";

nearby::RendezvousToken token_of_code(std::string_view code);

}  // namespace qv::quick_share::detail_quick_share_service
