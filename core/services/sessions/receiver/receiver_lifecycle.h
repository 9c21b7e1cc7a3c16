// Starting and stopping a receiver: the LAN data server (TCP 53317, started
// through the core's transport provider), the control listener on
// 0.0.0.0:53318 with its IPv6 twin, and the control accept task that routes
// each connection. The handle the start gives stops all of it; a start that
// fails part-way leaves nothing bound.
//
// start_receiver blocks (the data server's start waits until it is bound):
// call it from a plain thread. The accept task runs on a strand of `executor`,
// and each connection's task on a strand of its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/lan_ports.h"
#include "core/domain/named_mutex.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/control_router.h"
#include "core/services/sessions/receiver/receiver_context.h"

namespace qv::lan {
class LanDataServer;
}
namespace qv::transports {
class TransportProvider;
}

namespace qv::sessions {

// What a receiver start needs; ports come from lan_ports.h unless a test
// chooses its own (0 lets the system pick).
struct ReceiverStartInputs {
  boost::asio::any_io_executor executor;
  // The core's transport provider, which starts the data server; not null.
  std::shared_ptr<transports::TransportProvider> transports;
  crypto::Bytes tls_cert_der;
  crypto::SecretBytes tls_key_der;
  std::string bind_ip = "0.0.0.0";
  std::uint16_t data_port = lan::kDataPort;
  std::uint16_t control_port = lan::kControlPort;
  // Everything admission reads but the data plane and registries, which the
  // start fills in.
  std::shared_ptr<AdmissionContext> admission;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<ReceiveMirrors> mirrors = std::make_shared<ReceiveMirrors>();
};

// A running receiver. Releasing it (or stop()) raises the shutdown flag and
// stops the data server; the accept task exits within one tick. Connections
// already routed run on until their own sessions end.
class ReceiverHandle {
 public:
  ReceiverHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<lan::LanDataServer> server,
                 std::shared_ptr<ports::ListenerHealth> health, std::shared_ptr<ReceiverRegistries> registries,
                 std::shared_future<void> accept_ended = {});
  ~ReceiverHandle();
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;

  void stop();
  // Stops, then blocks until the control listener and its twin are closed
  // (the accept task has seen the stop, within one accept tick), so a
  // receiver started next can bind the same ports. Never from a runtime
  // worker.
  void stop_and_release();
  bool running() const { return !shutdown_->load(std::memory_order_acquire); }
  // The bound data and control listener addresses.
  std::optional<ports::ListenerAddr> data_addr() const;
  std::optional<ports::ListenerAddr> control_addr() const;
  const std::shared_ptr<ReceiverRegistries>& registries() const { return registries_; }
  const std::shared_ptr<lan::LanDataServer>& data_server() const { return server_; }
  const std::shared_ptr<ports::ListenerHealth>& health() const { return health_; }
  // The receiver's own liveness, for records that outlive it.
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::shared_ptr<lan::LanDataServer> server_;
  std::shared_ptr<ports::ListenerHealth> health_;
  std::shared_ptr<ReceiverRegistries> registries_;
  std::shared_future<void> accept_ended_;  // ready once the accept task has ended
  std::mutex stop_mu_;
};

// Starts a receiver. Errors: the data server's start error (nothing else was
// started); Transport "bind control {addr}: {}" or "control local_addr: {}"
// (the data server is stopped again and nothing stays registered).
Result<std::unique_ptr<ReceiverHandle>> start_receiver(ReceiverStartInputs inputs);

// What a nearby (BLE or unpaired) session needs of the running receiver.
struct NearbyReceiverRecord {
  std::shared_ptr<ReceiveListener> listener;
  std::shared_ptr<IncomingNearbyListener> nearby_listener;
  std::filesystem::path download_dir;
  std::optional<ports::ListenerAddr> control_addr;
  std::shared_ptr<std::atomic<bool>> shutdown;  // the receiver's; raised once it stopped
  std::shared_ptr<ReceiverRegistries> registries;
  // The receiver's context, held weakly: a stopped receiver leaves the
  // receivers list even while its record stays.
  std::weak_ptr<ReceiverContext> receiver;
};

// The core's one nearby receiver record: at most one running nearby receiver.
// The record stays after its receiver stops, until a start replaces it.
class NearbyReceiverSlot {
 public:
  // Takes the slot for a receiver; a record left by a receiver that has
  // stopped is replaced. Protocol "nearby receiver already running" while the
  // recorded receiver runs.
  Status claim(NearbyReceiverRecord record);
  Status claim(const ReceiverHandle& receiver);
  // Whether a record is held and its receiver still runs.
  bool running() const;
  // Puts the record in, replacing any earlier one.
  void install(NearbyReceiverRecord record);
  // A copy of the record, or Protocol "no running Nearby receiver to drive a
  // BLE session" when none was installed.
  Result<NearbyReceiverRecord> record() const;
  // The recorded receiver's registries; errors as record().
  Result<std::shared_ptr<ReceiverRegistries>> context() const;

 private:
  NamedMutex<std::optional<NearbyReceiverRecord>> record_{"nearby receiver lock"};
};

}  // namespace qv::sessions
