/*
 * Turns a prepare from the channel into a refusal text or the engine's upload tokens. Both
 * handlers check limits, ceiling and entries before any question or announcement, then announce
 * the session, register its files and call the engine, in that order. Setting the record's
 * rejected flag makes the completion loop end; the refusal text goes back as the prepare's
 * outcome.
 */
#include "core/services/nearby/webrtc/webrtc_recv_handlers.h"

#include <chrono>

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/transfer/prepare_limits.h"

namespace qv::nearby {

namespace {

// The session announced to the listener; blocks as long as the listener does.
void announce_webrtc_session(const WebrtcRecvSession& s, const std::vector<transfer::FileMeta>& files) {
  if (!s.listener) return;
  sessions::IncomingSession in;
  in.session_id = s.record.session_id;
  in.sender_device_id = s.record.sender_device_id;
  in.sender_name = s.record.sender_name;
  in.files = files;
  const auto started = std::chrono::steady_clock::now();
  run_blocking([&] { s.listener->on_incoming_session(std::move(in)); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::debug(kNearbyLog, "consent accepted: client listener returned",
             {{"session", short_session(s.record.session_id)}, {"ms", static_cast<std::uint64_t>(ms.count())}});
}

WebrtcPrepareOutcome engine_prepare(const WebrtcRecvSession& s, const transfer::PrepareUploadBody& body) {
  return run_blocking([&] { return s.engine->validate_prepare(body); });
}

WebrtcPrepareOutcome refuse(std::string_view why) { return std::unexpected(std::string(why)); }

}  // namespace

boost::asio::awaitable<transports::RecvOutcome<void>> WebrtcEngineRecvHandler::ingest(
    ports::FileId file, std::string token, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (session_.files) note_blocks_carrier(*session_.files, false);
  // The span does not own its bytes, so the caller must keep them alive until this coroutine has
  // been awaited to its end.
  co_return run_blocking([&] { return session_.engine->ingest_sealed_frames(file, token, offset, bytes); });
}

boost::asio::awaitable<transports::RecvOutcome<std::uint32_t>> WebrtcEngineRecvHandler::begin_stream(
    ports::FileId file, std::string token, std::uint64_t offset) {
  co_return run_blocking([&] { return session_.engine->engine_stream(file, token, offset); });
}

ConsentGatedRecvHandler::ConsentGatedRecvHandler(WebrtcRecvSession session, WebrtcConsentAsk ask,
                                                 crypto::SecretBytes transfer_key, std::function<void()> accept_hook)
    : WebrtcEngineRecvHandler(std::move(session)),
      ask_(std::move(ask)),
      transfer_key_(std::move(transfer_key)),
      accept_hook_(std::move(accept_hook)) {}

boost::asio::awaitable<WebrtcPrepareOutcome> ConsentGatedRecvHandler::prepare(transfer::PrepareUploadBody body) {
  // Tested before the lock, so an oversized list is refused without waiting behind an open
  // question and leaves the consent as it was.
  if (auto limit = transfer::check_prepare_limits(body.files)) co_return refuse(limit->text);
  // Held until the function returns, across the user's answer: a second prepare waits here and
  // then finds the question settled.
  AsyncMutex::Guard held = co_await consent_mu_.lock();
  // Runs ahead of the consent tests, so it also binds a session already accepted: a later list
  // above the ceiling turns the consent to declined for good.
  if (check_consent_ceiling(*session_.files, body.files)) {
    consent_ = Consent::Declined;
    co_return refuse(kLargerThanConsented);
  }
  if (consent_ == Consent::Accepted) co_return engine_prepare(session_, body);
  if (consent_ == Consent::Declined) co_return refuse(kReceiverDeclined);
  // Parsed before the question, so a malformed list bothers nobody and leaves the consent not
  // asked; a corrected prepare can still raise the question.
  auto metas = parse_wire_files(body.files);
  if (!metas) co_return refuse(metas.error());
  // Declined while the question is open: a prepare racing in sees a refusal.
  consent_ = Consent::Declined;
  Result<bool> accepted = co_await ask_(*metas);
  // The consent stays declined after a failed ask, so later prepares get the decline text and no
  // second question.
  if (!accepted) co_return refuse(accepted.error().text);
  consent_ = *accepted ? Consent::Accepted : Consent::Declined;
  log::debug(kNearbyLog, "consent gate fired",
             {{"session", short_session(session_.record.session_id)}, {"outcome", *accepted ? "accepted" : "declined"}});
  if (!*accepted) {
    session_.files->rejected.store(true);
    co_return refuse(kReceiverDeclined);
  }
  if (accept_hook_) accept_hook_();
  // Announced before the files are registered: the completion loop reports on registered files, so
  // the listener knows the session before it hears of any progress.
  announce_webrtc_session(session_, *metas);
  // Comes before the engine's prepare, so the loop already lists the files when their blocks start
  // to be committed.
  register_webrtc_recv_files(*session_.files, *metas);
  const auto started = std::chrono::steady_clock::now();
  WebrtcPrepareOutcome out = engine_prepare(session_, body);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::debug(kNearbyLog, "consent accepted: engine prepare returned",
             {{"session", short_session(session_.record.session_id)},
              {"ok", out.has_value()},
              {"err", out ? std::string() : out.error()},
              {"files", static_cast<std::uint64_t>(out ? out->size() : 0)},
              {"ms", static_cast<std::uint64_t>(ms.count())}});
  co_return out;
}

AutoAcceptRecvHandler::AutoAcceptRecvHandler(WebrtcRecvSession session, std::function<Status()> download_check,
                                             std::function<void(QvError)> refuse_unwritable)
    : WebrtcEngineRecvHandler(std::move(session)),
      download_check_(std::move(download_check)),
      refuse_unwritable_(std::move(refuse_unwritable)) {}

boost::asio::awaitable<WebrtcPrepareOutcome> AutoAcceptRecvHandler::prepare(transfer::PrepareUploadBody body) {
  if (auto limit = transfer::check_prepare_limits(body.files)) co_return refuse(limit->text);
  // No lock is needed here: no question is asked, and the ceiling check works on the declared list
  // and an atomic flag.
  if (check_consent_ceiling(*session_.files, body.files)) co_return refuse(kLargerThanConsented);
  auto metas = parse_wire_files(body.files);
  if (!metas) co_return refuse(metas.error());
  // The exchange lets one prepare do the folder check and the announcement, even if several run at
  // once. It follows the parsing, so a malformed list does not use up that turn.
  if (!seen_prepare_.exchange(true)) {
    // Without a check the folder counts as writable.
    Status writable = download_check_ ? run_blocking(download_check_) : Status{};
    if (!writable) {
      session_.files->rejected.store(true);
      if (refuse_unwritable_) run_blocking([&] { refuse_unwritable_(writable.error()); });
      co_return refuse(kEngineRefusal);
    }
    announce_webrtc_session(session_, *metas);
  }
  // Done for later prepares too, so the files they add are watched and finalized as well.
  register_webrtc_recv_files(*session_.files, *metas);
  co_return engine_prepare(session_, body);
}

}  // namespace qv::nearby
