// SealedControlTransport: the control line between two devices after their key
// exchange. Every message it sends is sealed into a frame carried by a
// `sealed` message, except the kinds of the plaintext set (plaintext_kinds.h);
// every sealed frame it receives must open and pass its lane's anti-replay
// window, and a plaintext message of a kind that must be sealed is dropped.
// Drops are logged and counted ("control_seal.replays_rejected" for frames that
// do not pass, "control_seal.dropped_plaintext" for plaintext that should have
// been sealed), and 100 drops in a row end the line.
//
// One send and one receive may run at once (and several lines may share one
// seal state); concurrent receives on one transport are not supported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/control_seal/control_seal_state.h"
#include "core/ports/transports/control_transport.h"

namespace qv::control_seal {

class SealedControlTransport final : public ports::ControlTransport {
 public:
  // After a key exchange: the key is control_seal_key(secret, no context), the
  // direction byte comes from the two exchange values, the send counter starts
  // at 0. `lane` all zero means the inner transport's lane id is used. Fails
  // with CertInvalid when the two values are equal. `inner` must not be null.
  static Result<std::unique_ptr<SealedControlTransport>> create(std::shared_ptr<ports::ControlTransport> inner,
                                                                crypto::KeyView secret, wire::ExchangeValue mine,
                                                                wire::ExchangeValue peer, wire::LaneId lane);
  // Over a context both ends already hold (a paired peer's control-seal
  // context): its key, direction and send counter, shared with the peer's
  // other lines. `inner` and `state` must not be null.
  static std::unique_ptr<SealedControlTransport> over_context(std::shared_ptr<ports::ControlTransport> inner,
                                                              std::shared_ptr<ControlSealState> state,
                                                              std::string peer_tag, wire::LaneId lane = {});

  // A plaintext-set kind goes out unchanged; any other is sealed under the
  // next counter, for this line's lane, when send is called (the awaitable is
  // the inner transport's send of the sealed message). Fails with the codec's
  // encode error or the inner transport's error.
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;

  // The next message that passes. Fails with the inner transport's error, with
  // Protocol "control-seal conn desynchronised: {n} consecutive inbound frames
  // dropped" once 100 lines in a row were dropped (only an accepted frame
  // resets the run), with Protocol "sealed control line not utf-8: ..." or the
  // codec's decode error for an accepted frame that holds no message. Frames of
  // a kind this build does not know are skipped.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<ports::SocketAddr> local_addr() const override { return std::nullopt; }
  std::optional<ports::SocketAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool is_direct() const override { return inner_->is_direct(); }
  void probe_silent_peer(bool probing) override { inner_->probe_silent_peer(probing); }
  // Its own lane id when it has one, else the inner transport's.
  wire::LaneId lane_id() const override;
  boost::asio::awaitable<void> flush() override;

  // The lowercase hex of the peer's exchange value, cut to 8 characters.
  const std::string& peer_tag() const { return peer_tag_; }

 private:
  SealedControlTransport(std::shared_ptr<ports::ControlTransport> inner, std::shared_ptr<ControlSealState> state,
                         std::string peer_tag, wire::LaneId lane);

  // What one inbound message gives: a message to return, nothing (read on),
  // or the error that ends the call.
  Result<std::optional<wires::ControlMessage>> inbound(wires::ControlMessage msg);
  Result<std::optional<wires::ControlMessage>> inbound_frame(std::string& frame_text);
  // Logs and counts one dropped line; the desynchronisation error once the
  // run of drops reaches the limit.
  Status drop_line(std::string_view reason);

  std::shared_ptr<ports::ControlTransport> inner_;
  std::shared_ptr<ControlSealState> state_;
  std::string peer_tag_;
  wire::LaneId lane_;
  std::atomic<std::uint64_t> run_{0};
};

// The first 8 characters of `id`, or "unknown" for an empty id.
std::string short_id_or_unknown(std::string_view id);

}  // namespace qv::control_seal
