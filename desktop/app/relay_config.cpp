/*
 * Chooses each relay value from the environment or the JSON file, then hands the result to the
 * WebRTC transport and keeps it for the process. Loading reads the file first, lets a variable
 * override each value on its own, and wipes the user and password variables last, once their
 * values are copied. Installing copies the values for the transport before moving the original
 * into the process-wide store.
 */
#include "desktop/app/relay_config.h"
#include "core/identity/files/read_whole_file.h"
#include "core/transports/webrtc/ice.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sodium.h>


namespace qv::desktop {
namespace {

// An absent or null member is a success holding nothing, a string is a success holding it, and
// anything else is an error. Callers therefore test the Result first and the optional inside it
// second.
Result<std::optional<std::string>> relay_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(ErrorKind::Protocol, std::string("relay.json: ") + name + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::optional<std::string> relay_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An empty variable counts as unset, so the file's value can still apply.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Overwrites the variable's text where the environment block holds it, then
// removes the variable, so neither /proc/<pid>/environ nor a child sees it.
void wipe_env(std::string_view name) {
  const std::string key(name);
  // getenv returns a pointer into the environment itself, so the zeroing must come before
  // unsetenv, after which the name can no longer be looked up.
  if (char* v = std::getenv(key.c_str())) sodium_memzero(v, std::strlen(v));
  ::unsetenv(key.c_str());
}

RelayConfig& installed_relay_config() {
  static RelayConfig config;
  return config;
}

}  // namespace

Result<RelayConfig> parse_relay_json(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(ErrorKind::Protocol, "relay.json: not valid JSON");
  if (!doc.is_object()) return fail(ErrorKind::Protocol, "relay.json: not an object");
  RelayConfig out;
  auto stun = relay_member(doc, "stun");
  if (!stun) return std::unexpected(stun.error());
  auto turn = relay_member(doc, "turn");
  if (!turn) return std::unexpected(turn.error());
  auto user = relay_member(doc, "turn_user");
  if (!user) return std::unexpected(user.error());
  auto pass = relay_member(doc, "turn_pass");
  if (!pass) return std::unexpected(pass.error());
  out.stun = std::move(*stun);
  out.turn = std::move(*turn);
  out.turn_user = std::move(*user);
  if (*pass) {
    auto& p = **pass;
    out.turn_pass = crypto::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
    sodium_memzero(p.data(), p.size());
  }
  return out;
}

RelayConfig load_relay_config(const std::filesystem::path& data_dir, std::string* warning) {
  RelayConfig file_config;
  const auto file = data_dir / kRelayConfigFile;
  if (auto bytes = identity::read_whole_file(file)) {
    std::string body(bytes->begin(), bytes->end());
    sodium_memzero(bytes->data(), bytes->size());
    auto parsed = parse_relay_json(body);
    sodium_memzero(body.data(), body.size());
    if (parsed) {
      file_config = std::move(*parsed);
    } else {
      if (warning) *warning = "relay configuration ignored: " + parsed.error().text;
    }
  }
  RelayConfig out;
  out.stun = relay_env(kEnvStun);
  // The fallback works value by value: a STUN variable and the file's TURN server can end up
  // together.
  if (!out.stun) out.stun = std::move(file_config.stun);
  out.turn = relay_env(kEnvTurn);
  if (!out.turn) out.turn = std::move(file_config.turn);
  out.turn_user = relay_env(kEnvTurnUser);
  if (!out.turn_user) out.turn_user = std::move(file_config.turn_user);
  // The password goes from the environment straight into SecretBytes, without the std::string that
  // relay_env would make.
  if (const char* pass = std::getenv(std::string(kEnvTurnPass).c_str()); pass != nullptr && *pass != '\0') {
    out.turn_pass = crypto::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(pass), std::strlen(pass)});
  } else {
    out.turn_pass = std::move(file_config.turn_pass);
  }
  // The wipes have to follow the reads above, as `pass` points into the text being zeroed.
  wipe_env(kEnvTurnUser);
  wipe_env(kEnvTurnPass);
  return out;
}

void install_relay_config(RelayConfig config) {
  // The WebRTC transport reads these instead of the variables the program
  // removed from its environment.
  transports::IceConfig ice;
  ice.stun = config.stun;
  ice.turn = config.turn;
  ice.turn_user = config.turn_user;
  // Cloned, not moved, because `config` still has to carry the password into the store below.
  if (config.turn_pass) ice.turn_pass = config.turn_pass->clone();
  transports::webrtc::install_ice_config(std::move(ice));
  installed_relay_config() = std::move(config);
}

const RelayConfig& relay_config() { return installed_relay_config(); }

}  // namespace qv::desktop
