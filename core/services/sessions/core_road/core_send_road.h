// The sender's road over a core session, in the order the front-end commands
// call it: open a send session to a peer's LAN control address (dial, the
// certificate handshake with this device's identity from the key store, the
// data path settled, the session registered on the core's SendCore), then
// start the transfer with the core's history writer. All of it blocks: call
// from a plain thread (the shell's offload thread), never a runtime worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/lan_ports.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::session {
class CoreSession;
}

namespace qv::sessions {

// A peer as the unified device list knows it: its LAN control address
// (`lan_control_addr`) and, when known, the device id it must prove.
struct LanSendTarget {
  ports::SocketEndpoint control_addr;
  std::optional<std::string> expected_device_id;  // 64 lowercase hex
  // The peer's data-plane port on the control address's host.
  std::uint16_t data_port = lan::kDataPort;
};

// The target of a unified device row: its `lan_control_addr` text
// ("a.b.c.d:port" or "[v6]:port") and its device id. InvalidArgument "bad
// LAN control address: {text}" otherwise.
Result<LanSendTarget> lan_send_target_of(std::string_view lan_control_addr, std::optional<std::string> device_id);

struct SendRoadOptions {
  SessionTimeouts timeouts{};  // the handshake's; the send itself uses the SendCore's
  std::chrono::milliseconds dial_timeout{5000};
  // Opens the session's control line; none: a LAN control line dialled to
  // the target's control address. (A mux link's anchor, for one.)
  std::shared_ptr<ControlDialer> dialer;
  // The road was settled before the handshake (the target's addresses are an
  // AWDL bridge's loopback lanes): the data goes to the target's data port on
  // the control address's host and no path pick runs.
  bool path_settled = false;
};

// Where the send's data goes, settled between the handshake and the send.
struct SendPathChoice {
  ports::SocketEndpoint data_addr;
};

// The path pick over the handshake's control line (a plain LAN anchor): the
// candidates are exchanged, the peer's LAN candidates probed with the
// session's key, and the confirmed one's data address is where the data
// goes. Nothing is asked on a plain anchor. The pick's errors unchanged
// ("peer did not return candidates within 15s (peer gone?)", "no local data
// path: ..."); Protocol "the peer does not know this device (unknown-peer)";
// Transport "no local data path: this send can only take the LAN" when the
// pick chose a lane this road cannot open yet.
Result<SendPathChoice> settle_send_path(session::CoreSession& core, const CertHandshakeOutcome& outcome,
                                        const LanSendTarget& target, const SendRoadOptions& options);

// Dials `target`, runs the certificate handshake as this device (own
// certificate, signing key, TLS fingerprint; the peer must show a
// certificate of this device's account), settles the path and registers
// the session (state Active) on the core's SendCore. Errors: the key
// store's (NoAccount without an account); the dial's Transport error; the
// handshake's (CertInvalid "peer rejected session (different account or
// cert invalid)" when the receiver refused us, ...); CertInvalid "peer
// device id does not match the expected device" when the peer is another
// device than the one expected. Dropping the handle unregisters the session.
Result<SendSessionHandle> open_lan_send_session(session::CoreSession& core, const LanSendTarget& target,
                                                std::shared_ptr<SendListener> listener, SendRoadOptions options = {});

// Whether `e` is one of the dial's errors ("connect control {addr}: ..."):
// the road's control line never opened, so nothing reached the peer.
bool lan_control_line_never_opened(const QvError& e);

// Describes local files for a send (block_size 0: the default 4 MiB), each
// read once, a few side by side (file_metas_of). file_meta_of's errors, the
// first failing path's.
Result<std::vector<SendFile>> describe_send_files(const std::vector<std::filesystem::path>& paths,
                                                  std::uint32_t block_size = 0);

struct CoreTransferRequest {
  std::vector<SendFile> manifest;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> message_text;
  bool keep_for_retry = true;
  int resumes = 0;  // how often the send was already resumed by itself
};

// Runs the whole send of an open session on the core's SendCore and writes
// its history record through the core's ordered transfer_history.json
// writer; the send's error otherwise.
Status start_core_transfer(session::CoreSession& core, const SendSessionHandle& handle, CoreTransferRequest request);

}  // namespace qv::sessions
