// The BLE link's authentication with paired peers as the session runs it:
// the reconnect exchange and the link opener over the pairing records, their
// effects carried out on the session's link (whose seal-salt advert carries
// its MAC for a paired peer). What an authenticated reconnect asks of the
// pair state (the check of the peer's advert, the outbox flush, the
// initiator's pair-check) goes to the session's pair-state services through
// PairStateHooks; a hook left empty does nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/domain/named_mutex.h"
#include "core/services/pairing/reconnect_auth.h"
#include "core/transports/ble/ble_link_ports.h"

namespace qv::ble {
class BleLink;
}

namespace qv::pairing {

// The pair-state side of an authenticated reconnect, each keyed by the peer's
// device id and the conn.
struct PairStateHooks {
  // Hands the peer's advert the conn carried to the control seal.
  std::function<void(const std::string& peer, const std::string& conn)> check_seal_salt;
  std::function<void(const std::string& peer, const std::string& conn)> kick_outbox;
  // The dialing side's pair-check over the freshly authenticated conn.
  std::function<void(const std::string& peer, const std::string& conn)> pair_check;
};

class PairingLinkAuth final : public ble::LinkAuthPort, public ReconnectLinkPort {
 public:
  PairingLinkAuth(std::shared_ptr<LivePairingState> state, std::function<std::optional<std::string>()> own_device_id,
                  PairStateHooks hooks = {})
      : auth_(std::move(state), std::move(own_device_id), *this), hooks_(std::move(hooks)) {}
  // The link the exchange runs on; set once it is made.
  void bind(std::weak_ptr<ble::BleLink> link) { link_ = std::move(link); }
  ReconnectAuth& exchange() { return auth_; }

  // ble::LinkAuthPort
  std::optional<std::array<std::uint8_t, 16>> offer_link_nonce(std::string_view conn_id) override;
  void send_reconnect_challenge(std::string_view conn_id, std::string_view device_id) override;
  bool challenge_open(std::string_view conn_id) override;
  void forget_conn(std::string_view conn_id) override;
  Status on_reconnect_challenge(std::string_view conn_id, std::string_view peer_key,
                                const wires::ReconnectChallenge& m) override;
  void on_reconnect_proof(std::string_view conn_id, std::string_view peer_id, const wires::ReconnectProof& m) override;
  void on_reconnect_confirm(std::string_view conn_id, const wires::ReconnectConfirm& m) override;
  bool on_link_opener(std::string_view conn_id, std::string_view peer_key, const wires::LinkOpener& m) override;
  std::optional<std::pair<wires::LinkOpener, std::string>> make_link_opener(
      std::string_view device_id, const std::array<std::uint8_t, 16>& nonce) override;
  void on_proven_seal_salt(std::string_view conn_id) override;

  // ReconnectLinkPort
  void send(const std::string& conn, const wires::ControlMessage& m) override;
  bool conn_live(const std::string& conn) override;
  void note_conn_peer(const std::string& peer_key, const std::string& device_id) override;
  void send_seal_salt(const std::string& conn, const std::string& device_id) override;
  void check_reconnect_auth(const std::string& device_id, const std::string& conn) override;
  void kick_pair_state_outbox(const std::string& device_id, const std::string& conn) override;
  void mark_authenticated(const std::string& conn, const std::string& device_id) override;
  bool is_authenticated(const std::string& conn) override;
  void adopt(const std::string& conn, const std::string& device_id) override;
  void initiator_authenticated(const std::string& conn, const std::string& device_id) override;

 private:
  ReconnectAuth auth_;
  PairStateHooks hooks_;
  std::weak_ptr<ble::BleLink> link_;
  // Dialed conns proven but still waiting for the peer's MAC'd advert, by
  // conn: their pair-check goes out once it arrives ("awaiting peer advert
  // lock", at most kMaxReconnectEntries).
  NamedMutex<std::map<std::string, std::string, std::less<>>> awaiting_advert_{"awaiting peer advert lock"};
};

}  // namespace qv::pairing
