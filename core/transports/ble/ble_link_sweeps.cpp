// The BLE sweep: every pass reclaims stale dials and held scan slots, ends
// unauthenticated links past their time to live and rows whose conn the radio
// no longer holds, marks proven links stale after a freeze, and pings silent
// links, ending those whose peer stays silent.
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

// The loop holds only a weak reference while it sleeps, so a waiting sweep does not keep the link
// alive. The clock is kept as a plain pointer across those sleeps and has to outlive the
// coroutine. The period is read once, so a later change to the timings does not alter the pace.
boost::asio::awaitable<void> BleLink::run_ble_sweeps(std::weak_ptr<BleLink> weak, StopFlag stop) {
  const WaitClock* clock = nullptr;
  std::uint64_t period = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = &self->deps_.context->clock();
    period = self->timings().sweep_period_ms;
  }
  std::uint64_t prev_pass = clock->mono_ms();
  std::uint64_t last_thaw = prev_pass;
  for (;;) {
    // The deadline counts from the end of the previous pass, so passes never overlap and a slow
    // one pushes the next back.
    co_await clock->sleep_until(clock->mono_ms() + period);
    if (stop->load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->sweep_pass(prev_pass, last_thaw);
  }
}

// Returns true only when the table really moved the link's proof to stale, and only then logs.
bool BleLink::mark_exchange_stranded(std::string_view peer_key) {
  const std::string device = resolve_ble_peer_id(peer_key);
  bool moved = false;
  sm::TableOutput out;
  role_.with([&](auto& rs) {
    if (rs) moved = rs->mark_link_proof_stale(device, "exchange-stranded", now_ms(), out);
  });
  // What the table produced under the role lock is flushed after that lock is released.
  out.flush();
  if (moved)
    log::debug(kLinkLog, "this BLE link went silent under an exchange — the next send re-dials it",
               {{"peer", cut(device, 16)}, {"cause", "exchange-stranded"}});
  return moved;
}

