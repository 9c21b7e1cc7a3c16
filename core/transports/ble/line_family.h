// Which conversation a line on a BLE link belongs to, decided from its "type"
// alone, without decoding the message: the first-line test of every BLE entry.
//
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::ble {

enum class LineFamily : std::uint8_t { Pairing = 0, Enroll = 1, QuickCode = 2, Control = 3 };

// "Pairing", "Enroll", "QuickCode", "Control": how the family is written in logs.
std::string_view line_family_name(LineFamily f);

// The "type" of a line read as a JSON object (or an array of exactly one
// element, the type) whose one "type" member is a text written without escape
// sequences, every other member ignored. None when the type is missing or
// null; an error (also none) for anything else: not JSON, a second "type",
// an escaped or non-text type.
std::optional<std::string_view> borrowed_line_type(std::string_view line);

// The type is at least 12 characters and begins "nearby-pair-".
bool is_nearby_pairing_line(std::string_view line);
// The type is at least 11 characters and begins "quick-code-".
bool is_quick_code_line(std::string_view line);

// Pairing, then QuickCode by the borrowed type; then Enroll when the line is a
// JSON object whose "type" text has 7 characters or more and begins
// "enroll-"; else Control (also for a line that is not JSON).
LineFamily classify_ble_line(std::string_view line);

}  // namespace qv::ble
