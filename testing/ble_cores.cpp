#include "testing/ble_cores.h"

#include <gtest/gtest.h>

#include "core/identity/state/provisioning.h"
#include "core/platform/runtime/safe_runtime.h"

namespace qv::testing {

BleCores::BleCores(ble::sim::SimMediumConfig config, ble::BleTimings timings, CoreRadio radio)
    : timings_(timings), kind_(radio), medium_(ble::sim::SimMedium::create(clock_, config)) {}

BleCores::~BleCores() {
  // Off the medium first, so nothing is posted to a runtime that is going.
  for (auto& c : cores_) {
    if (c->station) {
      ble::sim::remove_gatt_station(*medium_, c->address, false);
    } else {
      medium_->remove_radio(c->address, false);
    }
    if (c->link) (void)c->link->stop_ble_control();
  }
  for (auto& c : cores_) {
    c->link.reset();
    c->radio.reset();
    c->port.reset();
    c->actor.reset();
    c->station.reset();
    c->session.reset();
  }
}

BleCore& BleCores::add(const std::string& address, ble::sim::SimRadioKnobs knobs, ble::sim::SimGattKnobs gatt) {
  auto core = std::make_unique<BleCore>();
  core->address = address;
  core->dir = std::make_unique<TempDir>();
  session::CoreSessionOptions o;
  o.clock = &clock_;
  o.scratch_parent = core->dir->path() / "scratch";
  auto opened = session::open_core_session(core->dir->path() / "data", o);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
  core->session = *opened;
  EXPECT_TRUE(identity::ensure_nearby_identity(core->session->keystore()));
  ble::SessionBleLinkOptions lo;
  lo.timings = timings_;
  lo.trust = core->trust;
  lo.receivers.dispatcher = core->dispatched;
  lo.on_sighting = [mu = core->mu, heard = core->heard](const ble::BleSighting& s) {
    std::lock_guard l(*mu);
    heard->push_back(s);
  };
  auto link = ble::make_session_ble_link(*core->session, std::move(lo));
  EXPECT_TRUE(link) << (link ? "" : link.error().text);
  core->link = *link;
  knobs.timings = timings_;
  const std::weak_ptr<ports::BleRadioReports> reports(core->link);
  if (kind_ == CoreRadio::Actor) {
    core->station = ble::sim::add_gatt_station(*medium_, address, std::move(gatt));
    ble::actor::RadioOptions ro;
    ro.timings.dial_watchdog_ms = timings_.radio_dial_watchdog_ms;
    ro.timings.disconnect_watchdog_ms = timings_.radio_disconnect_watchdog_ms;
    ro.disable_adapter = knobs.disable_adapter;
    ro.console = [mu = core->mu, lines = core->lines](std::string_view line) {
      std::lock_guard l(*mu);
      lines->emplace_back(line);
    };
    core->actor = ble::actor::RadioHandle::create(core->station, core->session->runtime()->executor(), clock_,
                                                  reports, std::move(ro));
    core->port = core->actor;
  } else {
    core->radio = medium_->add_radio(address, core->session->runtime()->executor(), reports, std::move(knobs));
    core->port = core->radio;
  }
  core->link->set_ble_radio(core->port);
  core->visible_key = core->link->identity().visible_key_hex.value_or("");
  cores_.push_back(std::move(core));
  return *cores_.back();
}

}  // namespace qv::testing
