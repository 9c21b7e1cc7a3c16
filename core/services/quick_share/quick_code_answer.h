// The typing device's check of the line a showing device answered its code
// with: it must be an offer whose card gives back, by the code derivation,
// the digits that were typed. Pure; thread-safe.
#pragma once

#include <string_view>

#include "core/domain/crypto/nearby/quick_share_qr.h"
#include "core/domain/error.h"

namespace qv::quick_share {

// The card, or: the decode error of the line; Protocol "quick-share code: the
// peer asked for a code instead of answering one"; the card's own read
// errors; VerificationFailed "quick-share code: the device that answered is
// not showing those digits".
Result<nearby::QuickShareQr> check_quick_code_answer(std::string_view reply, std::string_view typed);

}  // namespace qv::quick_share
