// Two core sessions of one account in one process whose sends share one
// control carrier: through lanes of a mux link, and through the AWDL bridge.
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

#include "core/domain/crypto/hex.h"
#include "core/identity/state/identity_slot.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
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
namespace detail_core_road_shared_carrier_net_test {

using namespace core_road_test;

// Many sessions' control lines over one carrier: each send opens its own lane
// of a mux link (its anchor moves there with the session-hello), and the
// receiver takes each peer lane into admission as it would a connection.
class MuxAnchorDialer final : public ControlDialer {
 public:
  explicit MuxAnchorDialer(std::shared_ptr<mux::MuxLink> link) : link_(std::move(link)) {}
  // Ignores the endpoint and opens no connection: each call returns a new anchor on the one shared
  // link. Sessions that dial through this object thus get separate control lines over the same
  // carrier, whatever address their target names.
  boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint) override {
    co_return std::shared_ptr<ports::ControlTransport>(std::make_shared<mux::MuxAnchor>(link_));
  }

 private:
  std::shared_ptr<mux::MuxLink> link_;
};

// Takes its pointers by value, so the coroutine frame keeps the admission context and the lane
// alive after the loop that spawned it has moved on. The admission's result is dropped: a refused
// hello does not stop the serving of other lanes.
boost::asio::awaitable<void> admit_lane(std::shared_ptr<AdmissionContext> admission, std::shared_ptr<mux::MuxLane> lane) {
  (void)co_await admit_incoming_hello(std::move(admission), std::move(lane));
}

// Waits for lanes the peer opens and gives each one a coroutine of its own, so a slow admission
// does not hold up the next lane. The counter is shared by pointer because this task runs on a
// core's runtime and must not depend on the test's stack.
boost::asio::awaitable<void> serve_peer_lanes(std::shared_ptr<mux::MuxLink> link, std::shared_ptr<AdmissionContext> admission,
                                              std::shared_ptr<std::atomic<int>> served) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // A null lane means that the link has no more to give, and it is the loop's only way out.
    auto lane = co_await mux::mux_link_wait(*link);
    if (!lane) co_return;
    // Counted before admission, so a lane whose hello is refused counts as well; the total says
    // how many lanes were opened, not how many sessions were accepted.
    ++*served;
    boost::asio::co_spawn(ex, admit_lane(admission, std::move(lane)), boost::asio::detached);
  }
}

