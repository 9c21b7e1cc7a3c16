/*
 * Builds whole cores, each with a session, a BLE link and a radio, and joins them on one simulated
 * medium and one shared clock. `open` assembles a core from its folder and setup, and the
 * constructor's CoreRadio value decides whether its port is an actor over a GATT station or a
 * plain simulated radio. Reopening takes a core apart and runs `open` again on the same folder, so
 * what the session stored there is found again. The free functions work on finished cores: they
 * start pairing control, wait for sightings, connect two cores or write a pairing record.
 */
#include "testing/ble_cores.h"

#include <gtest/gtest.h>

#include "core/identity/key_id.h"
#include "core/identity/state/provisioning.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_pairing/ble_pairing_receiver.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/pair_state/session_pair_state.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"

namespace qv::testing {

BleCores::BleCores(ble::sim::SimMediumConfig config, ble::BleTimings timings, CoreRadio radio, std::uint64_t unix_ms)
    : clock_(1'000, unix_ms), timings_(timings), kind_(radio), medium_(ble::sim::SimMedium::create(clock_, config)) {}

BleCores::~BleCores() {
  // Off the medium first, so nothing is posted to a runtime that is going.
  for (auto& c : cores_) {
    // A station exists only for the actor kind, so this pointer also tells how the core was put on
    // the medium.
    if (c->station) {
      ble::sim::remove_gatt_station(*medium_, c->address, false);
    } else {
      medium_->remove_radio(c->address, false);
    }
    if (c->link) (void)c->link->stop_ble_control();
  }
  // Users go before what they use: the radio and actor were created with the session runtime's
  // executor, so the session is let go last.
  for (auto& c : cores_) {
    c->pairing.reset();
    c->link.reset();
    c->radio.reset();
    c->port.reset();
    c->actor.reset();
    c->station.reset();
    c->session.reset();
  }
  // A core dropped last on one of its own threads is ended on another, whose
  // tasks may still sleep on this clock.
  SafeRuntime::wait_for_dropped_runtimes();
}

// The reference stays valid when more cores are added, since the vector holds pointers. If an
// assertion in `open` fails, the core is still added with some parts null, which is why the
// teardown checks `link`.
BleCore& BleCores::add(const std::string& address, ble::sim::SimRadioKnobs knobs, BleCoreSetup setup) {
  auto core = std::make_unique<BleCore>();
  core->address = address;
  core->setup = setup;
  core->dir = std::make_unique<TempDir>();
  open(*core, std::move(knobs));
  cores_.push_back(std::move(core));
  return *cores_.back();
}

void BleCores::set_power(BleCore& core, bool on) {
  if (core.station) {
    const auto state = on ? ble::gatt::ManagerState::PoweredOn : ble::gatt::ManagerState::PoweredOff;
    core.station->set_power(state, state);
  } else {
    medium_->set_phase(core.address, on ? ports::RadioAvail::Available : ports::RadioAvail::Off);
  }
}

// Takes the core apart in the same order as the destructor, but keeps its folder, address and
// setup. The hook runs once this object has let go of the session and before a new one opens. The
// new radio gets default knobs, not those given to `add`.
void BleCores::reopen(BleCore& core, const std::function<void()>& while_closed) {
  if (core.station) {
    ble::sim::remove_gatt_station(*medium_, core.address, true);
  } else {
    medium_->remove_radio(core.address, true);
  }
  if (core.link) (void)core.link->stop_ble_control();
  core.pairing.reset();
  core.link.reset();
  core.radio.reset();
  core.port.reset();
  core.actor.reset();
  core.station.reset();
  core.session.reset();
  {
    // The sighting callback appends to this list under the same mutex, possibly from a runtime
    // thread.
    std::lock_guard l(*core.mu);
    core.heard->clear();  // a restarted core has heard nothing yet
  }
  if (while_closed) while_closed();
  open(core, {});
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure
// therefore stops the assembly halfway, and the caller goes on with whatever was set up.
void BleCores::open(BleCore& core, ble::sim::SimRadioKnobs knobs) {
  session::CoreSessionOptions o;
  o.clock = &clock_;
  o.scratch_parent = core.dir->path() / "scratch";
  if (core.setup.session_timeouts) o.session_timeouts = *core.setup.session_timeouts;
  o.transport_provider = core.setup.transport_provider;
  auto opened = session::open_core_session(core.dir->path() / "data", o);
  ASSERT_TRUE(opened) << opened.error().text;
  core.session = *opened;
  ASSERT_TRUE(identity::ensure_nearby_identity(core.session->keystore()));
  ble::SessionBleLinkOptions lo;
  lo.timings = timings_;
  lo.trust = core.trust;
  lo.receivers.dispatcher = core.dispatched;
  // The callback captures the handles of the mutex and the list by value, not the core, so it does
  // not depend on the BleCore staying at one address.
  lo.on_sighting = [mu = core.mu, heard = core.heard](const ble::BleSighting& s) {
    std::lock_guard l(*mu);
    heard->push_back(s);
  };
  std::optional<pairing::BlePairingAttachment> attachment;
  if (core.setup.pairing) {
    // Sightings reach the device list only once the routing is made.
    ASSERT_TRUE(nearby::session_nearby_routing(*core.session));
    // The attachment has to be made before the link because it works on the options the link is
    // built from; it learns of the link itself through bind further down.
    auto attached = pairing::attach_pairing_to_ble_link(*core.session, lo);
    ASSERT_TRUE(attached) << attached.error().text;
    attachment = *attached;
    // The link's own dispatcher serves the pairing core's control lines.
    lo.receivers.dispatcher = nullptr;
    core.pairing = pairing::session_nearby_pairing_if_made(*core.session);
  }
  auto link = ble::make_session_ble_link(*core.session, std::move(lo));
  ASSERT_TRUE(link) << link.error().text;
  core.link = *link;
  // Each core stands for a device its user made visible nearby.
  core.link->set_nearby_visible(true);
  if (attachment) attachment->bind(core.link);
  knobs.timings = timings_;
  // A weak reference, so the radio reporting to the link does not keep it alive.
  const std::weak_ptr<ports::BleRadioReports> reports(core.link);
  if (kind_ == CoreRadio::Actor) {
    core.station = ble::sim::add_gatt_station(*medium_, core.address, core.setup.gatt);
    // Of the knobs, this branch uses only `disable_adapter`; the rest reach the plain radio alone.
    ble::actor::RadioOptions ro;
    ro.timings.dial_watchdog_ms = timings_.radio_dial_watchdog_ms;
    ro.timings.disconnect_watchdog_ms = timings_.radio_disconnect_watchdog_ms;
    ro.disable_adapter = knobs.disable_adapter;
    ro.console = [mu = core.mu, lines = core.lines](std::string_view line) {
      std::lock_guard l(*mu);
      lines->emplace_back(line);
    };
    core.actor = ble::actor::RadioHandle::create(core.station, core.session->runtime()->executor(), clock_, reports,
                                                 std::move(ro));
    core.port = core.actor;
  } else {
    core.radio = medium_->add_radio(core.address, core.session->runtime()->executor(), reports, std::move(knobs));
    core.port = core.radio;
  }
  // The link was made without a radio and gets one only now, since the radio had to be given the
  // link as its report target first. `port` hides which of the two kinds it is.
  core.link->set_ble_radio(core.port);
  core.visible_key = core.link->identity().visible_key_hex.value_or("");
}

// Needs a core whose setup asked for pairing. Listener and visibility hook are in place before
// control starts, so the first events already find them; a null listener is replaced by a
// SafePairingListener.
void start_paired_control(BleCore& core, std::shared_ptr<::qv::pairing::PairingListener> listener) {
  ASSERT_TRUE(core.pairing);
  core.pairing->state()->set_pairing_listener(listener ? std::move(listener) : std::make_shared<SafePairingListener>());
  core.pairing->state()->set_visibility_hook([] { return true; });
  ASSERT_TRUE(core.link->start_ble_control("everyone"));
}

// Polls a fresh list of sightings until one has exactly this key, and returns false if
// eventually() gives up.
bool sees(const BleCore& core, std::string_view peer_key) {
  return eventually([&] {
    for (const auto& s : core.sightings())
      if (s.peer_key == peer_key) return true;
    return false;
  });
}

// Waits until each side knows the other's connection before writing, as the two ends learn of it
// at different moments. A failed step returns early and may leave `out` partly filled.
void open_test_link(BleCore& dialer, BleCore& answerer, TestLinkEnds& out) {
  ASSERT_TRUE(eventually([&] { return !dialer.sightings().empty(); }));
  ASSERT_TRUE(dialer.link->ble_dial_peer(answerer.address, false));
  ASSERT_TRUE(eventually([&] {
    return dialer.link->conn_peer_compat(answerer.address) && answerer.link->conn_peer_compat(dialer.address);
  }));
  out.dialer = dialer.link->ble_raw_conn_for(answerer.address);
  ASSERT_TRUE(out.dialer);
  // This first line makes the answerer pass the connection to its dispatcher, which is how the
  // test gets hold of the far end. `dispatched` is the link's dispatcher only in a core opened
  // without pairing.
  ASSERT_TRUE(dialer.link->write_line(*out.dialer, R"({"type":"session-hello","sessionId":"first"})"));
  std::optional<ble::LinkHandoff> handed;
  // take() is assigned inside the predicate so that the handoff is kept from the very poll that
  // found it.
  ASSERT_TRUE(eventually([&] { return (handed = answerer.dispatched->take()).has_value(); }));
  out.answerer = handed->raw;
}

// Writes the record on `me` only. The id, the hash and the key of 32 bytes of 7 are fixed, so two
// cores that each record the other end up with the same key.
void record_test_pairing(BleCore& me, const crypto::Ed25519PublicKey& peer_pub, const std::string& conn) {
  pairing::VerifiedPairing v;
  v.peer_name = "peer";
  v.peer_device_type = "desktop";
  v.peer_device_pub = peer_pub;
  v.pairing_id.fill(9);
  v.transcript_hash.fill(1);
  crypto::ByteArray<32> key{};
  key.fill(7);
  v.pairing_key = crypto::SecretBytes::copy_of(key);
  auto p = pairing::session_nearby_pairing(*me.session);
  ASSERT_TRUE(p);
  (*p)->state()->commit_pairing_record("pid", v);
  const std::string peer_id = identity::key_id_hex(peer_pub);
  // The peer id is tied to the connection first, then the seal salt is taken from that same
  // connection, so `conn` must name a link that exists.
  me.link->note_ble_handle(peer_id, conn);
  pair_state::take_seal_salt_from_conn(*me.session, peer_id, conn);
}

}  // namespace qv::testing
