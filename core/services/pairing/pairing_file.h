// pairings.bin: every verified pairing of this device and the peers that were
// unpaired, as compact JSON sealed with ChaCha20-Poly1305.
//
//   0  4   magic "QVPR"
//   4  1   format version 0x01
//   5  1   0x00
//   6  12  nonce, fresh per write
//   18 n+16 ciphertext of the JSON and its tag; the 6-byte header is the
//          associated data
//
// JSON: {"records":[PersistedRecord...],"unpaired":[DeviceId...]}; byte values
// are arrays of numbers. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/services/pairing/pairing_types.h"

namespace qv::pairing {

inline constexpr std::string_view kPairingsFileName = "pairings.bin";
inline constexpr std::array<std::uint8_t, 6> kPairingFileHeader = {'Q', 'V', 'P', 'R', 0x01, 0x00};
inline constexpr std::size_t kPairingFileMinSize = 18;
inline constexpr std::size_t kPairingFileCap = 1048576;

struct PairingFileRecord {
  std::string peer_id;
  VerifiedPairing pairing;
};

struct PairingFileContents {
  std::vector<PairingFileRecord> records;
  std::vector<std::string> unpaired;
};

// HKDF-SHA256 (no salt) of the nearby identity's 32-byte secret, info the
// pairing-store label.
crypto::SecretBytes pairing_store_key(crypto::KeyView device_secret);

// The whole file. The JSON plaintext is wiped before returning.
crypto::Bytes seal_pairing_file(crypto::KeyView store_key, const PairingFileContents& contents);

// Opens and reads a whole file. Fails (Protocol, with what is wrong) on a short
// file, another header, a seal that does not open, or JSON that is not a
// PairingFile. The plaintext is wiped before returning.
Result<PairingFileContents> open_pairing_file(crypto::KeyView store_key, crypto::ByteView file);

// The JSON text of the contents. The caller wipes it.
std::string encode_pairing_json(const PairingFileContents& contents);
// Reads the JSON text: "records" required, "unpaired" empty when absent, other
// members ignored, a repeated member or a byte array of the wrong length
// refused.
Result<PairingFileContents> read_pairing_json(std::string_view text);

}  // namespace qv::pairing
