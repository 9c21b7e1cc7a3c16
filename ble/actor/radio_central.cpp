// Central links: a dial opened only to a peer heard this session, through
// service discovery, an optional tag read and the TX subscription before the
// core hears of it; acknowledged writes with a drain when the core lets go
// of a link mid-write; transient connect errors retried a bounded number of
// times; re-binding when the peer changes its GATT database.
#include <algorithm>

#include <fmt/format.h>

#include "ble/actor/folded_beacon.h"
#include "ble/actor/radio_delegate.h"
#include "ble/actor/radio_log.h"
#include "core/obs/log.h"

namespace qv::ble::actor {

namespace {

std::string describe(const std::optional<gatt::GattError>& e) { return e ? e->description : "no error"; }

bool transient(const std::optional<gatt::GattError>& e) {
  if (!e) return true;
  if (!e->platform_domain) return false;
  return e->code == 0 || e->code == 6 || e->code == 7 || e->code == 10;
}

std::uint16_t att_mtu_of(std::size_t max_length) {
  const std::size_t capped = std::min<std::size_t>(max_length, 65535);
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(capped + 3, 23, 517));
}

}  // namespace

CentralLink* RadioDelegate::find_link(std::string_view peer) {
  auto it = std::find_if(links_.begin(), links_.end(), [&](const CentralLink& l) { return l.peer == peer; });
  return it == links_.end() ? nullptr : &*it;
}

std::optional<CentralLink> RadioDelegate::take_link(std::string_view peer) {
  auto it = std::find_if(links_.begin(), links_.end(), [&](const CentralLink& l) { return l.peer == peer; });
  if (it == links_.end()) return std::nullopt;
  CentralLink l = std::move(*it);
  links_.erase(it);
  return l;
}

std::optional<DrainEntry> RadioDelegate::take_drain(std::string_view peer) {
  auto it = std::find_if(drains_.begin(), drains_.end(), [&](const DrainEntry& d) { return d.peer == peer; });
  if (it == drains_.end()) return std::nullopt;
  DrainEntry d = std::move(*it);
  drains_.erase(it);
  return d;
}

void RadioDelegate::connect_command(const std::string& peer, std::uint64_t gen) {
  ensure_central();
  last_dial_generation_ = gen;
  CentralPlan plan;
  if (find_link(peer)) {
    plan.push_back({CentralEffect::DialFailed, peer});
  } else if (!central_unavailable_) {
    plan.push_back({CentralEffect::Connect, peer});
  } else if (!state_known_) {
    deferred_dial_ = peer;  // the first state report connects or fails it
  } else {
    plan.push_back({CentralEffect::DialFailed, peer});
  }
  run_plan(plan);
}

void RadioDelegate::effect_connect(const std::string& peer) {
  if (!central_created_) {
    print(fmt::format("connect({}): no {} manager", peer, platform_->name()));
    run_plan(settle_scan());
    report([&](auto& r) { r.ble_on_dial_failed(peer); });
    return;
  }
  if (!sightings_.contains(peer)) {
    print(fmt::format("connect({}): no sighting this session — refusing dial (target is gone)", peer));
    run_plan(settle_scan());
    report([&](auto& r) { r.ble_on_dial_failed(peer); });
    return;
  }
  print(fmt::format("connect({}): dialing", peer));
  CentralLink link;
  link.peer = peer;
  link.generation = last_dial_generation_;
  if (auto drain = take_drain(peer)) {
    central_cancel_after_write(*drain, "redial");
    link.state = CentralLinkState::Redialing;  // connects once the old connection is gone
    links_.push_back(std::move(link));
    return;
  }
  link.state = CentralLinkState::Dialing;
  links_.push_back(std::move(link));
  platform_->connect(peer);
}

void RadioDelegate::connected(const std::string& peer) {
  CentralLink* link = find_link(peer);
  if (!link) return;
  link->state = CentralLinkState::Discovering;
  print(fmt::format("connect({}): connected — discovering control service", peer));
  platform_->discover_services(peer, {gatt::kControlService});
}

