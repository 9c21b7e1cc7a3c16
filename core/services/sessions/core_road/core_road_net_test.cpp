// Two core sessions of one account in one process, on loopback with ports the
// test chooses: one runs its receiver, the other sends to it over the road the
// front-end commands take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "core/identity/state/identity_slot.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/data_supervisor.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/transports/lan/control_net.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "core/transports/transport_provider.h"
#include "core/platform/awdl/platform_stream_slot.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "core/wires/mux/mux_anchor.h"
#include "testing/awdl_sim/framed_tcp_link.h"
#include "core/wires/mux/mux_link.h"
#include "testing/tcp_line_transport.h"
#include "testing/account_install.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"

namespace qv::sessions {
namespace detail_core_road_net_test {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using qv::testing::count_of;
using qv::testing::eventually;

// Whether a TCP connect to 127.0.0.1:port is answered.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class CountingReceiveListener final : public ReceiveListener {
 public:
  void on_incoming_session(IncomingSession) override { bump(sessions_); }
  void on_incoming_progress(TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string) override { bump(completed_); }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError) override { bump(failed_); }
  void on_transfer_cancelled(std::string, bool) override {}

  int completed() const { return read(completed_); }
  int failed() const { return read(failed_); }

 private:
  void bump(int& n) {
    std::lock_guard l(mu_);
    ++n;
  }
  int read(const int& n) const {
    std::lock_guard l(mu_);
    return n;
  }
  mutable std::mutex mu_;
  int sessions_ = 0;
  int completed_ = 0;
  int failed_ = 0;
};

class NullNearbyListener final : public IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(IncomingNearbySession, std::vector<transfer::FileMeta>, CommittedOffsets) override {}
  void on_quick_share_incoming(IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
};

// The core's LAN provider, keeping what the services made through it.
class RecordingProvider final : public transports::TransportProvider {
 public:
  std::shared_ptr<ports::DataRung> lan_direct_rung(std::string fp, std::string base_url) override {
    auto rung = TransportProvider::lan_direct_rung(std::move(fp), std::move(base_url));
    keep(rungs_, rung);
    return rung;
  }
  std::shared_ptr<lan::LanDataPath> lan_data_path(std::string fp, std::string base_url) override {
    auto path = TransportProvider::lan_data_path(std::move(fp), std::move(base_url));
    keep(paths_, std::shared_ptr<ports::DataPath>(path));
    return path;
  }
  Result<lan::DataServerStart> start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                      crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                      crypto::KeyView default_transfer_key) override {
    auto started = TransportProvider::start_dataplane_server(bind_addr, port, std::move(cert_der), std::move(key_der),
                                                             default_transfer_key);
    if (started) keep(servers_, started->server);
    return started;
  }

  std::vector<std::shared_ptr<ports::DataRung>> rungs() const { return copy(rungs_); }
  std::vector<std::shared_ptr<ports::DataPath>> paths() const { return copy(paths_); }
  std::vector<std::shared_ptr<lan::LanDataServer>> servers() const { return copy(servers_); }

 private:
  template <class T>
  void keep(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& made) {
    std::lock_guard l(mu_);
    list.push_back(made);
  }
  template <class T>
  std::vector<std::shared_ptr<T>> copy(const std::vector<std::weak_ptr<T>>& list) const {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (const auto& w : list) out.push_back(w.lock());
    return out;
  }
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<ports::DataRung>> rungs_;
  std::vector<std::weak_ptr<ports::DataPath>> paths_;
  std::vector<std::weak_ptr<lan::LanDataServer>> servers_;
};

// Loopback only, every port chosen by the system.
ReceiverOptions loopback_options() {
  ReceiverOptions o;
  o.bind_ip = "127.0.0.1";
  o.data_port = 0;
  o.control_port = 0;
  return o;
}

