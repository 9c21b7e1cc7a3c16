// The receiver of a core session: start_receiver (this device belongs to an
// account), start_nearby_only_receiver (it has none), stop_receiver, and the
// context the BLE link drives nearby sessions with. A start reads this
// device's identity from the key store, starts the LAN data server and the
// control listener with its IPv6 twin, registers its ReceiverContext in the
// core's receivers list and spawns the control accept task on the core
// runtime; the CoreReceiver it returns stops all of it.
//
// The starts block (the data server's start waits until it is bound): call
// them from a plain thread, never from a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/error.h"
#include "core/domain/lan_ports.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/services/sessions/receiver/receiver_lifecycle.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transfer/free_space.h"

namespace qv::session {
class CoreSession;
}

namespace qv::sessions {

// Where a receiver listens and how long it waits. The product uses the
// defaults (the LAN ports, every address); a test may choose its own.
struct ReceiverOptions {
  std::string bind_ip = "0.0.0.0";
  std::uint16_t data_port = lan::kDataPort;
  std::uint16_t control_port = lan::kControlPort;
  std::optional<SessionTimeouts> bounds;  // none: the core's own
  transfer::FreeSpaceSource free_space;   // empty: the file system's own figure
};

// A running receiver of a core. Dropping it (or stop()) stops the accept
// task and the data server; its context then leaves the receivers list.
class CoreReceiver {
 public:
  CoreReceiver(std::unique_ptr<ReceiverHandle> handle, std::shared_ptr<ReceiverContext> context)
      : handle_(std::move(handle)), context_(std::move(context)) {}

  void stop() { handle_->stop(); }
  // Stops and waits until its ports are free again (never on a runtime worker).
  void stop_and_release() { handle_->stop_and_release(); }
  bool running() const { return handle_->running(); }
  std::optional<ports::ListenerAddr> data_addr() const { return handle_->data_addr(); }
  std::optional<ports::ListenerAddr> control_addr() const { return handle_->control_addr(); }
  const std::shared_ptr<ReceiverContext>& context() const { return context_; }
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return handle_->shutdown_flag(); }

 private:
  std::unique_ptr<ReceiverHandle> handle_;
  std::shared_ptr<ReceiverContext> context_;
};

// The account variant. Errors: the key store's (NoAccount when locked or
// without an account); Io "no download folder set" before the shell set one;
// the roster's NoAccount; the data server's start error; Transport "bind
// control {addr}: {}" or "control local_addr: {}". A failed start leaves no
// port bound and nothing in the receivers list. When the shell registered an
// IncomingNearbyListener, the nearby receiver record is replaced by this
// receiver's.
Result<std::unique_ptr<CoreReceiver>> start_receiver(session::CoreSession& core,
                                                     std::shared_ptr<ReceiveListener> listener,
                                                     ReceiverOptions options = {});

// The account variant in place of a nearby-only receiver (an account came to
// this device while it ran as a guest): the account's keys and roster are read
// first (their errors stop nothing), then `nearby_only` is stopped and its
// ports released, so the account receiver binds the same ones. Blocks as the
// starts do. After a failed start nothing listens and `nearby_only` is empty:
// a next start begins afresh.
Result<std::unique_ptr<CoreReceiver>> replace_with_account_receiver(session::CoreSession& core,
                                                                    std::unique_ptr<CoreReceiver>& nearby_only,
                                                                    std::shared_ptr<ReceiveListener> listener,
                                                                    ReceiverOptions options = {});

// The nearby-only variant: the nearby device identity, and the nearby
// receiver record always installed. Protocol "nearby receiver already
// running" while the recorded receiver runs (a stopped one's record is
// replaced); Keystore "Nearby device identity unprovisioned ..." without
// one; otherwise the account variant's errors but the roster's.
Result<std::unique_ptr<CoreReceiver>> start_nearby_only_receiver(
    session::CoreSession& core, std::shared_ptr<ReceiveListener> listener,
    std::shared_ptr<IncomingNearbyListener> nearby_listener, ReceiverOptions options = {});

// Clears the shell's receiver slot and stops the receiver it held; an empty
// slot changes nothing.
void stop_receiver(std::unique_ptr<CoreReceiver>& slot);

// What the BLE link needs to drive a nearby session on the running receiver.
struct NearbyReceiverContext {
  NearbyReceiverRecord record;
  SessionIdentity identity;               // the nearby device identity
  std::optional<std::string> account_id;  // this device's, when it has one
};

// Protocol "no running Nearby receiver to drive a BLE session" when no
// receiver installed a nearby record (a stopped receiver's still counts);
// the key store's error for the nearby device identity, unchanged.
Result<NearbyReceiverContext> nearby_receiver_context(session::CoreSession& core);

}  // namespace qv::sessions
