/*
 * Turns a configured signalling URL into an HTTP base URL, and separately decides whether a base
 * URL may be used for requests. Both functions work on the text with prefix tests and views rather
 * than a URL parser, and share one helper that cuts out the authority. The derivation lets
 * unrecognised text through, so its result still has to pass the second function, which is where
 * schemes are refused. No state is kept between calls.
 */
#include "core/wires/server_api/api_base_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <utility>

namespace qv::wires {
// Named, not anonymous: in a unity batch beside the signal URL's own parts
// these would otherwise overload its helpers of the same names.
namespace api_base_url_parts {

// The text after "//" up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

bool is_loopback_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = std::string(authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  host = std::string(authority.substr(0, authority.find(':')));
  // The comparison is exact and no name is resolved, so "LOCALHOST" falls through to the address
  // parser and is refused there.
  if (host == "localhost") return true;
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace api_base_url_parts

Result<std::string> signal_url_to_api_base(std::optional<std::string_view> signal_url) {
  if (!signal_url) return fail(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSchemes = {{
      {"wss://", "https"},
      {"ws://", "http"},
      {"https://", "https"},
      {"http://", "http"},
  }};
  using namespace api_base_url_parts;
  const std::string_view url = *signal_url;
  for (const auto& [prefix, scheme] : kSchemes) {
    if (url.starts_with(prefix)) return std::string(scheme) + "://" + std::string(authority_of(url.substr(prefix.size())));
  }
  return std::string(url);
}

Result<std::string> checked_api_base_url(std::string_view base_url) {
  using namespace api_base_url_parts;
  const std::string base(base_url);
  if (base_url.starts_with("https://")) {
    // accepted as it is
  } else if (base_url.starts_with("http://")) {
    if (!is_loopback_host(authority_of(base_url.substr(7)))) {
      return fail(ErrorKind::Protocol,
                  "server_api: refusing plaintext http:// to a non-loopback host; use https:// (" + base + ")");
    }
  } else {
    return fail(ErrorKind::Protocol, "server_api: url scheme must be https:// (http:// only to loopback): " + base);
  }
  // Trimming comes after the policy checks, whose messages quote the base exactly as it was given.
  std::string_view trimmed = base_url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace qv::wires
