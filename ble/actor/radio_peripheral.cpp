// The served side of a link: a central is admitted at its first write,
// every written frame goes to the core, and the core's frames go back as
// notifications to that central alone, parked while the platform's transmit
// queue is full.
#include <algorithm>

#include <fmt/format.h>

#include "ble/actor/radio_delegate.h"
#include "ble/actor/radio_log.h"
#include "core/obs/log.h"

namespace qv::ble::actor {

namespace {

constexpr std::uint8_t kAttSuccess = 0;
constexpr std::uint8_t kAttWriteNotPermitted = 3;
constexpr std::uint8_t kAttInvalidOffset = 7;

// The ATT MTU is the notification payload plus a 3-byte header, kept within 23 to 517: 182 gives
// 185, 0 gives 23 and 600 gives 517. Capping first keeps the addition from wrapping, which would
// turn a huge length into 23.
std::uint16_t served_att_mtu(std::size_t max_update) {
  const std::size_t capped = std::min<std::size_t>(max_update, 65535);
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(capped + 3, 23, 517));
}

// The result points into `list`, so it holds only while that vector lives unchanged; null when the
// id is not there.
const gatt::SubscribedCentral* find_central(const std::vector<gatt::SubscribedCentral>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// Forgets the central and its parked frames. The result says whether it was still served, which
// callers use to report the end of a link once, however many paths notice it.
bool RadioDelegate::clear_served_central(std::string_view conn) {
  bool was = false;
  {
    std::lock_guard lock(lists_mu);
    auto it = std::find(served.begin(), served.end(), conn);
    was = it != served.end();
    if (was) served.erase(it);
  }
  // The parked frames go even when the central was not served. lists_mu does not cover park_, so
  // this must run on the radio queue.
  std::erase_if(park_, [&](const auto& e) { return e.first == conn; });
  return was;
}

void RadioDelegate::write_requests(const std::vector<gatt::WriteRequest>& requests) {
  if (requests.empty()) return;
  // The batch is judged as a whole before a frame is delivered: of three writes, one at offset 20
  // refuses all three. A wrong characteristic takes precedence over an offset when both occur.
  std::size_t not_rx = 0, max_offset = 0, max_len = 0;
  for (const auto& r : requests) {
    not_rx += r.characteristic != gatt::kRxCharacteristic;
    max_offset = std::max(max_offset, r.offset);
    max_len = std::max(max_len, r.value.size());
  }
  if (not_rx > 0 || max_offset > 0) {
    platform_->respond(requests.front(), not_rx > 0 ? kAttWriteNotPermitted : kAttInvalidOffset);
    log::debug(kRadioTarget, "ble rx refused (peripheral)",
               {{"requests", requests.size()}, {"max_offset", max_offset}, {"max_len", max_len}, {"not_rx", not_rx}});
    return;
  }
  // One answer, given on the first request, stands for the whole batch.
  platform_->respond(requests.front(), kAttSuccess);
  for (const auto& r : requests) {
    bool was_served = false, is_released = false;
    {
      std::lock_guard lock(lists_mu);
      // A central that writes moves to the back, so the list runs from the longest silent to the
      // latest heard: a write from A turns A, B, C into B, C, A.
      auto it = std::find(served.begin(), served.end(), r.central);
      was_served = it != served.end();
      if (was_served) served.erase(it);
      served.push_back(r.central);
      // A release mark bars a central only while it is still served. Once it has been cleared, its
      // next write removes the mark and counts as a new link; until then its writes are dropped
      // below.
      if (!was_served) std::erase(released, r.central);
      is_released = std::find(released.begin(), released.end(), r.central) != released.end();
    }
    // Reported before the frame, so the core knows the link when its first data arrives. The lock
    // is already free here, since a release made from within a report takes the same mutex.
    if (!was_served) {
      log::debug(kRadioTarget, "ble peripheral first write — reporting ble_on_connected (is_central=false)",
                 {{"conn", cut_id(r.central)}});
      const std::uint16_t mtu = served_att_mtu(r.max_update_length);
      report([&](auto& rep) { rep.ble_on_connected(r.central, r.central, false, mtu); });
    }
    if (is_released) {
      log::debug(kRadioTarget, "ble rx dropped (peripheral): the core released this central (BR-18)",
                 {{"conn", cut_id(r.central)}});
      continue;
    }
    report([&](auto& rep) { rep.ble_router_inbound(r.central, crypto::ByteView(r.value)); });
  }
}

void RadioDelegate::subscribed(const std::string& central, const gatt::Uuid& characteristic,
                               std::size_t max_update_length) {
  // Subscribing alone does not make a central served: until it writes, a frame sent to it ends as
  // NoLink.
  if (characteristic != gatt::kTxCharacteristic) return;
  log::debug(kRadioTarget, "bare-connect: central attached, no control wire admitted yet",
             {{"conn", cut_id(central)}, {"max_update", max_update_length}, {"event", "subscribe"}});
}

void RadioDelegate::unsubscribed(const std::string& central, const gatt::Uuid& characteristic) {
  if (characteristic != gatt::kTxCharacteristic) return;
  // A central that never wrote, or whose link was already cleared, leaves without a report.
  if (!clear_served_central(central)) return;
  log::debug(kRadioTarget, "peripheral link disconnected", {{"conn", cut_id(central)}, {"event", "unsubscribe"}});
  report([&](auto& r) { r.ble_on_disconnected(central); });
}

void RadioDelegate::drop_gone_central(const std::string& conn) {
  // This also removes the central's other parked frames, so three frames waiting for a lost
  // central lead to one NoLink report, not three.
  if (!clear_served_central(conn)) return;
  log::warn(kRadioTarget, "BLE control frame DROPPED: the served central is gone from the platform's subscriber set — "
                          "ending the link",
            {{"conn", cut_id(conn)}});
  report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::NoLink); });
}

