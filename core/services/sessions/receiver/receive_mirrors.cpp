#include "core/services/sessions/receiver/receive_mirrors.h"

#include "core/obs/log.h"

namespace qv::sessions {

void ReceiveMirrors::register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror) {
  mirrors_.with([&](auto& m) {
    std::erase_if(m, [](const auto& e) { return e.second.expired(); });
    m[sid] = mirror;
  });
}

bool ReceiveMirrors::admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line) {
  auto mirror = mirrors_.with([&](auto& m) -> std::shared_ptr<nearby::ControlMirror> {
    auto it = m.find(sid);
    return it == m.end() ? nullptr : it->second.lock();
  });
  if (!mirror) return false;
  const bool admitted = mirror->admit(nearby::WireKind::Lan, std::move(line));
  log::info("qv::svc::control", "lan control accept admitted the sender's LAN line into the session mirror",
            {{"admitted", admitted}});
  return admitted;
}

}  // namespace qv::sessions
