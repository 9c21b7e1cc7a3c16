// The answering side of a WebRTC transfer: one reader per accepted session
// takes each frame from the channel's inbound queue, hands prepares, blocks
// and streams to the session's WebrtcRecvHandler, and writes one answer per
// request, in order. It owns no file state: it checks frame syntax, keeps the
// one stream in flight and cuts sealed block frames out of stream slices.
#pragma once

#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/abortable_task.h"
#include "core/transports/webrtc/establish.h"

namespace qv::transports::webrtc {

struct ReceiverCounters {
  std::atomic<std::uint64_t> per_block{0};    // upload frames received
  std::atomic<std::uint64_t> stream_arms{0};  // stream-begin frames received
};

// The reader of one session until the inbound queue closes or ICE fails.
// Messages over kDcMessageLimit are dropped with a warning: a prepare is one
// message, so this bounds what a prepare can make the receiver hold.
boost::asio::awaitable<void> run_receiver_reader(std::shared_ptr<WebrtcRecvHandler> handler, EstablishedPeer peer,
                                                 std::string session_text,
                                                 std::shared_ptr<ReceiverCounters> counters);

// The handle of an answered session: close aborts the reader and closes the
// connection; dropping aborts the reader and closes the inbound queue (its
// handler may wait for room), leaving the connection to its other owners.
class ReceiverHandle final : public WebrtcReceiverHandle {
 public:
  ReceiverHandle(WebrtcEnv env, EstablishedPeer peer, AbortableTask reader, std::shared_ptr<ReceiverCounters> counters);
  ~ReceiverHandle() override;
  boost::asio::awaitable<void> close() override;
  std::uint64_t per_block() const override { return counters_->per_block.load(); }
  std::uint64_t stream_arms() const override { return counters_->stream_arms.load(); }

 private:
  WebrtcEnv env_;
  EstablishedPeer peer_;
  AbortableTask reader_;
  std::shared_ptr<ReceiverCounters> counters_;
  bool closed_ = false;
};

// Answers the session's offer on `line` as Answerer (STUN servers only, the
// configured policy) and starts its reader on the current executor;
// `on_pair` hears the candidate pair the channel opened on, when one is known.
boost::asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
    const WebrtcEnv& env, std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
    std::shared_ptr<WebrtcRecvHandler> handler, std::function<void(const SelectedPair&)> on_pair = {});

}  // namespace qv::transports::webrtc