void RadioDelegate::peripheral_send(const std::string& conn, gatt::Bytes frame) {
  bool is_served = false;
  {
    std::lock_guard lock(lists_mu);
    is_served = std::find(served.begin(), served.end(), conn) != served.end();
  }
  if (!is_served || !peripheral_created_ || !tx_known_) {
    log::warn(kRadioTarget,
              "BLE control frame DROPPED: neither role holds a live link for this conn — the peer sees silence, not "
              "a failure",
              {{"conn", cut_id(conn)}});
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::NoLink); });
    return;
  }
  // A missing list counts as an empty one here, so the frame takes the path of a central that is
  // gone.
  const auto subscribers = platform_->subscribed_centrals(gatt::kTxCharacteristic).value_or(
      std::vector<gatt::SubscribedCentral>{});
  const gatt::SubscribedCentral* central = find_central(subscribers, conn);
  if (!central) {
    drop_gone_central(conn);
    return;
  }
  // Frames are not split. With a limit of 182, 182 bytes pass and 183 are dropped as TooLarge; a
  // limit of 0 skips the check.
  if (central->max_update_length != 0 && frame.size() > central->max_update_length) {
    log::warn(kRadioTarget,
              "BLE control frame DROPPED: it exceeds the served central's notify cap — the peer sees silence, not a "
              "failure",
              {{"conn", cut_id(conn)}, {"len", frame.size()}, {"limit", central->max_update_length}});
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::TooLarge); });
    return;
  }
  if (platform_->notify(gatt::kTxCharacteristic, conn, frame)) return;
  // The capacity is shared by all centrals. At the default of 16, a seventeenth frame is dropped
  // whichever central it is for, and those already waiting stay.
  if (park_.size() >= timings_.park_queue_capacity) {
    log::warn(kRadioTarget,
              "BLE control frame DROPPED: the notify park queue is full — the peer sees silence, not a failure",
              {{"conn", cut_id(conn)}});
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::QueueFull); });
    return;
  }
  park_.emplace_back(conn, std::move(frame));
}

void RadioDelegate::ready_to_update() {
  if (!tx_known_) return;
  while (!park_.empty()) {
    // Taken out of the queue first, because drop_gone_central erases this central's entries from
    // park_ while still using the id passed to it.
    auto entry = std::move(park_.front());
    park_.pop_front();
    const auto subscribers = platform_->subscribed_centrals(gatt::kTxCharacteristic).value_or(
        std::vector<gatt::SubscribedCentral>{});
    if (!find_central(subscribers, entry.first)) {
      drop_gone_central(entry.first);
      continue;
    }
    if (!platform_->notify(gatt::kTxCharacteristic, entry.first, entry.second)) {
      // Full again: the frame returns to the front to keep its place, and the rest wait for the
      // next ready call.
      park_.push_front(std::move(entry));
      return;
    }
  }
}

void RadioDelegate::release_peripheral(const std::string& conn) {
  // The core asked for this, so no disconnect is reported back to it.
  if (clear_served_central(conn)) print("release_peripheral: clearing peripheral link state");
}

void RadioDelegate::peripheral_disconnect(const std::string& peer) {
  const bool was = clear_served_central(peer);
  if (was) print("disconnect: clearing peripheral link state");
  log::debug(kRadioTarget, "ble disconnect resolved to a role slot",
             {{"peer", cut_id(peer)}, {"role", was ? "served" : "none"}});
}

void RadioDelegate::probe_served_centrals() {
  if (!tx_known_) return;
  auto subscribers = platform_->subscribed_centrals(gatt::kTxCharacteristic);
  // No list ends no link, whereas an empty list would end every served one.
  if (!subscribers) return;
  // Collected first and cleared after the lock is released, because clear_served_central takes
  // lists_mu itself and erases from the list being walked.
  std::vector<std::string> gone;
  {
    std::lock_guard lock(lists_mu);
    for (const auto& c : served) {
      if (!find_central(*subscribers, c)) gone.push_back(c);
    }
  }
  for (const auto& c : gone) {
    clear_served_central(c);
    log::debug(kRadioTarget,
               "ble peripheral link ended by the idle probe — the served central is gone from the platform's "
               "subscriber set and no unsubscribe callback ever arrived",
               {{"conn", cut_id(c)}});
    report([&](auto& r) { r.ble_on_disconnected(c); });
  }
}

void RadioDelegate::peripheral_power_loss() {
  // With these down, sends end as NoLink, and the ready and probe handlers return early.
  published_ = false;
  advertising_ = false;
  tx_known_ = false;
  park_.clear();
  std::vector<std::string> taken;
  {
    std::lock_guard lock(lists_mu);
    // Emptied in one step under the lock, so a late unsubscribe for one of these centrals finds
    // nothing and does not report it a second time.
    taken.swap(served);
    released.clear();
  }
  report([](auto& r) { r.ble_advertising(false); });
  for (const auto& c : taken) {
    print("peripheral link lost (Bluetooth powered off) — reporting it dropped");
    log::debug(kRadioTarget, "peripheral link disconnected", {{"conn", cut_id(c)}, {"kind", "radio-off"}});
    report([&](auto& r) { r.ble_on_disconnected(c); });
  }
}

}  // namespace qv::ble::actor
