// A quick-share listener that records what it hears, for tests that wait on
// another thread's quick share.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/services/pairing/quick_share_listener.h"

namespace qv::testing {

// Each callback that keeps something appends under mu, so a test may look while another thread
// reports; three have empty bodies and leave no trace. The lists are separate, so the order
// between a failure and an end is not kept.
struct RecordingQuickShareListener final : pairing::QuickShareListener {
  std::mutex mu;
  std::vector<std::string> established, failed_texts;
  std::vector<std::vector<std::string>> words;
  std::vector<pairing::QuickShareDisarmReason> disarmed;
  std::vector<pairing::QuickShareEndReason> ended;
  void on_armed(const pairing::QuickShareCard&) override {}
  void on_disarmed(pairing::QuickShareDisarmReason r) override { std::lock_guard l(mu); disarmed.push_back(r); }
  void on_lane_down(pairing::QuickShareLane) override {}
  void on_established(const std::string& p) override { std::lock_guard l(mu); established.push_back(p); }
  void on_sas_ready(const std::vector<std::string>& w) override { std::lock_guard l(mu); words.push_back(w); }
  void on_failed(const std::string&, pairing::QuickShareFailure, const QvError& e) override {
    std::lock_guard l(mu);
    failed_texts.push_back(e.text);
  }
  void on_done(const std::string&, std::uint32_t) override {}
  void on_session_ended(const std::string&, const std::string&, pairing::QuickShareEndReason r) override {
    std::lock_guard l(mu);
    ended.push_back(r);
  }
  // Calls f with mu held, so f sees the lists at one moment; f must not call read again, as the
  // mutex is not recursive. The auto return copies even when f returns a reference.
  template <class F>
  auto read(F f) {
    std::lock_guard l(mu);
    return f(*this);
  }
};

}  // namespace qv::testing
