// The signalling URL policy and the parts of a URL the dial needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::wires {

// "wss://" passes; "ws://" only to a loopback host (localhost, 127.0.0.0/8,
// ::1); any other scheme (compared exactly, lower case) is refused. Protocol
// errors naming the whole URL.
Status validate_signal_url(std::string_view url);

struct SignalDialTarget {
  bool tls = false;
  std::string host;       // as dialled: without brackets for IPv6
  std::uint16_t port = 0;  // the URL's, else 443 (wss) or 80 (ws)
  // The lower-case authority as dialled: host (in brackets for IPv6), and
  // ":port" when the URL names one. The upgrade's Host header and the
  // registration proof both carry it.
  std::string authority;
  std::string target;  // path and query, "/" when empty
};

// The dial target of a URL that validate_signal_url passed; Protocol
// "signal: bad url {}: {why}" for a port that is not a number in 1..65535
// or an empty host.
Result<SignalDialTarget> signal_dial_target(std::string_view url);

}  // namespace qv::wires
