/*
 * Writes and reads the quick-share code. The reader bounds the length, finds the version between
 * the scheme and "/quick?", and refuses other versions before it looks at the query. It then
 * gathers raw values, checks the mode, and decodes the required fields one after another. Errors
 * are of kind Protocol, and the outside text they quote is clipped.
 */
#include "core/domain/crypto/nearby/quick_share_qr.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/nearby/nearby_code_parts_internal.h"
#include "core/domain/crypto/percent_encoding.h"

namespace qv::nearby {
namespace {

constexpr std::string_view kPrefix = "quick-share QR: ";
constexpr std::string_view kOtherVersionText =
    "Quick Share code from a different app version — update both devices and try again";
// Limits in characters, not bytes. Without them an error could repeat nearly the whole scanned
// text, up to 1024 bytes.
constexpr std::size_t kQuotedVersionChars = 16;
constexpr std::size_t kQuotedSegmentChars = 32;
constexpr std::size_t kQuotedModeChars = 24;

std::unexpected<QvError> protocol(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

std::unexpected<QvError> missing(std::string_view key) {
  return protocol(std::string(kPrefix) + "missing `" + std::string(key) + "` field");
}

// The version part must be "v" and a decimal 8-bit number equal to 1.
bool version_is_supported(std::string_view version) {
  // parse_decimal accepts a leading "+" and leading zeros, so "v1", "v01" and "v+1" all pass.
  // "v256" exceeds the 8-bit maximum and is refused like any other version.
  if (!version.starts_with('v')) return false;
  const auto number = detail::parse_decimal(version.substr(1), 0xFF);
  return number && *number == kQuickShareVersion;
}

}  // namespace

std::string write_quick_share_qr(const EphemeralKey& ek, const DeviceKey& device_key,
                                 const CertFingerprint& fingerprint, const CodeNonce& nonce, std::uint64_t expiry,
                                 const QuickShareQrExtras& extras) {
  std::string out(kQuickSharePrefix);
  out.append(kKeyMode).append("=").append(kQuickShareModeSend);
  out.append("&").append(kKeyEphemeralKey).append("=").append(crypto::base64url_encode(ek));
  out.append("&").append(kKeyDeviceKey).append("=").append(crypto::base64url_encode(device_key));
  out.append("&").append(kKeyFingerprint).append("=").append(crypto::base64url_encode(fingerprint));
  out.append("&").append(kKeyNonce).append("=").append(crypto::base64url_encode(nonce));
  out.append("&").append(kKeyExpiry).append("=").append(std::to_string(expiry));
  // Extras are written when set, even if empty: an empty name gives "&nm=", an unset one gives
  // nothing. At most one address is written, although the reader takes several.
  if (extras.address) out.append("&").append(kKeyAddress).append("=").append(crypto::percent_encode(*extras.address));
  if (extras.name) out.append("&").append(kKeyName).append("=").append(crypto::percent_encode(*extras.name));
  if (extras.type) out.append("&").append(kKeyType).append("=").append(crypto::percent_encode(*extras.type));
  return out;
}

Result<QuickShareQr> read_quick_share_qr(std::string_view text) {
  if (text.size() > kMaxCodeBytes)
    return protocol(std::string(kPrefix) + "payload is over " + std::to_string(kMaxCodeBytes) + " bytes (" +
                    std::to_string(text.size()) + ")");
  const std::size_t path = text.starts_with(kScheme) ? text.find(kQuickSharePath, kScheme.size()) : text.npos;
  if (path == text.npos) return protocol("not a " + std::string(kQuickSharePrefix) + " URI");
  const std::string_view version = text.substr(kScheme.size(), path - kScheme.size());
  if (!version_is_supported(version))
    return protocol("unsupported quick-share QR version `" + detail::first_chars(version, kQuotedVersionChars) +
                    "` (this build speaks v" + std::to_string(kQuickShareVersion) + ")");

  QuickShareQr qr;
  std::optional<std::string_view> m, n, ek, dk, fp, nm, ty, exp;
  for (const auto& seg : detail::split_query(text.substr(path + kQuickSharePath.size()))) {
    if (!seg.has_value)
      return protocol(std::string(kPrefix) + "malformed query segment `" +
                      detail::first_chars(seg.whole, kQuotedSegmentChars) + "`");
    if (seg.key == kKeyAddress) {
      // Addresses add up instead of replacing each other, repeats included, and keep their order.
      // The test comes before the push, so four are kept and a fifth fails the whole code. For the
      // other known keys the last value wins.
      if (qr.addresses.size() == kMaxQuickShareAddresses)
        return protocol(std::string(kPrefix) + "more than " + std::to_string(kMaxQuickShareAddresses) +
                        " addresses");
      qr.addresses.push_back(crypto::percent_decode_lossy(seg.value));
    } else if (seg.key == kKeyMode) {
      m = seg.value;
    } else if (seg.key == kKeyNonce) {
      n = seg.value;
    } else if (seg.key == kKeyEphemeralKey) {
      ek = seg.value;
    } else if (seg.key == kKeyDeviceKey) {
      dk = seg.value;
    } else if (seg.key == kKeyFingerprint) {
      fp = seg.value;
    } else if (seg.key == kKeyName) {
      nm = seg.value;
    } else if (seg.key == kKeyType) {
      ty = seg.value;
    } else if (seg.key == kKeyExpiry) {
      exp = seg.value;
    }
  }

  // Checked ahead of the required fields, so a code with another mode gets the advice to update
  // even when it lacks fields this reader needs. A code without "m" is accepted as a send code.
  if (m && *m != kQuickShareModeSend)
    return protocol(std::string(kOtherVersionText) + " (the code says `" + detail::first_chars(*m, kQuotedModeChars) +
                    "`)");

  // Each field is checked for presence and decoded before the next one is looked at, so a
  // malformed ek is reported ahead of a missing dk. Errors from decoding carry the field's key but
  // not the "quick-share QR: " prefix.
  if (!ek) return missing(kKeyEphemeralKey);
  auto ek_bytes = detail::decode_fixed_field<kEphemeralKeySize>(kKeyEphemeralKey, *ek);
  if (!ek_bytes) return fail(ek_bytes.error());
  if (!dk) return missing(kKeyDeviceKey);
  auto dk_bytes = detail::decode_fixed_field<kDeviceKeySize>(kKeyDeviceKey, *dk);
  if (!dk_bytes) return fail(dk_bytes.error());
  if (!fp) return missing(kKeyFingerprint);
  auto fp_bytes = detail::decode_fixed_field<kFingerprintSize>(kKeyFingerprint, *fp);
  if (!fp_bytes) return fail(fp_bytes.error());
  if (!n) return missing(kKeyNonce);
  auto n_bytes = detail::decode_fixed_field<kNonceSize>(kKeyNonce, *n);
  if (!n_bytes) return fail(n_bytes.error());
  if (!exp) return missing(kKeyExpiry);
  // The full 64-bit range is allowed: 18446744073709551615 reads, and one more is "number too
  // large". The value is returned as a plain number and is not compared with a clock here.
  const auto expiry = detail::parse_decimal(*exp, UINT64_MAX);
  if (!expiry) return protocol(std::string(kPrefix) + "bad `exp` (" + expiry.error() + ")");

  qr.ek = *ek_bytes;
  qr.device_key = *dk_bytes;
  qr.fingerprint = *fp_bytes;
  qr.nonce = *n_bytes;
  qr.expiry = *expiry;
  // Unset and empty stay distinct, matching what the writer does with its extras.
  if (nm) qr.name = crypto::percent_decode_lossy(*nm);
  if (ty) qr.type = crypto::percent_decode_lossy(*ty);
  return qr;
}

}  // namespace qv::nearby
