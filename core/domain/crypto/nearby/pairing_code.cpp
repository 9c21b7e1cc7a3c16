/*
 * Writes and reads the pairing code, a URI prefix followed by key=value segments. Reading goes
 * from cheap to costly: length, prefix, a pass that collects raw values, presence of the required
 * keys, then decoding. The result is filled in after the binary fields have decoded, so a failure
 * returns only an error.
 */
#include "core/domain/crypto/nearby/pairing_code.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/nearby/nearby_code_parts_internal.h"
#include "core/domain/crypto/percent_encoding.h"
#include "core/domain/utf8.h"

namespace qv::nearby {

std::string write_pairing_code(const DeviceKey& device_key, const CertFingerprint& fingerprint,
                               const CodeNonce& nonce, std::string_view address, std::string_view name,
                               std::string_view type) {
  std::string out(kPairingPrefix);
  // base64url output holds no "&" or "=" here, so binary fields go in as they are. The texts
  // further down are percent-encoded, since a raw "&" in a name would start a new segment.
  out.append(kKeyDeviceKey).append("=").append(crypto::base64url_encode(device_key));
  out.append("&").append(kKeyFingerprint).append("=").append(crypto::base64url_encode(fingerprint));
  out.append("&").append(kKeyNonce).append("=").append(crypto::base64url_encode(nonce));
  out.append("&").append(kKeyAddress).append("=").append(crypto::percent_encode(address));
  out.append("&").append(kKeyName).append("=").append(crypto::percent_encode(name));
  out.append("&").append(kKeyType).append("=").append(crypto::percent_encode(type));
  return out;
}

Result<PairingCode> read_pairing_code(std::string_view text) {
  // A scanned code is outside input: bound it before any work is done on it.
  if (text.size() > kMaxCodeBytes)
    return fail(ErrorKind::Protocol, "pairing code: payload is over " + std::to_string(kMaxCodeBytes) + " bytes (" +
                                         std::to_string(text.size()) + ")");
  if (!text.starts_with(kPairingPrefix))
    return fail(ErrorKind::Protocol, "not a " + std::string(kPairingPrefix) + " URI");

  // Raw values are views into text. Assigning over an earlier one makes the last duplicate win,
  // and an earlier duplicate is never decoded, so its content cannot cause an error.
  std::optional<std::string_view> dk, fp, n, a, nm, ty;
  for (const auto& seg : detail::split_query(text.substr(kPairingPrefix.size()))) {
    if (!seg.has_value) return fail(ErrorKind::Protocol, "malformed query segment: " + to_valid_utf8(seg.whole));
    if (seg.key == kKeyDeviceKey) dk = seg.value;
    else if (seg.key == kKeyFingerprint) fp = seg.value;
    else if (seg.key == kKeyNonce) n = seg.value;
    else if (seg.key == kKeyAddress) a = seg.value;
    else if (seg.key == kKeyName) nm = seg.value;
    else if (seg.key == kKeyType) ty = seg.value;
  }
  // Presence is settled for the three required keys before any is decoded: a code with a bad dk
  // and no n reports the missing n.
  if (!dk) return fail(ErrorKind::Protocol, "missing dk field");
  if (!fp) return fail(ErrorKind::Protocol, "missing fp field");
  if (!n) return fail(ErrorKind::Protocol, "missing n field");

  PairingCode code;
  auto device_key = detail::decode_fixed_field<kDeviceKeySize>(kKeyDeviceKey, *dk);
  if (!device_key) return fail(device_key.error());
  auto fingerprint = detail::decode_fixed_field<kFingerprintSize>(kKeyFingerprint, *fp);
  if (!fingerprint) return fail(fingerprint.error());
  auto nonce = detail::decode_fixed_field<kNonceSize>(kKeyNonce, *n);
  if (!nonce) return fail(nonce.error());
  code.device_key = *device_key;
  code.fingerprint = *fingerprint;
  code.nonce = *nonce;
  // Tested for presence, not content: "nm=" gives an empty name, while no nm leaves the name
  // unset. The address has no such distinction and is empty in both cases.
  if (a) code.address = crypto::percent_decode_lossy(*a);
  if (nm) code.name = crypto::percent_decode_lossy(*nm);
  if (ty) code.type = crypto::percent_decode_lossy(*ty);
  return code;
}

}  // namespace qv::nearby
