// A transport provider for tests of the receive side's WebRTC answer: every
// offer is answered (or refused) without a peer connection, and the answered
// connections' closes are counted. Each answer reads its offer off the line
// it is given first, as a negotiation does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/transports/transport_provider.h"

namespace qv::nearby::testing_support {

struct ScriptedWebrtcAnswers final : transports::TransportProvider {
  struct Handle final : transports::WebrtcReceiverHandle {
    int* closes;
    explicit Handle(int* c) : closes(c) {}
    boost::asio::awaitable<void> close() override {
      ++*closes;
      co_return;
    }
    std::uint64_t per_block() const override { return 0; }
    std::uint64_t stream_arms() const override { return 0; }
  };
  std::optional<QvError> refuse;  // every answer
  int refuse_from = 0;            // answers from this one on (1 = the first) fail with "refused"
  int read_on_from = 0;           // answers from this one on read the line until it fails, and fail so
  int read_extra = 0;             // lines each answer reads after its offer (a failed read ends them)
  std::function<void(int answer)> on_answer;
  int answers = 0;
  int closes = 0;
  std::vector<int> closes_at_answer;  // how many closes each answer found done
  std::vector<Result<wires::ControlMessage>> first_read;  // each answer's first line
  std::vector<std::shared_ptr<transports::WebrtcRecvHandler>> handlers;  // each answer's
  std::shared_ptr<transports::WebrtcRecvHandler> handler;  // the last one given
  boost::asio::awaitable<Result<std::shared_ptr<transports::WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport> line, ports::SessionId,
      std::shared_ptr<transports::WebrtcRecvHandler> h) override {
    const int n = ++answers;
    closes_at_answer.push_back(closes);
    handlers.push_back(h);
    handler = std::move(h);
    if (on_answer) on_answer(n);
    if (refuse) co_return std::unexpected(*refuse);
    first_read.push_back(co_await line->recv());
    for (int i = 0; i < read_extra; ++i) {
      auto got = co_await line->recv();
      if (!got) break;
    }
    if (read_on_from > 0 && n >= read_on_from) {
      for (;;) {
        auto got = co_await line->recv();
        if (!got) co_return std::unexpected(got.error());
      }
    }
    if (refuse_from > 0 && n >= refuse_from) co_return std::unexpected(QvError(ErrorKind::Transport, "refused"));
    co_return std::make_shared<Handle>(&closes);
  }
};

}  // namespace qv::nearby::testing_support
