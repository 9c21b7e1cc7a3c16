/*
 * Turns failed account-server requests into ServerApiError values, and those values into text,
 * catalogue codes and QvErrors. One constexpr table, indexed by the kind's number, holds the
 * names, wordings and codes, so the lookups share one source and no mutable state. An error reply
 * enters at map_server_error_code, which picks a kind and calls the factory that fills in that
 * kind's fields. The converters later read the same fields back, so what a factory leaves out
 * cannot reach the text or the code.
 */
#include "core/wires/server_api/server_api_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/domain/error_catalogue.h"

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;

// One kind's fixed data. The views point at string literals, so they stay valid for the whole run.
// ClockSkew and Server differ from the rest: the "{}" of ClockSkew is the server epoch, and Server
// takes status, code and message in that order.
struct KindRow {
  K kind;
  std::string_view name;
  std::string_view display;  // "{}" is the message
  ErrorCode code;            // the kind's own code (for hinted kinds: without a hint)
  // Several kinds share one value, for example CertInvalid, DeviceRevoked, AuthFailed and
  // ClockSkew, so after conversion it is the code that tells them apart.
  ErrorKind core_kind;
  std::string_view core_text;  // "{}" is the message
};

// A row's position is its lookup key, so a new kind needs its row exactly where its enumerator
// stands. The three quota kinds share one core text and differ there only by code: message "m"
// gives "mailbox quota: m [E-5501]" for QuotaItemTooLarge and "mailbox quota: m [E-5503]" for
// QuotaBandwidth.
constexpr std::array<KindRow, kServerApiErrorKindCount> kRows = {{
    {K::Transport, "Transport", "server transport error: {}", 0x2601, ErrorKind::Transport, "{}"},
    {K::Decode, "Decode", "server response decode error: {}", 0x3601, ErrorKind::Protocol, "server decode: {}"},
    {K::CertInvalid, "CertInvalid", "server rejected certificate: {}", 0x5701, ErrorKind::CertInvalid, "{}"},
    {K::DeviceFieldTooLong, "DeviceFieldTooLong", "device field too long: {}", 0x5C01, ErrorKind::InvalidArgument,
     "{}"},
    {K::UnknownAccount, "UnknownAccount", "unknown account: {}", 0x5C03, ErrorKind::Internal, "unknown account: {}"},
    {K::DeviceRevoked, "DeviceRevoked", "device revoked: {}", 0x5704, ErrorKind::CertInvalid, "device revoked: {}"},
    {K::AuthFailed, "AuthFailed", "server authentication failed: {}", 0x5702, ErrorKind::CertInvalid, "{}"},
    {K::RateLimited, "RateLimited", "rate limited: {}", 0x5601, ErrorKind::Internal, "rate limited: {}"},
    {K::OtpExpired, "OtpExpired", "otp expired: {}", 0x5C04, ErrorKind::InvalidArgument, "otp expired: {}"},
    {K::OtpBadCode, "OtpBadCode", "otp bad code: {}", 0x5C05, ErrorKind::InvalidArgument, "otp bad code: {}"},
    {K::HandleNotFound, "HandleNotFound", "handle not verified: {}", 0x5C06, ErrorKind::Internal,
     "handle not verified: {}"},
    {K::BadRequest, "BadRequest", "bad request: {}", 0x5602, ErrorKind::InvalidArgument, "{}"},
    {K::ClockSkew, "ClockSkew", "server clock skew (server epoch {}); retry with corrected ts", 0x5703,
     ErrorKind::CertInvalid, "server clock skew (server epoch {})"},
    {K::QuotaItemTooLarge, "QuotaItemTooLarge", "mailbox quota: item too large: {}", 0x5501, ErrorKind::Internal,
     "mailbox quota: {}"},
    {K::QuotaExceeded, "QuotaExceeded", "mailbox quota: pending total exceeded: {}", 0x5502, ErrorKind::Internal,
     "mailbox quota: {}"},
    {K::QuotaBandwidth, "QuotaBandwidth", "mailbox quota: bandwidth exhausted: {}", 0x5503, ErrorKind::Internal,
     "mailbox quota: {}"},
    {K::Expired, "Expired", "mailbox item expired: {}", 0x5504, ErrorKind::Internal, "mailbox item expired: {}"},
    {K::ItemNotFound, "ItemNotFound", "mailbox item not found: {}", 0x5505, ErrorKind::Internal,
     "mailbox item not found: {}"},
    {K::ItemNotReady, "ItemNotReady", "mailbox item not ready: {}", 0x5506, ErrorKind::Internal,
     "mailbox item not ready: {}"},
    {K::ItemClaimed, "ItemClaimed", "mailbox item claimed by another device: {}", 0x5507, ErrorKind::Internal,
     "mailbox item claimed by another device: {}"},
    {K::UsernameTaken, "UsernameTaken", "username taken: {}", 0x5C07, ErrorKind::InvalidArgument,
     "username taken: {}"},
    {K::UsernameInvalid, "UsernameInvalid", "username invalid: {}", 0x5C08, ErrorKind::InvalidArgument,
     "username invalid: {}"},
    {K::FriendNotFound, "FriendNotFound", "not found: {}", 0x5C09, ErrorKind::Internal, "not found: {}"},
    {K::OfferNotFound, "OfferNotFound", "offer not found: {}", 0x5901, ErrorKind::Internal, "offer not found: {}"},
    {K::OfferQuota, "OfferQuota", "offer quota exceeded: {}", 0x5902, ErrorKind::Internal, "offer quota exceeded: {}"},
    {K::EscrowNotFound, "EscrowNotFound", "recovery escrow not found: {}", 0x5C0A, ErrorKind::Internal,
     "not found: {}"},
    {K::EscrowStaleVersion, "EscrowStaleVersion", "recovery escrow stale version: {}", 0x5C0B, ErrorKind::Internal,
     "recovery escrow stale version: {}"},
    {K::Server, "Server", "server error {} ({}): {}", 0x5603, ErrorKind::Internal, "server {} ({}): {}"},
}};

