// One simulated radio's queue: the commands the core posts and what arrives
// from the other radios, all on the actor's strand.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "ble/sim/sim_internal.h"
#include "core/obs/log.h"

namespace qv::ble::sim {

namespace {

// The log target shared by the debug lines of this radio.
constexpr std::string_view kSimTarget = "qv::wire::ble";

// Three readings count as no measurement. With a configured rssi of 0, on_sighting still marks the
// peer as sighted, so it can be dialled, but the core gets no sighting report.
bool no_real_rssi(std::int32_t rssi) { return rssi == -127 || rssi == 0 || rssi == 127; }

}  // namespace

// The inbox is built from the members strand and medium, not from the parameters, which are moved
// from by then. That holds only while both members are declared ahead of inbox in the class.
RadioActor::RadioActor(std::shared_ptr<SimMedium> m, std::string addr, boost::asio::any_io_executor ex,
                       std::weak_ptr<ports::BleRadioReports> r, SimRadioKnobs k, bool disabled_adapter)
    : medium(std::move(m)),
      address(std::move(addr)),
      strand(boost::asio::make_strand(std::move(ex))),
      knobs(std::move(k)),
      disabled(disabled_adapter),
      reports(std::move(r)),
      inbox(std::make_shared<SimInbox>(strand, medium->clock(), medium->config().latency_ms)) {}

// --- queue plumbing ---------------------------------------------------------

void RadioActor::post(std::function<void(RadioActor&)> fn) {
  // The captured shared pointer keeps the actor alive until fn has run, even if the last outside
  // owner lets go first.
  inbox->run_soon([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void RadioActor::enqueue(std::function<void()> fn) { inbox->push(std::move(fn)); }

// True means only that fn was queued with the target, not that it ran or had an effect there.
// False means the address is not on the medium or its actor is already destroyed. Takes the
// medium's lock, so a caller must have released it.
bool RadioActor::deliver(std::string_view to, std::function<void(RadioActor&)> fn) {
  std::shared_ptr<RadioActor> target;
  {
    std::lock_guard lock(medium->state().mu);
    auto it = medium->state().radios.find(to);
    if (it == medium->state().radios.end()) return false;
    target = it->second.lock();
  }
  if (!target) return false;
  // Queued after the lock is released. The strong pointer goes into the closure so that the target
  // outlives its own queue entry.
  target->enqueue([t = target, fn = std::move(fn)] { fn(*t); });
  return true;
}

// Nothing here cancels the wait, so fn must check for itself that it still applies when the
// deadline comes. The coroutine gets its data as parameters, not captures: the closure is
// destroyed when this function returns, while the coroutine frame lives on.
void RadioActor::at(std::uint64_t deadline_ms, std::function<void(RadioActor&)> fn) {
  auto wait = [](std::shared_ptr<RadioActor> self, std::uint64_t deadline,
                 std::function<void(RadioActor&)> f) -> boost::asio::awaitable<void> {
    co_await self->medium->clock().sleep_until(deadline);
    f(*self);
  };
  boost::asio::co_spawn(strand, wait(shared_from_this(), deadline_ms, std::move(fn)), boost::asio::detached);
}

bool RadioActor::available() {
  std::lock_guard lock(phase_mu);
  return phase == ports::RadioAvail::Available;
}

// Keyed by the pair without direction, so both ends of a link look up the same value. A pair with
// no entry of its own gets the medium's default.
std::uint16_t RadioActor::link_mtu(std::string_view peer) {
  std::lock_guard lock(medium->state().mu);
  auto& s = medium->state();
  auto it = s.mtu.find(unordered_key(address, peer));
  return it == s.mtu.end() ? medium->config().default_mtu : it->second;
}

// Decides the fate of one frame and uses up a planned loss, so call it once for each frame. With a
// loss count of 2 towards a peer, the first two calls return false and the third true. Silence
// covers both directions of a pair and leaves the count alone; losses are counted for one
// direction.
bool RadioActor::frame_crosses(std::string_view to) {
  std::lock_guard lock(medium->state().mu);
  auto& s = medium->state();
  if (s.silent.contains(unordered_key(address, to))) return false;
  if (auto it = s.lose.find(LinkKey(address, std::string(to))); it != s.lose.end() && it->second > 0) {
    --it->second;
    return false;
  }
  return true;
}

// Takes one drop from the count set for this radio, whichever peer the frame is for. At zero the
// entry stays in the map and has no effect.
std::optional<ports::FrameDropKind> RadioActor::take_forced_drop() {
  std::lock_guard lock(medium->state().mu);
  auto& s = medium->state();
  auto it = s.drops.find(address);
  if (it == s.drops.end() || it->second.second == 0) return std::nullopt;
  --it->second.second;
  return it->second.first;
}

// The result tells the caller whether the core knew this central, and so whether a disconnect is
// worth reporting. Only the served list changes: the attached entry, the medium's link and the
// released mark stay. Takes lists_mu, so it must not be called with that held.
bool RadioActor::clear_served_central(std::string_view conn) {
  std::lock_guard lock(lists_mu);
  auto it = std::find(served.begin(), served.end(), conn);
  if (it == served.end()) return false;
  served.erase(it);
  return true;
}

// --- commands ---------------------------------------------------------------

void RadioActor::run(ports::RadioCommand cmd) {
  using T = ports::RadioCommandTag;
  switch (cmd.tag) {
    case T::StartAdvertising: start_advertising(std::move(cmd.bytes)); break;
    case T::StopAdvertising: stop_advertising(); break;
    case T::StartScan: start_scan(); break;
    case T::StopScan: stop_scan(); break;
    case T::Connect: connect(cmd.key, cmd.generation); break;
    case T::Disconnect: disconnect(cmd.key); break;
    case T::ReleasePeripheral: release_peripheral(cmd.key); break;
    case T::ReleaseCentral: release_central(cmd.key); break;
    case T::Send: send(cmd.key, std::move(cmd.bytes)); break;
    // The generation lets a late timeout be told apart from the dial that has since replaced it.
    case T::DialTimedOut: dial_timed_out(cmd.key, cmd.generation); break;
    case T::DisconnectTimedOut: break;  // writes settle at once here: nothing is ever left draining
    case T::ProbeServedCentrals: probe_served_centrals(); break;
    case T::ProbeCentralLinks: probe_central_links(); break;
  }
}

// The beacon is stored before any check, because set_phase starts it from pending_beacon once the
// radio becomes available.
void RadioActor::start_advertising(ports::BleBytes beacon) {
  pending_beacon = std::move(beacon);
  if (disabled || !on_medium || !available()) return;  // deferred until the radio powers on
  // Set ahead of the refusal check, and not cleared by stop_advertising: on_connect_request looks
  // at this flag, so a radio whose advert was refused or stopped still accepts dials. Losing power
  // clears it.
  published = true;
  if (knobs.refuse_advertising) {
    report([](auto& r) { r.ble_advertising(false); });
    return;
  }
  advertising = true;
  {
    std::lock_guard lock(medium->state().mu);
    medium->state().advertisers[address] = *pending_beacon;
  }
  report([](auto& r) { r.ble_advertising(true); });
  // Scanners already running hear the beacon now instead of at their next repeat. Called with the
  // medium's lock released, since it takes that lock itself.
  announce_beacon();
}

// Dropping the pending beacon first matters even when nothing is on the air: otherwise the next
// power-on would start the advert again.
void RadioActor::stop_advertising() {
  pending_beacon.reset();
  if (!advertising) return;
  advertising = false;
  std::lock_guard lock(medium->state().mu);
  if (auto it = medium->state().advertisers.find(address); it != medium->state().advertisers.end()) {
    medium->state().advertisers.erase(it);
  }
}

// The wish to scan is kept whatever the outcome, so set_phase can try again when the radio becomes
// available. The core hears Stopped while the radio is off, Refused when the knob says so, and
// nothing at all from a disabled adapter.
void RadioActor::start_scan() {
  scan_wanted = true;
  if (disabled) return;  // no manager: the scan is only wanted
  if (!on_medium || !available()) {
    report([](auto& r) { r.ble_scan(ports::ScanReport::Stopped); });
    return;
  }
  if (knobs.refuse_scan) {
    report([](auto& r) { r.ble_scan(ports::ScanReport::Refused); });
    return;
  }
  if (!scan_running) {
    scan_running = true;
    // Numbers this run of the scan, so that a repeat loop can tell its own run from a later one.
    ++scan_epoch;
    std::lock_guard lock(medium->state().mu);
    medium->state().scanners.insert(address);
  }
  report([](auto& r) { r.ble_scan(ports::ScanReport::Running); });
  // Adverts already on the air are heard at once, not after the first period.
  hear_advertisers();
  if (const std::uint64_t every = medium->config().sighting_interval_ms; every > 0) {
    // Adverts repeat while both sides go on; a new scan run starts its own.
    auto repeat = [](std::shared_ptr<RadioActor> self, std::uint64_t epoch,
                     std::uint64_t period) -> boost::asio::awaitable<void> {
      for (;;) {
        co_await self->medium->clock().sleep_until(self->medium->clock().mono_ms() + period);
        // The running flag alone is not enough: a scan stopped and started during the sleep is
        // running again. A loop begun in epoch 3 wakes to find epoch 4 and ends, leaving the
        // repeats to the newer loop.
        if (!self->scan_running || self->scan_epoch != epoch) co_return;
        self->hear_advertisers();
      }
    };
    boost::asio::co_spawn(strand, repeat(shared_from_this(), scan_epoch, every), boost::asio::detached);
  }
}

// Clearing scan_running ends the repeat loop at its next wake and makes on_sighting ignore adverts
// still queued. Peers already sighted stay sighted and can be dialled without a scan.
void RadioActor::stop_scan() {
  scan_wanted = false;
  if (!scan_running) return;
  scan_running = false;
  std::lock_guard lock(medium->state().mu);
  if (auto it = medium->state().scanners.find(address); it != medium->state().scanners.end()) {
    medium->state().scanners.erase(it);
  }
}

// The adverts are copied under the lock and delivered after it is released, because deliver locks
// the same mutex.
void RadioActor::hear_advertisers() {
  std::vector<std::pair<std::string, ports::BleBytes>> heard;
  {
    std::lock_guard lock(medium->state().mu);
    for (const auto& [addr, beacon] : medium->state().advertisers) {
      if (addr != address) heard.emplace_back(addr, beacon);
    }
  }
  // What a scanner hears crosses the air like everything else.
  for (auto& [addr, beacon] : heard) {
    auto self_addr = address;
    deliver(self_addr, [from = addr, b = std::move(beacon)](RadioActor& me) { me.on_sighting(from, b); });
  }
}

// Needs pending_beacon to be set, as start_advertising does before calling. The scanner names are
// copied out first, since deliver takes the medium's lock again.
void RadioActor::announce_beacon() {
  std::vector<std::string> scanners;
  {
    std::lock_guard lock(medium->state().mu);
    for (const auto& s : medium->state().scanners) {
      if (s != address) scanners.push_back(s);
    }
  }
  for (const auto& s : scanners) {
    deliver(s, [from = address, b = *pending_beacon](RadioActor& them) { them.on_sighting(from, b); });
  }
}

void RadioActor::on_sighting(const std::string& from, const ports::BleBytes& beacon) {
  if (!scan_running) return;
  // Recorded before the signal check, because connect asks only whether the peer was sighted.
  sighted.insert(from);
  const std::int32_t rssi = medium->config().rssi;
  if (no_real_rssi(rssi)) return;
  report([&](auto& r) { r.ble_sighting(from, crypto::ByteView(beacon), rssi); });
}

// A dial ends in one of three ways: an existing entry is taken over, the dial fails at once when
// the radio is off or the peer was not sighted, or an entry is made and a request sent. The answer
// or the watchdog then settles it.
void RadioActor::connect(const std::string& peer, std::uint64_t gen) {
  if (disabled) {
    // Only release_central settles such a dial, by reporting it failed.
    deferred_dial = peer;  // kept until the radio reports a state, which it never does
    return;
  }
  if (auto it = centrals.find(peer); it != centrals.end()) {
    // A redial takes the entry over: the older dial's watchdog no longer matches it, and the
    // request already in flight (or the link already up) completes the new dial.
    it->second.gen = gen;
    // With the link already up no answer will come, so the new dial is completed here.
    if (it->second.ready) {
      const std::uint16_t mtu = it->second.mtu;
      report([&](auto& r) { r.ble_on_connected(peer, peer, true, mtu); });
    }
    return;
  }
  if (!on_medium || !available() || !sighted.contains(peer)) {
    if (!sighted.contains(peer)) {
      log::debug(kSimTarget, "sim radio: no sighting this session — refusing dial (target is gone)",
                 {{"peer", peer}});
    }
    report([&](auto& r) { r.ble_on_dial_failed(peer); });
    return;
  }
  // Not ready, no MTU yet, and both generations the same until a redial changes the first.
  centrals[peer] = Central{gen, false, 0, gen};
  // A peer gone from the medium never answers; the watchdog fails the dial.
  deliver(peer, [central = address, gen](RadioActor& p) { p.on_connect_request(central, gen); });
}

// Runs on the dialled radio's strand. An answer without an MTU is a refusal, and nothing is
// recorded for it.
void RadioActor::on_connect_request(const std::string& central, std::uint64_t gen) {
  if (disabled || !on_medium || !available() || !published) {
    deliver(central, [me = address, gen](RadioActor& c) { c.on_connect_answer(me, gen, std::nullopt); });
    return;
  }
  const std::uint16_t mtu = link_mtu(central);
  {
    std::lock_guard lock(medium->state().mu);
    // The key has the central first and the peripheral second; each lookup of a link has to keep
    // that order.
    medium->state().links.insert(LinkKey(central, address));
  }
  // Attached means linked only. The core does not hear of this central until its first write, in
  // on_write.
  attached[central] = mtu;
  deliver(central, [me = address, gen, mtu](RadioActor& c) { c.on_connect_answer(me, gen, mtu); });
}

void RadioActor::on_connect_answer(const std::string& peripheral, std::uint64_t gen,
                                   std::optional<std::uint16_t> mtu) {
  auto it = centrals.find(peripheral);
  if (it == centrals.end() || it->second.asked != gen || it->second.ready) {
    // The dial was withdrawn or timed out meanwhile: let the link go.
    if (mtu) {
      {
        std::lock_guard lock(medium->state().mu);
        medium->state().links.erase(LinkKey(address, peripheral));
      }
      deliver(peripheral, [me = address](RadioActor& p) { p.on_central_gone(me); });
    }
    return;
  }
  // A refusal fails the dial right away, without waiting for the watchdog.
  if (!mtu) {
    centrals.erase(it);
    report([&](auto& r) { r.ble_on_dial_failed(peripheral); });
    return;
  }
  it->second.ready = true;
  it->second.mtu = *mtu;
  // The flag true marks a link this radio dialled; on_write passes false for one dialled from the
  // other side. The peer's address serves as the connection's key as well.
  report([&](auto& r) { r.ble_on_connected(peripheral, peripheral, true, *mtu); });
}

// Reports nothing to the core, so each caller decides what to say. The argument must not refer to
// a key inside centrals: the entry is erased first and the name is read afterwards.
void RadioActor::end_central(const std::string& peer, bool tell_peer) {
  centrals.erase(peer);
  {
    std::lock_guard lock(medium->state().mu);
    medium->state().links.erase(LinkKey(address, peer));
  }
  if (tell_peer) deliver(peer, [me = address](RadioActor& p) { p.on_central_gone(me); });
}

void RadioActor::disconnect(const std::string& peer) {
  if (centrals.contains(peer)) {
    end_central(peer, true);  // the core asked: nothing is reported back
    return;
  }
  // Served half: the central is let go here; it is not told.
  clear_served_central(peer);
}

// A dial still waiting is reported as failed, while a link that was up ends without a report. With
// no entry, only a matching deferred dial is settled.
void RadioActor::release_central(const std::string& peer) {
  auto it = centrals.find(peer);
  if (it == centrals.end()) {
    if (deferred_dial == peer) {
      deferred_dial.reset();
      report([&](auto& r) { r.ble_on_dial_failed(peer); });
    }
    return;
  }
  // Read before end_central, which destroys the entry.
  const bool was_up = it->second.ready;
  end_central(peer, true);
  if (!was_up) report([&](auto& r) { r.ble_on_dial_failed(peer); });
}

void RadioActor::release_peripheral(const std::string& conn) {
  // The released mark was set by the handle; it stays until the central's
  // next write, which is a first write again.
  clear_served_central(conn);
}

void RadioActor::dial_timed_out(const std::string& peer, std::uint64_t gen) {
  auto it = centrals.find(peer);
  // Ignores a timeout for a dial that is gone, was taken over by a newer generation, or has
  // completed.
  if (it == centrals.end() || it->second.gen != gen || it->second.ready) return;
  log::debug(kSimTarget, "sim radio: dial did not complete in time", {{"peer", peer}});
  // The peer is told because it may have accepted already with its answer still on the way; that
  // answer then finds no entry here.
  end_central(peer, true);
  report([&](auto& r) { r.ble_on_dial_failed(peer); });
}

// A forced drop comes before any look at the link, so it is used up even when the peer is not
// connected. After that a dialled link carries the frame as a write, and a served central gets it
// as a notification.
void RadioActor::send(const std::string& conn, ports::BleBytes frame) {
  if (auto kind = take_forced_drop()) {
    report([&](auto& r) { r.ble_frame_dropped(conn, *kind); });
    return;
  }
  if (auto it = centrals.find(conn); it != centrals.end() && it->second.ready) {
    // A frame lost on the air is not reported, so the sender cannot tell it from one that arrived.
    if (frame_crosses(conn)) {
      deliver(conn, [me = address, f = std::move(frame)](RadioActor& p) { p.on_write(me, f); });
    }
    return;
  }
  bool is_served = false;
  {
    std::lock_guard lock(lists_mu);
    is_served = std::find(served.begin(), served.end(), conn) != served.end();
  }
  if (!is_served || !on_medium) {
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::NoLink); });
    return;
  }
  bool linked = false;
  {
    std::lock_guard lock(medium->state().mu);
    linked = medium->state().links.contains(LinkKey(conn, address));
  }
  if (!linked) {
    clear_served_central(conn);
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::NoLink); });
    return;
  }
  // The MTU is the one fixed when the link was accepted; a later change for the pair does not
  // reach this link.
  const auto a = attached.find(conn);
  const std::uint16_t mtu = a == attached.end() ? medium->config().default_mtu : a->second;
  // A notification spends 3 bytes of the MTU on its ATT header. At an MTU of 185 a frame of 182
  // bytes goes out and one of 183 is dropped as too large.
  if (frame.size() + 3 > mtu) {
    report([&](auto& r) { r.ble_frame_dropped(conn, ports::FrameDropKind::TooLarge); });
    return;
  }
  if (frame_crosses(conn)) {
    deliver(conn, [me = address, f = std::move(frame)](RadioActor& c) { c.on_notify(me, f); });
  }
}

