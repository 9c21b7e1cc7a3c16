// The line that asks a showing device for its quick-share card by the six
// digits a user typed, and the line that answers with the card. One JSON
// object per line, tagged by "type"; the first line of a fresh BLE link or
// LAN control connection to the showing device.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/error.h"

namespace qv::wires::quick_code {

inline constexpr std::string_view kQuickCodeRequestType = "quick-code-req";
inline constexpr std::string_view kQuickCodeOfferType = "quick-code-offer";

struct QuickCodeRequest {
  std::uint32_t v = 1;
  std::string code;  // as typed; the showing side judges it
  friend bool operator==(const QuickCodeRequest&, const QuickCodeRequest&) = default;
};

struct QuickCodeOffer {
  std::uint32_t v = 1;
  std::string payload;  // the window's QR payload text
  friend bool operator==(const QuickCodeOffer&, const QuickCodeOffer&) = default;
};

using QuickCodeMessage = std::variant<QuickCodeRequest, QuickCodeOffer>;

// Keys in the order "type", "v", the variant's field; "v" is always written
// as 1. Internal "quick-code encode: {}" when the text cannot be written
// (not valid UTF-8).
Result<std::string> encode_quick_code_message(const QuickCodeMessage& m);

// Protocol "quick-code decode: {}" for anything but one object with "type",
// an optional unsigned 32-bit "v" (1 when absent, its value not judged) and
// the variant's own text field; an extra key, a repeated key, an unknown
// type or a missing field is refused.
Result<QuickCodeMessage> decode_quick_code_message(std::string_view line);

// Whether the line's "type" is one of the two quick-code types, for callers
// that sort first lines before decoding them.
bool is_quick_code_type(std::string_view type);

}  // namespace qv::wires::quick_code
