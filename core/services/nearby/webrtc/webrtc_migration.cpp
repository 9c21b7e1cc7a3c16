/*
 * Builds the callback a LAN receive uses to answer a mid-session offer, and runs that answer. The
 * factory ties one engine over the data server's session to one migration handler, which the
 * returned callback keeps alive along with the current channel. Each call frees what the old road
 * held, waits its turn on the mutex, runs the shared re-offer code and turns a captured cancel
 * into the control loop's type.
 */
#include "core/services/nearby/webrtc/webrtc_migration.h"

#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

WebrtcMigrationHandler::WebrtcMigrationHandler(WebrtcReofferContext ctx, transfer::SessionIdBytes session,
                                               std::function<void(const std::string&)> release_group_hold,
                                               std::function<void()> end_lan_streams)
    : ctx_(std::move(ctx)),
      session_(session),
      release_group_hold_(std::move(release_group_hold)),
      end_lan_streams_(std::move(end_lan_streams)) {}

boost::asio::awaitable<std::optional<WebrtcCapturedCancel>> WebrtcMigrationHandler::answer_midsession_offer(
    wires::WebrtcOffer offer, std::shared_ptr<ports::ControlTransport> line,
    std::shared_ptr<std::atomic<bool>> user_cancel) {
  const std::string sid = crypto::hex_lower(session_);
  log::debug(kNearbyLog, "answering mid-session webrtc offer (LAN→WebRTC migration)", {{"session", short_session(sid)}});
  // Both callbacks are optional and run before the lock, so an offer queued behind another answer
  // still frees the group and the old streams at once.
  if (release_group_hold_) release_group_hold_(sid);
  if (end_lan_streams_) end_lan_streams_();
  // Held across the await below until the coroutine returns: the re-offer reads and replaces the
  // channel in ctx_, and a second offer must not swap ctx_.control under it.
  AsyncMutex::Guard held = co_await mu_.lock();
  ctx_.control = std::move(line);
  auto captured = co_await run_webrtc_reoffer(ctx_, std::move(offer), session_, std::move(user_cancel));
  // The line is only lent for this answer; dropping it here keeps the handler from holding it
  // between migrations.
  ctx_.control.reset();
  co_return captured;
}

boost::asio::awaitable<WebrtcPrepareOutcome> LanSessionRecvHandler::prepare(transfer::PrepareUploadBody body) {
  // The lambda may take body by reference because its result is returned directly, while this
  // coroutine's frame still holds body.
  co_return run_blocking([&] { return session_.engine->validate_prepare(body); });
}

namespace detail_webrtc_migration {

// Takes the handler by value, so the coroutine frame owns a share and a running answer outlives
// the callback that started it.
boost::asio::awaitable<std::optional<ports::TapCancel>> migrate(std::shared_ptr<WebrtcMigrationHandler> handler,
                                                                wires::WebrtcOffer offer,
                                                                std::shared_ptr<ports::ControlTransport> line,
                                                                std::shared_ptr<std::atomic<bool>> user_cancel) {
  auto captured = co_await handler->answer_midsession_offer(std::move(offer), std::move(line), std::move(user_cancel));
  if (!captured) co_return std::nullopt;
  co_return ports::TapCancel{std::move(captured->session_id), std::move(captured->reason)};
}

}  // namespace detail_webrtc_migration

sessions::MidsessionWebrtcAnswer lan_webrtc_migration(std::shared_ptr<transports::TransportProvider> transports,
                                                      std::shared_ptr<ports::UploadTables> tables,
                                                      transfer::SessionIdBytes session,
                                                      std::shared_ptr<sessions::ReceiveListener> listener,
                                                      std::function<void(const std::string&)> release_group_hold) {
  // An empty function tests false, which tells the caller that no migration can be answered.
  if (!transports || !tables) return {};
  // Copies the pointer, and must come before tables is moved into the engine below.
  auto end_lan_streams = [tables, session] { tables->end_streams(session); };
  WebrtcRecvSession recv;
  recv.record.session_id = crypto::hex_lower(session);
  recv.engine = transfer::InbandEngine::out_of_band(std::move(tables), session);
  recv.files = std::make_shared<WebrtcRecvFiles>();
  recv.listener = std::move(listener);
  WebrtcReofferContext ctx;
  ctx.transports = std::move(transports);
  ctx.handler = std::make_shared<LanSessionRecvHandler>(std::move(recv));
  auto handler = std::make_shared<WebrtcMigrationHandler>(std::move(ctx), session, std::move(release_group_hold),
                                                          std::move(end_lan_streams));
  // One handler serves every call, which is how a second offer finds the first one's channel and
  // closes it.
  return [handler](wires::WebrtcOffer offer, std::shared_ptr<ports::ControlTransport> line,
                   std::shared_ptr<std::atomic<bool>> user_cancel) {
    return detail_webrtc_migration::migrate(handler, std::move(offer), std::move(line), std::move(user_cancel));
  };
}

}  // namespace qv::nearby