void RadioActor::on_write(const std::string& central, const ports::BleBytes& frame) {
  if (!on_medium || !attached.contains(central)) return;  // a write from a link that is gone
  bool was_served = false;
  bool dropped = false;
  {
    std::lock_guard lock(lists_mu);
    auto it = std::find(served.begin(), served.end(), central);
    was_served = it != served.end();
    // Taken out and put back at the end, which keeps the list ordered by latest write, without
    // duplicates.
    if (was_served) served.erase(it);
    served.push_back(central);
    // A first write wipes an old released mark and its frame passes. For a central that is still
    // served the mark stays, and its frames are dropped below.
    if (!was_served) std::erase(released, central);
    dropped = std::find(released.begin(), released.end(), central) != released.end();
  }
  // The connection is reported before the frame, so the core knows the link by the time data
  // arrives on it.
  if (!was_served) {
    const std::uint16_t mtu = attached[central];
    report([&](auto& r) { r.ble_on_connected(central, central, false, mtu); });
  }
  if (dropped) {
    log::debug(kSimTarget, "ble rx dropped (peripheral): the core released this central", {{"conn", central}});
    return;
  }
  report([&](auto& r) { r.ble_router_inbound(central, crypto::ByteView(frame)); });
}

void RadioActor::on_notify(const std::string& peripheral, const ports::BleBytes& frame) {
  auto it = centrals.find(peripheral);
  // A notification can still be queued when its link has ended; it is dropped here.
  if (it == centrals.end() || !it->second.ready) return;
  report([&](auto& r) { r.ble_router_inbound(peripheral, crypto::ByteView(frame)); });
}

