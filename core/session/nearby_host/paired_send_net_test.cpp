// A send between two paired devices of different accounts, as two core
// sessions on loopback: the ladder opens the LAN anchor with a MAC'd
// seal-salt advert, the candidates go in the clear, the certless hello lists
// the files, the receiver leads with its own seal-salt advert and every later
// line is sealed; the receiving user is asked once.
#include <gtest/gtest.h>
#include <fstream>
#include <limits>

#include "core/domain/crypto/hex.h"
#include "core/domain/error_code.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/parked_sends.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/pair_state/session_pair_state.h"
#include "testing/sealed_line_checks.h"
#include "testing/tcp_relay.h"

namespace qv::nearby {
namespace detail_paired_send_net_test {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
using qv::testing::eventually;
namespace fs = std::filesystem;

using qv::testing::control_line_types;

// What a pairing leaves on one side for the other.
struct Side {
  pairing::Key32 device_pub{};
  pairing::Key32 tls_fp{};
  pairing::Key32 eph{};
  std::string name;
};

Side side_of(session::CoreSession& core, std::string name) {
  auto id = identity::keystore_nearby_identity(core.keystore());
  EXPECT_TRUE(id);
  Side s;
  s.device_pub = id->device_public;
  s.tls_fp = crypto::sha256_digest(id->tls_cert_der);
  s.eph = crypto::random_array<32>();
  s.name = std::move(name);
  return s;
}

// Records a verified pairing of `a` and `b` on both, as a finished SAS
// pairing would.
void pair(session::CoreSession& a, Side sa, session::CoreSession& b, Side sb) {
  const auto key = crypto::random_array<32>();
  const auto transcript = crypto::random_array<32>();
  const auto pairing_id = crypto::random_array<16>();
  const auto record = [&](const Side& own, const Side& peer) {
    pairing::VerifiedPairing v;
    v.peer_name = peer.name;
    v.peer_device_type = "desktop";
    v.pairing_id = pairing_id;
    v.peer_device_pub = peer.device_pub;
    v.peer_eph_pub = peer.eph;
    v.own_eph_pub = own.eph;
    v.peer_tls_fp = peer.tls_fp;
    v.transcript_hash = transcript;
    v.pairing_key = crypto::SecretBytes::copy_of(key);
    return v;
  };
  auto pa = pairing::session_nearby_pairing(a);
  auto pb = pairing::session_nearby_pairing(b);
  ASSERT_TRUE(pa && pb);
  (*pa)->state()->commit_pairing_record(crypto::hex_lower(pairing_id), record(sa, sb));
  (*pb)->state()->commit_pairing_record(crypto::hex_lower(pairing_id), record(sb, sa));
}

// Answers every consent card the receiving core raises with `accept`.
class AnsweringListener final : public sessions::IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(sessions::IncomingNearbySession s, std::vector<transfer::FileMeta> files,
                                  sessions::CommittedOffsets) override {
    std::lock_guard l(mu_);
    cards_.push_back(s.session_id);
    for (const auto& f : files) shown_files_.push_back(f.file_name + " " + std::to_string(f.size));
  }
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
  std::vector<std::string> cards() const {
    std::lock_guard l(mu_);
    return cards_;
  }
  // "name size" of each file the cards showed.
  std::vector<std::string> shown_files() const {
    std::lock_guard l(mu_);
    return shown_files_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> cards_;
  std::vector<std::string> shown_files_;
};

class PairedSendNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void start_gamma(transfer::FreeSpaceSource free_space = {}) {
    gamma_ = open("gamma");
    ASSERT_TRUE(gamma_);
    crypto::ByteArray<32> other_seed;
    other_seed.fill(0x42);
    ASSERT_TRUE(qv::testing::install_test_account(gamma_->identity_context(), other_seed, "gamma"));
    // Opened again as a new process would, with its own roster.
    gamma_.reset();
    gamma_ = open("gamma");
    ASSERT_TRUE(gamma_);
    ASSERT_TRUE(session::session_set_download_dir(*gamma_, root_ / "gamma-downloads"));
    pair(*alpha_, side_of(*alpha_, "alpha"), *gamma_, side_of(*gamma_, "gamma"));
    cards_ = std::make_shared<AnsweringListener>();
    sessions::session_services(*gamma_)->incoming_nearby_listener().with([&](auto& l) { l = cards_; });
    rx_listener_ = std::make_shared<CountingReceiveListener>();
    auto options = sessions::core_road_test::loopback_options();
    options.free_space = std::move(free_space);
    auto rx = sessions::start_receiver(*gamma_, rx_listener_, std::move(options));
    ASSERT_TRUE(rx) << debug_qv_error(rx.error());
    rx_ = std::move(*rx);
    auto relay = qv::testing::TcpRelay::start({"127.0.0.1", rx_->control_addr()->port});
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    relay_->capture_streams(true);
  }

