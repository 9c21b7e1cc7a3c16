#include "core/session/discovery/session_discovery_host.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/enroll/peer_compat.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history.h"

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
  EXPECT_FALSE(SessionDiscoveryHost(core, {}).reconnect_or_anchor_known(anchored));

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
  for (const char* from : {"dev-b", "dev-a"}) {
    boost::asio::co_spawn(io, host.mesh_notice(from, wires::ControlMessage{wires::TransferSeen{"send-a"}}),
                          boost::asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(find_history_record(*core, "send-a")->seen_at.has_value(), std::string(from) == "dev-a") << from;
  }
}

}  // namespace session_discovery_host_test_detail
}  // namespace qv::session
