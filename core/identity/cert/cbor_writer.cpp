#include "core/identity/cert/cbor_writer_internal.h"

#include "core/identity/cert/cert_format.h"

namespace qv::identity::detail {

namespace cf = cert_format;

void put_cbor_head(crypto::Bytes& out, std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int extra = 0;
  if (argument < cf::kInfoOneByte) {
    out.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  if (argument <= 0xff) {
    out.push_back(initial | cf::kInfoOneByte);
    extra = 1;
  } else if (argument <= 0xffff) {
    out.push_back(initial | cf::kInfoTwoBytes);
    extra = 2;
  } else if (argument <= 0xffffffff) {
    out.push_back(initial | cf::kInfoFourBytes);
    extra = 4;
  } else {
    out.push_back(initial | cf::kInfoEightBytes);
    extra = 8;
  }
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

void put_cbor_text(crypto::Bytes& out, std::string_view text) {
  put_cbor_head(out, cf::kMajorText, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void put_cbor_bytes(crypto::Bytes& out, crypto::ByteView bytes) {
  put_cbor_head(out, cf::kMajorBytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_cbor_int(crypto::Bytes& out, std::int64_t v) {
  if (v >= 0)
    put_cbor_head(out, cf::kMajorUnsigned, static_cast<std::uint64_t>(v));
  else
    put_cbor_head(out, cf::kMajorNegative, static_cast<std::uint64_t>(-(v + 1)));
}

}  // namespace qv::identity::detail
