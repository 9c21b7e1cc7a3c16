// The receive side's supervisor of a session answered over a WebRTC data
// channel. The blocks flow from the channel into the session's in-band engine
// elsewhere; this loop watches the engine's committed progress of every
// accepted file, finalizes each file once all its blocks are in (digest,
// safe name, move into the download folder, report to the listener and to
// the peer), serves what the sender asks on the control line meanwhile
// (progress queries, probe proofs, cancel, a new offer), honours a local
// cancel and gives up after a time without progress.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/webrtc/webrtc_recv_files.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/transfer/inband_engine.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

// A cancel taken off the line while a new offer was answered.
struct WebrtcCapturedCancel {
  std::string session_id;
  std::optional<std::string> reason;
};

// Answers the sender's new offer for the running session; the cancel that
// came meanwhile, if any.
using WebrtcReoffer =
    std::function<boost::asio::awaitable<std::optional<WebrtcCapturedCancel>>(wires::WebrtcOffer offer)>;

struct WebrtcCompletionInputs {
  std::chrono::milliseconds deadline{120'000};  // without progress
  std::chrono::milliseconds poll{50};           // one wait for a control message
  std::shared_ptr<ports::ControlTransport> control;
  std::shared_ptr<transfer::InbandEngine> engine;
  std::shared_ptr<WebrtcRecvFiles> files;
  std::shared_ptr<sessions::ReceiveListener> listener;  // may be null
  std::filesystem::path download_dir;
  transfer::SessionIdBytes session{};
  crypto::SecretBytes transfer_key;  // the probe key is derived from it
  std::shared_ptr<std::atomic<bool>> user_cancel;
  WebrtcReoffer reoffer;               // empty: a new offer is dropped
  std::function<void()> end_quick_share;  // a peer cancel "end-quick-share"
  const WaitClock* clock = &system_wait_clock();
};

// Runs until the session ends. Success with the completed flag (true on
// every end but a closed line, where it is the history's terminal-or-
// cancelled mark): rejected at prepare, cancelled by either side, every file
// finalized. Errors, each told to the listener first:
// Transport "webrtc receive: deadline expired before all files completed";
// Transport "webrtc receive: control line lost with {}/{} file(s) received"
// when the line closed with files unfinished and no terminal mark; the first
// file's error when every file failed; a failed answer's send error.
boost::asio::awaitable<Result<bool>> complete_webrtc_receive(WebrtcCompletionInputs in);

// A peer's cancel: the history marks it, an "end-quick-share" reason ends the
// quick-share session, the listener hears "cancelled by peer".
void end_receive_by_peer(WebrtcRecvFiles& files, sessions::ReceiveListener* listener, const std::string& session_text,
                         const WebrtcCapturedCancel& cancel, const std::function<void()>& end_quick_share);

}  // namespace qv::nearby
