/*
 * Converts a certificate to and from its file frame: header, four-byte body length, body,
 * signature. Saving encodes the whole frame in memory before replace_file touches the disk, and
 * parsing reverses the encoding. Neither direction checks the signature; load_self_cert does that
 * after parsing.
 */
#include "core/identity/files/self_cert_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"

namespace qv::identity::files {

Result<crypto::Bytes> encode_self_cert_file(const SignedCertBody& cert) {
  // Must precede the cast below, which would silently drop the high bits of a larger size.
  if (cert.body.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::Internal, "self-cert body too large");
  const auto n = static_cast<std::uint32_t>(cert.body.size());
  crypto::Bytes out;
  out.reserve(kSelfCertOverhead + cert.body.size());
  out.insert(out.end(), kSelfCertHeader.begin(), kSelfCertHeader.end());
  // Most significant byte first: a body of 300 bytes is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), cert.body.begin(), cert.body.end());
  out.insert(out.end(), cert.signature.begin(), cert.signature.end());
  return out;
}

Result<SignedCertBody> parse_self_cert_file(crypto::ByteView bytes) {
  // The size test comes first, so the header and length reads below stay in range.
  if (bytes.size() < kSelfCertOverhead || !std::ranges::equal(bytes.first(kSelfCertHeader.size()), kSelfCertHeader))
    return fail(ErrorKind::Internal, "self-cert file malformed (header)");
  // 64 bits wide so the sum below cannot wrap: in 32 bits, a length of FF FF FF FF plus 74 would
  // give 73.
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | bytes[kSelfCertLengthOffset + i];
  // Equality rejects both a cut file and trailing bytes, and keeps both subspans below inside the
  // buffer.
  if (bytes.size() != n + kSelfCertOverhead) return fail(ErrorKind::Internal, "self-cert file malformed (length)");
  SignedCertBody cert;
  const auto body = bytes.subspan(kSelfCertBodyOffset, n);
  cert.body.assign(body.begin(), body.end());
  std::ranges::copy(bytes.subspan(kSelfCertBodyOffset + n, kSelfCertSignatureSize), cert.signature.begin());
  return cert;
}

Status save_self_cert_file(const std::filesystem::path& data_dir, const SignedCertBody& cert) {
  auto bytes = encode_self_cert_file(cert);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  static constexpr WriteTexts kTexts{
      .create = "create self-cert tmp: {}",
      .write = "write self-cert: {}",
      .fsync = "fsync self-cert: {}",
      .rename = "rename self-cert: {}",
  };
  return replace_file(data_dir, kSelfCertFile, *bytes, kTexts);
}

}  // namespace qv::identity::files
