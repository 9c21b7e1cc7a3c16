// The messages a data channel received, between the stack's message handler
// (a thread of the stack, which waits here for room: the wait holds back the
// stack's reading, and so the peer) and the one coroutine that reads them.
// Closing either end wakes both: a handler blocked for room returns.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/platform/watch.h"

namespace qv::transports::webrtc {

class InboundQueue {
 public:
  explicit InboundQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room (blocking the calling thread); false when the queue was
  // closed first, the message then dropped.
  bool push_blocking(crypto::Bytes message);
  // The next message, or none once the sending end is closed and nothing is
  // left, or the receiving end is closed, or the wait is cancelled.
  boost::asio::awaitable<std::optional<crypto::Bytes>> pop();
  std::optional<crypto::Bytes> try_pop();
  // No more messages will come (the channel closed).
  void close_sender();
  // Nobody reads any more: queued messages are dropped, a waiting push returns.
  void close_receiver();
  bool closed() const;
  // Completes once a message is queued or the queue closed; a version to
  // await together with other events.
  platform::WatchSubscriber<std::uint64_t> subscribe() const { return arrivals_.subscribe(); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<crypto::Bytes> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::uint64_t version_ = 0;
  platform::Watch<std::uint64_t> arrivals_{0};
};

}  // namespace qv::transports::webrtc
