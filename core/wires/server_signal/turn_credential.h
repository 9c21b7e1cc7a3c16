// The TURN relay credential the account server hands out, read strictly: a
// reply with any other member, a member given twice or of the wrong type, or
// a missing one is refused. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::wires {

// How the relay expects the credential to be used. Anything but the two
// exact strings is Unspecified.
enum class TurnAuthMode : std::uint8_t {
  Unspecified = 0,
  LongTerm = 1,      // "lt-cred"
  SharedSecret = 2,  // "secret"
};

struct TurnCredential {
  std::string username;
  std::string password;
  std::uint64_t ttl_secs = 0;  // lifetime from when it was handed out
  std::vector<std::string> uris;
  TurnAuthMode mode = TurnAuthMode::Unspecified;

  friend bool operator==(const TurnCredential&, const TurnCredential&) = default;
};

// {"username", "password", "ttl_secs" (unsigned integer), "uris" (array of
// strings), optional "mode" (any JSON value)} and nothing else; or the
// decoder's message ("unknown member \"x\"", "missing member \"uris\"", ...).
std::expected<TurnCredential, std::string> decode_turn_credential(std::string_view body);

}  // namespace qv::wires
