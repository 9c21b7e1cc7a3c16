/*
 * Reads CBOR items one after another from a byte view. Every read goes through take(), which
 * checks the bounds and moves the position; head() builds on it, and the typed readers check the
 * major type before using the argument. A failed read does not rewind, so the reader should be
 * dropped after an error.
 */
#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/identity/cert/cert_format.h"
#include "core/identity/rotation/rotation_cbor_internal.h"

namespace qv::identity::detail {

namespace cf = cert_format;

namespace {

std::unexpected<QvError> protocol(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

}  // namespace

QvError wrong_bstr_length(std::size_t n, std::size_t got) {
  return {ErrorKind::Protocol, fmt::format("expected {}-byte bstr, got {}", n, got)};
}

Result<crypto::ByteView> RotationCborReader::take(std::uint64_t n) {
  // Compares with what is left instead of adding n to the position, because a 64-bit length from
  // the input could make that sum wrap round and pass.
  if (n > data_.size() - pos_) return protocol("CBOR underrun");
  const crypto::ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<CborHead> RotationCborReader::head() {
  auto first = take(1);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint8_t b = (*first)[0];
  // The top three bits are the major type and the low five the additional information: 0x58 gives
  // 2 and 24.
  CborHead h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint64_t>(b & 0x1f)};
  if (h.argument < cf::kInfoOneByte) return h;
  if (h.argument > cf::kInfoEightBytes) return protocol("non-definite CBOR length");
  // The information values 24, 25, 26 and 27 stand for 1, 2, 4 and 8 further bytes.
  const std::size_t extra = std::size_t{1} << (h.argument - cf::kInfoOneByte);
  auto arg = take(extra);
  if (!arg) return std::unexpected(std::move(arg.error()));
  h.argument = 0;
  // Big-endian: the bytes 01 00 give 1 * 256 + 0 = 256.
  for (std::uint8_t x : *arg) h.argument = (h.argument << 8) | x;
  return h;
}

Result<std::uint64_t> RotationCborReader::map_head() {
  auto h = head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != cf::kMajorMap) return protocol("expected CBOR map");
  return h->argument;
}

Result<std::string> RotationCborReader::text() {
  auto h = head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != cf::kMajorText) return protocol("expected CBOR text string");
  // The bounds are checked before the string is built, so a huge announced length fails without
  // allocating.
  auto raw = take(h->argument);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::string s(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!is_valid_utf8(s)) return protocol("invalid UTF-8 in CBOR text");
  return s;
}

Result<crypto::ByteView> RotationCborReader::bytes() {
  auto h = head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != cf::kMajorBytes) return protocol("expected CBOR byte string");
  return take(h->argument);
}

}  // namespace qv::identity::detail
