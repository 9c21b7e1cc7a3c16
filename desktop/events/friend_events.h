// The shell's friend-side listeners: the friend events of the core, the
// nearby friend asks of the pair-state engine and the share uploads. Each
// call becomes one front-end event; only "onNearbyFriendAsk" brings the main
// window forward. Safe from any thread; no shell lock is taken.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/ports/friend_event_listener.h"
#include "core/ports/share_listener.h"
#include "core/services/pair_state/friend_ask.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

// "onFriendRequest" {"from_account"}, "onFriendAccepted" {"account"},
// "onFriendPresence" {"account","online"}, "onFriendsChanged" and
// "onGroupsChanged" (no payload).
void emit_friend_event(AppHandle& app, const FriendEvent& event);
// "onNearbyFriendAsk" {"device_id","handle"} (attention).
void emit_nearby_friend_ask(AppHandle& app, std::string_view device_id, std::string_view handle);
// "onNearbyFriendAnswer" {"device_id","outcome"}.
void emit_nearby_friend_answer(AppHandle& app, std::string_view device_id, std::string_view outcome);

class ShellFriendListener final : public FriendEventListener {
 public:
  explicit ShellFriendListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_friend_event(const FriendEvent& event) override { emit_friend_event(*app_, event); }

 private:
  std::shared_ptr<AppHandle> app_;
};

class ShellNearbyFriendListener final : public pair_state::NearbyFriendListener {
 public:
  explicit ShellNearbyFriendListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_ask(const std::string& device_id, const std::string& handle) override {
    emit_nearby_friend_ask(*app_, device_id, handle);
  }
  void on_answer(const std::string& device_id, const std::string& outcome) override {
    emit_nearby_friend_answer(*app_, device_id, outcome);
  }

 private:
  std::shared_ptr<AppHandle> app_;
};

// "onShareUploadProgress" through emit_share_upload_progress.
class ShellShareListener final : public ShareListener {
 public:
  explicit ShellShareListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_upload_progress(std::string_view share_id, std::uint64_t sent, std::uint64_t total) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
