#include "core/services/sessions/receiver/receive_mirrors.h"

#include "core/obs/log.h"

namespace qv::sessions {

void ReceiveMirrors::register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror,
                                     SealAdmittedLine seal) {
  mirrors_.with([&](auto& m) {
    std::erase_if(m, [](const auto& e) { return e.second.mirror.expired(); });
    m[sid] = Entry{mirror, std::move(seal)};
  });
}

bool ReceiveMirrors::admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line) {
  auto [mirror, seal] = mirrors_.with([&](auto& m) -> std::pair<std::shared_ptr<nearby::ControlMirror>, SealAdmittedLine> {
    auto it = m.find(sid);
    if (it == m.end()) return {nullptr, {}};
    return {it->second.mirror.lock(), it->second.seal};
  });
  if (!mirror) return false;
  if (seal) line = seal(std::move(line));
  const bool admitted = line && mirror->admit(nearby::WireKind::Lan, std::move(line));
  log::info("qv::svc::control", "lan control accept admitted the sender's LAN line into the session mirror",
            {{"admitted", admitted}});
  return admitted;
}

}  // namespace qv::sessions