// Both references belong to the loop in run_ble_sweeps and carry the freeze bookkeeping from one
// pass to the next.
void BleLink::sweep_pass(std::uint64_t& prev_pass, std::uint64_t& last_thaw) {
  const auto& t = timings();
  const std::int64_t now = now_ms();
  struct Collected {
    bool installed = false;
    std::vector<std::string> stale_dials;
    std::vector<std::pair<std::string, std::string>> zombies;
    std::vector<std::string> held;
  };
  // Keys are copied out under the role lock and acted on afterwards, because the clean-up goes
  // back into the role state and would change the rows being walked.
  Collected c = role_.with([&](const auto& rs) {
    Collected out;
    if (!rs) return out;
    out.installed = true;
    for (const auto& [k, r] : rs->table.rows().rows()) {
      const bool live =
          r.state == BleLinkState::Up || r.state == BleLinkState::UpAuth || r.state == BleLinkState::Unproven;
      // The signed cast keeps the cutoff from wrapping early on: with now at 1000 and an age limit
      // of 30000 it is -29000, so a row entered at 500 is not stale.
      if (r.state == BleLinkState::Dialing && r.entered <= now - static_cast<std::int64_t>(t.stale_dial_age_ms))
        out.stale_dials.push_back(k);
      if (live && r.payload.conn_id && r.entered <= now - static_cast<std::int64_t>(t.link_ttl_ms))
        out.zombies.emplace_back(k, *r.payload.conn_id);
      // Tested whatever the row's state, so one row can land in this list and another.
      if (r.payload.hold && r.payload.hold_set <= now - static_cast<std::int64_t>(t.dial_hold_release_ms))
        out.held.push_back(k);
    }
    return out;
  });
  if (c.installed) {
    for (const auto& key : c.stale_dials) {
      log::warn(kLinkLog,
                "stale BLE dial swept (no connect result); reclaiming the per-peer slot, holding the scan until the "
                "adapter reports",
                {{"peer", cut(key, 16)}, {"max_age_ms", t.stale_dial_age_ms}});
      end_link_disposition(key);
    }
    for (const auto& key : c.held) {
      log::warn(kLinkLog, "BLE adapter never reported a terminal for an abandoned dial; force-releasing its scan hold",
                {{"peer", cut(key, 16)}, {"hold_s", t.dial_hold_release_ms / 1000}});
      change_roles_and_replan([&](RoleState& rs, sm::TableOutput& out) -> RadioPlan {
        if (!rs.release_dial_hold(key, now_ms(), out)) return {};
        return rs.link_end_plan();
      });
    }
    for (const auto& [key, conn] : c.zombies) {
      // A link past its time to live survives if it is authenticated, if its conn is already tied
      // to a peer, or if its peer is in a quick share.
      if (ble_conn_is_authenticated(conn)) continue;
      const bool paired = ble_conn_peers_.with([&](const auto& m) { return m.contains(conn); });
      if (paired || trust().is_quick_share_peer(resolve_ble_peer_id(key))) continue;
      log::warn(kLinkLog, "unauthenticated peer:null BLE link swept past TTL; reclaiming the zombie slot",
                {{"peer", cut(key, 16)}, {"ttl_ms", t.link_ttl_ms}});
      forget_ble_conn(conn);
      ble_on_disconnected(conn);
    }
    // Listed before the radio is asked: a link that comes up in between is then missing from this
    // list, not mistaken for one the radio lost.
    auto live = with_role([](const RoleState* rs) { return rs ? rs->collect_live_links() : std::vector<LiveLink>{}; });
    std::optional<std::vector<std::string>> held_conns;
    if (auto radio = this->radio()) held_conns = radio->probe_idle_links();
    // No value skips the check, whereas an empty list means the radio holds nothing and every
    // listed row is reclaimed.
    if (held_conns) {
      for (const auto& l : live) {
        if (std::find(held_conns->begin(), held_conns->end(), l.conn_id) != held_conns->end()) continue;
        log::warn(kLinkLog, "the radio no longer holds this link's conn; reclaiming the row its missing Drop left behind",
                  {{"peer", cut(l.key, 16)}, {"conn", cut(l.conn_id, 16)}});
        forget_ble_conn(l.conn_id);
        ble_on_disconnected(l.conn_id);
      }
    }
  }

  // Thaw: a gap between passes means the process was frozen.
  const std::uint64_t mono = deps_.context->clock().mono_ms();
  // An ordinary gap is about one sweep period, so the threshold must be larger than that or every
  // pass would count as a thaw.
  const bool thawed = mono - prev_pass > t.thaw_gap_ms;
  if (thawed) last_thaw = mono;
  prev_pass = mono;
  // After a thaw at 100000 with a quiet time of 20000, passes before 120000 may ping but not end a
  // link. The same grace applies after the loop starts, since last_thaw begins there.
  const bool quiet = mono >= last_thaw && mono - last_thaw >= t.thaw_quiet_ms;

  sm::TableOutput out;
  std::size_t marked = 0;
  struct Pass {
    bool installed = false;
    std::vector<LiveLink> live;
  };
  Pass pass = role_.with([&](auto& rs) {
    Pass p;
    if (!rs) return p;
    p.installed = true;
    if (thawed) marked = rs->mark_links_thawed("process-thawed", now_ms(), out);
    // Collected again, since the clean-up above may have ended some links.
    p.live = rs->collect_live_links();
    return p;
  });
  out.flush();
  if (!pass.installed) return;
  if (thawed)
    log::info(kLinkLog, "this process was frozen — every proven BLE link needs a fresh dial before a send rides it",
              {{"links", marked}});
  for (const auto& l : pass.live) {
    const bool has_radio = radio() != nullptr;
    std::optional<std::uint64_t> last = ble_lock_.with([&](const auto&) -> std::optional<std::uint64_t> {
      if (!has_radio) return std::nullopt;
      return conns_.with([&](const auto& m) -> std::optional<std::uint64_t> {
        auto it = m.find(l.conn_id);
        if (it == m.end()) return std::nullopt;
        return it->second.last_inbound_ms;
      });
    });
    if (!last) continue;
    // The inbound stamp can be newer than mono, which was read earlier in the pass; the silence is
    // then zero instead of a huge wrapped number.
    const std::uint64_t silent_ms = mono >= *last ? mono - *last : 0;
    const std::uint64_t silent_s = silent_ms / 1000;
    // Both sides are cut to whole seconds: with a limit of 15000, a silence of 14999 counts as 14
    // and is left alone, while 15000 gets a ping.
    if (silent_s < t.ping_after_ms / 1000) continue;
    // Silence measured across a freeze says nothing about the peer, so until the quiet time has
    // passed even a long-silent link is only pinged.
    if (silent_s < t.end_after_ms / 1000 || !quiet) {
      send_control_on_conn(l.conn_id, wires::LinkPing{});
      continue;
    }
    log::warn(kLinkLog, "the peer answered no link-ping — ending a link the OS still reports",
              {{"peer", cut(l.key, 8)}, {"conn", cut(l.conn_id, 16)},
               {"role", l.inbound ? "peripheral" : "central"}, {"silent_ms", silent_ms}});
    // A served link is released through the radio and a dialed one is forgotten here. The release
    // result is ignored, so the row is cleared even if the radio refuses.
    if (l.inbound) {
      if (auto radio = this->radio()) (void)radio->release_peripheral(l.conn_id);
    } else {
      forget_ble_conn(l.conn_id);
    }
    clear_ble_conn_state(l.conn_id);
    ble_on_disconnected(l.conn_id);
  }
}

}  // namespace qv::ble
