// A send to an own device over the nearby ladder, between two core sessions
// of one account on loopback: the ladder skips BLE and the server, opens the
// LAN anchor, runs the key exchange, picks the LAN lane over the sealed
// session line and hands a sealed session to the sender; the receiver answers
// the exchange and serves the session without asking anyone.
#include <gtest/gtest.h>

#include "core/platform/net_cost/net_cost.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/transfer/prepare_limits.h"
#include "testing/peer_wifi_sim/core_wifi.h"
#include "testing/sealed_line_checks.h"
#include "testing/stepped_clock.h"
#include "testing/tcp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <boost/asio/write.hpp>

namespace qv::nearby {
namespace detail_same_account_ladder_net_test {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
using qv::testing::eventually;
namespace fs = std::filesystem;

using qv::testing::CoreWifi;

// The platform reports no network while it lives.
class NoNetwork final : public platform::NetCostProvider {
 public:
  std::uint8_t current_cost() override { return static_cast<std::uint8_t>(platform::NetCostClass::Offline); }
};
struct ScopedNoNetwork {
  ScopedNoNetwork() { platform::register_net_cost_provider(std::make_shared<NoNetwork>()); }
  ~ScopedNoNetwork() { platform::register_net_cost_provider(nullptr); }
  ScopedNoNetwork(const ScopedNoNetwork&) = delete;
  ScopedNoNetwork& operator=(const ScopedNoNetwork&) = delete;
};

// The cores' direct Wi-Fi platforms, when a test gives them one: a base of
// the fixture so that they outlive the cores and the groups those still hold.
struct GroupPlatforms {
  std::unique_ptr<CoreWifi> alpha_wifi_;
  std::unique_ptr<CoreWifi> beta_wifi_;
};

class SameAccountLadderNet : protected GroupPlatforms, public sessions::core_road_test::CoreRoadNet {
 protected:
  void start_beta() {
    CoreNearbyHostOptions o;
    if (beta_wifi_) o.peer_wifi = beta_wifi_->env;
    beta_host_ = std::make_shared<CoreNearbyHost>(beta_, o);
    install_core_nearby_host(*beta_, beta_host_);
    rx_listener_ = std::make_shared<CountingReceiveListener>();
    sessions::ReceiverOptions rx_options = sessions::core_road_test::loopback_options();
    rx_options.bind_ip = beta_ip_;
    auto rx = sessions::start_receiver(*beta_, rx_listener_, rx_options);
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    auto relay = qv::testing::TcpRelay::start({beta_ip_, rx_->control_addr()->port});
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    relay_->capture_streams(true);
  }

  // A sender core's host that finds beta's control line at the relay.
  std::shared_ptr<CoreNearbyHost> sender_host(const std::shared_ptr<session::CoreSession>& core) {
    CoreNearbyHostOptions o;
    o.peer_data_port = rx_->data_addr()->port;
    if (alpha_wifi_ && core == alpha_) o.peer_wifi = alpha_wifi_->env;
    auto host = std::make_shared<CoreNearbyHost>(core, o);
    host->pairing_peers().note_pairing_peer_address(
        device_id(*beta_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay_->port()));
    install_core_nearby_host(*core, host);
    return host;
  }

  // An alpha host with options `o` that finds beta's control line at `port` on loopback.
  std::shared_ptr<CoreNearbyHost> alpha_host_dialing(const CoreNearbyHostOptions& o, std::uint16_t port) {
    auto host = std::make_shared<CoreNearbyHost>(alpha_, o);
    host->pairing_peers().note_pairing_peer_address(
        device_id(*beta_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), port));
    return host;
  }

  OwnDeviceSend send_of(const std::vector<fs::path>& paths) {
    auto manifest = sessions::describe_send_files(paths, 64 * 1024);
    EXPECT_TRUE(manifest);
    OwnDeviceSend s;
    s.peer = device_id(*beta_);
    s.files = *manifest;
    s.listener = std::make_shared<sessions::send_test::RecordingListener>();
    return s;
  }

  // A send of one file of `size` bytes to beta over the ladder, up to its session handle.
  Result<sessions::SendSessionHandle> one_file_send(std::size_t size) {
    auto host = sender_host(alpha_);
    file_ = write_file("a.bin", size);
    one_ = send_of({file_});
    return run_nearby_send_ladder(host, one_);
  }
  // Runs the send's transfer; the file must arrive whole and nothing fail.
  void expect_delivered(const sessions::SendSessionHandle& handle) {
    auto sent = sessions::start_core_transfer(*alpha_, handle, sessions::CoreTransferRequest{one_.files});
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 1; }));
    EXPECT_EQ(read_all(root_ / "beta-downloads" / "a.bin"), read_all(file_));
    EXPECT_EQ(rx_listener_->failed(), 0);
  }

  std::string beta_ip_ = "127.0.0.1";  // where beta's receiver listens
  fs::path file_;
  OwnDeviceSend one_;
  std::shared_ptr<CoreNearbyHost> beta_host_;
  std::shared_ptr<CountingReceiveListener> rx_listener_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
  std::unique_ptr<qv::testing::TcpRelay> relay_;
};

