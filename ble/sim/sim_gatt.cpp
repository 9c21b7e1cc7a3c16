/*
 * Plays one GATT station on a simulated medium, with the central and the peripheral role in the
 * same object. An operation finds the peer's station by address and changes the state of both ends
 * directly, under the medium's single lock. Results travel back as events queued on each station's
 * own inbox, which bind creates; before that, events are dropped. A link is a pair of entries,
 * connected_to_ at the central and attached_ at the peripheral, to which a subscription adds one
 * in subscribers_. The knobs make connects and adverts fail or hold back notifications and write
 * answers, while the medium's own tables make traffic vanish.
 */
#include "ble/sim/sim_gatt.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "ble/sim/sim_inbox.h"
#include "ble/sim/sim_internal.h"
#include "core/obs/fatal.h"

namespace qv::ble::sim {

namespace {

constexpr int kPeerDisconnected = 7;

gatt::GattError error(int code, std::string text) { return gatt::GattError{true, code, std::move(text)}; }

// A service UUID no peer looks for: what a station publishes when its
// control service is knocked out.
constexpr gatt::Uuid kOtherService{{0x00, 0x00, 0x18, 0x0f, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f,
                                    0x9b, 0x34, 0xfb}};

}  // namespace

// The caller's pointer is what keeps the station alive, as the medium stores only a weak one. The
// medium must itself be held by a shared pointer, or shared_from_this throws.
std::shared_ptr<SimGattPlatform> add_gatt_station(SimMedium& medium, std::string address, SimGattKnobs knobs) {
  auto st = std::make_shared<SimGattPlatform>(medium.shared_from_this(), address, std::move(knobs));
  std::lock_guard lock(medium.state().mu);
  auto [it, fresh] = medium.state().stations.try_emplace(address, st);
  if (!fresh) {
    // The slot of a destroyed station may be used again; a second live station under one address
    // is fatal.
    if (!it->second.expired()) fatal("sim medium: address already on the medium: " + address);
    it->second = st;
  }
  return st;
}

// An unknown address is ignored. A station destroyed earlier still has its slot erased, with no
// peers to tell.
void remove_gatt_station(SimMedium& medium, std::string_view address, bool tell_peers) {
  std::shared_ptr<SimGattPlatform> st;
  {
    std::lock_guard lock(medium.state().mu);
    auto it = medium.state().stations.find(address);
    if (it == medium.state().stations.end()) return;
    st = it->second.lock();
    medium.state().stations.erase(it);
  }
  // Called after the lock is released, because leave takes the same lock.
  if (st) st->leave(tell_peers);
}

SimGattPlatform::SimGattPlatform(std::shared_ptr<SimMedium> medium, std::string address, SimGattKnobs knobs)
    : medium_(std::move(medium)), address_(std::move(address)), knobs_(std::move(knobs)) {}

SimGattPlatform::~SimGattPlatform() = default;

// The events are held weakly, so whoever owns them may go away while the station lives on.
void SimGattPlatform::bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) {
  events_ = std::move(events);
  inbox_ = std::make_shared<SimInbox>(std::move(queue), medium_->clock(), medium_->config().latency_ms);
}

// Callers hold the medium's lock here, so the inbox may only queue fn and not run it in place: the
// event queued by create_peripheral takes that same lock. Whether the receiver still exists is
// checked when the event runs, not when it is queued.
void SimGattPlatform::post_event(EventFn fn) {
  if (!inbox_) return;
  inbox_->push([self = shared_from_this(), fn = std::move(fn)] {
    if (auto e = self->events_.lock()) fn(*e);
  });
}

// The caller must hold the medium's lock. A null result covers an address that is unknown, a
// station that was destroyed and one that has left.
std::shared_ptr<SimGattPlatform> SimGattPlatform::station(std::string_view address) {
  auto& st = medium_->state().stations;
  auto it = st.find(address);
  if (it == st.end()) return nullptr;
  auto s = it->second.lock();
  return s && s->on_medium_ ? s : nullptr;
}

