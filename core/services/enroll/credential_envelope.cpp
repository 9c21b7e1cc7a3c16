#include "core/services/enroll/credential_envelope.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519_point.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/utf8.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {
namespace detail_credential_envelope {

constexpr std::size_t kTwoByteMax = 0xFFFF;

// ---------------------------------------------------------------- writing

// Heads in the envelope's three forms: inline below 24, one length byte up to
// 255, two above; nothing longer exists in an envelope.
struct EnvelopeOut {
  crypto::SecretBytes buf{4096};
  std::size_t len = 0;
  std::string_view too_long;  // what first outgrew the two-byte form

  void raw(std::uint8_t b) {
    if (len == buf.size()) {
      crypto::SecretBytes bigger(buf.size() * 2);
      std::copy_n(buf.view().begin(), len, bigger.mutable_view().begin());
      buf = std::move(bigger);
    }
    buf.mutable_view()[len++] = b;
  }
  void raw(crypto::ByteView bytes) {
    for (const std::uint8_t b : bytes) raw(b);
  }
  void head(std::uint8_t major, std::size_t n, std::string_view what) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (n > kTwoByteMax) {
      if (too_long.empty()) too_long = what;
      n = 0;
    }
    if (n < 24) {
      raw(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xFF) {
      raw(static_cast<std::uint8_t>(m | 24));
      raw(static_cast<std::uint8_t>(n));
    } else {
      raw(static_cast<std::uint8_t>(m | 25));
      raw(static_cast<std::uint8_t>(n >> 8));
      raw(static_cast<std::uint8_t>(n));
    }
  }
  void text(std::string_view s, std::string_view what) {
    head(3, s.size(), what);
    raw(crypto::as_bytes(s));
  }
  void bytes(crypto::ByteView b, std::string_view what) {
    head(2, b.size(), what);
    raw(b);
  }
  void uint(std::uint64_t v) {
    if (v < 24) {
      raw(static_cast<std::uint8_t>(v));
      return;
    }
    const int width = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    raw(static_cast<std::uint8_t>(width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
    for (int i = width - 1; i >= 0; --i) raw(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void cert(const identity::SignedCertBody& c) {
    raw(0xA2);
    text("sig", "sig");
    bytes(c.signature, "sig");
    text("body", "body");
    bytes(c.body, "certificate body");
  }
};

// ---------------------------------------------------------------- reading

std::unexpected<QvError> bad(std::string text) { return enroll_fail(EnrollErrorKind::EnvelopeFormat, std::move(text)); }

class EnvelopeIn {
 public:
  explicit EnvelopeIn(crypto::ByteView b) : b_(b) {}

  Result<std::uint8_t> byte() {
    if (pos_ >= b_.size()) return bad("envelope CBOR truncated");
    return b_[pos_++];
  }

  // The length of a head of `major` in the envelope's forms (inline, 24, 25),
  // or nothing for any other head.
  Result<std::optional<std::size_t>> length(std::uint8_t major) {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if ((*h >> 5) != major) return std::optional<std::size_t>{};
    const std::uint8_t info = *h & 0x1F;
    if (info < 24) return std::optional<std::size_t>{info};
    if (info == 24) {
      auto n = byte();
      if (!n) return std::unexpected(n.error());
      return std::optional<std::size_t>{*n};
    }
    if (info == 25) {
      auto hi = byte();
      if (!hi) return std::unexpected(hi.error());
      auto lo = byte();
      if (!lo) return std::unexpected(lo.error());
      return std::optional<std::size_t>{(std::size_t(*hi) << 8) | *lo};
    }
    return std::optional<std::size_t>{};
  }

  Result<crypto::ByteView> string_body(std::uint8_t major, std::string_view expected, std::string_view truncated) {
    auto n = length(major);
    if (!n) return std::unexpected(n.error());
    if (!*n) return bad(std::string(expected));
    if (b_.size() - pos_ < **n) return bad(std::string(truncated));
    auto out = b_.subspan(pos_, **n);
    pos_ += **n;
    return out;
  }

  Result<crypto::ByteView> bstr() { return string_body(2, "envelope CBOR: expected bstr", "envelope CBOR: bstr truncated"); }

  Result<std::string> tstr() {
    auto v = string_body(3, "envelope CBOR: expected tstr", "envelope CBOR: tstr truncated");
    if (!v) return std::unexpected(v.error());
    std::string s(reinterpret_cast<const char*>(v->data()), v->size());
    if (!is_valid_utf8(s)) return bad("envelope CBOR: tstr not utf-8");
    return s;
  }

  template <std::size_t N>
  Status fixed_bstr(std::span<std::uint8_t, N> out) {
    auto v = bstr();
    if (!v) return std::unexpected(v.error());
    if (v->size() != N) return bad(fmt::format("envelope CBOR: expected {}-byte bstr", N));
    std::copy(v->begin(), v->end(), out.begin());
    return {};
  }

  Result<std::size_t> array_header() {
    auto n = length(4);
    if (!n) return std::unexpected(n.error());
    if (!*n) return bad("envelope CBOR: expected array");
    return **n;
  }

  Result<std::uint64_t> uint() {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h < 24) return std::uint64_t{*h};
    int width = 0;
    switch (*h) {
      case 0x18: width = 1; break;
      case 0x19: width = 2; break;
      case 0x1A: width = 4; break;
      case 0x1B: width = 8; break;
      default: return bad("envelope CBOR: expected uint");
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      v = (v << 8) | *b;
    }
    return v;
  }

  Status key(std::string_view expected) {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (static_cast<std::size_t>(*h) != 0x60 + expected.size()) return bad("envelope CBOR: bad text-key header");
    if (b_.size() - pos_ < expected.size()) return bad("envelope CBOR: text-key truncated");
    const auto got = b_.subspan(pos_, expected.size());
    pos_ += expected.size();
    if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end(),
                    [](std::uint8_t a, char c) { return a == static_cast<std::uint8_t>(c); })) {
      return bad(fmt::format("envelope CBOR: expected key '{}'", expected));
    }
    return {};
  }

  Result<identity::SignedCertBody> cert() {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h != 0xA2) return bad("envelope CBOR: expected map header");
    identity::SignedCertBody c;
    if (auto st = key("sig"); !st) return std::unexpected(st.error());
    if (auto st = fixed_bstr<64>(c.signature); !st) return std::unexpected(st.error());
    if (auto st = key("body"); !st) return std::unexpected(st.error());
    auto body = bstr();
    if (!body) return std::unexpected(body.error());
    c.body.assign(body->begin(), body->end());
    return c;
  }