// Catches a missing row as well as a misplaced one: the array size is fixed, and an element
// without an initialiser gets kind 0, Transport. With the Server row left out, element 27 would
// hold 0 and the check would fail.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
// Evaluated at compile time, so a wrong order stops the build instead of giving one kind the text
// and code of another.
static_assert(rows_in_kind_order());

// There is no range check, so kind must be a declared enumerator; a value of 28 or more would
// index past the table.
const KindRow& row(K kind) { return kRows[static_cast<std::size_t>(kind)]; }

// The server codes whose kind does not depend on the status.
constexpr std::array<std::pair<std::string_view, K>, 22> kCodeTable = {{
    {"not_found", K::FriendNotFound},
    {"otp_expired", K::OtpExpired},
    {"offer_quota", K::OfferQuota},
    {"cert_invalid", K::CertInvalid},
    {"rate_limited", K::RateLimited},
    {"otp_bad_code", K::OtpBadCode},
    {"item_expired", K::Expired},
    {"item_claimed", K::ItemClaimed},
    {"stale_version", K::EscrowStaleVersion},
    {"device_revoked", K::DeviceRevoked},
    {"quota_exceeded", K::QuotaExceeded},
    {"item_not_found", K::ItemNotFound},
    {"item_not_ready", K::ItemNotReady},
    {"username_taken", K::UsernameTaken},
    {"unknown_account", K::UnknownAccount},
    {"quota_bandwidth", K::QuotaBandwidth},
    {"offer_not_found", K::OfferNotFound},
    {"username_invalid", K::UsernameInvalid},
    {"escrow_not_found", K::EscrowNotFound},
    {"handle_not_verified", K::HandleNotFound},
    {"quota_item_too_large", K::QuotaItemTooLarge},
    {"device_field_too_long", K::DeviceFieldTooLong},
}};

// fmt::runtime is needed because the format is picked at run time, so a malformed one throws
// instead of failing the build. The message goes in as an argument, so braces inside it are copied
// as they are and not parsed.
std::string fill(std::string_view format, std::string_view message) {
  return fmt::format(fmt::runtime(format), message);
}

}  // namespace

std::string_view server_api_error_kind_name(ServerApiErrorKind kind) { return row(kind).name; }

