// Error codes: the 16-bit number each QvError maps to, written "E-" and four
// upper-case hexadecimal digits, and the trailing " [E-XXXX]" suffix by which a
// server error carries its code inside an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv {

// 0 means "no code".
using ErrorCode = std::uint16_t;

// " [E-", four hexadecimal digits, "]".
inline constexpr std::size_t kErrorCodeSuffixLen = 9;

// What error_code_suffix / parse_error_code_hex found. `code` is meaningful only
// when `is_server` is set (it is 0 when the text held no well-formed code).
struct ErrorCodeMatch {
  bool is_server = false;
  ErrorCode code = 0;
  friend bool operator==(const ErrorCodeMatch&, const ErrorCodeMatch&) = default;
};

// "E-" and the code in exactly four upper-case hexadecimal digits: 4097 -> "E-1001".
std::string error_code_text(ErrorCode code);

// Reads exactly four characters, each 0-9 or A-F (lower case does not count), as
// a code, and sets `is_server` when the catalogue files that code under a server
// namespace. Anything else gives {false, 0}. Never fails.
ErrorCodeMatch parse_error_code_hex(std::string_view four);

// Looks at the last nine bytes of `text` for " [E-XXXX]" and reads it as
// parse_error_code_hex does. Never fails.
ErrorCodeMatch error_code_suffix(std::string_view text);

// `text` without its last nine bytes when they are an error-code suffix naming a
// server code (error_code_suffix); otherwise `text` unchanged. The code is kept
// on its own (CommandError.errorCode, the transfer history's code), so the tail
// would only repeat it. Never fails.
std::string trim_error_code_suffix(std::string_view text);

// The error's code, or 0 when it has none. Kinds that may carry a server code take
// it from a server suffix first; some kinds refine their code by the text's start.
ErrorCode qv_error_code(const QvError& e);

// Appends " [E-XXXX]" to the text of the kinds that can carry a code in their
// text (InvalidArgument, UnknownDevice, CertInvalid, VerificationFailed, Transport,
// Protocol, Keystore, Io, Internal, NoRadioAvailable, BluetoothAdvertiserStuck);
// every other kind comes back unchanged and the code is dropped.
QvError qv_error_with_code(QvError e, ErrorCode code);

}  // namespace qv
