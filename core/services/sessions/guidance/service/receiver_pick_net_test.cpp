// The LAN probe and the path pick against the project's real receiver on
// loopback: its control router answers the probe of a session armed on its
// data server, and its control loop answers an admitted session's candidates.
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/obs/metrics.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/session_probe_context.h"
#include "core/services/sessions/receiver/receiver_lifecycle.h"
#include "core/services/sessions/sender/handshake_test_peer_internal.h"
#include "core/transports/transport_provider.h"
#include "testing/log_capture.h"
#include "testing/null_receive_listener.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"

namespace qv::sessions::guidance {
namespace detail_receiver_pick_net_test {

namespace asio = boost::asio;
using wires::Candidate;

// Reports success with a null data path, so the handshake gets a value instead of an error while
// no data connection is opened.
class NoDataConnector final : public DataConnector {
 public:
  Result<std::shared_ptr<ports::DataPath>> connect(std::string, std::string) override {
    return std::shared_ptr<ports::DataPath>();
  }
};

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes on return, after the number has
  // been read, which leaves that port without a listener.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// A real receiver of one account on 127.0.0.1, on a thread of its own.
class RealReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop runs before the receiver is started on it; work_ keeps run() from returning while
    // nothing is queued yet.
    thread_ = std::thread([this] { io_.run(); });
    receiver_ = account_.enrol("Desk");
    sender_ = account_.enrol("Laptop");
    auto tls = identity::generate_self_signed_cert();
    ReceiverStartInputs in;
    in.executor = io_.get_executor();
    in.transports = std::make_shared<transports::TransportProvider>();
    in.tls_cert_der = tls.cert_der;
    in.tls_key_der = tls.key_der.clone();
    in.bind_ip = "127.0.0.1";
    // Both ports are left to the system, so the fixture does not depend on a fixed port being
    // free. The chosen ones are read back from the handle after the start.
    in.data_port = 0;
    in.control_port = 0;
    in.admission = admission_ = std::make_shared<AdmissionContext>();
    admission_->account_id = identity::key_id_hex(account_.key.public_key);
    admission_->own_cert = receiver_.cert;
    admission_->account_public_key = account_.key.public_key;
    admission_->own_signing_key = receiver_.key.seed.clone();
    admission_->own_device_public_key = receiver_.key.public_key;
    admission_->revoked = std::make_shared<RevokedDevices>();
    admission_->download_dir = dir_.path();
    admission_->listener = std::make_shared<qv::testing::NullReceiveListener>();
    in.pairing = std::make_shared<PairingService>(std::string(64, 'a'));
    auto rx = start_receiver(std::move(in));
    // A failed start ends SetUp here with rx_ still null; TearDown runs all the same and copes
    // with that, since resetting a null pointer does nothing.
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    control_port_ = rx_->control_addr()->port;
    sid_.fill(0x42);
    key_.fill(0x17);
    // Arms the session that the probe test uses: a prober holding sid_ and key_ can be confirmed,
    // while one with another id and key cannot.
    admission_->data->register_session(sid_, crypto::ByteArray<32>{});
    admission_->data->set_transfer_key(sid_, key_);
  }
  void TearDown() override {
    // The receiver goes first, while its executor is still running. The loop is then stopped and
    // the thread joined before the members are destroyed, because destroying a joinable
    // std::thread terminates the process.
    rx_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string receiver_addr() const { return "127.0.0.1:" + std::to_string(control_port_); }

  // Declared before the work guard and the thread, hence destroyed after them; the guard refers to
  // this context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  qv::testing::TempDir dir_;
  handshake_test::TestAccount account_;
  handshake_test::TestDevice receiver_, sender_;
  // Held by the fixture as well as by the receiver's start inputs, so that tests can arm sessions
  // on the data object the receiver uses.
  std::shared_ptr<AdmissionContext> admission_;
  std::unique_ptr<ReceiverHandle> rx_;
  std::uint16_t control_port_ = 0;
  SessionId sid_{};
  crypto::ByteArray<32> key_{};
};

// Each case probes one candidate list with a fresh context and checks the growth of the pruned
// counter, the captured log and the outcome. A probe that fails goes over its candidates twice, so
// a single refused candidate counts 2.
TEST_F(RealReceiver, TheProbeConfirmsOnlyWhatTheReceiverProves) {
  // A silent acceptor: the kernel completes the connection, nobody answers.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::address_v4::loopback(), 0});
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  std::vector<Candidate> nine_closed;
  // Nine closed entries put the receiver in tenth place, beyond the eight candidates that are
  // probed.
  for (int i = 0; i < 9; ++i) nine_closed.push_back({"lan-host", closed});
  nine_closed.push_back({"lan-host", receiver_addr()});

  SessionId stranger{};
  stranger.fill(0x99);
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    bool known_session = true;
    std::string confirmed;  // empty: the probe fails
    std::string error;      // its text, or a prefix ending in "…"
    // How far the pruned counter must rise during this case alone.
    std::uint64_t pruned = 0;
    // Text to look for in the fields of the captured events; null skips the check.
    const char* log = nullptr;
  };
  // In the first case the bad address and the closed port are pruned before the receiver confirms,
  // giving 2. In the third, eight closed candidates over two passes give 8 * 2 = 16. The confirmed
  // address carries the context's default data port 53317, not the control port that was dialled.
  // A candidate that is not lan-host is passed over without being counted.
  const std::vector<Case> cases = {
      {"a bad addr, a closed port, the receiver",
       {{"lan-host", "nowhere"}, {"lan-host", closed}, {"lan-host", receiver_addr()}}, true, "127.0.0.1:53317", "", 2},
      {"a silent acceptor times out at the ack", {{"lan-host", silent_addr}}, true, "",
       "probe candidate " + silent_addr + ": timed out", 2, "stage=ack"},
      {"the tenth is never probed", nine_closed, true, "", "", 16},
      {"one bad addr", {{"lan-host", "nowhere"}}, true, "", "bad LAN candidate 'nowhere'", 2},
      {"no lan-host, no dial", {{"server-p2p", receiver_addr()}}, true, "", "no LAN candidate confirmed a data path", 0},
      {"a session the receiver does not know", {{"lan-host", receiver_addr()}}, false, "", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    SessionTimeouts bounds;
    // Keeps the silent acceptor case short: its one candidate costs about 300 ms in each pass.
    bounds.probe_candidate = std::chrono::milliseconds(300);
    const crypto::SecretBytes key = crypto::SecretBytes::copy_of(key_);
    const crypto::SecretBytes other = crypto::random_secret(32);
    // The unknown session differs in both id and key, so neither matches what SetUp armed.
    auto ctx = session_probe_context(c.known_session ? sid_ : stranger, c.known_session ? key : other, bounds);
    // The counter keeps growing from case to case, so only the difference across this probe is
    // compared.
    const auto pruned_before = obs::metrics_counter("candidate.probes_pruned")->load();
    asio::io_context io;
    auto got = qv::testing::run_awaitable(io, nearby::probe_path_candidates(c.candidates, ctx));
    // The outer optional says whether the awaitable finished at all; the Result inside it says
    // whether a path was confirmed.
    ASSERT_TRUE(got);
    EXPECT_EQ(obs::metrics_counter("candidate.probes_pruned")->load() - pruned_before, c.pruned);
    if (c.log) {
      bool seen = false;
      for (const auto& e : logs.events()) seen = seen || e.fields.find(c.log) != std::string::npos;
      EXPECT_TRUE(seen) << c.log;
    }
    // The receiver's own port is dialled only where it is among the first eight.
    const std::string port_field = "port=" + std::to_string(control_port_);
    bool dialled_receiver = false;
    for (const auto& e : logs.events()) dialled_receiver = dialled_receiver || e.fields.find(port_field) != std::string::npos;
    if (!c.confirmed.empty()) {
      ASSERT_TRUE(*got) << got->error().text;
      EXPECT_EQ(nearby::candidate_addr_text((*got)->data_addr), c.confirmed);
      continue;
    }
    ASSERT_FALSE(*got);
    // An empty expected text leaves the wording open, but the probe must still have failed.
    if (!c.error.empty()) EXPECT_EQ(got->error().text, c.error);
    if (c.candidates == nine_closed) EXPECT_FALSE(dialled_receiver);
  }
}

// Runs the real sender handshake first, then the pick over the control line it admitted. The pick
// must end as LAN direct with the receiver's data address, without sending a single step to the
// sink.
TEST_F(RealReceiver, APickOverTheAdmittedLineTakesTheReceiversDataAddressUnasked) {
  asio::io_context io;
  const ports::SocketEndpoint control_at(asio::ip::address_v4::loopback(), control_port_);
  const ports::SocketEndpoint data_at(asio::ip::address_v4::loopback(), rx_->data_addr()->port);
  auto request = handshake_test::request_from(sender_, account_, control_at, data_at,
                                              std::make_shared<handshake_test::TestLanDialer>(),
                                              std::make_shared<NoDataConnector>());
  auto opened = qv::testing::run_awaitable(io, sender_handshake(std::move(request)));
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().text : "did not finish");
  CertHandshakeOutcome session = std::move(**opened);