TEST_F(SameAccountLadderNet, FilesReachAnOwnDeviceOverTheLadderOnSealedLines) {
  start_beta();
  auto host = sender_host(alpha_);
  const fs::path a = write_file("a.bin", 200'000);
  const fs::path b = write_file("b.bin", 1);
  OwnDeviceSend send = send_of({a, b});
  qv::testing::LogCapture logs;
  auto handle = run_nearby_send_ladder(host, send);
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_TRUE(sessions::core_road_test::logged_field(logs, "BLE: no control handle for this peer"));
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 2; }));
  EXPECT_EQ(read_all(root_ / "beta-downloads" / "a.bin"), read_all(a));
  EXPECT_EQ(read_all(root_ / "beta-downloads" / "b.bin"), read_all(b));
  EXPECT_EQ(rx_listener_->failed(), 0);
  // Nobody on the receiving side was asked.
  EXPECT_EQ(sessions::session_services(*beta_)->consents().size(), 0u);

  const std::string sent_rows = read_all(root_ / "alpha" / "transfer_history.json");
  EXPECT_EQ(qv::testing::count_of(sent_rows, "\"direction\":\"send\""), 1u) << sent_rows;
  std::string received_rows;
  EXPECT_TRUE(eventually([&] {
    received_rows = read_all(root_ / "beta" / "transfer_history.json");
    return qv::testing::count_of(received_rows, "\"direction\":\"recv\"") == 1;
  })) << received_rows;

  // On the control line: the seal salt, the key exchange in the clear, then
  // sealed lines only, both ways.
  handle = Result<sessions::SendSessionHandle>(sessions::SendSessionHandle{});
  const auto streams = relay_->captured();
  ASSERT_EQ(streams.size(), 1u);
  qv::testing::expect_kex_then_sealed(streams[0].from_client, streams[0].from_server);
}

