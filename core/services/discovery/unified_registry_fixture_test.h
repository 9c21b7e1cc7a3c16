// The registry's test fixture: fake ports, a manual clock and a recording
// listener, shared by the registry's and its upkeep's tests.
#pragma once

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/services/discovery/recording_unified_listener_internal.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::discovery::registry_test {

// Pads the decimal form of `n` on the left with 'a' to 64 characters: 7 gives 63 'a's and "7".
// Digits sort before letters, so id 10 comes before id 7 in key order.
inline std::string registry_test_id(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), 'a') + s;
}

// Each answer is read from the containers at call time, so a test may change them between two
// registry calls.
struct FakeRegistryPorts : RegistryPorts {
  std::map<std::string, PairingRecordView> pairings;
  std::set<std::string> siblings, revoked, live_links;
  std::optional<PairingRecordView> lookup_pairing_record(std::string_view id) override {
    auto it = pairings.find(std::string(id));
    if (it == pairings.end()) return std::nullopt;
    return it->second;
  }
  bool is_account_sibling(std::string_view id) override { return siblings.contains(std::string(id)); }
  bool is_revoked(std::string_view id) override { return revoked.contains(std::string(id)); }
  bool has_ble_handle_link(std::string_view id) override { return live_links.contains(std::string(id)); }
  std::vector<std::pair<std::string, std::string>> recorded_lan;
  // The time is dropped; repeats are kept, in call order.
  void record_lan_address(std::string_view id, std::string_view addr, std::uint64_t) override {
    recorded_lan.emplace_back(std::string(id), std::string(addr));
  }
  std::vector<std::pair<std::string, std::string>> paired_lan;
  void note_paired_peer_lan(std::string_view id, std::string_view addr) override {
    paired_lan.emplace_back(std::string(id), std::string(addr));
  }
};

struct RegistryFixture {
  qv::testing::ManualClock clock;
  FakeRegistryPorts ports;
  // Declared after `clock` and `ports`, so that it is destroyed before the two objects it refers
  // to.
  UnifiedRegistry reg{ports, clock};
  std::shared_ptr<RecordingUnifiedListener> events = std::make_shared<RecordingUnifiedListener>();

  RegistryFixture() { reg.set_listener(events); }

  // Adverts differ only in id and name, and carry no identity token unless the test sets one.
  NearbyDevice advert(int n, std::string name = "Desk") {
    NearbyDevice d;
    d.device_id = registry_test_id(n);
    d.display_name = std::move(name);
    d.device_type = "desktop";
    d.advertised_tls_cert_fp = std::string(64, 'f');
    d.control_addr = "10.77.0.1:53318";
    d.os = "linux";
    return d;
  }
  // Runs `fn(HeldRegistry&)` under the lock at the current time.
  template <class F>
  auto held(F&& fn) {
    sm::TableOutput out;
    return reg.locked_state().with([&](auto& s) {
      // `fn` may overwrite `h.now` to date a leg, but must not call `reg`'s own operations, which
      // take this same lock. Events it gets from `h` do not reach `take()`.
      HeldRegistry h{*s, ports, out, static_cast<std::int64_t>(clock.mono_ms())};
      return fn(h);
    });
  }
  // Reads through `snapshot()`, so a revoked device shows as a stranger whatever its stored row
  // says.
  std::optional<UnifiedDeviceRow> row(const std::string& key) {
    for (auto& r : reg.snapshot()) {
      if (r.key == key) return r;
    }
    return std::nullopt;
  }
  // Empties the record, so the next call returns only later events.
  std::vector<std::string> take() { return std::exchange(events->seen, {}); }
};

}  // namespace qv::discovery::registry_test
