/*
 * Encodes the two requests and decodes their replies, with integers in little-endian order. Both
 * decoders first pass through readOKHeader, then pull field after field from the byte source, so
 * the source's position is the only parsing state. The first failure ends decoding and is returned
 * as it came, except that a cut where a frame tag is due becomes streamEndedEarly.
 */
#include "fileprovider/fp_proto.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/domain/utf8.h"

namespace qv::fileprovider {
namespace {

using Kind = FpClientError::Kind;

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `bytes` must be at most 8, the size of the buffer. The loop runs from the last byte down, so 01
// 02 gives 0x0201.
FpClientResult<std::uint64_t> read_le(const QVByteSource& src, int bytes) {
  unsigned char b[8];
  if (auto r = src(reinterpret_cast<char*>(b), static_cast<std::size_t>(bytes)); !r) return std::unexpected(r.error());
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

FpClientResult<std::uint8_t> read_u8(const QVByteSource& src) {
  auto v = read_le(src, 1);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

FpClientResult<std::string> readString(const QVByteSource& src) {
  auto n = read_le(src, 4);
  if (!n) return std::unexpected(n.error());
  // The length is checked before the string is allocated, so a bad prefix cannot ask for up to 4
  // GiB.
  if (*n > kMaxWireLength) return std::unexpected(proto_error(Kind::tooLarge, *n));
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (!s.empty()) {
    if (auto r = src(s.data(), s.size()); !r) return std::unexpected(r.error());
  }
  if (!is_valid_utf8(s)) return std::unexpected(proto_error(Kind::notUTF8));
  return s;
}

FpClientResult<void> readOKHeader(const QVByteSource& src) {
  unsigned char h[2];
  if (auto r = src(reinterpret_cast<char*>(h), 2); !r) return std::unexpected(r.error());
  // The version is judged before the status, because the meaning of the second byte depends on it.
  if (h[0] != qvProtoVersion) return std::unexpected(proto_error(Kind::badVersion, h[0]));
  if (h[1] == 0) return {};
  if (h[1] != 1) return std::unexpected(proto_error(Kind::badFrame, h[1]));
  auto message = readString(src);
  if (!message) return std::unexpected(message.error());
  // A well-formed error reply still comes back as a failure, carrying the server's text as its
  // message.
  return std::unexpected(FpClientError{Kind::remote, *message});
}

}  // namespace

FpClientError proto_error(FpClientError::Kind kind, std::uint64_t value) {
  switch (kind) {
    case Kind::badVersion:
      return {kind, fmt::format("quorvane speaks protocol version {}, this extension speaks {}", value, qvProtoVersion)};
    case Kind::badFrame:
      return {kind, fmt::format("quorvane sent an unknown frame ({})", value)};
    case Kind::tooLarge:
      return {kind, fmt::format("quorvane sent an oversized chunk ({} bytes)", value)};
    case Kind::streamEndedEarly:
      return {kind, "quorvane stopped sending before the file was complete"};
    case Kind::notUTF8:
      return {kind, "quorvane sent a malformed string"};
    default:
      return {Kind::truncated, "quorvane sent a truncated reply"};
  }
}

namespace QVProto {

std::string listRequest() { return std::string{"\x03\x01", 2}; }

std::string fetchRequest(std::string_view id, std::uint64_t offset, std::uint64_t length) {
  std::string out{"\x03\x02", 2};
  put_le(out, id.size(), 4);
  out.append(id);
  put_le(out, offset, 8);
  put_le(out, length, 8);
  return out;
}

FpClientResult<std::vector<QVClipEntry>> readList(const QVByteSource& src) {
  if (auto h = readOKHeader(src); !h) return std::unexpected(h.error());
  auto count = read_le(src, 4);
  if (!count) return std::unexpected(count.error());
  std::vector<QVClipEntry> entries;
  // The count is unchecked wire data, so it reserves room for at most 4096 entries. Longer lists
  // still decode, with the vector growing as entries really arrive.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 4096)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    QVClipEntry e;
    for (std::string* field : {&e.id, &e.parent, &e.name}) {
      auto s = readString(src);
      if (!s) return std::unexpected(s.error());
      *field = std::move(*s);
    }
    auto size = read_le(src, 8);
    if (!size) return std::unexpected(size.error());
    e.size = *size;
    auto dir = read_u8(src);
    if (!dir) return std::unexpected(dir.error());
    e.isDir = *dir != 0;
    entries.push_back(std::move(e));
  }
  return entries;
}

FpClientResult<void> drainFetch(const QVByteSource& src, const Consumer& consume, const Room& room) {
  if (auto h = readOKHeader(src); !h) return std::unexpected(h.error());
  std::string chunk;
  for (;;) {
    auto tag = read_u8(src);
    if (!tag) {
      // Only the tag read is translated: a cut inside a frame's length or data stays truncated.
      if (tag.error().kind == Kind::truncated) return std::unexpected(proto_error(Kind::streamEndedEarly));
      return std::unexpected(tag.error());
    }
    if (*tag == 1) return {};
    if (*tag == 2) {
      auto message = readString(src);
      if (!message) return std::unexpected(message.error());
      return std::unexpected(FpClientError{Kind::remote, *message});
    }
    if (*tag != 0) return std::unexpected(proto_error(Kind::badFrame, *tag));
    auto n = read_le(src, 4);
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxWireLength) return std::unexpected(proto_error(Kind::tooLarge, *n));
    const auto size = static_cast<std::size_t>(*n);
    char* at = nullptr;
    // Room is asked for only when there are bytes to place. An empty frame takes the decoder's
    // buffer and still reaches the consumer.
    if (size > 0 && room) {
      auto given = room(size);
      if (!given) return std::unexpected(given.error());
      at = *given;
    } else {
      // The buffer is reused by later frames, so a consumer that keeps the bytes must copy them
      // before it returns.
      chunk.resize(size);
      at = chunk.data();
    }
    if (size > 0) {
      if (auto r = src(at, size); !r) return std::unexpected(r.error());
    }
    if (auto c = consume(std::string_view(at, size)); !c) return std::unexpected(c.error());
  }
}

}  // namespace QVProto

// `pos` is held by reference and `data` as a view, so both must outlive the source. `pos` must
// start no higher than the size, or the subtraction below would wrap.
QVByteSource buffer_source(std::string_view data, std::size_t& pos) {
  return [data, &pos](char* buf, std::size_t n) -> FpClientResult<void> {
    if (data.size() - pos < n) return std::unexpected(proto_error(FpClientError::Kind::truncated));
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return {};
  };
}

}  // namespace qv::fileprovider
