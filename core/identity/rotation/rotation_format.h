// The byte forms of an account-key rotation, shared by the code that makes a
// rotation and the code that checks or installs one. All CBOR here is the
// identity subset of RFC 8949: definite lengths, heads in shortest form (as in
// cert_format.h), keys in deterministic order (shorter key first, then
// bytewise), exact pair counts.
//
// Version bytes, the CBOR of a RosterVersion:
//   A4
//   62 'ts'      integer: major type 0 for ts >= 0, else major type 1 with (-1 - ts)
//   63 'rev'     unsigned integer
//   65 'value'   unsigned integer
//   66 'writer'  text string
//
// CBOR-cert, a device certificate as one value:
//   A2
//   63 'sig'     byte string of 64 bytes: the certificate signature
//   64 'body'    byte string: the CertBody bytes exactly as signed
//
// Seal plaintext, what each kept device finds in its sealed entry:
//   A3
//   67 'newCert'        byte string: the CBOR-cert of the device's new certificate
//   67 'newSeed'        byte string of 32 bytes: the new account secret
//   6D 'newAccountPub'  byte string of 32 bytes: the new account public key
//
// Recipients CBOR: an array (major type 4) of the sealed entries' X25519 keys,
// each 58 20 and 32 bytes, sorted ascending by their bytes, so the order of
// the entries in a record never changes what is signed.
//
// Signed message of a link whose predecessor account key is K:
//   kAccountRotationSignature label bytes (no terminator)
//   K                          32 bytes
//   new account public key     32 bytes
//   removed device id          32 bytes (its 64 hex digits decoded)
//   version bytes of the link's new roster version
//   SHA-256 of the recipients CBOR
//
// Seal of one entry for the recipient X25519 key P:
//   key   HKDF-SHA256: salt SHA-256(new account key), input X25519(rotation
//         ephemeral secret, P), info = kAccountRotationSeal ‖ rotation ephemeral
//         public key ‖ P; 32 bytes
//   aad   kAccountRotationSeal ‖ removed device id (32 bytes) ‖ P ‖ new account
//         key ‖ version bytes of the new roster version
//   env   ChaCha20-Poly1305 under that key with 12 zero bytes as the nonce:
//         ciphertext, then the 16-byte tag. The key depends on the fresh
//         ephemeral key and on the recipient, so each key seals exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::identity::rotation_format {

inline constexpr std::uint8_t kMajorArray = 4;

// Version bytes.
inline constexpr std::uint64_t kVersionFieldCount = 4;
inline constexpr std::string_view kKeyTs = "ts";
inline constexpr std::string_view kKeyRev = "rev";
inline constexpr std::string_view kKeyValue = "value";
inline constexpr std::string_view kKeyWriter = "writer";

// CBOR-cert.
inline constexpr std::uint64_t kCertFieldCount = 2;
inline constexpr std::string_view kKeySig = "sig";
inline constexpr std::string_view kKeyBody = "body";

// Seal plaintext.
inline constexpr std::uint64_t kSealFieldCount = 3;
inline constexpr std::string_view kKeyNewCert = "newCert";
inline constexpr std::string_view kKeyNewSeed = "newSeed";
inline constexpr std::string_view kKeyNewAccountPub = "newAccountPub";

// The only record version made, and the only one a key chain accepts.
inline constexpr std::uint8_t kRecordVersion = 1;

// The account server keeps at most this many links per account; a longer
// chain cannot have come from it.
inline constexpr std::size_t kMaxChainLinks = 64;

// Members of the JSON wire record, in the order they are written.
namespace wire {
inline constexpr std::string_view kV = "v";
inline constexpr std::string_view kNewAccountPub = "newAccountPub";
inline constexpr std::string_view kRemovedDeviceId = "removedDeviceId";
inline constexpr std::string_view kNewRosterVersion = "newRosterVersion";
inline constexpr std::string_view kRotEphPub = "rotEphPub";
inline constexpr std::string_view kSealed = "sealed";
inline constexpr std::string_view kSig = "sig";
// One sealed entry.
inline constexpr std::string_view kX25519Pub = "x25519Pub";
inline constexpr std::string_view kEnv = "env";
// A version, here and in the rotation store's file.
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kRev = "rev";
inline constexpr std::string_view kTs = "ts";
inline constexpr std::string_view kWriter = "writer";
}  // namespace wire

}  // namespace qv::identity::rotation_format