void RadioActor::on_central_gone(const std::string& central) {
  attached.erase(central);
  // The central unsubscribed: a served central is lost, one that never wrote
  // was never the core's.
  if (clear_served_central(central)) report([&](auto& r) { r.ble_on_disconnected(central); });
}

void RadioActor::on_peripheral_gone(const std::string& peripheral) {
  auto it = centrals.find(peripheral);
  if (it == centrals.end()) return;
  // Decides between a lost connection and a failed dial, and has to be read before the entry is
  // erased.
  const bool was_up = it->second.ready;
  centrals.erase(it);
  if (was_up) {
    report([&](auto& r) { r.ble_on_disconnected(peripheral); });
  } else {
    report([&](auto& r) { r.ble_on_dial_failed(peripheral); });
  }
}

void RadioActor::probe_served_centrals() {
  std::vector<std::string> gone;
  {
    // Both mutexes are taken in one step, which avoids a deadlock over their order. The names are
    // only collected here, since clear_served_central locks lists_mu again.
    std::scoped_lock lock(lists_mu, medium->state().mu);
    for (const auto& c : served) {
      if (!medium->state().links.contains(LinkKey(c, address))) gone.push_back(c);
    }
  }
  for (const auto& c : gone) {
    clear_served_central(c);
    attached.erase(c);
    report([&](auto& r) { r.ble_on_disconnected(c); });
  }
}

