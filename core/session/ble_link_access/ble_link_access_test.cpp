/*
 * Runs BleLinkAccess against a table-driven BLE link and a real runtime, so its coroutines execute
 * but no radio is involved. A test fills the tables, calls the access object and then checks both
 * the answer and the calls the fake recorded. Device ids lead to handles and peer keys, and peer
 * keys lead to roles and raw connections, so a mix-up of the two kinds of name shows as a missed
 * lookup. A planned reconnect adds its raw connection to the same table that the access object
 * reads afterwards.
 */
#include "core/session/ble_link_access/ble_link_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_connection.h"

namespace qv::session {
namespace {

// A raw conn that names a link and reaches no radio: only its identity matters here.
std::shared_ptr<ports::BleRawConnection> fake_raw(std::string key) {
  // The key becomes the conn_id that tests read back. The weak link is empty, so this connection
  // neither reaches nor keeps alive a BleLink.
  return std::make_shared<ports::BleRawConnection>(std::move(key), nullptr, std::weak_ptr<ble::BleLink>{},
                                                   std::make_shared<ble::BudgetCell>(20),
                                                   std::make_shared<ble::WriteTurn>(), 0,
                                                   std::make_shared<ble::LineChannel>(), 0);
}

// A BLE link made of tables, recording what it was asked to do.
class FakeBleLink final : public ports::BleLinkPort {
 public:
  std::map<std::string, ports::BleHandle, std::less<>> handles;
  std::map<std::string, std::string, std::less<>> peer_keys;  // device id -> key, when they differ
  std::map<std::string, std::uint8_t, std::less<>> roles;
  std::map<std::string, std::shared_ptr<ports::BleRawConnection>, std::less<>> raw_conns;
  // A failure until a test plans otherwise, so an unexpected dial surfaces as an error instead of
  // a connection.
  Result<std::string> reconnect_result = fail(ErrorKind::Transport, "no reconnect planned");
  bool link_gone_after_connect = false;

  std::vector<ports::BleHandle> torn_down;
  std::vector<std::string> reconnects, openers;

  std::optional<ports::BleHandle> lookup_ble_handle(std::string_view id) override {
    auto it = handles.find(id);
    if (it == handles.end()) return std::nullopt;
    return it->second;
  }
  std::string resolve_ble_peer_id(std::string_view id) override {
    auto it = peer_keys.find(id);
    // An id without an entry is its own key, so tests that need no distinction can leave peer_keys
    // empty.
    return it == peer_keys.end() ? std::string(id) : it->second;
  }
  std::optional<std::uint8_t> ble_role_state(std::string_view key) override {
    auto it = roles.find(key);
    if (it == roles.end()) return std::nullopt;
    return it->second;
  }
  void teardown_ble_control_wire(ports::BleHandle h) override { torn_down.push_back(h); }
  std::shared_ptr<ports::BleRawConnection> ble_raw_conn_for(std::string_view key) override {
    auto it = raw_conns.find(key);
    return it == raw_conns.end() ? nullptr : it->second;
  }
  std::shared_ptr<ports::BleConnection> ble_conn_from_raw(std::string_view,
                                                          std::shared_ptr<ports::BleRawConnection> raw) override {
    // Wraps the very pointer it was given, which lets a test prove by identity that an existing
    // connection was reused.
    return std::make_shared<ports::BleConnection>(std::move(raw), nullptr);
  }
  std::shared_ptr<ports::BleConnection> ble_conn_for_handle(ports::BleHandle h) override {
    // Walks the handle table backwards, from handle to device id to peer key to raw connection. A
    // match without a raw connection doesn't end the search.
    for (const auto& [id, handle] : handles) {
      if (handle == h) {
        if (auto raw = ble_raw_conn_for(resolve_ble_peer_id(id))) return std::make_shared<ports::BleConnection>(raw, nullptr);
      }
    }
    return nullptr;
  }
  boost::asio::awaitable<Result<std::string>> ble_transfer_reconnect(std::string device_id) override {
    // Recorded before the outcome is known, so failed attempts count too. On success the new raw
    // connection is stored under the returned key, because the caller looks it up there once the
    // opener is done.
    reconnects.push_back(device_id);
    if (reconnect_result) raw_conns[*reconnect_result] = fake_raw(*reconnect_result);
    co_return reconnect_result;
  }
  boost::asio::awaitable<Status> send_link_opener(std::string peer_key) override {
    openers.push_back(peer_key);
    // Removes what the reconnect just stored while still reporting success, which reproduces a
    // link lost between the opener and the caller's lookup.
    if (link_gone_after_connect) raw_conns.erase(peer_key);
    co_return Status{};
  }
};

class FakeFriends final : public ports::SignalUrlSource {
 public:
  bool configured = false;
  bool has_signal_url() const override { return configured; }
};

class BleLinkAccessTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBleLink> link = std::make_shared<FakeBleLink>();
  std::shared_ptr<FakeFriends> friends = std::make_shared<FakeFriends>();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  // Declared last because members are initialised in order and this one copies the three pointers
  // above; the tests keep changing the same fakes through their own.
  BleLinkAccess access{link, friends, runtime};
};

// The role is read by peer key but the teardown goes by handle: dev-a gives key-a, whose role 3
// releases handle 7.
TEST_F(BleLinkAccessTest, ReleasesOnlyAWireMarkedForRelease) {
  link->handles["dev-a"] = 7;
  link->peer_keys["dev-a"] = "key-a";
  link->roles["key-a"] = 3;
  access.release_idle_peer_ble_link("dev-a");
  EXPECT_EQ(link->torn_down, std::vector<ports::BleHandle>{7});

  // Other live states, no row, and no recorded handle release nothing.
  link->torn_down.clear();
  for (std::uint8_t state : {1, 2}) {
    link->roles["key-a"] = state;
    access.release_idle_peer_ble_link("dev-a");
  }
  link->roles.clear();
  access.release_idle_peer_ble_link("dev-a");
  // With no peer_keys entry dev-b resolves to itself, so this row would match; the missing handle
  // alone prevents the teardown.
  link->roles["dev-b"] = 3;  // a role row, but no handle recorded for dev-b
  access.release_idle_peer_ble_link("dev-b");
  EXPECT_TRUE(link->torn_down.empty());
}

TEST_F(BleLinkAccessTest, ReconnectReturnsALiveConnectionWithoutDialling) {
  link->handles["dev-a"] = 7;
  link->peer_keys["dev-a"] = "key-a";
  const auto live = fake_raw("key-a");
  link->raw_conns["key-a"] = live;
  auto conn = access.ble_transfer_reconnect_sync("dev-a");
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->raw(), live);
  EXPECT_TRUE(link->reconnects.empty());
  EXPECT_TRUE(link->openers.empty());
}

