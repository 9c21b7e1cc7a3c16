#include "core/services/pairing/pairing_file.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"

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

void append_bytes(std::string& out, std::string_view key, crypto::ByteView bytes) {
  append_json_key(out, key);
  // One append per field: 64 bytes are at most 257 characters.
  char buf[2 + 4 * 64];
  std::size_t n = 0;
  buf[n++] = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (n + 5 > sizeof buf) {
      out.append(buf, n);
      n = 0;
    }
    const auto& e = kDecimalComma[bytes[i]];
    std::memcpy(buf + n, e.text, 4);
    n += e.size;
  }
  if (!bytes.empty()) --n;  // the last comma
  buf[n++] = ']';
  out.append(buf, n);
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
  bool ch(char c) {
    if (pos_ >= t_.size() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool key(std::string_view k, bool first = false) {
    if (!first && !lit(",")) return false;
    return lit("\"") && lit(k) && lit("\":");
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
  bool bytes(std::span<std::uint8_t> out) {
    const char* p = t_.data() + pos_;
    const char* const end = t_.data() + t_.size();
    if (p == end || *p++ != '[') return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i && (p == end || *p++ != ',')) return false;
      if (p == end) return false;
      unsigned v = unsigned(*p - '0');
      if (v > 9) return false;
      ++p;
      // No leading zeros, at most 255: the general reader's own numbers.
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
    if (!lit("{") || !key("peer_id", true)) return std::nullopt;
    auto peer = string();
    if (!peer) return std::nullopt;
    r.peer_id = std::string(*peer);
    if (!key("pairing_id") || !bytes(v.pairing_id) || !key("peer_device_pub") || !bytes(v.peer_device_pub) ||
        !key("peer_eph_pub") || !bytes(v.peer_eph_pub) || !key("own_eph_pub") || !bytes(v.own_eph_pub) ||
        !key("peer_tls_cert_fp_raw") || !bytes(v.peer_tls_fp) || !key("peer_name")) {
      return std::nullopt;
    }
    auto name = string();
    if (!name || !key("peer_device_type")) return std::nullopt;
    auto type = string();
    if (!type || !key("transcript_hash") || !bytes(v.transcript_hash) || !key("pairing_key")) return std::nullopt;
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

void append_text(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  append_json_key(out, key, first);
  append_json_string(out, text);
}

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
  std::string out;
  // About 1,100 characters a record: one allocation for the whole text.
  out.reserve(64 + contents.records.size() * 1280 + contents.unpaired.size() * 68);
  out += R"({"records":[)";
  bool first = true;
  for (const auto& r : contents.records) {
    if (!first) out.push_back(',');
    first = false;
    const auto& v = r.pairing;
    out.push_back('{');
    append_text(out, "peer_id", r.peer_id, true);
    append_bytes(out, "pairing_id", v.pairing_id);
    append_bytes(out, "peer_device_pub", v.peer_device_pub);
    append_bytes(out, "peer_eph_pub", v.peer_eph_pub);
    append_bytes(out, "own_eph_pub", v.own_eph_pub);
    append_bytes(out, "peer_tls_cert_fp_raw", v.peer_tls_fp);
    append_text(out, "peer_name", v.peer_name);
    append_text(out, "peer_device_type", v.peer_device_type);
    append_bytes(out, "transcript_hash", v.transcript_hash);
    append_bytes(out, "pairing_key", v.pairing_key.view());
    out.push_back('}');
  }
  out += R"(],"unpaired":[)";
  for (std::size_t i = 0; i < contents.unpaired.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, contents.unpaired[i]);
  }
  out += "]}";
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
  std::string text = encode_pairing_json(contents);
  const auto nonce = crypto::random_array<crypto::kNonceSize>();
  auto sealed = crypto::aead_seal(store_key, nonce, crypto::as_bytes(text), kPairingFileHeader);
  crypto::secure_zero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  crypto::Bytes file(kPairingFileHeader.begin(), kPairingFileHeader.end());
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed.begin(), sealed.end());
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
