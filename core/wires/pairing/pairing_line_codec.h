// The text form of one nearby pairing line: the writer (keys in their fixed
// order, no blanks, no line feed) and the strict reader (no CR or LF anywhere,
// one JSON object of at most 128 levels, closed member sets, no repeated
// member). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/wires/pairing/pairing_error.h"
#include "core/wires/pairing/pairing_messages.h"

namespace qv::wires::pairing {

// The JSON text of `m`, without a line feed. Never fails for the messages this
// system builds; a text that is not UTF-8 is written with U+FFFD in its place.
std::string encode_nearby_pairing_message(const NearbyPairingMessage& m);

// Reads one line (without its line feed). Errors (kind Decode):
// "nearby-pairing line must not contain a newline" when a CR or LF is in it,
// else "nearby-pairing decode: {}" with what is wrong (the member or type at
// fault, a trailing value, nesting, JSON syntax).
PairingResult<NearbyPairingMessage> nearby_pairing_line_codec(std::string_view line);

// A pairing hello that asks for a quick-share window (mode "quick-send").
bool is_quick_send_hello(std::string_view line);

}  // namespace qv::wires::pairing
