// The flows that wait for a dialed link (a typed quick-share code, an account
// invite, a parked pairing, an enrollment): handing them the link when it
// lands, and failing them when the dial fails or produces nothing. The
// pairings wait in the control plane's own table; the other flows keep their
// waits themselves and are reached through their receivers.
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

namespace {
// A parked pairing's stage from which its link is no longer awaited.
constexpr std::uint8_t kLandedStage = 5;
// Lies above kLandedStage, so the `>= kLandedStage` tests also cover a cancelled pairing. The
// record stays in the table so that a link landing later is recognised and closed.
constexpr std::uint8_t kCancelledStage = 6;
}  // namespace

// A waiting record of the same key, stage 0 to 4, is overwritten; from stage 5 on that takes
// `replace`. The cap applies to new keys only, so a full table still accepts a new record for a
// key it already holds.
Status BleLink::add_pending_ble_pairing(std::string_view peer_key, PendingBlePairing pending) {
  return pending_pairings_.with([&](auto& m) -> Status {
    auto it = m.find(peer_key);
    if (it != m.end() && !pending.replace && it->second.stage >= kLandedStage)
      return fail(ErrorKind::Transport, "pairing already in progress");
    if (it == m.end() && m.size() >= kMaxPendingBlePairings)
      return fail(ErrorKind::Transport, fmt::format("too many pending BLE pairings (cap {})", kMaxPendingBlePairings));
    m.insert_or_assign(std::string(peer_key), std::move(pending));
    return {};
  });
}

// Finds, moves out and erases in one table access, so a record goes to a single taker, which must
// then run it, fail it or drop it.
std::optional<PendingBlePairing> BleLink::take_pending_pairing(std::string_view peer_key) {
  return pending_pairings_.with([&](auto& m) -> std::optional<PendingBlePairing> {
    auto it = m.find(peer_key);
    if (it == m.end()) return std::nullopt;
    PendingBlePairing p = std::move(it->second);
    m.erase(it);
    return p;
  });
}

// Marks the record and does not erase it: the dial may still produce a link, and
// on_pairing_link_landed needs the mark to close it. Returns false for an unknown id and for a
// pairing already landed or cancelled.
bool BleLink::cancel_pending_ble_pairing(std::string_view pairing_id) {
  return pending_pairings_.with([&](auto& m) {
    for (auto& [key, p] : m) {
      if (p.pairing_id != pairing_id || p.stage >= kLandedStage) continue;
      p.stage = kCancelledStage;
      return true;
    }
    return false;
  });
}

// Counts only pairings still awaiting a link. A table holding nothing but cancelled records gives
// false, though pending_pairing_id_of still returns their ids.
bool BleLink::ble_pending_pairing() const {
  return pending_pairings_.with([](const auto& m) {
    for (const auto& [key, p] : m)
      if (p.stage < kLandedStage) return true;
    return false;
  });
}

bool BleLink::any_live_link() const {
  return with_role([](const RoleState* rs) { return rs && !rs->collect_live_links().empty(); });
}

std::optional<std::string> BleLink::pending_pairing_id_of(std::string_view peer_key) const {
  return pending_pairings_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(peer_key);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second.pairing_id);
  });
}

// The record leaves the table before its stage is examined, so each outcome consumes it: closed if
// cancelled, dropped without a raw conn, otherwise offered to the pairing service, with the link
// torn down if that declines.
void BleLink::on_pairing_link_landed(std::string_view peer_key, std::string_view conn_id) {
  auto raw = ble_raw_conn_for(conn_id);
  auto pending = take_pending_pairing(peer_key);
  if (!pending) return;
  if (pending->stage >= kLandedStage) {
    log::info(kLinkLog, "a link landed for a cancelled pairing; closing it, nothing is sent",
              {{"pairing", cut(pending->pairing_id, 8)}, {"conn", cut(conn_id, 16)}});
    // Closed from a task: this runs on the radio's queue, inside admission.
    spawn([](std::weak_ptr<BleLink> weak, std::string conn) -> boost::asio::awaitable<void> {
      // The task owns a copy of the conn id, since the caller's view may be gone when it runs, and
      // holds the link weakly, so a link destroyed meanwhile is simply skipped.
      if (auto self = weak.lock()) self->teardown_ble_control_wire(conn, true);
      co_return;
    }(weak_from_this(), std::string(conn_id)));
    return;
  }
  if (!raw) return;  // no conn to pair over: the record is dropped
  const DialedLink link{std::string(conn_id), std::string(peer_key), std::move(raw)};
  if (deps_.receivers.pairing->run_pending_pairing(*pending, link)) return;
  log::debug(kLinkLog, "no service runs this parked pairing here; releasing the link",
             {{"pairing", cut(pending->pairing_id, 8)}, {"conn", cut(conn_id, 16)}});
  teardown_ble_control_wire(conn_id, true);
}

