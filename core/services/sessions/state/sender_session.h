// SenderSession: one outgoing transfer, shared by the open path (through its
// SendSessionHandle), the send registry, the start and the block-stream loop.
// The fixed part is set at creation; the mutable part sits behind "sender
// session lock", taken for a few field accesses and never across a
// suspension point.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/services/sessions/state/control_inbox.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/session_error.h"

namespace qv::sm {
class PeerTransferTable;
}

namespace qv::sessions {

class DataSupervisor;

// The core's transfer observer: makes a send's data-plane client, hears how
// many bytes a send still has to move, and when it is finished. None fail.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual std::shared_ptr<ports::DataPath> make_data_path(std::string base_url, std::string peer_tls_fingerprint,
                                                          bool holds_wifi_group) = 0;
  virtual void remaining_bytes(const SessionId& session_id, std::uint64_t remaining) = 0;
  virtual void end_tracking(const SessionId& session_id) = 0;
};

enum class CancelledBy : std::uint8_t { Local = 0, Peer = 1, None = 2 };

// The receiver's committed position of a file, as one "progress" line gives it.
struct CommittedReply {
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint64_t committed_block_index = 0;
  friend bool operator==(const CommittedReply&, const CommittedReply&) = default;
};

struct SenderSessionState {
  std::optional<std::string> peer_device_id;
  std::vector<transfer::FileMeta> files;
  std::shared_ptr<ports::DataPath> data_channel;
  std::shared_ptr<DataSupervisor> data_supervisor;
  std::uint64_t current_file_index = 0;
  std::uint64_t current_file_progress = 0;
  std::uint32_t current_block_size = 0;
  bool repath_pending = false;
  // Files whose committed position was asked for ahead of their turn (the
  // next file's question goes out with the one before's last poll, so a send
  // of many small files waits one round trip less per file), by file id text,
  // with the answer once it came.
  std::map<std::string, std::optional<CommittedReply>> asked_ahead;
  // The receiver's verdicts that came before their file's completion phase
  // (a resend's prepare verifies at once a file the receiver already held
  // whole), by file id text: none for "file-verified", else the reason of
  // its "file-failed".
  std::map<std::string, std::optional<std::string>> early_verdicts;
  CancelledBy cancelled_by = CancelledBy::None;
  std::uint8_t lane = kNoDataClass;
  SessionState state = SessionState::Active;
  // The blocked hold's reason and deadline (monotonic ms of the hold's
  // clock): set while a file is held, cleared by the next block that lands.
  std::optional<std::string> blocked_mark;
  std::optional<std::uint64_t> hold_deadline_ms;
  // Which files of the running start the receiver verified, by manifest
  // index: with several files in flight the first file not verified need not
  // be the last one that was delivered.
  std::vector<bool> delivered;
  // A failure went to the listener in this start: with several files in
  // flight a second file's failure is not the session's second failure.
  bool failure_reported = false;
};

class SenderSession {
 public:
  SessionId session_id{};
  std::string session_id_text;  // 32 lowercase hex
  std::string data_base_url;
  // The name the peer's certificate gives, for the history row; empty when
  // the session did not learn one.
  std::string peer_display_name;
  std::shared_ptr<ports::ControlTransport> control;
  std::shared_ptr<TransferObserver> observer;
  std::shared_ptr<SendListener> listener;
  std::shared_ptr<sm::PeerTransferTable> peer_transfer;  // may be null
  std::optional<ports::SocketEndpoint> peer_data_addr;
  crypto::X25519PublicKey own_eph_pub{};
  crypto::SecretBytes transfer_key;
  SessionTimeouts timeouts{};
  // The wall clock the progress rate reads.
  const Clock* clock = &system_clock();
  // The clock the waits for the receiver's answers sleep on.
  const WaitClock* wait_clock = &system_wait_clock();
  // The pairing service's answer whether a control wire to this peer can come
  // back; unset while no unified-device hook is wired in (a delivery left
  // unknown then waits its full bound).
  std::function<bool(const std::string& peer_device_id)> peer_can_reconnect;
  // Whether the core this send belongs to is closing (SendCore::core_closing).
  std::function<bool()> core_closing;

  NamedMutex<SenderSessionState> state{"sender session lock"};
  // The control wire's lines one file's step read for another file's.
  ControlInbox inbox;
};

// The guarded state setter: Cancelled never changes; Paused takes only a
// terminal state. A stored terminal state ends the peer's transfer row; a
// stored live state sets it again when the peer is known.
void set_session_state(SenderSession& s, SessionState next);
// SendCancelled while the state is Cancelled.
std::optional<SessionError> check_not_cancelled(SenderSession& s);
bool is_paused(SenderSession& s);
// Tells the observer the session is finished and ends the peer's
// peer_transfer row.
void end_peer_transfer_row(SenderSession& s);
// Marks the session cancelled by `who` unless it already was; true when this
// call cancelled it.
bool cancel_session(SenderSession& s, CancelledBy who);

bool is_terminal(SessionState s);

}  // namespace qv::sessions
