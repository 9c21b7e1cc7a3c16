#include "core/services/pairing/pairing_file.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/json_string.h"
#include "core/domain/strict_json.h"
#include "core/obs/fatal.h"

namespace qv::pairing {
namespace detail_pairing_file {

using nlohmann::json;

// "0," to "255,": each byte's decimal text and its comma.
struct DecimalComma {
  char text[4];
  std::uint8_t size;
};
constexpr std::array<DecimalComma, 256> kDecimalComma = [] {
  std::array<DecimalComma, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& e = t[v];
    std::uint8_t n = 0;
    if (v >= 100) e.text[n++] = char('0' + v / 100);
    if (v >= 10) e.text[n++] = char('0' + v / 10 % 10);
    e.text[n++] = char('0' + v % 10);
    e.text[n++] = ',';
    e.size = n;
  }
  return t;
}();

// Each member's separator, name and colon, as the writer puts them and the
// fast reader expects them.
namespace prefix {
constexpr std::string_view kPeerId = R"({"peer_id":)", kPairingId = R"(,"pairing_id":)",
                           kDevicePub = R"(,"peer_device_pub":)", kPeerEph = R"(,"peer_eph_pub":)",
                           kOwnEph = R"(,"own_eph_pub":)", kTlsFp = R"(,"peer_tls_cert_fp_raw":)",
                           kName = R"(,"peer_name":)", kType = R"(,"peer_device_type":)",
                           kTranscript = R"(,"transcript_hash":)", kPairingKey = R"(,"pairing_key":)";
}  // namespace prefix

// A writer into a buffer sized beforehand by json_bound, so the plaintext is
// never moved: a growing buffer would leave copies of the pairing keys in
// freed memory nobody wipes.
class BoundedSink {
 public:
  explicit BoundedSink(std::span<char> room) : p_(room.data()), end_(room.data() + room.size()), begin_(p_) {}
  void append(std::string_view s) {
    room(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void push_back(char c) {
    room(1);
    *p_++ = c;
  }
  char* claim(std::size_t n) {
    room(n);
    char* at = p_;
    p_ += n;
    return at;
  }
  void give_back(std::size_t n) { p_ -= n; }
  std::size_t written() const { return std::size_t(p_ - begin_); }

 private:
  void room(std::size_t n) {
    if (std::size_t(end_ - p_) < n) fatal("pairings.bin text outgrew its bound");
  }
  char* p_;
  char* end_;
  char* begin_;
};

// Escaping turns one byte into at most six ("\u00xx"; U+FFFD for an ill-formed
// byte is three).
constexpr std::size_t kEscapeFactor = 6;

std::size_t string_bound(std::string_view s) { return 2 + kEscapeFactor * s.size(); }

// At least the size of the text encode_pairing_json writes.
std::size_t json_bound(const PairingFileContents& c) {
  // The literal parts of one record and its byte arrays at four characters a byte.
  constexpr std::size_t kRecordFixed = 256 + 4 * (16 + 5 * 32);
  std::size_t n = 64;
  for (const auto& r : c.records) {
    n += kRecordFixed + 4 * r.pairing.pairing_key.size() + string_bound(r.peer_id) + string_bound(r.pairing.peer_name) +
         string_bound(r.pairing.peer_device_type);
  }
  for (const auto& id : c.unpaired) n += 1 + string_bound(id);
  return n;
}

void append_string(BoundedSink& out, std::string_view s) {
  out.push_back('"');
  append_json_escaped(out, s);  // ill-formed UTF-8 becomes U+FFFD
  out.push_back('"');
}

// `prefix` holds the member's separator, name and colon.
void append_bytes(BoundedSink& out, std::string_view prefix, crypto::ByteView bytes) {
  out.append(prefix);
  char* p = out.claim(2 + 4 * bytes.size());
  char* const start = p;
  *p++ = '[';
  for (const auto b : bytes) {
    const auto& e = kDecimalComma[b];
    std::memcpy(p, e.text, 4);
    p += e.size;
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.give_back(2 + 4 * bytes.size() - std::size_t(p - start));
}

void write_pairing_json(BoundedSink& out, const PairingFileContents& contents) {
  out.append(R"({"records":[)");
  bool first = true;
  for (const auto& r : contents.records) {
    if (!first) out.push_back(',');
    first = false;
    const auto& v = r.pairing;
    out.append(prefix::kPeerId);
    append_string(out, r.peer_id);
    append_bytes(out, prefix::kPairingId, v.pairing_id);
    append_bytes(out, prefix::kDevicePub, v.peer_device_pub);
    append_bytes(out, prefix::kPeerEph, v.peer_eph_pub);
    append_bytes(out, prefix::kOwnEph, v.own_eph_pub);
    append_bytes(out, prefix::kTlsFp, v.peer_tls_fp);
    out.append(prefix::kName);
    append_string(out, v.peer_name);
    out.append(prefix::kType);
    append_string(out, v.peer_device_type);
    append_bytes(out, prefix::kTranscript, v.transcript_hash);
    append_bytes(out, prefix::kPairingKey, v.pairing_key.view());
    out.push_back('}');
  }
  out.append(R"(],"unpaired":[)");
  for (std::size_t i = 0; i < contents.unpaired.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, contents.unpaired[i]);
  }
  out.append("]}");
}

// The reader of the exact form encode_pairing_json writes (no whitespace,
// the members in the writer's order, ASCII strings without escapes, bytes as
// plain decimal numbers). A text in that form means the same to it as to the
// general reader, which builds a whole document first; anything else is left
// to the general reader, so what is accepted, and every refusal, stays its.
// The pairing keys go straight into their wiped buffers.
class WriterFormReader {
 public:
  explicit WriterFormReader(std::string_view text) : t_(text) {}

  std::optional<PairingFileContents> read() {
    PairingFileContents out;
    if (!lit(R"({"records":[)")) return std::nullopt;
    if (!lit("]")) {
      do {
        auto r = record();
        if (!r) return std::nullopt;
        out.records.push_back(std::move(*r));
      } while (lit(","));
      if (!lit("]")) return std::nullopt;
    }
    if (!lit(R"(,"unpaired":[)")) return std::nullopt;
    if (!lit("]")) {
      do {
        auto id = string();
        if (!id) return std::nullopt;
        out.unpaired.emplace_back(*id);
      } while (lit(","));
      if (!lit("]")) return std::nullopt;
    }
    if (!lit("}") || pos_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  bool lit(std::string_view s) {
    if (t_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  std::optional<std::string_view> string() {
    if (!lit("\"")) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        const auto out = t_.substr(start, pos_ - start);
        ++pos_;
        return out;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }
  // The numbers of a byte array and their delimiters, with at least 4 *
  // out.size() + kWindowSlack characters left at `p` (just past the "[").
  // The delimiters are found 64 characters at a time as the set bits of a
  // mask, so the only step one number waits for is clearing the previous
  // bit: the numbers themselves are read independently of each other, each
  // with one load, and the verdict is gathered without branches (the digit
  // counts of random bytes would defeat a branch predictor).
  static bool numbers_in_windows(const char*& p, std::span<std::uint8_t> out) {
    static_assert(std::endian::native == std::endian::little);
    const char* const limit = p + 4 * out.size();
    const char* w = p;
    std::uint64_t mask = non_digits64(w);
    std::size_t start = 0;
    bool bad = false;
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (mask == 0) {
        // The number at `start` runs past the window: the next one starts there.
        w += start;
        start = 0;
        if (w > limit) return false;
        mask = non_digits64(w);
        if (mask == 0) return false;
      }
      const auto at = static_cast<std::size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      const std::size_t len = at - start;
      // The three characters before the delimiter and the delimiter, as one
      // little-endian word: the number's digits are its top `len` of the
      // first three bytes, and only those are kept (the text before the
      // number is a delimiter or the member's name, always readable).
      std::uint32_t x;
      std::memcpy(&x, w + at - 3, sizeof x);
      const unsigned shift = 8 * ((3 - len) & 3);
      const std::uint32_t keep = (0x00FFFFFFu << shift) & 0x00FFFFFFu;
      const std::uint32_t d = (x & keep) - (0x00303030u & keep);
      const unsigned v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + ((d >> 16) & 0xFF);
      const unsigned first = (d >> shift) & 0xFF;
      const unsigned want = i + 1 < n ? ',' : ']';
      // One to three digits, no leading zeros, at most 255: the general
      // reader's own numbers.
      bad |= (len - 1 > 2) | ((len > 1) & (first == 0)) | (v > 255) | ((x >> 24) != want);
      out[i] = std::uint8_t(v);
      start = at + 1;
    }
    if (bad) return false;
    p = w + start;
    return true;
  }
  // Bit k set when w[k] is not a decimal digit, for the 64 characters at `w`.
  static std::uint64_t non_digits64(const char* w) {
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    std::uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * i));
      const __m128i d = _mm_sub_epi8(v, zero);
      const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
      m |= std::uint64_t(std::uint16_t(~_mm_movemask_epi8(digit))) << (16 * i);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
      m |= std::uint64_t(unsigned(static_cast<unsigned char>(w[i])) - '0' > 9) << i;
    return m;
#endif
  }
  // A window read at most 4 * out.size() characters in, plus the three a
  // number's digits are read at.
  static constexpr std::size_t kWindowSlack = 64 + 3;
  bool bytes(std::span<std::uint8_t> out) {
    const char* p = t_.data() + pos_;
    const char* const end = t_.data() + t_.size();
    if (p == end || *p++ != '[') return false;
    if (!out.empty() && std::size_t(end - p) >= 4 * out.size() + kWindowSlack) {
      if (!numbers_in_windows(p, out)) return false;
      pos_ = std::size_t(p - t_.data());
      return true;
    }
    // Near the end of the text (the last array, of small numbers): each step looks.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i && (p == end || *p++ != ',')) return false;
      if (p == end) return false;
      unsigned v = unsigned(*p - '0');
      if (v > 9) return false;
      ++p;
      if (v != 0) {
        for (int k = 0; k < 2 && p != end && unsigned(*p - '0') <= 9; ++k) v = v * 10 + unsigned(*p++ - '0');
        if (v > 255) return false;
      }
      if (p != end && unsigned(*p - '0') <= 9) return false;
      out[i] = std::uint8_t(v);
    }
    if (p == end || *p++ != ']') return false;
    pos_ = std::size_t(p - t_.data());
    return true;
  }
  std::optional<PairingFileRecord> record() {
    PairingFileRecord r;
    auto& v = r.pairing;
    if (!lit(prefix::kPeerId)) return std::nullopt;
    auto peer = string();
    if (!peer) return std::nullopt;
    r.peer_id = std::string(*peer);
    if (!lit(prefix::kPairingId) || !bytes(v.pairing_id) || !lit(prefix::kDevicePub) || !bytes(v.peer_device_pub) ||
        !lit(prefix::kPeerEph) || !bytes(v.peer_eph_pub) || !lit(prefix::kOwnEph) || !bytes(v.own_eph_pub) ||
        !lit(prefix::kTlsFp) || !bytes(v.peer_tls_fp) || !lit(prefix::kName)) {
      return std::nullopt;
    }
    auto name = string();
    if (!name || !lit(prefix::kType)) return std::nullopt;
    auto type = string();
    if (!type || !lit(prefix::kTranscript) || !bytes(v.transcript_hash) || !lit(prefix::kPairingKey)) return std::nullopt;
    crypto::SecretBytes pk(32);
    if (!bytes(pk.mutable_view()) || !lit("}")) return std::nullopt;
    v.pairing_key = std::move(pk);
    v.peer_name = std::string(*name);
    v.peer_device_type = std::string(*type);
    return r;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

Result<void> read_bytes(const json& rec, std::string_view key, std::span<std::uint8_t> out) {
  auto it = rec.find(key);
  if (it == rec.end()) return fail(ErrorKind::Protocol, fmt::format("missing field `{}`", key));
  if (!it->is_array() || it->size() != out.size()) {
    return fail(ErrorKind::Protocol, fmt::format("field `{}`: expected {} bytes", key, out.size()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& v = (*it)[i];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) {
      return fail(ErrorKind::Protocol, fmt::format("field `{}`: expected numbers 0 to 255", key));
    }
    out[i] = std::uint8_t(v.get<std::uint64_t>());
  }
  return {};
}

Result<std::string> read_text(const json& rec, std::string_view key, bool required) {
  auto it = rec.find(key);
  if (it == rec.end()) {
    if (required) return fail(ErrorKind::Protocol, fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!it->is_string()) return fail(ErrorKind::Protocol, fmt::format("field `{}`: expected a string", key));
  return it->get<std::string>();
}

Result<PairingFileRecord> read_record(const json& rec) {
  if (!rec.is_object()) return fail(ErrorKind::Protocol, "record: expected an object");
  PairingFileRecord r;
  auto& v = r.pairing;
  auto peer_id = read_text(rec, "peer_id", true);
  if (!peer_id) return std::unexpected(peer_id.error());
  r.peer_id = std::move(*peer_id);
  for (auto [key, span] : std::initializer_list<std::pair<std::string_view, std::span<std::uint8_t>>>{
           {"pairing_id", v.pairing_id},
           {"peer_device_pub", v.peer_device_pub},
           {"peer_eph_pub", v.peer_eph_pub},
           {"own_eph_pub", v.own_eph_pub},
           {"peer_tls_cert_fp_raw", v.peer_tls_fp},
           {"transcript_hash", v.transcript_hash}}) {
    if (auto ok = read_bytes(rec, key, span); !ok) return std::unexpected(ok.error());
  }
  crypto::SecretBytes key(32);
  if (auto ok = read_bytes(rec, "pairing_key", key.mutable_view()); !ok) return std::unexpected(ok.error());
  v.pairing_key = std::move(key);
  auto name = read_text(rec, "peer_name", false);
  if (!name) return std::unexpected(name.error());
  auto type = read_text(rec, "peer_device_type", false);
  if (!type) return std::unexpected(type.error());
  v.peer_name = std::move(*name);
  v.peer_device_type = std::move(*type);
  return r;
}

}  // namespace detail_pairing_file

using namespace detail_pairing_file;

crypto::SecretBytes pairing_store_key(crypto::KeyView device_secret) {
  const auto prk = crypto::hkdf_sha256_extract(std::nullopt, device_secret);
  return crypto::hkdf_expand_32(prk.key(), crypto::as_bytes(crypto::labels::kPairingStore));
}

std::string encode_pairing_json(const PairingFileContents& contents) {
  std::string out(json_bound(contents), '\0');
  BoundedSink sink(out);
  write_pairing_json(sink, contents);
  out.resize(sink.written());
  return out;
}

Result<PairingFileContents> read_pairing_json(std::string_view text) {
  if (auto fast = WriterFormReader(text).read()) return std::move(*fast);
  auto parsed = parse_strict_json(text);
  if (!parsed) return fail(ErrorKind::Protocol, parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail(ErrorKind::Protocol, "expected an object");
  auto records = doc.find("records");
  if (records == doc.end()) return fail(ErrorKind::Protocol, "missing field `records`");
  if (!records->is_array()) return fail(ErrorKind::Protocol, "field `records`: expected an array");
  PairingFileContents out;
  for (const auto& rec : *records) {
    auto r = read_record(rec);
    if (!r) return std::unexpected(r.error());
    out.records.push_back(std::move(*r));
  }
  if (auto unpaired = doc.find("unpaired"); unpaired != doc.end()) {
    if (!unpaired->is_array()) return fail(ErrorKind::Protocol, "field `unpaired`: expected an array");
    for (const auto& id : *unpaired) {
      if (!id.is_string()) return fail(ErrorKind::Protocol, "field `unpaired`: expected strings");
      out.unpaired.push_back(id.get<std::string>());
    }
  }
  return out;
}

crypto::Bytes seal_pairing_file(crypto::KeyView store_key, const PairingFileContents& contents) {
  // The text is written where its ciphertext goes and sealed in place, so
  // the plaintext exists only in this buffer, and only until the seal.
  constexpr std::size_t kHead = kPairingFileMinSize;
  crypto::Bytes file(kHead + json_bound(contents) + crypto::kTagSize);
  BoundedSink sink(std::span<char>(reinterpret_cast<char*>(file.data()) + kHead, file.size() - kHead - crypto::kTagSize));
  write_pairing_json(sink, contents);
  const std::size_t n = sink.written();
  const auto nonce = crypto::random_array<crypto::kNonceSize>();
  std::copy(kPairingFileHeader.begin(), kPairingFileHeader.end(), file.begin());
  std::copy(nonce.begin(), nonce.end(), file.begin() + kPairingFileHeader.size());
  const auto text = std::span<std::uint8_t>(file).subspan(kHead, n);
  crypto::aead_seal_into(store_key, nonce, text, kPairingFileHeader, std::span<std::uint8_t>(file).subspan(kHead, n + crypto::kTagSize));
  file.resize(kHead + n + crypto::kTagSize);
  return file;
}

Result<PairingFileContents> open_pairing_file(crypto::KeyView store_key, crypto::ByteView file) {
  if (file.size() < kPairingFileHeader.size() ||
      !std::equal(kPairingFileHeader.begin(), kPairingFileHeader.end(), file.begin())) {
    return fail(ErrorKind::Protocol, "not a pairing record store of version 1");
  }
  if (file.size() < kPairingFileMinSize) return fail(ErrorKind::Protocol, "truncated header");
  crypto::AeadNonce nonce{};
  std::copy(file.begin() + 6, file.begin() + 18, nonce.begin());
  auto plain = crypto::aead_open_secret(store_key, nonce, file.subspan(18), kPairingFileHeader);
  if (!plain) return fail(ErrorKind::Protocol, "seal does not open");
  const std::string_view text(reinterpret_cast<const char*>(plain->view().data()), plain->size());
  return read_pairing_json(text);  // `plain` wipes itself
}

}  // namespace qv::pairing