// Takes the lock itself, unlike station, so it must not be called with it held. True means the
// station was found; an event for one not yet bound is still dropped.
bool SimGattPlatform::post_to(std::string_view address, EventFn fn) {
  std::shared_ptr<SimGattPlatform> s;
  {
    std::lock_guard lock(medium_->state().mu);
    s = station(address);
  }
  if (!s) return false;
  s->post_event(std::move(fn));
  return true;
}

// The caller must hold the medium's lock. The pair's own value comes before the medium's default.
std::uint16_t SimGattPlatform::link_mtu(std::string_view peer) {
  auto& s = medium_->state();
  auto it = s.mtu.find(unordered_key(address_, peer));
  return it == s.mtu.end() ? medium_->config().default_mtu : it->second;
}

// --- knobs -----------------------------------------------------------------

void SimGattPlatform::fail_next_connects(std::vector<std::optional<gatt::GattError>> errors) {
  std::lock_guard lock(medium_->state().mu);
  // Replaces whatever is left of an earlier list. Each connect takes one entry, and an empty
  // optional fails it too, only without an error: a list of two fails the next two connects.
  connect_errors_.assign(errors.begin(), errors.end());
}

void SimGattPlatform::refuse_advertising(std::size_t count) {
  std::lock_guard lock(medium_->state().mu);
  advert_refusals_ = count;
}

// While held, notify queues up to capacity values and refuses the rest. With a capacity of 2 the
// third notify returns false; the release then sends the two and posts a single ready_to_update.
void SimGattPlatform::hold_transmit(bool held, std::size_t capacity) {
  std::lock_guard lock(medium_->state().mu);
  tx_held_ = held;
  tx_capacity_ = capacity;
  if (held) return;
  // The queue is emptied in the same step, in the order it was filled. A central that has left
  // meanwhile is skipped, and planned losses are not applied to values that were held.
  for (auto& [central, value] : std::exchange(tx_queue_, {})) {
    if (auto c = station(central)) {
      c->post_event([from = address_, v = std::move(value)](gatt::GattEvents& e) {
        e.value_updated(from, gatt::kTxCharacteristic, v, std::nullopt);
      });
    }
  }
  // Posted only if a notify was refused during the hold, and after the queued values have been
  // handed on.
  if (std::exchange(tx_refused_, false)) post_event([](gatt::GattEvents& e) { e.ready_to_update(); });
}

void SimGattPlatform::hold_write_answers(bool held) {
  std::lock_guard lock(medium_->state().mu);
  answers_held_ = held;
  if (held) return;
  // Held answers go out in the order respond produced them.
  for (auto& [central, fn] : std::exchange(held_answers_, {})) {
    if (auto c = station(central)) c->post_event(std::move(fn));
  }
}

// Losing the central's power ends the links this station dialled; losing the peripheral's ends
// those dialled to it. The new states are stored first, since later scans and connects read them
// from the knobs.
void SimGattPlatform::set_power(gatt::ManagerState central, gatt::ManagerState peripheral) {
  std::lock_guard lock(medium_->state().mu);
  knobs_.central_state = central;
  knobs_.peripheral_state = peripheral;
  if (central != gatt::ManagerState::PoweredOn) {
    scanning_ = false;
    for (const auto& p : std::exchange(connected_to_, {})) {
      if (auto ps = station(p)) {
        // Another station's fields can be changed from here because one lock, the medium's, guards
        // them all.
        ps->attached_.erase(address_);
        if (ps->subscribers_.erase(address_) > 0) {
          // The peripheral hears of a lost central only if that central had subscribed.
          ps->post_event([me = address_](gatt::GattEvents& e) { e.unsubscribed(me, gatt::kTxCharacteristic); });
        }
      }
    }
  }
  if (peripheral != gatt::ManagerState::PoweredOn) {
    advert_.reset();
    // The service does not come back with the power; the program has to add it again.
    service_.reset();
    for (const auto& c : std::exchange(attached_, {})) {
      if (auto cs = station(c)) {
        cs->connected_to_.erase(address_);
        cs->post_event([me = address_](gatt::GattEvents& e) {
          e.disconnected(me, error(kPeerDisconnected, "the peer's radio went off"));
        });
      }
    }
    subscribers_.clear();
    // A respond that comes after this finds no entry and does nothing.
    unanswered_.clear();
  }
  // Only a manager the program has created reports a state; the other's is kept for when it is
  // created.
  if (central_created_) post_event([central](gatt::GattEvents& e) { e.central_state(central); });
  if (peripheral_created_) post_event([peripheral](gatt::GattEvents& e) { e.peripheral_state(peripheral); });
}