TEST_F(BleLinkAccessTest, ReconnectDialsAtOnceWithoutARecordedHandle) {
  // Its conn_id differs from the planned key, so the check below would reveal a lookup that
  // skipped the handle test.
  link->raw_conns["dev-a"] = fake_raw("stale");  // not reached: no handle
  link->reconnect_result = std::string("key-new");
  auto conn = access.ble_transfer_reconnect_sync("dev-a");
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->raw()->conn_id(), "key-new");
  EXPECT_EQ(link->reconnects, std::vector<std::string>{"dev-a"});
  // The opener must be addressed to the key the reconnect returned, not to the device id that was
  // asked for.
  EXPECT_EQ(link->openers, std::vector<std::string>{"key-new"});
}

TEST_F(BleLinkAccessTest, ReconnectFailures) {
  link->reconnect_result = fail(ErrorKind::BleLinkOpenFailed, "ble transfer reconnect to dev-a timed out");
  auto timed_out = access.ble_transfer_reconnect_sync("dev-a");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::BleLinkOpenFailed);
  EXPECT_EQ(timed_out.error().text, "ble transfer reconnect to dev-a timed out");
  EXPECT_TRUE(link->openers.empty());

  // Now the dial and opener both succeed, but the raw connection is gone by the final lookup, so
  // the error names the peer key.
  link->reconnect_result = std::string("key-new");
  link->link_gone_after_connect = true;
  auto gone = access.ble_transfer_reconnect_sync("dev-a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::Transport);
  EXPECT_EQ(gone.error().text, "ble transfer reconnect key-new: no live wire after connect");
}

// Blocking a runtime worker until a link comes back would stall every task on
// it: the blocking entry refuses there and leaves the waiting to the awaitable one.
TEST_F(BleLinkAccessTest, ReconnectRefusesARuntimeWorker) {
  // A dial would succeed, so an error below can only come from the refusal itself.
  link->reconnect_result = std::string("key-new");
  // What the blocking entry answers when called on a worker: "ok", or its error's kind and text.
  auto on_worker = runtime->block_on([](BleLinkAccess& a) -> boost::asio::awaitable<std::string> {
    auto conn = a.ble_transfer_reconnect_sync("dev-a");
    co_return conn ? std::string("ok") : std::string(kind_name(conn.error().kind));
  }(access));
  ASSERT_TRUE(on_worker) << on_worker.error().text;
  EXPECT_EQ(*on_worker, kind_name(ErrorKind::Internal));
  // The refusal comes before any dial, so nothing was started that would need undoing.
  EXPECT_TRUE(link->reconnects.empty());
  // Inside run_blocking the worker has left the runtime, so it may wait there.
  auto relieved = runtime->block_on([](BleLinkAccess& a) -> boost::asio::awaitable<std::string> {
    auto conn = run_blocking([&] { return a.ble_transfer_reconnect_sync("dev-a"); });
    co_return conn ? std::string("ok") : conn.error().text;
  }(access));
  // Two results are nested: this one says whether the task ran, the string inside says what the
  // blocking entry answered.
  ASSERT_TRUE(relieved) << relieved.error().text;
  EXPECT_EQ(*relieved, "ok");
}

TEST_F(BleLinkAccessTest, ForwardsHandleLookupAndSignalUrl) {
  EXPECT_EQ(access.ble_conn_for_handle(9), nullptr);
  link->handles["dev-a"] = 9;
  // A handle alone yields null; it also needs a raw connection under the key its device id
  // resolves to.
  link->raw_conns["dev-a"] = fake_raw("dev-a");
  ASSERT_NE(access.ble_conn_for_handle(9), nullptr);
  EXPECT_FALSE(access.has_signal_url());
  // Changed after the access object was built, so the next call shows that the answer is read
  // afresh and not cached.
  friends->configured = true;
  EXPECT_TRUE(access.has_signal_url());
}

}  // namespace
}  // namespace qv::session
