// Private to the post-accept road: the listener of an offer's sends.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/services/offers/offer_book.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/core_session.h"
#include "core/session/offers/offer_support_internal.h"

namespace qv::session::post_accept_detail {

using namespace offer_support;

// Tells the front end once which session carries the offer, and passes every
// call on to the listener of the sends the core starts by itself.
class OfferSendListener final : public sessions::SendListener {
 public:
  // `sizes`: each file's size by its id, for the frontier of a completed file.
  OfferSendListener(std::weak_ptr<CoreSession> core, std::string offer_id, std::shared_ptr<sessions::SendListener> inner,
                    std::map<std::string, std::uint64_t> sizes)
      : core_(std::move(core)), offer_id_(std::move(offer_id)), inner_(std::move(inner)), sizes_(std::move(sizes)) {}

  // Moves whenever bytes go out or a file completes: what tells a slow
  // attempt from a stuck one.
  std::uint64_t activity() const { return activity_.load(); }
  // A session carries the attempt.
  bool session_open() const { return told_.load(); }

  void on_progress(sessions::TransferProgress p) override {
    started(p.session_id);
    if (inner_) inner_->on_progress(std::move(p));
  }
  void on_path_dropped(std::string s, std::string f) override { if (inner_) inner_->on_path_dropped(std::move(s), std::move(f)); }
  void on_send_note(std::string n) override { if (inner_) inner_->on_send_note(std::move(n)); }
  void on_path_restored(std::string s, std::string f, std::uint64_t o) override {
    if (inner_) inner_->on_path_restored(std::move(s), std::move(f), o);
  }
  void on_bytes_sent(std::string s, std::string f, std::uint64_t b) override {
    started(s);
    activity_.fetch_add(1);
    delivered(f, b);
    if (inner_) inner_->on_bytes_sent(std::move(s), std::move(f), b);
  }
  void on_file_completed(std::string s, std::string f) override {
    started(s);
    activity_.fetch_add(1);
    if (auto it = sizes_.find(f); it != sizes_.end()) delivered(f, it->second);
    if (inner_) inner_->on_file_completed(std::move(s), std::move(f));
  }
  void on_session_failed(std::string s, QvError e) override {
    {
      std::lock_guard lock(failed_mu_);
      if (std::find(failed_.begin(), failed_.end(), s) == failed_.end()) failed_.push_back(s);
    }
    note_failed_session(s);
    if (inner_) inner_->on_session_failed(std::move(s), std::move(e));
  }
  // The sessions of this run that failed, oldest first: each wrote a history row of its own.
  std::vector<std::string> failed_sessions() const {
    std::lock_guard lock(failed_mu_);
    return failed_;
  }
  void on_transfer_blocked(std::string s, std::string r, bool p) override {
    if (inner_) inner_->on_transfer_blocked(std::move(s), std::move(r), p);
  }
  void on_transfer_resumed(std::string s, std::uint64_t o) override { if (inner_) inner_->on_transfer_resumed(std::move(s), o); }
  void on_guided_step(std::string s, sessions::GuidedStep g) override { if (inner_) inner_->on_guided_step(std::move(s), std::move(g)); }
  void on_send_note_pair(std::string a, std::string b) override { if (inner_) inner_->on_send_note_pair(std::move(a), std::move(b)); }
  void on_transfer_cancelled(std::string s, bool p) override { if (inner_) inner_->on_transfer_cancelled(std::move(s), p); }

  // The session is open: the front end learns which one carries the offer.
  void started(std::string_view session_id) {
    if (told_.exchange(true)) return;
    auto core = core_.lock();
    if (!core) return;
    auto l = core->offer_listener_slot().with([](const std::shared_ptr<OfferListener>& x) { return x; });
    if (l) l->on_offer_session_started(offer_id_, session_id);
  }

 private:
  std::weak_ptr<CoreSession> core_;
  std::string offer_id_;
  // The session's own failed row is a record of this offer: the user's Retry
  // of it runs the offer again, and the offer's delivery removes it.
  void note_failed_session(const std::string& session_id) {
    auto core = core_.lock();
    if (!core) return;
    offer_book(*core).session_rows.with([&](CappedOrderedMap<std::vector<std::string>>& m) {
      std::vector<std::string> sessions;
      if (const auto* held = m.find(offer_id_)) sessions = *held;
      if (std::find(sessions.begin(), sessions.end(), session_id) == sessions.end()) sessions.push_back(session_id);
      m.insert(offer_id_, std::move(sessions));
    });
  }
  // The offer's frontier grows to `offset` of `file_id`.
  void delivered(const std::string& file_id, std::uint64_t offset) {
    auto core = core_.lock();
    if (!core) return;
    offer_book(*core).frontier.with([&](offers::OfferFrontier& frontier) {
      (void)offers::note_offer_progress(frontier, offer_id_, file_id, offset);
    });
  }

  std::shared_ptr<sessions::SendListener> inner_;
  std::map<std::string, std::uint64_t> sizes_;
  std::atomic<bool> told_{false};
  std::atomic<std::uint64_t> activity_{0};
  mutable std::mutex failed_mu_;
  std::vector<std::string> failed_;
};

}  // namespace qv::session::post_accept_detail