// Tells the attached centrals that the control service changed, without touching the service
// itself. What they discover afterwards is whatever is published then.
void SimGattPlatform::change_services() {
  std::lock_guard lock(medium_->state().mu);
  for (const auto& c : attached_) {
    if (auto cs = station(c)) {
      cs->post_event([me = address_](gatt::GattEvents& e) { e.services_modified(me, {gatt::kControlService}); });
    }
  }
}

void SimGattPlatform::leave(bool tell_peers) {
  std::lock_guard lock(medium_->state().mu);
  // From here station no longer finds this one, so connects to it go unanswered.
  on_medium_ = false;
  advert_.reset();
  scanning_ = false;
  for (const auto& p : std::exchange(connected_to_, {})) {
    auto it = medium_->state().stations.find(p);
    auto ps = it == medium_->state().stations.end() ? nullptr : it->second.lock();
    if (!ps) continue;
    ps->attached_.erase(address_);
    // The erase comes first in the condition because it has to happen even when the peers are not
    // told.
    if (ps->subscribers_.erase(address_) > 0 && tell_peers) {
      ps->post_event([me = address_](gatt::GattEvents& e) { e.unsubscribed(me, gatt::kTxCharacteristic); });
    }
  }
  for (const auto& c : std::exchange(attached_, {})) {
    auto it = medium_->state().stations.find(c);
    auto cs = it == medium_->state().stations.end() ? nullptr : it->second.lock();
    if (!cs) continue;
    cs->connected_to_.erase(address_);
    // Without the event the link is gone from the peer's list, and is_connected says so, but its
    // program is not notified.
    if (tell_peers) {
      cs->post_event([me = address_](gatt::GattEvents& e) {
        e.disconnected(me, error(kPeerDisconnected, "supervision timeout"));
      });
    }
  }
  subscribers_.clear();
}

// --- central manager -------------------------------------------------------

void SimGattPlatform::create_central() {
  std::lock_guard lock(medium_->state().mu);
  central_created_ = true;
  // The state is copied as the event is queued; a later set_power queues another event and leaves
  // this one as it is.
  post_event([s = knobs_.central_state](gatt::GattEvents& e) { e.central_state(s); });
}

// Does nothing while the central is not powered on or after the station has left. The flag passed
// in is not used.
void SimGattPlatform::scan(bool) {
  const std::uint64_t every = medium_->config().sighting_interval_ms;
  bool start_repeats = false;
  {
    std::lock_guard lock(medium_->state().mu);
    if (knobs_.central_state != gatt::ManagerState::PoweredOn || !on_medium_) return;
    scanning_ = true;
    // Claimed under the lock so that two starts cannot both begin a loop. The loop alone clears
    // repeating_, when it wakes to find the scan off. With a period of 1000 ms, a stop and a start
    // 100 ms apart go unnoticed by the loop, and it carries on.
    start_repeats = every > 0 && inbox_ && !repeating_;
    if (start_repeats) repeating_ = true;
  }
  // Gives the first hearing without waiting a period. It takes the lock itself, so the block above
  // has to end first.
  hear_adverts();
  if (!start_repeats) return;
  // Adverts repeat while both sides go on. One repeat loop a station, which
  // a scan started again joins: a program that stops and starts its scan
  // without pause costs one loop, not one for each start.
  auto repeat = [](std::shared_ptr<SimGattPlatform> self, std::uint64_t period) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await self->medium_->clock().sleep_until(self->medium_->clock().mono_ms() + period);
      {
        // Held for this check only: the lock must not be kept across the co_await, nor into
        // hear_adverts, which takes it again.
        std::lock_guard lock(self->medium_->state().mu);
        if (!self->scanning_) {
          self->repeating_ = false;
          co_return;
        }
      }
      self->hear_adverts();
    }
  };
  // The loop owns a pointer to the station and keeps it alive until the scan stops.
  boost::asio::co_spawn(inbox_->strand(), repeat(shared_from_this(), every), boost::asio::detached);
}

