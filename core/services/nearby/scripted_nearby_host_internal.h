// A NearbyHost whose answers a test sets: what the peer is, which rungs open
// and how, and a record of what the service asked of it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/control_seal/control_seal_state.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/sessions/receiver/receive_data_plane.h"
#include "core/transports/transport_provider.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby::testing_support {

// A receiver's data plane that holds nothing; it counts the sessions
// registered with it.
struct NoDataPlane final : sessions::ReceiveDataPlane {
  // Goes up on each registration and is not lowered by end_session, so it counts sessions ever
  // registered rather than open ones.
  int registered = 0;
  void register_session(const transfer::SessionIdBytes&, const crypto::ByteArray<32>&) override { ++registered; }
  void set_transfer_key(const transfer::SessionIdBytes&, crypto::KeyView) override {}
  void set_session_owner(const transfer::SessionIdBytes&, std::string) override {}
  void set_event_sink(const transfer::SessionIdBytes&, std::shared_ptr<ports::UploadSink>) override {}
  // None even after set_transfer_key, since that call stores nothing; code under test can't read a
  // key back from this plane.
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes&) const override { return std::nullopt; }
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes&,
                                                              const transfer::FileId&) const override {
    return std::nullopt;
  }
  void end_session(const transfer::SessionIdBytes&) override {}
  void end_session_keeping_partials(const transfer::SessionIdBytes&) override {}
};

// Plain fields are answers that repeat on every call, the two deques are used up one answer per
// call, and the counters and vectors record what was asked. None of it is locked, so a test should
// drive the host from one thread at a time.
class ScriptedHost : public NearbyHost {
 public:
  // Must stay declared before `table`, whose initialiser uses it: members are built in declaration
  // order. It is also what clock() returns, so advancing it moves time for the service too.
  qv::testing::SteppedClock steps{1'000'000};
  sm::PeerTransferTable table{steps};
  RungMarks marks;

  bool revoked = false;
  bool pairing_record = false;
  std::uint8_t device_class = kDeviceClassOther;
  bool binding = false;
  bool ended_quick = false;
  std::string label;
  // Answers is_paired_peer, while `pairing_record` answers has_pairing_record. The two are
  // independent, so a test that needs a consistently paired peer sets both, and `peer_record` as
  // well if the record is looked up.
  bool unpair_guard = false;
  bool signal_url = false;
  std::uint8_t cost = 1;
  std::optional<std::string> ble_handle;
  bool quick_record = false;
  bool friend_ble = false;
  bool authenticated_ble = false;
  // Each BLE reconnect takes the next answer; an empty queue opens a fresh line.
  std::deque<Result<std::shared_ptr<ports::ControlTransport>>> ble_opens;
  // Runs at the start of each BLE reconnect, before the queue is looked at, so a hook that pushes
  // to `ble_opens` supplies the answer for that same call.
  std::function<void()> on_ble_open;
  std::optional<PairingPeerSighting> pairing_peer;
  std::optional<ports::SocketEndpoint> book_addr;
  bool reachable = true;
  // Each LAN dial takes the next answer; an empty queue connects.
  std::deque<Result<std::shared_ptr<ports::ControlTransport>>> lan_dials;
  // Checked before `lan_dials`, so queued answers stay untouched while this is set.
  bool lan_dial_hangs = false;
  std::optional<wires::ControlMessage> seal_salt;
  // Has two levels: an empty optional and a Result holding an error are different answers to
  // open_server_anchor. It is copied out on each call, so unlike the queues it never runs dry.
  std::optional<Result<std::shared_ptr<ports::ControlTransport>>> server_anchor;
  std::optional<std::uint8_t> tier;
  std::optional<std::string> friend_account;
  std::string account = "acct";
  // How a certificate hello's sender resolves, and the friend device list.
  std::optional<HelloSender> sender;
  bool friend_allowed = false;
  std::optional<HelloSender> resolve_hello_sender(const wires::SessionHello&) override { return sender; }
  bool friend_device_allowed(std::string_view, std::string_view) override { return friend_allowed; }
  // The keys a stale sibling is healed under; none: no heal.
  std::optional<AccountKeysTrust> healed;
  std::optional<AccountKeysTrust> heal_sibling_cert(const wires::SessionHello&) override { return healed; }
  // The one-shot requests and heals a lane opened with, by kind and peer; and
  // the certificate each heal was handed to re-verify.
  std::vector<std::pair<std::string, std::string>> one_shots;
  // Filled by seed_epoch_heal alone, so its indexes match the "seed-epoch" entries of `one_shots`,
  // not the whole list. After one transfer-seen and one heal, the heal is one_shots[1] but
  // heal_pending[0].
  std::vector<std::optional<identity::SignedCertBody>> heal_pending;
  // Shared by all the one-shot calls below. Each records its entry before answering, so a failing
  // answer still leaves a trace of the request.
  Status one_shot_answer;
  Status transfer_offer_line(std::string_view peer, std::string_view account, const wires::TransferOffer&) override {
    // The account is folded into the kind, so an offer for account "a1" is recorded as
    // "transfer-offer a1". `account` here is the parameter, which hides the host's own field of
    // that name.
    one_shots.emplace_back("transfer-offer " + std::string(account), peer);
    return one_shot_answer;
  }
  Status transfer_offer_respond_line(std::string_view peer, const wires::TransferOfferRespond&) override {
    one_shots.emplace_back("transfer-offer-respond", peer);
    return one_shot_answer;
  }
  Status transfer_seen_line(std::string_view peer, const wires::TransferSeen&) override {
    one_shots.emplace_back("transfer-seen", peer);
    return one_shot_answer;
  }
  // The peer comes by value because the coroutine body runs only once awaited, by which time a
  // view of the caller's string could be gone.
  boost::asio::awaitable<Status> seed_epoch_heal(std::shared_ptr<ports::ControlTransport>, std::string peer,
                                                 wires::SeedEpoch, std::optional<identity::SignedCertBody> pending) override {
    one_shots.emplace_back("seed-epoch", peer);
    heal_pending.push_back(std::move(pending));
    co_return one_shot_answer;
  }
  // This device's credentials, when it has any.
  std::function<Result<KexCredentials>()> credentials;
  int credential_asks = 0;