class CoreRoadNet : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    alpha_ = open("alpha");
    beta_ = open("beta");
    ASSERT_TRUE(alpha_ && beta_);
    ASSERT_TRUE(qv::testing::install_test_account(alpha_->identity_context(), seed, "alpha"));
    ASSERT_TRUE(qv::testing::enroll_test_device(alpha_->identity_context(), beta_->identity_context(), "beta"));
    // Opened again as a new process would, with each in the other's roster.
    alpha_.reset();
    beta_.reset();
    alpha_ = open("alpha");
    beta_ = open("beta");
    ASSERT_TRUE(alpha_ && beta_);
    introduce(*alpha_, *beta_);
    introduce(*beta_, *alpha_);
    ASSERT_TRUE(session::session_set_download_dir(*beta_, root_ / "beta-downloads"));
  }

  std::shared_ptr<session::CoreSession> open(const std::string& name) {
    session::CoreSessionOptions o;
    o.scratch_parent = root_ / "scratch";
    o.transport_provider = providers_[name] = std::make_shared<RecordingProvider>();
    auto core = session::open_core_session(root_ / name, o);
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    return core ? *core : nullptr;
  }

  static void introduce(session::CoreSession& to, session::CoreSession& whom) {
    auto cert = whom.identity().current_self_cert();
    ASSERT_TRUE(cert && to.roster());
    auto added = to.roster()->add_cert(*cert, 1, 1'700'000'000'000);
    ASSERT_TRUE(added && *added);
  }

  static std::string device_id(session::CoreSession& core) { return core.identity().current_device_id()->text(); }

  static LanSendTarget target_of(const CoreReceiver& rx, std::optional<std::string> expected) {
    LanSendTarget t;
    t.control_addr = ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), rx.control_addr()->port);
    t.expected_device_id = std::move(expected);
    t.data_port = rx.data_addr()->port;
    return t;
  }

  fs::path write_file(const std::string& name, std::size_t size) {
    const fs::path p = root_ / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
    return p;
  }

  qv::testing::ScopedHostKeyStore keyring_{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  std::shared_ptr<session::CoreSession> alpha_;
  std::shared_ptr<session::CoreSession> beta_;
  // Each core's provider, by its folder's name (the last open's).
  std::map<std::string, std::shared_ptr<RecordingProvider>> providers_;
};

// The receiver's data server, the send's data path and its rungs all come
// from the provider the core was opened with.
TEST_F(CoreRoadNet, TheServicesMakeTheirCarriersThroughTheCoresTransportProvider) {
  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  const auto servers = providers_["beta"]->servers();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_TRUE(servers[0]);
  EXPECT_EQ(servers[0]->listener_addr(), (*rx)->data_addr());

  auto manifest = describe_send_files({write_file("through-the-provider.bin", 1000)});
  ASSERT_TRUE(manifest) << manifest.error().text;
  auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)),
                                      std::make_shared<send_test::RecordingListener>());
  ASSERT_TRUE(handle) << handle.error().text;
  auto [channel, rungs] = handle->session()->state.with([](SenderSessionState& st) {
    return std::pair(st.data_channel, st.data_supervisor->rungs());
  });
  const auto paths = providers_["alpha"]->paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), channel), paths.end()) << "the session's data path is not the provider's";
  EXPECT_EQ(rungs, providers_["alpha"]->rungs());
  EXPECT_EQ(rungs.size(), 1u);
  ASSERT_TRUE(start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)}));
  EXPECT_TRUE(providers_["alpha"]->servers().empty());
}

