// The certificate's own minimal CBOR reader: a cursor over the body bytes with
// the few reads a CertBody needs. Every failure is Protocol with a fixed text
// that the certificate's decode errors are made of. It never reads past the
// data and never allocates more than the data holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity::detail {

struct CborHead {
  std::uint8_t major = 0;
  std::uint64_t argument = 0;
};

class CertCborReader {
 public:
  explicit CertCborReader(crypto::ByteView data) : data_(data) {}

  // "unexpected end of CBOR"
  Result<std::uint8_t> next_byte();
  // "CBOR length exceeds buffer"
  Result<crypto::ByteView> take(std::uint64_t n);
  // A head of any major type; "indefinite/reserved CBOR head" for additional
  // information 28 to 31. Longer forms than needed are accepted.
  Result<CborHead> head();
  // "expected CBOR text string", "invalid UTF-8 in CBOR text"
  Result<std::string> text();
  // "expected CBOR byte string", "expected 32-byte bstr, got {n}"
  Result<crypto::ByteArray<32>> bytes32();

  bool at_end() const { return pos_ == data_.size(); }

 private:
  crypto::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace qv::identity::detail