 private:
  crypto::ByteView b_;
  std::size_t pos_ = 0;
};

#define QV_ENVELOPE_TRY(expr)                          \
  if (auto st_ = (expr); !st_) {                       \
    return std::unexpected(std::move(st_.error()));    \
  }

Result<EnrollCredentialEnvelope> read_envelope(EnvelopeIn& in) {
  auto h = in.byte();
  if (!h) return std::unexpected(h.error());
  if (*h < 0xA0 || *h > 0xB7) return bad("envelope CBOR: expected map header");
  const std::size_t size = *h - 0xA0u;
  if (size != 5 && size != 6) return bad(fmt::format("envelope CBOR: unexpected map size {}", size));
  EnrollCredentialEnvelope e;
  QV_ENVELOPE_TRY(in.key("aid"));
  QV_ENVELOPE_TRY(in.fixed_bstr<32>(e.aid));
  QV_ENVELOPE_TRY(in.key("acct"));
  QV_ENVELOPE_TRY(in.fixed_bstr<32>(e.acct));
  QV_ENVELOPE_TRY(in.key("cert"));
  auto cert = in.cert();
  if (!cert) return std::unexpected(cert.error());
  e.cert = std::move(*cert);
  QV_ENVELOPE_TRY(in.key("seed"));
  e.seed = crypto::SecretBytes(32);
  QV_ENVELOPE_TRY(in.fixed_bstr<32>(e.seed.mutable_view().first<32>()));
  QV_ENVELOPE_TRY(in.key("roster"));
  auto roster = in.array_header();
  if (!roster) return std::unexpected(roster.error());
  if (*roster > kEnvelopeRosterCap) return bad(fmt::format("envelope roster too large ({} > {})", *roster, kEnvelopeRosterCap));
  for (std::size_t i = 0; i < *roster; ++i) {
    auto c = in.cert();
    if (!c) return std::unexpected(c.error());
    e.roster.push_back(std::move(*c));
  }
  if (size == 6) {
    QV_ENVELOPE_TRY(in.key("profile"));
    auto count = in.array_header();
    if (!count) return std::unexpected(count.error());
    if (*count > kEnvelopeProfileCap) {
      return bad(fmt::format("envelope profile too large ({} > {})", *count, kEnvelopeProfileCap));
    }
    for (std::size_t i = 0; i < *count; ++i) {
      auto items = in.array_header();
      if (!items) return std::unexpected(items.error());
      if (*items != 3) return bad(fmt::format("envelope CBOR: expected {}-array, got {}", 3, *items));
      wires::ProfileFieldEntry entry;
      auto k = in.tstr();
      if (!k) return std::unexpected(k.error());
      auto v = in.tstr();
      if (!v) return std::unexpected(v.error());
      auto n = in.uint();
      if (!n) return std::unexpected(n.error());
      if (k->size() > kEnvelopeProfileKeyCap || v->size() > kEnvelopeProfileValueCap) {
        return bad("envelope profile key/value too long");
      }
      e.profile.push_back({std::move(*k), std::move(*v), *n});
    }
  }
  return e;
}

#undef QV_ENVELOPE_TRY

}  // namespace detail_credential_envelope

