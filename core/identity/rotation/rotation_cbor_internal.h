// Private to the rotation code: the rotation's own minimal CBOR reader, with
// the identity CBOR writer (cbor_writer_internal.h) its encoders share. The
// reader differs from the certificate's (cert_cbor_reader_internal.h) in its
// texts and in one order of checks: a byte string is taken in full before its
// length is judged, so a length announced beyond the input fails as an
// underrun first. Every failure is Protocol. It never reads past the data and
// never allocates more than the data holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cbor_writer_internal.h"
#include "core/identity/cert/cert_cbor_reader_internal.h"

namespace qv::identity::detail {

class RotationCborReader {
 public:
  explicit RotationCborReader(crypto::ByteView data) : data_(data) {}

  // "CBOR underrun"
  Result<crypto::ByteView> take(std::uint64_t n);
  // A head of any major type; "non-definite CBOR length" for additional
  // information 28 to 31, "CBOR underrun" when the input ends. Longer forms
  // than needed are accepted.
  Result<CborHead> head();
  // The pair count of a map; "expected CBOR map".
  Result<std::uint64_t> map_head();
  // "expected CBOR text string", "invalid UTF-8 in CBOR text"
  Result<std::string> text();
  // "expected CBOR byte string"; the bytes are views into the data.
  Result<crypto::ByteView> bytes();
  // A byte string that must then hold exactly N bytes: "expected {N}-byte
  // bstr, got {length}".
  template <std::size_t N>
  Result<crypto::ByteArray<N>> bytes_of();

  bool at_end() const { return pos_ == data_.size(); }

 private:
  crypto::ByteView data_;
  std::size_t pos_ = 0;
};

// "expected {n}-byte bstr, got {got}"
QvError wrong_bstr_length(std::size_t n, std::size_t got);

template <std::size_t N>
Result<crypto::ByteArray<N>> RotationCborReader::bytes_of() {
  auto b = bytes();
  if (!b) return std::unexpected(std::move(b.error()));
  if (b->size() != N) return std::unexpected(wrong_bstr_length(N, b->size()));
  crypto::ByteArray<N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace qv::identity::detail