  std::shared_ptr<CoreNearbyHost> alpha_host() {
    CoreNearbyHostOptions o;
    o.peer_data_port = rx_->data_addr()->port;
    auto host = std::make_shared<CoreNearbyHost>(alpha_, o);
    host->pairing_peers().note_pairing_peer_address(
        device_id(*gamma_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay_->port()));
    install_core_nearby_host(*alpha_, host);
    return host;
  }

  OwnDeviceSend send_of(const std::vector<fs::path>& paths) {
    auto manifest = sessions::describe_send_files(paths, 64 * 1024);
    EXPECT_TRUE(manifest);
    OwnDeviceSend s;
    s.peer = device_id(*gamma_);
    s.files = *manifest;
    s.listener = std::make_shared<sessions::send_test::RecordingListener>();
    return s;
  }

  // Answers the one card that shows up, from a thread of its own.
  std::thread answer_card(bool accept) {
    return std::thread([this, accept] {
      ASSERT_TRUE(eventually([&] { return !cards_->cards().empty(); }));
      auto& registry = sessions::session_services(*gamma_)->consents();
      const std::string sid = cards_->cards().front();
      auto s = accept ? sessions::accept_nearby_incoming_body(registry, sid, [] { return Status{}; })
                      : sessions::reject_nearby_incoming(registry, sid);
      EXPECT_TRUE(s) << s.error().text;
    });
  }

  static constexpr std::string_view kReceiverAdmitted =
      "lan control accept admitted the sender's LAN line into the session mirror";

  // A send of one file the receiving user accepts, up to its session, whose
  // control is a mirror of the anchor and the probe line.
  void open_accepted_send() {
    auto host = alpha_host();
    file_ = write_file("a.bin", 300'000);
    send_ = send_of({file_});
    std::thread user = answer_card(true);
    auto handle = run_nearby_send_ladder(host, send_);
    user.join();
    ASSERT_TRUE(handle) << handle.error().text;
    handle_ = std::move(*handle);
    mirror_ = std::dynamic_pointer_cast<ControlMirror>(handle_.session()->control);
    ASSERT_TRUE(mirror_);
    ASSERT_EQ(mirror_->wire_count(), 2u);
  }
  // Runs the open send's transfer; the file must arrive whole and nothing fail.
  void expect_delivered() {
    auto sent = sessions::start_core_transfer(*alpha_, handle_, sessions::CoreTransferRequest{send_.files});
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 1; }));
    EXPECT_EQ(read_all(root_ / "gamma-downloads" / "a.bin"), read_all(file_));
    EXPECT_EQ(rx_listener_->failed(), 0);
  }

  fs::path file_;
  OwnDeviceSend send_;
  sessions::SendSessionHandle handle_;
  std::shared_ptr<ControlMirror> mirror_;
  std::shared_ptr<session::CoreSession> gamma_;
  std::shared_ptr<AnsweringListener> cards_;
  std::shared_ptr<CountingReceiveListener> rx_listener_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
  std::unique_ptr<qv::testing::TcpRelay> relay_;
};

// A live quick share with one peer, and nothing else.
class OneQuickShare final : public QuickShareRecordSource {
 public:
  explicit OneQuickShare(std::string peer) : peer_(std::move(peer)) {}
  std::optional<NearbyPeerRecord> quick_share_record(std::string_view peer) override {
    if (peer != peer_) return std::nullopt;
    NearbyPeerRecord r;
    r.peer_device_id = peer_;
    return r;
  }
  std::vector<NearbyPeerRecord> live_quick_share_records() override {
    std::vector<NearbyPeerRecord> out;
    if (auto r = quick_share_record(peer_)) out.push_back(std::move(*r));
    return out;
  }

