/*
 * Two adapters between the core and the shell. ShellOfferListener turns the core's offer, transfer
 * and settings callbacks into app events by passing their arguments to the matching emit function.
 * CoreRosterView answers a roster event's questions from a live core session. Both hold their
 * target by shared pointer, so it lives at least as long as they do, and the factories at the end
 * hand them out as their interfaces.
 */
#include "desktop/state/shell_offer_listener.h"

#include "core/session/core_session.h"
#include "desktop/events/offer_events.h"
#include "desktop/state/core_calls.h"

namespace qv::desktop {
namespace {

class ShellOfferListener final : public OfferListener {
 public:
  // The callbacks dereference app_ as it is, so `app` must not be null.
  explicit ShellOfferListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_incoming_offer(const IncomingOfferRecord& r) override {
    // Filled by position, so the order here must follow the payload's members. The empty braces
    // leave the file list to the loop below, which takes over just name and size.
    IncomingOfferPayload p{r.offer_id, r.sender_account_id, r.sender_display_name, {}, r.total_size, r.group,
                           r.sender_user_name};
    p.files.reserve(r.files.size());
    for (const auto& f : r.files) p.files.push_back({f.name, f.size});
    emit_incoming_offer(*app_, p);
  }
  void on_offer_status(std::string_view offer_id, std::string_view status) override {
    emit_offer_status(*app_, offer_id, status);
  }
  void on_mailbox_notify(std::string_view item_id, std::string_view from, std::int64_t size) override {
    emit_mailbox_notify(*app_, item_id, from, size);
  }
  void on_transfer_fallback_available(std::string_view offer_id, std::string_view session_id,
                                      std::string_view peer_account) override {
    emit_transfer_fallback_available(*app_, offer_id, session_id, peer_account);
  }
  void on_transfer_history_changed() override { emit_transfer_history_changed(*app_); }
  void on_offer_session_started(std::string_view offer_id, std::string_view session_id) override {
    emit_offer_session_started(*app_, offer_id, session_id);
  }
  void on_friend_send_started(std::string_view account_id, std::string_view transfer_id, std::string_view lane,
                              std::uint32_t file_count, std::uint64_t total_bytes) override {
    emit_friend_send_started(*app_, account_id, transfer_id, lane, file_count, total_bytes);
  }
  void on_offer_dismissed(std::string_view offer_id, std::string_view reason) override {
    emit_offer_dismissed(*app_, offer_id, reason);
  }
  void on_settings_changed() override { emit_settings_changed(*app_); }
  void on_friend_send_receipt(std::string_view transfer_id, std::string_view state) override {
    emit_friend_send_receipt(*app_, transfer_id, state);
  }
  void on_group_sends_changed(std::string_view group_id) override { emit_group_sends_changed(*app_, group_id); }

 private:
  std::shared_ptr<AppHandle> app_;
};

class CoreRosterView final : public RosterViewSource {
 public:
  explicit CoreRosterView(std::shared_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  std::optional<std::string> self_device_id() override {
    // A failure to get the id becomes nullopt; its cause isn't passed on.
    auto id = core::self_device_id(*core_);
    if (!id) return std::nullopt;
    return std::move(*id);
  }
  // The address of an existing record, so never null. It is borrowed, and this view keeps the core
  // behind it alive.
  const enroll::PeerCompatRecord* peer_compat() override { return &core::peer_compat(*core_); }

 private:
  std::shared_ptr<session::CoreSession> core_;
};

}  // namespace

std::shared_ptr<OfferListener> make_shell_offer_listener(std::shared_ptr<AppHandle> app) {
  return std::make_shared<ShellOfferListener>(std::move(app));
}

std::shared_ptr<RosterViewSource> make_roster_view_source(std::shared_ptr<session::CoreSession> core) {
  // CoreRosterView dereferences its core without a check, so a null one has to stop here.
  if (!core) return nullptr;
  return std::make_shared<CoreRosterView>(std::move(core));
}

}  // namespace qv::desktop
