// The task that serves a sibling's (or a friend's) lane after the key
// exchange: it reads the lane's first message; for a transfer it answers the
// sender's candidates, settles whether the user must be asked, waits for the
// sender to pick its data rung and serves the session over the lane itself.
// One coroutine per lane on the core runtime; it owns the lane while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/transfer/file_meta.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::nearby {

class NearbyHost;

struct SameAccountRecvBounds {
  std::chrono::milliseconds rung_budget{20'000};      // a lane that is not BLE
  std::chrono::milliseconds ble_rung_budget{90'000};  // a BLE lane
  std::chrono::milliseconds path_hold{120'000};
  std::uint32_t kex_hello_skips = 8;
  std::chrono::milliseconds rotation_heal_wait{10'000};  // a stale sibling's first line
};

// The five flags of the friend gate, in order.
struct GateFacts {
  bool gate_ran = true;
  bool friend_gate = false;
  bool auto_accept = false;
  bool graph_fresh = false;
  bool transfer_accepted = false;
};
// Whether the user must be asked: never on a same-account session; on a
// friend session unless a fresh standing auto-accept or an accepted transfer
// covers it.
bool consent_prompt_needed(const GateFacts& facts);

struct SameAccountRecvInputs {
  std::shared_ptr<ports::ControlTransport> lane;  // the sealed rung of the session
  // What the admitted session talks on (its control mirror); none: the lane.
  std::shared_ptr<ports::ControlTransport> session_control;
  std::shared_ptr<NearbyHost> host;
  std::shared_ptr<sessions::AdmissionContext> receiver;
  sessions::SessionId session_id{};
  std::string session_id_text;  // as the peer sent it
  crypto::Ed25519PublicKey peer_device_key{};
  crypto::X25519PublicKey peer_eph{};
  crypto::SecretBytes session_key;
  std::string peer_name;
  bool is_friend = false;
  std::optional<std::string> friend_account;
  SameAccountRecvBounds bounds{};
};

// Nothing, or (Protocol unless named): "unexpected first post-KEX control
// message: {type}", "out-of-protocol rung peek on a same-account/friend
// session", "unexpected rung marker: {type}", the peek's time-out, the file
// descriptions' errors, the prepare limits' refusal text, Transport "webrtc
// transport is not installed", the lane's errors, the control loop's.
boost::asio::awaitable<Status> run_same_account_recv_driver(SameAccountRecvInputs in);

// A NearbyFileDesc as the core's file description, or Protocol "nearby file
// desc: bad 32-byte hex" / "nearby file desc: bad 16-byte hex".
Result<transfer::FileMeta> parse_nearby_file_desc(const wires::NearbyFileDesc& desc);

// The prepare limits' refusal of a hello's file list, or none; read before
// anything of the list is kept.
std::optional<QvError> nearby_prepare_refusal(const std::vector<wires::NearbyFileDesc>& files);

// What a receive driver answers a sender's candidates with: the address the
// lane arrived on, then the receiver's own LAN candidates (no address twice).
std::vector<wires::Candidate> receive_lan_candidates(const ports::ControlTransport& lane,
                                                     const sessions::AdmissionContext& receiver);

// The in-lane answer to a file-list hello: the key fields are fixed
// placeholders (the key exchange already bound the keys).
wires::SessionAck build_lane_session_ack(std::string session_id_text, bool accept);

}  // namespace qv::nearby