void RadioDelegate::connect_failed(const std::string& peer, const std::optional<gatt::GattError>& error) {
  const std::string reason = fmt::format("didFailToConnect: {}", describe(error));
  if (transient(error)) {
    retry_transient_connect(peer, reason, false);
  } else {
    central_connect_failed(peer, reason);
  }
}

void RadioDelegate::retry_transient_connect(const std::string& peer, std::string_view reason, bool connected) {
  CentralLink* existing = find_link(peer);
  if (!central_created_ || !existing || existing->attempts >= timings_.transient_connect_attempts) {
    central_connect_failed(peer, reason);
    return;
  }
  CentralLink link = *take_link(peer);
  print(fmt::format("connect({}): {} — transient, retrying (attempt {} of {})", peer, reason, link.attempts + 1,
                    timings_.transient_connect_attempts));
  link.attempts += 1;
  link.rx_known = false;
  link.pending_writes = 0;
  if (!connected) {
    link.state = CentralLinkState::Dialing;
    links_.push_back(std::move(link));
    platform_->connect(peer);
    return;
  }
  link.state = CentralLinkState::Redialing;  // the disconnect event dials again
  links_.push_back(std::move(link));
  platform_->cancel_connection(peer);
}

void RadioDelegate::central_connect_failed(const std::string& peer, std::string_view reason) {
  if (!take_link(peer)) return;
  print(fmt::format("connect({}): {} — treating as connect failure", peer, reason));
  log::debug(kRadioTarget, "central dial failed", {{"peer", peer}, {"reason", reason}});
  platform_->cancel_connection(peer);
  run_plan(settle_scan());
  report([&](auto& r) { r.ble_on_dial_failed(peer); });
}

void RadioDelegate::restart_rebind(CentralLink& link) {
  link.state = CentralLinkState::Rebinding;
  platform_->discover_services(link.peer, {gatt::kControlService});
  log::debug(kRadioTarget, "re-bind restarted: the database changed while a request was in flight");
}

void RadioDelegate::services_discovered(const std::string& peer, const std::optional<gatt::GattError>& error) {
  CentralLink* link = find_link(peer);
  if (!link || !(link->state == CentralLinkState::Discovering || link->rebinding())) return;
  if (link->state == CentralLinkState::RebindingAgain) {
    restart_rebind(*link);
    return;
  }
  std::optional<std::string> reason;
  if (error) {
    reason = fmt::format("service discovery failed: {}", error->description);
  } else {
    const auto services = platform_->services(peer);
    if (std::find(services.begin(), services.end(), gatt::kControlService) == services.end())
      reason = "control service not present on peer";
  }
  if (reason) {
    if (link->rebinding()) {
      central_link_disconnected(peer, *reason);
    } else {
      central_connect_failed(peer, *reason);
    }
    return;
  }
  platform_->discover_characteristics(peer, gatt::kControlService,
                                      {gatt::kRxCharacteristic, gatt::kTxCharacteristic, gatt::kTagCharacteristic});
}

void RadioDelegate::subscribe_tx(CentralLink& link) {
  link.state = CentralLinkState::Subscribing;
  platform_->set_notify(link.peer, gatt::kControlService, gatt::kTxCharacteristic, true);
}

void RadioDelegate::characteristics_discovered(const std::string& peer, const gatt::Uuid& service,
                                               const std::optional<gatt::GattError>& error) {
  if (service != gatt::kControlService) return;
  CentralLink* link = find_link(peer);
  if (!link || !(link->state == CentralLinkState::Discovering || link->rebinding())) return;
  if (link->state == CentralLinkState::RebindingAgain) {
    restart_rebind(*link);
    return;
  }
  if (error) {
    const std::string reason = fmt::format("characteristic discovery failed: {}", error->description);
    if (link->rebinding()) {
      central_link_disconnected(peer, reason);
    } else {
      central_connect_failed(peer, reason);
    }
    return;
  }
  const auto chars = platform_->characteristics(peer, service);
  auto has = [&](const gatt::Uuid& u) { return std::find(chars.begin(), chars.end(), u) != chars.end(); };
  const bool rx = has(gatt::kRxCharacteristic), tx = has(gatt::kTxCharacteristic), tag = has(gatt::kTagCharacteristic);
  if (link->rebinding()) {
    if (!rx || !tx) {
      central_link_disconnected(peer, "control characteristics gone after the re-bind");
      return;
    }
    link->rx_known = true;
    platform_->set_notify(peer, service, gatt::kTxCharacteristic, true);
    return;
  }
  if (!tx) {
    retry_transient_connect(peer, "no TX notify characteristic", true);
    return;
  }
  print(fmt::format("connect({}): control chars resolved — rx={} tx=true tag={}", peer, rx, tag));
  link->rx_known = rx;
  if (tag) {
    link->state = CentralLinkState::ReadingTag;
    platform_->read_value(peer, service, gatt::kTagCharacteristic);
    return;
  }
  subscribe_tx(*link);
}

