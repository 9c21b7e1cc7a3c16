// The receiver's side of a running receive's control line: it answers
// progress queries and probes, follows the sender's pause, resume, block and
// cancel, sends each file's verdict ("file-verified" / "file-failed") as
// soon as the sink has one, and decides when the receive has ended. One
// coroutine per receive on the core runtime; no lock is held across an
// await; listener calls run on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/negotiation_tap.h"
#include "core/ports/transports/upload_sink.h"
#include "core/transfer/partial_file.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/services/sessions/receiver/receive_session_record.h"
#include "core/services/sessions/session_types/negotiation_state.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::sessions {


// The sender's capability advert, offered during its path pick, with the
// session's control anchor lent to whoever forms the direct link: while the
// formation runs, the loop reads no line of its own.
struct PeerWifiOffer {
  std::string session_id;  // 32 lowercase hex
  transfer::SessionIdBytes session{};
  std::string peer_device_id;
  wires::PeerWifiCapsAdv peer_adv;
  std::shared_ptr<ports::ControlTransport> anchor;
  peer_wifi::PeerWifiEnv env{};  // where the receive's adapter and link rows are
  // Hands a watcher of the session's block sources to the data plane; none:
  // the group is kept until the receive ends.
  std::function<void(ports::PeerAddressWatcher)> watch_block_sources{};
};

// What the loop may hand on; every member is optional.
struct ReceiveLoopHooks {
  std::function<NegotiationState(const std::string& session_id)> negotiation_state;
  std::function<void(const wires::PathSwitch& line)> path_switch;
  std::function<void(const std::string& session_id, bool ended_well)> negotiation_ended;
  // Runs a listener call off the runtime's workers (the core runtime's
  // run_client_callback); empty: the call runs inline.
  std::function<boost::asio::awaitable<void>(std::move_only_function<void()>)> client_call;
  // Forms a direct Wi-Fi link for the session; the loop awaits it.
  std::function<boost::asio::awaitable<void>(PeerWifiOffer offer)> peer_wifi_link;
  // Where this receive's direct Wi-Fi adapter and link rows are; empty: the process's.
  std::function<peer_wifi::PeerWifiEnv()> peer_wifi_env;
  // Lets go of a direct Wi-Fi group held for the session (its receive moved
  // to another road).
  std::function<void(const std::string& session_id)> release_group_hold;
};

// Answers a "webrtc-offer" of the session that arrives mid-receive (the
// sender moves the receive onto a data channel) on the session's line as
// the loop lends it, given the receive's cancel flag; the session's "cancel"
// that arrived meanwhile, if any. The loop awaits it.
using MidsessionWebrtcAnswer = std::function<boost::asio::awaitable<std::optional<ports::TapCancel>>(
    wires::WebrtcOffer offer, std::shared_ptr<ports::ControlTransport> line,
    std::shared_ptr<std::atomic<bool>> user_cancel)>;

// The probe-ack for a probe-proof line, from the session's probe key.
using ProbeAnswer = std::function<wires::ProbeAck(const wires::ProbeProof& proof)>;

// The data server's committed counters of one of the session's files; none
// when it knows no such file.
using CommittedLookup = std::function<std::optional<transfer::CommittedOffsets>(const transfer::FileId& file)>;

// This receiver's "lan-host" candidates: its addresses with the control port
// it listens on.
using LanCandidates = std::function<std::vector<wires::Candidate>()>;

struct ReceiveLoopInputs {
  std::shared_ptr<ports::ControlTransport> control;
  std::shared_ptr<ReceiveSessionRecord> record;
  std::shared_ptr<ReceiveHistory> history;        // optional
  std::string peer_device_id;                     // the admitted sender's
  CommittedLookup committed;
  ProbeAnswer answer_probe;
  // Answers the sender's "candidates" for this session during its path pick;
  // empty: answered with no candidates.
  LanCandidates lan_candidates;
  ReceiveLoopHooks hooks;
  // Empty: a mid-session "webrtc-offer" is dropped.
  MidsessionWebrtcAnswer webrtc_answerer;
  SessionTimeouts bounds;  // receive_pass, blocked_watch, receive_idle, receive_pause_deadline
  const Clock* clock = &system_clock();
};

// Serves the line until the receive ends. Success: the line closed, either
// side cancelled, or a closeless line's receive reached its end. Errors:
// Transport "the transfer waited too long for a connection: {reason}" /
// "the transfer was declined: Local|Peer", Protocol "bad file id in
// progress-query", a send's error, a receive error other than the line
// closing. When files remain unfinished the end is reported once to the
// listener (ConnectionLost "connection lost: the control link closed before
// the transfer finished" for a line that closed mid-file).
boost::asio::awaitable<Status> receiver_control_loop(ReceiveLoopInputs in);

// The six blocked reasons this build knows; a peer's other reason reads as
// "unrecognised", an empty one as "peer-paused".
std::string known_blocked_reason(std::string_view reason);

// How a receive ends whose sender said its send failed on its own side (a
// "cancel" with the reason "sender-failed"): a failure, not a cancel.
bool cancel_says_sender_failed(const wires::Cancel& cancel);
QvError sender_failed_error();
// Keeps that failure as the history's (unless one is kept already), ends the
// files still in flight with the reason "sender-failed" and writes the row;
// the failure to report.
QvError end_receive_as_sender_failed(ReceiveHistory* history);

}  // namespace qv::sessions
