// Relayed lanes between two core sessions of one account (and a stranger),
// through the test account server's hub over wss on loopback.
#include "core/session/server_signal/relay_lanes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/server_signal/relay_transport.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_anchor.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace detail_relay_lanes_net_test {

using qv::testing::eventually;
namespace fs = std::filesystem;

// True when an event carrying `message` has a field `name` whose value holds `part`.
bool logged_with(const qv::testing::LogCapture& logs, std::string_view message, std::string_view name,
                 std::string_view part) {
  for (const auto& e : logs.events()) {
    if (e.message != message) continue;
    const auto at = e.fields.find(" " + std::string(name) + "=");
    if (at != std::string::npos && e.fields.find(part, at) != std::string::npos) return true;
  }
  return false;
}

wires::SessionHello plain_hello() {
  wires::SessionHello hello;
  hello.session_id = crypto::hex_lower(crypto::random_array<16>());
  return hello;
}

// Alpha and beta, one account, each in the other's roster; the hub.
class RelayLanesNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CoreRoadNet::SetUp());
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (alpha_) disconnect_signal_server(*alpha_);
    if (beta_) disconnect_signal_server(*beta_);
    if (rx_) sessions::stop_receiver(rx_);
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  void connect_both() {
    ASSERT_TRUE(core_set_signal_server(*beta_, url()).has_value());
    ASSERT_TRUE(core_set_signal_server(*alpha_, url()).has_value());
  }
  // Beta's receiver on every local address, so the LAN candidates it offers
  // over the relay (this machine's address) reach it.
  void start_beta_receiver() {
    rx_listener_ = std::make_shared<sessions::core_road_test::CountingReceiveListener>();
    auto options = sessions::core_road_test::loopback_options();
    options.bind_ip = "0.0.0.0";
    auto rx = sessions::start_receiver(*beta_, rx_listener_, options);
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    nearby::CoreNearbyHostOptions o;
    o.own_control_port = rx_->control_addr()->port;
    nearby::install_core_nearby_host(*beta_, std::make_shared<nearby::CoreNearbyHost>(beta_, o));
  }
  // Alpha's host, which knows no address of beta.
  std::shared_ptr<nearby::CoreNearbyHost> alpha_host() {
    nearby::CoreNearbyHostOptions o;
    if (rx_) o.peer_data_port = rx_->data_addr()->port;
    auto host = std::make_shared<nearby::CoreNearbyHost>(alpha_, o);
    nearby::install_core_nearby_host(*alpha_, host);
    return host;
  }
  nearby::OwnDeviceSend send_of(const fs::path& file) {
    auto manifest = sessions::describe_send_files({file}, 64 * 1024);
    EXPECT_TRUE(manifest);
    nearby::OwnDeviceSend s;
    s.peer = device_id(*beta_);
    if (manifest) s.files = *manifest;
    s.listener = std::make_shared<sessions::send_test::RecordingListener>();
    return s;
  }
  // Alpha's anchor to beta over the relay.
  std::shared_ptr<ports::ControlTransport> alpha_anchor() {
    auto client = live_signal_client(*alpha_);
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    auto anchor = open_server_anchor(*alpha_, client, device_id(*beta_));
    EXPECT_TRUE(anchor) << anchor.error().text;
    return anchor ? *anchor : nullptr;
  }
  // A frame the hub hands to beta as if alpha had sent it: one whole line.
  void push_to_beta_from_alpha(const wires::ControlMessage& msg) {
    auto line = wires::encode_control_line(msg);
    ASSERT_TRUE(line);
    crypto::Bytes payload{0};
    payload.insert(payload.end(), line->begin(), line->end());
    const nlohmann::json frame = {
        {"v", 1}, {"t", "deliver"}, {"from", device_id(*alpha_)}, {"payload", crypto::base64_encode(payload)}};
    auto pushed = server_->post_json("/_test/signal/push", {{"to", device_id(*beta_)}, {"frame", frame}});
    ASSERT_TRUE(pushed) << pushed.error();
  }

  // The next line on `anchor`, bounded (a lane nobody serves would leave the
  // read waiting), as the session-ack it must be.
  std::optional<wires::SessionAck> next_ack(ports::ControlTransport& anchor) {
    auto timed = alpha_->runtime()->block_on(with_timeout(std::chrono::seconds(30), anchor.recv()));
    EXPECT_TRUE(timed && *timed) << "the lane was not answered";
    if (!timed || !*timed) return std::nullopt;
    auto answer = std::move(**timed);
    EXPECT_TRUE(answer) << answer.error().text;
    if (!answer) return std::nullopt;
    auto* ack = std::get_if<wires::SessionAck>(&*answer);
    EXPECT_TRUE(ack) << wires::control_message_type_name(*answer);
    return ack ? std::optional<wires::SessionAck>(*ack) : std::nullopt;
  }

  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<sessions::core_road_test::CountingReceiveListener> rx_listener_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
};