void RadioDelegate::value_updated(const std::string& peer, const gatt::Uuid& characteristic, const gatt::Bytes& value,
                                  const std::optional<gatt::GattError>& error) {
  CentralLink* link = find_link(peer);
  if (!link) return;
  if (characteristic == gatt::kTagCharacteristic) {
    if (link->state != CentralLinkState::ReadingTag) return;
    if (!error) {
      gatt::AdvertData as_advert;
      as_advert.service_data.emplace_back(gatt::kControlService, value);
      as_advert.connectable = true;
      if (auto beacon = sighting_beacon(as_advert); beacon && !beacon->empty()) {
        report([&](auto& r) { r.ble_sighting(peer, crypto::ByteView(*beacon), 0); });
      }
    }
    log::debug(kRadioTarget, "central tag read", {{"peer", cut_id(peer)}, {"error", describe(error)}});
    const auto chars = platform_->characteristics(peer, gatt::kControlService);
    if (std::find(chars.begin(), chars.end(), gatt::kTxCharacteristic) == chars.end()) {
      central_connect_failed(peer, "TX characteristic gone after the tag read");
      return;
    }
    subscribe_tx(*link);
    return;
  }
  if (characteristic != gatt::kTxCharacteristic) return;
  if (error) {
    print(fmt::format("rx error ({}): {}", peer, error->description));
    log::warn(kRadioTarget, "central rx error", {{"peer", cut_id(peer)}, {"error", error->description}});
    return;
  }
  print(fmt::format("rx frame {} bytes (central {})", value.size(), peer));
  log::debug(kRadioTarget, "central rx frame", {{"peer", cut_id(peer)}, {"bytes", value.size()}});
  report([&](auto& r) { r.ble_router_inbound(peer, crypto::ByteView(value)); });
}

void RadioDelegate::notify_state(const std::string& peer, const gatt::Uuid& characteristic, bool notifying,
                                 const std::optional<gatt::GattError>& error) {
  if (characteristic != gatt::kTxCharacteristic) return;
  CentralLink* link = find_link(peer);
  if (!link || !(link->state == CentralLinkState::Subscribing || link->rebinding())) return;
  log::debug(kRadioTarget, "central notify state",
             {{"peer", cut_id(peer)}, {"error", describe(error)}, {"notifying", notifying}});
  if (link->state == CentralLinkState::RebindingAgain) {
    restart_rebind(*link);
    return;
  }
  if (!error && notifying) {
    if (link->rebinding()) {
      central_link_rebound(peer);
      return;
    }
    const std::uint16_t mtu = att_mtu_of(platform_->max_write_length(peer));
    link->state = CentralLinkState::Ready;
    run_plan(settle_scan());
    print(fmt::format("connect({}): TX subscribed + wire ready (att_mtu≈{}) — reporting ble_on_connected "
                      "(is_central=true)",
                      peer, mtu));
    report([&](auto& r) { r.ble_on_connected(peer, peer, true, mtu); });
    return;
  }
  const std::string reason = fmt::format("TX subscribe failed: {}", describe(error));
  if (link->rebinding()) {
    central_link_disconnected(peer, reason);
  } else {
    central_connect_failed(peer, reason);
  }
}

