// The stop of one post-pairing listener: the flag it checks between lines,
// a wake that interrupts the read it is blocked in, and the signal it gives
// once it reads nothing more from the link. Whoever takes the link over
// (a quick-share rendezvous riding it, or the peer's code request arriving
// on it) waits for that signal before reading the link itself, so no line
// goes to a reader that no longer wants it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/named_mutex.h"
#include "core/platform/watch.h"

namespace qv::ble {

class PostPairingStop {
 public:
  bool load() const { return flag_.load(); }
  // Stops the listener, waking it out of a blocked read.
  void store(bool on) {
    flag_.store(on);
    if (on) wake_.publish(true);
  }
  const platform::Watch<bool>& wake() const { return wake_; }
  // Published true once the listener has stopped reading the link.
  platform::Watch<bool>& ended() { return ended_; }
  // A line the listener met that another reader must serve, taken once the
  // listener has ended.
  void hand_on(std::string line) {
    handed_.with([&](auto& l) { l = std::move(line); });
    store(true);
  }
  std::optional<std::string> take_handed_on() {
    return handed_.with([](auto& l) { return std::exchange(l, std::nullopt); });
  }
  // The listener's wire runs no session of its own: a count that stays 0.
  std::weak_ptr<std::atomic<int>> no_lanes() const { return lanes_; }

 private:
  std::atomic<bool> flag_{false};
  platform::Watch<bool> wake_{false};
  platform::Watch<bool> ended_{false};
  std::shared_ptr<std::atomic<int>> lanes_ = std::make_shared<std::atomic<int>>(0);
  NamedMutex<std::optional<std::string>> handed_{"post-pairing hand-on lock"};
};

}  // namespace qv::ble
