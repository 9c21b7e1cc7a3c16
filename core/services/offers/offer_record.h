// The body of a transfer offer (OfferPlaintext) and the two random
// identifiers an offer carries. The body is the plaintext of the account seal
// (offer_seal.h): only devices of the recipient account read it. The sealed
// blob travels as standard padded base64 to the account server and as
// unpadded base64url on control lines. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::offers {

struct OfferFile {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const OfferFile&, const OfferFile&) = default;
};

struct GroupTag {
  std::string id;
  std::string name;
  friend bool operator==(const GroupTag&, const GroupTag&) = default;
};

struct OfferPlaintext {
  std::vector<OfferFile> files;             // never empty when this device makes it
  std::string sender_device_id;             // 64 lower-case hex
  std::string session_hint;
  std::optional<std::string> target_device;  // absent: every device of the account
  std::optional<GroupTag> group;
  friend bool operator==(const OfferPlaintext&, const OfferPlaintext&) = default;
};

// 16 random bytes as 32 lower-case hex characters. The random source failing
// ends the process (crypto/random.h), so neither can fail here.
std::string new_offer_id();
std::string new_session_hint();

// Compact JSON, members in the order files, sender_device_id, session_hint,
// target_device, group; the last two only when present. Protocol "offer
// decode: {}" when a text is no valid UTF-8 (a file name taken from a file
// system that does not hold UTF-8).
Result<crypto::Bytes> encode_offer_plaintext(const OfferPlaintext& offer);

// Reads the body an opened seal gives: members in any order, unknown ones
// skipped, a repeated one refused ("duplicate field `files`"), files,
// sender_device_id and session_hint required ("missing field `files`"),
// target_device and group optional and null-able; only white space may follow
// the value. The fault text is the parser's, for "offer decode: {}".
std::expected<OfferPlaintext, std::string> read_offer_plaintext(crypto::ByteView json);

}  // namespace qv::offers
