// The X25519 rotation key a device publishes for its account, with the device
// key's signature beside it.
//
// A removal seals the new account secret to each kept device's published key.
// The keys come back from the account server, so a key alone would let the
// server slip in one of its own and read the new secret; the signature ties
// each key to the device certificate the account key issued, and the rotation
// seals only to keys that verify under the device key in the roster.
//
// Published form (the value of the synced field "x25519." + device id): the
// standard base64 of the 32-byte key, ".", and the standard base64 of the
// 64-byte Ed25519 signature of kRotationKeyPublication || key under the device
// key. Pure functions; thread-safe.
#pragma once
#include <string>
#include <string_view>
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// The synced-field name under which `device_id` publishes its key.
std::string rotation_key_field_name(std::string_view device_id);

struct PublishedRotationKey {
  crypto::X25519PublicKey key{};
  crypto::Ed25519Signature signature{};
  friend bool operator==(const PublishedRotationKey&, const PublishedRotationKey&) = default;
};

// The key signed under the device key pair of `device_seed`.
PublishedRotationKey sign_rotation_key(const crypto::X25519PublicKey& key, crypto::KeyView device_seed);

// The published text of `published`.
std::string encode_published_rotation_key(const PublishedRotationKey& published);

// The key and signature of a published text, checking the form only:
// Protocol "published rotation key: {why}" for anything but the two padded
// base64 parts of 32 and 64 bytes.
Result<PublishedRotationKey> parse_published_rotation_key(std::string_view text);

// True when the signature is the device key's (strict Ed25519).
bool rotation_key_verifies(const PublishedRotationKey& published, const crypto::Ed25519PublicKey& device_public);

}  // namespace qv::identity
