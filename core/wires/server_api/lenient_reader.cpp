#include "core/wires/server_api/lenient_reader.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"

namespace qv::wires {

const nlohmann::json* lenient_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::int64_t> lenient_i64_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string lenient_text(const nlohmann::json& v, std::string_view key) {
  return lenient_opt_text(v, key).value_or(std::string());
}

std::optional<std::string> lenient_opt_text(const nlohmann::json& v, std::string_view key) {
  const auto* m = lenient_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::int64_t lenient_i64(const nlohmann::json& v, std::string_view key) { return lenient_opt_i64(v, key).value_or(0); }

std::optional<std::int64_t> lenient_opt_i64(const nlohmann::json& v, std::string_view key) {
  const auto* m = lenient_member(v, key);
  return m ? lenient_i64_value(*m) : std::nullopt;
}

bool lenient_true(const nlohmann::json& v, std::string_view key) {
  const auto* m = lenient_member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

const nlohmann::json* lenient_array(const nlohmann::json& v, std::string_view key) {
  const auto* m = lenient_member(v, key);
  return m && m->is_array() ? m : nullptr;
}

std::vector<std::string> lenient_strings(const nlohmann::json& v, std::string_view key) {
  return lenient_opt_strings(v, key).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> lenient_opt_strings(const nlohmann::json& v, std::string_view key) {
  const auto* a = lenient_array(v, key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *a) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<crypto::Bytes> lenient_base64(const nlohmann::json& v, std::string_view key) {
  const auto* m = lenient_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  auto bytes = crypto::base64_decode(m->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv::wires
