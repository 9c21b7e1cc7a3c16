// Link admission: what the core does with every BLE link that comes up, and
// the connection handshake that reads an inbound link's first line.
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/line_family.h"
#include "core/transports/ble/link_stand_ins.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {

// Decides for a BLE link that has come up whether it is kept, and starts the work a kept link
// needs. ble_on_connected checks the token of a dialed candidate, settles the role table inside
// role_, then either has the link dropped or registers it and sends the opening lines. After that
// the directions part: a link we dialed goes through follow_up_central to a waiter, a reconnect or
// the dialed-link receiver, while an inbound one gets run_connection_handshake, which reads one
// line and picks the receiver by its family. Table changes gather in a TableOutput that is flushed
// once the role_ call has returned.
void ReleasingStandIn::release(std::string_view receiver, const LinkHandoff& link) {
  log::debug(kLinkLog, "no service takes this link's conversation here; releasing the link",
             {{"receiver", receiver}, {"conn", cut(link.conn_id, 16)}, {"peer", cut(link.peer_key, 16)}});
  if (auto l = link_.lock()) l->teardown_ble_control_wire(link.conn_id, true);
}

// Both lines are best effort: write results are dropped, and a line that fails to encode does not
// hold back the other. The receive MTU comes from conns_, so a conn with no entry there advertises
// 0.
void BleLink::send_opening_lines(std::string_view conn_id, std::string_view peer_key, bool inbound) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return;
  wires::MtuAdv adv;
  adv.rx_mtu = conns_.with([&](const auto& m) -> std::uint16_t {
    auto it = m.find(conn_id);
    return it == m.end() ? 0 : it->second.local_mtu;
  });
  adv.compat = kLinkCompat;
  // The nonce goes out on inbound links only; in follow_up_central it is the dialing side that
  // sends the reconnect challenge.
  if (inbound && deps_.auth) {
    if (auto nonce = deps_.auth->offer_link_nonce(conn_id)) adv.link_nonce = crypto::hex_lower(*nonce);
  }
  if (auto line = wires::encode_control_line(adv)) (void)write_line(*raw, *line);
  // A peer the conn is already attributed to gets the advert it can verify.
  if (auto line = wires::encode_control_line(seal_salt_advert_for(resolve_ble_peer_id(peer_key))))
    (void)write_line(*raw, *line);
}

// Falls back to the bare identity salt both when there is no seal port and when the port has no
// advert for this peer, so callers always get something to send.
wires::SealSalt BleLink::seal_salt_advert_for(std::string_view device_id) const {
  if (deps_.seal) {
    if (auto advert = deps_.seal->seal_salt_advert_for_peer(device_id)) return std::move(*advert);
  }
  wires::SealSalt bare;
  bare.payload.salt = deps_.identity.seal_salt_hex;
  return bare;
}

void BleLink::send_seal_salt_advert(std::string_view conn_id, std::string_view device_id) {
  send_control_on_conn(conn_id, seal_salt_advert_for(device_id));
}

// Gives the first reason that speaks against tearing the link down, or nothing when it is idle.
// The device is the one the conn is attributed to, with the key as fallback. Handshakes are looked
// up under both names because ble_on_connected files them under the raw peer key, which can differ
// from the device id.
std::optional<std::string> BleLink::link_busy_reason(std::string_view key, std::string_view conn_id) const {
  const std::string dev = peer_device_of_conn(conn_id).value_or(std::string(key));
  const std::string label = cut(dev, 16);
  if (trust().is_quick_share_peer(dev)) return fmt::format("{} is running a quick share session", label);
  if (peer_transfer_state(dev, 1) == 3) return fmt::format("{} has a transfer running on it", label);
  const bool handshaking = handshakes_.with([&](const auto& s) { return s.contains(dev) || s.contains(key); });
  if (handshaking) return fmt::format("{} has a handshake still in flight", label);
  if (trust().pairing_running_on(conn_id)) return fmt::format("{} has a pairing running on it", label);
  return std::nullopt;
}

