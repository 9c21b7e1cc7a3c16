// A device removal and the recovery phrase, as the program's own commands run
// them in separate qv-invoke processes against the test account server over
// plain HTTP on loopback. A, B and C are one account (B and C came in by the
// phrase A showed); B shows the phrase too; A removes C; B's next key-chain check
// installs the rotation from the server's chain and seals the escrow again,
// so a fresh device D recovers the account, as it now is, with B's words. In
// the windows' order A's own words, read before it removed B, recover D, and
// A's heartbeat brings D into A's device list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/invoke_device.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_invoke_removal_net_test {

using nlohmann::json;

constexpr const char* kHandle = "anna@example.test";

using Device = InvokeDevice;

// An escrow's version is the uploading device's clock in whole seconds (or
// one above the last version it knows), and the server keeps only a higher
// one: after a rotation every device that holds the phrase seals the escrow
// again, and the second of two uploads in one second is refused as stale.
// The hosts run on the real clock; the step whose upload is looked at starts
// in a second of its own.
void next_wall_second() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1)));
}

class PeerInvokeRemovalNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TestAccountServer::Options options;
    options.plain = true;
    auto started = TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  // A running host with its core open and pointed at the server.
  void start(Device& d, std::string name) {
    d.name = std::move(name);
    d.p.emplace(d.home.path());
    ASSERT_TRUE(d.call("new_core").contains("ok")) << d.name;
    ASSERT_TRUE(d.call("set_server_url", json{{"url", server->signal_url()}}).contains("ok")) << d.name;
  }

  // A running with Anna's account, registered, its handle proven, and the
  // twelve words it shows. `listening`: A hears events, as a window does.
  void open_account(std::string& account, std::string& phrase, bool listening = false) {
    start(a, "A");
    if (listening) ASSERT_TRUE(a.call("register_unified_listeners").contains("ok"));
    ASSERT_TRUE(a.call("create_account", json{{"displayName", "Anna"}}).contains("ok"));
    account = a.ok("register_with_server").value("account_id", "");
    ASSERT_EQ(account.size(), 64u);
    ASSERT_TRUE(a.call("request_handle_otp", json{{"email", kHandle}}).contains("ok"));
    ASSERT_TRUE(a.call("verify_handle_otp", json{{"email", kHandle}, {"code", server->otp_of(kHandle)}}).contains("ok"));
    phrase = a.text("reveal_recovery_phrase");
    ASSERT_EQ(std::ranges::count(phrase, ' '), 11) << "twelve words";
  }

  // Recovers the account onto `d` with `phrase`: the account id it answers.
  std::string recover(Device& d, const std::string& phrase) {
    EXPECT_TRUE(d.call("request_recovery_otp", json{{"handle", kHandle}}).contains("ok")) << d.name;
    return d.text("recover_account", json{{"handle", kHandle},
                                          {"otpCode", server->otp_of(kHandle)},
                                          {"phrase", phrase},
                                          {"deviceName", d.name},
                                          {"deviceType", "desktop"}});
  }

  json account_snapshot(const std::string& account) {
    auto snap = server->get_json("/_test/accounts/" + account);
    EXPECT_TRUE(snap.has_value()) << (snap ? "" : snap.error());
    return snap ? *snap : json();
  }
  std::int64_t escrow_version(const std::string& account) {
    const json escrow = account_snapshot(account).value("escrow", json());
    return escrow.is_object() ? escrow.value("blob_version", std::int64_t{0}) : 0;
  }

  // The device ids a key-chain-checked roster read on `d` lists, and whether each is revoked.
  static std::vector<std::pair<std::string, bool>> roster_of(Device& d) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& row : d.ok("get_server_roster")) out.emplace_back(row.value("deviceId", ""), row.value("revoked", false));
    std::ranges::sort(out);
    return out;
  }

  std::unique_ptr<TestAccountServer> server;
  Device a, b, c, d;
};

