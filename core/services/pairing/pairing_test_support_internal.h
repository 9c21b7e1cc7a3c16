// Test support of the pairing area: identities, a recording listener and a
// loop that runs two engines against each other in memory.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_types.h"

namespace qv::pairing::test_support {

inline PairingIdentity make_identity(std::string name) {
  auto kp = crypto::generate_ed25519_keypair();
  return PairingIdentity{std::move(kp.seed), kp.public_key, crypto::random_array<32>(), std::move(name), "desktop"};
}

struct RecordingListener : PairingListener {
  std::vector<std::vector<std::string>> sas;
  std::vector<std::string> waiting, verified, states;
  std::vector<PairingError> failed;
  void on_sas_ready(const std::string&, const std::string&, const std::vector<std::string>& s) override {
    sas.push_back(s);
  }
  void on_waiting(const std::string&, const std::string& d) override { waiting.push_back(d); }
  void on_verified(const std::string&, const std::string& d) override { verified.push_back(d); }
  void on_failed(const std::string&, const PairingError& e) override { failed.push_back(e); }
  void on_state_changed(const std::string& d, const std::string& s) override { states.push_back(d + ":" + s); }
};

// Delivers each side's answers to the other until neither has anything more
// to say. Answers the first error of a step, if any.
inline std::optional<PairingError> exchange(PairingEngine& sender, PairingEngine& receiver,
                                            std::vector<NearbyPairingMessage>* to_receiver_log = nullptr) {
  std::deque<std::pair<bool, NearbyPairingMessage>> queue;  // true: to the receiver
  if (auto h = sender.take_prepared_hello()) queue.emplace_back(true, std::move(*h));
  while (!queue.empty()) {
    auto [to_receiver, m] = std::move(queue.front());
    queue.pop_front();
    if (to_receiver && to_receiver_log) to_receiver_log->push_back(m);
    auto& target = to_receiver ? receiver : sender;
    auto out = target.handle_pairing_message(m);
    if (!out) return out.error();
    for (auto& reply : *out) queue.emplace_back(!to_receiver, std::move(reply));
  }
  return std::nullopt;
}

}  // namespace qv::pairing::test_support
