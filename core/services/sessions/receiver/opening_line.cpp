/*
 * Reads a connection's opening line as strict JSON and takes out only what routing needs, and
 * separately checks a probe's proof against an expected value. The functions share no state and do
 * not call one another; input that does not fit ends in none or false.
 */
#include "core/services/sessions/receiver/opening_line.h"
#include "core/domain/crypto/lower_hex.h"

#include "core/domain/crypto/secret_bytes.h"

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/strict_json.h"

namespace qv::sessions {

std::optional<SealSaltPeek> parse_seal_salt_peek(std::string_view line) {
  // A plain text search spares other lines the JSON parse. A hit decides nothing yet, as the words
  // may sit in another member, so the type is checked below.
  if (line.find("seal-salt") == std::string_view::npos) return std::nullopt;
  auto json = parse_strict_json(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto type = json->find("type");
  if (type == json->end() || !type->is_string() || type->get_ref<const std::string&>() != "seal-salt") {
    return std::nullopt;
  }
  auto salt_it = json->find("salt");
  if (salt_it == json->end() || !salt_it->is_string()) return std::nullopt;
  auto salt = crypto::hex_decode_array<16>(salt_it->get_ref<const std::string&>());
  if (!salt) return std::nullopt;
  SealSaltPeek peek;
  peek.salt = *salt;
  std::optional<crypto::Bytes> mac;
  if (auto m = json->find("mac"); m != json->end()) {
    // A null mac counts as absent. Text that does not decode as hex also leaves `mac` empty but
    // keeps the advert, while a number or an object refuses it whole.
    if (m->is_null()) {
    } else if (!m->is_string()) {
      return std::nullopt;
    } else if (auto bytes = crypto::hex_decode(m->get_ref<const std::string&>())) {
      mac = std::move(*bytes);
    }
  }
  std::optional<std::uint64_t> fresh;
  if (auto f = json->find("fresh"); f != json->end() && !f->is_null()) {
    // A value of -1 parses as signed and 1.5 as a float, so either refuses the whole advert.
    if (!f->is_number_unsigned()) return std::nullopt;
    fresh = f->get<std::uint64_t>();
  }
  // Both halves are needed: a mac without `fresh`, or the reverse, still gives the salt but no
  // auth.
  if (mac && fresh) peek.auth = SealSaltAuth{std::move(*mac), *fresh};
  return peek;
}

std::optional<std::string> line_type(std::string_view line) {
  auto json = parse_strict_json(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto type = json->find("type");
  if (type == json->end() || !type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

bool probe_proof_matches(std::string_view proof_text, const crypto::ByteArray<32>& expected) {
  if (!crypto::is_lower_hex(proof_text, 64)) return false;
  auto got = crypto::hex_decode_array<32>(proof_text);
  if (!got) return false;
  return crypto::equal_ct(*got, expected);
}

}  // namespace qv::sessions