// Adverts already queued are still reported after this, since no check is made when the event
// runs.
void SimGattPlatform::stop_scan() {
  std::lock_guard lock(medium_->state().mu);
  scanning_ = false;
}

void SimGattPlatform::hear_adverts() {
  std::lock_guard lock(medium_->state().mu);
  if (!scanning_) return;
  const int rssi = medium_->config().rssi;
  for (const auto& [addr, weak] : medium_->state().stations) {
    auto s = weak.lock();
    // Skips destroyed stations, this one itself, those that have left and those with no advert.
    if (!s || s.get() == this || !s->on_medium_ || !s->advert_) continue;
    post_event([from = addr, a = *s->advert_, rssi](gatt::GattEvents& e) { e.discovered(from, a, rssi); });
  }
}

void SimGattPlatform::announce_advert() {
  std::lock_guard lock(medium_->state().mu);
  // The advert may have been stopped between start_advertising releasing the lock and this
  // function taking it.
  if (!advert_) return;
  const int rssi = medium_->config().rssi;
  for (const auto& [addr, weak] : medium_->state().stations) {
    auto s = weak.lock();
    if (!s || s.get() == this || !s->on_medium_ || !s->scanning_) continue;
    s->post_event([from = address_, a = *advert_, rssi](gatt::GattEvents& e) { e.discovered(from, a, rssi); });
  }
}

void SimGattPlatform::connect(const std::string& peer) {
  std::lock_guard lock(medium_->state().mu);
  // A planned failure is used up before the peer is looked at, so it counts even for an address
  // that is not on the medium.
  if (!connect_errors_.empty()) {
    auto err = connect_errors_.front();
    connect_errors_.pop_front();
    post_event([peer, err](gatt::GattEvents& e) { e.connect_failed(peer, err); });
    return;
  }
  auto p = station(peer);
  // A peer gone or powered off never answers: the radio's watchdog fails the dial.
  if (!p || !p->peripheral_created_ || p->knobs_.peripheral_state != gatt::ManagerState::PoweredOn) return;
  // Both ends are recorded under one lock, so neither sees half a link. The peripheral gets no
  // event: it learns of the central by a subscription or a write.
  connected_to_.insert(peer);
  p->attached_.insert(address_);
  post_event([peer](gatt::GattEvents& e) { e.connected(peer); });
}

void SimGattPlatform::cancel_connection(const std::string& peer) {
  std::lock_guard lock(medium_->state().mu);
  // With no link there is no event either, so cancelling a connect that was not answered stays
  // silent.
  if (connected_to_.erase(peer) == 0) return;
  found_services_.erase(peer);
  found_chars_.erase(peer);
  if (auto p = station(peer)) {
    p->attached_.erase(address_);
    if (p->subscribers_.erase(address_) > 0) {
      p->post_event([me = address_](gatt::GattEvents& e) { e.unsubscribed(me, gatt::kTxCharacteristic); });
    }
  }
  // No error is passed, which tells a disconnect the program asked for from one caused by the
  // peer.
  post_event([peer](gatt::GattEvents& e) { e.disconnected(peer, std::nullopt); });
}

bool SimGattPlatform::is_connected(const std::string& peer) {
  std::lock_guard lock(medium_->state().mu);
  return connected_to_.contains(peer);
}

