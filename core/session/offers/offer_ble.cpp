/*
 * Carries an offer or its answer over BLE in both directions. A new offer's target devices are
 * sorted by whether a link is live, the pending send gets a lane hold, and a detached thread sends
 * to each device, waiting for a redial where one is allowed. The outcome goes back into the
 * pending send as a longer hold or a cleared one. Incoming lines take the opposite path, from the
 * link's callback to a tracked task that hands them to the offer handlers. Threads and tasks keep
 * only a weak session and lock it again for each step, so a long wait does not keep the session
 * alive.
 */
#include "core/session/offers/offer_ble.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/domain/crypto/base64.h"
#include "core/obs/log.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/ble/session_ble_link.h"
#include "core/services/friends/contact_store.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/log_targets.h"
#include "core/session/nearby_host/ble_gossip.h"
#include "core/session/offers/offer_lan.h"
#include "core/session/offers/offer_support_internal.h"

namespace qv::session {
namespace offer_ble_detail {

using namespace offer_support;

constexpr std::string_view kBleLog = "qv::wire::ble";

// Returns a copy, so one push works with the same settings throughout even if the book's timings
// change meanwhile.
offers::OfferTimings timings_of(CoreSession& core) {
  return offer_book(core).timings.with([](const offers::OfferTimings& t) { return t; });
}

// Tells only that a connection exists, not who is at its other end; has_proven_link adds that.
bool has_live_link(CoreSession& core, std::string_view device) {
  auto link = ble::session_ble_link(core);
  if (!link) return false;
  auto handle = link->lookup_ble_handle(device);
  return handle && link->has_live_ble_conn(*handle);
}

// A live link authenticated as the device: only on one can the offer's sealed line go.
bool has_proven_link(CoreSession& core, std::string_view device) {
  return has_live_link(core, device) && nearby::ble_gossip_link_proven(core, device);
}

// Brings a proven link to a dial target up before `deadline`, looking for it every
// poll interval on the core's clock, holding the core only while it looks.
bool push_offer_over_ble(const std::weak_ptr<CoreSession>& weak, const std::string& device,
                         const std::vector<std::string>& dial_targets, std::uint64_t deadline,
                         const offers::OfferTimings& t) {
  // Without a dial target there is nothing to wait for, so this returns at once and leaves the
  // shared budget to the other devices.
  if (std::find(dial_targets.begin(), dial_targets.end(), device) == dial_targets.end()) {
    log::debug(kBleLog,
               "offer BLE push skipped: no live link and no sighted dialable address (the server/LAN lanes cover it)",
               {{"device", id_head(device, 8)}});
    return false;
  }
  // Arming the redial once is enough: the loop below dials nothing itself, it only watches for the
  // link.
  if (auto c = weak.lock()) {
    if (auto link = ble::session_ble_link(*c)) link->arm_auto_reconnect(device);
  }
  // The link is looked at before the clock, so a device whose turn comes after the deadline still
  // gets one look.
  for (;;) {
    std::shared_ptr<SafeRuntime> runtime;
    const WaitClock* clock = nullptr;
    {
      auto c = weak.lock();
      if (!c || c->stopping()) break;
      // A dialed link is up a moment before it is proven; the offer waits for both.
      if (has_proven_link(*c, device)) {
        log::debug(kBleLog, "offer BLE lane: control link came up for this offer", {{"device", id_head(device, 8)}});
        return true;
      }
      // Held by its own shared pointer because the sleep below runs after the core has been let
      // go.
      runtime = c->runtime();
      clock = &offer_wait_clock(*c);
    }
    const std::uint64_t now = clock->mono_ms();
    // The sleep is cut at the deadline: with a 250 ms poll and 100 ms left it lasts 100 ms, then
    // the link gets a last look.
    if (now >= deadline) break;
    (void)runtime->block_on(clock->sleep_until(std::min(now + t.ble_dial_poll_ms, deadline)));
  }
  log::debug(kBleLog, "offer BLE push skipped: the dial did not produce a control link inside the budget",
             {{"device", id_head(device, 8)}, {"budget_ms", t.ble_push_budget_ms}});
  return false;
}

struct BlePushJob {
  wires::TransferOffer line;
  std::vector<std::string> linked;  // a live link now
  std::vector<std::string> others;
  std::vector<std::string> dial_targets;
  std::string offer_id;
};

// Leaves the hold as it stands when the core goes away or stops midway; otherwise the hold is
// settled once, after the last device.
void run_offer_ble_push(const std::weak_ptr<CoreSession>& weak, const BlePushJob& job) {
  offers::OfferTimings t;
  std::uint64_t deadline = 0;
  {
    auto c = weak.lock();
    if (!c || c->stopping()) return;
    t = timings_of(*c);
    // One deadline serves all devices: with a 20 s budget, a first device that takes 15 s to come
    // up leaves 5 s for the next.
    deadline = offer_wait_clock(*c).mono_ms() + t.ble_push_budget_ms;
  }
  bool reached = false;
  // Linked devices go first so that waiting for a dial cannot delay them. A success does not end
  // the loop: the other devices get the offer too.
  for (const auto* list : {&job.linked, &job.others}) {
    for (const auto& device : *list) {
      bool up = false;
      if (auto c = weak.lock(); !c || c->stopping()) {
        return;
      } else {
        // Asked again because links change while earlier devices are served. One that was linked
        // at the start is no dial target, so if its link has dropped since, it is skipped.
        up = has_live_link(*c, device);
      }
      if (!up && !push_offer_over_ble(weak, device, job.dial_targets, deadline, t)) continue;
      auto c = weak.lock();
      if (!c || c->stopping()) return;
      if (send_offer_over_ble(*c, device, wires::ControlMessage(job.line))) {
        log::debug(kBleLog, "offer pushed over BLE control lane", {{"device", id_head(device, 8)}});
        reached = true;
      } else {
        log::debug(kBleLog, "offer BLE push failed: no control seal key for this peer, or the wire write failed",
                   {{"device", id_head(device, 8)}});
      }
    }
  }
  auto c = weak.lock();
  if (!c) return;
  // One device reached is enough for the longer hold, which counts from now and replaces the first
  // one.
  if (reached) {
    set_lane_hold(*c, job.offer_id, static_cast<std::int64_t>(t.ble_reached_hold_ms / 1000));
  } else {
    c->offers().pending.with([&](offers::PendingSends& table) {
      if (auto* p = offers::find_pending_send(table, job.offer_id)) p->lane_hold_ms = 0;
    });
  }
}

}  // namespace offer_ble_detail

using namespace offer_ble_detail;

bool send_offer_over_ble(CoreSession& core, std::string_view device_id, const wires::ControlMessage& line) {
  return nearby::send_gossip_over_ble(core, device_id, line);
}

wires::TransferOfferRespond offer_respond_message(std::string_view offer_id, std::string_view status) {
  wires::TransferOfferRespond answer;
  answer.offer_id = std::string(offer_id);
  answer.status = std::string(status);
  if (status == "declined") answer.reason = "transfer";
  return answer;
}

std::vector<std::string> resolve_offer_push_devices(CoreSession& core, std::string_view to_account) {
  std::vector<std::string> out;
  auto own = core.identity().current_account_id();
  if (!own) return out;
  // An offer to one's own account goes to its other devices; this one is left out so it does not
  // offer to itself.
  if (own->text() == to_account) {
    auto roster = core.roster();
    if (!roster) return out;
    for (const auto& [device, entry] : roster->snapshot().entries) {
      (void)entry;
      if (device != roster->self_device_id()) out.push_back(device);
    }
    return out;
  }
  const auto level = core.friends().contacts.with(
      [&](const friends::ContactStore& store) { return friends::contact_level_of(store.fields, to_account); });
  if (level != 0) return out;  // a friend's only
  for (const auto& d : friends::friend_device_ids(core, to_account)) out.push_back(d.device_id);
  return out;
}

void set_lane_hold(CoreSession& core, std::string_view offer_id, std::int64_t seconds) {
  const std::int64_t now = static_cast<std::int64_t>(core.clock().mono_ms());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing first keeps the sum from overflowing: a hold too long to represent becomes the
  // largest value. At 5,000 ms, 20 seconds give 25,000.
  const std::int64_t until = seconds > (kMax - now) / 1000 ? kMax : now + seconds * 1000;
  core.offers().pending.with([&](offers::PendingSends& table) {
    if (auto* p = offers::find_pending_send(table, offer_id)) p->lane_hold_ms = until;
  });
}

void start_offer_ble_push(CoreSession& core, const std::string& to_account, const std::string& offer_id,
                          const crypto::Bytes& sealed, std::uint64_t total_size) {
  auto own = core.identity().current_account_id();
  if (!own) return;
  auto devices = resolve_offer_push_devices(core, to_account);
  if (devices.empty()) return;
  auto link = ble::session_ble_link(core);
  if (!link) return;
  BlePushJob job;
  job.line = new_offer_line(own->text(), offer_id, sealed, total_size);
  job.offer_id = offer_id;
  for (auto& device : devices) {
    if (has_live_link(core, device)) {
      job.linked.push_back(std::move(device));
      continue;
    }
    // A dial needs both a kept address and leave to dial. The id is copied here before the next
    // line moves it away.
    if (link->reconnect_peer_get(device) && link->may_dial_peer(device)) job.dial_targets.push_back(device);
    job.others.push_back(std::move(device));
  }
  const auto t = timings_of(core);
  // Set before the thread starts, or a quick push could settle the hold first and have it
  // overwritten. Whole seconds only: 1,500 ms would count as 1 s.
  set_lane_hold(core, offer_id, static_cast<std::int64_t>(t.ble_hold_ms / 1000));
  auto started = PlainThread::try_start("", [weak = core.weak_from_this(), job = std::move(job)] {
    run_offer_ble_push(weak, job);
  });
  if (started) started->detach();
}

void on_ble_offer_line(const std::weak_ptr<CoreSession>& weak, std::string_view device_id, bool cert_link,
                       std::optional<std::string> friend_account, wires::ControlMessage line) {
  auto core = weak.lock();
  if (!core || core->stopping()) return;
  std::optional<std::string> account = std::move(friend_account);
  // A named friend wins; a certificate link without one means this account. With neither, the
  // offer handler gets no account.
  if (!account && cert_link) {
    if (auto own = core->identity().current_account_id()) account = own->text();
  }
  // The handlers read stores and may start threads: off the link's loop.
  auto task = [](std::weak_ptr<CoreSession> w, std::weak_ptr<SafeRuntime> weak_rt, std::string device,
                 std::optional<std::string> account, wires::ControlMessage line) -> boost::asio::awaitable<void> {
    auto rt = weak_rt.lock();
    if (!rt) co_return;
    co_await rt->run_client_callback([&] {
      // The core may have stopped while the task was queued, so it is checked again.
      auto c = w.lock();
      if (!c || c->stopping()) return;
      if (auto* offer = std::get_if<wires::TransferOffer>(&line)) handle_offer_line(*c, *offer, device, account);
      if (auto* answer = std::get_if<wires::TransferOfferRespond>(&line)) handle_offer_respond_line(*c, *answer, device);
    });
  };
  // The id is copied into a string because the caller's view may be gone when the task runs.
  core->runtime()->spawn_tracked(core->tasks(), task(weak, core->runtime(), std::string(device_id), std::move(account),
                                                     std::move(line)));
}

}  // namespace qv::session