TEST_F(CoreRoadNet, FilesSentBetweenTwoOwnDevicesArriveWholeWithOneHistoryRecordEachSide) {
  constexpr std::uint32_t kBlock = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"one-byte.bin", 1}, {"one-block.bin", kBlock}, {"block-and-a-byte.bin", kBlock + 1}};

  auto rx_listener = std::make_shared<CountingReceiveListener>();
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  EXPECT_EQ(snapshot_receivers(*beta_).size(), 1u);

  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = write_file(c.name, c.size);
    auto manifest = describe_send_files({src}, kBlock);
    ASSERT_TRUE(manifest) << manifest.error().text;

    auto listener = std::make_shared<send_test::RecordingListener>();
    auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)), listener);
    ASSERT_TRUE(handle) << handle.error().text;
    auto sent = start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)});
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(listener->count("failed"), 0u);
    ++done;

    const fs::path arrived = root_ / "beta-downloads" / c.name;
    ASSERT_TRUE(eventually([&] { return rx_listener->completed() == done; }));
    EXPECT_EQ(read_all(arrived), read_all(src));
  }
  EXPECT_EQ(rx_listener->failed(), 0);

  const std::string sent_rows = read_all(root_ / "alpha" / "transfer_history.json");
  EXPECT_EQ(count_of(sent_rows, "\"direction\":\"send\""), std::size(cases)) << sent_rows;
  EXPECT_EQ(count_of(sent_rows, "\"completed\""), std::size(cases)) << sent_rows;
  std::string received_rows;
  EXPECT_TRUE(eventually([&] {
    received_rows = read_all(root_ / "beta" / "transfer_history.json");
    return count_of(received_rows, "\"completed\"") == std::size(cases);
  })) << received_rows;
  EXPECT_EQ(count_of(received_rows, "\"direction\":\"recv\""), std::size(cases)) << received_rows;
}

// A session the sender still holds open when the receiving core goes: the
// receive waiting on it ends with the core's runtime instead of keeping the
// receiver's objects (its listener among them) alive among themselves.
TEST_F(CoreRoadNet, AReceiveStillOpenWhenTheReceivingCoreGoesEndsWithIt) {
  auto rx_listener = std::make_shared<CountingReceiveListener>();
  const std::weak_ptr<CountingReceiveListener> held_by_receiver = rx_listener;
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  // Admitted, the path picked over the session's own control line: the
  // receive is running and waits for the sender's next line.
  auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)),
                                      std::make_shared<send_test::RecordingListener>());
  ASSERT_TRUE(handle) << handle.error().text;
  rx_listener.reset();
  stop_receiver(*rx);
  beta_.reset();
  EXPECT_TRUE(held_by_receiver.expired());
}

// Whether some log event carries `text` in its fields.
bool logged_field(const qv::testing::LogCapture& logs, std::string_view text) {
  for (const auto& e : logs.events()) {
    if (e.fields.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CoreRoadNet, TheRoadRefusesAStrangerARevokedDeviceAndAnUnexpectedOne) {
  auto gamma = open("gamma");
  ASSERT_TRUE(gamma);
  crypto::ByteArray<32> other_seed;
  other_seed.fill(0x42);
  ASSERT_TRUE(qv::testing::install_test_account(gamma->identity_context(), other_seed, "gamma"));

  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  const QvError refused(ErrorKind::CertInvalid, "peer rejected session (different account or cert invalid)");

  struct Case {
    const char* name;
    session::CoreSession* sender;
    std::optional<std::string> expected;
    bool revoke_sender;  // in the receiver's core, after its start
    QvError error;
    const char* receiver_reason;  // what the receiver's admission said, when it refused
  };
  const Case cases[] = {
      {"a device of another account", gamma.get(), std::nullopt, false, refused,
       "cert aid does not match expected account pubkey"},
      {"an own device that is not the one expected", alpha_.get(), std::string(64, 'e'), false,
       QvError(ErrorKind::CertInvalid, "peer device id does not match the expected device"), nullptr},
      {"an own device revoked while the receiver runs", alpha_.get(), std::nullopt, true, refused,
       "device revoked on this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    if (c.revoke_sender) beta_->revoked_devices().with([&](auto& ids) { ids.insert(device_id(*c.sender)); });
    auto handle = open_lan_send_session(*c.sender, target_of(**rx, c.expected),
                                        std::make_shared<send_test::RecordingListener>());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.error);
    EXPECT_EQ(session_services(*c.sender)->send_core().send_sessions->size(), 0u);
    if (c.receiver_reason) EXPECT_TRUE(eventually([&] { return logged_field(logs, c.receiver_reason); }));
  }
}

TEST_F(CoreRoadNet, StopFreesThePortsAndAFailedStartLeavesNothingRegistered) {
  auto rx = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  const std::uint16_t control = (*rx)->control_addr()->port;
  const std::uint16_t data = (*rx)->data_addr()->port;
  EXPECT_TRUE(answers(control));
  EXPECT_TRUE(answers(data));
  // The start gave the pairing service this device's id.
  EXPECT_EQ(session_services(*beta_)->pairing()->local_device_id(), device_id(*beta_));
  stop_receiver(*rx);
  EXPECT_FALSE(*rx);
  EXPECT_TRUE(eventually([&] { return !answers(control) && !answers(data); }));
  EXPECT_TRUE(snapshot_receivers(*beta_).empty());
  stop_receiver(*rx);  // an empty slot: nothing happens

  // A control port another socket holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ReceiverOptions held = loopback_options();
  held.control_port = ntohs(a.sin_port);
  auto failed = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), held);
  ::close(holder);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("bind control 127.0.0.1:" + std::to_string(held.control_port) + ": "))
      << failed.error().text;
  EXPECT_TRUE(snapshot_receivers(*beta_).empty());
}

