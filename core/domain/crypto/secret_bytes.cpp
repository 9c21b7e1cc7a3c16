/*
 * Each release of a held buffer goes through wipe(), which zeroes the bytes while data_ and size_
 * still describe them and only then frees. The destructor and move assignment both call it, while
 * a move hands over the pointer and leaves nothing behind to wipe. The two constant-time helpers
 * initialise libsodium before they use it.
 */
#include "core/domain/crypto/secret_bytes.h"

#include <sodium.h>

#include <algorithm>
#include <ostream>

#include "core/domain/crypto/sodium_internal.h"

namespace qv::crypto {

void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool is_zero_ct(ByteView bytes) {
  detail::ensure_sodium();
  return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

bool equal_ct(ByteView a, ByteView b) {
  detail::ensure_sodium();
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes SecretBytes::copy_of(ByteView src) {
  SecretBytes s(src.size());
  std::copy(src.begin(), src.end(), s.data_.get());
  return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the unique_ptr nulls the pointer but not the count; a stale size would make view() span
  // a null pointer.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  secure_zero(mutable_view());
  data_.reset();
  size_ = 0;
}

void PrintTo(const SecretBytes& s, std::ostream* os) { *os << "SecretBytes(" << s.size() << " bytes)"; }

}  // namespace qv::crypto
