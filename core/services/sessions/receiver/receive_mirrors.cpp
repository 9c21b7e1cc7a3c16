/*
 * Matches proven LAN lines with the control mirrors of their sessions, whichever of the two comes
 * first. Both register_mirror and admit_lan decide under the state lock, copy out what they need,
 * and call `join` after the lock is released, so sealing and admitting never hold up other
 * sessions.
 */
#include "core/services/sessions/receiver/receive_mirrors.h"

#include <algorithm>

#include "core/obs/log.h"

namespace qv::sessions {

bool ReceiveMirrors::join(const std::shared_ptr<nearby::ControlMirror>& mirror, const SealAdmittedLine& seal,
                          std::shared_ptr<ports::ControlTransport> line, nearby::WireKind kind) {
  // A seal that gives null leaves `line` null, and the mirror is then not asked at all.
  if (seal) line = seal(std::move(line));
  const bool admitted = line && mirror->admit(kind, std::move(line));
  log::info("qv::svc::control", "lan control accept admitted the sender's LAN line into the session mirror",
            {{"admitted", admitted}, {"kind", nearby::wire_kind_name(kind)}});
  return admitted;
}

void ReceiveMirrors::register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror,
                                     SealAdmittedLine seal) {
  std::shared_ptr<ports::ControlTransport> waiting;
  state_.with([&](State& s) {
    std::erase_if(s.mirrors, [](const auto& e) { return e.second.mirror.expired(); });
    // The entry holds the mirror weakly, so this map does not keep an ended session's mirror
    // alive.
    s.mirrors[sid] = Entry{mirror, seal};
    s.expected.erase(sid);
    auto it = std::find_if(s.parked.begin(), s.parked.end(), [&](const auto& p) { return p.first == sid; });
    if (it == s.parked.end()) return;
    waiting = std::move(it->second);
    s.parked.erase(it);
  });
  if (waiting) (void)join(mirror, seal, std::move(waiting));
}

bool ReceiveMirrors::admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line,
                               nearby::WireKind kind) {
  std::shared_ptr<nearby::ControlMirror> mirror;
  SealAdmittedLine seal;
  state_.with([&](State& s) {
    auto it = s.mirrors.find(sid);
    if (it != s.mirrors.end()) {
      // An entry whose mirror has ended gives null here, and the line is refused instead of
      // parked.
      mirror = it->second.mirror.lock();
      seal = it->second.seal;
      return;
    }
    if (!s.expected.contains(sid)) return;
    // Dropping the session's own older line first means a repeat never pushes out another
    // session's: with lines for 1 to 4 parked, a second for 3 evicts nobody, while one for 5
    // evicts 1.
    std::erase_if(s.parked, [&](const auto& p) { return p.first == sid; });
    if (s.parked.size() >= kMaxParked) s.parked.pop_front();
    s.parked.emplace_back(sid, std::move(line));
  });
  if (!mirror) return false;
  return join(mirror, seal, std::move(line), kind);
}

void ReceiveMirrors::expect_line(const ports::SessionId& sid) {
  state_.with([&](State& s) { s.expected.insert(sid); });
}

void ReceiveMirrors::drop_parked(const ports::SessionId& sid) {
  state_.with([&](State& s) {
    s.expected.erase(sid);
    std::erase_if(s.parked, [&](const auto& p) { return p.first == sid; });
  });
}

std::size_t ReceiveMirrors::parked() const {
  return state_.with([](const State& s) { return s.parked.size(); });
}

}  // namespace qv::sessions
