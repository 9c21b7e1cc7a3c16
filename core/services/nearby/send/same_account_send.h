// The send over an open anchor to a device of this account (or a friend's
// device): the transfer key settled (a live cert link on BLE, else the
// certificate key exchange), the peer recorded as proven, every later line
// sealed on the session's rung, the path pick over it, on a LAN lane the file
// list sent and the receiver's accept awaited, then the hand-over to the
// core session, which starts the sender session.
//
// Blocking: call from an offload or worker thread; every asynchronous step
// runs to completion on the host's runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::nearby {

class NearbyHost;

struct SameAccountSendInputs {
  std::shared_ptr<NearbyHost> host;
  std::string peer;
  std::shared_ptr<ports::ControlTransport> anchor;
  AnchorClass anchor_class = kAnchorClassLan;
  std::vector<sessions::SendFile> files;
  std::shared_ptr<sessions::SendListener> listener;
  KexTrust trust;
  sessions::SessionId session_id{};
  std::function<void()> started;  // the attempt's one-shot started callback; may be empty
  std::optional<std::string> transfer_id;
  KexBounds kex{};
  std::chrono::milliseconds accept_wait{120'000};
  // Tests only: bends the key-exchange hello before it is sent.
  std::function<void(wires::SessionHello&)> bend_kex_hello;
};

// The started sender session, or: "no files in nearby send session"
// (InvalidArgument, before anything else); the credentials' error; "peer has
// no cert-KEX responder on this rung" (a BLE anchor without cert-link keys,
// the anchor untouched); the key exchange's; "same-account/friend peer
// replied unknown-peer (no stranger pairing here)"; the path pick's;
// Transport "no LAN accept-ack from receiver", "the transfer was declined:
// Peer"; on the server path the data channel's negotiation error
// (hold_webrtc_send_lane); the hand-over's.
Result<sessions::SendSessionHandle> run_same_account_send(SameAccountSendInputs in);

// The file list of the file-list hello, in list order, block order kept.
std::vector<wires::NearbyFileDesc> same_account_hello_build(const std::vector<sessions::SendFile>& files);

// Sends the file-list hello and waits for the receiver's in-lane ack: other
// lines keep the wait alive, each with a fresh `wait`.
boost::asio::awaitable<Status> await_lan_accept_ack(std::shared_ptr<ports::ControlTransport> wire, wires::SessionHello hello,
                                                    const WaitClock& clock, std::chrono::milliseconds wait);

}  // namespace qv::nearby