TEST_F(CoreRoadNet, OneNearbyReceiverAtATime) {
  auto none = nearby_receiver_context(*beta_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QvError(ErrorKind::Protocol, "no running Nearby receiver to drive a BLE session"));

  auto nearby = std::make_shared<NullNearbyListener>();
  auto first = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                          loopback_options());
  ASSERT_TRUE(first) << first.error().text;
  auto second = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                           loopback_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), QvError(ErrorKind::Protocol, "nearby receiver already running"));
  EXPECT_TRUE((*first)->running());

  auto ctx = nearby_receiver_context(*beta_);
  ASSERT_TRUE(ctx) << ctx.error().text;
  EXPECT_EQ(ctx->record.control_addr, (*first)->control_addr());
  EXPECT_EQ(ctx->account_id, beta_->identity().current_account_id()->text());

  // A stopped receiver's record is still found, and the next start replaces it.
  stop_receiver(*first);
  EXPECT_TRUE(nearby_receiver_context(*beta_));
  auto third = start_nearby_only_receiver(*beta_, std::make_shared<CountingReceiveListener>(), nearby,
                                          loopback_options());
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(nearby_receiver_context(*beta_)->record.control_addr, (*third)->control_addr());

  // The account variant installs its record only when the shell registered
  // a nearby listener.
  stop_receiver(*third);
  register_incoming_nearby_listener(*beta_, nearby);
  auto account = start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ(nearby_receiver_context(*beta_)->record.control_addr, (*account)->control_addr());
}

// Many sessions' control lines over one carrier: each send opens its own lane
// of a mux link (its anchor moves there with the session-hello), and the
// receiver takes each peer lane into admission as it would a connection.
class MuxAnchorDialer final : public ControlDialer {
 public:
  explicit MuxAnchorDialer(std::shared_ptr<mux::MuxLink> link) : link_(std::move(link)) {}
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint) override {
    co_return std::shared_ptr<ports::ControlTransport>(std::make_shared<mux::MuxAnchor>(link_));
  }

 private:
  std::shared_ptr<mux::MuxLink> link_;
};

boost::asio::awaitable<void> admit_lane(std::shared_ptr<AdmissionContext> admission, std::shared_ptr<mux::MuxLane> lane) {
  (void)co_await admit_incoming_hello(std::move(admission), std::move(lane));
}