// Connecting opens the relay link to every other own device at once: a lane
// alpha opens is served by the line it starts with.
TEST_F(RelayLanesNet, LanesThePeerOpensAreServedByTheirFirstLine) {
  qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(connect_both());
  auto anchor = alpha_anchor();
  ASSERT_TRUE(anchor);

  // A session-hello reaches the same-account accept, which has no receiver
  // to hand it to and refuses it on the lane.
  const wires::SessionHello hello = plain_hello();
  ASSERT_TRUE(alpha_->runtime()->block_on(anchor->send(hello)));
  auto ack = next_ack(*anchor);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->accept);
  EXPECT_EQ(ack->session_id, hello.session_id);
  ASSERT_TRUE(eventually([&] {
    return logged_with(logs, "server recv listener: this transfer failed, still serving the peer", "err", "no receiver is running on this device");
  }));

  // A lane opened by a line that starts no session is dropped, its kind named.
  wires::SessionAck stray;
  stray.session_id = crypto::hex_lower(crypto::random_array<16>());
  ASSERT_TRUE(alpha_->runtime()->block_on(anchor->send(stray)));
  ASSERT_TRUE(eventually([&] {
    return logged_with(logs, "relay lane opened by a line that starts no session: dropped", "kind", "session-ack");
  }));
  EXPECT_TRUE(logged_with(logs, "relay lane opened by a line that starts no session: dropped", "peer", device_id(*alpha_).substr(0, 8)));
}

// A long line between the sessions, a hello naming a file of 3,100 blocks
// (about 200 KiB), crosses the relayed line in five chunks and is read whole.
TEST_F(RelayLanesNet, AHelloOfAbout200KibCrossesInFiveChunks) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  auto anchor = alpha_anchor();
  ASSERT_TRUE(anchor);
  wires::SessionHello hello = plain_hello();
  wires::NearbyFileDesc file;
  file.file_id = "f1";
  file.file_name = "big.bin";
  file.block_size = 65'536;
  file.size = 3'100ull * file.block_size;
  file.sha256 = file.merkle_root = std::string(64, 'a');
  file.block_hashes.assign(3'100, std::string(64, 'b'));
  hello.files = std::vector<wires::NearbyFileDesc>{file};
  auto line = wires::encode_control_line(wires::ControlMessage{hello});
  ASSERT_TRUE(line);
  ASSERT_GT(line->size(), 200u * 1024);
  ASSERT_LE(line->size(), 5u * 48'000);
  const int before = server_->signal_frames_in(device_id(*alpha_), "send");
  ASSERT_TRUE(alpha_->runtime()->block_on(anchor->send(hello)));
  // Beta decoded it whole: its answer names the session (a refusal, as no
  // receiver runs there).
  auto ack = next_ack(*anchor);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->session_id, hello.session_id);
  EXPECT_EQ(server_->signal_frames_in(device_id(*alpha_), "send") - before, 5);
}

// The hub's word that a line comes from alpha proves nothing: a hello that a
// device of another account signed is refused as that account's.
TEST_F(RelayLanesNet, AHelloAnotherDeviceSignedIsRefusedWhateverTheServerSays) {
  ASSERT_NO_FATAL_FAILURE(start_beta_receiver());
  ASSERT_NO_FATAL_FAILURE(connect_both());
  auto stranger = open("stranger");
  ASSERT_TRUE(stranger);
  crypto::ByteArray<32> seed;
  seed.fill(0x53);
  ASSERT_TRUE(qv::testing::install_test_account(stranger->identity_context(), seed, "stranger"));
  auto creds = nearby::core_nearby_host(stranger)->local_kex_credentials();
  ASSERT_TRUE(creds) << creds.error().text;
  const sessions::SessionId sid = crypto::random_array<16>();
  auto eph = nearby::new_kex_ephemeral(*creds, sid);
  ASSERT_TRUE(eph);
  qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(push_to_beta_from_alpha(nearby::kex_hello(*creds, *eph, sid, nearby::OwnAccountTrust{}, {})));
  ASSERT_TRUE(eventually([&] {
    return logged_with(logs, "server recv listener: this transfer failed, still serving the peer", "err", "incoming session from a non-friend account");
  }));
  EXPECT_EQ(rx_listener_->completed(), 0);
}