  // The peer's pairing (or quick-share) record, which every lookup answers;
  // the seal context a receive seals its answer under; where consent is asked.
  std::optional<NearbyPeerRecord> peer_record;
  std::shared_ptr<control_seal::ControlSealState> seal_context;
  std::optional<NearbyConsentPort> consent;
  std::optional<NearbyPeerRecord> nearby_peer_record(std::string_view) override {
    // The device id asked for is ignored: a set record answers for any peer. Handing out a clone
    // keeps the scripted record, with its key, in place for the next lookup.
    if (!peer_record) return std::nullopt;
    return peer_record->clone();
  }
  std::optional<NearbyPeerRecord> match_hello_record(const crypto::X25519PublicKey& eph) override {
    // Unlike the lookup by id, this one does compare: a hello whose ephemeral key differs from the
    // record's matches nothing, which lets a test play a stranger.
    if (!peer_record || peer_record->peer_eph_pub != eph) return std::nullopt;
    return peer_record->clone();
  }
  Result<std::shared_ptr<control_seal::ControlSealState>> peer_seal_context(std::string_view, const wires::SealSaltAdv*,
                                                                            const NearbyPeerRecord&) override {
    // Without a scripted context the call fails with an Internal error; with one, every caller
    // shares the same state object, whatever salt or record it passes.
    if (!seal_context) return fail(ErrorKind::Internal, "no control service");
    return seal_context;
  }
  std::optional<NearbyConsentPort> consent_port() override { return consent; }
  std::shared_ptr<transports::TransportProvider> webrtc_transports() override { return transports; }
  std::shared_ptr<transports::TransportProvider> transports;  // none: no WebRTC offer is answered

  // What was asked.
  int evictions = 0;
  int stranded_marks = 0;
  int offline_notes = 0;
  int heals = 0;
  std::vector<std::shared_ptr<qv::testing::FakeControlTransport>> dialled;

