// Private to the identity code: the CBOR writer its encoders share (the
// certificate body, the rotation's maps and arrays). Every head is written in
// its shortest form: an argument below 24 in the initial byte, else 1, 2, 4
// or 8 big-endian bytes after additional information 24 to 27. Infallible.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::identity::detail {

void put_cbor_head(crypto::Bytes& out, std::uint8_t major, std::uint64_t argument);
void put_cbor_text(crypto::Bytes& out, std::string_view text);
void put_cbor_bytes(crypto::Bytes& out, crypto::ByteView bytes);
// Major type 0 for v >= 0, else major type 1 holding (-1 - v).
void put_cbor_int(crypto::Bytes& out, std::int64_t v);

}  // namespace qv::identity::detail
