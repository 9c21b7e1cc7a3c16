// Private to the crypto wrappers: a stack copy of secret input for the
// primitive, overwritten with zeros on every way out of the wrapper.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/domain/crypto/secret_bytes.h"

namespace qv::crypto::detail {

template <std::size_t N>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::span<const std::uint8_t, N> src) { std::copy(src.begin(), src.end(), bytes_.begin()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { secure_zero(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> view() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace qv::crypto::detail