// Frees at most one slot: the first stale row that is neither the arriving peer's own nor busy is
// torn down. False means that nothing was torn down and the caller's refusal stands.
bool BleLink::give_up_idle_served_central(std::string_view peer_key, std::int64_t grace_ms) {
  const std::string device = resolve_ble_peer_id(peer_key);
  // The rows are copied out, so the busy checks and the teardown below run after the role_ call
  // has ended.
  auto candidates = role_.with([&](const auto& rs) {
    return rs ? rs->stale_served_rows(now_ms(), grace_ms) : std::vector<std::pair<std::string, std::string>>{};
  });
  std::string last_busy;
  for (const auto& [key, conn] : candidates) {
    if (key == device) continue;
    if (auto busy = link_busy_reason(key, conn)) {
      last_busy = *busy;
      continue;
    }
    log::info(kLinkLog,
              "giving up an IDLE served central so an inbound one can be served — the adapter serves no more at once "
              "(d-0e0czn)",
              {{"conn", cut(conn, 16)}, {"peer", cut(key, 16)}});
    teardown_ble_control_wire(conn, true);
    return true;
  }
  // Warns only when a stale row was found but was busy, and names just the last such reason; with
  // no stale row the method returns false silently.
  if (!last_busy.empty())
    log::warn(kLinkLog, fmt::format("an inbound central was refused at the adapter's served ceiling, and the central "
                                    "holding the slot cannot be given up: {}",
                                    last_busy));
  return false;
}

