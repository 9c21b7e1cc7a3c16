// Account and device identifiers. Both are the lower-case hexadecimal SHA-256
// of an Ed25519 public key (the account key, the device key): 64 characters.
// The two are distinct types so one cannot stand in for the other.
//
// Texts that come in from outside (files, peers, the server, the front end)
// become ids through from_text, which folds upper-case hex to lower case: the
// core compares and stores ids byte for byte, so one id must have one
// spelling everywhere. Pure; thread-safe.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// Lower-case hex of SHA-256(public_key).
std::string key_id_hex(const crypto::Ed25519PublicKey& public_key);

// `text` with ASCII letters folded to lower case, everything else unchanged.
std::string normalize_id_text(std::string_view text);

template <class Tag>
class KeyId {
 public:
  KeyId() = default;

  // The id of `public_key`.
  static KeyId of_key(const crypto::Ed25519PublicKey& public_key) { return KeyId(key_id_hex(public_key)); }

  // An id text of 64 hexadecimal digits of either case, kept in lower case.
  // Anything else fails with InvalidArgument "{what} must be 64 hex chars, got
  // {length}" or "{what} is not valid hex", where {what} is Tag::kWhat.
  static Result<KeyId> from_text(std::string_view text);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const KeyId&, const KeyId&) = default;
  friend auto operator<=>(const KeyId&, const KeyId&) = default;

 private:
  explicit KeyId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct AccountIdTag {
  static constexpr std::string_view kWhat = "account_id";
};
struct DeviceIdTag {
  static constexpr std::string_view kWhat = "device_id";
};

using AccountId = KeyId<AccountIdTag>;
using DeviceId = KeyId<DeviceIdTag>;

// Shared by both instantiations (defined in key_id.cpp).
Result<std::string> checked_id_text(std::string_view text, std::string_view what);

template <class Tag>
Result<KeyId<Tag>> KeyId<Tag>::from_text(std::string_view text) {
  auto t = checked_id_text(text, Tag::kWhat);
  if (!t) return std::unexpected(std::move(t.error()));
  return KeyId(std::move(*t));
}

}  // namespace qv::identity
