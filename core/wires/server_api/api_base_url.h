// The account server's API base URL: "{scheme}://{authority}", derived from the
// configured signalling server URL, and the scheme policy every server client
// applies before it sends anything (https, or plain http only to this machine).
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::wires {

// For a URL beginning "wss://", "ws://", "https://" or "http://":
// "{scheme}://{authority}", where "wss" and "https" give "https", "ws" and
// "http" give "http", and the authority is the text after "//" up to the first
// "/", "?" or "#". Any other text comes back whole and unchanged (the scheme
// policy then refuses it). Without a URL: InvalidArgument "no signal server
// configured; call set_signal_server".
Result<std::string> signal_url_to_api_base(std::optional<std::string_view> signal_url);

// The base URL ready for requests, trailing "/" trimmed, or Protocol:
//   "server_api: refusing plaintext http:// to a non-loopback host; use
//   https:// ({base})" for http:// to any host but "localhost", 127.0.0.0/8
//   and [::1];
//   "server_api: url scheme must be https:// (http:// only to loopback):
//   {base}" for any other scheme.
Result<std::string> checked_api_base_url(std::string_view base_url);

}  // namespace qv::wires