void SimGattPlatform::discover_services(const std::string& peer, const std::vector<gatt::Uuid>& wanted) {
  std::lock_guard lock(medium_->state().mu);
  auto p = station(peer);
  if (!p || !connected_to_.contains(peer)) {
    post_event([peer](gatt::GattEvents& e) { e.services_discovered(peer, error(kPeerDisconnected, "not connected")); });
    return;
  }
  std::vector<gatt::Uuid> found;
  // An empty list of wanted services matches whatever is published. Finding nothing is still a
  // success, with an empty result.
  if (p->service_ && (wanted.empty() || std::find(wanted.begin(), wanted.end(), p->service_->uuid) != wanted.end())) {
    found.push_back(p->service_->uuid);
  }
  // Stored before the event is queued, as the event carries no list and its receiver has to ask
  // services for it.
  found_services_[peer] = std::move(found);
  post_event([peer](gatt::GattEvents& e) { e.services_discovered(peer, std::nullopt); });
}

// Returns what the last discovery found, not what the peer publishes now; empty if there was none
// or the link was cancelled.
std::vector<gatt::Uuid> SimGattPlatform::services(const std::string& peer) {
  std::lock_guard lock(medium_->state().mu);
  auto it = found_services_.find(peer);
  return it == found_services_.end() ? std::vector<gatt::Uuid>{} : it->second;
}

void SimGattPlatform::discover_characteristics(const std::string& peer, const gatt::Uuid& service,
                                               const std::vector<gatt::Uuid>& wanted) {
  std::lock_guard lock(medium_->state().mu);
  auto p = station(peer);
  if (!p || !connected_to_.contains(peer)) {
    post_event([peer, service](gatt::GattEvents& e) {
      e.characteristics_discovered(peer, service, error(kPeerDisconnected, "not connected"));
    });
    return;
  }
  std::vector<gatt::Uuid> found;
  // A service the peer does not publish gives an empty list and no error.
  if (p->service_ && p->service_->uuid == service) {
    for (const auto& c : p->service_->characteristics) {
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), c.uuid) != wanted.end()) found.push_back(c.uuid);
    }
  }
  // One list is kept for each peer, so a further discovery replaces the earlier result.
  found_chars_[peer] = std::move(found);
  post_event([peer, service](gatt::GattEvents& e) { e.characteristics_discovered(peer, service, std::nullopt); });
}

std::vector<gatt::Uuid> SimGattPlatform::characteristics(const std::string& peer, const gatt::Uuid&) {
  std::lock_guard lock(medium_->state().mu);
  auto it = found_chars_.find(peer);
  return it == found_chars_.end() ? std::vector<gatt::Uuid>{} : it->second;
}

void SimGattPlatform::read_value(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& characteristic) {
  std::lock_guard lock(medium_->state().mu);
  auto p = station(peer);
  // Only the tag characteristic can be read, and only if the peer has a value for it. A missing
  // link gives the same error as a refused read.
  if (!p || !connected_to_.contains(peer) || characteristic != gatt::kTagCharacteristic || !p->knobs_.tag_value) {
    post_event([peer, characteristic](gatt::GattEvents& e) {
      e.value_updated(peer, characteristic, {}, error(2, "read not permitted"));
    });
    return;
  }
  post_event([peer, characteristic, v = *p->knobs_.tag_value](gatt::GattEvents& e) {
    e.value_updated(peer, characteristic, v, std::nullopt);
  });
}

void SimGattPlatform::set_notify(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& characteristic,
                                 bool on) {
  std::lock_guard lock(medium_->state().mu);
  auto p = station(peer);
  if (!p || !connected_to_.contains(peer)) {
    post_event([peer, characteristic](gatt::GattEvents& e) {
      e.notify_state(peer, characteristic, false, error(kPeerDisconnected, "not connected"));
    });
    return;
  }
  if (on) {
    // The peer's cap wins over the link: without one, an MTU of 185 gives 182 bytes, as 3 go to
    // the ATT header. The length is fixed now and kept for the life of the subscription.
    const std::size_t len = p->knobs_.notify_cap.value_or(static_cast<std::size_t>(link_mtu(peer)) - 3);
    p->subscribers_[address_] = len;
    p->post_event([me = address_, characteristic, len](gatt::GattEvents& e) { e.subscribed(me, characteristic, len); });
  } else if (p->subscribers_.erase(address_) > 0) {
    p->post_event([me = address_, characteristic](gatt::GattEvents& e) { e.unsubscribed(me, characteristic); });
  }
  post_event([peer, characteristic, on](gatt::GattEvents& e) { e.notify_state(peer, characteristic, on, std::nullopt); });
}

