/*
 * Turns the hex texts of a wire record into fixed-size keys, a signature and envelope bytes,
 * stopping at the first field that does not decode. It judges form only; signatures, versions and
 * key validity are left to its callers.
 */
#include "core/identity/rotation/account_rotate_record.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "core/domain/crypto/hex.h"

namespace qv::identity {
namespace {

std::unexpected<QvError> malformed(std::string_view field) {
  return fail(ErrorKind::Protocol, fmt::format("account-rotate: malformed {}", field));
}

}  // namespace

// The order of the steps decides which field is named when several are bad, so moving one changes
// the reported error.
Result<AccountRotateRecord> decode_account_rotate(const AccountRotateWire& wire, RotateEnvelopes envelopes) {
  AccountRotateRecord out;
  auto sig = crypto::hex_decode_array<crypto::kSignatureSize>(wire.sig);
  if (!sig) return malformed("sig");
  out.sig = *sig;
  out.sealed.reserve(wire.sealed.size());
  for (const SealedEntryWire& e : wire.sealed) {
    auto pub = crypto::hex_decode_array<crypto::kPublicKeySize>(e.x25519_pub);
    if (!pub) return malformed("sealed x25519Pub");
    if (envelopes == RotateEnvelopes::kCheckOnly) {
      // Accepts what a full decode would, without allocating: "00g1" fails on its digit, "001" on
      // its length, and an empty text passes.
      const bool hex = e.env.size() % 2 == 0 &&
                       std::ranges::all_of(e.env, [](char c) { return crypto::hex_digit_value(c) >= 0; });
      if (!hex) return malformed("sealed env");
      // The entry is kept with an empty envelope, so the recipients and their count match those of
      // a full decode.
      out.sealed.emplace_back(crypto::Bytes{}, *pub);
      continue;
    }
    auto env = crypto::hex_decode(e.env);
    if (!env) return malformed("sealed env");
    out.sealed.emplace_back(std::move(*env), *pub);
  }
  auto new_pub = crypto::hex_decode_array<crypto::kPublicKeySize>(wire.new_account_pub);
  if (!new_pub) return malformed("newAccountPub");
  out.new_account_pub = *new_pub;
  out.removed_device_id = wire.removed_device_id;
  out.new_roster_version = wire.new_roster_version;
  auto eph = crypto::hex_decode_array<crypto::kPublicKeySize>(wire.rot_eph_pub);
  if (!eph) return malformed("rotEphPub");
  out.rot_eph_pub = *eph;
  out.v = wire.v;
  return out;
}

}  // namespace qv::identity
