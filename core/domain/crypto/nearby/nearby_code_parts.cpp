/*
 * Splits the query of a scanned code into segments, turns single values into bytes or numbers, and
 * clips outside text for error messages. The readers call split_query first and pass the values
 * they pick out to the decoders. A segment holds views into the caller's text, so it is valid only
 * while that text lives.
 */
#include "core/domain/crypto/nearby/nearby_code_parts_internal.h"

#include "core/domain/utf8.h"
#include "core/obs/text_clip.h"

namespace qv::nearby::detail {

std::vector<QuerySegment> split_query(std::string_view query) {
  std::vector<QuerySegment> out;
  std::size_t start = 0;
  // Equality allows one more pass for the empty piece after a trailing "&", which is dropped.
  // After the last segment start is size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view seg = query.substr(start, end - start);
    if (!seg.empty()) {
      QuerySegment s;
      s.whole = seg;
      const std::size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        s.key = seg;
      } else {
        s.key = seg.substr(0, eq);
        s.value = seg.substr(eq + 1);
        s.has_value = true;
      }
      out.push_back(s);
    }
    start = end + 1;
  }
  return out;
}

Result<crypto::Bytes> decode_field(std::string_view key, std::string_view text, std::size_t size) {
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return fail(ErrorKind::Protocol, std::string(key) + ": invalid base64url (" + bytes.error().text + ")");
  // decode_fixed_field copies into its array without a bound of its own and relies on this exact
  // match.
  if (bytes->size() != size)
    return fail(ErrorKind::Protocol, std::string(key) + ": expected " + std::to_string(size) + " bytes, got " +
                                         std::to_string(bytes->size()));
  return bytes;
}

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("no digits"));
  // With max 255, 25 then 5 passes because 25 is not over (255 - 5) / 10 = 25; 25 then 6 fails
  // against 24. A max below 9 would let max - d wrap.
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Keep scanning after an overflow so a stray letter still reads as such.
    if (value > (max - d) / 10) too_large = true;
    else value = value * 10 + d;
  }
  if (too_large) return std::unexpected(std::string("number too large"));
  return value;
}

std::string first_chars(std::string_view text, std::size_t n) {
  // Repaired before the cut, so characters are counted on well-formed text.
  std::string valid = to_valid_utf8(text);
  valid.resize(utf8_prefix_bytes(valid, n));
  return valid;
}

}  // namespace qv::nearby::detail
