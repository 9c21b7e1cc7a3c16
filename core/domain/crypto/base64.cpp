#include "core/domain/crypto/base64.h"

#include <array>
#include <cstring>
#include <string>

namespace qv::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Reverse = std::array<std::int8_t, 256>;

constexpr Reverse reverse_of(const char (&alphabet)[65]) {
  Reverse r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}

constexpr Reverse kStandardReverse = reverse_of(kStandard);
constexpr Reverse kUrlReverse = reverse_of(kUrl);

// Every 12-bit value as its two digits: an encoder step writes four digits
// with two look-ups in place of four shifts and masks.
using DigitPairs = std::array<char, 2 * 4096>;

constexpr DigitPairs pairs_of(const char (&alphabet)[65]) {
  DigitPairs p{};
  for (std::size_t v = 0; v < 4096; ++v) {
    p[2 * v] = alphabet[v >> 6];
    p[2 * v + 1] = alphabet[v & 63];
  }
  return p;
}

constexpr DigitPairs kStandardPairs = pairs_of(kStandard);
constexpr DigitPairs kUrlPairs = pairs_of(kUrl);

// Each digit's six bits already in their place of a group's 24, and bit 24
// set for a character outside the alphabet: a group of four decodes with four
// look-ups and one test.
constexpr std::uint32_t kNotADigit = 1u << 24;
using PlacedDigits = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr PlacedDigits placed_of(const Reverse& rev) {
  PlacedDigits t{};
  for (std::size_t pos = 0; pos < 4; ++pos) {
    for (std::size_t c = 0; c < 256; ++c) {
      t[pos][c] = rev[c] < 0 ? kNotADigit : static_cast<std::uint32_t>(rev[c]) << (18 - 6 * pos);
    }
  }
  return t;
}

constexpr PlacedDigits kStandardPlaced = placed_of(kStandardReverse);
constexpr PlacedDigits kUrlPlaced = placed_of(kUrlReverse);

std::string encode(ByteView in, const char (&alphabet)[65], bool pad) {
  const DigitPairs& pairs = &alphabet == &kUrl ? kUrlPairs : kStandardPairs;
  const std::size_t rest = in.size() % 3;
  const std::size_t digits = in.size() / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  std::string out(digits, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (v & 0xfff)], 2);
    o += 4;
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
  }
  // Whatever is left is the padding the string was filled with.
  return out;
}

// Decodes `digits` (alphabet characters only, padding already removed) into
// `out`, which has room for digits.size() bytes and may be the digits' own
// storage: after reading digit i at most i bytes were written, so no digit is
// overwritten before it is read. The number of bytes written.
Result<std::size_t> decode_digits_into(std::string_view digits, const Reverse& rev, std::uint8_t* out) {
  const PlacedDigits& placed = &rev == &kUrlReverse ? kUrlPlaced : kStandardPlaced;
  if (digits.size() % 4 == 1) return fail(ErrorKind::Protocol, "invalid length");
  std::size_t n = 0;
  std::size_t i = 0;
  // Whole groups of four digits at a time; a group holding any character
  // outside the alphabet is left to the digit-by-digit loop, which names it.
  for (; i + 4 <= digits.size(); i += 4) {
    const std::uint32_t v = placed[0][static_cast<unsigned char>(digits[i])] |
                            placed[1][static_cast<unsigned char>(digits[i + 1])] |
                            placed[2][static_cast<unsigned char>(digits[i + 2])] |
                            placed[3][static_cast<unsigned char>(digits[i + 3])];
    if ((v & kNotADigit) != 0) break;
    out[n] = static_cast<std::uint8_t>(v >> 16);
    out[n + 1] = static_cast<std::uint8_t>(v >> 8);
    out[n + 2] = static_cast<std::uint8_t>(v);
    n += 3;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < digits.size(); ++i) {
    const char c = digits[i];
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (c == '=') return fail(ErrorKind::Protocol, "invalid padding");
      return fail(ErrorKind::Protocol, "invalid character at offset " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(ErrorKind::Protocol, "non-zero trailing bits");
  return n;
}

Result<Bytes> decode_digits(std::string_view digits, const Reverse& rev) {
  Bytes out(digits.size());
  auto n = decode_digits_into(digits, rev, out.data());
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrl, false); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(ErrorKind::Protocol, "invalid length");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // With the length a multiple of 4, one "=" leaves 3 digits in the last group
  // and two leave 2, which are the only padded forms; any other "=" is refused
  // as a character.
  return decode_digits(text.substr(0, text.size() - pad), kStandardReverse);
}

bool base64_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view digits = text.substr(0, text.size() - pad);
  // Only a text of exactly out.size() bytes is decoded, so `out` has room
  // and a decode that succeeds fills it.
  const std::size_t rest = digits.size() % 4;
  if (digits.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1) != out.size()) return false;
  const auto n = decode_digits_into(digits, kStandardReverse, out.data());
  return n.has_value();
}

Result<Bytes> base64url_decode(std::string_view text) { return decode_digits(text, kUrlReverse); }

bool is_base64url_text(std::string_view text) {
  // No early exit: one table load per character, whatever the text.
  int all = 0;
  for (const char c : text) all |= kUrlReverse[static_cast<unsigned char>(c)];
  return all >= 0;
}

Result<std::span<const std::uint8_t>> base64url_decode_in_place(std::string& text) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
  auto n = decode_digits_into(text, kUrlReverse, bytes);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::span<const std::uint8_t>(bytes, *n);
}

std::optional<std::size_t> base64url_decoded_size(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (const char c : text) {
    if (kUrlReverse[static_cast<unsigned char>(c)] < 0) return std::nullopt;
  }
  // The bits after the last full byte must be zero, as decode_digits demands.
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    const int last = kUrlReverse[static_cast<unsigned char>(text.back())];
    const int spare_mask = rest == 2 ? 0x0f : 0x03;
    if ((last & spare_mask) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

bool base64url_decode_prefix(std::string_view text, std::span<std::uint8_t> out) {
  const std::optional<std::size_t> size = base64url_decoded_size(text);
  if (!size || *size < out.size()) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; n < out.size(); ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kUrlReverse[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

}  // namespace qv::crypto