boost::asio::awaitable<void> serve_peer_lanes(std::shared_ptr<mux::MuxLink> link, std::shared_ptr<AdmissionContext> admission,
                                              std::shared_ptr<std::atomic<int>> served) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto lane = co_await mux::mux_link_wait(*link);
    if (!lane) co_return;
    ++*served;
    boost::asio::co_spawn(ex, admit_lane(admission, std::move(lane)), boost::asio::detached);
  }
}

// The two ends of a LAN control line over loopback TCP, each on its core's runtime.
std::pair<std::shared_ptr<ports::ControlTransport>, std::shared_ptr<ports::ControlTransport>> carrier_between(
    session::CoreSession& a, session::CoreSession& b) {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context made_on;
  boost::system::error_code ec;
  auto [x, y] = qv::testing::loopback_socket_pair(made_on, ec);
  tcp::socket near(a.runtime()->executor());
  tcp::socket far(b.runtime()->executor());
  near.assign(tcp::v4(), x.release(), ec);
  far.assign(tcp::v4(), y.release(), ec);
  return {lan::wrap_control_stream(lan::make_dialed_stream(std::move(near), std::nullopt), std::nullopt, std::nullopt),
          lan::wrap_control_stream(lan::make_dialed_stream(std::move(far), std::nullopt), std::nullopt, std::nullopt)};
}

