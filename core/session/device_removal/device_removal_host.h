// The core session's side of an account-key rotation: the server steps run
// on the core runtime against the configured account server, the roster and
// identity come from the session's slots. The services a rotation also tells
// (sightings, live receivers, the roster listener, the seed-epoch exchange,
// the recovery escrow) are hooks the session fills as they exist; an empty
// hook does nothing (no device counts as sighted, delivery reports an error).
//
// Thread-safe as far as its parts are; every method may block and must be
// called from a plain thread, never a runtime worker.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include "core/identity/account_rotation/rotation_host.h"
#include "core/identity/roster/roster_shared.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/ports/server_api.h"

namespace qv::session {

struct DeviceRemovalHooks {
  std::function<bool(std::string_view device_id)> sighted;
  std::function<std::vector<std::shared_ptr<identity::RotationHandOverTarget>>()> live_receivers;
  std::function<void()> roster_changed;
  std::function<void()> account_key_changed;
  std::function<void()> rewrap_recovery_escrow;
  std::function<Status(std::string_view sibling)> deliver_rotation;
  std::function<bool()> stopping;
};

class DeviceRemovalHost final : public identity::AccountRotationHost {
 public:
  // Every reference must outlive the host: its owner keeps them together
  // (see AccountRotationHost on lifetime).
  DeviceRemovalHost(identity::IdentityContext identity, identity::RosterSlot& roster_slot,
                    std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<ServerApi> api, DeviceRemovalHooks hooks = {});

  identity::IdentityContext identity() override { return identity_; }
  Result<std::shared_ptr<identity::RosterStore>> current_roster() override;
  void drop_cached_roster() override { roster_slot_.clear(); }
  std::expected<void, identity::KeyChainRefusal> post_removal_key_chain(
      const identity::AccountRotateWire& record) override;
  void removal_key_chain_step(std::span<const identity::KeptDevice> others) override;
  bool device_sighted(std::string_view device_id) override;
  std::vector<std::shared_ptr<identity::RotationHandOverTarget>> live_receivers() override;
  void notify_roster_listener() override;
  void account_key_changed() override;
  void rewrap_recovery_escrow() override;
  void clear_unfinished_account_mark() override;
  Status deliver_rotation_to_sibling(std::string_view sibling) override;
  bool stopping() override { return hooks_.stopping && hooks_.stopping(); }

 private:
  Result<std::string> account_id() const;
  std::int64_t now_secs() const { return static_cast<std::int64_t>(identity_.clock.unix_ms() / 1000); }

  identity::IdentityContext identity_;
  identity::RosterSlot& roster_slot_;
  std::shared_ptr<SafeRuntime> runtime_;
  std::shared_ptr<ServerApi> api_;  // none: the steps that need the server are skipped
  DeviceRemovalHooks hooks_;
};

}  // namespace qv::session