// A link enters the connection tables and is sent lines only after the role step has accepted it,
// so a refused link gets no line from here. is_central means that this device dialed.
void BleLink::ble_on_connected(std::string_view conn_id, std::string_view peer_key, bool is_central,
                               std::uint16_t att_mtu) {
  const std::int64_t now = now_ms();
  const AdmissionLookups look = lookups();
  // A bare candidate must carry the token it was dialed for before any line.
  if (is_central) {
    // Carries the result out of bare_, so that logging and releasing happen outside that call. The
    // expected and got values mean something only when candidate is set.
    struct Check {
      bool candidate = false;
      bool same = false;
      std::uint64_t expected = 0;
      std::optional<std::uint64_t> got;
    };
    const std::uint64_t unix_now = deps_.context->clock().unix_ms();
    Check c = bare_.with([&](auto& t) {
      Check r;
      t.prune(unix_now);
      auto d = t.dialed.find(peer_key);
      // A peer key that was not dialed as a bare candidate is no failure; the link goes on as an
      // ordinary dialed one.
      if (d == t.dialed.end()) return r;
      r.candidate = true;
      r.expected = d->second.first;
      r.got = t.take_sighted_token(peer_key);
      // An empty optional never equals a value, so a peer whose token was not sighted fails just
      // like one that showed another token.
      r.same = r.got == r.expected;
      if (r.same) t.tokens[r.expected].arrived = std::string(peer_key);
      return r;
    });
    if (c.candidate && !c.same) {
      // The rendezvous token stands for the code on the other screen: it goes
      // to the trace level only.
      log::warn(kLinkLog, "bare candidate did not carry the token we dialed it for — releasing it before any line",
                {{"conn", cut(peer_key, 17)}, {"got", c.got ? "another token" : "none"}});
      log::trace(kLinkLog, "bare candidate tokens",
                 {{"expected", fmt::format("{:016x}", c.expected)},
                  {"got", c.got ? fmt::format("{:016x}", *c.got) : std::string("none")}});
      // Nothing has been registered or written yet, so forgetting the conn and reporting the dial
      // as failed is the whole clean-up.
      forget_ble_conn(conn_id);
      ble_on_dial_failed(peer_key);
      return;
    }
    if (c.candidate) log::debug(kLinkLog, "bare candidate served the token we dialed it for", {{"conn", cut(peer_key, 17)}});
  }
  // Raw-only links: a flow opened the link before any control wire.
  const bool raw_only = is_central && ble_raw_conn_for(conn_id) && role_state_of(resolve_ble_peer_id(peer_key)) == 255 &&
                        role_state_of(peer_key) == 255 && ble_control_running();

  // Tie-break context of an inbound link: our visible key and the peer's.
  std::optional<std::pair<std::string, std::string>> tie_break;
  // Can turn true only when our visible key sorts after the peer's as text: ours "b2" against
  // theirs "a1" enters the check below, ours "a1" against "b2" does not.
  bool inbound_over_ours = false;
  if (!is_central && deps_.identity.visible_key_hex) {
    if (auto theirs = look.visible_key_of(peer_key)) {
      tie_break.emplace(*deps_.identity.visible_key_hex, *theirs);
      if (tie_break->first > tie_break->second) {
        inbound_over_ours = role_.with([&](const auto& rs) {
          if (!rs) return false;
          const std::string key = rs->role_key_for_link(peer_key, tie_break, look);
          const auto* r = rs->row(key);
          const bool live = r && (r->state == BleLinkState::Up || r->state == BleLinkState::UpAuth ||
                                  r->state == BleLinkState::Unproven);
          // With no live row, or a live one without a label, there is no link of ours to protect
          // and the inbound one may win. Otherwise it wins only if our link carries neither a
          // quick share session nor a transfer.
          if (!live || !r->payload.label) return true;
          return !(trust().is_quick_share_peer(*r->payload.label) || transfer_running_on_link(*r->payload.label));
        });
      }
    }
  }

  // Role bookkeeping.
  struct Verdict {
    // The default verdict admits with an empty radio plan. Raw-only links keep it, as they skip
    // the table step.
    bool refused = false;
    std::string refusal;
    RadioPlan plan;
    LinkAdmission admission;
    RefusalReason reason = RefusalReason::OursKept;
  };
  sm::TableOutput out;
  Verdict v;
  if (!raw_only) {
    v = role_.with([&](auto& rs) -> Verdict {
      Verdict r;
      // Without role state the default verdict stands: the link is registered below with no row
      // and no radio steps. The second attempt further down treats the same case as a refusal.
      if (!rs) return r;
      if (is_central) {
        const std::string device = resolve_ble_peer_id(peer_key);
        rs->note_reconnected(conn_id, device, now, out);
        if (rs->holds_live_inbound(device)) {
          r.refused = true;
          r.refusal = "our dial landed while we hold the peer's inbound; a second link to this peer is redundant";
          return r;
        }
        sm::BleLinkPayload p;
        if (const auto* row = rs->row(device)) {
          // The new payload starts empty, so the dial number is carried over; otherwise the row
          // would lose track of the dial that brought this link up.
          p.dial_no = row->payload.dial_no;
          if (row->state == BleLinkState::Up || row->state == BleLinkState::UpAuth ||
              row->state == BleLinkState::Unproven)
            rs->remove_row(device, now, "reconnected", out);
        }
        p.inbound = false;
        p.conn_id = std::string(conn_id);
        p.device_id = device;
        p.label = std::string(conn_id);
        rs->set_row(device, BleLinkState::Up, p, now, "connected", out);
        r.plan = rs->plan_resume_scan(rs->any_dial_or_hold());
        // With a single role, a dialed link ends advertising: the wish is cleared together with
        // the row change, and the stop goes to the front of the plan, ahead of the scan steps.
        if (!rs->both_roles && rs->advertising_wanted) {
          rs->advertising_wanted = false;
          r.plan.insert(r.plan.begin(), RadioStep::StopAdvertising);
        }
        return r;
      }
      r.admission = rs->admit_or_refuse_link(peer_key, conn_id, tie_break, inbound_over_ours, look, now, out);
      if (!r.admission.admitted) {
        r.refused = true;
        r.reason = r.admission.reason;
        r.refusal = refusal_text(r.admission.reason, r.admission.count);
        return r;
      }
      r.plan = rs->plan_resume_scan(rs->any_dial_or_hold());
      return r;
    });
    out.flush();
    // A full radio may give up an idle link for this one: a stale served
    // central, or any idle link while this device shows a quick-share code
    // (the link may be the one coming for it).
    bool freed = false;
    if (v.refused && !is_central && v.reason == RefusalReason::MaxServed) {
      const std::int64_t grace = static_cast<std::int64_t>(core_timings().served_central_eviction_grace_ms());
      freed = give_up_idle_served_central(peer_key, grace);
    } else if (v.refused && !is_central && v.reason == RefusalReason::MaxLinks && advertised_rendezvous_token()) {
      freed = quick_rendezvous_link_slot(peer_key, "this device is showing", true);
    }
    if (freed) {
      {
        Verdict again = role_.with([&](auto& rs) -> Verdict {
          Verdict r;
          if (!rs) {
            r.refused = true;
            return r;
          }
          // The slot freed above changes the table, so admission is asked again from the start,
          // with a fresh time.
          r.admission = rs->admit_or_refuse_link(peer_key, conn_id, tie_break, inbound_over_ours, look, now_ms(), out);
          r.refused = !r.admission.admitted;
          if (!r.refused) r.plan = rs->plan_resume_scan(rs->any_dial_or_hold());
          return r;
        });
        out.flush();
        // If the second attempt is refused too, the first verdict stays, and its reason is the one
        // logged below.
        if (!again.refused) v = std::move(again);
      }
    }
  }

  if (v.refused) {
    log::warn(kLinkLog, "REFUSING a BLE link and asking the radio to drop it",
              {{"conn", cut(conn_id, 8)}, {"peer", cut(peer_key, 8)}, {"role", is_central ? "central" : "peripheral"},
               {"err", v.refusal}});
    if (is_central) {
      release_central_link(conn_id);
    } else {
      // The conn id of a refused inbound link can also be that of a live link we dialed. Such an
      // id is noted in refused_served_ before the radio is asked to release it.
      const bool ours_on_conn = with_role([&](const RoleState* rs) {
        if (!rs) return false;
        for (const auto& l : rs->collect_live_links())
          if (l.conn_id == conn_id && !l.inbound) return true;
        return false;
      });
      if (ours_on_conn) refused_served_.with([&](auto& s) { s.insert(std::string(conn_id)); });
      if (auto r = radio()) (void)r->release_peripheral(std::string(conn_id));
    }
    return;
  }

  // Admitted.
  if (v.admission.supersedes) {
    // The old link may be known under up to three names, and each distinct one is released once.
    // With conn id A, key A and label B, the calls are for A and then B.
    release_central_link(conn_id);
    if (v.admission.superseded_key && *v.admission.superseded_key != conn_id)
      release_central_link(*v.admission.superseded_key);
    if (v.admission.superseded_label && *v.admission.superseded_label != conn_id &&
        v.admission.superseded_label != v.admission.superseded_key)
      release_central_link(*v.admission.superseded_label);
    if (v.admission.superseded_label) clear_ble_conn_state(*v.admission.superseded_label);
  }
  // Has to come before register_conn: it clears leftovers under a reused conn id and would
  // otherwise hit the new link's state. A raw-only link is spared the purge because a flow is
  // already using it.
  if (!raw_only) {
    purge_ble_peer_state(conn_id);
  } else {
    // A fresh link under the id: a friend's dial on it is a first one.
    friend_dials_served_.with([&](auto& v) { std::erase(v, conn_id); });
  }
  // The radio steps wait until here, so a refused link changes neither scanning nor advertising.
  apply_plan(radio(), v.plan, visibility());

  // Registered ahead of the opening lines, which read this conn's MTU back from conns_.
  register_conn(conn_id, att_mtu);
  if (!raw_only) send_opening_lines(conn_id, peer_key, !is_central);

  if (is_central) {
    follow_up_central(conn_id, peer_key);
    return;
  }
  const std::string device = resolve_ble_peer_id(peer_key);
  if (reconnect_peers_.with([&](const auto& m) { return m.contains(device); })) note_reconnect_link_back(device);
  // Inserted before the task is spawned, so link_busy_reason counts the link as busy without a
  // gap. The InFlight guard in the task takes the key out again.
  handshakes_.with([&](auto& s) { s.insert(std::string(peer_key)); });
  spawn(run_connection_handshake(weak_from_this(), ble_raw_conn_for(conn_id), std::string(peer_key)));
  // A transfer waiting for the peer takes the peer's own link, which the
  // peer proves: its dial crossed ours and won the tie-break, or ours
  // failed and the peer's redial came instead.
  (void)wake_connect_waiter(conn_id, peer_key, device);
}

