/*
 * Carries enrollment messages over one mux lane of a BLE link, sealing each on the way out and
 * opening each on the way in. A message passes from the enrollment carrier through the link wire
 * to the sealed lane, which wraps it and hands it to the mux lane; incoming frames take the same
 * path back. The lane id is shared by all the layers and is checked on every opened frame. The
 * link is held weakly, so sending fails once it is gone.
 */
#include "core/session/enroll/invite_link_lane.h"

#include <utility>

#include "core/domain/crypto/base64.h"
#include "core/obs/log.h"
#include "core/services/enroll/enroll_link_wire.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_link.h"

namespace qv::session {
namespace detail_invite_link_lane {

// A control transport wrapped around another: send() goes through seal() and recv() through
// open(), while the transport properties are answered here and not asked of the inner lane.
class SealedInviteLane final : public ports::ControlTransport {
 public:
  SealedInviteLane(std::weak_ptr<ble::BleLink> link, std::string peer, std::array<std::uint8_t, 16> lane_id,
                   std::shared_ptr<ports::ControlTransport> lane)
      : link_(std::move(link)), peer_(std::move(peer)), lane_id_(lane_id), lane_(std::move(lane)) {}

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override {
    auto sealed = seal(msg);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    auto sending = lane_->send(std::move(*sealed));
    co_return co_await std::move(sending);
  }

  // A frame that open() rejects is skipped and the wait goes on, so a stray frame does not end the
  // exchange. An error of the lane itself is returned; looping on it would never finish.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override {
    for (;;) {
      auto receiving = lane_->recv();
      Result<wires::ControlMessage> got = co_await std::move(receiving);
      if (!got) co_return got;
      auto opened = open(*got);
      if (opened) co_return std::move(*opened);
    }
  }

  bool is_ble() const override { return true; }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }
  bool signals_close() const override { return true; }
  wire::LaneId lane_id() const override { return lane_id_; }

 private:
  Result<wires::ControlMessage> seal(const wires::ControlMessage& msg) const {
    // The locked pointer lives to the end of the function, keeping the link alive while its seal
    // port is in use. A link that is gone and one without a port give the same error.
    auto link = link_.lock();
    const auto& port = link ? link->control_seal() : nullptr;
    if (!port) return fail(ErrorKind::Transport, "ble raw closed");
    auto line = port->seal_reply(peer_, lane_id_, msg);
    if (!line) return fail(ErrorKind::Transport, "no control-seal context for the peer to seal the invite under");
    // The seal yields a text line, but the inner lane sends messages, so the line is parsed back
    // into one.
    return wires::decode_control_line(*line);
  }

  // The inner message of a frame the peer's pairing key opens for this lane;
  // anything else is dropped.
  std::optional<wires::ControlMessage> open(const wires::ControlMessage& msg) const {
    const auto* carrier = std::get_if<wires::Sealed>(&msg);
    auto link = link_.lock();
    const auto& port = link ? link->control_seal() : nullptr;
    if (carrier == nullptr || !port) return std::nullopt;
    auto frame = crypto::base64url_decode(carrier->payload.frame);
    if (!frame) return std::nullopt;
    auto opened = port->open_from_peer(peer_, crypto::ByteView(*frame));
    // All three must hold: the frame opens, a pairing key opened it, and the lane id inside it is
    // this one. A frame sealed for lane A that arrives on lane B opens correctly and is still
    // dropped.
    if (!opened || opened->kind != ble::ControlSealPort::KeyKind::Pairing || opened->lane != lane_id_) {
      log::debug(kEnrollLogTarget, "dropping a frame on an invite lane that the pairing key did not open for it");
      return std::nullopt;
    }
    // This view points into `opened`, which must outlive the decoding below.
    const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
    auto inner = wires::decode_control_line(text);
    if (!inner) return std::nullopt;
    return std::move(*inner);
  }

  std::weak_ptr<ble::BleLink> link_;
  std::string peer_;
  std::array<std::uint8_t, 16> lane_id_;
  std::shared_ptr<ports::ControlTransport> lane_;
};

// A link-enroll lane's carrier with the wire it runs over.
class LaneCarrier final : public enroll::EnrollCarrier {
 public:
  explicit LaneCarrier(std::unique_ptr<enroll::EnrollLinkWire> wire)
      : wire_(std::move(wire)), inner_(enroll::link_enroll_carrier(*wire_)) {}
  boost::asio::awaitable<Status> send(const enroll::EnrollWireMessage& m) override { return inner_->send(m); }
  boost::asio::awaitable<Result<enroll::EnrollWireMessage>> recv() override { return inner_->recv(); }
  bool fits(const enroll::EnrollWireMessage& m) const override { return inner_->fits(m); }

 private:
  // Must stay declared before `inner_`: members are built in this order, and `inner_` is made from
  // `*wire_`. Destruction runs in reverse, so the wire outlasts the carrier built over it.
  std::unique_ptr<enroll::EnrollLinkWire> wire_;
  std::unique_ptr<enroll::EnrollCarrier> inner_;
};

}  // namespace detail_invite_link_lane

std::shared_ptr<ports::ControlTransport> sealed_invite_lane(std::weak_ptr<ble::BleLink> link, std::string peer_device_id,
                                                            std::array<std::uint8_t, 16> lane_id,
                                                            std::shared_ptr<ports::ControlTransport> lane) {
  return std::make_shared<detail_invite_link_lane::SealedInviteLane>(std::move(link), std::move(peer_device_id), lane_id,
                                                                     std::move(lane));
}

std::unique_ptr<enroll::EnrollCarrier> invite_lane_carrier(const std::shared_ptr<ble::BleLink>& link,
                                                           const std::string& device_id,
                                                           const std::array<std::uint8_t, 16>& lane_id) {
  auto lane = link->mux_lane_open_local(device_id, lane_id);
  if (!lane) return nullptr;
  // The same id goes to the mux, the seal and the wire. With a different one here, open() would
  // drop the frames the peer sealed for the mux lane.
  auto sealed = sealed_invite_lane(link, device_id, lane_id, std::move(lane));
  return std::make_unique<detail_invite_link_lane::LaneCarrier>(std::make_unique<enroll::EnrollLinkWire>(std::move(sealed), lane_id));
}

}  // namespace qv::session
