// Helpers shared by the state table tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/sm/peer_phase.h"
#include "core/domain/sm/sm_names.h"
#include "testing/log_capture.h"

namespace qv::sm::test {

// The fields text LogCapture records for one "state table transition" line.
inline std::string line(std::string_view sm, std::string_view id, std::string_view role, std::string_view session,
                        std::string_view from, std::string_view to, std::int64_t held, std::string_view cause) {
  std::string s;
  s += " sm=";
  s += sm;
  s += " id=";
  s += id;
  s += " role=";
  s += role;
  s += " session=";
  s += session;
  s += " from=";
  s += from;
  s += " to=";
  s += to;
  s += " held_ms=" + std::to_string(held);
  s += " cause=";
  s += cause;
  return s;
}

// The fields text of one stale line.
inline std::string stale(std::string_view sm, std::string_view id, std::string_view session, std::string_view cause) {
  std::string s;
  s += " sm=";
  s += sm;
  s += " id=";
  s += id;
  s += " session=";
  s += session;
  s += " stale=true cause=";
  s += cause;
  return s;
}

// Fields of every captured event with this message, in order; each checked to
// be a debug event under `qv::sm`.
inline std::vector<std::string> lines_of(const qv::testing::LogCapture& cap, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.message != message) continue;
    if (e.level != log::Level::Debug || e.target != kLogTarget) out.push_back("wrong level or target: " + e.target);
    out.push_back(e.fields);
  }
  return out;
}
inline std::vector<std::string> transitions(const qv::testing::LogCapture& cap) {
  return lines_of(cap, kTransitionMessage);
}
inline std::vector<std::string> stales(const qv::testing::LogCapture& cap) { return lines_of(cap, kStaleMessage); }

// A listener that keeps what it is given.
class RecordingListener final : public PeerPhaseListener {
 public:
  void on_peer_transfer_phase(std::string_view peer, std::uint8_t phase, std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    events_.push_back({PeerPhaseKind::TransferPhase, phase, generation, std::string(peer)});
  }
  void on_peer_link_state(std::string_view peer, std::uint8_t phase, std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    events_.push_back({PeerPhaseKind::LinkState, phase, generation, std::string(peer)});
  }
  std::vector<PeerPhaseEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PeerPhaseEvent> events_;
};

// "peer:phase" per event, with a check that generations rise strictly.
inline std::vector<std::string> phases(const std::vector<PeerPhaseEvent>& events) {
  std::vector<std::string> out;
  std::uint64_t last = 0;
  for (const auto& e : events) {
    const std::string name = e.kind == PeerPhaseKind::TransferPhase
                                 ? std::string(transfer_phase_name(static_cast<TransferPhase>(e.phase)))
                                 : "link " + std::string(link_phase_name(static_cast<LinkPhase>(e.phase)));
    out.push_back(e.peer_device_id + ":" + name);
    if (e.generation <= last) out.push_back("generation did not rise");
    last = e.generation;
  }
  return out;
}

// Installs a RecordingListener for the test's life.
class ListenerScope {
 public:
  ListenerScope() : listener_(std::make_shared<RecordingListener>()) { set_peer_phase_listener(listener_); }
  ~ListenerScope() { set_peer_phase_listener(nullptr); }
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;
  std::vector<PeerPhaseEvent> events() const { return listener_->events(); }
  std::vector<std::string> phases() const { return test::phases(listener_->events()); }

 private:
  std::shared_ptr<RecordingListener> listener_;
};

}  // namespace qv::sm::test