 private:
  std::string peer_;
};

// A send to the paired device, parked, keeps past a stranger's hour; one to
// a device neither paired nor of this account does not, nor one to a device
// this one only has a quick share with.
TEST_F(PairedSendNet, ASendParkedForThePairedDeviceIsKeptLikeAnOwnDevicesSend) {
  start_gamma();
  const std::string quick(64, 'f');
  auto host = std::dynamic_pointer_cast<CoreNearbyHost>(core_nearby_host(alpha_));
  ASSERT_TRUE(host);
  host->set_quick_share_records(std::make_shared<OneQuickShare>(quick));
  ASSERT_TRUE(host->nearby_peer_record(quick));
  const auto& own_or_paired = sessions::session_services(*alpha_)->send_core().own_or_paired;
  ASSERT_TRUE(own_or_paired);
  EXPECT_TRUE(own_or_paired(device_id(*gamma_)));
  EXPECT_FALSE(own_or_paired(std::string(64, 'e')));
  EXPECT_FALSE(own_or_paired(quick));
}

TEST_F(PairedSendNet, FilesReachAPairedDeviceOfAnotherAccountOnSealedLines) {
  start_gamma();
  auto host = alpha_host();
  const fs::path a = write_file("a.bin", 300'000);
  const fs::path b = write_file("b.bin", 1);
  OwnDeviceSend send = send_of({a, b});
  std::thread user = answer_card(true);
  auto handle = run_nearby_send_ladder(host, send);
  user.join();
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(cards_->cards().size(), 1u);
  // The card names what the sender announced, so the user knows what to accept.
  EXPECT_EQ(cards_->shown_files(), (std::vector<std::string>{"a.bin 300000", "b.bin 1"}));
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 2; }));
  EXPECT_EQ(read_all(root_ / "gamma-downloads" / "a.bin"), read_all(a));
  EXPECT_EQ(read_all(root_ / "gamma-downloads" / "b.bin"), read_all(b));
  EXPECT_EQ(rx_listener_->failed(), 0);

  handle = Result<sessions::SendSessionHandle>(sessions::SendSessionHandle{});
  const auto streams = relay_->captured();
  ASSERT_FALSE(streams.empty());
  const auto out = control_line_types(streams[0].from_client);
  const auto back = control_line_types(streams[0].from_server);
  // The probe proves the transfer key with a MAC and may go in the clear;
  // the answer and every line of the session after it are sealed.
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4),
            (std::vector<std::string>{"seal-salt", "candidates", "session-hello", "probe-proof"}));
  for (std::size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], "sealed") << i;
  ASSERT_GE(back.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(back.begin(), back.begin() + 4),
            (std::vector<std::string>{"candidates", "seal-salt", "sealed", "probe-ack"}));
  for (std::size_t i = 4; i < back.size(); ++i) EXPECT_EQ(back[i], "sealed") << i;
  // The opening advert carries its MAC: that is how the receiver knew us.
  EXPECT_NE(streams[0].from_client.substr(0, streams[0].from_client.find('\n')).find("\"mac\""), std::string::npos);
}

// A folder chosen while the receiver runs takes the next file at once, not
// after a restart.
TEST_F(PairedSendNet, AFolderChosenWhileReceivingTakesTheNextFile) {
  start_gamma();
  ASSERT_TRUE(session::session_set_download_dir(*gamma_, root_ / "gamma-chosen"));
  auto host = alpha_host();
  const fs::path a = write_file("a.bin", 1000);
  OwnDeviceSend send = send_of({a});
  std::thread user = answer_card(true);
  auto handle = run_nearby_send_ladder(host, send);
  user.join();
  ASSERT_TRUE(handle) << handle.error().text;
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 1; }));
  EXPECT_EQ(read_all(root_ / "gamma-chosen" / "a.bin"), read_all(a));
  EXPECT_FALSE(fs::exists(root_ / "gamma-downloads" / "a.bin"));
}

