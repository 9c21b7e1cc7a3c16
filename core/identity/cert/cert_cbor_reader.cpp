#include "core/identity/cert/cert_cbor_reader_internal.h"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>

#include "core/domain/utf8.h"
#include "core/identity/cert/cert_format.h"

namespace qv::identity::detail {

namespace cf = cert_format;

Result<std::uint8_t> CertCborReader::next_byte() {
  if (pos_ >= data_.size()) return fail(ErrorKind::Protocol, "unexpected end of CBOR");
  return data_[pos_++];
}

Result<crypto::ByteView> CertCborReader::take(std::uint64_t n) {
  const std::size_t left = data_.size() - pos_;
  if (n > left) return fail(ErrorKind::Protocol, "CBOR length exceeds buffer");
  const crypto::ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<CborHead> CertCborReader::head() {
  auto first = next_byte();
  if (!first) return std::unexpected(std::move(first.error()));
  CborHead h{static_cast<std::uint8_t>(*first >> 5), static_cast<std::uint64_t>(*first & 0x1f)};
  std::size_t extra = 0;
  switch (h.argument) {
    case cf::kInfoOneByte: extra = 1; break;
    case cf::kInfoTwoBytes: extra = 2; break;
    case cf::kInfoFourBytes: extra = 4; break;
    case cf::kInfoEightBytes: extra = 8; break;
    default:
      if (h.argument > cf::kInfoEightBytes) return fail(ErrorKind::Protocol, "indefinite/reserved CBOR head");
      return h;
  }
  h.argument = 0;
  for (std::size_t i = 0; i < extra; ++i) {
    auto b = next_byte();
    if (!b) return std::unexpected(std::move(b.error()));
    h.argument = (h.argument << 8) | *b;
  }
  return h;
}

Result<std::string> CertCborReader::text() {
  auto h = head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != cf::kMajorText) return fail(ErrorKind::Protocol, "expected CBOR text string");
  auto raw = take(h->argument);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::string s(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!is_valid_utf8(s)) return fail(ErrorKind::Protocol, "invalid UTF-8 in CBOR text");
  return s;
}

Result<crypto::ByteArray<32>> CertCborReader::bytes32() {
  auto h = head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != cf::kMajorBytes) return fail(ErrorKind::Protocol, "expected CBOR byte string");
  if (h->argument != cf::kKeyBytes)
    return fail(ErrorKind::Protocol, fmt::format("expected 32-byte bstr, got {}", h->argument));
  auto raw = take(cf::kKeyBytes);
  if (!raw) return std::unexpected(std::move(raw.error()));
  crypto::ByteArray<32> out{};
  std::ranges::copy(*raw, out.begin());
  return out;
}

}  // namespace qv::identity::detail