// Returns false when nobody waits for the device. The waiter is held by shared pointer, so it
// stays valid here even if its reconnect ends and removes the map entry meanwhile.
bool BleLink::wake_connect_waiter(std::string_view conn_id, std::string_view peer_key, const std::string& device) {
  auto waiter = waiters_.with([&](auto& m) -> std::shared_ptr<ConnectWaiter> {
    auto it = m.find(device);
    return it == m.end() ? nullptr : it->second;
  });
  if (!waiter) return false;
  note_ble_conn_peer(peer_key, device);
  note_ble_handle(device, conn_id);
  // The conn id must be stored before the state is published, since ble_transfer_reconnect reads
  // it as soon as it wakes.
  waiter->conn.with([&](auto& c) { c = std::string(conn_id); });
  waiter->state.publish(kWaiterFired);
  return true;
}

// Offers a dialed link to its possible takers in a fixed order, and the first that accepts ends
// the search. What nobody claims goes to the dialed-link receiver on the last line.
void BleLink::follow_up_central(std::string_view conn_id, std::string_view peer_key) {
  if (hand_dialed_link_to_waiter(conn_id, peer_key)) return;
  const std::string device = resolve_ble_peer_id(peer_key);
  // A transfer's redial of a paired peer is proven like any redial before
  // its waiter wakes: the waiter's link is then one whose challenge is under
  // way, not one left unproven for good.
  const bool waiting = waiters_.with([&](const auto& m) { return m.contains(device); });
  auto dialed_for = reconnect_dialed_peer_of(peer_key);
  if (waiting && !(dialed_for && trust().peer_tier(*dialed_for) == wires::PeerTier::Paired)) {
    (void)wake_connect_waiter(conn_id, peer_key, device);
    return;
  }
  // Auto-reconnect.
  if (dialed_for) {
    const auto tier = trust().peer_tier(*dialed_for);
    const bool transfer = peer_transfer_state(*dialed_for, 2) == 3;
    // A peer with no tier counts as neither sibling nor friend.
    const bool sibling_or_friend = tier && *tier != wires::PeerTier::Paired;
    // The receiver is called only when both conditions before it hold. If it declines, the next
    // branch still runs, because a running transfer alone is enough to enter it.
    if (sibling_or_friend && transfer && deps_.receivers.dialed->take_dialed_link(conn_id, peer_key, ble_raw_conn_for(conn_id))) {
      log::debug(kLinkLog, "reconnect link handed to the cert-link arm: a sibling or friend proves itself with the "
                           "cert KEX, never AR-1",
                 {{"conn", cut(conn_id, 16)}, {"peer", cut(*dialed_for, 16)}});
      return;
    }
    if (tier == wires::PeerTier::Paired || transfer) {
      note_ble_conn_peer(peer_key, *dialed_for);
      note_ble_handle(*dialed_for, conn_id);
      // The dial note is used up by this link, so a later link from the same key is not taken for
      // this reconnect.
      reconnect_dialed_.with([&](auto& m) { m.erase(std::string(peer_key)); });
      note_reconnect_link_back(*dialed_for);
      run_reconnect_burst(conn_id, *dialed_for);
      // The peer proves itself (and we ourselves) before the link is served
      // as the peer's: the link's listener reads the answer.
      if (deps_.auth && tier == wires::PeerTier::Paired) deps_.auth->send_reconnect_challenge(conn_id, *dialed_for);
      (void)wake_connect_waiter(conn_id, peer_key, *dialed_for);
      return;
    }
  }
  (void)deps_.receivers.dialed->take_dialed_link(conn_id, peer_key, ble_raw_conn_for(conn_id));
}

