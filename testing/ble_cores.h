// Several core sessions in one test process, each on a temporary data folder
// with a fresh nearby identity, each with a simulated radio on one medium,
// all on one stepped clock. The radio is the direct simulated one, or the
// radio actor over the GATT-level simulation (CoreRadio::Actor). The BLE link of each is made with the test's
// trust answers, and the links handed to the control-line dispatcher are
// kept for the test to take.
//
// Declared on the test's thread; the cores run on their own runtimes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/actor/radio_handle.h"
#include "core/domain/crypto/bytes.h"
#include "ble/sim/sim_gatt.h"
#include "ble/sim/sim_medium.h"
#include "ble/sim/sim_radio.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "testing/fake_host_key_store.h"
#include "testing/fake_peer_trust.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
class NearbyPairing;
class PairingListener;
}

namespace qv::testing {

// Keeps the links a core's dispatcher is handed, in order.
class KeptLinks final : public ble::ControlLineReceiver {
 public:
  void take_control_link(ble::LinkHandoff link) override {
    std::lock_guard l(mu_);
    links_.push_back(std::move(link));
  }
  std::optional<ble::LinkHandoff> take() {
    std::lock_guard l(mu_);
    if (links_.empty()) return std::nullopt;
    auto first = std::move(links_.front());
    links_.pop_front();
    return first;
  }

 private:
  std::mutex mu_;
  std::deque<ble::LinkHandoff> links_;
};

// Which radio each core of a harness gets.
enum class CoreRadio { Direct, Actor };

// Names a test run by its radio ("Direct", "Actor"), for a suite
// instantiated over both.
struct CoreRadioName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param == CoreRadio::Direct ? "Direct" : "Actor";
  }
};

// How a core is made: with the session's nearby pairing wired into its link
// (its trust answers and its pairing receiver) in place of the test's trust;
// `gatt` applies to the actor's station.
struct BleCoreSetup {
  bool pairing = false;
  ble::sim::SimGattKnobs gatt;
  // The core's transfer bounds, and what it makes its data rungs with
  // (empty: the defaults); the harness's clock and scratch folder stay.
  std::optional<sessions::SessionTimeouts> session_timeouts;
  std::shared_ptr<transports::TransportProvider> transport_provider;
};

struct BleCore {
  std::string address;
  BleCoreSetup setup;
  std::shared_ptr<::qv::pairing::NearbyPairing> pairing;  // with setup.pairing
  std::unique_ptr<TempDir> dir;
  std::shared_ptr<session::CoreSession> session;
  std::shared_ptr<ble::BleLink> link;
  std::shared_ptr<ble::sim::SimRadio> radio;  // the direct radio (CoreRadio::Direct)
  std::shared_ptr<ble::actor::RadioHandle> actor;          // the actor (CoreRadio::Actor)
  std::shared_ptr<ble::sim::SimGattPlatform> station;      // and its station on the medium
  std::shared_ptr<ports::BleRadio> port;                   // whichever of the two the core holds
  std::shared_ptr<FakePeerTrust> trust = std::make_shared<FakePeerTrust>();
  std::shared_ptr<KeptLinks> dispatched = std::make_shared<KeptLinks>();
  std::string visible_key;  // this core's BLE-visible token, hex

  // The actor's console lines so far.
  std::vector<std::string> console() const {
    std::lock_guard l(*mu);
    return *lines;
  }
  std::vector<ble::BleSighting> sightings() const {
    std::lock_guard l(*mu);
    return *heard;
  }
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ble::BleSighting>> heard = std::make_shared<std::vector<ble::BleSighting>>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

// Starts the BLE control plane of a core made with the session's pairing,
// visible to everyone, with `listener` (a silent one when null) hearing its
// pairings; fails the test on error.
void start_paired_control(BleCore& core, std::shared_ptr<::qv::pairing::PairingListener> listener = nullptr);
// `core` has heard the beacon of the radio `peer_key` (waits for it).
bool sees(const BleCore& core, std::string_view peer_key);

// A link `dialer` made to `answerer` (both with their control plane up) and
// the raw conn of each end: the dialer's first line, a session hello, hands
// the answerer's end to its test receiver, so the test reads and writes both
// ends itself. Fails the test when the link does not come up.
struct TestLinkEnds {
  std::shared_ptr<ports::BleRawConnection> dialer;
  std::shared_ptr<ports::BleRawConnection> answerer;
};
void open_test_link(BleCore& dialer, BleCore& answerer, TestLinkEnds& out);
// `me` holds a pairing record of the device `peer_pub` (one fixed pairing
// key, so both ends derive the same seal), reached over its conn `conn`,
// and takes the seal-salt half that link opened with.
void record_test_pairing(BleCore& me, const crypto::Ed25519PublicKey& peer_pub, const std::string& conn);

class BleCores {
 public:
  // `unix_ms`: the wall clock at the start (a core that talks to the test
  // account server needs today's, as the server checks request times).
  explicit BleCores(ble::sim::SimMediumConfig config = {}, ble::BleTimings timings = {},
                    CoreRadio radio = CoreRadio::Direct, std::uint64_t unix_ms = 1'700'000'000'000);
  ~BleCores();
  BleCores(const BleCores&) = delete;
  BleCores& operator=(const BleCores&) = delete;

  // A core whose radio is on the medium under `address`; fails the test on error.
  // `knobs` apply to the direct radio (its disable_adapter to either).
  BleCore& add(const std::string& address, ble::sim::SimRadioKnobs knobs = {}, BleCoreSetup setup = {});
  CoreRadio radio_kind() const { return kind_; }
  // Closes the core's session and opens it again on the same data folder
  // (a restart): a new link and radio under the same address, in memory
  // nothing of the old run. `while_closed` runs between the close and the
  // open (a restart that lost a file it never got to write).
  void reopen(BleCore& core, const std::function<void()>& while_closed = {});
  // The core's radio powered on or off, as the platform reports it to
  // either radio.
  void set_power(BleCore& core, bool on);

  SteppedClock& clock() { return clock_; }
  ble::sim::SimMedium& medium() { return *medium_; }

 private:
  void open(BleCore& core, ble::sim::SimRadioKnobs knobs);

  // Declared first: outlives everything that sleeps on it or posts through it.
  SteppedClock clock_;
  ScopedHostKeyStore keyring_{std::make_shared<FakeHostKeyStore>()};
  ble::BleTimings timings_;
  CoreRadio kind_;
  std::shared_ptr<ble::sim::SimMedium> medium_;
  std::vector<std::unique_ptr<BleCore>> cores_;
};

}  // namespace qv::testing