TEST_F(CoreRoadNet, FourSendsAtOnceShareOneControlCarrierThroughMuxLanes) {
  auto rx_listener = std::make_shared<CountingReceiveListener>();
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  auto [near, far] = carrier_between(*alpha_, *beta_);
  auto send_link = mux::open_mux_link(alpha_->runtime()->executor(), near);
  auto recv_link = mux::open_mux_link(beta_->runtime()->executor(), far);
  auto served = std::make_shared<std::atomic<int>>(0);
  beta_->runtime()->spawn(serve_peer_lanes(recv_link, (*rx)->context()->admission, served));
  SendRoadOptions options;
  options.dialer = std::make_shared<MuxAnchorDialer>(send_link);

  constexpr int kSends = 4;
  std::vector<fs::path> sources;
  for (int i = 0; i < kSends; ++i) sources.push_back(write_file("lane-" + std::to_string(i) + ".bin", 300'000 + i));
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    senders.emplace_back([&, i] {
      auto failed = [&](const std::string& what) {
        std::lock_guard lock(mu);
        errors.push_back(what);
      };
      auto manifest = describe_send_files({sources[i]}, 64 * 1024);
      if (!manifest) return failed(manifest.error().text);
      auto handle = open_lan_send_session(*alpha_, target_of(**rx, device_id(*beta_)),
                                          std::make_shared<send_test::RecordingListener>(), options);
      if (!handle) return failed(handle.error().text);
      auto sent = start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)});
      if (!sent) failed(sent.error().text);
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(eventually([&] { return rx_listener->completed() == kSends; }));
  EXPECT_EQ(served->load(), kSends) << "each session on a lane of its own";
  for (const fs::path& src : sources) EXPECT_EQ(read_all(root_ / "beta-downloads" / src.filename()), read_all(src));
  const std::string sent_rows = read_all(root_ / "alpha" / "transfer_history.json");
  EXPECT_EQ(count_of(sent_rows, "\"completed\""), static_cast<std::size_t>(kSends)) << sent_rows;
  std::string received_rows;
  EXPECT_TRUE(eventually([&] {
    received_rows = read_all(root_ / "beta" / "transfer_history.json");
    return count_of(received_rows, "\"completed\"") == static_cast<std::size_t>(kSends);
  })) << received_rows;
}

// The LAN control line through the AWDL bridge: a dialing bridge's loopback
// address stands for the peer's control port, the dialler presents the dial
// token, and the receiver's own listener checks the line as any LAN peer's.
TEST_F(CoreRoadNet, SendsAndRefusalsThroughTheAwdlBridgeAreTheLansOwn) {
  using tcp = boost::asio::ip::tcp;
  auto gamma = open("gamma");
  ASSERT_TRUE(gamma);
  crypto::ByteArray<32> other_seed;
  other_seed.fill(0x42);
  ASSERT_TRUE(qv::testing::install_test_account(gamma->identity_context(), other_seed, "gamma"));
  auto rx_listener = std::make_shared<CountingReceiveListener>();
  auto rx = start_receiver(*beta_, rx_listener, loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;

  // One platform link between the two devices' slots.
  boost::asio::io_context made_on;
  boost::system::error_code ec;
  auto [x, y] = qv::testing::loopback_socket_pair(made_on, ec);
  tcp::socket near(alpha_->runtime()->executor());
  tcp::socket far(beta_->runtime()->executor());
  near.assign(tcp::v4(), x.release(), ec);
  far.assign(tcp::v4(), y.release(), ec);
  auto link_a = qv::testing::awdl_sim::FramedTcpLink::start(std::move(near));
  auto link_b = qv::testing::awdl_sim::FramedTcpLink::start(std::move(far));
  platform::PlatformStreamSlot slot_a, slot_b;
  slot_a.install(link_a->stream());
  slot_b.install(link_b->stream());
  const ports::SocketAddr own_control{"127.0.0.1", (*rx)->control_addr()->port};
  const ports::SocketAddr own_data{"127.0.0.1", (*rx)->data_addr()->port};
  auto answering = std::make_shared<awdl_mux::CoreAwdlBridge>(awdl_mux::AwdlLocalListeners{own_control, own_data}, slot_b);
  auto dialing = std::make_shared<awdl_mux::CoreAwdlBridge>(awdl_mux::AwdlLocalListeners{}, slot_a);
  ASSERT_TRUE(beta_->runtime()->block_on(answering->serve_awdl_lanes()));
  auto dialable = alpha_->runtime()->block_on(dialing->open_awdl_bridge());
  ASSERT_TRUE(dialable) << dialable.error().text;
  LanSendTarget target;
  target.control_addr = ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), dialable->control.port);
  target.data_port = dialable->data.port;

  {
    SCOPED_TRACE("an own device");
    const fs::path src = write_file("over-awdl.bin", 200'000);
    auto manifest = describe_send_files({src}, 64 * 1024);
    ASSERT_TRUE(manifest);
    auto t = target;
    t.expected_device_id = device_id(*beta_);
    auto handle = open_lan_send_session(*alpha_, t, std::make_shared<send_test::RecordingListener>());
    ASSERT_TRUE(handle) << handle.error().text;
    ASSERT_TRUE(start_core_transfer(*alpha_, *handle, CoreTransferRequest{std::move(*manifest)}));
    ASSERT_TRUE(eventually([&] { return rx_listener->completed() == 1; }));
    EXPECT_EQ(read_all(root_ / "beta-downloads" / "over-awdl.bin"), read_all(src));
  }
  {
    SCOPED_TRACE("a device of another account");
    qv::testing::LogCapture logs;
    auto handle = open_lan_send_session(*gamma, target, std::make_shared<send_test::RecordingListener>());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), QvError(ErrorKind::CertInvalid, "peer rejected session (different account or cert invalid)"));
    EXPECT_TRUE(eventually([&] { return logged_field(logs, "cert aid does not match expected account pubkey"); }));
  }
  {
    SCOPED_TRACE("no dial token");
    platform::forget_awdl_dial_token(dialable->control);
    auto handle = open_lan_send_session(*alpha_, target, std::make_shared<send_test::RecordingListener>());
    EXPECT_FALSE(handle);
  }
  dialing->close_awdl_session();
  answering->close_awdl_session();
  link_a->down("done");
  link_b->down("done");
}

}  // namespace detail_core_road_net_test
}  // namespace qv::sessions