// Files the receiver's folder cannot hold are refused at once, with both
// figures on both sides: no card asks the user a question a yes could only
// turn into a failed write, and nothing crosses.
TEST_F(PairedSendNet, AnOfferTheFolderCannotHoldIsRefusedBeforeItsCardWithBothFigures) {
  std::vector<fs::path> asked;
  start_gamma([&asked](const fs::path& folder) -> Result<std::uint64_t> {
    asked.push_back(folder);
    return 1500;
  });
  auto host = alpha_host();
  OwnDeviceSend send = send_of({write_file("a.bin", 1000), write_file("b.bin", 1000)});
  auto handle = run_nearby_send_ladder(host, send);
  ASSERT_FALSE(handle);
  const std::string text = "not enough space on the receiving device: 2.0 KB needed, 1.5 KB free";
  EXPECT_EQ(handle.error(), QvError(ErrorKind::Io, text)) << debug_qv_error(handle.error());
  EXPECT_TRUE(cards_->cards().empty());
  ASSERT_TRUE(eventually([&] { return rx_listener_->failed() == 1; }));
  EXPECT_EQ(rx_listener_->sessions(), 1);
  EXPECT_EQ(rx_listener_->failures(), (std::vector<QvError>{QvError(ErrorKind::Io, text)}));
  EXPECT_EQ(asked, (std::vector<fs::path>{root_ / "gamma-downloads"}));
  EXPECT_FALSE(fs::exists(root_ / "gamma-downloads" / "a.bin"));
}

// A file that changed after it was described ends the send with that cause,
// as a file error, at once: no heal of a carrier that never failed. The
// receiver is told and ends its receive as failed, rather than waiting on
// for a file that will never come.
TEST_F(PairedSendNet, AFileChangedUnderTheSendFailsWithItsOwnCause) {
  start_gamma();
  auto host = alpha_host();
  const fs::path a = write_file("a.bin", 300'000);
  OwnDeviceSend send = send_of({a});
  {
    std::ofstream o(a, std::ios::binary | std::ios::trunc);
    o << std::string(300'000, 'z');
  }
  std::thread user = answer_card(true);
  auto handle = run_nearby_send_ladder(host, send);
  user.join();
  ASSERT_TRUE(handle) << handle.error().text;
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_FALSE(sent);
  auto rec = std::dynamic_pointer_cast<sessions::send_test::RecordingListener>(send.listener);
  ASSERT_EQ(rec->failures.size(), 1u);
  const QvError& e = rec->failures.front();
  EXPECT_EQ(e.kind, ErrorKind::Io) << e.text;
  EXPECT_TRUE(e.text.starts_with("source file changed during transfer (")) << e.text;
  EXPECT_EQ(error_code_text(qv_error_code(e)), "E-1802");
  EXPECT_EQ(rec->count("path_dropped"), 0u);
  ASSERT_TRUE(eventually([&] { return rx_listener_->failed() == 1; }));
  EXPECT_EQ(rx_listener_->failures(),
            (std::vector<QvError>{QvError(ErrorKind::Transport, "the sender could not finish the transfer")}));
  EXPECT_EQ(rx_listener_->completed(), 0);
  // Kept for the user's retry, never offered again by itself: the same file
  // would fail the same way.
  auto& parked = *sessions::session_services(*alpha_)->send_core().parked;
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_FALSE(parked.take_for_resume(device_id(*gamma_), std::numeric_limits<std::int64_t>::max()));
}

// The session's control holds the sealed anchor and the pick's probe line
// under the same seal on both ends (the receiver adopts the probe line it
// proved before the hello): once the anchor is reset, the conversation goes
// on over the probe line and the file still arrives.
TEST_F(PairedSendNet, TheSessionTalksOnOverTheProbeLineWhenItsAnchorIsReset) {
  start_gamma();
  qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(open_accepted_send());
  EXPECT_TRUE(eventually([&] { return logs.count(kReceiverAdmitted) == 1; }));
  relay_->reset_connections();
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message.starts_with("control wire marked dead");
    return n >= 1;
  }));
  expect_delivered();
  EXPECT_EQ(relay_->connections(), 1u);  // nothing dialled the anchor again
}

