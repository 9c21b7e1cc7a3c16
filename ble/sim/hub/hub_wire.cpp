/*
 * Turns one HubMessage into a length-prefixed binary frame and back, and cuts a byte stream into
 * such frames. The encoder writes the same fields in the same order whatever the kind, with unused
 * ones at their empty values, so a layout change has to be made in both encode and decode. The
 * stream reader collects bytes, decodes each body once it is whole and queues the result until it
 * is taken.
 */
#include "ble/sim/hub/hub_wire.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::ble::hub {

namespace {

class Out {
 public:
  // Fixed-width fields go in big-endian with one resize each: a message
  // carries a 512-byte value and some thirty small fields, so byte-by-byte
  // appends were most of its encoding.
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void raw(crypto::ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void uuid(const gatt::Uuid& u) { raw(u.bytes); }
  // The prefix and the bytes share one cap, so text over 65535 bytes is cut and the frame still
  // parses.
  void text(std::string_view s) {
    u16(static_cast<std::uint16_t>(std::min<std::size_t>(s.size(), 0xffff)));
    raw(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), std::min<std::size_t>(s.size(), 0xffff)));
  }
  void bytes(crypto::ByteView v) {
    u32(static_cast<std::uint32_t>(v.size()));
    raw(v);
  }
  gatt::Bytes& out() { return b_; }

