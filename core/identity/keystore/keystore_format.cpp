/*
 * Cuts a key store file into its fields and puts one together, without any cryptography. Callers
 * read the version first and then call the header reader for it, which checks lengths but not the
 * magic or version again. Salt and nonce are copied out, while the wrapped key and ciphertext stay
 * views, so the file bytes must outlive the header.
 */
#include "core/identity/keystore/keystore_format.h"

#include <algorithm>

namespace qv::identity {
namespace kf = keystore_format;
namespace {

QvError truncated() { return QvError(ErrorKind::Keystore, "truncated keystore file"); }

// Does not check the length: the caller must have made sure that the file reaches offset + N.
template <std::size_t N>
crypto::ByteArray<N> take(crypto::ByteView file, std::size_t offset) {
  crypto::ByteArray<N> out{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

}  // namespace

Result<std::uint16_t> read_keystore_version(crypto::ByteView file) {
  if (file.size() < kf::kHeaderSize) return std::unexpected(truncated());
  const bool magic_ok = std::equal(kf::kMagic.begin(), kf::kMagic.end(), file.begin());
  const std::uint8_t version = file[4];
  // Byte 5 is the high half of the little-endian version, so once it is known to be 0, byte 4
  // alone is the whole number.
  if (!magic_ok || file[5] != 0 || (version != kf::kVersion1 && version != kf::kVersion2))
    return fail(ErrorKind::Keystore, "bad keystore magic/version");
  return version;
}

Result<KeystoreHeaderV1> read_keystore_header_v1(crypto::ByteView file) {
  // A file of exactly 34 bytes passes with an empty ciphertext; decryption then refuses it for
  // want of a tag.
  if (file.size() < kf::kV1CiphertextOffset) return std::unexpected(truncated());
  KeystoreHeaderV1 h;
  h.salt = take<kf::kSaltSize>(file, kf::kSaltOffset);
  h.nonce = take<crypto::kNonceSize>(file, kf::kNonceOffset);
  h.ciphertext = file.subspan(kf::kV1CiphertextOffset);
  return h;
}

Result<KeystoreHeaderV2> read_keystore_header_v2(crypto::ByteView file) {
  if (file.size() < kf::kV2WrappedOffset) return std::unexpected(truncated());
  // Big-endian: 00 00 01 02 gives 258. Kept in 64 bits so that 38 + len cannot wrap, even for
  // 0xFFFFFFFF, and the comparison below holds.
  const std::uint64_t len = (std::uint64_t{file[34]} << 24) | (std::uint64_t{file[35]} << 16) |
                            (std::uint64_t{file[36]} << 8) | std::uint64_t{file[37]};
  if (file.size() < kf::kV2WrappedOffset + len) return std::unexpected(truncated());
  KeystoreHeaderV2 h;
  h.salt = take<kf::kSaltSize>(file, kf::kSaltOffset);
  h.nonce = take<crypto::kNonceSize>(file, kf::kNonceOffset);
  h.wrapped = file.subspan(kf::kV2WrappedOffset, static_cast<std::size_t>(len));
  h.ciphertext = file.subspan(kf::kV2WrappedOffset + static_cast<std::size_t>(len));
  return h;
}

KeystoreHeaderBytes keystore_header_bytes(std::uint16_t version) {
  return {kf::kMagic[0], kf::kMagic[1], kf::kMagic[2], kf::kMagic[3], static_cast<std::uint8_t>(version & 0xff),
          static_cast<std::uint8_t>(version >> 8)};
}

crypto::ByteArray<kf::kAadSize> keystore_aad(const KeystoreHeaderBytes& header, const KeystoreSalt& salt) {
  crypto::ByteArray<kf::kAadSize> aad{};
  std::copy(header.begin(), header.end(), aad.begin());
  std::copy(salt.begin(), salt.end(), aad.begin() + kf::kHeaderSize);
  return aad;
}

crypto::Bytes build_keystore_file(const KeystoreSalt& salt, const crypto::AeadNonce& nonce,
                                  std::optional<crypto::ByteView> wrapped, crypto::ByteView ciphertext) {
  // Presence decides, not size: an empty but present wrapped key still makes a version 2 file with
  // length 0.
  const auto header = keystore_header_bytes(wrapped ? kf::kVersion2 : kf::kVersion1);
  crypto::Bytes out;
  // Only a capacity: 38 is 4 bytes more than a version 1 file needs.
  out.reserve(kf::kV2WrappedOffset + (wrapped ? wrapped->size() : 0) + ciphertext.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  if (wrapped) {
    const auto n = static_cast<std::uint32_t>(wrapped->size());
    // Shifts of 24, 16, 8 and 0 write the length highest byte first, as read_keystore_header_v2
    // expects, although the version is little-endian.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), wrapped->begin(), wrapped->end());
  }
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

}  // namespace qv::identity