// The MTU less the 3 bytes of a write's ATT header, for example 182 at 185. It answers from the
// medium's settings, whether or not a link is up.
std::size_t SimGattPlatform::max_write_length(const std::string& peer) {
  std::lock_guard lock(medium_->state().mu);
  return static_cast<std::size_t>(link_mtu(peer)) - 3;
}

void SimGattPlatform::write(const std::string& peer, const gatt::Uuid&, const gatt::Uuid& characteristic,
                            gatt::Bytes value) {
  write_at(peer, characteristic, 0, std::move(value));
}

void SimGattPlatform::write_at(const std::string& peer, const gatt::Uuid& characteristic, std::size_t offset,
                               gatt::Bytes value) {
  std::lock_guard lock(medium_->state().mu);
  auto p = station(peer);
  if (!p || !connected_to_.contains(peer)) {
    post_event([peer, characteristic](gatt::GattEvents& e) {
      e.write_done(peer, characteristic, error(kPeerDisconnected, "not connected"));
    });
    return;
  }
  auto& s = medium_->state();
  bool vanishes = s.silent.contains(unordered_key(address_, peer));
  // A silent pair loses the write without using up a planned loss; otherwise one is taken from the
  // count for this direction.
  if (auto it = s.lose.find(LinkKey(address_, peer)); !vanishes && it != s.lose.end() && it->second > 0) {
    --it->second;
    vanishes = true;
  }
  if (vanishes) {
    // The write is lost on the air; the link layer still acknowledged it.
    post_event([peer, characteristic](gatt::GattEvents& e) { e.write_done(peer, characteristic, std::nullopt); });
    return;
  }
  gatt::WriteRequest req;
  // Numbered by the peripheral under the lock, so writes from different centrals do not share an
  // id.
  req.id = ++p->next_write_id_;
  req.central = address_;
  req.characteristic = characteristic;
  req.offset = offset;
  req.value = std::move(value);
  auto sub = p->subscribers_.find(address_);
  // A central that has not subscribed gets the length its link would allow.
  req.max_update_length = sub != p->subscribers_.end() ? sub->second : static_cast<std::size_t>(link_mtu(peer)) - 3;
  // Recorded before the request is queued, because respond finds the central by this entry. The
  // writer's write_done waits for that answer.
  p->unanswered_[req.id] = address_;
  p->post_event([r = std::move(req)](gatt::GattEvents& e) { e.write_requests({r}); });
}

// --- peripheral manager ----------------------------------------------------

void SimGattPlatform::create_peripheral() {
  std::lock_guard lock(medium_->state().mu);
  peripheral_created_ = true;
  // Like a real manager, it says it is powered on only once it has reported so.
  post_event([self = shared_from_this(), s = knobs_.peripheral_state](gatt::GattEvents& e) {
    {
      // Taken when the event runs, by which time create_peripheral has released it. The flag is
      // set before the receiver is called, so a query from inside the event sees the real state.
      std::lock_guard lock(self->medium_->state().mu);
      self->peripheral_reported_ = true;
    }
    e.peripheral_state(s);
  });
}

gatt::ManagerState SimGattPlatform::peripheral_manager_state() {
  std::lock_guard lock(medium_->state().mu);
  return peripheral_reported_ ? knobs_.peripheral_state : gatt::ManagerState::Unknown;
}

void SimGattPlatform::remove_all_services() {
  std::lock_guard lock(medium_->state().mu);
  service_.reset();
}

