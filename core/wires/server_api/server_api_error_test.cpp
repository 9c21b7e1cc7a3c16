/*
 * Pins the observable behaviour of ServerApiError: its catalogue rows, display texts, conversion
 * to QvError, and the choice of kind from a server reply. Most tests walk a local table of cases
 * and name the current row with SCOPED_TRACE, so a failure shows which input broke. Errors are
 * built through the factories or map_server_error_code, then compared by kind, by text or as whole
 * values. The tests share no mutable state and can run in any order. Expected strings are written
 * out in full, so a change of wording or code in the kind table must be repeated here.
 */
#include "core/wires/server_api/server_api_error.h"

#include <gtest/gtest.h>

#include "core/domain/error_catalogue.h"

namespace qv::wires {
namespace {

using K = ServerApiErrorKind;

// The list is written out by hand because C++ offers no way to walk an enum's values here. Its
// order does not matter to the loop that uses it.
const K kAllKinds[] = {
    K::Transport,     K::Decode,        K::CertInvalid,       K::DeviceFieldTooLong, K::UnknownAccount,
    K::DeviceRevoked, K::AuthFailed,    K::RateLimited,       K::OtpExpired,         K::OtpBadCode,
    K::HandleNotFound, K::BadRequest,   K::ClockSkew,         K::QuotaItemTooLarge,  K::QuotaExceeded,
    K::QuotaBandwidth, K::Expired,      K::ItemNotFound,      K::ItemNotReady,       K::ItemClaimed,
    K::UsernameTaken, K::UsernameInvalid, K::FriendNotFound,  K::OfferNotFound,      K::OfferQuota,
    K::EscrowNotFound, K::EscrowStaleVersion, K::Server,
};
// Raising the kind count without extending the list stops the build, so a new kind cannot miss the
// catalogue check unnoticed.
static_assert(std::size(kAllKinds) == kServerApiErrorKindCount);

// Each kind without a hint has its own catalogue row under "ServerApiError::" + its name.
TEST(ServerApiError, EveryKindHasItsCatalogueRow) {
  // No error built here carries a hint, so each lookup must return the kind's own code. A code
  // mistyped in the kind table leads to another catalogue row, whose key then differs from the
  // expected name.
  for (K kind : kAllKinds) {
    const std::string name(server_api_error_kind_name(kind));
    SCOPED_TRACE(name);
    // of() is enough even for Server and RateLimited, because without a hint the catalogue code
    // depends on the kind alone; the message "m" is never looked at.
    ServerApiError e = kind == K::ClockSkew ? ServerApiError::clock_skew(1) : ServerApiError::of(kind, "m");
    EXPECT_EQ(error_catalog_entry(server_api_error_catalog_key(e)).key, "ServerApiError::" + name);
  }
}

// Covers the three ways a text is filled: from the message, from the epoch for ClockSkew, and from
// status, code and message for Server. The RateLimited case sets a wait of 30 and expects no trace
// of it in the text.
TEST(ServerApiError, DisplayTexts) {
  struct Case {
    ServerApiError e;
    std::string_view text;
  };
  const Case cases[] = {
      {ServerApiError::of(K::Transport, "refused"), "server transport error: refused"},
      {ServerApiError::of(K::Decode, "eof"), "server response decode error: eof"},
      {ServerApiError::of(K::AuthFailed, "m"), "server authentication failed: m"},
      {ServerApiError::rate_limited("slow", 30), "rate limited: slow"},
      {ServerApiError::of(K::HandleNotFound, "m"), "handle not verified: m"},
      {ServerApiError::clock_skew(1704067200), "server clock skew (server epoch 1704067200); retry with corrected ts"},
      {ServerApiError::of(K::QuotaBandwidth, "m"), "mailbox quota: bandwidth exhausted: m"},
      {ServerApiError::of(K::ItemClaimed, "m"), "mailbox item claimed by another device: m"},
      {ServerApiError::of(K::FriendNotFound, "m"), "not found: m"},
      {ServerApiError::of(K::EscrowStaleVersion, "m"), "recovery escrow stale version: m"},
      {ServerApiError::server(401, "unauthorized", "who", {}), "server error 401 (unauthorized): who"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server_api_error_text(c.e), c.text);
  }
}

// Checks kind and text together, since many kinds share an ErrorKind and some share a text.
// FriendNotFound and EscrowNotFound both give "not found: m", and only the suffixes E-5C09 and
// E-5C0A separate them.
TEST(ServerApiError, ConversionToCoreErrorCarriesTheCode) {
  struct Case {
    ServerApiError e;
    ErrorKind kind;
    std::string_view text;
  };
  // Used with a Server error, where it must replace the default E-5603, so the text ends in "
  // [E-5C19]".
  const CatalogueHint reset_hint{true, 0x5C19};
  const Case cases[] = {
      {ServerApiError::of(K::Transport, "offline: this device reports no route to the internet"), ErrorKind::Transport,
       "offline: this device reports no route to the internet [E-2601]"},
      {ServerApiError::of(K::Decode, "eof"), ErrorKind::Protocol, "server decode: eof [E-3601]"},
      {ServerApiError::of(K::CertInvalid, "bad"), ErrorKind::CertInvalid, "bad [E-5701]"},
      {ServerApiError::of(K::DeviceFieldTooLong, "name"), ErrorKind::InvalidArgument, "name [E-5C01]"},
      {ServerApiError::of(K::UnknownAccount, "a"), ErrorKind::Internal, "unknown account: a [E-5C03]"},
      {ServerApiError::of(K::DeviceRevoked, "d"), ErrorKind::CertInvalid, "device revoked: d [E-5704]"},
      {ServerApiError::of(K::AuthFailed, "sig"), ErrorKind::CertInvalid, "sig [E-5702]"},
      {ServerApiError::rate_limited("slow", 30), ErrorKind::Internal, "rate limited: retry in 30s: slow [E-5601]"},
      {ServerApiError::rate_limited("slow", std::nullopt), ErrorKind::Internal, "rate limited: slow [E-5601]"},
      {ServerApiError::of(K::OtpExpired, "m"), ErrorKind::InvalidArgument, "otp expired: m [E-5C04]"},
      {ServerApiError::of(K::BadRequest, "m"), ErrorKind::InvalidArgument, "m [E-5602]"},
      {ServerApiError::clock_skew(99), ErrorKind::CertInvalid, "server clock skew (server epoch 99) [E-5703]"},
      {ServerApiError::of(K::QuotaItemTooLarge, "m"), ErrorKind::Internal, "mailbox quota: m [E-5501]"},
      {ServerApiError::of(K::QuotaBandwidth, "m"), ErrorKind::Internal, "mailbox quota: m [E-5503]"},
      {ServerApiError::of(K::UsernameTaken, "m"), ErrorKind::InvalidArgument, "username taken: m [E-5C07]"},
      {ServerApiError::of(K::FriendNotFound, "m"), ErrorKind::Internal, "not found: m [E-5C09]"},
      {ServerApiError::with_hint(K::FriendNotFound, "m", {true, 0x5001}), ErrorKind::Internal, "not found: m [E-5001]"},
      {ServerApiError::of(K::EscrowNotFound, "m"), ErrorKind::Internal, "not found: m [E-5C0A]"},
      {ServerApiError::of(K::EscrowStaleVersion, "m"), ErrorKind::Internal, "recovery escrow stale version: m [E-5C0B]"},
      {ServerApiError::server(500, "boom", "m", {}), ErrorKind::Internal, "server 500 (boom): m [E-5603]"},
      {ServerApiError::server(409, "account_reset", "gone", reset_hint), ErrorKind::Internal,
       "server 409 (account_reset): gone [E-5C19]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QvError q = server_error_to_core_error(c.e);
    EXPECT_EQ(q.kind, c.kind);
    // q.text already includes the code suffix, so this one comparison covers the wording, the
    // catalogue code and its formatting as four hexadecimal digits.
    EXPECT_EQ(q.text, c.text);
  }
  // format_qv_error puts the ErrorKind's own prefix in front. That is why the core text of
  // Transport is the bare message: with the display text, the result would name the transport
  // error twice.
  EXPECT_EQ(format_qv_error(server_error_to_core_error(ServerApiError::of(K::Transport, "offline"))),
            "transport error: offline [E-2601]");
}

// The first block of cases has one row for each entry of the server code table. Some use statuses
// that would lead elsewhere without the table, such as 401 with "device_revoked", which the status
// rule would turn into AuthFailed.
TEST(ServerApiError, ServerCodeTableAndStatusRules) {
  struct Case {
    std::uint16_t status;
    std::string_view code;
    K kind;
  };
  const Case cases[] = {
      {404, "not_found", K::FriendNotFound},
      {500, "otp_expired", K::OtpExpired},
      {400, "offer_quota", K::OfferQuota},
      {400, "cert_invalid", K::CertInvalid},
      {500, "rate_limited", K::RateLimited},
      {400, "otp_bad_code", K::OtpBadCode},
      {410, "item_expired", K::Expired},
      {409, "item_claimed", K::ItemClaimed},
      {409, "stale_version", K::EscrowStaleVersion},
      {401, "device_revoked", K::DeviceRevoked},
      {413, "quota_exceeded", K::QuotaExceeded},
      {404, "item_not_found", K::ItemNotFound},
      {409, "item_not_ready", K::ItemNotReady},
      {409, "username_taken", K::UsernameTaken},
      {404, "unknown_account", K::UnknownAccount},
      {429, "quota_bandwidth", K::QuotaBandwidth},
      {404, "offer_not_found", K::OfferNotFound},
      {400, "username_invalid", K::UsernameInvalid},
      {404, "escrow_not_found", K::EscrowNotFound},
      {403, "handle_not_verified", K::HandleNotFound},
      {413, "quota_item_too_large", K::QuotaItemTooLarge},
      {400, "device_field_too_long", K::DeviceFieldTooLong},
      // Codes outside the table go by status.
      {400, "bad_request", K::BadRequest},
      {403, "bad_request", K::Server},
      {401, "unauthorized", K::Server},
      {401, "bad_signature", K::AuthFailed},
      {401, "bad_request", K::AuthFailed},
      {401, "", K::AuthFailed},
      {409, "key_chain_conflict", K::Server},
      {500, "NOT_FOUND", K::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.code);
    // Every row gets the same wait and hint, although most kinds drop them; neither may influence
    // which kind is chosen. What is kept of them is checked after the loop.
    const ServerApiError e = map_server_error_code(c.status, c.code, "msg", 30, {true, 0x5001});
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, "msg");
  }
  // What each kind keeps of the reply.
  EXPECT_EQ(map_server_error_code(500, "rate_limited", "m", 30, {}).retry_after, 30u);
  // Compares the hint field itself and not the resulting code, so a lost applies flag would also
  // be noticed.
  EXPECT_EQ(map_server_error_code(404, "not_found", "m", {}, {true, 0x5001}).hint, (CatalogueHint{true, 0x5001}));
  // The hinted code equals the kind's own, 0x5C0B, so a check through server_api_error_catalog_key
  // would pass even if the hint were lost. Only the field shows that it was kept.
  EXPECT_EQ(map_server_error_code(409, "stale_version", "m", {}, {true, 0x5C0B}).hint, (CatalogueHint{true, 0x5C0B}));
  // Whole-value comparison: it proves that status, code and hint are kept and also that the wait
  // of 5 is dropped, because the expected error has no retry_after.
  EXPECT_EQ(map_server_error_code(409, "k", "m", 5, {true, 0x5C19}),
            ServerApiError::server(409, "k", "m", {true, 0x5C19}));
  // OtpExpired carries only its message, so the wait, the hint, the status and the code text must
  // all be back at their defaults for the two values to be equal.
  EXPECT_EQ(map_server_error_code(409, "otp_expired", "m", 5, {true, 0x5C19}),
            ServerApiError::of(K::OtpExpired, "m"));
}

// Takes both routes to a match: the key of a catalogue row, as with "account_reset" and 0x5C19,
// and the two fixed pairs.
TEST(ServerApiError, HasCode) {
  EXPECT_TRUE(server_error_has_code("account_reset", 0x5C19));
  // The text is a known server code, but 0x5001 belongs to the row for "not_found"; text and code
  // must name the same row.
  EXPECT_FALSE(server_error_has_code("account_reset", 0x5001));
  // One character short of the key's text, which shows that the whole remainder is compared and a
  // mere prefix does not count.
  EXPECT_FALSE(server_error_has_code("account_rese", 0x5C19));
  EXPECT_TRUE(server_error_has_code("not_found", 0x5001));
  EXPECT_TRUE(server_error_has_code("bad_signature", 0x5702));
  EXPECT_TRUE(server_error_has_code("bad_request", 0x5602));
  // Each half occurs in one of the fixed pairs, but not in the same one, so the pairs must not be
  // checked as two independent lists.
  EXPECT_FALSE(server_error_has_code("bad_signature", 0x5602));
  EXPECT_FALSE(server_error_has_code("Transport", 0x2601));  // a ServerApiError:: row names no server code
  EXPECT_FALSE(server_error_has_code("", 0));
}

}  // namespace
}  // namespace qv::wires
