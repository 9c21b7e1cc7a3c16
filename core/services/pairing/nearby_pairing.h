// Nearby pairing as the core session runs it: the operations the pairing
// commands call (show a code, scan one, pick a device, confirm the SAS,
// cancel), the receiver that answers a hello arriving on a LAN control
// connection, and the LAN pairing task of the device that starts one.
//
// Thread-safe. The command operations block their (offload) thread until the
// core runtime has done the step; never call them from a runtime worker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/raw_stream.h"
#include "core/ports/transports/socket_addr.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/pairing_ble_dial.h"
#include "core/services/pairing/pairing_wire.h"

namespace qv {
class SafeRuntime;
class TaskList;
}  // namespace qv

namespace qv::pairing {

inline constexpr std::uint16_t kLanControlPort = 53318;
inline constexpr std::string_view kQrPlaceholderAddress = "0.0.0.0:53318";

// What the pairing service asks of the core around it.
struct NearbyPairingPorts {
  // This device's pairing identity; Keystore error when there is none yet.
  std::function<Result<PairingIdentity>()> identity;
  // The LAN control address to put in a pairing code ("ip:port"), or none.
  std::function<std::optional<std::string>()> lan_address;
  // A connected stream to a peer's LAN control address.
  std::function<boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>>(ports::SocketAddr)> dial;
  // The last known LAN address of a device ("ip:port"), for `begin_pairing`.
  std::function<std::optional<std::string>(const std::string& device_id)> peer_address;
  // The BLE link and the device list, for pairings over BLE; null: none.
  std::shared_ptr<PairingBleDial> ble;
  // The BLE token the device list holds for a device, for `begin_pairing`
  // toward a device that has no LAN address.
  std::function<std::optional<std::string>(const std::string& device_id)> peer_ble_token;
};

class NearbyPairing : public std::enable_shared_from_this<NearbyPairing> {
 public:
  // `runtime` is borrowed: its owner keeps it alive for as long as the
  // pairing is used; after it is gone the operations fail.
  NearbyPairing(std::shared_ptr<LivePairingState> state, NearbyPairingPorts ports, std::shared_ptr<SafeRuntime> runtime,
                TaskList* tasks, const WaitClock& clock = system_wait_clock());

  const std::shared_ptr<LivePairingState>& state() const { return state_; }

  // The pairing code to show; arms a receiver that answers only hellos
  // proving this code. Errors: NoRadioAvailable, the identity's, Protocol
  // "nearby pairing: set_pairing_listener not called".
  Result<std::string> get_pairing_qr();
  // Pairs with a picked device over its LAN address (mode "sas"). The
  // pairing id, or InvalidArgument/Protocol/Transport as the commands list.
  Result<std::string> begin_pairing(const std::string& device_id);
  // Pairs with the device a scanned code names (mode "qr"): over the LAN
  // address it carries, else over BLE toward the code's device.
  Result<std::string> begin_pairing_from_qr(const std::string& payload);
  // Pairs with a device seen over BLE by its token (mode "sas"): parks the
  // pairing and dials; the pairing runs once the link lands. The pairing id,
  // or the refusals of the BLE start (target hidden, "pairing already in
  // progress", a live link, no fresh sighting, the dial's error).
  Result<std::string> begin_pairing_over_ble(const std::string& token);
  // The user's SAS answer; the resulting confirm or abort goes to the peer.
  Status confirm_pairing_sas(const std::string& pairing_id, const std::vector<std::string>& expected);
  // Ends a pairing in flight (an abort "cancel" when the peer can know of
  // it). An unknown id succeeds and changes nothing.
  Status cancel_pairing(const std::string& pairing_id);

  // The receiver of a connection (LAN or BLE) whose first line is a pairing
  // line. The verified peer's device id, or none; failures reach the
  // listener and the log.
  boost::asio::awaitable<std::optional<std::string>> serve_pairing_connection(std::shared_ptr<PairingWire> wire,
                                                                              std::string transport);

  // Registers a prepared initiator in flight and runs it over a LAN
  // connection to `addr` (quick share's scanned and typed codes). The
  // pairing id.
  Result<std::string> start_lan(std::shared_ptr<SharedEngine> session, ports::SocketAddr addr);
  // Registers a prepared initiator in flight and runs it over `wire`, a BLE
  // link quick share reached by its rendezvous. The verified peer, or none.
  boost::asio::awaitable<std::optional<std::string>> run_initiator_over(std::shared_ptr<SharedEngine> session,
                                                                        std::shared_ptr<PairingWire> wire,
                                                                        std::string conn_id) {
    return run_parked_ble_pairing(weak_from_this(), std::move(session), std::move(wire), std::move(conn_id));
  }
  // Runs a connection whose first line is a hello for `session` (a
  // quick-share window's engine): registered in flight under the hello's
  // pairing id and pumped to its end. The verified peer, or none.
  boost::asio::awaitable<std::optional<std::string>> serve_with_engine(std::shared_ptr<SharedEngine> session,
                                                                       std::shared_ptr<PairingWire> wire,
                                                                       std::optional<std::string> peer_addr);
  const WaitClock& clock() const { return clock_; }
  // What the pairing asks of the core (quick share asks the same).
  const NearbyPairingPorts& ports() const { return ports_; }

 private:
  Result<PairingIdentity> identity_for_flow();
  boost::asio::awaitable<void> run_lan_pairing(std::shared_ptr<InflightPairing> entry, ports::SocketAddr addr);
  // The BLE start once the engine is built: checks, park, dial.
  Result<std::string> start_ble(const std::string& token, PairingEngine engine);
  // The initiator's run over a connection: sends the prepared hello, pumps
  // the answers. The verified peer's device id, or none.
  boost::asio::awaitable<std::optional<std::string>> run_pairing_sender(std::shared_ptr<InflightPairing> entry,
                                                                        std::shared_ptr<PairingWire> wire);
  // The parked pairing's run once its BLE link landed: registers it in flight
  // and runs the sender over the link.
  static boost::asio::awaitable<std::optional<std::string>> run_parked_ble_pairing(
      std::weak_ptr<NearbyPairing> weak, std::shared_ptr<SharedEngine> session, std::shared_ptr<PairingWire> wire,
      std::string conn_id);
  boost::asio::awaitable<Status> confirm_on_runtime(std::shared_ptr<InflightPairing> entry, std::string pairing_id,
                                                    std::vector<std::string> expected);
  boost::asio::awaitable<Status> cancel_on_runtime(std::shared_ptr<InflightPairing> entry, std::string pairing_id);

  std::shared_ptr<LivePairingState> state_;
  NearbyPairingPorts ports_;
  // Borrowed, never owned: the pairing's own tasks hold the pairing, so an
  // owning handle here would let a task frame keep the runtime alive past
  // its owner (and drop it on one of its own threads).
  std::weak_ptr<SafeRuntime> runtime_;
  std::shared_ptr<SafeRuntime> runtime() const;
  TaskList* tasks_;
  const WaitClock& clock_;
};

// "1.2.3.4:5" or "[::1]:5"; none when it is not an IP address and port.
std::optional<ports::SocketAddr> parse_socket_addr(std::string_view text, std::uint16_t default_port);

}  // namespace qv::pairing
