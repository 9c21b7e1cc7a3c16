#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_control_dispatcher.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/link_stand_ins.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::ble {

std::optional<VisibilityMode> visibility_mode_from_text(std::string_view text) {
  if (text == "everyone") return VisibilityMode::Everyone;
  if (text == "contacts-only") return VisibilityMode::ContactsOnly;
  if (text == "off") return VisibilityMode::Off;
  return std::nullopt;
}

std::shared_ptr<BleLink> BleLink::create(BleLinkDeps deps) {
  if (!deps.trust) deps.trust = std::make_shared<UnknownPeers>();
  auto stand_in = std::make_shared<ReleasingStandIn>();
  std::shared_ptr<BleControlDispatcher> dispatcher;
  if (!deps.receivers.dispatcher) deps.receivers.dispatcher = dispatcher = std::make_shared<BleControlDispatcher>();
  if (!deps.receivers.pairing) deps.receivers.pairing = stand_in;
  if (!deps.receivers.quick_code) deps.receivers.quick_code = stand_in;
  if (!deps.receivers.enroll) deps.receivers.enroll = stand_in;
  if (!deps.receivers.invite) deps.receivers.invite = stand_in;
  if (!deps.receivers.dialed) deps.receivers.dialed = stand_in;
  auto link = std::make_shared<BleLink>(Private{}, std::move(deps));
  stand_in->bind(link);
  if (dispatcher) dispatcher->bind(link);
  return link;
}

BleLink::BleLink(Private, BleLinkDeps deps) : deps_(std::move(deps)) {}

BleLink::~BleLink() = default;

void BleLink::spawn(boost::asio::awaitable<void> task) { deps_.runtime->spawn_tracked(*deps_.tasks, std::move(task)); }

void BleLink::set_ble_radio(std::shared_ptr<ports::BleRadio> radio) { deps_.context->set_ble_radio(std::move(radio)); }

std::shared_ptr<ports::BleRadio> BleLink::radio() const { return deps_.context->radio(); }

VisibilityMode BleLink::visibility() const {
  return visibility_.with([](VisibilityMode m) { return m; });
}

// --- control plane ---

Status BleLink::start_ble_control(std::string_view mode_text) {
  auto mode = visibility_mode_from_text(mode_text);
  if (!mode) return fail(ErrorKind::InvalidArgument, fmt::format("unknown ble visibility mode: {}", mode_text));
  auto radio = this->radio();
  if (!radio) return fail(ErrorKind::InvalidArgument, "ble radio not registered (set_ble_radio first)");
  const ports::RadioCaps caps = radio->capabilities();
  set_ble_caps(caps, radio->phase());
  advertising_up_.with([](auto& v) { v = 2; });
  scanning_up_.with([](auto& v) { v = 2; });
  advertiser_restart_budget_.store(3);
  const auto beacon = current_advert_beacon();
  RoleState fresh;
  if (auto limit = radio->link_limit()) fresh.link_limit = static_cast<std::uint32_t>(std::min<std::size_t>(*limit, UINT32_MAX));
  if (auto ceiling = radio->served_centrals_ceiling())
    fresh.served_ceiling = static_cast<std::uint32_t>(std::min<std::size_t>(*ceiling, kMaxConcurrentLinks));
  fresh.can_advertise = ble_can_advertise();
  fresh.caps_flag3 = caps.flags[2];
  fresh.both_roles = caps.flags[3];
  fresh.scanning_wanted = true;
  fresh.full_plan = true;
  RadioPlan plan{RadioStep::StartScan};
  if (fresh.can_advertise) {
    plan.push_back(RadioStep::StartAdvertising);
    fresh.advertising_wanted = true;
  }
  for (RadioStep step : plan)
    if (Status s = apply_radio_step(*radio, step, *mode, beacon); !s) return s;
  role_.with([&](auto& rs) { rs = std::move(fresh); });
  visibility_.with([&](auto& m) { m = *mode; });
  // A new sweep replaces the old one; dropping the old guard stops it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  JoinHandle handle = deps_.runtime->spawn(run_ble_sweeps(weak_from_this(), stop));
  deps_.tasks->add(handle);
  auto guard = std::make_shared<TaskGuard>(stop, handle);
  sweep_.with([&](auto& g) { g = std::move(guard); });
  return {};
}

Status BleLink::stop_ble_control() {
  sweep_.with([](auto& g) { g.reset(); });
  advertising_up_.with([](auto& v) { v = 2; });
  scanning_up_.with([](auto& v) { v = 2; });
  advertiser_restart_budget_.store(3);
  auto radio = this->radio();
  if (!radio) return {};
  if (Status s = radio->stop_scan(); !s) return s;
  return radio->stop_advertising();
}

