#include "core/wires/server_signal/relay_transport.h"

#include <utility>

#include "core/obs/log.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/server_signal/server_signal_names.h"

namespace qv::wires {

RelayTransport::RelayTransport(std::shared_ptr<SignalClient> client, std::string peer)
    : client_(std::move(client)),
      peer_(std::move(peer)),
      subscription_(client_->subscribe_peer(peer_)),
      assembler_(client_->timings().relay_line_max_bytes) {}

RelayTransport::~RelayTransport() {
  client_->unsubscribe_peer(peer_, subscription_.generation);
  subscription_.queue->close_receiver();
}

boost::asio::awaitable<Status> RelayTransport::send(ControlMessage msg) {
  auto line = encode_control_line(msg);
  if (!line) co_return std::unexpected(line.error());
  const auto& t = client_->timings();
  auto chunks = relay_line_chunks(*line, t.relay_chunk_bytes, t.relay_line_max_bytes);
  if (!chunks) co_return std::unexpected(chunks.error());
  auto guard = co_await send_lock_.lock();
  for (const auto& chunk : *chunks) {
    if (auto sent = co_await client_->send_to_peer(peer_, chunk); !sent) co_return sent;
  }
  co_return Status{};
}

boost::asio::awaitable<Result<ControlMessage>> RelayTransport::recv() {
  auto guard = co_await recv_lock_.lock();
  for (;;) {
    auto popped = co_await subscription_.queue->pop();
    if (!popped.item) {
      if (popped.end == RelayDeliveryQueue::PopEnd::Cancelled) co_return fail(ErrorKind::Cancelled);
      co_return fail(ErrorKind::Transport, "signal wire closed");
    }
    if (popped.item->kind == RelayDelivery::Kind::PeerOffline) {
      assembler_.clear();
      co_return fail(ErrorKind::Transport, "signal: peer offline");
    }
    auto line = assembler_.feed(popped.item->bytes);
    if (!line) co_return std::unexpected(line.error());
    if (!*line) continue;
    auto parsed = parse_control_line(**line);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (auto* message = std::get_if<ControlMessage>(&*parsed)) co_return std::move(*message);
    log::debug(kServerSignalLogTarget, "skipped unknown control line kind (forward-compat)",
               {{"type", std::get<UnknownControlKind>(*parsed).type}});
  }
}

}  // namespace qv::wires
