// Private to the key store's tests and benchmark: blobs with distinct,
// recognisable bytes, and file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/random.h"
#include "core/identity/keystore/keystore_blob.h"
#include "testing/file_contents.h"

namespace qv::identity::testing {

inline crypto::SecretBytes filled(std::size_t n, std::uint8_t b) {
  crypto::SecretBytes s(n);
  for (auto& x : s.mutable_view()) x = b;
  return s;
}

// Every field set; the account secret is all zero unless `with_account`.
inline KeystoreBlob sample_blob(bool with_account = true, bool with_recovery = false) {
  KeystoreBlob b;
  b.account_secret = with_account ? filled(32, 0xA1) : crypto::SecretBytes(32);
  b.device_secret = filled(32, 0xD5);
  b.device_public.fill(0xD9);
  b.tls_key_der = filled(7, 0x4B);
  b.tls_cert_der = crypto::Bytes(5, 0xCE);
  b.kex_secret = filled(32, 0xE5);
  b.kex_public.fill(0xE9);
  b.device_aux_secret = filled(32, 0xAA);
  if (with_recovery) b.recovery = RecoveryRecord{filled(16, 0x77), 9, true};
  return b;
}

inline crypto::Bytes read_bytes(const std::filesystem::path& p) {
  return qv::testing::file_bytes(p);
}

inline void write_bytes(const std::filesystem::path& p, crypto::ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace qv::identity::testing