Result<crypto::SecretBytes> write_credential_envelope(const EnrollCredentialEnvelope& e) {
  detail_credential_envelope::EnvelopeOut out;
  out.raw(e.profile.empty() ? 0xA5 : 0xA6);
  out.text("aid", "aid");
  out.bytes(e.aid, "aid");
  out.text("acct", "acct");
  out.bytes(e.acct, "acct");
  out.text("cert", "cert");
  out.cert(e.cert);
  out.text("seed", "seed");
  out.bytes(e.seed.view(), "seed");
  out.text("roster", "roster");
  out.head(4, e.roster.size(), "roster");
  for (const auto& c : e.roster) out.cert(c);
  if (!e.profile.empty()) {
    out.text("profile", "profile");
    out.head(4, e.profile.size(), "profile");
    for (const auto& p : e.profile) {
      out.raw(0x83);
      out.text(p.key, "profile key");
      out.text(p.value, "profile value");
      out.uint(p.rev);
    }
  }
  if (!out.too_long.empty()) {
    return enroll_fail(EnrollErrorKind::EnvelopeFormat, fmt::format("credential envelope: {} over 65535", out.too_long));
  }
  crypto::SecretBytes exact(out.len);
  std::copy_n(out.buf.view().begin(), out.len, exact.mutable_view().begin());
  return exact;
}

Result<EnrollCredentialEnvelope> read_credential_envelope(crypto::ByteView plaintext) {
  detail_credential_envelope::EnvelopeIn in(plaintext);
  return detail_credential_envelope::read_envelope(in);
}

crypto::Bytes envelope_associated_data(const EnvelopeSealKeys& k) {
  const auto label = crypto::as_bytes(crypto::labels::kEnroll);
  crypto::Bytes ad(label.begin(), label.end());
  for (crypto::ByteView part : {crypto::ByteView(k.enroll_id), crypto::ByteView(k.joiner_device_pub),
                                crypto::ByteView(k.inviter_device_pub), crypto::ByteView(k.inviter_eph_pub),
                                crypto::ByteView(k.joiner_eph_pub)}) {
    ad.insert(ad.end(), part.begin(), part.end());
  }
  return ad;
}

Result<crypto::Bytes> seal_credential_envelope(const EnvelopeSealKeys& k, crypto::ByteView plaintext) {
  if (!k.k_enroll) return enroll_fail(EnrollErrorKind::SealFailed, "credential envelope seal failed");
  return crypto::aead_seal(k.k_enroll->key(), crypto::labels::kEnrollEnvelopeNonce, plaintext, envelope_associated_data(k));
}

Result<EnrollCredentialEnvelope> open_credential_envelope(const EnvelopeSealKeys& k, crypto::ByteView sealed) {
  if (!k.k_enroll) return enroll_fail(EnrollErrorKind::EnvelopeFormat, "k_enroll not derived");
  auto plain = crypto::aead_open_secret(k.k_enroll->key(), crypto::labels::kEnrollEnvelopeNonce, sealed,
                                        envelope_associated_data(k));
  if (!plain) return enroll_fail(EnrollErrorKind::ProofFailed, "credential envelope failed to open (B.9.4)");
  auto e = read_credential_envelope(plain->view());
  if (!e) return e;
  // The certificate must name this device's own key, which needs no point check.
  crypto::Ed25519PointMemo points;
  points.note_own_key(k.joiner_device_pub);
  auto body = identity::verify_device_cert(e->cert.body, e->cert.signature, e->aid, points);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->did != k.joiner_device_pub) return enroll_fail(EnrollErrorKind::CertDeviceMismatch);
  return e;
}

}  // namespace qv::enroll
