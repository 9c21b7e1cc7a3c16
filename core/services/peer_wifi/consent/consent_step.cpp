/*
 * Decides whether the user must be asked before a direct link costs the station link, asks through
 * the registered listener, and waits for the answer. The waiting coroutine and the responder share
 * a one-shot slot, published in the registry under the session id. Whoever moves the slot out of
 * waiting first settles the question, and the loser's call returns false. The registry lock covers
 * only table changes; the listener is called and the slot answered outside it.
 */
#include "core/services/peer_wifi/consent/consent_step.h"


#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/obs/log.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/watch.h"
#include "core/services/sessions/guidance/service/path_switch.h"

namespace qv::peer_wifi {
namespace detail_consent {

// Waiting is the only state that can be left; the other three are final.
enum : std::uint8_t { kWaiting = 0, kAccepted = 1, kDeclined = 2, kAbandoned = 3 };

// A one-shot answer: the first of answer() and abandon() wins.
class OneShotAnswer final : public platform::ConsentAnswerSlot {
 public:
  bool answer(bool accept) override {
    std::uint8_t expected = kWaiting;
    // The exchange succeeds only from waiting, so an answer that comes after abandon() or after
    // another answer changes nothing.
    if (!state_.compare_exchange_strong(expected, accept ? kAccepted : kDeclined)) return false;
    // Published after the state is set, so a woken waiter reads the final state.
    changed_.publish(changed_.get() + 1);
    return true;
  }
  bool abandoned() const override { return state_.load() == kAbandoned; }
  // The waiter gives up; false when an answer came first.
  bool abandon() {
    std::uint8_t expected = kWaiting;
    const bool won = state_.compare_exchange_strong(expected, kAbandoned);
    if (won) changed_.publish(changed_.get() + 1);
    return won;
  }
  std::uint8_t state() const { return state_.load(); }
  platform::WatchSubscriber<std::uint64_t> subscribe() const { return changed_.subscribe(); }

