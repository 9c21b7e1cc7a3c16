/*
 * Rewrites STUN and TURN URIs into the form with "//" after the scheme, adding the credential to
 * the TURN ones; an unknown scheme gives an empty string.
 */
#include "core/transports/webrtc/gst/gst_uris.h"

#include <fmt/format.h>

#include "core/domain/crypto/percent_encoding.h"

namespace qv::transports::webrtc::gst {

std::string stun_server_uri(std::string_view stun_uri) {
  if (!stun_uri.starts_with("stun:")) return {};
  stun_uri.remove_prefix(5);
  if (stun_uri.starts_with("//")) stun_uri.remove_prefix(2);
  return fmt::format("stun://{}", stun_uri);
}

std::string turn_server_uri(std::string_view turn_uri, std::string_view user, std::string_view pass) {
  std::string_view scheme;
  if (turn_uri.starts_with("turns:")) {
    scheme = "turns";
  } else if (turn_uri.starts_with("turn:")) {
    scheme = "turn";
  } else {
    return {};
  }
  // The extra 1 drops the colon: 5 characters for "turn:", 6 for "turns:".
  turn_uri.remove_prefix(scheme.size() + 1);
  if (turn_uri.starts_with("//")) turn_uri.remove_prefix(2);
  if (turn_uri.empty()) return {};
  // Encoding keeps a ":" or "@" inside the user name or password from being read as a separator.
  return fmt::format("{}://{}:{}@{}", scheme, crypto::percent_encode(user), crypto::percent_encode(pass), turn_uri);
}

}  // namespace qv::transports::webrtc::gst
