// The friends refresh of one session against the test account server (plain
// HTTP on loopback), with a second account on the other side: a friend the
// device list already shows takes the listed name once it is pinned, and a
// refresh alone makes the friend's devices known, so they are admitted, and
// asks their keys only while none are held; a change the server refuses
// leaves every store and file as it was and raises no event.
#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/file_contents.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_friends_refresh_net_test {

class FriendsRefreshNet : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::TestAccountServer::Options options;
    options.plain = true;
    auto started = qv::testing::TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    for (auto* c : {&a_, &b_}) {
      session::CoreSessionOptions o;
      o.clock = &clock_;
      o.scratch_parent = dirs_.path() / "scratch";
      auto opened = session::open_core_session(dirs_.path() / (c == &a_ ? "a" : "b"), o);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      *c = std::move(*opened);
      ASSERT_TRUE(accounts::create_account(**c, c == &a_ ? "Anna" : "Bert").has_value());
      (*c)->signal_url_slot().with([&](std::optional<std::string>& u) { u = server_->signal_url(); });
      auto registered = accounts::register_device_on_server(**c);
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
    }
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  std::string account_of(session::CoreSession& core) { return core.identity().current_account_id()->text(); }
  // The API requests the server answered from the `from`th on whose path is `path`.
  std::size_t requests_to(std::string_view path, std::size_t from = 0) const {
    auto log = server_->requests();
    EXPECT_TRUE(log.has_value()) << log.error();
    std::size_t n = 0;
    for (std::size_t i = from; log && i < log->size(); ++i) n += (*log)[i].at("path").get<std::string>() == path;
    return n;
  }
  std::size_t requests_so_far() const {
    auto log = server_->requests();
    return log ? log->size() : 0;
  }

  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> a_;
  std::shared_ptr<session::CoreSession> b_;
};

TEST_F(FriendsRefreshNet, AFriendShownBeforeItsPinTakesTheListedName) {
  const std::string bert = account_of(*b_);
  ASSERT_TRUE(claim_username_core(*b_, "bertx").has_value());
  ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", account_of(*a_)}, {"b", bert}}).has_value());
  auto routing = nearby::session_nearby_routing(*a_);
  ASSERT_TRUE(routing.has_value()) << routing.error().text;
  // Recognised on the LAN before any pin: the stand-by row has no name yet.
  unified_friend_presence(*a_, bert, "192.168.1.5:53318");
  const auto standby = [&]() -> std::optional<discovery::UnifiedDeviceRow> {
    for (auto& r : (*routing)->registry().snapshot())
      if (r.key == "friend:" + bert) return r;
    return std::nullopt;
  };
  ASSERT_TRUE(standby());
  ASSERT_FALSE(standby()->display_name);

  auto refreshed = refresh_friends(*a_);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text;
  ASSERT_EQ(refreshed->rows.size(), 1u);
  EXPECT_EQ(refreshed->rows[0].handle, "bertx");
  ASSERT_TRUE(standby());
  EXPECT_EQ(standby()->display_name, "bertx");
}

TEST_F(FriendsRefreshNet, ARefreshKeepsTheFriendsVerifiedDevicesSoTheyAreAdmitted) {
  const std::string bert = account_of(*b_);
  const std::string bert_device = b_->identity().current_device_id()->text();
  ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", account_of(*a_)}, {"b", bert}}).has_value());
  EXPECT_FALSE(nearby::session_friend_device_allowed(*a_, bert, bert_device));

  auto refreshed = refresh_friends(*a_);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text;
  const auto devices = friend_device_ids(*a_, bert);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, bert_device);
  EXPECT_TRUE(nearby::session_friend_device_allowed(*a_, bert, bert_device));

  // Held devices are not asked for again: the listing names no change.
  const std::string keys = "/api/v1/friends/" + bert + "/keys";
  const std::size_t before = requests_so_far();
  ASSERT_TRUE(refresh_friends(*a_).has_value());
  EXPECT_EQ(requests_to(keys, before), 0u);
  EXPECT_EQ(friend_device_ids(*a_, bert).size(), 1u);

  // Once none are held (a friend whose follow found no device), the next
  // refresh asks again and keeps what it finds.
  store_friend_device_ids(*a_, bert, {});
  const std::size_t emptied = requests_so_far();
  ASSERT_TRUE(refresh_friends(*a_).has_value());
  EXPECT_EQ(requests_to(keys, emptied), 1u);
  EXPECT_TRUE(nearby::session_friend_device_allowed(*a_, bert, bert_device));
}

TEST_F(FriendsRefreshNet, AChangeTheServerRefusesLeavesTheStoresAsTheyWereAndRaisesNoEvent) {
  const std::string bert = account_of(*b_);
  const std::string bert_device = b_->identity().current_device_id()->text();
  ASSERT_TRUE(server_->post_json("/_test/friends", {{"a", account_of(*a_)}, {"b", bert}}).has_value());
  ASSERT_TRUE(refresh_friends(*a_).has_value());
  auto listener = std::make_shared<RecordingFriendListener>();
  set_friend_listener(*a_, listener);
  const auto contacts = a_->data_dir() / "contacts.json";
  const std::string before = qv::testing::file_text(contacts);
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* name;
    const char* method;
    std::string path;
    Status (*change)(session::CoreSession&, std::string_view);
  };
  const Case cases[] = {
      {"unfriend", "DELETE", "/api/v1/friends/" + bert, &unfriend_core},
      {"block", "POST", "/api/v1/blocks", &block_user_core},
      {"unblock", "DELETE", "/api/v1/blocks/" + bert, &unblock_user_core},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->inject({{"method", c.method}, {"path", c.path}, {"status", 503},
                                 {"body", {{"error", "unavailable"}, {"message", "down"}}}}).has_value());
    EXPECT_FALSE(c.change(*a_, bert).has_value());
    EXPECT_EQ(qv::testing::file_text(contacts), before);
    EXPECT_TRUE(listener->events.empty());
    ASSERT_EQ(friend_device_ids(*a_, bert).size(), 1u);
    EXPECT_EQ(friend_device_ids(*a_, bert)[0].device_id, bert_device);
  }
  // The same change accepted raises the event.
  ASSERT_TRUE(unfriend_core(*a_, bert).has_value());
  EXPECT_EQ(listener->events, std::vector<FriendEvent>{FriendsChangedEvent{}});
}

}  // namespace detail_friends_refresh_net_test
}  // namespace qv::friends
