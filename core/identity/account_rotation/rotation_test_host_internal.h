// Private to the rotation tests: the rotation's host over one test device,
// with the server's answer to the publish, the sightings and the deliveries
// under the test's control.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "core/identity/account_rotation/rotation_host.h"
#include "testing/account_device.h"

namespace qv::identity::testing {

// Stands in for the session during a rotation: identity and roster come from the test device,
// while everything else is recorded in plain fields or answered from them. A test sets refusal,
// delivery_error, sighted, receivers and stop, runs the rotation, then reads posted, stepped and
// the counters. Deliveries arrive on threads of their own, so their list is private, guarded by
// mu_ and read through wait_delivered. The device is held by reference and must outlive the host.
class DeviceRotationHost final : public AccountRotationHost {
 public:
  explicit DeviceRotationHost(qv::testing::AccountDevice& device) : device_(device) {}

  IdentityContext identity() override { return device_.ctx(); }
  Result<std::shared_ptr<RosterStore>> current_roster() override { return device_.roster(); }
  void drop_cached_roster() override { device_.roster_slot().clear(); }
  std::expected<void, KeyChainRefusal> post_removal_key_chain(const AccountRotateWire& record) override {
    posted.push_back(record);
    // The record is stored before this answer, so posted also holds links that were refused.
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  void removal_key_chain_step(std::span<const KeptDevice> others) override {
    for (const auto& d : others) stepped.push_back(d.device_id);
  }
  bool device_sighted(std::string_view id) override { return sighted.contains(std::string(id)); }
  std::vector<std::shared_ptr<RotationHandOverTarget>> live_receivers() override { return receivers; }
  void notify_roster_listener() override { ++roster_notices; }
  void account_key_changed() override { ++key_changes; }
  void rewrap_recovery_escrow() override {}
  void clear_unfinished_account_mark() override {}
  bool stopping() override { return stop; }
  Status deliver_rotation_to_sibling(std::string_view sibling) override {
    std::lock_guard lock(mu_);
    delivered.emplace_back(sibling);
    cv_.notify_all();
    // The attempt is already counted and announced, so wait_delivered wakes for failed deliveries
    // too.
    if (delivery_error) return fail(*delivery_error);
    return {};
  }

  // Waits until `n` deliveries were made (the delivery threads run detached).
  std::vector<std::string> wait_delivered(std::size_t n) {
    std::unique_lock lock(mu_);
    // After 30 seconds the wait gives up and the caller gets whatever arrived, possibly fewer than
    // n; it can also be more.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return delivered.size() >= n; });
    return delivered;
  }

  std::optional<KeyChainRefusal> refusal;
  std::optional<QvError> delivery_error;
  bool stop = false;
  std::vector<AccountRotateWire> posted;
  std::vector<std::string> stepped;
  std::set<std::string> sighted;
  std::vector<std::shared_ptr<RotationHandOverTarget>> receivers;
  int roster_notices = 0;
  int key_changes = 0;

 private:
  qv::testing::AccountDevice& device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> delivered;
};

}  // namespace qv::identity::testing
