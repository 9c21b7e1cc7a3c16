// A pairing listener for tests: thread-safe copies of what it heard.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/services/pairing/pairing_types.h"

namespace qv::testing {

struct SafePairingListener : ::qv::pairing::PairingListener {
  std::mutex mu;
  std::vector<std::vector<std::string>> sas;
  std::vector<std::string> verified, waiting, ids;
  std::vector<std::string> failed;
  void on_sas_ready(const std::string& id, const std::string&, const std::vector<std::string>& s) override {
    std::lock_guard l(mu);
    sas.push_back(s);
    ids.push_back(id);
  }
  void on_waiting(const std::string&, const std::string& d) override {
    std::lock_guard l(mu);
    waiting.push_back(d);
  }
  // Runs inside on_verified (set before the pairing starts): what the news
  // finds at the moment it is told.
  std::function<void(const std::string& device)> when_verified;
  void on_verified(const std::string&, const std::string& d) override {
    if (when_verified) when_verified(d);
    std::lock_guard l(mu);
    verified.push_back(d);
  }
  void on_failed(const std::string&, const ::qv::pairing::PairingError& e) override {
    std::lock_guard l(mu);
    failed.push_back(e.text);
  }
  std::vector<std::string> states;  // "{device id}:{state}"
  void on_state_changed(const std::string& device, const std::string& state) override {
    std::lock_guard l(mu);
    states.push_back(device + ":" + state);
  }
  template <class F>
  auto read(F f) {
    std::lock_guard l(mu);
    return f(*this);
  }
};

}  // namespace qv::testing