// Fields the kind does not use keep their defaults. This matters for operator==, which compares
// every field whatever the kind.
ServerApiError ServerApiError::of(ServerApiErrorKind kind, std::string message) {
  ServerApiError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// An absent retry_after stays absent instead of becoming 0, because server_error_to_core_error
// words the two cases differently.
ServerApiError ServerApiError::rate_limited(std::string message, std::optional<std::uint32_t> retry_after) {
  ServerApiError e = of(K::RateLimited, std::move(message));
  e.retry_after = retry_after;
  return e;
}

ServerApiError ServerApiError::clock_skew(std::int64_t server_epoch) {
  ServerApiError e;
  e.kind = K::ClockSkew;
  e.server_epoch = server_epoch;
  return e;
}

ServerApiError ServerApiError::server(std::uint16_t status, std::string code, std::string message, CatalogueHint hint) {
  ServerApiError e = of(K::Server, std::move(message));
  e.status = status;
  e.code = std::move(code);
  e.hint = hint;
  return e;
}

// Meant for FriendNotFound and EscrowStaleVersion: apart from Server, which has its own factory,
// server_api_error_catalog_key ignores the hint of other kinds.
ServerApiError ServerApiError::with_hint(ServerApiErrorKind kind, std::string message, CatalogueHint hint) {
  ServerApiError e = of(kind, std::move(message));
  e.hint = hint;
  return e;
}

// RateLimited takes the default branch, so its wait is not shown here: "slow" with 30 seconds
// gives just "rate limited: slow".
std::string server_api_error_text(const ServerApiError& e) {
  switch (e.kind) {
    case K::ClockSkew:
      return fmt::format(fmt::runtime(row(e.kind).display), e.server_epoch);
    case K::Server:
      return fmt::format(fmt::runtime(row(e.kind).display), e.status, e.code, e.message);
    default:
      return fill(row(e.kind).display, e.message);
  }
}

// Server with the hint {true, 0x5C19} gives 0x5C19, and without an applicable hint 0x5603. On
// kinds outside the three cases a hint is ignored even when it is set.
ErrorCode server_api_error_catalog_key(const ServerApiError& e) {
  switch (e.kind) {
    case K::FriendNotFound:
    case K::EscrowStaleVersion:
    case K::Server:
      if (e.hint.applies) return e.hint.code;
      break;
    default:
      break;
  }
  return row(e.kind).code;
}

QvError server_error_to_core_error(const ServerApiError& e) {
  const KindRow& r = row(e.kind);
  std::string text;
  switch (e.kind) {
    case K::RateLimited:
      // Tests presence, not value, so a wait of 0 still prints "retry in 0s". "slow" with 30 gives
      // "rate limited: retry in 30s: slow".
      text = e.retry_after ? fmt::format("rate limited: retry in {}s: {}", *e.retry_after, e.message)
                           : fill(r.core_text, e.message);
      break;
    case K::ClockSkew:
      text = fmt::format(fmt::runtime(r.core_text), e.server_epoch);
      break;
    case K::Server:
      text = fmt::format(fmt::runtime(r.core_text), e.status, e.code, e.message);
      break;
    default:
      text = fill(r.core_text, e.message);
      break;
  }
  // The code is looked up from the whole error and not taken from r.code, so that an applicable
  // hint reaches the suffix.
  return qv_error_with_code(QvError(r.core_kind, std::move(text)), server_api_error_catalog_key(e));
}

bool server_error_has_code(std::string_view code_text, ErrorCode code) {
  // These are the own codes of AuthFailed and BadRequest, whose catalogue keys begin with
  // "ServerApiError::", so the prefix test below could not match them.
  if ((code_text == "bad_signature" && code == 0x5702) || (code_text == "bad_request" && code == 0x5602)) return true;
  const std::string_view key = error_catalog_entry(code).key;
  // starts_with must come first: substr throws when its start lies past the end of a shorter key.
  return key.starts_with(kKeyNsErrcode) && key.substr(kKeyNsErrcode.size()) == code_text;
}

// The table is searched before the status is looked at, so 401 with "device_revoked" gives
// DeviceRevoked and not AuthFailed.
ServerApiError map_server_error_code(std::uint16_t status, std::string_view code, std::string message,
                                     std::optional<std::uint32_t> retry_after, CatalogueHint hint) {
  for (const auto& [text, kind] : kCodeTable) {
    // The comparison is exact and case-sensitive: 500 with "NOT_FOUND" matches no entry and ends
    // as Server.
    if (code != text) continue;
    // Every branch returns, so message is moved only once. retry_after and hint go only to the
    // kinds that use them and are dropped for the rest.
    switch (kind) {
      case K::RateLimited:
        return ServerApiError::rate_limited(std::move(message), retry_after);
      case K::FriendNotFound:
      case K::EscrowStaleVersion:
        return ServerApiError::with_hint(kind, std::move(message), hint);
      default:
        return ServerApiError::of(kind, std::move(message));
    }
  }
  // Both parts must match: 403 with "bad_request" falls through to Server, and 401 with it becomes
  // AuthFailed on the next line.
  if (status == 400 && code == "bad_request") return ServerApiError::of(K::BadRequest, std::move(message));
  if (status == 401 && code != "unauthorized") return ServerApiError::of(K::AuthFailed, std::move(message));
  // Keeps status and code, since the kind alone does not say what was refused. The code is copied
  // because the error may outlive the text the view points at.
  return ServerApiError::server(status, std::string(code), std::move(message), hint);
}

}  // namespace qv::wires
