/*
 * Checks the forwarding methods of SessionDiscoveryHost against a session opened in a test
 * environment, with small fakes for the hooks and the control lane. Tasks are either dropped
 * unawaited, to see the session handle released, or spawned on a local io_context that runs on the
 * test's own thread, so results can be read as soon as the run returns.
 */
#include "core/session/discovery/session_discovery_host.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/enroll/peer_compat.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history.h"
#include "core/domain/pair_state/pair_state_message.h"
#include "core/domain/pair_state/pair_state_proof.h"
#include "core/services/nearby/nearby_host.h"
#include "testing/fake_control_transport.h"

namespace qv::session {
namespace session_discovery_host_test_detail {

using qv::session::testing::SessionEnv;

TEST(SessionDiscoveryHost, APeerIsKnownByItsLanAnchorAloneAndCompatIsRecorded) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string anchored(64, 'a'), unknown(64, 'b');
  SessionDiscoveryHostHooks hooks;
  hooks.lan_anchor_address = [&](CoreSession&, std::string_view id) -> std::optional<std::string> {
    if (id == anchored) return "10.77.0.2:53318";
    return std::nullopt;
  };
  SessionDiscoveryHost host(core, hooks);
  EXPECT_TRUE(host.reconnect_or_anchor_known(anchored)) << "no BLE link, no reconnect entry: the anchor decides";
  EXPECT_FALSE(host.reconnect_or_anchor_known(unknown));
  // Without the hook the same id is unknown, so the first answer came from the hook and from
  // nothing else.
  EXPECT_FALSE(SessionDiscoveryHost(core, {}).reconnect_or_anchor_known(anchored));

  // Level 0 is a recorded value and must stay distinct from no level, hence the comparison with an
  // optional holding 0.
  host.note_peer_compat(anchored, 0);
  EXPECT_EQ(core->peer_compat().peer_build_number(anchored), std::optional<std::uint32_t>(0));
}

TEST(SessionDiscoveryHost, AMeshNoticeDeliversOnlyWhenAwaitedAndADroppedOneReleasesItsHandles) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  int delivered = 0;
  SessionDiscoveryHostHooks hooks;
  hooks.session_owner = [&](CoreSession&, const std::string& peer, const wires::ControlMessage&) {
    EXPECT_EQ(peer, "p");
    ++delivered;
  };
  SessionDiscoveryHost host(core, hooks);
  // Taken after the host is built, since the host holds a handle of its own; a rise above this
  // count comes from a task.
  const long base = core.use_count();
  {
    auto task = host.mesh_notice("p", wires::ControlMessage{wires::LinkPing{}});
    EXPECT_GT(core.use_count(), base) << "the task holds the core";
  }
  EXPECT_EQ(core.use_count(), base);
  EXPECT_EQ(delivered, 0);

  boost::asio::io_context io;
  boost::asio::co_spawn(io, host.mesh_notice("p", wires::ControlMessage{wires::LinkPing{}}), boost::asio::detached);
  io.run();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(core.use_count(), base);
}

// With no owner of its own, the host applies a read receipt from the peer the
// line came from, and from nobody else.
TEST(SessionDiscoveryHost, TheCoresOwnerAppliesAReadReceiptFromThePeerOfTheSend) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  TransferHistoryRecord r;
  r.id = "send-a";
  r.peer_device_id = "dev-a";
  r.direction = HistoryDirection::Send;
  ASSERT_TRUE(persist_transfer_history(*core, r));
  SessionDiscoveryHost host(core, {});
  boost::asio::io_context io;
  // The wrong peer goes first: nothing in the loop clears seen_at, so a receipt from dev-a sent
  // earlier would hide whether dev-b had any effect.
  for (const char* from : {"dev-b", "dev-a"}) {
    boost::asio::co_spawn(io, host.mesh_notice(from, wires::ControlMessage{wires::TransferSeen{"send-a"}}),
                          boost::asio::detached);
    // An io_context that has run out of work counts as stopped, and its next run would return at
    // once without this. On the first pass it changes nothing.
    io.restart();
    io.run();
    EXPECT_EQ(find_history_record(*core, "send-a")->seen_at.has_value(), std::string(from) == "dev-a") << from;
  }
}

}  // namespace session_discovery_host_test_detail
}  // namespace qv::session