void RadioDelegate::write_frame(CentralLink& link, gatt::Bytes frame) {
  if (link.pending_writes < UINT32_MAX) ++link.pending_writes;
  print(fmt::format("tx frame {} bytes (central {})", frame.size(), link.peer));
  log::debug(kRadioTarget, "central write issued", {{"peer", cut_id(link.peer)}, {"bytes", frame.size()}});
  platform_->write(link.peer, gatt::kControlService, gatt::kRxCharacteristic, std::move(frame));
}

bool RadioDelegate::central_send(const std::string& conn, gatt::Bytes& frame) {
  CentralLink* link = find_link(conn);
  if (!link) return false;
  if (link->rebinding()) {
    link->queued.push_back(std::move(frame));
    return true;
  }
  if (!link->rx_known) return false;
  write_frame(*link, std::move(frame));
  return true;
}

void RadioDelegate::write_done(const std::string& peer, const gatt::Uuid&, const std::optional<gatt::GattError>& error) {
  if (error) {
    log::warn(kRadioTarget, "central write failed", {{"peer", cut_id(peer)}, {"error", error->description}});
  } else {
    log::debug(kRadioTarget, "central write acked", {{"peer", cut_id(peer)}});
  }
  if (CentralLink* link = find_link(peer)) {
    if (link->pending_writes > 0) --link->pending_writes;
    return;
  }
  auto it = std::find_if(drains_.begin(), drains_.end(), [&](const DrainEntry& d) { return d.peer == peer; });
  if (it == drains_.end()) return;
  const std::uint32_t before = it->pending_writes;
  if (it->pending_writes > 0) --it->pending_writes;
  if (before <= 1) {
    DrainEntry d = std::move(*it);
    drains_.erase(it);
    central_cancel_after_write(d, "acked");
  }
}

void RadioDelegate::central_cancel_after_write(const DrainEntry& entry, std::string_view reason) {
  platform_->cancel_connection(entry.peer);
  log::debug(kRadioTarget, "central link cancelled after its pending write settled",
             {{"peer", cut_id(entry.peer)}, {"reason", reason}});
}

void RadioDelegate::services_modified(const std::string& peer, const std::vector<gatt::Uuid>& invalidated) {
  const bool control_invalidated =
      std::find(invalidated.begin(), invalidated.end(), gatt::kControlService) != invalidated.end();
  log::warn(kRadioTarget, "peer GATT services modified mid-link",
            {{"peer", cut_id(peer)}, {"invalidated", invalidated.size()}, {"control", control_invalidated}});
  CentralLink* link = find_link(peer);
  if (!link || !(link->state == CentralLinkState::Ready || link->rebinding())) return;
  const auto services = platform_->services(peer);
  const bool still_listed = std::find(services.begin(), services.end(), gatt::kControlService) != services.end();
  if (!control_invalidated && still_listed) return;
  const bool from_ready = link->state == CentralLinkState::Ready;
  link->state = from_ready ? CentralLinkState::Rebinding : CentralLinkState::RebindingAgain;
  log::debug(kRadioTarget, "central link re-binding after the peer changed its GATT database", {{"peer", cut_id(peer)}});
  if (from_ready) platform_->discover_services(peer, {gatt::kControlService});
}

void RadioDelegate::central_link_rebound(const std::string& peer) {
  CentralLink* link = find_link(peer);
  if (!link) return;
  link->state = CentralLinkState::Ready;
  auto frames = std::exchange(link->queued, {});
  const std::size_t n = frames.size();
  if (link->rx_known) {
    for (auto& f : frames) write_frame(*link, std::move(f));
  }
  log::debug(kRadioTarget, "central link re-bound", {{"peer", cut_id(peer)}, {"frames", n}});
}

void RadioDelegate::central_link_disconnected(const std::string& peer, std::string_view reason) {
  if (!take_link(peer)) return;
  platform_->cancel_connection(peer);
  run_plan(settle_scan());
  log::debug(kRadioTarget, "central link disconnected",
             {{"peer", cut_id(peer)}, {"reason", reason}, {"kind", "rebind-failed"}});
  report([&](auto& r) { r.ble_on_disconnected(peer); });
}

