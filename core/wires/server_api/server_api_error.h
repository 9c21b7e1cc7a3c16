// ServerApiError: the error of every request to the account server. The
// transport makes it from failed requests, over-long or unreadable replies and
// error replies; operations add Decode errors of their own. Callers show its
// display text, branch on its kind, and convert it to a QvError (with the
// kind's catalogue code as a " [E-XXXX]" suffix) when it leaves the server link.
//
// Plain values; every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/error_code.h"

namespace qv::wires {

// In this order.
enum class ServerApiErrorKind : std::uint8_t {
  Transport,
  Decode,
  CertInvalid,
  DeviceFieldTooLong,
  UnknownAccount,
  DeviceRevoked,
  AuthFailed,
  RateLimited,
  OtpExpired,
  OtpBadCode,
  HandleNotFound,
  BadRequest,
  ClockSkew,
  QuotaItemTooLarge,
  QuotaExceeded,
  QuotaBandwidth,
  Expired,
  ItemNotFound,
  ItemNotReady,
  ItemClaimed,
  UsernameTaken,
  UsernameInvalid,
  FriendNotFound,
  OfferNotFound,
  OfferQuota,
  EscrowNotFound,
  EscrowStaleVersion,
  Server,
};

inline constexpr int kServerApiErrorKindCount = 28;

// The kind's name as written in the catalogue key ("RateLimited").
std::string_view server_api_error_kind_name(ServerApiErrorKind kind);

// The catalogue code an error reply named in its "error_code" member, when it
// applies (see server_error_has_code); only FriendNotFound, EscrowStaleVersion
// and Server carry one.
struct CatalogueHint {
  bool applies = false;
  ErrorCode code = 0;
  friend bool operator==(const CatalogueHint&, const CatalogueHint&) = default;
};

struct ServerApiError {
  ServerApiErrorKind kind = ServerApiErrorKind::Transport;
  // The server's message (first line, at most 200 characters) or, for
  // Transport and Decode, the client's own text. Empty for ClockSkew.
  std::string message;
  std::optional<std::uint32_t> retry_after;  // RateLimited: whole seconds
  std::int64_t server_epoch = 0;             // ClockSkew: the server's clock, Unix seconds
  std::uint16_t status = 0;                  // Server
  std::string code;                          // Server: the server's code text
  CatalogueHint hint;                        // FriendNotFound, EscrowStaleVersion, Server

  // An error of a kind that carries only its message.
  static ServerApiError of(ServerApiErrorKind kind, std::string message);
  static ServerApiError rate_limited(std::string message, std::optional<std::uint32_t> retry_after);
  static ServerApiError clock_skew(std::int64_t server_epoch);
  static ServerApiError server(std::uint16_t status, std::string code, std::string message, CatalogueHint hint);
  static ServerApiError with_hint(ServerApiErrorKind kind, std::string message, CatalogueHint hint);

  friend bool operator==(const ServerApiError&, const ServerApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ServerApiError>;
using ApiStatus = std::expected<void, ServerApiError>;

inline std::unexpected<ServerApiError> api_fail(ServerApiError e) { return std::unexpected(std::move(e)); }

// The display text: "rate limited: {message}", "server error {status} ({code}):
// {message}", "server clock skew (server epoch {}); retry with corrected ts", ...
std::string server_api_error_text(const ServerApiError& e);

// The error's catalogue code: the kind's own, or, for FriendNotFound,
// EscrowStaleVersion and Server, the hint's code when it applies.
ErrorCode server_api_error_catalog_key(const ServerApiError& e);

// The QvError a caller outside the server link sees: the kind and text of the
// conversion table (Decode becomes Protocol "server decode: {}", Server becomes
// Internal "server {status} ({code}): {message}", ...), then " [E-XXXX]" with
// server_api_error_catalog_key. Cannot fail.
QvError server_error_to_core_error(const ServerApiError& e);

// True when the catalogue row of `code` has the key "errcode::" followed by
// exactly `code_text`, or for the pairs ("bad_signature", E-5702) and
// ("bad_request", E-5602). Recognises a reset account ("account_reset",
// E-5C19) and decides whether a reply's catalogue hint applies.
bool server_error_has_code(std::string_view code_text, ErrorCode code);

// The ServerApiError of an error reply with this status, server code text,
// (already clipped) message, Retry-After and catalogue hint. A code of the
// server's code table decides the kind whatever the status; otherwise 400 with
// "bad_request" is BadRequest, 401 with "unauthorized" Server, 401 with any
// other code AuthFailed, and everything else Server.
ServerApiError map_server_error_code(std::uint16_t status, std::string_view code, std::string message,
                                     std::optional<std::uint32_t> retry_after, CatalogueHint hint);

}  // namespace qv::wires
