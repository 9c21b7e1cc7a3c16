// SecretBytes: an owned buffer of secret material (seeds, file keys, shared
// secrets, key store plaintext). It is move-only, overwrites its bytes with
// zeros when dropped or assigned over (sodium_memzero, which the optimiser
// cannot remove), compares in constant time, and has no text form: it is never
// logged, printed or put into a snapshot. Copy it explicitly with clone().
//
// Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "core/domain/crypto/bytes.h"
#include "core/obs/fatal.h"

namespace qv::crypto {

// Overwrites `bytes` with zeros in a way the compiler keeps.
void secure_zero(std::span<std::uint8_t> bytes);

// True when every byte is zero; the time taken depends only on the length.
bool is_zero_ct(ByteView bytes);

// True when both hold the same bytes; the lengths are compared openly, the
// contents in time that depends only on the length.
bool equal_ct(ByteView a, ByteView b);

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through mutable_view().
  explicit SecretBytes(std::size_t size);
  // A copy of `src`; the caller still owns (and should wipe) the source.
  static SecretBytes copy_of(ByteView src);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes clone() const { return copy_of(view()); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_view() { return {data_.get(), size_}; }

  // The bytes as a fixed-size view. A size other than N is a programming error
  // and ends the process.
  template <std::size_t N>
  std::span<const std::uint8_t, N> fixed() const {
    if (size_ != N) fatal("secret of unexpected size");
    return std::span<const std::uint8_t, N>(data_.get(), N);
  }
  // The 32-byte form every key-taking wrapper accepts.
  KeyView key() const { return fixed<kKeySize>(); }

  // Constant-time test that every byte is zero (true for an empty secret).
  bool is_zero() const { return is_zero_ct(view()); }

  // Constant time in the contents; secrets of different lengths differ.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return equal_ct(a.view(), b.view()); }

  // What a test failure shows: the length only, never the bytes.
  friend void PrintTo(const SecretBytes& s, std::ostream* os);

 private:
  void wipe();

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace qv::crypto