void RadioDelegate::disconnected(const std::string& peer, const std::optional<gatt::GattError>& error) {
  take_drain(peer);
  auto link = take_link(peer);
  if (!link) return;
  if (link->state == CentralLinkState::Redialing && central_created_) {
    print(fmt::format("connect({}): previous attempt torn down — re-dialing", peer));
    link->state = CentralLinkState::Dialing;
    links_.push_back(std::move(*link));
    platform_->connect(peer);
    return;
  }
  run_plan(settle_scan());
  print(fmt::format("central link {} dropped ({}) — resuming discovery", peer, describe(error)));
  log::debug(kRadioTarget, "central link disconnected", {{"peer", cut_id(peer)}, {"reason", describe(error)}});
  if (link->was_up()) {
    report([&](auto& r) { r.ble_on_disconnected(peer); });
  } else {
    report([&](auto& r) { r.ble_on_dial_failed(peer); });
  }
}

bool RadioDelegate::central_disconnect(const std::string& peer) {
  auto link = take_link(peer);
  if (!link) return false;
  std::string_view role = "central";
  if (link->pending_writes > 0) {
    const std::uint64_t gen = link->generation;
    const std::uint32_t pending = link->pending_writes;
    drains_.push_back(DrainEntry{peer, std::move(*link), gen, pending});
    role = "central-draining";
  } else {
    print(fmt::format("disconnect({}): tearing down central link", peer));
    platform_->cancel_connection(peer);
  }
  log::debug(kRadioTarget, "ble disconnect resolved to a role slot", {{"peer", cut_id(peer)}, {"role", role}});
  return true;
}

void RadioDelegate::disconnect_timed_out(const std::string& peer, std::uint64_t gen) {
  auto it = std::find_if(drains_.begin(), drains_.end(),
                         [&](const DrainEntry& d) { return d.peer == peer && d.generation <= gen; });
  if (it == drains_.end()) return;
  DrainEntry d = std::move(*it);
  drains_.erase(it);
  central_cancel_after_write(d, "timeout");
}

void RadioDelegate::dial_timed_out(const std::string& peer, std::uint64_t gen) {
  CentralLink* link = find_link(peer);
  if (!link || link->generation != gen || link->was_up()) return;
  central_connect_failed(peer, "dial did not complete in time");
}

void RadioDelegate::release_central(const std::string& peer) {
  auto link = take_link(peer);
  if (!link) {
    if (deferred_dial_ == peer) {
      deferred_dial_.reset();
      report([&](auto& r) { r.ble_on_dial_failed(peer); });
    }
    return;
  }
  platform_->cancel_connection(peer);
  run_plan(settle_scan());
  if (!link->was_up()) report([&](auto& r) { r.ble_on_dial_failed(peer); });
  log::debug(kRadioTarget, "ble release_central withdrew our central link; the served slot is untouched",
             {{"peer", cut_id(peer)}});
}

void RadioDelegate::probe_central_links() {
  std::vector<std::string> gone;
  for (const auto& l : links_) {
    if (l.was_up() && !platform_->is_connected(l.peer)) gone.push_back(l.peer);
  }
  for (const auto& peer : gone) {
    take_link(peer);
    run_plan(settle_scan());
    log::debug(kRadioTarget,
               "ble central link ended by the idle probe — the platform no longer reports the peripheral connected "
               "and no disconnect callback ever arrived",
               {{"peer", cut_id(peer)}});
    report([&](auto& r) { r.ble_on_disconnected(peer); });
  }
}

void RadioDelegate::central_power_loss() {
  drains_.clear();
  auto links = std::exchange(links_, {});
  sightings_.clear();
  recency_.clear();
  for (const auto& l : links) {
    if (!l.was_up()) {
      report([&](auto& r) { r.ble_on_dial_failed(l.peer); });
      continue;
    }
    log::debug(kRadioTarget, "central link disconnected", {{"peer", cut_id(l.peer)}, {"kind", "radio-off"}});
    report([&](auto& r) { r.ble_on_disconnected(l.peer); });
  }
}

}  // namespace qv::ble::actor