 private:
  std::atomic<std::uint8_t> state_{kWaiting};
  platform::Watch<std::uint64_t> changed_{0};
};

enum class Outcome : std::uint8_t { Granted, Declined, Unanswered };

}  // namespace detail_consent

bool consent_question_needed(const PeerWifiPairContext& ctx, PeerWifiRole role) {
  if (!costs_station_link(role, ctx.local_adv, ctx.peer_adv, ctx.local_device_id, ctx.peer_device_id)) return false;
  return !(role == PeerWifiRole::Join && ctx.peer_adv.join_needs_prompt);
}

boost::asio::awaitable<bool> peer_wifi_consent(const PeerWifiPairContext& ctx, PeerWifiRole role) {
  using namespace detail_consent;
  using namespace boost::asio::experimental::awaitable_operators;
  if (!consent_question_needed(ctx, role)) co_return true;
  const std::string session = ctx.session_text();
  // Asked before the remembered declines, so a consent already given for the session outweighs a
  // recent refusal by the same peer.
  if (ctx.env.consent_given && ctx.env.consent_given(session)) co_return true;
  const WaitClock& clock = *ctx.env.clock;
  // The same reading serves the lookup and a later record_decline, so a decline counts from before
  // the question was shown: asked at 1000 ms and refused at 9000 ms, it is recorded at 1000.
  const std::uint64_t looked_up = clock.mono_ms();
  if (ctx.env.state->declined_recently(ctx.peer_device_id, looked_up)) co_return false;

  const std::uint64_t asked_at = clock.mono_ms();
  auto slot = std::make_shared<OneShotAnswer>();
  std::shared_ptr<platform::ConsentAnswerSlot> replaced;
  std::uint64_t number = 0;
  auto listener = ctx.env.registry->with([&](platform::PeerWifiRegistryState& r) -> std::shared_ptr<platform::PeerWifiConsentListener> {
    if (!r.consent_listener) return nullptr;
    std::erase_if(r.pending_consents, [](const auto& e) { return !e.second.slot || e.second.slot->abandoned(); });
    auto it = r.pending_consents.find(session);
    if (it != r.pending_consents.end()) {
      // The session's question belongs to another peer and is left alone. No listener is returned,
      // so this call ends as unanswered.
      if (it->second.peer_device_id != ctx.peer_device_id) return nullptr;
      // Only moved out here; the old waiter is woken after the lock is released.
      replaced = std::move(it->second.slot);
    }
    // The number tells this question from a later one under the same session, so a waiter that
    // gives up removes only its own entry.
    number = ++r.last_consent_number;
    r.pending_consents.insert_or_assign(session, platform::PendingConsent{ctx.peer_device_id, number, slot});
    return r.consent_listener;
  });
  // The replaced question's waiter ends as unanswered.
  if (auto old = std::dynamic_pointer_cast<OneShotAnswer>(replaced)) old->abandon();

  Outcome outcome = Outcome::Unanswered;
  if (listener) {
    // Subscribed before the listener runs, so an answer given from inside on_consent_request is
    // not missed.
    auto sub = slot->subscribe();
    listener->on_consent_request(session, ctx.peer_device_id);
    const std::uint64_t deadline = clock.mono_ms() + ctx.env.timeouts.consent_answer_ms;
    while (slot->state() == kWaiting) {
      // Index 0 means the slot changed, index 1 that the deadline passed.
      auto won = co_await (sub.changed() || clock.sleep_until(deadline));
      // A dropped formation stops asking: the question ends unanswered, and
      // nothing is remembered against the peer.
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        // When abandon() fails, an answer got in first, and the switch below uses it.
        if (slot->abandon()) {
          ctx.env.registry->with([&](platform::PeerWifiRegistryState& r) {
            auto it = r.pending_consents.find(session);
            if (it != r.pending_consents.end() && it->second.number == number) r.pending_consents.erase(it);
          });
        }
        break;
      }
      if (won.index() == 1 || clock.mono_ms() >= deadline) {
        if (slot->abandon()) {
          ctx.env.registry->with([&](platform::PeerWifiRegistryState& r) {
            auto it = r.pending_consents.find(session);
            if (it != r.pending_consents.end() && it->second.number == number) r.pending_consents.erase(it);
          });
          // Running out of time counts as a decline and is remembered against the peer, unlike a
          // cancelled or replaced question.
          outcome = Outcome::Declined;
        }
        break;
      }
      // The watch ended without a change. The slot is still waiting, so the switch below abandons
      // it, and the next question's sweep clears its entry.
      if (std::get<0>(won) != platform::WatchWake::Changed) break;
    }
    // The slot's state decides, not the reason the loop ended, so an acceptance that just beat the
    // deadline is still granted.
    switch (slot->state()) {
      case kAccepted: outcome = Outcome::Granted; break;
      case kDeclined: outcome = Outcome::Declined; break;
      case kAbandoned: break;  // timed out (Declined above) or replaced (Unanswered)
      default: slot->abandon(); break;
    }
  }
  // The send ladders leave time spent on the user's questions out of their budgets.
  sessions::guidance::add_prompt_wait(std::chrono::milliseconds(clock.mono_ms() - asked_at));
  if (outcome == Outcome::Granted) co_return true;
  if (outcome == Outcome::Declined) ctx.env.state->record_decline(ctx.peer_device_id, looked_up);
  log::info(platform::kPeerWifiLogTarget, "no consent for the direct wi-fi link for this transfer",
            {{"peer", short_device(ctx.peer_device_id)}, {"reason", outcome == Outcome::Declined ? "declined" : "unanswered"}});
  co_return false;
}

std::optional<platform::PendingConsent> respond_peer_wifi_consent_core(platform::PeerWifiRegistryState& registry,
                                                                       std::string_view session_id) {
  // Finding and erasing happen in one call under the caller's lock, so a second response for the
  // session finds nothing.
  auto it = registry.pending_consents.find(std::string(session_id));
  if (it == registry.pending_consents.end()) return std::nullopt;
  platform::PendingConsent p = std::move(it->second);
  registry.pending_consents.erase(it);
  return p;
}

bool respond_peer_wifi_consent(platform::PeerWifiRegistry& registry, std::string_view session_id, bool accept) {
  auto pending = registry.with(
      [&](platform::PeerWifiRegistryState& r) { return respond_peer_wifi_consent_core(r, session_id); });
  if (!pending || !pending->slot) return false;
  // Still false when the waiter gave up between the lookup and this call.
  return pending->slot->answer(accept);
}

bool respond_peer_wifi_consent(std::string_view session_id, bool accept) {
  return respond_peer_wifi_consent(platform::peer_wifi_registry(), session_id, accept);
}

}  // namespace qv::peer_wifi