bool BleLink::ble_control_running() const {
  return role_.with([](const auto& rs) { return rs.has_value(); });
}

void BleLink::set_ble_caps(const ports::RadioCaps& caps, ports::RadioAvail phase) {
  caps_.with([&](auto& c) { c = caps; });
  sm::radio_avail_table().apply(sm::Radio::Ble, phase, true, now_ms(), sm::kCauseBleCaps);
}

bool BleLink::ble_can_advertise() const {
  return caps_.with([](const auto& c) { return c && c->can_advertise(); });
}

std::uint8_t BleLink::is_ble_advertising_up() const {
  return advertising_up_.with([](auto v) { return v; });
}
std::uint8_t BleLink::ble_scanning_up() const {
  return scanning_up_.with([](auto v) { return v; });
}
void BleLink::ble_advertising(bool up) {
  if (up) {
    advertising_up_.with([&](auto& v) { v = 1; });
    advertiser_restart_budget_.store(3);
    log::debug(kLinkLog, "the platform reports advertising is on the air");
    return;
  }
  // A refusal restarts our own advertiser a bounded number of times; a
  // success in between gives the budget back.
  const VisibilityMode mode = visibility();
  auto radio = this->radio();
  if (mode != VisibilityMode::Off && radio) {
    std::uint32_t budget = advertiser_restart_budget_.load();
    while (budget > 0 && !advertiser_restart_budget_.compare_exchange_weak(budget, budget - 1)) {
    }
    if (budget > 0) {
      const auto beacon = current_advert_beacon();
      (void)radio->stop_advertising();
      (void)apply_radio_step(*radio, RadioStep::StartAdvertising, mode, beacon);
      log::warn(kLinkLog,
                "the platform refused to advertise — restarting our own advertiser and waiting for its next answer");
      return;
    }
  }
  advertising_up_.with([&](auto& v) { v = 0; });
  log::warn(kLinkLog, "the platform GAVE UP advertising: nothing this device shows can be seen");
}
void BleLink::ble_scan(ports::ScanReport state) {
  scanning_up_.with([&](auto& v) { v = state == ports::ScanReport::Running ? 1 : 0; });
}

std::vector<std::uint8_t> BleLink::current_advert_beacon() const {
  if (auto rendezvous = advertised_rendezvous_token())
    return wires::encode_advert_beacon(wires::BeaconForm::Rendezvous, false, *rendezvous);
  const auto& token_hex = deps_.identity.visible_key_hex;
  if (!token_hex) return {};
  auto token = crypto::hex_decode_array<8>(*token_hex);
  if (!token) return {};
  wires::BleToken t;
  std::copy(token->begin(), token->end(), t.begin());
  return wires::encode_advert_beacon(wires::BeaconForm::Identity, !nearby_visible_.load(), t);
}

void BleLink::set_nearby_visible(bool visible) {
  if (nearby_visible_.exchange(visible) != visible) rehand_ble_beacon();
}

void BleLink::rehand_ble_beacon() {
  if (advertised_rendezvous_token()) return;
  auto radio = this->radio();
  if (!radio) return;
  const VisibilityMode mode = visibility();
  const auto beacon = current_advert_beacon();
  const bool wanted = with_role([](const RoleState* rs) { return rs && rs->advertising_wanted; });
  if (!wanted) return;
  if (Status s = apply_radio_step(*radio, RadioStep::StartAdvertising, mode, beacon); !s) {
    log::warn(kLinkLog, "the radio refused the re-handed beacon — the previous one stays advertised",
              {{"err", format_qv_error(s.error())}});
  }
}

bool BleLink::restart_scan_for_rescan() {
  auto radio = this->radio();
  const bool wanted = with_role([](const RoleState* rs) { return rs && rs->scanning_wanted && !rs->any_dial_or_hold(); });
  if (!radio || !wanted) return false;
  (void)radio->stop_scan();
  (void)radio->start_scan();
  return true;
}

void BleLink::set_app_background(bool background) {
  const std::int64_t now = now_ms();
  background_since_.with([&](auto& since) {
    if (!background) since.reset();
    else if (!since) since = now;
  });
}

Status BleLink::apply_radio_step(ports::BleRadio& radio, RadioStep step, VisibilityMode mode,
                                 const std::vector<std::uint8_t>& beacon) {
  switch (step) {
    case RadioStep::StopScan: return radio.stop_scan();
    case RadioStep::StartScan: return radio.start_scan();
    case RadioStep::StopAdvertising: return radio.stop_advertising();
    case RadioStep::StartAdvertising:
      if (mode == VisibilityMode::Off) return {};
      return radio.start_advertising(beacon);
  }
  return {};
}

