/*
 * Keeps the set of devices this session listens to over the relay and opens a link for each
 * newcomer. Accepted offers feed it: an offer id leads to its sender device, which is then
 * subscribed on the live client. After a reconnect the recorded answers are walked again, so the
 * same path rebuilds those subscriptions.
 */
#include "core/session/server_signal/recv_subscriptions.h"

#include <optional>
#include <set>
#include <utility>

#include "core/obs/log.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_stores.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/server_signal/relay_lanes.h"
#include "core/session/server_signal/signal_session.h"

namespace qv::session {

void subscribe_recv_devices(CoreSession& session, const std::shared_ptr<wires::SignalClient>& client,
                            const std::vector<std::string>& devices) {
  // Returning before the set is touched leaves the devices unmarked, so a later call with a client
  // can still link them.
  if (!client) return;
  SignalSessionState& s = session.signal_state();
  s.subscribed_recv_devices.with([&](std::set<std::string>& subscribed) {
    // The listener list stays locked through the loop because `relay_link_for_device` appends to
    // it.
    s.listeners.with([&](std::vector<JoinHandle>& listeners) {
      for (const auto& device : devices) {
        // The insert doubles as the test for a repeat: for {a, b, a} on an empty set, a and b each
        // get a link and the second a is skipped.
        if (!subscribed.insert(device).second) continue;
        (void)relay_link_for_device(session, client, device, listeners);
      }
    });
  });
}

void arm_offer_sender_subscription(CoreSession& session, std::string_view offer_id) {
  auto sender = offers::offer_fact(session.offers().book->senders, offer_id);
  if (!sender) return;
  auto client = live_signal_client(session);
  if (!client) return;
  subscribe_recv_devices(session, client, {*sender});
  log::debug(kPresenceLogTarget, "post_accept: armed recv subscription for offer sender device id",
             {{"offer", std::string(offer_id.substr(0, 8))}, {"sender", sender->substr(0, 8)}});
}

void rearm_answered_offer_subscriptions(CoreSession& session) {
  // The accepted ids are copied out first, so the answers are not held while arming takes the
  // subscription locks. Declined answers are left out.
  auto accepted = session.offers().answered.with([](const offers::AnsweredOffers& a) {
    std::vector<std::string> ids;
    for (const auto& [id, answer] : a.entries) {
      if (answer.accept) ids.push_back(id);
    }
    return ids;
  });
  for (const auto& offer_id : accepted) {
    auto account = offers::offer_fact(session.offers().book->from_accounts, offer_id);
    // An offer with no recorded account is passed over, as is one whose account has no recent
    // accept.
    if (account && offer_account_recently_accepted(session, *account)) arm_offer_sender_subscription(session, offer_id);
  }
}

}  // namespace qv::session
