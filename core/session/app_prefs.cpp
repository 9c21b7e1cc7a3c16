#include "core/session/app_prefs.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::session {
namespace {

using nlohmann::json;

JsonRead<std::optional<std::uint32_t>> read_optional_u32(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  auto n = json_u64(*v, what);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(what) + " out of range");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

JsonRead<std::optional<PinRecord>> read_pin_record(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<PinRecord>{};
  static constexpr std::array<std::string_view, 4> kNames = {"salt", "hash", "failures", "locked_until"};
  auto m = json_record(*v, kNames, "pin", 2);
  if (!m) return std::unexpected(std::move(m.error()));
  PinRecord pin;
  auto salt = json_string(*(*m)[0], "salt");
  if (!salt) return std::unexpected(std::move(salt.error()));
  auto hash = json_string(*(*m)[1], "hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  pin.salt = std::move(*salt);
  pin.hash = std::move(*hash);
  if ((*m)[2] != nullptr) {
    auto f = read_optional_u32((*m)[2], "failures");
    if (!f) return std::unexpected(std::move(f.error()));
    pin.failures = f->value_or(0);
  }
  if ((*m)[3] != nullptr && !(*m)[3]->is_null()) {
    auto l = json_u64(*(*m)[3], "locked_until");
    if (!l) return std::unexpected(std::move(l.error()));
    pin.locked_until = *l;
  }
  return std::optional<PinRecord>(std::move(pin));
}

}  // namespace

std::string serialize_app_prefs(const AppPrefs& prefs) {
  std::string out;
  out.reserve(128);
  out += "{\"auto_lock_minutes\":";
  out += prefs.auto_lock_minutes ? std::to_string(*prefs.auto_lock_minutes) : "null";
  out += ",\"presence_online\":";
  out += prefs.presence_online ? "true" : "false";
  out += ",\"read_receipts\":";
  out += prefs.read_receipts ? "true" : "false";
  out += ",\"pin\":";
  if (!prefs.pin) {
    out += "null";
  } else {
    out += "{\"salt\":";
    append_json_string(out, prefs.pin->salt);
    out += ",\"hash\":";
    append_json_string(out, prefs.pin->hash);
    out += ",\"failures\":" + std::to_string(prefs.pin->failures);
    out += ",\"locked_until\":" + std::to_string(prefs.pin->locked_until);
    out += '}';
  }
  out += '}';
  return out;
}

std::expected<AppPrefs, std::string> parse_app_prefs(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 4> kNames = {"auto_lock_minutes", "presence_online", "read_receipts",
                                                             "pin"};
  auto m = json_record(*doc, kNames, "app settings", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  AppPrefs prefs;
  auto minutes = read_optional_u32((*m)[0], "auto_lock_minutes");
  if (!minutes) return std::unexpected(std::move(minutes.error()));
  prefs.auto_lock_minutes = *minutes;
  for (std::size_t i : {1u, 2u}) {
    if ((*m)[i] == nullptr) continue;
    auto b = json_bool(*(*m)[i], kNames[i]);
    if (!b) return std::unexpected(std::move(b.error()));
    (i == 1 ? prefs.presence_online : prefs.read_receipts) = *b;
  }
  auto pin = read_pin_record((*m)[3]);
  if (!pin) return std::unexpected(std::move(pin.error()));
  prefs.pin = std::move(*pin);
  return prefs;
}

}  // namespace qv::session
