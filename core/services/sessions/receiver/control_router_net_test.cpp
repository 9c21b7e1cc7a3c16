#include "core/services/sessions/receiver/control_router.h"

#include "core/domain/sm/peer_wifi_link_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/services/sessions/receiver/receiver_lifecycle.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/transports/transport_provider.h"
#include "testing/eventually.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::sessions {
namespace {

// A blocking client of the control port: one line out, what comes back.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};  // a guard against a hang, not a bound under test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), ssize_t(l.size()));
  }
  // The next line; none when the receiver closed the connection first.
  std::optional<std::string> line() {
    std::string out;
    char c;
    for (;;) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return out;
      out += c;
    }
  }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    auto tls = identity::generate_self_signed_cert();
    ReceiverStartInputs in;
    in.executor = io_.get_executor();
    in.transports = std::make_shared<transports::TransportProvider>();
    in.tls_cert_der = tls.cert_der;
    in.tls_key_der = tls.key_der.clone();
    in.bind_ip = "127.0.0.1";
    in.data_port = 0;
    in.control_port = 0;
    in.admission = admission_ = std::make_shared<AdmissionContext>();
    admission_->bounds.opening_line_wait = opening_line_bound();
    in.pairing = pairing_ = std::make_shared<PairingService>(std::string(64, 'a'));
    in.mirrors = mirrors_;
    auto rx = start_receiver(std::move(in));
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    port_ = rx_->control_addr()->port;
    sid_.fill(0x42);
    key_.fill(0x17);
    admission_->data->register_session(sid_, crypto::ByteArray<32>{});
    admission_->data->set_transfer_key(sid_, key_);
  }
  // Every client here sends its line at once, so the bound never ends a
  // connection but the silent peer's, whose fixture shortens it.
  virtual std::chrono::milliseconds opening_line_bound() const { return std::chrono::seconds(60); }
  void TearDown() override {
    rx_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The fixture session's probe proof for `nonce`, in hex.
  std::string session_proof(ProbeNonce nonce) {
    crypto::SecretBytes session_key = crypto::SecretBytes::copy_of(key_);
    return crypto::hex_lower(probe_proof(derive_probe_key(session_key.key()).key(), nonce));
  }
  std::string probe_line(std::string sid, std::string nonce, std::string proof) {
    return nlohmann::json{{"type", "probe-proof"}, {"sessionId", sid}, {"nonce", nonce}, {"proof", proof}}.dump();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<AdmissionContext> admission_;
  std::shared_ptr<PairingService> pairing_;
  std::unique_ptr<ReceiverHandle> rx_;
  std::shared_ptr<ReceiveMirrors> mirrors_ = std::make_shared<ReceiveMirrors>();
  std::uint16_t port_ = 0;
  SessionId sid_{};
  crypto::ByteArray<32> key_{};
};

TEST_F(RouterFixture, OpeningLineTable) {
  const std::string sid = crypto::hex_lower(sid_);
  ProbeNonce nonce;
  nonce.fill(0x05);
  crypto::SecretBytes session_key = crypto::SecretBytes::copy_of(key_);
  const auto probe_key = derive_probe_key(session_key.key());
  const std::string proof = crypto::hex_lower(probe_proof(probe_key.key(), nonce));
  std::string upper = proof;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string want_ack = crypto::hex_lower(probe_ack_proof(probe_key.key(), sid_, nonce));

  struct Row {
    std::string name;
    std::string line;
    std::optional<std::string> reply;  // none: closed without a reply
  };
  const std::vector<Row> rows = {
      {"good proof", probe_line(sid, crypto::hex_lower(nonce), proof),
       nlohmann::json{{"type", "probe-ack"}, {"sessionId", sid}, {"ok", true}, {"ackProof", want_ack}}.dump()},
      {"upper-case proof", probe_line(sid, crypto::hex_lower(nonce), upper),
       nlohmann::json{{"type", "probe-ack"}, {"sessionId", sid}, {"ok", false}, {"ackProof", ""}}.dump()},
      {"unknown session, short nonce", probe_line(std::string(32, '9'), std::string(31, '0'), proof),
       nlohmann::json{{"type", "probe-ack"}, {"sessionId", std::string(32, '9')}, {"ok", false}, {"ackProof", ""}}.dump()},
      {"bad session id echoed", probe_line("xyz", crypto::hex_lower(nonce), proof),
       nlohmann::json{{"type", "probe-ack"}, {"sessionId", "xyz"}, {"ok", false}, {"ackProof", ""}}.dump()},
      {"candidates on a non-Nearby receiver",
       nlohmann::json{{"type", "candidates"}, {"sessionId", sid}, {"candidates", nlohmann::json::array()}}.dump(),
       std::nullopt},
      {"quick code", R"({"type":"quick-code-request","code":"123456"})", std::nullopt},
      {"nearby pairing", R"({"type":"nearby-pair-hello","x":1})", std::nullopt},
  };
  testing::LogCapture logs;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.send(r.line);
    auto got = c.line();
    if (!r.reply) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(*r.reply));
  }
  bool unknown_logged = false, bad_proof_logged = false;
  for (const auto& e : logs.events()) {
    unknown_logged |= e.fields.find("why=unknown session") != std::string::npos;
    bad_proof_logged |= e.fields.find("why=bad proof") != std::string::npos;
  }
  EXPECT_TRUE(unknown_logged);
  EXPECT_TRUE(bad_proof_logged);
}

