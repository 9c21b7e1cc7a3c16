/*
 * Turns identifiers, secret bytes and section values into the forms the snapshot shows, and writes
 * the finished document as text. The identifier functions share one cut by characters and differ
 * only in its length. Nothing is kept between calls.
 */
#include "core/obs/snapshot/snapshot_values.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/text_clip.h"

namespace qv::obs::snapshot {

namespace {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  return std::string(text.substr(0, utf8_prefix_bytes(text, max_chars)));
}

}  // namespace

std::string short_id(std::string_view id) { return cut_chars(id, kShortIdChars); }

std::string short_session_id(std::string_view id) { return cut_chars(id, kPeerTransferSessionChars); }

nlohmann::json short_id_or_null(const std::optional<std::string>& id) {
  return id ? nlohmann::json(short_id(*id)) : nlohmann::json(nullptr);
}

std::string fingerprint(crypto::ByteView value) {
  const auto digest = crypto::sha256_digest(value);
  // The view points into the local digest, which outlives the call. Four bytes give eight digits,
  // and an empty input has a digest like any other.
  return crypto::hex_lower(crypto::ByteView(digest.data(), kFingerprintBytes));
}

nlohmann::json busy() { return nlohmann::json(kBusy); }

// The value is the function's own copy, so naming it leaves the caller's alone. A "name" already
// there is overwritten; arrays and null are wrapped.
nlohmann::json snapshot_section(std::string_view name, nlohmann::json value) {
  if (value.is_object()) {
    value["name"] = name;
    return value;
  }
  return nlohmann::json{{"name", name}, {"value", std::move(value)}};
}

// The replace handler matters: with nlohmann's default one, dump() throws on ill-formed UTF-8.
std::string compact_json_text(const nlohmann::json& document) {
  // nlohmann's objects are std::maps over std::string, whose ordering compares
  // bytes as unsigned char: exactly the byte order the document promises.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::obs::snapshot