// The session's control holds the anchor and the probe's LAN line, both
// sealed: once the anchor is reset, the conversation goes on over the other
// line and the files still arrive.
// With no network the platform knows of, the pick forms a direct Wi-Fi
// group over the sealed session line: the blocks go to beta's data plane at
// its address on the group (the only address it listens on), control stands
// by on the line the probe proved over the group, and the sender leaves the
// group once the file is in.
TEST_F(SameAccountLadderNet, ASendWhosePickFormsAGroupCarriesItsBlocksOverTheGroup) {
  auto medium = std::make_shared<qv::testing::MemoryWifiMedium>();
  alpha_wifi_ = std::make_unique<CoreWifi>(medium, "127.0.78.1");
  beta_wifi_ = std::make_unique<CoreWifi>(medium, "127.0.78.2");
  beta_ip_ = "127.0.78.2";
  ScopedNoNetwork offline;
  ASSERT_NO_FATAL_FAILURE(start_beta());
  beta_wifi_->platform->set_host_port(rx_->control_addr()->port);
  auto handle = one_file_send(300'000);
  ASSERT_TRUE(handle) << handle.error().text;
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  ASSERT_EQ(mirror->wire_count(), 2u);
  EXPECT_EQ(mirror->wires()[1].kind, WireKind::PeerWifi);
  EXPECT_EQ(handle->session()->data_base_url, "https://127.0.78.2:" + std::to_string(rx_->data_addr()->port));
  const auto a = alpha_wifi_->platform->calls();
  const auto b = beta_wifi_->platform->calls();
  EXPECT_EQ(a.hosted.size() + a.joined.size(), 1u);
  EXPECT_EQ(b.hosted.size() + b.joined.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_delivered(*handle));
  EXPECT_TRUE(eventually([&] { return alpha_wifi_->platform->calls().leaves == 1; }));
  // Beta holds its group for as long as its session lives.
  EXPECT_EQ(beta_wifi_->platform->calls().leaves, 0u);
}

TEST_F(SameAccountLadderNet, TheSessionTalksOnOverTheProbeLineWhenItsAnchorIsReset) {
  start_beta();
  qv::testing::LogCapture logs;
  auto handle = one_file_send(300'000);
  ASSERT_TRUE(handle) << handle.error().text;
  const auto deaths = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message.starts_with("control wire marked dead");
    return n;
  };
  // The receiver admits the probe line right after its answer left, on a task of its own.
  ASSERT_TRUE(eventually([&] {
    return logs.count("lan control accept admitted the sender's LAN line into the session mirror") == 1;
  }));
  relay_->reset_connections();
  // The receiving session reads its control all along: it sees the reset.
  ASSERT_TRUE(eventually([&] { return deaths() >= 1; }));
  expect_delivered(*handle);
  std::string sent_rows;
  EXPECT_TRUE(eventually([&] {
    sent_rows = read_all(root_ / "alpha" / "transfer_history.json");
    return qv::testing::count_of(sent_rows, "\"direction\":\"send\"") == 1;
  })) << sent_rows;
  EXPECT_EQ(relay_->connections(), 1u);  // nothing dialled the anchor again
}

// With every control line of the send lost as far as the sender knows, its
// LAN watcher probes the peer again: the line that answers joins both ends'
// mirrors under the session's seal, and the files arrive.
TEST_F(SameAccountLadderNet, TheWatchersNewLanLineJoinsBothMirrorsSealed) {
  start_beta();
  alpha_.reset();
  alpha_ = reopen_with_short_lan_watch("alpha");
  ASSERT_TRUE(alpha_);
  qv::testing::LogCapture logs;
  auto handle = one_file_send(300'000);
  ASSERT_TRUE(handle) << handle.error().text;
  auto mirror = std::dynamic_pointer_cast<ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  ASSERT_EQ(mirror->wire_count(), 2u);
  const auto logged = [&](std::string_view message) { return logs.count(message); };
  constexpr std::string_view kReceiverAdmitted = "lan control accept admitted the sender's LAN line into the session mirror";
  // The receiver admits a line right after its probe answer left, on a task of its own.
  EXPECT_TRUE(eventually([&] { return logged(kReceiverAdmitted) == 1; }));

  mirror->mark_dead(0, "test: anchor lost");
  mirror->mark_dead(1, "test: probe line lost");
  ASSERT_TRUE(eventually([&] { return logged("lan watcher admitted a LAN control line into the session mirror") == 1; }));
  EXPECT_TRUE(eventually([&] { return logged(kReceiverAdmitted) == 2; }));
  const auto wires = mirror->wires();
  ASSERT_EQ(wires.size(), 2u);  // the new line took a dead wire's place
  std::size_t sealed_alive = 0;
  for (const auto& w : wires) sealed_alive += w.alive && std::dynamic_pointer_cast<KexRung>(w.transport) != nullptr;
  EXPECT_EQ(sealed_alive, 1u);
  expect_delivered(*handle);
}

}  // namespace detail_same_account_ladder_net_test
}  // namespace qv::nearby

namespace qv::nearby {
namespace detail_same_account_ladder_net_test {

// A control port that takes every line and never answers.
class SilentListener {
 public:
  SilentListener() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec) return;
        std::lock_guard l(mu_);
        lines_.emplace_back();
        const std::size_t i = lines_.size() - 1;
        readers_.emplace_back([this, sock, i] {
          char buf[4096];
          boost::system::error_code rec;
          for (;;) {
            const std::size_t n = sock->read_some(boost::asio::buffer(buf), rec);
            if (rec) return;
            std::lock_guard l2(mu_);
            lines_[i].append(buf, n);
          }
        });
        socks_.push_back(sock);
      }
    });
  }
  ~SilentListener() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard l(mu_);
      for (auto& s : socks_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& r : readers_) r.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> streams() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::vector<std::thread> readers_;
  std::thread thread_;
};

// Moves a stepped clock on while `work` runs, so every bound of the run is
// reached without waiting for it.
template <class F>
auto with_time_moving(qv::testing::SteppedClock& clock, F&& work) {
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done.load()) {
      clock.advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto out = work();
  done.store(true);
  pump.join();
  return out;
}

