// ContactStoreError: how the contact store and the friend operations over it
// fail, before the failure leaves the core as a QvError through
// map_contact_store_error. Plain values; pure, thread-safe functions.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/domain/error.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::friends {

struct ContactPinMismatch {
  std::string account_id;
};
struct ContactNotFriend {
  std::string account_id;
};
struct ContactServedKeyMismatch {
  std::string account_id;
  std::string served;  // what the server served instead
};
struct ContactFriendKeyDecode {
  std::string reason;  // the decoder's error text
};
struct ContactStoreFull {
  std::size_t max_contacts = 0;
};
struct ContactInvalidLabel {
  std::string reason;
};

// In this order: a server API failure first, then the store's own cases.
using ContactStoreError = std::variant<wires::ServerApiError, ContactPinMismatch, ContactNotFriend,
                                       ContactServedKeyMismatch, ContactFriendKeyDecode, ContactStoreFull,
                                       ContactInvalidLabel>;

// The case's own text ("account {} is not a friend", "friend key decode error:
// {}", ...); a server API failure shows the wrapped error's text.
std::string contact_store_error_text(const ContactStoreError& e);

// The QvError the front end sees: a server API failure converts exactly as
// server_error_to_core_error would; pin and served-key mismatches are
// CertInvalid, not a friend, a full store and a bad label InvalidArgument
// (each with its own text), a friend key that does not decode Protocol
// "friend key decode: {}". Cannot fail.
QvError map_contact_store_error(ContactStoreError e);

}  // namespace qv::friends
