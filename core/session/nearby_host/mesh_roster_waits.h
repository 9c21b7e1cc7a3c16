// Where a sibling's roster meets the rotation records it sent just before:
// on a BLE link the records and the roster arrive as two notices, and the
// records are installed together with the roster that follows them (or
// without, once the wait is over). One open wait per peer; a newer one
// replaces it.
//
// Thread-safe: the table's lock is held only for a lookup or change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/domain/named_mutex.h"
#include "core/platform/watch.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {

class MeshRosterWaits {
 public:
  struct Wait {
    // Published once, with the roster in `rows`.
    platform::Watch<bool> came{false};
    NamedMutex<std::optional<wires::RosterSync>> rows{"mesh roster wait lock"};
  };

  // Opens the peer's wait (subscribe to `came` before anything can offer).
  std::shared_ptr<Wait> open(std::string_view peer) {
    auto wait = std::make_shared<Wait>();
    waits_.with([&](auto& m) { m[std::string(peer)] = wait; });
    return wait;
  }
  // Hands `rows` to the peer's open wait, which it closes: false (rows kept
  // by the caller) when the peer has none.
  bool offer(std::string_view peer, wires::RosterSync& rows) {
    auto wait = waits_.with([&](auto& m) -> std::shared_ptr<Wait> {
      auto it = m.find(std::string(peer));
      if (it == m.end()) return nullptr;
      auto taken = std::move(it->second);
      m.erase(it);
      return taken;
    });
    if (!wait) return false;
    wait->rows.with([&](auto& slot) { slot = std::move(rows); });
    wait->came.publish(true);
    return true;
  }
  // Closes the peer's wait if it is still `wait`.
  void close(std::string_view peer, const std::shared_ptr<Wait>& wait) {
    waits_.with([&](auto& m) {
      auto it = m.find(std::string(peer));
      if (it != m.end() && it->second == wait) m.erase(it);
    });
  }

 private:
  NamedMutex<std::unordered_map<std::string, std::shared_ptr<Wait>>> waits_{"mesh roster waits lock"};
};

}  // namespace qv::session