TEST_F(SameAccountLadderNet, RefusalsBetweenTwoCores) {
  start_beta();
  auto gamma = open("gamma");
  ASSERT_TRUE(gamma);
  crypto::ByteArray<32> other_seed;
  other_seed.fill(0x42);
  ASSERT_TRUE(qv::testing::install_test_account(gamma->identity_context(), other_seed, "gamma"));
  const std::string rejected = "same-account KEX: peer rejected same-account session (different account / cert invalid)";
  struct Case {
    const char* name;
    std::shared_ptr<session::CoreSession> sender;
    std::function<void(OwnDeviceSend&)> bend;
    std::string error;
    const char* receiver_says;
  };
  const std::vector<Case> cases = {
      {"a device of another account", gamma, nullptr, rejected,
       "incoming session from a non-friend account (not same-account, not pinned)"},
      {"an own device revoked here", alpha_,
       [&](OwnDeviceSend&) { beta_->revoked_devices().with([&](auto& ids) { ids.insert(device_id(*alpha_)); }); },
       rejected, "device revoked on this account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = sender_host(c.sender);
    OwnDeviceSend send = send_of({write_file("r.bin", 10)});
    if (c.bend) c.bend(send);
    qv::testing::LogCapture logs;
    auto got = run_send_ladder(host, crypto::random_array<16>(), send);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QvError(ErrorKind::Protocol, c.error));
    EXPECT_TRUE(eventually([&] { return sessions::core_road_test::logged_field(logs, c.receiver_says); }));
    EXPECT_FALSE(fs::exists(root_ / "beta-downloads" / "r.bin"));
  }
}

// A control port whose accept queue is full: the kernel drops every further
// connection request, so a dial to it neither connects nor fails.
class FullBacklogPort {
 public:
  FullBacklogPort() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(0);
    // A queue of length 0 still takes one; three fill it whatever the kernel rounds to.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port());
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  ~FullBacklogPort() {
    for (int fd : fillers_) ::close(fd);
  }
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::array<int, 3> fillers_{-1, -1, -1};
};

// A dial into silence ends at its bound on the host's clock, with the
// address and the bound named.
TEST_F(SameAccountLadderNet, ADialIntoSilenceTimesOutAtItsBound) {
  start_beta();
  FullBacklogPort silent;
  qv::testing::SteppedClock clock;
  CoreNearbyHostOptions o;
  o.clock = &clock;
  auto host = alpha_host_dialing(o, silent.port());
  OwnDeviceSend send = send_of({write_file("d.bin", 10)});
  send.bounds.lan_dial = std::chrono::milliseconds(3'000);
  qv::testing::LogCapture logs;
  auto got = with_time_moving(clock, [&] { return run_send_ladder(host, crypto::random_array<16>(), send); });
  ASSERT_FALSE(got);
  const std::string expected = "lan control dial to 127.0.0.1:" + std::to_string(silent.port()) + " timed out after 3s";
  EXPECT_NE(got.error().text.find(expected), std::string::npos) << got.error().text;
  EXPECT_FALSE(fs::exists(root_ / "beta-downloads" / "d.bin"));
}

// A hello that announces more than the prepare limits allow is refused
// before the session is admitted: nothing is received and nothing written.
TEST_F(SameAccountLadderNet, AHelloOverThePrepareLimitsIsRefusedBeforeAdmission) {
  start_beta();
  const fs::path small = write_file("l.bin", 10);
  struct Case {
    const char* name;
    std::function<void(std::vector<sessions::SendFile>&)> bend;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"one file more than the limit",
       [](std::vector<sessions::SendFile>& files) {
         const sessions::SendFile one = files.front();
         files.clear();
         for (std::size_t i = 0; i <= transfer::kMaxPrepareFiles; ++i) {
           files.push_back(one);
           files.back().meta.file_name = "l" + std::to_string(i) + ".bin";
         }
       },
       // Past the file limit the list no longer fits one control line: the
       // line's own bound refuses it first.
       "control line exceeds 262144 bytes before newline"},
      {"a name one byte over the limit",
       [](std::vector<sessions::SendFile>& files) {
         files.front().meta.file_name = std::string(transfer::kMaxPrepareNameBytes - 3, 'n') + ".bin";
       },
       "prepare: file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = sender_host(alpha_);
    OwnDeviceSend send = send_of({small});
    c.bend(send.files);
    qv::testing::LogCapture logs;
    auto got = run_send_ladder(host, crypto::random_array<16>(), send);
    ASSERT_FALSE(got);
    EXPECT_TRUE(eventually([&] { return sessions::core_road_test::logged_field(logs, c.refusal); }));
    EXPECT_EQ(rx_listener_->completed(), 0);
    EXPECT_EQ(sessions::session_services(*beta_)->consents().size(), 0u);
    EXPECT_TRUE(!fs::exists(root_ / "beta-downloads") || fs::is_empty(root_ / "beta-downloads"));
  }
}

TEST_F(SameAccountLadderNet, AReplayedHelloIsRefusedAndNothingAnswers) {
  start_beta();
  auto host = sender_host(alpha_);
  OwnDeviceSend send = send_of({write_file("x.bin", 10)});
  auto first = run_nearby_send_ladder(host, send);
  ASSERT_TRUE(first) << first.error().text;
  const auto streams = relay_->captured();
  ASSERT_FALSE(streams.empty());
  const std::string& out = streams[0].from_client;
  const std::size_t a = out.find('\n');
  const std::size_t b = out.find('\n', a + 1);
  const std::string hello_line = out.substr(a + 1, b - a);
  ASSERT_NE(hello_line.find("session-hello"), std::string::npos);

  qv::testing::LogCapture logs;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::address_v4::loopback(), rx_->control_addr()->port});
  boost::asio::write(sock, boost::asio::buffer(hello_line));
  std::string answer;
  boost::system::error_code ec;
  char buf[256];
  for (;;) {
    const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(eventually([&] { return sessions::core_road_test::logged_field(logs, "replayed same-account session-hello"); }));
}