TEST_F(RouterFixture, AProvenProbeLineJoinsItsSessionsMirrorAsALanWire) {
  const std::string sid = crypto::hex_lower(sid_);
  ProbeNonce nonce;
  nonce.fill(0x09);
  const std::string proof = session_proof(nonce);
  auto ble = std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.ble = true});
  auto mirror = std::make_shared<nearby::ControlMirror>(ble, nearby::WireKind::Ble);
  // The session seals its control: the admitted line goes under its seal
  // (a shared wrapper stands for the seal here).
  auto sealed = std::make_shared<int>(0);
  mirrors_->register_mirror(sid_, mirror, [sealed](std::shared_ptr<ports::ControlTransport> line) {
    ++*sealed;
    return std::shared_ptr<ports::ControlTransport>(std::make_shared<ports::SharedControlTransport>(std::move(line)));
  });
  // The session reads its control lines through the mirror meanwhile.
  auto got = std::make_shared<std::optional<Result<wires::ControlMessage>>>();
  boost::asio::co_spawn(io_, [mirror, got]() -> boost::asio::awaitable<void> { *got = co_await mirror->recv(); },
                        boost::asio::detached);

  Client bad(port_);
  bad.send(probe_line(sid, crypto::hex_lower(nonce), std::string(64, '0')));
  ASSERT_TRUE(bad.line());
  Client lan(port_);
  lan.send(probe_line(sid, crypto::hex_lower(nonce), proof));
  auto ack = lan.line();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(nlohmann::json::parse(*ack).at("ok").get<bool>());
  ASSERT_TRUE(testing::eventually([&] { return mirror->wire_count() == 2; }));
  EXPECT_EQ(mirror->wires()[1].kind, nearby::WireKind::Lan);
  EXPECT_EQ(*sealed, 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<ports::SharedControlTransport>(mirror->wires()[1].transport));
  // The waiting receive moved to the LAN wire: the sender's next line comes over it.
  lan.send(nlohmann::json{{"type", "resumed"}, {"sessionId", sid}}.dump());
  ASSERT_TRUE(testing::eventually([&] { return got->has_value(); }));
  ASSERT_TRUE(**got) << (*got)->error().text;
  EXPECT_TRUE(std::holds_alternative<wires::Resumed>(***got));
  EXPECT_EQ(mirror->wire_count(), 2u);  // the unproven line was not admitted
}

