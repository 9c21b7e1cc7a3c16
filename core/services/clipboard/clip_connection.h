// A clipboard connection between two devices of one account, on a LAN
// control line: the dialing side sends a plain clipboard-hello, both ends
// run the same-account key exchange, and the sealed clipboard messages
// follow. This file holds both ends' protocol over an already open line; the
// session dials, admits and caches lines (core/session/clipboard/).
//
// The serving side checks every update's origin against the device the key
// exchange proved; the dialing side checks that the device that answered is
// the one it dialled and that the account has not revoked it, so clipboard
// contents never go to another device that holds the account's credentials.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/nearby/key_material.h"

namespace qv::clipboard {

// What both ends need of the core.
struct ClipPeerHost {
  std::shared_ptr<ClipboardService> service;
  std::function<Result<nearby::KexCredentials>()> credentials;
  // Whether the account revoked the device (64 lower-case hex).
  std::function<bool(const std::string&)> is_revoked;
  const WaitClock* clock = &system_wait_clock();
  // Answers an opened fetch of `clip_id` by the proven `peer` (never blocks);
  // none: this end serves no file clip.
  std::function<void(const std::string& clip_id, const std::string& peer)> serve_fetch;
  // The proven `peer` opened a connection from `from` (the line's peer
  // address, when it has one): its LAN dial hint may follow it. Blocking.
  std::function<void(const std::string& peer, const std::optional<ports::SocketAddr>& from)> rearm_dial_hint;
};

// An open clipboard connection: the line, its secret and the peer it proved.
struct ClipWire {
  std::shared_ptr<ports::ControlTransport> line;
  crypto::SecretBytes kex_secret;
  std::string peer_device;
};

// Serves one admitted line whose clipboard-hello was read. Ends with success
// on a silence after the exchange, a closed line or a frame that fails to
// open; with an error for a silent or wrong opening or a failed exchange.
boost::asio::awaitable<Status> serve_clip_connection(ClipPeerHost host, std::shared_ptr<ports::ControlTransport> line);

// The dialing side on a freshly opened line to `target_device`: hello, key
// exchange, then the check of who answered (VerificationFailed "clipboard:
// dialed {} but {} answered" or "clipboard: {} is revoked on this account",
// ids cut to 16). No time bound of its own.
boost::asio::awaitable<Result<ClipWire>> open_clip_wire(const ClipPeerHost& host,
                                                        std::shared_ptr<ports::ControlTransport> line,
                                                        std::string target_device);

// Sends one message on the wire within the push bound: Transport
// "clipboard: push send timed out" when it does not leave in time.
boost::asio::awaitable<Status> push_on_wire(const ClipPeerHost& host, ports::ControlTransport& line,
                                            wires::ControlMessage message);

// Seals `clip` for the wire and pushes it.
boost::asio::awaitable<Status> push_clip(const ClipPeerHost& host, ClipWire& wire, const ClipRecord& clip);

}  // namespace qv::clipboard
