/*
 * Turns a KeystoreBlob into one flat byte string and back. The string has no tags or version, so
 * the order of the puts in the encoder and of the takes in the decoder is the format, and both
 * must change together. The encoder works out the size first and then fills a buffer of exactly
 * that size. The decoder checks each length, copies each field into the result and tells the older
 * forms apart by where the input ends. Sealed input is authenticated before any of it is parsed.
 */
#include "core/identity/keystore/keystore_blob.h"

#include <algorithm>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"

namespace qv::identity {
namespace {

constexpr std::size_t k32 = 32;
constexpr std::size_t kEntropy = crypto::kRecoveryEntropySize;

// Does no bounds check: the buffer must already have room for everything that is put.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  void put(crypto::ByteView b) {
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += b.size();
  }
  void put_u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    put(b);
  }
  void put_u64(std::uint64_t v) {
    std::uint8_t b[8];
    // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 9 becomes seven zero
    // bytes and then 9.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    put(b);
  }
  void put_sized(crypto::ByteView b) {
    put_u32(static_cast<std::uint32_t>(b.size()));
    put(b);
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  explicit Reader(crypto::ByteView in) : in_(in) {}
  bool at_end() const { return pos_ == in_.size(); }

  Result<crypto::ByteView> take(std::size_t n) {
    // Where size_t is 32 bits, a large length can wrap the sum. This test comes first because a
    // wrapped sum is small and would pass the next one.
    if (pos_ + n < pos_) return fail(ErrorKind::Keystore, "length overflow in keystore blob");
    if (pos_ + n > in_.size()) return fail(ErrorKind::Keystore, "truncated keystore blob");
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<std::uint64_t> take_be(std::size_t n) {
    auto b = take(n);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    // Each step moves the earlier bytes up, so 00 00 00 07 gives 7. More than 8 bytes would push
    // the first ones out of v.
    for (auto byte : *b) v = (v << 8) | byte;
    return v;
  }
  Result<crypto::ByteView> take_sized() {
    auto n = take_be(4);
    if (!n) return std::unexpected(n.error());
    return take(static_cast<std::size_t>(*n));
  }

 private:
  crypto::ByteView in_;
  std::size_t pos_ = 0;
};

// Declares both var and var_r in the enclosing scope, so a name works once per scope, and the
// expansion is several statements, so it needs braces after an if. The views it yields point into
// the plaintext.
#define QV_TRY_ASSIGN(var, expr)                       \
  auto var##_r = (expr);                               \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

template <std::size_t N>
void copy_to(crypto::ByteArray<N>& out, crypto::ByteView in) {
  std::copy(in.begin(), in.end(), out.begin());
}

}  // namespace

// Copies field by field: a field added to KeystoreBlob but not here would silently keep its
// default in the copy.
KeystoreBlob KeystoreBlob::clone() const {
  KeystoreBlob b;
  b.account_secret = account_secret.clone();
  b.device_secret = device_secret.clone();
  b.device_public = device_public;
  b.tls_key_der = tls_key_der.clone();
  b.tls_cert_der = tls_cert_der;
  b.kex_secret = kex_secret.clone();
  b.kex_public = kex_public;
  b.device_aux_secret = device_aux_secret.clone();
  if (recovery) b.recovery = recovery->clone();
  return b;
}

bool KeystoreBlob::has_account() const { return account_secret.size() == k32 && !account_secret.is_zero(); }

