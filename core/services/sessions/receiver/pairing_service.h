// The pairing service as the receiver's router and identity reach it. This
// build pairs nothing over the LAN control line: it arms no quick-share
// window, is never discoverable, and its pairing receiver refuses, so those
// lines close without a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/domain/named_mutex.h"

namespace qv::sessions {

class PairingService {
 public:
  explicit PairingService(std::string local_device_id = {}) : local_device_id_("pairing local id lock", std::move(local_device_id)) {}
  std::string local_device_id() const {
    return local_device_id_.with([](const std::string& id) { return id; });
  }
  // Records this device's id (a receiver start does, with its identity).
  void set_local_device_id(std::string id) {
    local_device_id_.with([&](std::string& held) { held = std::move(id); });
  }
  // Forgets the devices whose unpairing was under way: a new receiver
  // identity starts with none.
  void reset_unpair_guard() {
    unpair_guard_.with([](std::set<std::string>& ids) { ids.clear(); });
  }
  // The offer line of an armed quick-share window the code line opens; none.
  std::optional<std::string> lookup_armed_quick_window(std::string_view /*line*/, std::int64_t /*now_ms*/) const {
    return std::nullopt;
  }
  // True when a "nearby-pair-*" line must be dropped: this device is not
  // discoverable.
  bool visibility_gate_drops(std::string_view /*transport*/, std::string_view /*line*/) const { return true; }
  // Unpairing refuses the local device itself.
  bool may_unpair(std::string_view device_id) const { return device_id != local_device_id(); }

 private:
  NamedMutex<std::string> local_device_id_;
  NamedMutex<std::set<std::string>> unpair_guard_{"unpair guard lock"};
};

}  // namespace qv::sessions