// While the receive holds a direct Wi-Fi group for the session, a proven
// line whose local end is on the group stands for the group (here loopback
// counts as on it): a real LAN line is preferred to it once one comes.
TEST_F(RouterFixture, AProvenProbeLineOverTheSessionsDirectGroupJoinsAsTheGroupsWire) {
  const std::string sid = crypto::hex_lower(sid_);
  sm::PeerWifiLinkTable& links = sm::peer_wifi_link_table();
  const sm::PeerWifiLinkKey key{"router-test-peer", 7, sm::PeerWifiLane::Host};
  (void)links.apply(sm::PeerWifiLinkEvent::open(key, "router-test", sid), 1'000);
  (void)links.apply(sm::PeerWifiLinkEvent::consent_answer(key, true), 1'000);
  (void)links.apply(sm::PeerWifiLinkEvent::formed(key, sm::PeerWifiLinkDetails{"127.0.0.1"}), 1'000);
  ProbeNonce nonce;
  nonce.fill(0x0a);
  auto mirror = std::make_shared<nearby::ControlMirror>(
      std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.ble = true}), nearby::WireKind::Ble);
  mirrors_->register_mirror(sid_, mirror, nullptr);
  Client group(port_);
  group.send(probe_line(sid, crypto::hex_lower(nonce), session_proof(nonce)));
  ASSERT_TRUE(group.line());
  ASSERT_TRUE(testing::eventually([&] { return mirror->wire_count() == 2; }));
  EXPECT_EQ(mirror->wires()[1].kind, nearby::WireKind::PeerWifi);
  (void)links.apply(sm::PeerWifiLinkEvent::close(key, "test over"), 1'000);
}

TEST_F(RouterFixture, AQuickCodeAnArmedWindowMatchesIsAnsweredWithItsCardAndNothingElseIs) {
  const std::string request = R"({"type":"quick-code-req","v":1,"code":"123456"})";
  const std::string offer = R"({"type":"quick-code-offer","v":1,"payload":"qv-nearby://v1/quick?m=send"})";
  std::vector<std::string> askers;
  pairing_->set_quick_code_answerer([&](std::string_view line, std::string_view asker) -> std::optional<std::string> {
    askers.emplace_back(asker);
    if (line == request) return offer;
    return std::nullopt;
  });
  {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.send(request);
    EXPECT_EQ(c.line(), offer);
    EXPECT_FALSE(c.line());  // and the connection ends: it is no session
  }
  Client other(port_);
  ASSERT_TRUE(other.connected());
  other.send(R"({"type":"quick-code-req","v":1,"code":"654321"})");
  EXPECT_FALSE(other.line());
  // Each ask is told by its source address alone, not its port.
  EXPECT_EQ(askers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

// Short, so the silent peer goes soon, yet long enough that a loaded machine
// still reads the other peer's line inside it: at 300 ms a line sent at once
// was once read too late under the sanitizers at full load.
class SilentPeerRouterFixture : public RouterFixture {
 protected:
  std::chrono::milliseconds opening_line_bound() const override { return std::chrono::seconds(3); }
};

TEST_F(SilentPeerRouterFixture, ASilentPeerIsDroppedWhileOthersAreServed) {
  testing::LogCapture logs;
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  Client other(port_);
  other.send(probe_line("xyz", std::string(32, '0'), std::string(64, '0')));
  EXPECT_TRUE(other.line());
  EXPECT_FALSE(silent.line());  // closed at the (shortened) opening-line bound
  // The failure is logged just after the connection closes; wait for it (a
  // guard against a hang, not a timing bound).
  bool slowloris = false;
  for (int i = 0; i < 500 && !slowloris; ++i) {
    for (const auto& e : logs.events()) {
      slowloris |= e.fields.find("control peer sent no opening line (silent peer / slowloris)") != std::string::npos;
    }
    if (!slowloris) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(slowloris);
}

}  // namespace
}  // namespace qv::sessions
