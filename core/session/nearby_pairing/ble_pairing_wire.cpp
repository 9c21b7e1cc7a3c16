/*
 * Carries pairing messages over a line-based link. Receiving decodes the line handed over at
 * construction, if there is one, and after that each inbound line that classifies as pairing.
 * Sending encodes a message and writes it as one line. The BLE binding holds the raw conn strongly
 * but the link weakly, so a wire keeps its conn object alive without prolonging the link's life.
 */
#include "core/session/nearby_pairing/ble_pairing_wire.h"

#include "core/obs/log.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/line_family.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::pairing {
namespace detail_ble_pairing_wire {

namespace wp = wires::pairing;

class BleWire final : public PairingWire {
 public:
  BleWire(BleLineIo io, std::optional<std::string> first) : io_(std::move(io)), pending_(std::move(first)) {}

  boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override {
    // Cleared before decoding, so the line is delivered once even if it fails to decode; it is not
    // classified again here.
    if (pending_) {
      std::string line = std::move(*pending_);
      pending_.reset();
      co_return wp::nearby_pairing_line_codec(line);
    }
    for (;;) {
      auto line = co_await io_.next_line();
      if (!line) co_return wp::pairing_fail(PairingErrorKind::Transport, "ble raw closed");
      const auto family = ble::classify_ble_line(*line);
      // A pairing line that does not decode ends this receive with the codec's error; only other
      // families are skipped.
      if (family == ble::LineFamily::Pairing) co_return wp::nearby_pairing_line_codec(*line);
      log::warn("qv::wire::ble", "skipping a non-pairing line on a pairing link",
                {{"conn", io_.conn_id.substr(0, 16)}, {"kind", ble::line_family_name(family)}, {"len", line->size()}});
    }
  }

  // Not itself a coroutine: the message is encoded during the call, so the reference need not
  // outlive it, while the write waits until the result is awaited.
  boost::asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage& m) override {
    auto line = wp::encode_nearby_pairing_message(m);
    return write(std::move(line));
  }

  // A failed write is dropped here, so the caller cannot tell whether the line went out.
  boost::asio::awaitable<void> send_line(std::string line) override { (void)co_await write(std::move(line)); }

 private:
  boost::asio::awaitable<PairingResult<void>> write(std::string line) {
    auto w = io_.write_line(line);
    if (!w) co_return wp::pairing_fail(PairingErrorKind::Transport, "nearby-pair send: " + w.error().text);
    co_return PairingResult<void>{};
  }

  BleLineIo io_;
  std::optional<std::string> pending_;
};

}  // namespace detail_ble_pairing_wire

BleLineIo ble_link_line_io(std::weak_ptr<ble::BleLink> weak_link, std::shared_ptr<ports::BleRawConnection> raw) {
  const std::string conn = raw->conn_id();
  return BleLineIo{conn, [raw] { return raw->recv_line(); },
                   [weak_link, raw](std::string_view line) -> Status {
                     // Locked anew for each write. Once the link is gone, a send through the wire
                     // fails with "nearby-pair send: ble link gone".
                     auto l = weak_link.lock();
                     if (!l) return fail(ErrorKind::Transport, "ble link gone");
                     return l->write_line(*raw, line);
                   }};
}

std::shared_ptr<PairingWire> ble_pairing_wire(BleLineIo io, std::optional<std::string> first_line) {
  return std::make_shared<detail_ble_pairing_wire::BleWire>(std::move(io), std::move(first_line));
}

}  // namespace qv::pairing
