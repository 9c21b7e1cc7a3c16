#include "core/identity/cert/cert_envelope.h"

#include <algorithm>

#include "core/domain/crypto/base64.h"

namespace qv::identity {
namespace detail_cert_envelope {
constexpr std::size_t kOverhead = 4 + crypto::kSignatureSize;
}

std::string encode_cert_envelope(const SignedCertBody& cert) {
  crypto::Bytes buf;
  buf.reserve(cert.body.size() + detail_cert_envelope::kOverhead);
  const auto len = static_cast<std::uint32_t>(cert.body.size());
  for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<std::uint8_t>(len >> shift));
  buf.insert(buf.end(), cert.body.begin(), cert.body.end());
  buf.insert(buf.end(), cert.signature.begin(), cert.signature.end());
  return crypto::base64url_encode(buf);
}

Result<SignedCertBody> decode_cert_envelope(std::string_view text) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return std::unexpected(QvError(ErrorKind::CertInvalid, "cert not base64url"));
  if (bytes->size() < detail_cert_envelope::kOverhead) {
    return std::unexpected(QvError(ErrorKind::CertInvalid, "cert envelope too short"));
  }
  const std::uint64_t len = (std::uint64_t{(*bytes)[0]} << 24) | (std::uint64_t{(*bytes)[1]} << 16) |
                            (std::uint64_t{(*bytes)[2]} << 8) | std::uint64_t{(*bytes)[3]};
  if (bytes->size() != len + detail_cert_envelope::kOverhead) {
    return std::unexpected(QvError(ErrorKind::CertInvalid, "cert envelope length mismatch"));
  }
  SignedCertBody out;
  const auto body_begin = bytes->begin() + 4;
  const auto body_end = body_begin + static_cast<std::ptrdiff_t>(len);
  out.body.assign(body_begin, body_end);
  std::copy(body_end, bytes->end(), out.signature.begin());
  return out;
}

}  // namespace qv::identity
