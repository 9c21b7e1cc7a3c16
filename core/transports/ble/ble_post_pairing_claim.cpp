/*
 * Gives a second reader the lines of a conn whose reads a loop already holds. Claiming files a
 * fresh line channel under the conn id; the reading loop looks it up for each message and sends
 * lines into it, and the returned wire decodes them. The table keeps only a weak reference, so the
 * wire's lifetime is the claim's lifetime.
 */
#include "core/transports/ble/ble_post_pairing_claim.h"

#include "core/transports/ble/ble_link.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {

ClaimedPostPairingWire::ClaimedPostPairingWire(std::weak_ptr<BleLink> link, std::string conn_id,
                                               std::shared_ptr<ports::ControlTransport> wire,
                                               std::shared_ptr<LineChannel> lines)
    : link_(std::move(link)), conn_id_(std::move(conn_id)), wire_(std::move(wire)), lines_(std::move(lines)) {}

ClaimedPostPairingWire::~ClaimedPostPairingWire() {
  lines_->close();
  // The link may already be gone, and its claim table with it; then nothing is left to clear.
  if (auto l = link_.lock()) l->release_post_pairing_claim(conn_id_, lines_);
}

boost::asio::awaitable<Result<wires::ControlMessage>> ClaimedPostPairingWire::recv() {
  for (;;) {
    auto line = co_await lines_->recv();
    if (!line) co_return fail(ErrorKind::Transport, "ble raw closed");
    // The listener only hands on what it decoded; a line that no longer
    // decodes is skipped as the listener would.
    auto msg = wires::decode_control_line(*line);
    if (msg) co_return std::move(*msg);
  }
}

std::shared_ptr<ports::ControlTransport> BleLink::claim_post_pairing_wire(std::string_view conn_id,
                                                                          std::shared_ptr<ports::ControlTransport> wire) {
  auto lines = std::make_shared<LineChannel>();
  // A second claim of the same conn takes the entry over: later lines go to the newer channel, and
  // the older wire's lookups find it no more.
  claims_.with([&](auto& m) { m.insert_or_assign(std::string(conn_id), lines); });
  return std::make_shared<ClaimedPostPairingWire>(weak_from_this(), std::string(conn_id), std::move(wire), std::move(lines));
}

std::shared_ptr<LineChannel> BleLink::post_pairing_claim(std::string_view conn_id) const {
  return claims_.with([&](const auto& m) -> std::shared_ptr<LineChannel> {
    auto it = m.find(conn_id);
    // Null also when the entry outlived its channel, so a loop simply goes on to its dispatcher.
    return it == m.end() ? nullptr : it->second.lock();
  });
}

void BleLink::release_post_pairing_claim(std::string_view conn_id, const std::shared_ptr<LineChannel>& lines) {
  claims_.with([&](auto& m) {
    // Only this claim's own entry: a newer claim of the conn stays.
    if (auto it = m.find(conn_id); it != m.end() && it->second.lock() == lines) m.erase(it);
  });
}

}  // namespace qv::ble
