/*
 * Converts adverts to and from JSON, packs and splits the certificate bytes, and lays out the
 * message a device signs. The helpers that check JSON values report a wrong type by throwing, and
 * the reader turns that into a Protocol error, so no such exception leaves it. The byte layouts
 * are fixed by offsets: sender and receiver must agree on them exactly, or lengths and signatures
 * no longer match.
 */
#include "core/services/discovery/account_lane/discovery_advert.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "core/domain/crypto/base64.h"

namespace qv::discovery {
namespace discovery_advert_detail {

// 22 bytes, the same on every device.
constexpr std::string_view kMembershipLabel = "quorvane-acct-advert-1";
// membership_message uses the offsets 22 and 54 as plain numbers, which hold only for a label of
// this length: 22 + 32 + 8 = 62 bytes.
static_assert(kMembershipLabel.size() == 22);

using nlohmann::json;

std::string text_of(const json& v, const char* key) {
  // Checked before get, because the library's own type error is not an invalid_argument and the
  // reader's second handler would not catch it.
  if (!v.is_string()) throw std::invalid_argument(fmt::format("{} must be a string", key));
  return v.get<std::string>();
}
std::uint64_t u64_of(const json& v, const char* key, std::uint64_t max) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    // Accepts a non-negative integer that is stored as signed. Anything else ends in the throw:
    // -1, 1.5, 70000 for a port, or a number too large for 64 bits, which the parser holds as
    // floating point.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw std::invalid_argument(fmt::format("{} must be an integer 0..{}", key, max));
  }
  return v.get<std::uint64_t>();
}
std::optional<std::string> opt_text_of(const json& v, const char* key) {
  // An explicit null means the same as a missing key.
  if (v.is_null()) return std::nullopt;
  return text_of(v, key);
}

}  // namespace discovery_advert_detail

std::string write_discovery_advert(const DiscoveryAdvert& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accountId"] = a.account_id;
  j["cert"] = a.cert;
  j["membershipSig"] = a.membership_sig;
  j["nonceTs"] = a.nonce_ts;
  j["enrollPort"] = a.enroll_port;
  j["fingerprint"] = a.fingerprint;
  j["protocol"] = a.protocol;
  // The strings must be valid UTF-8, since dump throws on other bytes by default.
  return j.dump();
}

Result<DiscoveryAdvert> read_discovery_advert(std::string_view datagram) {
  using namespace discovery_advert_detail;
  auto bad = [](std::string why) { return fail(ErrorKind::Protocol, "parse_advert: " + why); };
  std::set<std::string> seen;
  bool duplicate = false;
  std::string duplicate_key;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // The parser itself would keep the last of two equal keys without a word, so they are caught
    // while parsing. Depth 1 limits this to the advert's own keys; repeats inside an unknown
    // nested value are ignored.
    if (depth == 1 && event == json::parse_event_t::key) {
      const auto k = parsed.get<std::string>();
      if (!seen.insert(k).second && !duplicate) {
        duplicate = true;
        duplicate_key = k;
      }
    }
    return true;
  };
  json j;
  try {
    j = json::parse(datagram.begin(), datagram.end(), cb);
  } catch (const json::exception& e) {
    return bad(e.what());
  }
  if (duplicate) return bad("duplicate field `" + duplicate_key + "`");
  DiscoveryAdvert a;
  try {
    if (j.is_array()) {
      // All eight places must be present, so enrollOffer has to be given as null when there is
      // none.
      if (j.size() != 8) return bad(fmt::format("invalid length {}, expected 8 values", j.size()));
      a.account_id = text_of(j[0], "accountId");
      a.cert = text_of(j[1], "cert");
      a.membership_sig = text_of(j[2], "membershipSig");
      a.nonce_ts = u64_of(j[3], "nonceTs", UINT64_MAX);
      a.enroll_port = static_cast<std::uint16_t>(u64_of(j[4], "enrollPort", 65535));
      a.enroll_offer = opt_text_of(j[5], "enrollOffer");
      a.fingerprint = text_of(j[6], "fingerprint");
      a.protocol = text_of(j[7], "protocol");
      return a;
    }
    if (!j.is_object()) return bad("expected an object or an array");
    for (const char* key : {"accountId", "cert", "membershipSig", "nonceTs", "enrollPort", "fingerprint", "protocol"}) {
      // Tested before the reads below, because indexing a missing key would insert a null and the
      // error would speak of a wrong type instead.
      if (!j.contains(key)) return bad(fmt::format("missing field `{}`", key));
    }
    a.account_id = text_of(j["accountId"], "accountId");
    a.cert = text_of(j["cert"], "cert");
    a.membership_sig = text_of(j["membershipSig"], "membershipSig");
    a.nonce_ts = u64_of(j["nonceTs"], "nonceTs", UINT64_MAX);
    a.enroll_port = static_cast<std::uint16_t>(u64_of(j["enrollPort"], "enrollPort", 65535));
    if (j.contains("enrollOffer")) a.enroll_offer = opt_text_of(j["enrollOffer"], "enrollOffer");
    a.fingerprint = text_of(j["fingerprint"], "fingerprint");
    a.protocol = text_of(j["protocol"], "protocol");
  } catch (const std::invalid_argument& e) {
    return bad(e.what());
  }
  return a;
}

crypto::Bytes encode_advert_cert_bytes(crypto::ByteView body, const crypto::Ed25519Signature& signature) {
  crypto::Bytes out;
  // 68 is the 4-byte length plus the 64-byte signature.
  out.reserve(body.size() + 68);
  const auto len = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 300 bytes is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

Result<crypto::Bytes> advert_b64_decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return fail(ErrorKind::Protocol, "padding is not allowed");
  auto d = crypto::base64url_decode(text);
  if (!d) return fail(ErrorKind::Protocol, d.error().text);
  return d;
}

Result<AdvertCert> decode_advert_cert(std::string_view cert_text) {
  auto bytes = advert_b64_decode(cert_text);
  if (!bytes) return fail(ErrorKind::Protocol, fmt::format("advert cert base64 decode: {}", bytes.error().text));
  const auto& b = *bytes;
  // 68 bytes is the size with an empty body. From here on the four length bytes and the 64
  // signature bytes are known to exist.
  if (b.size() < 68) return fail(ErrorKind::Protocol, "advert cert too short");
  // Widened to 64 bits so that adding 68 cannot wrap: a stated length of 2^32 - 1 would give 67 in
  // 32 bits.
  const std::uint64_t len = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  // Must match exactly, so spare bytes after the signature are refused as well as missing ones.
  if (len + 68 != b.size()) {
    return fail(ErrorKind::Protocol, fmt::format("advert cert length mismatch: expected {} got {}", len + 68, b.size()));
  }
  AdvertCert c;
  c.body.assign(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  std::copy(b.end() - 64, b.end(), c.signature.begin());
  return c;
}

crypto::ByteArray<kMembershipMessageBytes> membership_message(const crypto::Ed25519PublicKey& account_key,
                                                              std::uint64_t nonce_ts) {
  using discovery_advert_detail::kMembershipLabel;
  crypto::ByteArray<kMembershipMessageBytes> m{};
  std::memcpy(m.data(), kMembershipLabel.data(), kMembershipLabel.size());
  std::copy(account_key.begin(), account_key.end(), m.begin() + 22);
  // Byte 54 gets the top eight bits and byte 61 the lowest. A time of 258 leaves 1 in byte 60 and
  // 2 in byte 61.
  for (int i = 0; i < 8; ++i) m[54 + i] = static_cast<std::uint8_t>(nonce_ts >> (56 - 8 * i));
  return m;
}

}  // namespace qv::discovery