void RadioActor::probe_central_links() {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(medium->state().mu);
    for (const auto& [peer, link] : centrals) {
      // A dial still waiting is not counted as gone: its link enters the medium only when the
      // peripheral accepts.
      if (link.ready && !medium->state().links.contains(LinkKey(address, peer))) gone.push_back(peer);
    }
  }
  for (const auto& p : gone) {
    centrals.erase(p);
    report([&](auto& r) { r.ble_on_disconnected(p); });
  }
}

void RadioActor::set_phase(ports::RadioAvail next) {
  {
    std::lock_guard lock(phase_mu);
    phase = next;
  }
  if (next != ports::RadioAvail::Available) {
    // Power lost: every link, the scan and the advert go; the core hears each.
    std::vector<std::pair<std::string, bool>> links;
    // Copied because end_central erases from centrals during the loop, and because it needs a name
    // that outlives the entry.
    for (const auto& [peer, link] : centrals) links.emplace_back(peer, link.ready);
    for (const auto& [peer, up] : links) {
      end_central(peer, true);
      if (up) {
        report([&](auto& r) { r.ble_on_disconnected(peer); });
      } else {
        report([&](auto& r) { r.ble_on_dial_failed(peer); });
      }
    }
    // After a power loss a peer must be sighted again before it can be dialled.
    sighted.clear();
    std::vector<std::string> served_now;
    {
      std::lock_guard lock(lists_mu);
      // Moved to a local list so that the disconnects are reported after the lock is released.
      served_now.swap(served);
      released.clear();
    }
    {
      std::lock_guard lock(medium->state().mu);
      auto& s = medium->state();
      // These are the links in which this radio was the peripheral; end_central has removed those
      // it dialled.
      for (const auto& [central, mtu] : attached) s.links.erase(LinkKey(central, address));
      if (auto it = s.advertisers.find(address); it != s.advertisers.end()) s.advertisers.erase(it);
      if (auto it = s.scanners.find(address); it != s.scanners.end()) s.scanners.erase(it);
    }
    for (const auto& [central, mtu] : attached) {
      deliver(central, [me = address](RadioActor& c) { c.on_peripheral_gone(me); });
    }
    attached.clear();
    for (const auto& c : served_now) report([&](auto& r) { r.ble_on_disconnected(c); });
    const bool was_advertising = advertising;
    advertising = false;
    published = false;
    // The wanted scan and the pending beacon are left as they are, which is what lets them resume
    // later.
    scan_running = false;
    if (was_advertising) report([](auto& r) { r.ble_advertising(false); });
    report([&](auto& r) { r.ble_caps_and_phase(knobs.caps, next); });
    report([](auto& r) { r.ble_scan(ports::ScanReport::Stopped); });
    return;
  }
  // The new phase is reported before the scan and the advert resume, so their reports follow it.
  report([&](auto& r) { r.ble_caps_and_phase(knobs.caps, next); });
  if (scan_wanted) start_scan();
  if (pending_beacon) start_advertising(*pending_beacon);
}

}  // namespace qv::ble::sim
