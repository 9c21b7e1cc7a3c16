/*
 * Turns the JSON body of a TURN credential reply into a TurnCredential, or into a message naming
 * the first thing wrong. Checks run in a fixed order: syntax, object, unknown names, missing
 * names, then types. The later steps lean on the earlier ones, since at() is called only for
 * members already known to exist.
 */
#include "core/wires/server_signal/turn_credential.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"

namespace qv::wires {

std::expected<TurnCredential, std::string> decode_turn_credential(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) return std::unexpected("expected a JSON object");
  static constexpr std::array<std::string_view, 5> kMembers = {"username", "password", "ttl_secs", "uris", "mode"};
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (auto m : kMembers) known = known || key == m;
    if (!known) return std::unexpected(fmt::format("unknown member \"{}\"", key));
  }
  // The required members are the first four of kMembers, so "mode" must stay last; a new required
  // name goes before it and raises the count.
  for (auto m : std::span(kMembers).first(4)) {
    if (!obj.contains(m)) return std::unexpected(fmt::format("missing member \"{}\"", m));
  }
  TurnCredential c;
  const auto& username = obj.at("username");
  const auto& password = obj.at("password");
  const auto& ttl = obj.at("ttl_secs");
  const auto& uris = obj.at("uris");
  if (!username.is_string()) return std::unexpected("member \"username\" is not a string");
  if (!password.is_string()) return std::unexpected("member \"password\" is not a string");
  // The parser stores a non-negative integer as unsigned, so 600 passes while -1, 1.5 and "600" do
  // not.
  if (!ttl.is_number_unsigned()) return std::unexpected("member \"ttl_secs\" is not an unsigned integer");
  if (!uris.is_array()) return std::unexpected("member \"uris\" is not an array");
  for (const auto& u : uris) {
    if (!u.is_string()) return std::unexpected("member \"uris\" holds a value that is not a string");
    c.uris.push_back(u.get<std::string>());
  }
  c.username = username.get<std::string>();
  c.password = password.get<std::string>();
  c.ttl_secs = ttl.get<std::uint64_t>();
  // Mode never causes a refusal: absent, not a string or an unknown string, it leaves Unspecified.
  if (auto mode = obj.find("mode"); mode != obj.end() && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "lt-cred") c.mode = TurnAuthMode::LongTerm;
    if (m == "secret") c.mode = TurnAuthMode::SharedSecret;
  }
  return c;
}

}  // namespace qv::wires