namespace qv::session {
namespace session_discovery_host_test_detail {

// Positions 13 to 16 and 19 forward to the pair-state engine, the
// same-account accept, the nearby receive driver and the classifier; each answer reaches the caller.
TEST(SessionDiscoveryHost, PairStateAcceptAndClassReachTheirOwners) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  SessionDiscoveryHost host(core, {});
  const std::string stranger(64, 'c');
  boost::asio::io_context io;

  // A pair-check from a device with no pairing: the engine answers unknown-peer.
  std::vector<wires::ControlMessage> replies;
  pair_state::SendLine collect = [&](wires::ControlMessage m) -> boost::asio::awaitable<Status> {
    replies.push_back(std::move(m));
    co_return Status{};
  };
  const auto nonce = pair_state::pair_state_nonce();
  auto check = pair_state::encode_pair_state_cbor(pair_state::PairStateMessage::check(nonce));
  // The encoder returns a whole control message, while pair_state_frame takes the inner payload
  // string, so that is taken out here.
  const std::string payload = std::get<wires::PairState>(check).payload.payload;
  boost::asio::co_spawn(io, host.pair_state_frame("conn-1", stranger, payload, collect), boost::asio::detached);
  io.run();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::UnknownPeer>(replies[0]));

  // No pair-check goes to a peer that is not paired.
  replies.clear();
  io.restart();
  boost::asio::co_spawn(io, host.pair_state_heartbeat(stranger, collect), boost::asio::detached);
  io.run();
  EXPECT_TRUE(replies.empty());

  // Without a receiver the accept refuses on the lane and says why.
  auto lane = std::make_shared<qv::testing::FakeControlTransport>();
  wires::SessionHello hello;
  hello.session_id = std::string(32, 'a');
  // Two layers: the outer optional says whether the task finished at all, the inner Status how it
  // ended. Both are asserted in turn, so a task that did not complete is not mistaken for a
  // refusal.
  std::optional<Status> accepted;
  io.restart();
  boost::asio::co_spawn(io, host.same_account_accept(hello, lane, stranger, nearby::AnchorRung::Lan, nullptr),
                        [&](std::exception_ptr, Status s) { accepted = std::move(s); });
  io.run();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->error().text, "no receiver is running on this device");
  ASSERT_EQ(lane->sent().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::SessionAck>(lane->sent()[0]));

  // Position 16: the BLE receive driver runs with the core's nearby host;
  // a link that names its peer only by a transport id is refused by its gate.
  nearby::NearbyRecvInputs ble;
  ble.session_id = std::string(32, 'b');
  // Peer and connection carry the same transport id, so the inputs name no device; the error text
  // below quotes this value.
  ble.peer = "ble-conn-7";
  ble.ble_conn = "ble-conn-7";
  ble.anchor = nearby::AnchorRung::Ble;
  ble.control = std::make_shared<qv::testing::FakeControlTransport>();
  const long base = core.use_count();
  std::optional<Status> driven;
  {
    auto task = host.nearby_receive_driver(ble);
    EXPECT_GT(core.use_count(), base) << "the task holds the core until it runs or is dropped";
  }
  EXPECT_EQ(core.use_count(), base);
  boost::asio::io_context driver_io;
  boost::asio::co_spawn(driver_io, host.nearby_receive_driver(ble),
                        [&](std::exception_ptr, Status s) { driven = std::move(s); });
  // Steps until the completion handler has stored a result. run_one returns 0 once no work is
  // left, which ends the loop even without a result, and the assertion after it then fails.
  while (!driven && driver_io.run_one() > 0) {
  }
  ASSERT_TRUE(driven);
  ASSERT_FALSE(*driven);
  EXPECT_EQ(driven->error().text, "BLE transfer conn peer ble-conn-7 is an unresolved transport id (transient)");

  const std::string own = core->identity().current_device_id()->text();
  // This device, a stranger and the empty string all land in the same class, and none of them is
  // an error.
  for (const std::string& id : {own, stranger, std::string()}) {
    auto cls = host.device_class(id);
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls, nearby::kDeviceClassOther) << id;
  }
}

}  // namespace session_discovery_host_test_detail
}  // namespace qv::session
