/*
 * Writes the three pair-state messages as CBOR and reads them back, as bytes or as hex. The
 * writing side appends to one buffer, with put_head framing every number, string and map. The
 * reading side moves a single cursor forward: read_pair_state_cbor collects views of the known
 * fields in whatever order they come, and only after the whole map is read checks version, kind
 * and required fields and copies the contents out. The first error ends the read.
 */
#include "core/domain/pair_state/pair_state_codec.h"

#include <optional>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/utf8.h"

namespace qv::pair_state {
namespace detail_pair_state_codec {

// CBOR major types, the top three bits of an item's first byte. Tags (6) and simple values (7)
// have no constant here, so they land in skip's default branch.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;

// Puts the major type in the top three bits, then the argument in the fewest bytes that hold it. A
// byte string of 300 bytes gives 0x40 | 25, then the length with its high byte first: 59 01 2c.
void put_head(crypto::Bytes& out, std::uint8_t major, std::uint64_t arg) {
  const std::uint8_t top = static_cast<std::uint8_t>(major << 5);
  int extra = 0;
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(top | arg));
    return;
  }
  if (arg <= 0xff) {
    out.push_back(top | 24);
    extra = 1;
  } else if (arg <= 0xffff) {
    out.push_back(top | 25);
    extra = 2;
  } else if (arg <= 0xffffffffull) {
    out.push_back(top | 26);
    extra = 4;
  } else {
    out.push_back(top | 27);
    extra = 8;
  }
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void put_text(crypto::Bytes& out, std::string_view s) {
  put_head(out, kMajorText, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_bytes(crypto::Bytes& out, crypto::ByteView b) {
  put_head(out, kMajorBytes, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::unexpected<QvError> bad(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

// What arg means depends on major: the value of an unsigned integer, the byte length of a string,
// the item count of an array or the pair count of a map.
struct Head {
  std::uint8_t major = 0;
  std::uint64_t arg = 0;
};

// A forward-only cursor over bytes it does not own, so the input must outlive the reader and the
// views it returns. pos_ never passes in_.size(), which keeps in_.size() - pos_ from wrapping. A
// failed read does not rewind, so callers stop at the first error.
class Reader {
 public:
  explicit Reader(crypto::ByteView in) : in_(in) {}
  bool at_end() const { return pos_ == in_.size(); }

  Result<Head> head() {
    if (pos_ >= in_.size()) return bad("unexpected end of pair-state CBOR");
    const std::uint8_t b = in_[pos_++];
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint64_t>(b & 0x1f)};
    if (h.arg < 24) return h;
    if (h.arg > 27) return bad("indefinite/reserved CBOR head in pair-state");
    // Arguments 24 to 27 announce 1, 2, 4 or 8 further bytes: 0x59 has argument 25, so 1 << 1 = 2
    // bytes follow.
    const std::size_t n = std::size_t{1} << (h.arg - 24);
    if (in_.size() - pos_ < n) return bad("pair-state CBOR length exceeds buffer");
    h.arg = 0;
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
    return h;
  }

  // The next `len` bytes; the length is tested without overflow.
  Result<crypto::ByteView> take(std::uint64_t len) {
    // Testing pos_ + len instead could wrap: at position 30 a claimed length of 2^64-1 would sum
    // to 29 and pass.
    if (len > in_.size() - pos_) return bad("pair-state CBOR length exceeds buffer");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return out;
  }

  // A text string's bytes, checked to be UTF-8; valid while the input is.
  Result<std::string_view> text() {
    auto b = string_of(kMajorText, "expected CBOR text string in pair-state");
    if (!b) return std::unexpected(b.error());
    const std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
    if (!is_valid_utf8(s)) return bad("invalid UTF-8 in pair-state CBOR text");
    return s;
  }

  Result<crypto::ByteView> bytes() { return string_of(kMajorBytes, "expected CBOR byte string in pair-state"); }

  Result<std::uint64_t> unsigned_int() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    if (h->major != kMajorUnsigned) return bad("expected CBOR unsigned integer in pair-state");
    return h->arg;
  }

  // Skips one item; `depth` counts the arrays and maps it sits in, itself
  // included, under the unknown key.
  Status skip(int depth) {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    switch (h->major) {
      case kMajorUnsigned:
      case kMajorNegative:
        // An integer sits wholly in the head already read, so nothing is left to consume.
        return {};
      case kMajorBytes:
      case kMajorText: {
        auto b = take(h->arg);
        if (!b) return std::unexpected(b.error());
        return {};
      }
      case kMajorArray:
      case kMajorMap: {
        // The first container under an unknown key has depth 1, so 16 nested ones pass and the
        // 17th fails, even if empty. The limit bounds the recursion, and with it the stack a
        // message can use.
        if (depth > kMaxSkipDepth) return bad("unsupported CBOR item in pair-state (cannot skip)");
        // Every item takes at least one byte, so a huge count ends at the
        // buffer's end rather than looping.
        const int per_entry = h->major == kMajorMap ? 2 : 1;
        for (std::uint64_t i = 0; i < h->arg; ++i) {
          for (int j = 0; j < per_entry; ++j) {
            if (Status s = skip(depth + 1); !s) return s;
          }
        }
        return {};
      }
      default:
        return bad("unsupported CBOR item in pair-state (cannot skip)");
    }
  }

 private:
  // The contents of a string of major type `major`; `wrong_type` otherwise.
  Result<crypto::ByteView> string_of(std::uint8_t major, std::string_view wrong_type) {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    if (h->major != major) return bad(std::string(wrong_type));
    return take(h->arg);
  }

  crypto::ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace detail_pair_state_codec

using namespace detail_pair_state_codec;

crypto::Bytes encode_pair_state_bytes(const PairStateMessage& m) {
  crypto::Bytes out;
  out.reserve(40 + m.proof.size());
  // The count must match the entries written below: v, t and one field, or two fields for an
  // unpair.
  put_head(out, kMajorMap, m.kind == PairStateKind::Unpair ? 4 : 3);
  put_text(out, "v");
  put_head(out, kMajorUnsigned, kPairStateVersion);
  put_text(out, "t");
  put_text(out, kind_text(m.kind));
  switch (m.kind) {
    case PairStateKind::PairCheck:
      put_text(out, "nonce");
      put_bytes(out, m.nonce);
      break;
    case PairStateKind::PairAck:
      put_text(out, "proof");
      put_bytes(out, m.proof);
      break;
    case PairStateKind::Unpair:
      put_text(out, "proof");
      put_bytes(out, m.proof);
      put_text(out, "nonce");
      put_bytes(out, m.nonce);
      break;
  }
  return out;
}

std::string encode_pair_state_hex(const PairStateMessage& m) { return crypto::hex_lower(encode_pair_state_bytes(m)); }

Result<PairStateMessage> read_pair_state_cbor(crypto::ByteView cbor) {
  Reader r(cbor);
  auto map = r.head();
  if (!map) return std::unexpected(map.error());
  if (map->major != kMajorMap) return bad("pair-state message must be a CBOR map");
  std::optional<std::uint64_t> version;
  std::optional<std::string_view> type;
  std::optional<crypto::ByteView> nonce;
  std::optional<crypto::ByteView> proof;
  // A count larger than the input holds ends in an error from text(), as each key needs at least
  // one byte. A repeated key overwrites the earlier value.
  for (std::uint64_t i = 0; i < map->arg; ++i) {
    auto key = r.text();
    if (!key) return std::unexpected(key.error());
    if (*key == "v") {
      auto v = r.unsigned_int();
      if (!v) return std::unexpected(v.error());
      version = *v;
    } else if (*key == "t") {
      auto t = r.text();
      if (!t) return std::unexpected(t.error());
      type = *t;
    } else if (*key == "nonce" || *key == "proof") {
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      (*key == "nonce" ? nonce : proof) = *b;
    } else if (Status s = r.skip(1); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!r.at_end()) return bad("trailing bytes after pair-state CBOR");
  if (!version) return bad("pair-state message missing 'v'");
  if (*version != kPairStateVersion) return bad(fmt::format("unsupported pair-state version {}", *version));
  if (!type) return bad("pair-state message missing 't'");
  auto kind = kind_from_text(*type);
  if (!kind) return bad(fmt::format("unknown pair-state kind {}", *type));
  PairStateMessage m;
  m.kind = *kind;
  // A field the kind does not use is dropped: a pair-check that also carries a proof decodes, with
  // m.proof left empty.
  switch (*kind) {
    case PairStateKind::PairCheck:
      if (!nonce) return bad("pair-check missing 'nonce'");
      m.nonce.assign(nonce->begin(), nonce->end());
      break;
    case PairStateKind::PairAck:
      if (!proof) return bad("pair-ack missing 'proof'");
      m.proof.assign(proof->begin(), proof->end());
      break;
    case PairStateKind::Unpair:
      if (!proof) return bad("unpair missing 'proof'");
      if (!nonce) return bad("unpair missing 'nonce'");
      m.proof.assign(proof->begin(), proof->end());
      m.nonce.assign(nonce->begin(), nonce->end());
      break;
  }
  return m;
}

Result<PairStateMessage> decode_pair_state_payload(std::string_view payload_hex) {
  auto bytes = crypto::hex_decode(payload_hex);
  if (!bytes) return std::unexpected(bytes.error());
  // bytes owns the buffer the reader's views point into; the returned message holds copies, so it
  // may outlive that buffer.
  return read_pair_state_cbor(*bytes);
}

}  // namespace qv::pair_state
