// The line form of control messages: one compact JSON object per line, the
// member "type" first and holding the kind's tag, then the kind's fields in
// their declared order.
//
// All functions here are pure: no state, no locks, callable from any thread or
// task at once. The codec caps no line length; carriers do. Input text is
// expected to be UTF-8 already checked by the carrier.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/domain/error.h"
#include "core/wires/control/control_message.h"

namespace qv::wires {

// The JSON text of one message, without a line terminator (the carrier adds
// its own delimiter). Fails only with Internal "control encode: {why}", for a
// text field that is not valid UTF-8.
Result<std::string> encode_control_line(const ControlMessage& m);

// One validated message from one line, for callers that expect a particular
// message. Fails with Protocol:
//   "control line must not contain a newline (one message per line)";
//   "control decode: {why}" for a line that is not exactly one JSON value, not a
//   message object (or its array form), whose "type" is missing, repeated or not
//   a known tag ("unknown variant `{}`, expected one of ..."), whose fields are
//   missing, repeated, unknown where refused, of the wrong type or out of range,
//   or nested deeper than 128 levels;
//   or the text of the kind's first failing check after decoding
//   (control_checks.h).
Result<ControlMessage> decode_control_line(std::string_view line);

// A well-formed JSON object whose "type" names no kind of this build: a newer
// peer's message, to be logged and skipped.
struct UnknownControlKind {
  std::string type;
  bool operator==(const UnknownControlKind&) const = default;
};

using ParsedControlLine = std::variant<ControlMessage, UnknownControlKind>;

// Like decode_control_line, but a line of an unknown kind is an outcome, not an
// error; every other failure is decode_control_line's error. A known tag is
// never unknown, so a newer peer's extra fields on a known kind are ignored by
// the decoder rather than skipped with the line. For line loops.
Result<ParsedControlLine> parse_control_line(std::string_view line);

// True exactly when `line` parses as a JSON object whose one "type" member is
// the string "enroll-invite"; false for anything else, including text that is
// not JSON. Lets a line loop hand enrollment invites on before decoding.
bool peek_control_type(std::string_view line);

}  // namespace qv::wires
