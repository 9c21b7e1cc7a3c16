// Private to the crypto tests: hex literals as byte containers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/hex.h"

namespace qv::crypto::testing {

inline Bytes unhex(std::string_view hex) {
  auto b = hex_decode(hex);
  // ADD_FAILURE marks the test failed but lets it run on, so a value must still be returned.
  if (!b) ADD_FAILURE() << "bad hex in test: " << hex;
  return b ? *b : Bytes{};
}

template <std::size_t N>
ByteArray<N> unhex_array(std::string_view hex) {
  const Bytes b = unhex(hex);
  ByteArray<N> out{};
  // std::copy does not check its destination: 33 bytes would overrun a 32-byte array. A wrong
  // length yields all zeros instead.
  if (b.size() != N) {
    ADD_FAILURE() << "hex of " << b.size() << " bytes, wanted " << N;
    return out;
  }
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace qv::crypto::testing
