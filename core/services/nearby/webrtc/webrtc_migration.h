// A receive running over the LAN data plane that the sender moves onto a
// WebRTC data channel: its new "webrtc-offer" arrives on the session's
// control line mid-session, and is answered here with a handler over the LAN
// data server's own session, so the consent given on the LAN, the files it
// accepted and every block it committed carry over. Migrations of one
// session run one after the other; each closes the channel of the one
// before.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/async_mutex.h"
#include "core/ports/transports/upload_tables.h"
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"
#include "core/services/nearby/webrtc/webrtc_reoffer.h"
#include "core/services/sessions/receiver/receiver_control_loop.h"

namespace qv::nearby {

class WebrtcMigrationHandler {
 public:
  // `ctx` carries the session's transport and handler (its control line is
  // the one each call is given); `release_group_hold` lets go of a direct
  // Wi-Fi group held for the session (the new road does not need it);
  // `end_lan_streams` ends the session's streams the LAN data server still
  // reads (the sender left them when it moved; each would hold its file's
  // stream claim against the channel's stream until its read bound).
  WebrtcMigrationHandler(WebrtcReofferContext ctx, transfer::SessionIdBytes session,
                         std::function<void(const std::string& session_id)> release_group_hold,
                         std::function<void()> end_lan_streams = {});

  // Answers `offer` on `line` (the session's control line as the receive
  // lends it), after closing the channel an earlier migration opened. The
  // session's "cancel" that arrived meanwhile, if any; a failed or abandoned
  // answer never ends the receive by itself.
  boost::asio::awaitable<std::optional<WebrtcCapturedCancel>> answer_midsession_offer(
      wires::WebrtcOffer offer, std::shared_ptr<ports::ControlTransport> line,
      std::shared_ptr<std::atomic<bool>> user_cancel);

 private:
  WebrtcReofferContext ctx_;  // its channel under mu_
  transfer::SessionIdBytes session_{};
  std::function<void(const std::string&)> release_group_hold_;
  std::function<void()> end_lan_streams_;
  AsyncMutex mu_;
};

// The receive handler of a LAN session's channel: prepares, blocks and
// streams go to the data server's session (out of band); no consent is
// asked, the LAN session settled it.
class LanSessionRecvHandler final : public WebrtcEngineRecvHandler {
 public:
  explicit LanSessionRecvHandler(WebrtcRecvSession session) : WebrtcEngineRecvHandler(std::move(session)) {}
  boost::asio::awaitable<WebrtcPrepareOutcome> prepare(transfer::PrepareUploadBody body) override;
};

// The mid-session answer of one LAN receive, over `tables` (the data server
// that serves the session); none without a WebRTC transport or a data server.
sessions::MidsessionWebrtcAnswer lan_webrtc_migration(std::shared_ptr<transports::TransportProvider> transports,
                                                      std::shared_ptr<ports::UploadTables> tables,
                                                      transfer::SessionIdBytes session,
                                                      std::shared_ptr<sessions::ReceiveListener> listener,
                                                      std::function<void(const std::string&)> release_group_hold);

}  // namespace qv::nearby
