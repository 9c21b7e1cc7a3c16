// The six digits a quick-share window shows. They are derived from the
// window's nonce and ephemeral key, both of which the window's QR payload
// carries, so a device holding the payload can recompute them: the typing
// device checks an answer that way.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "core/domain/crypto/nearby/nearby_code_format.h"

namespace qv::wires::quick_code {

inline constexpr std::size_t kQuickShareCodeDigits = 6;

// Exactly six ASCII digits "0" to "9", nothing else.
bool is_quick_share_code(std::string_view text);

// A derived value written as the code: modulo 1,000,000, zero-padded to six digits.
std::string quick_share_code_text(std::uint32_t value);

// Six digits that stand for a public value: HKDF-SHA256 (no salt, `label` as
// info) of id ‖ public key, to 32 bytes; the first four are the code's bytes,
// and read big-endian, its number. Quick share and adding a device show their
// codes this way, each under a label of its own.
struct SixDigitCode {
  std::array<std::uint8_t, 4> code4{};
  std::string text;
};
SixDigitCode derive_six_digit_code(std::span<const std::uint8_t> id, std::span<const std::uint8_t> public_key,
                                   std::string_view label);

// derive_six_digit_code of nonce ‖ ephemeral key under the quick-share code label.
std::string derive_quick_share_code(const nearby::CodeNonce& nonce, const nearby::EphemeralKey& ek);

// Constant-time over every byte once the lengths agree.
bool quick_share_codes_equal(std::string_view a, std::string_view b);

}  // namespace qv::wires::quick_code
