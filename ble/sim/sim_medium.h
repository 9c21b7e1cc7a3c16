// A simulated BLE medium in one process: radios (SimRadio, sim_radio.h) that
// advertise, scan, dial and carry frames between each other in virtual time,
// with the knobs tests need to make the air misbehave.
//
// What happens on the medium, as the radios see it:
// - a scanning radio hears every advertising radio (when either starts, when
//   a beacon changes, and every `sighting_interval_ms` while both go on);
// - a dial reaches only a radio this one has heard; a peer that is not
//   advertising fails the dial, a peer gone from the medium leaves it pending
//   (the radio's watchdog fails it);
// - a dialed link is up on the central once subscribed, and on the peripheral
//   at the central's first write, as a real served central is;
// - every delivery to another radio is posted to that radio's queue after
//   `latency_ms` of the clock, in the order it was sent.
//
// Shared (std::shared_ptr) by the test and every radio on it. Thread-safe:
// its tables sit behind one mutex, held only to read or change them; radios
// on different executors may use it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_reports.h"
#include "core/transports/ble_context/ble_timings.h"

namespace qv::ble::sim {

class SimRadio;
struct MediumState;

struct SimMediumConfig {
  std::uint16_t default_mtu = 185;          // att_mtu of a link without its own
  std::uint64_t latency_ms = 0;             // of every delivery across the medium
  std::int32_t rssi = -50;                  // of every sighting
  std::uint64_t sighting_interval_ms = 0;   // 0: sightings only on changes
};

// What a radio answers and refuses; fixed when it joins the medium.
struct SimRadioKnobs {
  ports::RadioCaps caps;                             // the both-roles flag is caps.flags[3]
  std::optional<std::size_t> link_limit;             // slot 12
  std::optional<std::size_t> served_centrals_ceiling;  // slot 13
  bool refuse_advertising = false;                   // the platform refuses every advert
  bool refuse_scan = false;                          // the platform refuses every scan
  // Keeps the radio off the air (no watchdogs, commands only note what was
  // wanted); none: QV_BLE_DISABLE_ADAPTER decides when the radio is made.
  std::optional<bool> disable_adapter;
  // The link's bounds; the radio reads its watchdogs after connect and
  // disconnect here.
  ble::BleTimings timings;
};

class SimMedium : public std::enable_shared_from_this<SimMedium> {
 public:
  // `clock` must outlive the medium and every radio on it.
  static std::shared_ptr<SimMedium> create(const WaitClock& clock, SimMediumConfig config = {});
  ~SimMedium();
  SimMedium(const SimMedium&) = delete;
  SimMedium& operator=(const SimMedium&) = delete;

  // A radio on the medium under `address` (its identifier: the conn id and
  // peer key others know it by), running its queue as a strand on
  // `executor`. Reports go to `reports`, held weakly (settable later).
  // Fatal when the address is already on the medium.
  std::shared_ptr<SimRadio> add_radio(std::string address, boost::asio::any_io_executor executor,
                                      std::weak_ptr<ports::BleRadioReports> reports = {}, SimRadioKnobs knobs = {});
  // The radio leaves the medium: its links are gone at once. With
  // `tell_peers` the other ends are told (a supervision timeout); without,
  // they keep links the OS no longer holds until an idle probe finds them.
  void remove_radio(std::string_view address, bool tell_peers);

  // --- link knobs (a and b in either order) ---
  // The att_mtu both ends of a future link between a and b report.
  void set_link_mtu(std::string_view a, std::string_view b, std::uint16_t mtu);
  // Frames between a and b vanish both ways; the link stays up on both ends.
  void set_link_silent(std::string_view a, std::string_view b, bool silent);
  // The next `count` frames `from` sends to `to` vanish (the sender believes
  // they went out).
  void lose_frames(std::string_view from, std::string_view to, std::size_t count);
  // The next `count` frames `from` sends to anyone go nowhere and are
  // reported to it as dropped with `kind`.
  void drop_sends(std::string_view from, ports::FrameDropKind kind, std::size_t count);

  // --- radio knobs ---
  // The radio's central power state changes to `phase` (reported to its
  // core; off ends its links, scan and advertising, on resumes what is wanted).
  void set_phase(std::string_view address, ports::RadioAvail phase);

  const WaitClock& clock() const { return clock_; }
  const SimMediumConfig& config() const { return config_; }
  MediumState& state() { return *state_; }  // for the radios

 private:
  SimMedium(const WaitClock& clock, SimMediumConfig config);
  const WaitClock& clock_;
  const SimMediumConfig config_;
  std::unique_ptr<MediumState> state_;
};

}  // namespace qv::ble::sim
