/*
 * Rebuilds the signed bytes of served certificates and revocations and checks them against the
 * account key. Both public verify functions hand their record's fields and a lambda to
 * verify_served, which runs the checks in a fixed order and returns the first failure. The lambdas
 * call the payload builders, so adding, renaming or dropping a member there changes the bytes that
 * signatures are checked against. The other functions parse device ids and judge account keys;
 * nothing here keeps state between calls.
 */
#include "core/domain/served_payloads.h"

#include <algorithm>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/ed25519_point.h"
#include "core/domain/crypto/hex.h"

namespace qv {
namespace {

using nlohmann::json;

std::unexpected<QvError> contract_error(std::string_view detail) {
  return fail(ErrorKind::CertInvalid, fmt::format("server contract: {}", detail));
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

// The seven steps both served records go through; `canonical` writes the
// payload's signed bytes and is called only once the cheap checks passed.
template <class Canonical>
Status verify_served(std::int64_t v, std::string_view account_id, std::string_view sig_b64,
                     std::string_view expected_account_id, const crypto::Ed25519PublicKey& account_pub,
                     Canonical canonical) {
  if (v != 1) return contract_error(fmt::format("unsupported version {}", v));
  // Only the caller's id is lowered: an expected "AB" matches a served "ab", but a served "AB" is
  // refused.
  if (account_id != lower_ascii(expected_account_id)) return contract_error("account id does not match the account");
  const std::string bytes = canonical();
  auto sig = crypto::base64_decode(sig_b64);
  if (!sig) return contract_error("signature is not valid base64");
  // Must come before the copy below, which writes every decoded byte into the fixed-size s.
  if (sig->size() != crypto::kSignatureSize) return contract_error("signature must be 64 bytes");
  // Tested apart from the signature so that a bad key gets its own error text instead of
  // "signature verification failed".
  if (!crypto::ed25519_point_decodes(account_pub)) return contract_error("account pubkey is not a valid point");
  crypto::Ed25519Signature s{};
  std::ranges::copy(*sig, s.begin());
  if (!crypto::ed25519_verify_strict(account_pub, crypto::as_bytes(bytes), s))
    return contract_error("signature verification failed");
  return {};
}

}  // namespace

json cert_payload_json(const CertPayload& p) {
  return json{{"account_id", p.account_id}, {"device_id", p.device_id}, {"device_pubkey", p.device_pubkey},
              {"enrolled_at", p.enrolled_at}, {"name", p.name},           {"type", p.type},
              {"v", p.v}};
}

std::string cert_payload_canonical(const CertPayload& p) { return canonical_json(cert_payload_json(p)); }

// Returns the canonical text itself, not a JSON object as cert_payload_json does.
std::string revocation_payload_json(const RevocationPayload& p) {
  return canonical_json(json{{"account_id", p.account_id},
                             {"device_id", p.device_id},
                             {"revoked_at", p.revoked_at},
                             {"roster_version", p.roster_version},
                             {"v", p.v}});
}

Status verify_served_device_cert(const DeviceCert& cert, std::string_view expected_account_id,
                                 const crypto::Ed25519PublicKey& account_pub) {
  return verify_served(cert.payload.v, cert.payload.account_id, cert.sig, expected_account_id, account_pub,
                       [&] { return cert_payload_canonical(cert.payload); });
}

Status verify_served_revocation(const Revocation& rev, std::string_view expected_account_id,
                                const crypto::Ed25519PublicKey& account_pub) {
  return verify_served(rev.payload.v, rev.payload.account_id, rev.sig, expected_account_id, account_pub,
                       [&] { return revocation_payload_json(rev.payload); });
}

Result<crypto::ByteArray<32>> parse_device_id_hex(std::string_view text) {
  // The length is tested first, so 63 characters report their length even when one of them is not
  // a hex digit.
  if (text.size() != 64)
    return fail(ErrorKind::InvalidArgument, fmt::format("device_id must be 64 hex chars, got {}", text.size()));
  auto bytes = crypto::hex_decode_array<32>(text);
  if (!bytes) return fail(ErrorKind::InvalidArgument, "device_id is not valid hex");
  return *bytes;
}

bool account_key_is_unusable(const crypto::Ed25519PublicKey& key) {
  // The small-order test runs only on a key that decodes; one that does not is already unusable.
  return !crypto::ed25519_point_decodes(key) || crypto::ed25519_point_has_small_order(key);
}

QvError account_key_chain_error(std::string_view detail) {
  return {ErrorKind::CertInvalid, fmt::format("account key chain: {}", detail)};
}

}  // namespace qv
