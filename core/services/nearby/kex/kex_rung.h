// The control line of a session after its key exchange: every message either
// end writes is sealed under control_seal_key(session key, no context), with
// the direction byte picked by the two device keys (the greater key's end
// takes 1), and every message it reads must be a sealed frame that opens.
// A frame that does not open ends the line: a session whose control line was
// tampered with stops, it does not wait for a repair that cannot come.
//
// The one exception on receive: the peer's key-exchange hello in the clear
// (a retransmission that raced the ack) is handed up, so the receive driver
// can skip it. One seal state per session per side, shared by every rung
// built over it (new_kex_rung_over). One send and one receive at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

class KexRung final : public ports::ControlTransport {
 public:
  KexRung(std::shared_ptr<ports::ControlTransport> inner, std::shared_ptr<control_seal::ControlSealState> state,
          std::string peer_label, sessions::SessionId session_id);

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  // The next opened message; Protocol "kex rung: sealed frame did not open:
  // {why}", "kex rung: plaintext '{type}' on a sealed session line", or the
  // inner line's error.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<ports::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<ports::SocketAddr> peer_addr() const override { return inner_->peer_addr(); }
  bool is_direct() const override { return inner_->is_direct(); }
  bool signals_close() const override { return inner_->signals_close(); }
  wire::LaneId lane_id() const override { return inner_->lane_id(); }
  boost::asio::awaitable<void> flush() override;

  const std::string& peer_label() const { return peer_label_; }
  const sessions::SessionId& session_id() const { return session_id_; }
  const std::shared_ptr<control_seal::ControlSealState>& seal_state() const { return state_; }
  const std::shared_ptr<ports::ControlTransport>& inner() const { return inner_; }

  // Over a link that certificates already authenticated the session opens
  // with its candidates in the clear: the receiver learns the session id
  // (and so the key) from them. Only the first candidates go out so.
  void send_first_candidates_in_clear() { clear_candidates_.store(true); }

 private:
  std::shared_ptr<ports::ControlTransport> inner_;
  std::shared_ptr<control_seal::ControlSealState> state_;
  std::string peer_label_;
  sessions::SessionId session_id_;
  std::atomic<bool> clear_candidates_{false};
};

// The session's seal state and its first rung over `anchor`. CertInvalid
// when the two device keys are equal.
Result<std::shared_ptr<KexRung>> new_kex_rung(std::shared_ptr<ports::ControlTransport> anchor,
                                              crypto::KeyView session_key, const crypto::Ed25519PublicKey& own_device_key,
                                              const crypto::Ed25519PublicKey& peer_device_key,
                                              const sessions::SessionId& session_id);

// Another rung of the same session (same seal state) over another line.
std::shared_ptr<KexRung> new_kex_rung_over(const KexRung& session, std::shared_ptr<ports::ControlTransport> line);

// Puts a later line of the session (a LAN line its watcher found, a standby
// BLE lane) under the session's seal; null once the session's rung is gone.
// Holds the rung weakly: the mirror that holds it keeps the seal alive.
using KexRungSeal = std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport>)>;
KexRungSeal kex_rung_seal(const std::shared_ptr<KexRung>& rung);

}  // namespace qv::nearby