TEST_F(PeerInvokeRemovalNet, AfterARemovalTheSiblingsPhraseRecoversTheAccountUnderItsNewKey) {
  std::string account, a_phrase;
  open_account(account, a_phrase);
  ASSERT_FALSE(HasFatalFailure());

  start(b, "B");
  ASSERT_EQ(recover(b, a_phrase), account);
  // A device that came in by the phrase holds it: B shows the same words.
  const std::string b_phrase = b.text("reveal_recovery_phrase");
  ASSERT_EQ(b_phrase, a_phrase);
  start(c, "C");
  ASSERT_EQ(recover(c, b_phrase), account);

  const std::string a_id = a.text("get_device_id"), b_id = b.text("get_device_id"), c_id = c.text("get_device_id");
  const std::string old_key = account_snapshot(account).value("current_pubkey", "");
  ASSERT_EQ(roster_of(a).size(), 3u);

  ASSERT_EQ(a.text("remove_device", json{{"deviceId", c_id}}), account);
  const std::string new_key = account_snapshot(account).value("current_pubkey", "");
  ASSERT_NE(new_key, old_key) << "the removal rotated the account key";
  const std::int64_t before_b = escrow_version(account);

  next_wall_second();
  // B's key-chain check takes the rotation from the chain and seals the escrow again.
  const auto seen_by_b = roster_of(b);
  EXPECT_EQ(std::ranges::count(seen_by_b, std::pair{c_id, false}), 0) << "C is out of the account";
  EXPECT_GT(escrow_version(account), before_b) << "B sealed the escrow again under the new key";

  start(d, "D");
  ASSERT_EQ(recover(d, b_phrase), account);
  const std::string d_id = d.text("get_device_id");
  // The server registers a device only with a certificate the current key signed.
  std::vector<std::string> live;
  for (const auto& [id, revoked] : roster_of(d))
    if (!revoked) live.push_back(id);
  std::vector<std::string> expected{a_id, b_id, d_id};
  std::ranges::sort(expected);
  EXPECT_EQ(live, expected);
  EXPECT_EQ(account_snapshot(account).value("current_pubkey", ""), new_key);

  // The removed device learns of it on its next server call.
  const json gone = c.call("get_server_roster");
  EXPECT_TRUE(gone.contains("err")) << gone.dump();
}


// The order a person takes from the windows: the words are read on A before
// anything happens, A removes B from its Devices screen (the server's
// revocation, then the removal that rotates the key), and a fresh D recovers
// with those words afterwards. A learns of D from its own heartbeat, with no
// roster read asked of it, and its device list (what the Devices screen
// shows) then holds D and not B.
TEST_F(PeerInvokeRemovalNet, TheRemoversWordsRecoverADeviceItsOwnListThenShows) {
  std::string account, a_phrase;
  open_account(account, a_phrase, /*listening=*/true);
  ASSERT_FALSE(HasFatalFailure());

  start(b, "B");
  ASSERT_EQ(recover(b, a_phrase), account);
  const std::string a_id = a.text("get_device_id"), b_id = b.text("get_device_id");
  const std::string old_key = account_snapshot(account).value("current_pubkey", "");
  const std::int64_t before_removal = escrow_version(account);

  ASSERT_TRUE(a.call("revoke_device_on_server", json{{"deviceId", b_id}}).contains("ok"));
  ASSERT_EQ(a.text("remove_device", json{{"deviceId", b_id}}), account);
  ASSERT_NE(account_snapshot(account).value("current_pubkey", ""), old_key) << "the removal rotated the account key";
  EXPECT_GT(escrow_version(account), before_removal) << "A sealed the escrow again under the new key";

  start(d, "D");
  ASSERT_EQ(recover(d, a_phrase), account);
  const std::string d_id = d.text("get_device_id");
  d.p.reset();  // D's program ends, as the window's does

  // The heartbeat's first beat runs at once; its answer names a roster
  // version A has not taken yet.
  ASSERT_TRUE(a.call("start_presence_heartbeat").contains("ok"));
  const auto lists_d = [&](const json& payload) {
    for (const auto& row : payload.value("roster", json::array()))
      if (row.value("deviceId", "") == d_id) return true;
    return false;
  };
  const auto pushed = a.p->next_event("onRosterUpdated", 60'000, lists_d);
  ASSERT_TRUE(pushed.has_value()) << "A's roster never listed D";
  std::vector<std::string> listed;
  for (const auto& row : a.ok("list_devices")) listed.push_back(row.value("deviceId", ""));
  std::ranges::sort(listed);
  std::vector<std::string> expected{a_id, d_id};
  std::ranges::sort(expected);
  EXPECT_EQ(listed, expected);
}

}  // namespace detail_peer_invoke_removal_net_test
}  // namespace qv::testing::peer_e2e
