// The byte layout of keystore.bin, shared by the writer and the reader.
//
//   offset  size  field
//   0       4     magic "QVKS"
//   4       2     version, u16 little-endian: 1 or 2 (byte 5 is always 0)
//   6       16    salt
//   22      12    nonce of this write (fresh for every write)
//   34      rest  version 1: ciphertext
//   34      4     version 2: length L of the wrapped key, u32 big-endian
//   38      L     version 2: the wrapped key, as the OS key store gave it
//   38+L    rest  version 2: ciphertext
//
// The ciphertext is ChaCha20-Poly1305 (tag appended) of the encoded blob under
// the file key, with bytes 0-21 as associated data. The version 2 length and
// wrapped key are outside the associated data: an unwrap under the salt
// checks them instead. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

namespace keystore_format {
inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'V', 'K', 'S'};
inline constexpr std::uint16_t kVersion1 = 1;
inline constexpr std::uint16_t kVersion2 = 2;
inline constexpr std::size_t kHeaderSize = 6;  // magic and version
inline constexpr std::size_t kSaltOffset = 6;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceOffset = 22;
inline constexpr std::size_t kAadSize = 22;  // magic, version, salt
inline constexpr std::size_t kV1CiphertextOffset = 34;
inline constexpr std::size_t kV2LengthOffset = 34;
inline constexpr std::size_t kV2WrappedOffset = 38;
}  // namespace keystore_format

using KeystoreSalt = crypto::ByteArray<keystore_format::kSaltSize>;
using KeystoreHeaderBytes = crypto::ByteArray<keystore_format::kHeaderSize>;

// The version of a key store file (1 or 2). Keystore "truncated keystore file"
// under 6 bytes; "bad keystore magic/version" for another magic, a byte 5 other
// than 0 or a version other than 1 and 2.
Result<std::uint16_t> read_keystore_version(crypto::ByteView file);

struct KeystoreHeaderV1 {
  KeystoreSalt salt{};
  crypto::AeadNonce nonce{};
  crypto::ByteView ciphertext;  // into the file bytes
};
struct KeystoreHeaderV2 {
  KeystoreSalt salt{};
  crypto::AeadNonce nonce{};
  crypto::ByteView wrapped;     // into the file bytes
  crypto::ByteView ciphertext;  // into the file bytes
};

// The fields of a file whose version was read as 1 (or 2). Keystore "truncated
// keystore file" when the file is shorter than 34 bytes (version 2: 38 bytes,
// or 38 + L).
Result<KeystoreHeaderV1> read_keystore_header_v1(crypto::ByteView file);
Result<KeystoreHeaderV2> read_keystore_header_v2(crypto::ByteView file);

// "QVKS", version, 0.
KeystoreHeaderBytes keystore_header_bytes(std::uint16_t version);

// The associated data of the ciphertext: the header bytes and the salt.
crypto::ByteArray<keystore_format::kAadSize> keystore_aad(const KeystoreHeaderBytes& header,
                                                          const KeystoreSalt& salt);

// The whole file: version 2 when `wrapped` is present, else version 1.
crypto::Bytes build_keystore_file(const KeystoreSalt& salt, const crypto::AeadNonce& nonce,
                                  std::optional<crypto::ByteView> wrapped, crypto::ByteView ciphertext);

}  // namespace qv::identity