// Without a device id there is nobody to record, so the central link is released and no reconnect
// starts. Otherwise the peer is noted under the dialed address, while the handle or the
// authentication is recorded with the conn id.
void BleLink::record_quick_share_dial_addr(std::string_view conn_id, std::string_view dialed_addr,
                                           const std::optional<std::string>& peer_device_id, bool quick_share) {
  if (!peer_device_id) {
    release_central_link(conn_id);
    return;
  }
  const std::string& peer = *peer_device_id;
  note_ble_conn_peer(dialed_addr, peer);
  if (quick_share) {
    note_ble_handle(peer, conn_id);
    reconnect_peer_upsert(peer, dialed_addr);
    log::debug(kLinkLog,
               "quick share completed — recorded the dialed BLE address for the life of this session, so a re-dial "
               "after a link loss reaches the peer instead of failing closed",
               {{"peer", cut(peer, 16)}, {"addr", cut(dialed_addr, 17)}});
  } else {
    // Only this branch marks the conn authenticated; a completed quick share records how to reach
    // the peer and leaves that mark unset.
    mark_conn_authenticated(conn_id, peer);
  }
  run_reconnect_burst(conn_id, peer);
}

// Offers the link in a fixed order: quick code, invite, parked pairing, enrollment. The first to
// claim it ends the search, and false means no flow wanted it, which leaves the link to the
// caller.
bool BleLink::hand_dialed_link_to_waiter(std::string_view conn_id, std::string_view peer_key) {
  const DialedLink link{std::string(conn_id), std::string(peer_key), ble_raw_conn_for(conn_id)};
  if (deps_.receivers.quick_code->take_dialed_quick_code_link(link)) return true;
  // An invite can only run over a raw conn. Without one the invite is failed, but the search goes
  // on, so a pairing or enrollment waiting on the same key still gets its turn.
  if (link.raw) {
    if (auto invite = deps_.receivers.invite->take_invite_link(link)) {
      log::info(kLinkLog, "account invite link up; starting the invite pump",
                {{"invite", *invite}, {"conn", cut(conn_id, 16)}});
      return true;
    }
  } else if (auto invite = deps_.receivers.invite->fail_invite(peer_key, "its link came up with no raw transport")) {
    log::warn(kLinkLog, "account invite dropped: its link came up with no raw transport",
              {{"invite", *invite}, {"conn", cut(conn_id, 16)}});
  }
  // Checked separately because on_pairing_link_landed returns nothing. A cancelled record counts
  // too: the link is then claimed in order to be closed, and enrollment is not offered it.
  const bool pairing_waits = pending_pairings_.with([&](const auto& m) { return m.contains(peer_key); });
  if (pairing_waits) {
    on_pairing_link_landed(peer_key, conn_id);
    return true;
  }
  return deps_.receivers.enroll->take_dialed_enroll_link(link);
}

// Reaches the flows that keep their own waits. Parked pairings are not touched here;
// fail_timed_out_dial takes those out by pairing id.
void BleLink::fail_dial_waiters(std::string_view peer_key) {
  deps_.receivers.quick_code->fail_link_wait(
      peer_key, QvError{ErrorKind::Transport, "BLE dial failed before the handshake started"});
  deps_.receivers.enroll->drop_enroll_wait(peer_key);
  if (auto invite = deps_.receivers.invite->fail_invite(peer_key, "the dial to the target failed before a link came up"))
    log::warn(kLinkLog, "account invite dropped: the dial to the target failed before a link came up",
              {{"invite", *invite}});
}

// Fails only what this dial can no longer serve. A dial still pending keeps both the pairing and
// the invite waiting, and a central link of ours that is already up keeps the invite.
void BleLink::fail_timed_out_dial(std::string_view peer_key, const std::optional<std::string>& pairing_id,
                                  bool unwedged, const QvError& error) {
  const std::string device = resolve_ble_peer_id(peer_key);
  const bool dial_pending = ble_role_dial_address(device).first;
  const bool busy = dial_pending || with_role([&](const RoleState* rs) {
                      if (!rs) return false;
                      const LinkKind kind = rs->kind_of(device);
                      return kind == LinkKind::OurCentral || kind == LinkKind::OurAuthCentral;
                    });
  // Only the pairing this dial was made for; a newer one of the key stays.
  std::optional<PendingBlePairing> pending;
  if (!dial_pending && pairing_id) {
    pending = pending_pairings_.with([&](auto& m) -> std::optional<PendingBlePairing> {
      auto it = m.find(peer_key);
      // Guards against a late timeout: if the dial was made for pairing A and the key now holds
      // pairing B, the ids differ and B stays parked.
      if (it == m.end() || it->second.pairing_id != *pairing_id) return std::nullopt;
      PendingBlePairing p = std::move(it->second);
      m.erase(it);
      return p;
    });
  }
  // Evaluated outside the condition below, so it runs even when no pairing was taken.
  const bool bare_candidate = bare_dial(peer_key);
  // A pairing from a bare dial is first offered back to the rendezvous. If that is not done, the
  // rendezvous may claim the failure, and only then does the pairing service hear of it, provided
  // the stage is below 5, so a cancelled pairing is not reported as failed.
  if (pending && !(bare_candidate && deps_.receivers.quick_code->return_pending_to_rendezvous(*pending))) {
    if (!deps_.receivers.quick_code->rendezvous_dial_died(*pending, error) && pending->stage < kLandedStage)
      deps_.receivers.pairing->pending_pairing_failed(*pending, error);
  }
  if (unwedged) deps_.receivers.enroll->drop_enroll_wait(peer_key);
  if (!busy) {
    if (auto invite = deps_.receivers.invite->fail_invite(peer_key, "the dial to the target produced no link"))
      log::warn(kLinkLog, "account invite dropped: the dial to the target produced no link",
                {{"invite", *invite}, {"reason", "timeout"}});
  }
}

}  // namespace qv::ble
