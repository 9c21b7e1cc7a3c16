// A send to an own device over the nearby ladder, between two core sessions
// of one account on loopback: the ladder skips BLE and the server, opens the
// LAN anchor, runs the key exchange, picks the LAN lane over the sealed
// session line and hands a sealed session to the sender; the receiver answers
// the exchange and serves the session without asking anyone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/tcp_relay.h"

namespace qv::nearby {
namespace detail_same_account_ladder_net_test {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
using qv::testing::eventually;
namespace fs = std::filesystem;

// The "type" of every line of a captured stream, in order.
std::vector<std::string> line_types(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find('\n', start);
    if (end == std::string::npos) break;
    auto j = nlohmann::json::parse(stream.substr(start, end - start), nullptr, false);
    out.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string("?"));
    start = end + 1;
  }
  return out;
}

class SameAccountLadderNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void start_beta() {
    beta_host_ = std::make_shared<CoreNearbyHost>(beta_);
    install_core_nearby_host(*beta_, beta_host_);
    rx_listener_ = std::make_shared<CountingReceiveListener>();
    auto rx = sessions::start_receiver(*beta_, rx_listener_, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    auto relay = qv::testing::TcpRelay::start({"127.0.0.1", rx_->control_addr()->port});
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    relay_->capture_streams(true);
  }

  // A sender core's host that finds beta's control line at the relay.
  std::shared_ptr<CoreNearbyHost> sender_host(const std::shared_ptr<session::CoreSession>& core) {
    CoreNearbyHostOptions o;
    o.peer_data_port = rx_->data_addr()->port;
    auto host = std::make_shared<CoreNearbyHost>(core, o);
    host->pairing_peers().note_pairing_peer_address(
        device_id(*beta_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay_->port()));
    install_core_nearby_host(*core, host);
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
  const auto out = line_types(streams[0].from_client);
  const auto back = line_types(streams[0].from_server);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "seal-salt");
  EXPECT_EQ(out[1], "session-hello");
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], "sealed") << i;
  ASSERT_GE(back.size(), 2u);
  EXPECT_EQ(back[0], "session-ack");
  for (std::size_t i = 1; i < back.size(); ++i) EXPECT_EQ(back[i], "sealed") << i;
}

}  // namespace detail_same_account_ladder_net_test
}  // namespace qv::nearby