TEST_F(SameAccountLadderNet, AHelloNamingPairedIsATrustLaneMismatchHealedOnce) {
  start_beta();
  auto host = sender_host(alpha_);
  OwnDeviceSend send = send_of({write_file("p.bin", 10)});
  send.bend_kex_hello = [](wires::SessionHello& h) { h.tier = wires::PeerTier::Paired; };
  auto listener = std::make_shared<sessions::send_test::RecordingListener>();
  send.listener = listener;
  qv::testing::LogCapture logs;
  auto got = run_send_ladder(host, crypto::random_array<16>(), send);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QvError(ErrorKind::Protocol,
                                 "trust-lane mismatch: we opened the same-account lane, the receiver serves same-account"));
  EXPECT_EQ(listener->count("path_dropped"), 1u);
  EXPECT_EQ(listener->count("path_restored"), 1u);
  EXPECT_EQ(logs.count("the refresh changed nothing — the divergence is not ours to fix"), 1u);
  EXPECT_EQ(relay_->connections(), 1u);  // the ladder's body ran once
}

TEST_F(SameAccountLadderNet, ASilentReceiverStrandsTheLanAnchorTwice) {
  start_beta();
  SilentListener silent;
  qv::testing::SteppedClock clock;
  CoreNearbyHostOptions o;
  o.clock = &clock;
  o.book_control_port = silent.port();
  auto host = alpha_host_dialing(o, silent.port());
  alpha_->friends().lan_book.with([&](friends::LanAddressBook& b) {
    b[device_id(*beta_)] = friends::ColdTarget{"127.0.0.1", static_cast<std::int64_t>(alpha_->clock().unix_ms()), 0};
  });
  OwnDeviceSend send = send_of({write_file("s.bin", 10)});
  qv::testing::LogCapture logs;
  auto got = with_time_moving(clock, [&] { return run_send_ladder(host, crypto::random_array<16>(), send); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            QvError(ErrorKind::Protocol, "same-account KEX: no session-ack after hello retransmits (peer never subscribed)"));
  const auto streams = silent.streams();
  ASSERT_EQ(streams.size(), 2u);  // the dial and its one re-dial
  for (const auto& s : streams) {
    const auto types = qv::testing::control_line_types(s);
    EXPECT_EQ(types, (std::vector<std::string>{"seal-salt", "session-hello", "session-hello", "session-hello"}));
  }
  EXPECT_FALSE(host->pairing_peers().lookup_pairing_peer(device_id(*beta_)));
  EXPECT_EQ(logs.count("evicting the LAN dial address that failed to carry the KEX (sweep F2)"), 2u);
}

TEST_F(SameAccountLadderNet, OneFlippedBitInASealedLineEndsTheSession) {
  start_beta();
  auto host = sender_host(alpha_);
  auto first = run_nearby_send_ladder(host, send_of({write_file("ok.bin", 10)}));
  ASSERT_TRUE(first) << first.error().text;
  // The opening lines have fixed lengths: the third line is the first sealed one.
  const std::string out = relay_->captured().at(0).from_client;
  const std::size_t a = out.find('\n');
  const std::size_t b = out.find('\n', a + 1);
  ASSERT_NE(b, std::string::npos);
  // Inside the frame's ciphertext: either the text or the frame itself no
  // longer opens, and the line ends.
  relay_->flip_client_bit_at(b + 100);
  const fs::path src = write_file("flipped.bin", 50'000);
  qv::testing::LogCapture logs;
  auto sent = run_nearby_send_ladder(host, send_of({src}));
  EXPECT_FALSE(sent);
  EXPECT_TRUE(eventually([&] { return sessions::core_road_test::logged_field(logs, "kex rung: sealed frame did not open"); }));
  EXPECT_GE(relay_->bits_flipped(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "beta-downloads" / "flipped.bin"));
}

}  // namespace detail_same_account_ladder_net_test
}  // namespace qv::nearby
