/*
 * Writes and reads the CBOR maps inside a sealed rotation entry: the certificate map, and the seal
 * plaintext that carries it as a nested byte string. Both encoders compute the exact size, then
 * put the pairs in a fixed order. Both decoders check the pair count, read that many keys in
 * whatever order they come, and look for trailing bytes and then for missing fields once the loop
 * is done. The seed gets special care on both paths, so that it ends up only in a SecretBytes.
 */
#include "core/identity/rotation/rotation_seal_plaintext.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "core/identity/cert/cert_format.h"
#include "core/identity/rotation/rotation_cbor_internal.h"
#include "core/identity/rotation/rotation_format.h"

namespace qv::identity {
namespace {

namespace rf = rotation_format;
using detail::RotationCborReader;

std::unexpected<QvError> protocol(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

// Bytes of a head for `argument` in shortest form.
std::size_t head_size(std::uint64_t argument) {
  // The limits follow the CBOR head forms: 23 fits in the first byte (1), 24 takes 2 bytes, 256
  // takes 3, 65536 takes 5, and anything above 32 bits takes 9.
  return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffff ? 5 : 9;
}
std::size_t text_size(std::string_view s) { return head_size(s.size()) + s.size(); }
std::size_t bytes_size(std::size_t n) { return head_size(n) + n; }

}  // namespace

crypto::Bytes encode_cbor_cert(const SignedCertBody& cert) {
  crypto::Bytes out;
  // For a body of 200 bytes this is 1 + 4 + 66 + 5 + 202 = 278, the exact length of the result.
  out.reserve(1 + text_size(rf::kKeySig) + bytes_size(crypto::kSignatureSize) + text_size(rf::kKeyBody) +
              bytes_size(cert.body.size()));
  detail::put_cbor_head(out, cert_format::kMajorMap, rf::kCertFieldCount);
  detail::put_cbor_text(out, rf::kKeySig);
  detail::put_cbor_bytes(out, cert.signature);
  detail::put_cbor_text(out, rf::kKeyBody);
  detail::put_cbor_bytes(out, cert.body);
  return out;
}

Result<SignedCertBody> decode_cbor_cert(crypto::ByteView bytes) {
  RotationCborReader r(bytes);
  auto count = r.map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  // With the count fixed at two, a repeated key uses up the round of the other one, so it shows up
  // below as a missing field.
  if (*count != rf::kCertFieldCount) return protocol(fmt::format("CBOR-cert must have 2 fields, got {}", *count));
  std::optional<crypto::Ed25519Signature> sig;
  std::optional<crypto::Bytes> body;
  for (std::uint64_t i = 0; i < rf::kCertFieldCount; ++i) {
    auto key = r.text();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == rf::kKeySig) {
      auto s = r.bytes_of<crypto::kSignatureSize>();
      if (!s) return std::unexpected(std::move(s.error()));
      sig = *s;
    } else if (*key == rf::kKeyBody) {
      auto b = r.bytes();
      if (!b) return std::unexpected(std::move(b.error()));
      // Copied, because the reader gives a view into the input and the returned certificate may
      // outlive it.
      body.emplace(b->begin(), b->end());
    } else {
      return protocol(fmt::format("unexpected CBOR-cert key {}", *key));
    }
  }
  if (!r.at_end()) return protocol("trailing bytes in CBOR-cert");
  if (!body) return protocol("CBOR-cert missing body");
  if (!sig) return protocol("CBOR-cert missing sig");
  return SignedCertBody{std::move(*body), *sig};
}

crypto::SecretBytes encode_rotation_seal_plaintext(const SignedCertBody& new_cert, crypto::KeyView new_seed,
                                                   const crypto::Ed25519PublicKey& new_account_pub) {
  const crypto::Bytes cert = encode_cbor_cert(new_cert);
  crypto::Bytes out;
  // Sized once, so no reallocation leaves a stray copy of the seed behind.
  out.reserve(1 + text_size(rf::kKeyNewCert) + bytes_size(cert.size()) + text_size(rf::kKeyNewSeed) +
              bytes_size(new_seed.size()) + text_size(rf::kKeyNewAccountPub) + bytes_size(new_account_pub.size()));
  // These puts match the terms of the sum above one for one. A field added here must be added
  // there too, or the buffer may grow and leave seed bytes in freed memory.
  detail::put_cbor_head(out, cert_format::kMajorMap, rf::kSealFieldCount);
  // Both seven-letter keys precede the longer newAccountPub, and newCert precedes newSeed because
  // 'C' sorts before 'S'.
  detail::put_cbor_text(out, rf::kKeyNewCert);
  detail::put_cbor_bytes(out, cert);
  detail::put_cbor_text(out, rf::kKeyNewSeed);
  detail::put_cbor_bytes(out, new_seed);
  detail::put_cbor_text(out, rf::kKeyNewAccountPub);
  detail::put_cbor_bytes(out, new_account_pub);
  // The copy has to come before the wipe, which clears the plain buffer while it still has its
  // full length.
  crypto::SecretBytes secret = crypto::SecretBytes::copy_of(out);
  crypto::secure_zero(out);
  return secret;
}

Result<RotationSealPlaintext> decode_rotation_seal_plaintext(crypto::ByteView plaintext) {
  RotationCborReader r(plaintext);
  auto count = r.map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != rf::kSealFieldCount) return protocol(fmt::format("seal plaintext must have 3 fields, got {}", *count));
  std::optional<crypto::ByteView> cert;
  std::optional<crypto::SecretBytes> seed;
  std::optional<crypto::Ed25519PublicKey> account_pub;
  for (std::uint64_t i = 0; i < rf::kSealFieldCount; ++i) {
    auto key = r.text();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == rf::kKeyNewAccountPub) {
      auto k = r.bytes_of<crypto::kPublicKeySize>();
      if (!k) return std::unexpected(std::move(k.error()));
      account_pub = *k;
    } else if (*key == rf::kKeyNewSeed) {
      // Read as a view and copied straight into a secret: no plain copy.
      auto s = r.bytes();
      if (!s) return std::unexpected(std::move(s.error()));
      // The length is checked by hand because a plain bytes read accepts any length; the error is
      // the one bytes_of would be expected to share with the other fixed-size fields.
      if (s->size() != crypto::kKeySize) return std::unexpected(detail::wrong_bstr_length(crypto::kKeySize, s->size()));
      seed = crypto::SecretBytes::copy_of(*s);
    } else if (*key == rf::kKeyNewCert) {
      auto c = r.bytes();
      if (!c) return std::unexpected(std::move(c.error()));
      // Only a view into plaintext, which is enough because decode_cbor_cert copies the body out
      // before this call returns.
      cert = *c;
    } else {
      return protocol(fmt::format("unexpected seal key {}", *key));
    }
  }
  if (!r.at_end()) return protocol("trailing bytes in seal plaintext");
  if (!cert) return protocol("seal missing newCert");
  if (!seed) return protocol("seal missing newSeed");
  // The nested map is decoded before the account key is checked for, so a bad certificate is
  // reported ahead of a missing newAccountPub. The tests pin this order.
  auto signed_cert = decode_cbor_cert(*cert);
  if (!signed_cert) return std::unexpected(std::move(signed_cert.error()));
  if (!account_pub) return protocol("seal missing newAccountPub");
  return RotationSealPlaintext{std::move(signed_cert->body), signed_cert->signature, std::move(*seed), *account_pub};
}

}  // namespace qv::identity
