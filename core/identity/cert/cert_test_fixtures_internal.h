// Private to the certificate tests: hand-built CBOR fragments, so a fixture
// shows exactly which bytes differ from a well-formed body.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::identity::testing {

using crypto::Bytes;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A head in shortest form.
inline Bytes head(std::uint8_t major, std::uint64_t arg) {
  Bytes out;
  const auto ib = static_cast<std::uint8_t>(major << 5);
  int n = 0;
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(ib | arg));
  } else {
    n = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(ib | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
  }
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  return out;
}

inline Bytes text(std::string_view s) {
  Bytes out = head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

inline Bytes bstr(const crypto::ByteView b) {
  Bytes out = head(2, b.size());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes uint(std::uint64_t v) { return head(0, v); }

}  // namespace qv::identity::testing