 private:
  // Most significant byte first: 0x0102 with n = 2 is shifted by 8, then 0, giving 01 02.
  void be(std::uint64_t v, std::size_t n) {
    const std::size_t at = b_.size();
    b_.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) b_[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  gatt::Bytes b_;
};

// Reads fields in order with a sticky failure: after one short read every later read yields zero
// or empty, so a caller may read many fields and check ok() once.
class In {
 public:
  explicit In(crypto::ByteView b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return b_.size() - pos_; }
  std::uint8_t u8() { return take(1) ? b_[pos_ - 1] : 0; }
  std::uint16_t u16() {
    // The high part is read in its own statement because the operands of | have no fixed
    // evaluation order.
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return hi << 32 | u32();
  }
  gatt::Uuid uuid() {
    gatt::Uuid u;
    if (take(16)) std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_ - 16), 16, u.bytes.begin());
    return u;
  }
  std::string text() {
    const std::size_t n = u16();
    if (!take(n)) return {};
    return std::string(reinterpret_cast<const char*>(b_.data() + pos_ - n), n);
  }
  gatt::Bytes bytes() {
    const std::size_t n = u32();
    if (!take(n)) return {};
    return gatt::Bytes(b_.begin() + static_cast<std::ptrdiff_t>(pos_ - n), b_.begin() + static_cast<std::ptrdiff_t>(pos_));
  }

 private:
  // Advances before the caller reads, which is why the readers index back from pos_. Comparing
  // with left() avoids the overflow that pos_ + n could have.
  bool take(std::size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  crypto::ByteView b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Kinds form two runs of values. The encoder does not check this, so a kind added outside both
// runs would be sent but refused on decode.
bool known_hub_kind(std::uint8_t k) {
  return (k >= static_cast<std::uint8_t>(HubKind::Hello) && k <= static_cast<std::uint8_t>(HubKind::Notify)) ||
         (k >= static_cast<std::uint8_t>(HubKind::CentralState) &&
          k <= static_cast<std::uint8_t>(HubKind::ReadyToUpdate));
}

Result<gatt::Bytes> encode_hub_message(const HubMessage& m) {
  Out o;
  o.out().reserve(128 + m.text.size() + m.value.size() + 16 * m.uuids.size());
  o.u32(0);  // the length, set below
  o.u8(kHubVersion);
  o.u8(static_cast<std::uint8_t>(m.kind));
  o.text(m.text);
  o.uuid(m.service);
  o.uuid(m.characteristic);
  o.bytes(m.value);
  o.u8(m.flag ? 1 : 0);
  o.u32(m.number);
  o.u32(m.number2);
  o.u64(m.id);
  o.u8(m.error ? 1 : 0);
  if (m.error) {
    o.u8(m.error->platform_domain ? 1 : 0);
    // A negative code survives the trip: -3 travels as 0xfffffffd and is cast back to int.
    o.u32(static_cast<std::uint32_t>(m.error->code));
    o.text(m.error->description);
  }
  o.u16(static_cast<std::uint16_t>(std::min<std::size_t>(m.uuids.size(), 0xffff)));
  for (std::size_t i = 0; i < std::min<std::size_t>(m.uuids.size(), 0xffff); ++i) o.uuid(m.uuids[i]);
  o.u16(static_cast<std::uint16_t>(std::min<std::size_t>(m.service_data.size(), 0xffff)));
  for (std::size_t i = 0; i < std::min<std::size_t>(m.service_data.size(), 0xffff); ++i) {
    o.uuid(m.service_data[i].first);
    o.bytes(m.service_data[i].second);
  }
  // Three states in one byte: 0 unset, 1 true, 2 false.
  o.u8(!m.connectable ? 0 : *m.connectable ? 1 : 2);
  o.u16(static_cast<std::uint16_t>(std::min<std::size_t>(m.chars.size(), 0xffff)));
  for (std::size_t i = 0; i < std::min<std::size_t>(m.chars.size(), 0xffff); ++i) {
    o.uuid(m.chars[i].uuid);
    o.u8(m.chars[i].properties);
    o.u8(m.chars[i].permissions);
  }
  gatt::Bytes& b = o.out();
  // The length excludes its own four bytes. An otherwise empty message has a 65-byte body, so a
  // 70000-byte value makes 70065 and is refused.
  const std::size_t body = b.size() - 4;
  if (body > kMaxHubMessage) {
    return fail(ErrorKind::InvalidArgument, fmt::format("hub message over the bound: {} > {}", body, kMaxHubMessage));
  }
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
  // b is a reference into o, so without the move the whole buffer would be copied.
  return std::move(b);
}

Result<HubMessage> decode_hub_message(crypto::ByteView body) {
  In in(body);
  const std::uint8_t version = in.u8();
  // Checked before the value is used, as an empty body would otherwise be reported as version 0.
  if (!in.ok()) return fail(ErrorKind::Protocol, "hub message truncated");
  if (version != kHubVersion) {
    return fail(ErrorKind::Protocol, fmt::format("hub message of version {}, expected {}", version, kHubVersion));
  }
  const std::uint8_t kind = in.u8();
  if (!in.ok()) return fail(ErrorKind::Protocol, "hub message truncated");
  if (!known_hub_kind(kind)) return fail(ErrorKind::Protocol, fmt::format("unknown hub message kind {}", kind));
  HubMessage m;
  m.kind = static_cast<HubKind>(kind);
  m.text = in.text();
  m.service = in.uuid();
  m.characteristic = in.uuid();
  m.value = in.bytes();
  m.flag = in.u8() != 0;
  m.number = in.u32();
  m.number2 = in.u32();
  m.id = in.u64();
  if (in.u8() != 0) {
    gatt::GattError e;
    e.platform_domain = in.u8() != 0;
    e.code = static_cast<int>(in.u32());
    e.description = in.text();
    m.error = std::move(e);
  }
  // The in.ok() test ends the loop at the first short read, so a large count with little data
  // behind it costs one extra element.
  for (std::size_t n = in.u16(); n > 0 && in.ok(); --n) m.uuids.push_back(in.uuid());
  for (std::size_t n = in.u16(); n > 0 && in.ok(); --n) {
    // Read before the call, since argument evaluation order is not fixed and the uuid comes first
    // on the wire.
    gatt::Uuid u = in.uuid();
    m.service_data.emplace_back(u, in.bytes());
  }
  const std::uint8_t connectable = in.u8();
  if (connectable == 1) m.connectable = true;
  if (connectable == 2) m.connectable = false;
  for (std::size_t n = in.u16(); n > 0 && in.ok(); --n) {
    gatt::CharacteristicSpec c;
    c.uuid = in.uuid();
    c.properties = in.u8();
    c.permissions = in.u8();
    m.chars.push_back(c);
  }
  if (!in.ok()) return fail(ErrorKind::Protocol, "hub message truncated");
  if (in.left() != 0) return fail(ErrorKind::Protocol, fmt::format("hub message has {} trailing bytes", in.left()));
  return m;
}

// Accepts any split of the stream, from part of a frame to several. A failure is permanent, but
// messages decoded before the bad frame stay queued for next().
Status HubFrameReader::feed(crypto::ByteView bytes) {
  if (failed_) return fail(ErrorKind::Protocol, "hub stream already failed");
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  Status result;
  while (buffer_.size() - pos >= 4) {
    const std::size_t n = static_cast<std::size_t>(buffer_[pos]) << 24 | static_cast<std::size_t>(buffer_[pos + 1]) << 16 |
                          static_cast<std::size_t>(buffer_[pos + 2]) << 8 | buffer_[pos + 3];
    // Tested before waiting for the body, so an oversized length is refused from its four bytes
    // alone.
    if (n > kMaxHubMessage) {
      result = fail(ErrorKind::Protocol, fmt::format("hub message over the bound: {} > {}", n, kMaxHubMessage));
      break;
    }
    // An incomplete frame stays in the buffer, prefix included, and is parsed again on the next
    // feed.
    if (buffer_.size() - pos - 4 < n) break;
    auto m = decode_hub_message(crypto::ByteView(buffer_).subspan(pos + 4, n));
    if (!m) {
      result = std::unexpected(std::move(m.error()));
      break;
    }
    ready_.push_back(std::move(*m));
    pos += 4 + n;
  }
  if (!result) {
    failed_ = true;
    buffer_.clear();
    return result;
  }
  // Consumed frames are dropped once, after the loop, because pos and the decoded views index into
  // the buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

// Empty means no whole message is waiting; a failed stream is reported by feed alone.
std::optional<HubMessage> HubFrameReader::next() {
  if (ready_.empty()) return std::nullopt;
  HubMessage m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

}  // namespace qv::ble::hub