// Holds the link only weakly while it waits for the first line, so a silent peer does not keep the
// BleLink alive. The arguments are taken by value because the task outlives the call that spawned
// it.
boost::asio::awaitable<void> BleLink::run_connection_handshake(std::weak_ptr<BleLink> weak,
                                                              std::shared_ptr<ports::BleRawConnection> raw,
                                                              std::string peer_key) {
  // However the handshake ends, its peer key leaves the in-flight set.
  struct InFlight {
    std::weak_ptr<BleLink> weak;
    std::string key;
    ~InFlight() {
      if (auto l = weak.lock()) l->handshakes_.with([&](auto& s) { s.erase(key); });
    }
  } in_flight{weak, peer_key};
  // The guard is already in place here, so a missing raw connection clears the in-flight key as
  // well.
  if (!raw) co_return;
  const std::string conn_id = raw->conn_id();
  auto first = co_await raw->recv_line();
  // A link that ends before its first line reaches no receiver.
  if (!first) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  const auto& deps_ = self->deps_;
  // The handoff takes over the line, so classification reads it from there; after the switch moves
  // it on, it must not be used again.
  LinkHandoff handoff{conn_id, peer_key, std::move(*first), raw};
  const LineFamily family = classify_ble_line(handoff.first_line);
  log::debug(kLinkLog, "first line of an inbound link",
             {{"conn", cut(conn_id, 16)}, {"family", line_family_name(family)}});
  // The guard fires once the chosen receiver call returns, so the in-flight mark covers the first
  // line and the handing over, not the conversation that follows.
  switch (family) {
    case LineFamily::Pairing: deps_.receivers.pairing->take_pairing_link(std::move(handoff)); break;
    case LineFamily::QuickCode: deps_.receivers.quick_code->take_quick_code_link(std::move(handoff)); break;
    case LineFamily::Enroll: deps_.receivers.enroll->take_enroll_link(std::move(handoff)); break;
    case LineFamily::Control: deps_.receivers.dispatcher->take_control_link(std::move(handoff)); break;
  }
}

}  // namespace qv::ble