void BleLink::apply_plan(const std::shared_ptr<ports::BleRadio>& radio, const RadioPlan& plan, VisibilityMode mode) {
  if (!radio || plan.empty()) return;
  const auto beacon = current_advert_beacon();
  for (RadioStep step : plan) (void)apply_radio_step(*radio, step, mode, beacon);
}

// --- lookups ---

AdmissionLookups BleLink::lookups() const {
  AdmissionLookups l;
  l.resolve_peer_id = [this](std::string_view key) { return resolve_ble_peer_id(key); };
  l.visible_key_of = [this](std::string_view key) -> std::optional<std::string> {
    if (!deps_.discovery) return std::nullopt;
    return deps_.discovery->visible_key_of(key);
  };
  return l;
}

std::shared_ptr<ports::BleRawConnection> BleLink::ble_raw_conn_for(std::string_view conn_id) const {
  return raw_conns_.with([&](const auto& m) -> std::shared_ptr<ports::BleRawConnection> {
    auto it = m.find(conn_id);
    return it == m.end() ? nullptr : it->second;
  });
}

bool BleLink::has_live_ble_conn(std::string_view conn_id) const {
  if (conns_.with([&](const auto& m) { return m.contains(conn_id); })) return true;
  return raw_conns_.with([&](const auto& m) { return m.contains(conn_id); });
}

bool BleLink::ble_conn_is_authenticated(std::string_view conn_id) const {
  return authenticated_.with([&](const auto& v) {
    return std::any_of(v.begin(), v.end(), [&](const auto& e) { return e.conn_id == conn_id; });
  });
}

bool BleLink::authenticated_conn_matches(std::string_view conn_id, std::string_view device_id) const {
  return authenticated_.with([&](const auto& v) {
    return std::any_of(v.begin(), v.end(),
                       [&](const auto& e) { return e.conn_id == conn_id && e.device_id == device_id; });
  });
}

std::optional<std::string> BleLink::friend_account_of_conn(std::string_view conn_id) const {
  return authenticated_.with([&](const auto& v) -> std::optional<std::string> {
    for (const auto& e : v)
      if (e.conn_id == conn_id) return e.friend_account;
    return std::nullopt;
  });
}

void BleLink::mark_conn_authenticated(std::string_view conn_id, std::string_view device_id,
                                      std::optional<std::string> friend_account) {
  const bool updated = authenticated_.with([&](auto& v) {
    for (auto& e : v) {
      if (e.conn_id != conn_id) continue;
      e.device_id = std::string(device_id);
      e.friend_account = friend_account;
      return true;
    }
    return false;
  });
  if (!updated) {
    // Which conns are live is read before the list's lock is taken.
    std::vector<AuthenticatedConn> entries = authenticated_.with([](const auto& v) { return v; });
    if (entries.size() >= kMaxAuthenticatedConns) {
      std::erase_if(entries, [&](const auto& e) { return !has_live_ble_conn(e.conn_id); });
    }
    const bool recorded = authenticated_.with([&](auto& v) {
      if (entries.size() < v.size()) v = std::move(entries);
      if (v.size() >= kMaxAuthenticatedConns) return false;
      v.push_back({std::string(conn_id), std::string(device_id), std::move(friend_account)});
      return true;
    });
    if (!recorded) return;
  }
  // The link's role row says so too: a proven link.
  const std::string resolved = resolve_ble_peer_id(conn_id);
  change_roles_and_replan([&](RoleState& rs, sm::TableOutput& out) -> RadioPlan {
    (void)rs.note_authenticated(conn_id, resolved, now_ms(), out);
    return {};
  });
}

bool BleLink::take_friend_dial_turn(std::string_view conn_id) {
  auto entries = friend_dials_served_.with([](const auto& v) { return v; });
  if (std::ranges::find(entries, conn_id) != entries.end()) return false;
  // Which conns are live is read before the queue's lock is taken.
  std::vector<std::string> dead;
  if (entries.size() >= kMaxFriendDialsServed)
    std::ranges::copy_if(entries, std::back_inserter(dead), [&](const std::string& c) { return !has_live_ble_conn(c); });
  return friend_dials_served_.with([&](auto& v) {
    if (std::ranges::find(v, conn_id) != v.end()) return false;
    std::erase_if(v, [&](const std::string& c) { return std::ranges::find(dead, c) != dead.end(); });
    if (v.size() >= kMaxFriendDialsServed) return false;
    v.emplace_back(conn_id);
    return true;
  });
}

