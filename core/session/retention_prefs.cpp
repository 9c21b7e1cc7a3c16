#include "core/session/retention_prefs.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::session {

std::string serialize_retention_prefs(std::optional<std::uint32_t> days) {
  return std::string("{\"auto_delete_days\":") + (days ? std::to_string(*days) : "null") + "}";
}

std::expected<std::optional<std::uint32_t>, std::string> parse_retention_prefs(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames = {"auto_delete_days"};
  auto m = json_record(*doc, kNames, "retention prefs", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  const nlohmann::json* v = (*m)[0];
  // The file is written with its one key, always. Members beside it are a
  // later version's; members without it are a damaged name (one flipped bit
  // in "auto_delete_days" still parses), which must not read as "off".
  if (v == nullptr && !doc->empty()) {
    return std::unexpected(std::string("retention prefs: auto_delete_days missing beside other keys"));
  }
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>{};
  auto n = json_u64(*v, "auto_delete_days");
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("auto_delete_days out of range"));
  if (*n == 0) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

}  // namespace qv::session