// Works on a copy, which the knobs may alter, and replaces the service published before. A planned
// error leaves the earlier service in place.
void SimGattPlatform::add_service(const gatt::ServiceSpec& spec) {
  std::lock_guard lock(medium_->state().mu);
  if (knobs_.service_add_error) {
    post_event([u = spec.uuid, text = *knobs_.service_add_error](gatt::GattEvents& e) {
      e.service_added(u, error(1, text));
    });
    return;
  }
  gatt::ServiceSpec published = spec;
  if (!knobs_.publish_control) published.uuid = kOtherService;
  if (!knobs_.publish_tx) {
    std::erase_if(published.characteristics, [](const auto& c) { return c.uuid == gatt::kTxCharacteristic; });
  }
  if (knobs_.tag_value) published.characteristics.push_back({gatt::kTagCharacteristic, 0x02, 0x01});
  service_ = std::move(published);
  // Names the service the program asked for, even when another UUID was published in its place.
  post_event([u = spec.uuid](gatt::GattEvents& e) { e.service_added(u, std::nullopt); });
}

void SimGattPlatform::start_advertising(const std::vector<gatt::Uuid>& service_uuids) {
  {
    std::lock_guard lock(medium_->state().mu);
    if (advert_refusals_ > 0) {
      // Each refused attempt uses up one; with a count of 2 the third attempt succeeds.
      --advert_refusals_;
      post_event([](gatt::GattEvents& e) {
        e.advertising_started(error(1, "the simulated radio refused to advertise"));
      });
      return;
    }
    advert_ = gatt::AdvertData{service_uuids, {}, true};
    post_event([](gatt::GattEvents& e) { e.advertising_started(std::nullopt); });
  }
  // Outside the block because it takes the lock itself.
  announce_advert();
}

void SimGattPlatform::stop_advertising() {
  std::lock_guard lock(medium_->state().mu);
  advert_.reset();
}

void SimGattPlatform::respond(const gatt::WriteRequest& first, std::uint8_t att_result) {
  std::lock_guard lock(medium_->state().mu);
  // The id alone decides who is answered. It is removed on first use, so a second answer to the
  // same request does nothing.
  auto it = unanswered_.find(first.id);
  if (it == unanswered_.end()) return;
  const std::string central = it->second;
  unanswered_.erase(it);
  std::optional<gatt::GattError> err;
  // Zero is success and carries no error; a result of 3 becomes an error with code 3 and the text
  // "ATT error 3".
  if (att_result != 0) err = error(att_result, fmt::format("ATT error {}", att_result));
  EventFn answer = [me = address_, ch = first.characteristic, err](gatt::GattEvents& e) { e.write_done(me, ch, err); };
  // The request already counts as answered here; only the delivery to the central waits for
  // hold_write_answers.
  if (answers_held_) {
    held_answers_.emplace_back(central, std::move(answer));
    return;
  }
  if (auto c = station(central)) c->post_event(std::move(answer));
}

std::optional<std::vector<gatt::SubscribedCentral>> SimGattPlatform::subscribed_centrals(const gatt::Uuid& ch) {
  std::lock_guard lock(medium_->state().mu);
  std::vector<gatt::SubscribedCentral> out;
  // Another characteristic gives an empty list, not an empty optional.
  if (ch != gatt::kTxCharacteristic) return out;
  for (const auto& [id, len] : subscribers_) out.push_back({id, len});
  return out;
}

// False has one meaning, that the held queue is full and the caller should wait for
// ready_to_update. A value lost on the air returns true, just like one that arrives.
bool SimGattPlatform::notify(const gatt::Uuid& characteristic, const std::string& central, const gatt::Bytes& value) {
  std::lock_guard lock(medium_->state().mu);
  if (!subscribers_.contains(central)) return true;  // lost on the air
  // Checked before the loss rules, so a held value does not use up a planned loss.
  if (tx_held_) {
    if (tx_queue_.size() >= tx_capacity_) {
      tx_refused_ = true;
      return false;
    }
    tx_queue_.emplace_back(central, value);
    return true;
  }
  auto& s = medium_->state();
  if (s.silent.contains(unordered_key(address_, central))) return true;
  if (auto it = s.lose.find(LinkKey(address_, central)); it != s.lose.end() && it->second > 0) {
    --it->second;
    return true;
  }
  if (auto c = station(central)) {
    c->post_event([me = address_, characteristic, v = value](gatt::GattEvents& e) {
      e.value_updated(me, characteristic, v, std::nullopt);
    });
  }
  return true;
}

}  // namespace qv::ble::sim
