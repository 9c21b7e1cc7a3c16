#include "core/session/introspect/control_seal_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

namespace {

nlohmann::json salt_object(const std::string& peer, const crypto::Bytes& salt) {
  return {{"peer", snap::short_id(peer)}, {"salt_fingerprint", snap::fingerprint(salt)}, {"salt_len", salt.size()}};
}

}  // namespace

nlohmann::json control_seal_section(const BootSealSalt& boot_seal_salt, const ControlSealRead& read) {
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& s : read.peer_sessions) {
    nlohmann::json o = salt_object(s.peer, s.salt);
    if (s.counters) {
      o["recv_high_water"] =
          s.counters->recv_high_water ? nlohmann::json(*s.counters->recv_high_water) : nlohmann::json(nullptr);
      o["send_counter"] = s.counters->send_counter;
    } else {
      o["state"] = snap::busy();
    }
    sessions.push_back(std::move(o));
  }
  nlohmann::json salts = nlohmann::json::array();
  for (const auto& s : read.seal_salts) salts.push_back(salt_object(s.peer, s.salt));

  nlohmann::json section = {{"boot_seal_salt_fingerprint", snap::fingerprint(boot_seal_salt)},
                            {"boot_seal_salt_len", boot_seal_salt.size()},
                            {"peer_sessions", std::move(sessions)},
                            {"seal_salts", std::move(salts)}};
  return snap::snapshot_section(snap::kControlSeal, std::move(section));
}

}  // namespace qv::introspect
