// The six digits a quick-share window shows. They are derived from the
// window's nonce and ephemeral key, both of which the window's QR payload
// carries, so a device holding the payload can recompute them: the typing
// device checks an answer that way.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/crypto/nearby/nearby_code_format.h"

namespace qv::wires::quick_code {

inline constexpr std::size_t kQuickShareCodeDigits = 6;

// Exactly six ASCII digits "0" to "9", nothing else.
bool is_quick_share_code(std::string_view text);

// A derived value written as the code: modulo 1,000,000, zero-padded to six digits.
std::string quick_share_code_text(std::uint32_t value);

// HKDF-SHA256 (no salt, the quick-share code label as info) of nonce ‖
// ephemeral key, to 32 bytes; the first four read big-endian, as a code.
std::string derive_quick_share_code(const nearby::CodeNonce& nonce, const nearby::EphemeralKey& ek);

// Constant-time over every byte once the lengths agree.
bool quick_share_codes_equal(std::string_view a, std::string_view b);

}  // namespace qv::wires::quick_code
