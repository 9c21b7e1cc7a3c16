// start_transfer: one whole send over an open, registered session. It asks the
// receiver to prepare (one upload token per file), moves to the relay when
// the internet path dies before the answer, streams the files one after
// another, and then writes the history record, ends the guidance negotiation
// and parks a failed send for a retry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/sender/block_stream.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/session/parked_sends.h"
#include "core/session/transfer_history.h"

namespace qv {
class SafeRuntime;
}
namespace qv::transports {
class TransportProvider;
}

namespace qv::sessions {

class GuidanceRegistry;

// The core-wide services every send of this device uses.
struct SendCore {
  std::shared_ptr<SafeRuntime> runtime;
  // The core's transport provider: every send's rungs come from it. Required
  // by new_sender_session.
  std::shared_ptr<transports::TransportProvider> transports;
  std::shared_ptr<SendSessions> send_sessions = std::make_shared<SendSessions>();
  std::shared_ptr<session::ParkedSends> parked = std::make_shared<session::ParkedSends>();
  std::shared_ptr<sm::PeerTransferTable> peer_transfer;  // may be null
  std::shared_ptr<TransferObserver> observer;
  std::shared_ptr<FileSource> files;
  GuidanceRegistry* guidance = nullptr;  // null: the process-wide registry
  SessionTimeouts timeouts{};
  const Clock* clock = &system_clock();  // the core's; each session's progress rate reads it
  // Writes one send's history record (record_send_history on the core).
  std::function<void(const session::SendHistoryArgs&)> record_history;
  // Whether a peer is one of this account's devices or a paired one; whether
  // it is blocked. Unset: neither.
  std::function<bool(const std::string& peer)> own_or_paired;
  std::function<bool(const std::string& peer)> peer_blocked;
  std::shared_ptr<BlockedHold> blocked_hold;  // null: a SenderBlockedHold over `guidance`
  // Whether the core is closing: a delivery its control wire left unknown is
  // then given up at once, as no wire will come back to tell, rather than
  // hold the close open for its whole bound. Unset: never.
  std::function<bool()> core_closing;
};

// The core's transfer observer: LAN data paths from the core's transport
// provider (the binding kind for a send that holds a Wi-Fi group), the
// remaining bytes of each tracked send, and the end of its tracking.
class CoreTransferObserver final : public TransferObserver {
 public:
  // `transports` must not be null.
  explicit CoreTransferObserver(std::shared_ptr<transports::TransportProvider> transports);
  std::shared_ptr<ports::DataPath> make_data_path(std::string base_url, std::string peer_tls_fingerprint,
                                                  bool holds_wifi_group) override;
  void remaining_bytes(const SessionId& session_id, std::uint64_t remaining) override;
  void end_tracking(const SessionId& session_id) override;
  std::optional<std::uint64_t> remaining_of(const SessionId& session_id) const;

 private:
  std::shared_ptr<transports::TransportProvider> transports_;
  NamedMutex<std::map<SessionId, std::uint64_t>> remaining_{"transfer observer lock"};
};

// The SenderSession of a finished certificate handshake (state Active, its
// base URL and data path, a supervisor with the provider's LanDirect rung),
// registered.
SendSessionHandle new_sender_session(SendCore& core, CertHandshakeOutcome outcome,
                                     std::shared_ptr<SendListener> listener, ports::SocketEndpoint peer_data_addr);

// The data-plane client's errors as the core's (certificate, session key,
// Merkle root, boundary, token, HTTP status, transport).
QvError upload_error_into_core(const ports::DataPlaneError& e);

boost::asio::awaitable<Status> start_transfer_core(SendCore& core, std::vector<SendFile> manifest,
                                                   std::shared_ptr<SenderSession> session);

struct StartRequest {
  SendCore* core = nullptr;
  const SendSessionHandle* handle = nullptr;
  std::vector<SendFile> manifest;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> message_text;
  bool keep_for_retry = true;
  int resumes = 0;  // how often the send was already resumed by itself
};

// The synchronous entry: runs the send on the core runtime from a plain
// thread, then does the bookkeeping.
Status start_transfer_blocking(StartRequest request);

}  // namespace qv::sessions