// With both control lines of the send lost as far as the sender knows, its
// LAN watcher probes the peer again: the line that answers joins both ends'
// mirrors under the pair's seal, and the file arrives.
TEST_F(PairedSendNet, TheWatchersNewLanLineJoinsBothMirrorsSealed) {
  alpha_.reset();
  alpha_ = reopen_with_short_lan_watch("alpha");
  ASSERT_TRUE(alpha_);
  start_gamma();
  qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(open_accepted_send());
  EXPECT_TRUE(eventually([&] { return logs.count(kReceiverAdmitted) == 1; }));

  mirror_->mark_dead(0, "test: anchor lost");
  mirror_->mark_dead(1, "test: probe line lost");
  ASSERT_TRUE(eventually([&] { return logs.count("lan watcher admitted a LAN control line into the session mirror") == 1; }));
  EXPECT_TRUE(eventually([&] { return logs.count(kReceiverAdmitted) == 2; }));
  const auto wires = mirror_->wires();
  ASSERT_EQ(wires.size(), 2u);  // the new line took a dead wire's place
  std::size_t sealed_alive = 0;
  for (const auto& w : wires) sealed_alive += w.alive && w.transport->is_sealed();
  EXPECT_EQ(sealed_alive, 1u);
  expect_delivered();
}

TEST_F(PairedSendNet, ADeclinedCardEndsTheSendWithNothingRegistered) {
  start_gamma();
  auto host = alpha_host();
  OwnDeviceSend send = send_of({write_file("no.bin", 1000)});
  std::thread user = answer_card(false);
  auto handle = run_nearby_send_ladder(host, send);
  user.join();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), QvError(ErrorKind::Transport, "the transfer was declined: Peer"));
  EXPECT_EQ(sessions::session_services(*alpha_)->send_core().send_sessions->size(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "gamma-downloads" / "no.bin"));
}

// A paired device's LAN line is its own by the pairing key's MAC on its
// opening advert, from whichever host it comes: the host it was last seen at
// is only where its record is looked for first.
TEST_F(PairedSendNet, APairedDialerIsKnownByItsKeyFromAnyHost) {
  ASSERT_NO_FATAL_FAILURE(start_gamma());
  std::shared_ptr<NearbyHost> alpha = alpha_host();
  auto own = alpha->local_nearby_credentials();
  ASSERT_TRUE(own) << own.error().text;
  auto control = (*pair_state::session_pair_state(*alpha_))->control;
  const auto advert = control->own_seal_salt_advert(device_id(*gamma_), own->device_public);
  ASSERT_TRUE(advert.payload.mac);
  auto forged = advert.payload;
  forged.mac = std::string(forged.mac->size(), '0');
  struct Case {
    const char* name;
    std::optional<std::string> seen_at;  // where gamma last saw alpha
    std::optional<ports::SocketAddr> source;
    bool forged;
    bool identified;
  };
  const Case cases[] = {
      {"from the host it was seen at", "127.0.0.1", ports::SocketAddr{"127.0.0.1", 40001}, false, true},
      {"from another host than the one it was seen at", "127.0.0.2", ports::SocketAddr{"127.0.0.1", 40001}, false,
       true},
      {"never seen", std::nullopt, ports::SocketAddr{"::1", 40001}, false, true},
      {"no source", "127.0.0.1", std::nullopt, false, true},
      {"a MAC no key made, from the host it was seen at", "127.0.0.1", ports::SocketAddr{"127.0.0.1", 40001}, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gamma_host = std::make_shared<CoreNearbyHost>(gamma_, CoreNearbyHostOptions{});
    if (c.seen_at)
      gamma_host->pairing_peers().note_pairing_peer_address(
          device_id(*alpha_), ports::SocketEndpoint(boost::asio::ip::make_address(*c.seen_at), 53318));
    auto who = gamma_host->identify_lan_dialer(c.forged ? forged : advert.payload, c.source);
    EXPECT_EQ(who.has_value(), c.identified);
    if (who) EXPECT_EQ(*who, device_id(*alpha_));
  }
}

}  // namespace detail_paired_send_net_test
}  // namespace qv::nearby
