// The core session's NearbyHost: what the nearby service's ladders, sends and
// receive drivers read and do through the core (identity, roster, LAN address
// book, the pairing peers table, the LAN dialer, the runtime, the sender
// sessions). Pieces other services have not built yet answer none: no
// pairing records, no BLE handles.
//
// Holds the core weakly: every operation on a closed core answers none or
// an error. Thread-safe as the core's own pieces are.
#pragma once

#include <cstdint>
#include <memory>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/peer_transfer_table.h"

#include "core/domain/lan_ports.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/transports/lan/lan_names.h"
#include "core/wires/lan_discovery/net_change_notifier.h"

namespace qv::sessions {
class DataSupervisor;
class SenderSession;
}  // namespace qv::sessions

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

struct CoreNearbyHostOptions {
  const WaitClock* clock = &system_wait_clock();
  // The peer's data plane port at a confirmed LAN address (tests on one
  // machine run receivers on ports of their own).
  std::uint16_t peer_data_port = lan::kDataPort;
  // This device's LAN control port, offered in its candidates.
  std::uint16_t own_control_port = lan::kControlPort;
  // The control port dialled at an address of the LAN address book.
  std::uint16_t book_control_port = lan::kControlPort;
  lan::LanTimeouts dial{.connect = std::chrono::milliseconds(10'000)};
  // Where direct Wi-Fi groups are formed (tests give each core its own).
  peer_wifi::PeerWifiEnv peer_wifi{};
  // The local network's changes a send's LAN watcher probes on; null: the
  // process's netlink watcher.
  std::shared_ptr<lan::NetChangeNotifier> net_changes;
};

class CoreNearbyHost final : public NearbyHost {
 public:
  CoreNearbyHost(std::weak_ptr<session::CoreSession> core, CoreNearbyHostOptions options = {});

  // The pairing peers table the LAN rung reads first.
  PairingPeers& pairing_peers() { return *pairing_peers_; }

  const WaitClock& clock() const override { return *options_.clock; }
  peer_wifi::PeerWifiEnv peer_wifi_env() override { return options_.peer_wifi; }
  bool hold_quick_share_group(std::string_view peer, std::shared_ptr<peer_wifi::GroupHold> hold) override;
  sm::PeerTransferTable* peer_transfer() override;
  RungMarks* rung_marks() override { return &marks_; }
  bool is_revoked(std::string_view peer) override;
  Result<std::uint8_t> classify_device(std::string_view peer) override;
  std::uint8_t network_cost() override;
  // A signalling URL is stored (the server rung may open on demand).
  bool has_signal_url() override;
  // The relay anchor over the live signalling client, opened on demand; none
  // when no client came up within the on-demand bound.
  std::optional<Result<std::shared_ptr<ports::ControlTransport>>> open_server_anchor(std::string_view peer,
                                                                                    bool any_peer) override;
  void note_peer_offline(std::string_view peer) override;
  std::optional<PairingPeerSighting> lookup_pairing_peer(std::string_view peer) override;
  std::optional<ports::SocketEndpoint> lan_address_for_dial(std::string_view peer) override;
  bool lan_reachable(const ports::SocketEndpoint& addr) override;
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial_lan_control(
      ports::SocketEndpoint addr) override;
  std::optional<wires::ControlMessage> seal_salt_advert_for_peer(std::string_view peer) override;
  void evict_lan_dial_address(std::string_view peer) override;
  std::vector<wires::Candidate> local_lan_candidates() override;
  std::uint16_t peer_data_port(std::string_view) override { return options_.peer_data_port; }
  std::string own_account_id() override;
  std::optional<std::uint8_t> peer_tier(std::string_view peer) override;
  // Pulls the roster and key chain from the account server and applies them
  // (blocks on the network: the send ladder's thread).
  Status run_key_chain_check() override;
  SafeRuntime* runtime() override;
  sessions::GuidanceRegistry* guidance_registry() override;
  const sessions::SessionTimeouts* session_timeouts() override;
  Result<sessions::SendSessionHandle> nearby_send_resume(NearbySendResume resume) override;
  Result<KexCredentials> local_kex_credentials() override;
  void record_proven_device(std::string_view account, const crypto::Ed25519PublicKey& device_key) override;
  // This account's own devices, then the saved friends.
  std::optional<HelloSender> resolve_hello_sender(const wires::SessionHello& hello) override;
  bool friend_device_allowed(std::string_view friend_account, std::string_view peer) override;
  std::optional<std::string> friend_account_of_device(std::string_view peer) override;
  std::optional<AccountKeysTrust> heal_sibling_cert(const wires::SessionHello& hello) override;
  Status transfer_seen_line(std::string_view peer, const wires::TransferSeen& seen) override;
  Status transfer_offer_line(std::string_view peer, std::string_view account, const wires::TransferOffer& offer) override;
  Status transfer_offer_respond_line(std::string_view peer, const wires::TransferOfferRespond& answer) override;
  FriendGateFlags friend_gate(std::string_view friend_account, std::string_view transfer_id) override;
  boost::asio::awaitable<Status> seed_epoch_heal(std::shared_ptr<ports::ControlTransport> lane, std::string peer,
                                                 wires::SeedEpoch theirs,
                                                 std::optional<identity::SignedCertBody> pending_cert) override;
  Result<wires::ProfileSync> answer_profile_sync(std::string_view peer, const wires::ProfileSync& rows) override;
  void note_inbound_sibling(std::string_view peer, const ports::SocketAddr& from) override;

  // The BLE side (core_nearby_host_ble.cpp), over the session's link and
  // pairing records; without a link each answers none.
  std::optional<std::string> lookup_ble_handle(std::string_view peer) override;
  bool has_live_ble_link(std::string_view peer) override;
  void control_peer_mirror_open(std::string_view peer, const sessions::SessionId& sid,
                                const std::shared_ptr<ControlMirror>& mirror, SealLine seal) override;
  bool authenticated_ble_peer_for(std::string_view handle, std::string_view peer) override;
  bool friend_ble_peer_for(std::string_view handle, std::string_view peer) override;
  Result<std::shared_ptr<ports::ControlTransport>> ble_transfer_reconnect_sync(std::string_view peer) override;
  void mark_exchange_stranded(std::string_view peer) override;
  std::optional<CertLinkKeys> cert_link_keys(std::string_view peer, AnchorClass anchor) override;
  std::optional<wires::SealSaltAdv> ble_link_seal_salt(std::string_view peer) override;

  // Paired and quick-share peers (core_nearby_host_paired.cpp).
  bool has_pairing_record(std::string_view peer) override;
  bool has_ble_peer_binding(std::string_view peer) override;
  bool is_paired_peer(std::string_view peer) override;
  Result<KexCredentials> local_nearby_credentials() override;
  std::optional<NearbyPeerRecord> nearby_peer_record(std::string_view peer) override;
  std::optional<NearbyPeerRecord> match_hello_record(const crypto::X25519PublicKey& eph_pub) override;
  std::optional<std::string> identify_lan_dialer(const wires::SealSaltAdv& advert,
                                                 const std::optional<ports::SocketAddr>& source) override;
  Result<std::shared_ptr<control_seal::ControlSealState>> peer_seal_context(std::string_view peer,
                                                                            const wires::SealSaltAdv* advert,
                                                                            const NearbyPeerRecord& record) override;
  Result<sessions::SendSessionHandle> nearby_send_open(NearbyPairedOpen open) override;
  std::optional<NearbyConsentPort> consent_port() override;
  std::shared_ptr<transports::TransportProvider> webrtc_transports() override;
  // Where quick-share records are looked up; none: only pairing records match.
  void set_quick_share_records(std::shared_ptr<QuickShareRecordSource> source);
  // --- quick-share peers (core_nearby_host_quick.cpp)
  bool touch_quick_share_record(std::string_view peer) override;
  bool is_ended_quick_peer(std::string_view peer) override;
  std::optional<ports::SocketEndpoint> quick_share_address(std::string_view peer) override;
  std::optional<ports::SocketEndpoint> friend_lan_sighting(std::string_view peer) override;

 private:
  std::shared_ptr<session::CoreSession> core() const { return core_.lock(); }
  // The control service's advert to a peer with a pairing or quick-share
  // record; none otherwise.
  std::optional<wires::SealSalt> paired_seal_salt_advert(std::string_view peer);
  void arm_send_lan_watcher(session::CoreSession& c, const sessions::SendSessionHandle& handle, NearbySendResume r);
  void add_server_p2p_rung(session::CoreSession& c, const sessions::SendSessionHandle& handle);
  void add_group_at_cut_rung(session::CoreSession& c, const sessions::SenderSession& session,
                             const std::shared_ptr<sessions::DataSupervisor>& supervisor, const NearbySendResume& r,
                             const std::shared_ptr<ControlMirror>& mirror, const SealLine& seal_line,
                             const ProbeContext& probe);

  std::weak_ptr<session::CoreSession> core_;
  CoreNearbyHostOptions options_;
  std::shared_ptr<PairingPeers> pairing_peers_;
  RungMarks marks_;
  std::shared_ptr<QuickShareRecordSource> quick_share_source() const {
    return quick_share_.with([](const auto& q) { return q; });
  }
  NamedMutex<std::shared_ptr<QuickShareRecordSource>> quick_share_{"nearby quick share records lock"};
};

}  // namespace qv::nearby