// The two ends of a LAN control line over loopback TCP, each on its core's runtime.
std::pair<std::shared_ptr<ports::ControlTransport>, std::shared_ptr<ports::ControlTransport>> carrier_between(
    session::CoreSession& a, session::CoreSession& b) {
  using tcp = boost::asio::ip::tcp;
  // This context is never run. It only serves to make the connected pair, whose sockets must then
  // move to the runtimes that will drive them.
  boost::asio::io_context made_on;
  boost::system::error_code ec;
  auto [x, y] = qv::testing::loopback_socket_pair(made_on, ec);
  tcp::socket near(a.runtime()->executor());
  tcp::socket far(b.runtime()->executor());
  // An asio socket stays tied to the context it was made on, so the native handle is released from
  // there and assigned to a socket on the core's own executor. Without the release, the temporary
  // socket would close the descriptor when it goes out of scope.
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
  // Uses the admission context of the running receiver, so a lane is judged by the same state as a
  // connection to its listener. This is the task that takes peer lanes from the link; without it
  // the hellos of the sends below would go unanswered.
  beta_->runtime()->spawn(serve_peer_lanes(recv_link, (*rx)->context()->admission, served));
  SendRoadOptions options;
  options.dialer = std::make_shared<MuxAnchorDialer>(send_link);

  constexpr int kSends = 4;
  std::vector<fs::path> sources;
  // The sizes run from 300000 to 300003 bytes, so every file has a length of its own and a mix-up
  // between lanes shows. At 65536 bytes a block, each takes four full blocks and a shorter fifth:
  // 300000 - 262144 = 37856.
  for (int i = 0; i < kSends; ++i) sources.push_back(write_file("lane-" + std::to_string(i) + ".bin", 300'000 + i));
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    // Opening and sending are blocking calls, so sends that overlap need a thread each. The locals
    // captured by reference outlive the threads because all are joined below; the index is copied,
    // as the loop goes on changing it.
    senders.emplace_back([&, i] {
      // Failures are collected under the mutex and checked after the join. A fatal assertion
      // inside a thread would only leave that lambda, not the test.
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
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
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

  // Cutting the carrier: a line already queued for a lane still comes out,
  // then every lane fails with the carrier's own error.
  const auto cut_sid = [](std::uint8_t n) {
    wire::LaneId id{};
    id.fill(0xc0);
    id[15] = n;
    return id;
  };
  // Both lanes are claimed before anything is sent for them. One will have a line waiting when the
  // carrier goes and the other none, which gives the two situations compared below.
  auto queued = mux::mux_route_sid(*send_link, cut_sid(1)).value();
  auto idle = mux::mux_route_sid(*send_link, cut_sid(2)).value();
  ASSERT_TRUE(beta_->runtime()->block_on(
      far->send(wires::Cancel{.session_id = crypto::hex_lower(cut_sid(1)), .reason = "queued"})));
  // close() is called on the concrete line type, so the cast relies on carrier_between having
  // built this end with wrap_control_stream. The Cancel was sent before it, so it precedes the end
  // of the stream on the wire.
  beta_->runtime()->block_on(std::dynamic_pointer_cast<lan::LanControlLine>(far)->close());
  const QvError cut(ErrorKind::Transport, "control stream closed by peer");
  // Until the link's reader has noticed the close, asking for a lane still succeeds; afterwards it
  // fails with the carrier's error. Waiting for that makes sure the reads below happen after the
  // cut and not in a race with it.
  ASSERT_TRUE(eventually([&] {
    auto r = mux::mux_route_sid(*send_link, cut_sid(3));
    return !r && r.error() == cut;
  })) << "the link reader saw the cut";
  // The first read must still deliver the line that arrived before the cut, and only the second
  // may report the error. Failing at once would lose a message the peer had sent successfully.
  auto first = alpha_->runtime()->block_on(queued->recv());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(std::get<wires::Cancel>(*first).reason, "queued");
  EXPECT_EQ(alpha_->runtime()->block_on(queued->recv()).error(), cut);
  EXPECT_EQ(alpha_->runtime()->block_on(idle->recv()).error(), cut);
  // The link's own lane ends with the same error as the session lanes, and so does a send, as the
  // next check shows, not just a pending read.
  EXPECT_EQ(alpha_->runtime()->block_on(send_link->link_lane()->recv()).error(), cut);
  EXPECT_EQ(alpha_->runtime()->block_on(idle->send(wires::Cancel{.session_id = crypto::hex_lower(cut_sid(2))})).error(),
            cut);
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
  // Each end of the socket pair becomes a simulated platform link, and its stream is installed in
  // the slot that a bridge works from. Whatever one bridge writes comes out at the other device's
  // slot.
  auto link_a = qv::testing::awdl_sim::FramedTcpLink::start(std::move(near));
  auto link_b = qv::testing::awdl_sim::FramedTcpLink::start(std::move(far));
  platform::PlatformStreamSlot slot_a, slot_b;
  slot_a.install(link_a->stream());
  slot_b.install(link_b->stream());
  const ports::SocketAddr own_control{"127.0.0.1", (*rx)->control_addr()->port};
  const ports::SocketAddr own_data{"127.0.0.1", (*rx)->data_addr()->port};
  // This bridge gets the receiver's real loopback ports, so lanes arriving over the link end at
  // its ordinary listeners. The dialing bridge is given no listeners, as in this test it only
  // opens lanes towards the other side.
  auto answering = std::make_shared<awdl_mux::CoreAwdlBridge>(awdl_mux::AwdlLocalListeners{own_control, own_data}, slot_b);
  auto dialing = std::make_shared<awdl_mux::CoreAwdlBridge>(awdl_mux::AwdlLocalListeners{}, slot_a);
  // The answering side serves before the other opens its bridge, so there is a peer ready for the
  // lanes. Each call runs on the runtime of the core whose link end it uses.
  ASSERT_TRUE(beta_->runtime()->block_on(answering->serve_awdl_lanes()));
  auto dialable = alpha_->runtime()->block_on(dialing->open_awdl_bridge());
  ASSERT_TRUE(dialable) << dialable.error().text;
  LanSendTarget target;
  // The send road sees a plain LAN target on loopback. A connection to this port goes through the
  // dialing bridge, over the link and out of the answering bridge to the receiver's control
  // listener; the data port takes the same way.
  target.control_addr = ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), dialable->control.port);
  target.data_port = dialable->data.port;

  {
    SCOPED_TRACE("an own device");
    const fs::path src = write_file("over-awdl.bin", 200'000);
    // 200000 bytes in blocks of 65536 make three full blocks and a last one of 3392 bytes, so the
    // data path through the bridge carries more than a single block.
    auto manifest = describe_send_files({src}, 64 * 1024);
    ASSERT_TRUE(manifest);
    // A copy, so the expected device id applies to this send alone and the cases below start from
    // the target without one.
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
    // Gamma dials the same bridge address as alpha did. The logged reason shows that its hello got
    // through to the admission of beta and was refused there, not lost on the way.
    auto handle = open_lan_send_session(*gamma, target, std::make_shared<send_test::RecordingListener>());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), QvError(ErrorKind::CertInvalid, "peer rejected session (different account or cert invalid)"));
    EXPECT_TRUE(eventually([&] { return logged_field(logs, "cert aid does not match expected account pubkey"); }));
  }
  {
    SCOPED_TRACE("no dial token");
    // Must stay the last case, since nothing restores the token for this address. Alpha has just
    // sent successfully through the same bridge, so the missing token is the one thing that
    // changed for it.
    platform::forget_awdl_dial_token(dialable->control);
    auto handle = open_lan_send_session(*alpha_, target, std::make_shared<send_test::RecordingListener>());
    EXPECT_FALSE(handle);
  }
  // The bridges close first, while the links under them still work; the links are taken down after
  // that.
  dialing->close_awdl_session();
  answering->close_awdl_session();
  link_a->down("done");
  link_b->down("done");
}

}  // namespace detail_core_road_shared_carrier_net_test
}  // namespace qv::sessions
