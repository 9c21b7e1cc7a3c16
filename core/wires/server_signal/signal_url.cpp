#include "core/wires/server_signal/signal_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace qv::wires {
namespace signal_url_parts {

struct Authority {
  std::string_view host;       // brackets removed
  std::string_view port_text;  // empty when none
  bool bracketed = false;
};

// The authority after the scheme: up to the first "/", "?" or "#", after its
// last "@".
std::string_view authority_of(std::string_view rest) {
  // The cut at the path comes before the search for "@", so an "@" inside a path or query cannot
  // move the host.
  const auto end = rest.find_first_of("/?#");
  std::string_view a = rest.substr(0, end);
  if (const auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  return a;
}

Authority split(std::string_view a) {
  Authority out;
  if (a.starts_with('[')) {
    out.bracketed = true;
    const auto close = a.find(']');
    out.host = a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    // The port is looked for only right after "]", since the host has colons of its own:
    // "[::1]:8080" gives "::1" and "8080".
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') {
      out.port_text = a.substr(close + 2);
    }
    return out;
  }
  const auto colon = a.find(':');
  out.host = a.substr(0, colon);
  if (colon != std::string_view::npos) out.port_text = a.substr(colon + 1);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // An IPv4 address whose first octet is 127.
  int octets = 0;
  std::size_t i = 0;
  unsigned first = 0;
  // The bound is inclusive so that a trailing dot yields an empty last part, which is refused: for
  // "127.0.0.1." the fifth round starts at i = 10, the size.
  while (i <= host.size()) {
    const auto dot = std::min(host.find('.', i), host.size());
    const auto part = host.substr(i, dot - i);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The test on p refuses a part that only starts with digits, such as "1a".
    if (part.empty() || part.size() > 3 || ec != std::errc{} || p != part.data() + part.size() || value > 255) {
      return false;
    }
    if (octets == 0) first = value;
    ++octets;
    i = dot + 1;
    if (dot == host.size()) break;
  }
  return octets == 4 && first == 127;
}

}  // namespace signal_url_parts

Status validate_signal_url(std::string_view url) {
  using namespace signal_url_parts;
  if (url.starts_with("wss://")) return {};
  if (url.starts_with("ws://")) {
    if (is_loopback_host(split(authority_of(url.substr(5))).host)) return {};
    return fail(ErrorKind::Protocol,
                fmt::format("signal: refusing plaintext ws:// to a non-loopback host; use wss:// ({})", url));
  }
  return fail(ErrorKind::Protocol, fmt::format("signal: url scheme must be wss:// (ws:// only to loopback): {}", url));
}

Result<SignalDialTarget> signal_dial_target(std::string_view url) {
  using namespace signal_url_parts;
  SignalDialTarget t;
  t.tls = url.starts_with("wss://");
  const std::string_view rest = url.substr(t.tls ? 6 : 5);
  const Authority a = split(authority_of(rest));
  if (a.host.empty()) return fail(ErrorKind::Protocol, fmt::format("signal: bad url {}: no host", url));
  t.port = t.tls ? 443 : 80;
  if (!a.port_text.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(a.port_text.data(), a.port_text.data() + a.port_text.size(), port);
    // 99999 fits in an unsigned, so the range needs its own test before the narrowing cast.
    if (ec != std::errc{} || p != a.port_text.data() + a.port_text.size() || port == 0 || port > 65535) {
      return fail(ErrorKind::Protocol, fmt::format("signal: bad url {}: port {}", url, a.port_text));
    }
    t.port = static_cast<std::uint16_t>(port);
  }
  t.host.assign(a.host);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::ranges::transform(t.host, t.host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.authority = a.bracketed ? "[" + t.host + "]" : t.host;
  // The number is printed anew, so ":0443" becomes ":443"; a default port written in the URL is
  // kept.
  if (!a.port_text.empty()) t.authority += fmt::format(":{}", t.port);
  const auto path_at = rest.find_first_of("/?#");
  if (path_at != std::string_view::npos) {
    std::string_view tail = rest.substr(path_at);
    tail = tail.substr(0, tail.find('#'));
    t.target.assign(tail);
  }
  // A bare query gets its slash here: "?q" becomes "/?q".
  if (t.target.empty() || t.target.front() == '?') t.target.insert(0, "/");
  return t;
}

}  // namespace qv::wires
