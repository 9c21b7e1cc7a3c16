// The sending side's data lane over an open "quorvane-data" channel: each
// DataPath operation becomes request frames whose answers come back in order
// on the channel's inbound queue. One request or stream waits for answers at
// a time (the inbound-lock); waits are bounded on the transport's clock; the
// channel's send buffer is kept under a ceiling; a channel whose sent data
// stops leaving is reported as silent.
#pragma once

#include <memory>

#include "core/platform/runtime/async_mutex.h"
#include "core/transports/webrtc/establish.h"

namespace qv::transports::webrtc {

class SenderLane final : public WebrtcLane {
 public:
  // `answer_timeout` bounds every answer but the prepare's; `prepare` builds
  // and reads the prepare exchange (none: prepare_upload fails).
  SenderLane(WebrtcEnv env, EstablishedPeer peer, std::chrono::milliseconds answer_timeout,
             WebrtcSenderPrepare prepare);
  ~SenderLane() override;

  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId session, ports::SessionPubKey session_pub_key, std::vector<transfer::FileMeta> files) override;
  // One sealed block frame as an upload frame; true once accepted.
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId session, ports::FileId file,
                                                         std::string token, std::uint64_t offset,
                                                         crypto::Bytes body) override;
  // True when the receiver confirmed the stream's end; false when the
  // channel drained but no answer came (the receiver's file verdict decides).
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId session, ports::FileId file,
                                                                std::string token, std::uint64_t offset,
                                                                std::uint64_t declared_len,
                                                                std::shared_ptr<ports::BodySource> body) override;
  bool can_stream() const override { return true; }
  std::string_view lane() const override { return ports::kLaneServerP2p; }
  boost::asio::awaitable<void> close() override;

  boost::asio::awaitable<Result<crypto::Bytes>> webrtc_request(std::vector<crypto::Bytes> frames, std::chrono::milliseconds timeout,
                                                               bool watchdog) override;
  std::chrono::milliseconds prepare_timeout() const override { return env_.timings.prepare_answer; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  WebrtcEnv env_;
};

}  // namespace qv::transports::webrtc