  const WaitClock& clock() const override { return steps; }
  sm::PeerTransferTable* peer_transfer() override { return &table; }
  RungMarks* rung_marks() override { return &marks; }
  bool is_revoked(std::string_view) override { return revoked; }
  bool has_pairing_record(std::string_view) override { return pairing_record; }
  Result<std::uint8_t> classify_device(std::string_view) override { return device_class; }
  bool has_ble_peer_binding(std::string_view) override { return binding; }
  bool is_ended_quick_peer(std::string_view) override { return ended_quick; }
  std::string peer_label(std::string_view) override { return label; }
  bool is_paired_peer(std::string_view) override { return unpair_guard; }
  bool has_signal_url() override { return signal_url; }
  std::uint8_t network_cost() override { return cost; }
  std::optional<std::string> lookup_ble_handle(std::string_view) override { return ble_handle; }
  bool touch_quick_share_record(std::string_view) override { return quick_record; }
  bool friend_ble_peer_for(std::string_view, std::string_view) override { return friend_ble; }
  bool authenticated_ble_peer_for(std::string_view, std::string_view) override { return authenticated_ble; }
  Result<std::shared_ptr<ports::ControlTransport>> ble_transfer_reconnect_sync(std::string_view) override {
    if (on_ble_open) on_ble_open();
    // This default line is not added to `dialled`, which holds LAN lines only. A test that needs
    // to inspect a BLE line queues its own in `ble_opens`.
    if (ble_opens.empty()) return std::shared_ptr<ports::ControlTransport>(std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.ble = true}));
    auto r = std::move(ble_opens.front());
    ble_opens.pop_front();
    return r;
  }
  void mark_exchange_stranded(std::string_view) override { ++stranded_marks; }
  std::optional<PairingPeerSighting> lookup_pairing_peer(std::string_view) override { return pairing_peer; }
  std::optional<ports::SocketEndpoint> lan_address_for_dial(std::string_view) override { return book_addr; }
  bool lan_reachable(const ports::SocketEndpoint&) override { return reachable; }
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial_lan_control(ports::SocketEndpoint) override {
    if (lan_dial_hangs) {
      // Sleeps to the largest tick a uint64 can hold, so in practice the dial ends only when a
      // deadline around it gives up. The failure after it is there for a clock that does get that
      // far.
      co_await steps.sleep_until(~std::uint64_t{0});
      co_return fail(ErrorKind::Transport, "never");
    }
    if (!lan_dials.empty()) {
      auto r = std::move(lan_dials.front());
      lan_dials.pop_front();
      co_return r;
    }
    auto line = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
    // Only lines made here are recorded; a line taken from `lan_dials` is already known to the
    // test that queued it.
    dialled.push_back(line);
    co_return std::shared_ptr<ports::ControlTransport>(line);
  }
  std::optional<wires::ControlMessage> seal_salt_advert_for_peer(std::string_view) override { return seal_salt; }
  void evict_lan_dial_address(std::string_view) override {
    ++evictions;
    // Forgets the sighting as a real eviction would, so the next lookup_pairing_peer answers none.
    // `book_addr` is left alone, and lan_address_for_dial goes on answering it.
    pairing_peer.reset();
  }
  std::optional<Result<std::shared_ptr<ports::ControlTransport>>> open_server_anchor(std::string_view, bool) override {
    return server_anchor;
  }
  void note_peer_offline(std::string_view) override { ++offline_notes; }
  std::string own_account_id() override { return account; }
  std::optional<std::uint8_t> peer_tier(std::string_view) override { return tier; }
  std::optional<std::string> friend_account_of_device(std::string_view) override { return friend_account; }
  Result<KexCredentials> local_kex_credentials() override {
    // Counted before the check below, so an ask that ends in NoAccount is included.
    ++credential_asks;
    if (!credentials) return fail(ErrorKind::NoAccount);
    return credentials();
  }
  Status run_key_chain_check() override {
    ++heals;
    return {};
  }

  // Runs the LAN dial on a private io_context, stepping the clock to the
  // dial's deadline when the dial hangs.
  BlockOn block_on() {
    // The closure captures this host, so the host must outlive it. The awaitable must finish by
    // itself or through a deadline on `steps`; otherwise the loop below has nothing to end it.
    return [this](boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> a) {
      boost::asio::io_context io;
      std::optional<Result<std::shared_ptr<ports::ControlTransport>>> out;
      qv::testing::spawn_awaitable(io, std::move(a), out);
      // Runs whatever is ready without blocking; a dial that needs no waiting finishes here, and
      // the clock does not move.
      io.poll();
      while (!out) {
        steps.advance(1'000);
        // An io_context that ran out of work is stopped, and poll() would then return at once
        // without running anything; restart() clears that, so the handlers woken by the advance
        // can run.
        io.restart();
        io.poll();
      }
      return std::move(*out);
    };
  }
};

}  // namespace qv::nearby::testing_support