  GuidanceRegistry registry;
  // The sink shares ownership of the counter, so the count stays valid for as long as the registry
  // holds the callback.
  auto steps = std::make_shared<std::size_t>(0);
  // The registry takes the id as lower-case hex text, whereas the pick request below takes the raw
  // bytes.
  const std::string id = crypto::hex_lower(session.session_id);
  registry.attach_step_sink(id, std::nullopt, std::nullopt,
                            std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                [steps](std::string, GuidedStep) { ++*steps; }));
  PathPickRequest pick;
  pick.session_id = session.session_id;
  // The sender's own offer differs from the receiver's address, so the check on peer_candidates
  // below cannot pass by returning this list.
  pick.local_candidates = {Candidate{"lan-host", "127.0.0.1:1"}};
  pick.anchor = nearby::AnchorRung::Lan;
  // The admitted line serves as both control and control_wire; no second connection is made for
  // the pick.
  pick.control = session.control;
  pick.control_wire = session.control;
  pick.probe_context = session_probe_context(session.session_id, session.session_key, SessionTimeouts{});
  pick.probe_context.data_port = data_at.port();  // this receiver's data server is not on 53317
  pick.registry = &registry;
  auto got = qv::testing::run_awaitable(io, guidance_pick_path(std::move(pick)));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().text;
  // Gives null for any other kind of outcome, which the next assertion turns into a test failure.
  const auto* lan = std::get_if<LanDirectOutcome>(&**got);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->confirmed.data_addr, data_at);
  EXPECT_EQ(lan->peer_candidates, (std::vector<Candidate>{{"lan-host", receiver_addr()}}));
  EXPECT_EQ(lan->mirror->wire_count(), 2u);
  EXPECT_EQ(*steps, 0u);  // nobody was asked
}

}  // namespace detail_receiver_pick_net_test
}  // namespace qv::sessions::guidance
