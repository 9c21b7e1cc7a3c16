// The error catalogue: a fixed table, compiled into the program, that gives each
// 16-bit error code a key naming where the code comes from, a developer text, a
// user message and a hint. The core reads only the key (to tell server codes from
// its own); the front end shows the message and the hint.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

// One row. All texts are static and live as long as the program.
struct ErrorCatalogEntry {
  std::string_view key;          // "QvError::Io", "errcode::closed", ...; empty for an unknown code
  std::string_view developer;    // one line for developers and logs
  std::string_view user_message; // one short sentence for the user
  std::string_view hint;         // what the user can do
};

struct ErrorCatalogRow {
  std::uint16_t code;
  ErrorCatalogEntry entry;
};

// Key namespaces. The two server namespaces mark codes that the account server
// (or the server link's own error classes) produced.
inline constexpr std::string_view kKeyNsQvError = "QvError::";
inline constexpr std::string_view kKeyNsInvalidArgumentHead = "invalid_argument_head::";
inline constexpr std::string_view kKeyNsTransportHead = "transport_head::";
inline constexpr std::string_view kKeyNsIoHead = "io_head::";
inline constexpr std::string_view kKeyNsBlockedReason = "blocked_reason::";
inline constexpr std::string_view kKeyNsServerApiError = "ServerApiError::";
inline constexpr std::string_view kKeyNsErrcode = "errcode::";

// The row of `code`: an exact match, no ranges or per-group defaults. A code
// without a row (0 among them) gives the unknown-code row, whose key is empty.
// Never fails; any thread.
const ErrorCatalogEntry& error_catalog_entry(std::uint16_t code);

// True when `key` lies in one of the two server namespaces.
constexpr bool is_server_catalog_key(std::string_view key) {
  return key.starts_with(kKeyNsServerApiError) || key.starts_with(kKeyNsErrcode);
}

// Every coded row, in ascending code order (for checks and tooling).
std::span<const ErrorCatalogRow> error_catalogue_rows();

}  // namespace qv
