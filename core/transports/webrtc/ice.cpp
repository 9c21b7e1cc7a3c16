/*
 * Builds the list of ICE servers for a negotiation. The four configuration values are first copied
 * into a snapshot, then filtered into a STUN entry and joined by at most one TURN entry, picked
 * according to the relay choice. The installed config is the shared state here and is used only
 * under its mutex; filtering works on the snapshot after the lock is released. The remaining
 * functions inspect a finished list or read the relay switch.
 */
#include "core/transports/webrtc/ice.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/transports/transport_provider.h"

namespace qv::transports::webrtc {

namespace ice_internal {

constexpr std::string_view kWireTarget = "qv::wire::webrtc";

// The four configuration values of one call.
struct IceValues {
  std::optional<std::string> stun;
  std::optional<std::string> turn;
  std::optional<std::string> turn_user;
  std::optional<std::string> turn_pass;

  // Wipes the password held here before its memory is released. Declaring a destructor also
  // removes the implicit move, so a return that isn't elided copies, and each copy wipes its own
  // password.
  ~IceValues() {
    if (turn_pass) sodium_memzero(turn_pass->data(), turn_pass->size());
  }
};

std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}
// Hold installed_mu() for as long as the returned reference is used.
std::optional<IceConfig>& installed() {
  static std::optional<IceConfig> config;
  return config;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  // Text that isn't valid UTF-8 counts as unset, whereas a variable set to "" is kept as an empty
  // string.
  if (!raw || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

IceValues read_ice_values() {
  IceValues v;
  {
    std::lock_guard lock(installed_mu());
    // An installed config wins as a whole: a field it lacks stays unset and isn't filled from the
    // environment.
    if (const auto& c = installed()) {
      v.stun = c->stun;
      v.turn = c->turn;
      v.turn_user = c->turn_user;
      if (c->turn_pass) {
        // Copied while the lock is held, since another thread may replace the config as soon as it
        // is released.
        const auto bytes = c->turn_pass->view();
        v.turn_pass = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      return v;
    }
  }
  v.stun = env_text("QV_WEBRTC_STUN");
  v.turn = env_text("QV_WEBRTC_TURN");
  v.turn_user = env_text("QV_WEBRTC_TURN_USER");
  v.turn_pass = env_text("QV_WEBRTC_TURN_PASS");
  return v;
}

// A bare "stun:" passes, while is_turn_uri wants at least one character after the colon. Both
// match lower case only.
bool is_stun_uri(std::string_view s) { return s.size() >= 5 && s.starts_with("stun:"); }

bool is_turn_uri(std::string_view s) {
  return (s.starts_with("turn:") && s.size() > 5) || (s.starts_with("turns:") && s.size() > 6);
}

// Looser than is_turn_uri: a bare "turns:" counts as TURN here.
bool has_turn_prefix(std::string_view s) { return s.starts_with("turn:") || s.starts_with("turns:"); }

// The trimmed comma-separated pieces of `list` that `keep` retains, in order.
template <class Keep>
std::vector<std::string> retained_pieces(std::string_view list, Keep keep) {
  std::vector<std::string> out;
  // The last piece has no comma after it: find gives npos, substr takes the rest and the loop
  // ends. "a, ,b" yields "a", "" and "b", and an empty list yields one empty piece, so `keep` has
  // to reject empty text.
  for (;;) {
    const auto comma = list.find(',');
    const auto piece = trim_unicode_space(list.substr(0, comma));
    if (keep(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> stun_uris(const IceValues& v) {
  if (!v.stun) return {};
  return retained_pieces(*v.stun, is_stun_uri);
}

std::vector<IceServer> stun_entry(const IceValues& v) {
  auto uris = stun_uris(v);
  if (uris.empty()) return {};
  return {IceServer{std::move(uris), {}, {}}};
}

// The credential's TURN entry, or none when it is not to be used.
std::optional<IceServer> credential_entry(const wires::TurnCredential& c) {
  // Returns before the URIs are looked at, so a credential set aside for its mode logs no
  // dropped-URI warning.
  if (c.mode == wires::TurnAuthMode::LongTerm) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& uri : c.uris) {
    const auto t = trim_unicode_space(uri);
    if (is_turn_uri(t)) kept.emplace_back(t);
  }
  if (kept.size() < c.uris.size()) {
    log::warn(kWireTarget, "the signal server offered TURN uris that are not turn:/turns: — dropped",
              {{"offered", c.uris.size()}, {"kept", kept.size()}});
  }
  if (kept.empty()) return std::nullopt;
  return IceServer{std::move(kept), c.username, c.password};
}

// The URIs are filtered before the credential is checked, so a value without a usable TURN URI
// stays silent. The notice appears only when usable URIs lack a user name or password, and an
// empty one counts as missing.
std::optional<IceServer> configured_entry(const IceValues& v, const pair_state::ConsoleSink& console) {
  if (!v.turn) return std::nullopt;
  auto uris = retained_pieces(*v.turn, is_turn_uri);
  if (uris.empty()) return std::nullopt;
  const bool user_missing = !v.turn_user || v.turn_user->empty();
  const bool pass_missing = !v.turn_pass || v.turn_pass->empty();
  if (user_missing || pass_missing) {
    console(fmt::format("{}QV_WEBRTC_TURN set ({} uri(s)) but QV_WEBRTC_TURN_USER/PASS missing → skipping TURN "
                        "(a relay is useless without long-term credentials)",
                        kWebrtcPrefix, uris.size()));
    return std::nullopt;
  }
  return IceServer{std::move(uris), *v.turn_user, *v.turn_pass};
}

}  // namespace ice_internal

using namespace ice_internal;

void install_ice_config(IceConfig config) {
  std::lock_guard lock(installed_mu());
  installed() = std::move(config);
}

void clear_ice_config() {
  std::lock_guard lock(installed_mu());
  installed().reset();
}

std::vector<std::string> stun_servers_from_env() { return stun_uris(read_ice_values()); }

std::vector<IceServer> stun_ice_servers() { return stun_entry(read_ice_values()); }

std::vector<IceServer> ice_servers_for_negotiation(RelayChoice relay, const pair_state::ConsoleSink& console) {
  // One snapshot serves both the STUN and the TURN entry, so a config installed meanwhile can't
  // mix old and new values in one list.
  const IceValues values = read_ice_values();
  auto servers = stun_entry(values);
  if (std::holds_alternative<DirectOnly>(relay)) return servers;
  std::optional<IceServer> turn;
  if (auto* cred = std::get_if<wires::TurnCredential>(&relay)) {
    turn = credential_entry(*cred);
    // Has to follow credential_entry, which copies the password into the entry. `relay` is a
    // by-value parameter, so the wipe touches this function's own object.
    sodium_memzero(cred->password.data(), cred->password.size());
  }
  if (!turn) turn = configured_entry(values, console);
  if (turn) servers.push_back(std::move(*turn));
  return servers;
}

bool has_turn_server(const std::vector<IceServer>& servers) {
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      if (has_turn_prefix(u)) return true;
    }
  }
  return false;
}

// An entry counts as TURN once, however many TURN URIs it holds, hence the break. The rest are
// counted as STUN by subtraction, so an entry with both kinds is a TURN one.
std::string ice_server_summary(const std::vector<IceServer>& servers) {
  std::size_t turn = 0;
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      if (has_turn_prefix(u)) {
        ++turn;
        break;
      }
    }
  }
  return fmt::format("{} stun, {} turn", servers.size() - turn, turn);
}

bool ice_policy_from_env() { return env_switch_on("QV_FORCE_RELAY"); }

}  // namespace qv::transports::webrtc
