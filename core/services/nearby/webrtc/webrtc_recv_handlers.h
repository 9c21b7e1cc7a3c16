// The prepare of the receive handlers a WebRTC data channel calls: the
// consent-gated one (asks the user at the first prepare) and the
// auto-accepting one (the consent was settled before the offer was answered).
// Both bound the manifest, check it against the internet-consent ceiling,
// parse its entries strictly, announce the session, record its files and let
// the session's in-band engine prepare the receive. A refusal is an outcome
// with a reason text the channel sends back, not an error.
//
// Thread-safe: prepares of one consent-gated handler are serialised, the
// user's answer included, so one session raises one consent card.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/services/nearby/webrtc/webrtc_recv_files.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/transfer/inband_engine.h"
#include "core/transfer/prepare_body.h"
#include "core/transports/webrtc_port.h"

namespace qv::nearby {

// Accepted: file id text → upload token. Refused: the reason text.
using WebrtcPrepareOutcome = transports::RecvOutcome<std::map<std::string, std::string>>;

// The receiving engine's invalid-argument refusal, literally, as the sender
// reads it (25 characters).
inline constexpr std::string_view kEngineRefusal = "InvalidArgument(\"engine\")";
inline constexpr std::string_view kReceiverDeclined = "nearby session rejected by receiver";
inline constexpr std::string_view kLargerThanConsented = "nearby session rejected by receiver: larger than consented";

// What both handlers hold of the session.
struct WebrtcRecvSession {
  sessions::IncomingNearbySession record;
  std::shared_ptr<transfer::InbandEngine> engine;
  std::shared_ptr<WebrtcRecvFiles> files;
  std::shared_ptr<sessions::ReceiveListener> listener;  // may be null
};

// Puts the question to the user for these files: true accepted, false
// declined, an error when no question could be put.
using WebrtcConsentAsk = std::function<boost::asio::awaitable<Result<bool>>(std::vector<transfer::FileMeta>)>;

// What both handlers do alike: blocks and streams go to the session's engine.
class WebrtcEngineRecvHandler : public transports::WebrtcRecvHandler {
 public:
  explicit WebrtcEngineRecvHandler(WebrtcRecvSession session) : session_(std::move(session)) {}
  boost::asio::awaitable<transports::RecvOutcome<void>> ingest(ports::FileId file, std::string token,
                                                               std::uint64_t offset,
                                                               std::span<const std::uint8_t> bytes) override;
  // Streams need the data server behind the engine.
  bool offers_upload_stream() override { return session_.engine->offers_streams(); }
  boost::asio::awaitable<transports::RecvOutcome<std::uint32_t>> begin_stream(ports::FileId file, std::string token,
                                                                              std::uint64_t offset) override;
  // Out-of-band the data server holds the file against a second stream
  // until this.
  void stream_release(ports::FileId file) override { session_.engine->engine_stream_end(file); }
  const WebrtcRecvSession& session() const { return session_; }

 protected:
  WebrtcRecvSession session_;
};

class ConsentGatedRecvHandler final : public WebrtcEngineRecvHandler {
 public:
  ConsentGatedRecvHandler(WebrtcRecvSession session, WebrtcConsentAsk ask, crypto::SecretBytes transfer_key,
                          std::function<void()> accept_hook = {});
  boost::asio::awaitable<WebrtcPrepareOutcome> prepare(transfer::PrepareUploadBody body) override;

 private:
  enum class Consent : std::uint8_t { Accepted = 0, Declined = 1, NotAsked = 2 };
  WebrtcConsentAsk ask_;
  crypto::SecretBytes transfer_key_;  // wiped when the handler goes
  std::function<void()> accept_hook_;
  AsyncMutex consent_mu_;
  Consent consent_ = Consent::NotAsked;  // under consent_mu_
};

class AutoAcceptRecvHandler final : public WebrtcEngineRecvHandler {
 public:
  // `download_check`: the download folder's write check; `refuse_unwritable`
  // tells the listener and the history that the folder cannot be written.
  AutoAcceptRecvHandler(WebrtcRecvSession session, std::function<Status()> download_check,
                        std::function<void(QvError)> refuse_unwritable);
  boost::asio::awaitable<WebrtcPrepareOutcome> prepare(transfer::PrepareUploadBody body) override;

 private:
  std::function<Status()> download_check_;
  std::function<void(QvError)> refuse_unwritable_;
  std::atomic<bool> seen_prepare_{false};
};

}  // namespace qv::nearby
