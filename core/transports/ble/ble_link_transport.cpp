#include "core/transports/ble/ble_link_transport.h"

#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/line_family.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {
namespace {

boost::asio::awaitable<Status> send_on(std::shared_ptr<ports::BleRawConnection> raw, wires::ControlMessage msg) {
  auto line = wires::encode_control_line(msg);
  if (!line) co_return std::unexpected(line.error());
  auto link = raw->link().lock();
  if (!link) co_return fail(ErrorKind::Transport, "ble write refused: the link is gone");
  co_return link->write_line(*raw, *line);
}

class PlainBleWire final : public ports::ControlTransport {
 public:
  explicit PlainBleWire(std::shared_ptr<ports::BleRawConnection> raw) : raw_(std::move(raw)) {}
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override { return send_on(raw_, std::move(msg)); }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override {
    for (;;) {
      auto line = co_await raw_->recv_line();
      if (!line) co_return fail(ErrorKind::Transport, "ble raw closed");
      auto parsed = wires::parse_control_line(*line);
      if (!parsed) co_return std::unexpected(parsed.error());
      if (auto* m = std::get_if<wires::ControlMessage>(&*parsed)) co_return std::move(*m);
      log::debug(kWireLog, "skipped unknown control line kind (forward-compat)", {{"conn", cut(raw_->conn_id(), 16)}});
    }
  }
  bool is_ble() const override { return true; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }

 private:
  std::shared_ptr<ports::BleRawConnection> raw_;
};

}  // namespace

BleLinkTransport::BleLinkTransport(std::shared_ptr<ports::BleRawConnection> raw,
                                   std::weak_ptr<std::atomic<int>> lanes, PairingLineSink pairing)
    : raw_(std::move(raw)), lanes_(std::move(lanes)), pairing_(std::move(pairing)) {}

BleLinkTransport::~BleLinkTransport() { ended_->publish(true); }

boost::asio::awaitable<Status> BleLinkTransport::send(wires::ControlMessage msg) {
  return send_on(raw_, std::move(msg));
}

boost::asio::awaitable<Result<wires::ControlMessage>> BleLinkTransport::recv() {
  for (;;) {
    auto line = co_await raw_->recv_line();
    if (!line) co_return fail(ErrorKind::Transport, "ble raw closed");
    switch (classify_ble_line(*line)) {
      case LineFamily::Enroll:
        log::debug(kWireLog, "skipping an enroll line on a reused conn", {{"conn", cut(raw_->conn_id(), 16)}});
        continue;
      case LineFamily::Control: {
        auto parsed = wires::parse_control_line(*line);
        if (!parsed) co_return std::unexpected(parsed.error());
        if (auto* m = std::get_if<wires::ControlMessage>(&*parsed)) co_return std::move(*m);
        log::debug(kWireLog, "skipped unknown control line kind (forward-compat)",
                   {{"conn", cut(raw_->conn_id(), 16)}});
        continue;
      }
      case LineFamily::Pairing:
      case LineFamily::QuickCode: {
        auto lanes = lanes_.lock();
        if (no_ceremonies_.load(std::memory_order_acquire) != 0 || !pairing_ || !lanes) continue;
        const int running = lanes ? lanes->load() : 0;
        if (running > 0) {
          log::warn(kWireLog,
                    "dropping a pairing-family line: a session is running on this link, and a ceremony on it would "
                    "swallow that session's lines",
                    {{"conn", cut(raw_->conn_id(), 16)}, {"lanes", running}});
          continue;
        }
        pairing_(std::move(*line), raw_);
        continue;
      }
    }
  }
}

std::shared_ptr<ports::ControlTransport> make_plain_ble_wire(std::shared_ptr<ports::BleRawConnection> raw) {
  return std::make_shared<PlainBleWire>(std::move(raw));
}

}  // namespace qv::ble