// A new relay link to the same peer replaces the old subscription: the old
// listener ends with the closed wire named.
TEST_F(RelayLanesNet, AReplacedSubscriptionEndsTheOldListener) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  auto client = live_signal_client(*beta_);
  ASSERT_TRUE(client);
  const std::string alpha = device_id(*alpha_);
  qv::testing::LogCapture logs;
  std::vector<JoinHandle> listeners;
  {
    // What beta's own connect opened stays; a second call hands it back.
    auto again = relay_link_for_device(*beta_, client, alpha, listeners);
    EXPECT_TRUE(listeners.empty()) << "a live link started a second listener";
    // A transport of its own for alpha replaces the link's subscription.
    wires::RelayTransport newer(client, alpha);
    ASSERT_TRUE(eventually([&] {
      return logged_with(logs, "server recv listener exiting: the relay demux wire closed", "err", "signal wire closed");
    }));
    EXPECT_TRUE(logged_with(logs, "server recv listener exiting: the relay demux wire closed", "peer", alpha.substr(0, 8)));
  }
}

// A send to an own device whose address was never seen: the ladder passes
// BLE and the LAN, opens the relay on demand, runs the key exchange and the
// path pick over it, and the file crosses on the LAN data plane.
TEST_F(RelayLanesNet, ASendToAnOwnDeviceNeverSeenOnTheLanStartsOverTheRelay) {
  ASSERT_NO_FATAL_FAILURE(start_beta_receiver());
  ASSERT_TRUE(core_set_signal_server(*beta_, url()).has_value());
  alpha_->signal_url_slot().with([&](std::optional<std::string>& u) { u = url(); });
  const fs::path file = write_file("a.bin", 300'000);
  qv::testing::LogCapture logs;
  auto handle = nearby::run_nearby_send_ladder(alpha_host(), send_of(file));
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_TRUE(live_signal_client(*alpha_)) << "the rung opened no connection";
  EXPECT_GT(server_->signal_frames_in(device_id(*alpha_), "send"), 2) << "the session was not set up over the relay";
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send_of(file).files});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 1; }));
  EXPECT_EQ(sessions::core_road_test::read_all(root_ / "beta-downloads" / "a.bin"),
            sessions::core_road_test::read_all(file));
  EXPECT_EQ(rx_listener_->failed(), 0);
}

// With no signalling server answering, the ladder names the rung it could
// not open.
TEST_F(RelayLanesNet, WithTheServerDownTheSendNamesTheRungThatDidNotComeUp) {
  const std::string dead = url();
  server_.reset();
  alpha_->signal_url_slot().with([&](std::optional<std::string>& u) { u = dead; });
  auto handle = nearby::run_nearby_send_ladder(alpha_host(), send_of(write_file("a.bin", 10)));
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().text.contains("server: the signal server did not come up")) << handle.error().text;
  EXPECT_TRUE(handle.error().text.contains("LAN: no known control address for this peer")) << handle.error().text;
}

// The first line decides; a lane that ends before it is only logged, and a
// session that fails is logged while the peer is still served.
TEST_F(RelayLanesNet, ALaneIsDroppedUnlessItsFirstLineStartsASession) {
  struct Case {
    const char* what;
    Result<wires::ControlMessage> first;
    const char* message;
    const char* field;
    const char* value;
  };
  wires::Candidates exchange;
  exchange.session_id = crypto::hex_lower(crypto::random_array<16>());
  const Case cases[] = {
      {"closed before its first line", fail(ErrorKind::Transport, "mux lane closed"),
       "relay lane closed before its first line", "err", "mux lane closed"},
      {"opened by link-ping", wires::ControlMessage{wires::LinkPing{}},
       "relay lane opened by a line that starts no session: dropped", "kind", "link-ping"},
      {"candidates of an own device reach the nearby receive, whose gate refuses them", wires::ControlMessage{exchange},
       "server recv listener: this transfer failed, still serving the peer", "err",
       "roster peer opened the pairing (candidates) path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lane = std::make_shared<qv::testing::FakeControlTransport>();
    lane->push(c.first);
    qv::testing::LogCapture logs;
    (void)beta_->runtime()->block_on(serve_relay_lane(beta_, device_id(*alpha_), lane));
    EXPECT_TRUE(logged_with(logs, c.message, c.field, c.value));
  }
}

}  // namespace detail_relay_lanes_net_test
}  // namespace qv::session