std::optional<wires::SealSaltAdv> BleLink::link_seal_salt_advert(std::string_view conn_id) const {
  auto peek = ble_conn_accessor(conn_id);
  if (!peek) return std::nullopt;
  wires::SealSaltAdv adv;
  adv.salt = crypto::hex_lower(peek->salt);
  if (peek->auth) {
    adv.mac = crypto::hex_lower(peek->auth->mac);
    adv.fresh = peek->auth->fresh;
  }
  return adv;
}

std::optional<SealSaltPeek> BleLink::ble_conn_accessor(std::string_view conn_id) const {
  return conns_.with([&](const auto& m) -> std::optional<SealSaltPeek> {
    auto it = m.find(conn_id);
    if (it == m.end()) return std::nullopt;
    return it->second.seal_salt;
  });
}

std::optional<std::string> BleLink::lookup_ble_handle(std::string_view device_id) const {
  return ble_handles_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(device_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
}

std::optional<std::string> BleLink::pairing_handle_of(std::string_view handle) const {
  return ble_handles_.with([&](const auto& m) {
    std::optional<std::string> found;
    m.for_each([&](std::string_view k, const std::string& v) {
      if (v == handle) found = std::string(k);
    });
    return found;
  });
}

std::optional<std::string> BleLink::peer_device_of_conn(std::string_view conn_id) const {
  if (auto d = pairing_handle_of(conn_id)) return d;
  return ble_conn_peers_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(conn_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
}

void BleLink::note_ble_handle(std::string_view device_id, std::string_view handle) {
  ble_handles_.with([&](auto& m) { m.insert(std::string(device_id), std::string(handle)); });
}

void BleLink::note_ble_conn_peer(std::string_view conn_id, std::string_view device_id) {
  if (conn_id == device_id) return;
  ble_conn_peers_.with([&](auto& m) { m.insert(std::string(conn_id), std::string(device_id)); });
}

std::string BleLink::resolve_ble_peer_id(std::string_view key) const {
  auto mapped = ble_conn_peers_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
  if (mapped) return *mapped;
  if (auto dialed = reconnect_dialed_peer_of(key)) return *dialed;
  return std::string(key);
}

std::uint8_t BleLink::role_state_of(std::string_view key) const {
  return role_.with([&](const auto& rs) -> std::uint8_t { return rs ? rs->state_of(key) : 255; });
}

bool BleLink::role_holds_live_inbound(std::string_view key) const {
  return role_.with([&](const auto& rs) { return rs && rs->holds_live_inbound(key); });
}

std::pair<bool, std::uint64_t> BleLink::ble_role_dial_address(std::string_view key) const {
  return role_.with([&](const auto& rs) -> std::pair<bool, std::uint64_t> {
    if (!rs) return {false, 0};
    const auto* r = rs->row(key);
    if (!r || r->state != BleLinkState::Dialing) return {false, r ? r->payload.dial_no : 0};
    return {true, r->payload.dial_no};
  });
}

std::optional<std::uint32_t> BleLink::conn_peer_compat(std::string_view conn_id) const {
  return ble_lock_.with([&](const auto&) {
    return conns_.with([&](const auto& m) -> std::optional<std::uint32_t> {
      auto it = m.find(conn_id);
      if (it == m.end() || it->second.compat_tag != CompatTag::WithCompat) return std::nullopt;
      return it->second.compat;
    });
  });
}

std::uint8_t BleLink::peer_transfer_state(std::string_view device_id, std::uint8_t fallback) const {
  if (device_id.empty()) return fallback;
  return deps_.trust->transfer_state(device_id, fallback);
}

std::size_t BleLink::conn_count() const {
  return conns_.with([](const auto& m) { return m.size(); });
}

std::optional<std::size_t> BleLink::conn_budget(std::string_view conn_id) const {
  return conns_.with([&](const auto& m) -> std::optional<std::size_t> {
    auto it = m.find(conn_id);
    if (it == m.end()) return std::nullopt;
    return it->second.budget->get();
  });
}

void BleLink::ble_frame_dropped(std::string_view conn_id, ports::FrameDropKind kind) {
  ports::report_frame_dropped(std::weak_ptr<ports::FrameDropTarget>(shared_from_this()), conn_id, kind);
}

bool BleLink::has_conn_and_raw_link(std::string_view conn_id) {
  if (!radio()) return false;
  const bool conn = ble_lock_.with([&](const auto&) { return conns_.with([&](const auto& m) { return m.contains(conn_id); }); });
  return conn && ble_raw_conn_for(conn_id) != nullptr;
}

bool BleLink::shrink_frame_budget_to_floor(std::string_view conn_id) {
  return conns_.with([&](auto& m) {
    auto it = m.find(conn_id);
    if (it == m.end()) return false;
    it->second.budget->set(wires::kBleMinFrameBudget);
    return true;
  });
}

}  // namespace qv::ble
