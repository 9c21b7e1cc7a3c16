#include "core/wires/quick_code/quick_share_beacon.h"

namespace qv::wires::quick_code {
namespace detail_quick_share_beacon {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace detail_quick_share_beacon

std::string write_quick_share_beacon(const nearby::RendezvousToken& token) {
  std::string out;
  out.reserve(token.size() * 2);
  for (const auto b : token) {
    out.push_back(detail_quick_share_beacon::kHexDigits[b >> 4]);
    out.push_back(detail_quick_share_beacon::kHexDigits[b & 0x0F]);
  }
  return out;
}

std::optional<nearby::RendezvousToken> read_quick_share_beacon(std::string_view datagram) {
  using detail_quick_share_beacon::is_ascii_space;
  while (!datagram.empty() && is_ascii_space(datagram.front())) datagram.remove_prefix(1);
  while (!datagram.empty() && is_ascii_space(datagram.back())) datagram.remove_suffix(1);
  nearby::RendezvousToken token{};
  if (datagram.size() != token.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int hi = detail_quick_share_beacon::lower_hex_value(datagram[2 * i]);
    const int lo = detail_quick_share_beacon::lower_hex_value(datagram[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    token[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return token;
}

}  // namespace qv::wires::quick_code