crypto::SecretBytes encode_keystore_blob(const KeystoreBlob& blob) {
  // Must equal the sum of the puts below. With a 7-byte TLS key and a 5-byte certificate: 96 + 11
  // + 9 + 96 = 212, and the recovery tail adds 25 for 237.
  std::size_t size = 3 * k32 + 4 + blob.tls_key_der.size() + 4 + blob.tls_cert_der.size() + 3 * k32;
  if (blob.recovery) size += kEntropy + 1 + 8;
  crypto::SecretBytes out(size);
  Writer w(out.mutable_view());
  w.put(blob.account_secret.fixed<k32>());
  w.put(blob.device_secret.fixed<k32>());
  w.put(blob.device_public);
  w.put_sized(blob.tls_key_der.view());
  w.put_sized(blob.tls_cert_der);
  w.put(blob.kex_secret.fixed<k32>());
  w.put(blob.kex_public);
  w.put(blob.device_aux_secret.fixed<k32>());
  if (blob.recovery) {
    w.put(blob.recovery->entropy.fixed<kEntropy>());
    const std::uint8_t confirmed = blob.recovery->confirmed ? 1 : 0;
    w.put({&confirmed, 1});
    w.put_u64(blob.recovery->escrow_version);
  }
  return out;
}

Result<DecodedKeystoreBlob> decode_keystore_plaintext(crypto::ByteView plaintext) {
  Reader r(plaintext);
  DecodedKeystoreBlob d;
  KeystoreBlob& b = d.blob;
  QV_TRY_ASSIGN(account, r.take(k32));
  b.account_secret = crypto::SecretBytes::copy_of(account);
  QV_TRY_ASSIGN(device, r.take(k32));
  b.device_secret = crypto::SecretBytes::copy_of(device);
  QV_TRY_ASSIGN(device_pub, r.take(k32));
  copy_to(b.device_public, device_pub);
  QV_TRY_ASSIGN(tls_key, r.take_sized());
  b.tls_key_der = crypto::SecretBytes::copy_of(tls_key);
  QV_TRY_ASSIGN(tls_cert, r.take_sized());
  b.tls_cert_der.assign(tls_cert.begin(), tls_cert.end());
  QV_TRY_ASSIGN(kex, r.take(k32));
  b.kex_secret = crypto::SecretBytes::copy_of(kex);
  QV_TRY_ASSIGN(kex_pub, r.take(k32));
  copy_to(b.kex_public, kex_pub);
  // The end of the input is the only sign of this older form. The drawn secret exists only in this
  // result, so decoding the same bytes again gives another one.
  if (r.at_end()) {
    b.device_aux_secret = crypto::random_secret(k32);
    d.aux_secret_drawn = true;
    return d;
  }
  QV_TRY_ASSIGN(aux, r.take(k32));
  b.device_aux_secret = crypto::SecretBytes::copy_of(aux);
  if (r.at_end()) return d;
  RecoveryRecord rec;
  QV_TRY_ASSIGN(entropy, r.take(kEntropy));
  rec.entropy = crypto::SecretBytes::copy_of(entropy);
  QV_TRY_ASSIGN(confirmed, r.take(1));
  rec.confirmed = confirmed[0] != 0;
  // With 1 to 7 bytes left, take_be reports a truncated blob; with more than 8, the check for
  // trailing bytes below refuses the rest.
  if (!r.at_end()) {
    QV_TRY_ASSIGN(escrow, r.take_be(8));
    rec.escrow_version = escrow;
  }
  if (!r.at_end()) return fail(ErrorKind::Keystore, "trailing bytes in keystore blob");
  b.recovery = std::move(rec);
  return d;
}

Result<DecodedKeystoreBlob> decode_keystore_blob(crypto::KeyView file_key, const KeystoreHeaderBytes& header,
                                                 const KeystoreSalt& salt, const crypto::AeadNonce& nonce,
                                                 crypto::ByteView ciphertext) {
  const auto aad = keystore_aad(header, salt);
  // A wrong key, a changed header or salt and a damaged ciphertext all fail the same tag check, so
  // they share one error text.
  auto plain = crypto::aead_open_secret(file_key, nonce, ciphertext, aad);
  if (!plain) return fail(ErrorKind::Keystore, "wrong passphrase or corrupt keystore");
  return decode_keystore_plaintext(plain->view());  // `plain` is wiped on return
}

}  // namespace qv::identity
