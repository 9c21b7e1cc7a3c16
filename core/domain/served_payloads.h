// The device certificates and revocations that the account server serves for
// an account, each a payload signed by the account's Ed25519 key so a device
// can check what the server hands out without trusting the server. The signed
// bytes are the payload's canonical JSON; checks rebuild them from the decoded
// record, never from the bytes the server sent. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv {

struct CertPayload {
  std::string account_id;
  std::string device_id;
  std::string device_pubkey;
  std::int64_t enrolled_at = 0;
  std::string name;
  std::string type;
  std::int64_t v = 1;
};

// A served device certificate: the payload and the base64 account signature.
struct DeviceCert {
  CertPayload payload;
  std::string sig;
};

struct RevocationPayload {
  std::string account_id;
  std::string device_id;
  std::int64_t revoked_at = 0;
  std::int64_t roster_version = 0;
  std::int64_t v = 1;
};

struct Revocation {
  RevocationPayload payload;
  std::string sig;
};

// The payload as a JSON object with exactly its seven members.
nlohmann::json cert_payload_json(const CertPayload& p);
// The bytes the account key signs: the canonical JSON of cert_payload_json.
std::string cert_payload_canonical(const CertPayload& p);
// The bytes the account key signs for a revocation (its canonical JSON).
std::string revocation_payload_json(const RevocationPayload& p);

// Succeed, or CertInvalid "server contract: {detail}", first failure met:
//   "unsupported version {v}", "account id does not match the account",
//   "signature is not valid base64", "signature must be 64 bytes",
//   "account pubkey is not a valid point", "signature verification failed".
// `expected_account_id` is the account the caller asked about; its letters
// are compared in lower case, the form every id takes inside the core.
Status verify_served_device_cert(const DeviceCert& cert, std::string_view expected_account_id,
                                 const crypto::Ed25519PublicKey& account_pub);
Status verify_served_revocation(const Revocation& rev, std::string_view expected_account_id,
                                const crypto::Ed25519PublicKey& account_pub);

// The 32 bytes of a device id text of 64 hexadecimal digits of either case, or
// InvalidArgument "device_id must be 64 hex chars, got {length}" /
// "device_id is not valid hex".
Result<crypto::ByteArray<32>> parse_device_id_hex(std::string_view text);

// True when `key` is not usable as an account public key: it does not decode
// to a curve point, or the point has small order. A point outside the
// prime-order subgroup that is not itself of small order counts as usable.
bool account_key_is_unusable(const crypto::Ed25519PublicKey& key);

// CertInvalid "account key chain: {detail}".
QvError account_key_chain_error(std::string_view detail);

}  // namespace qv
