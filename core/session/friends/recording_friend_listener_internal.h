// Private to the friends tests: a FriendEventListener that keeps every event
// it got, in order, and an OfferListener that keeps the friend sends started.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ports/friend_event_listener.h"
#include "core/services/offers/offer_book.h"

namespace qv::friends {

class RecordingFriendListener final : public FriendEventListener {
 public:
  void on_friend_event(const FriendEvent& e) override { events.push_back(e); }
  std::vector<FriendEvent> events;
};

// The same for events raised on another thread (the push consumer's) while
// the test polls.
class LockedFriendListener final : public FriendEventListener {
 public:
  void on_friend_event(const FriendEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<FriendEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FriendEvent> events_;
};

// "{account} {transfer id} {lane} {files} {bytes}" per send started, and
// "{transfer id} {state}" per receipt.
class RecordingFriendSendStarts final : public OfferListener {
 public:
  void on_friend_send_receipt(std::string_view transfer, std::string_view state) override {
    std::lock_guard lock(mu_);
    receipts_.push_back(fmt::format("{} {}", transfer, state));
  }
  std::vector<std::string> receipts() {
    std::lock_guard lock(mu_);
    return receipts_;
  }
  void on_friend_send_started(std::string_view account, std::string_view transfer, std::string_view lane,
                              std::uint32_t files, std::uint64_t bytes) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {} {} {} {}", account, transfer, lane, files, bytes));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> receipts_;
};

}  // namespace qv::friends
