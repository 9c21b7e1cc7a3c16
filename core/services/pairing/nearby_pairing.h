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
  // Whether the BLE link can carry a pairing now (a role, a radio); until the
  // BLE half lands there is none.
  std::function<bool()> ble_available;
};

class NearbyPairing : public std::enable_shared_from_this<NearbyPairing> {
 public:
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
  // Pairs with the device a scanned code names (mode "qr").
  Result<std::string> begin_pairing_from_qr(const std::string& payload);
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

 private:
  Result<PairingIdentity> identity_for_flow();
  Result<std::string> start_lan(std::shared_ptr<SharedEngine> session, ports::SocketAddr addr);
  boost::asio::awaitable<void> run_lan_pairing(std::shared_ptr<InflightPairing> entry, ports::SocketAddr addr);
  boost::asio::awaitable<Status> confirm_on_runtime(std::shared_ptr<InflightPairing> entry, std::string pairing_id,
                                                    std::vector<std::string> expected);
  boost::asio::awaitable<Status> cancel_on_runtime(std::shared_ptr<InflightPairing> entry, std::string pairing_id);

  std::shared_ptr<LivePairingState> state_;
  NearbyPairingPorts ports_;
  std::shared_ptr<SafeRuntime> runtime_;
  TaskList* tasks_;
  const WaitClock& clock_;
};

// "1.2.3.4:5" or "[::1]:5"; none when it is not an IP address and port.
std::optional<ports::SocketAddr> parse_socket_addr(std::string_view text, std::uint16_t default_port);

}  // namespace qv::pairing
