/*
 * Runs registration, revocation, roster merge and deferred teardown on a session opened in a
 * temporary environment, with a stub standing in for the account server. Each test builds its own
 * Linked, seeds the link state where it needs one, calls the functions under test and then reads
 * back the link state, the session's sets, the listener and the captured log. The stub records the
 * order of calls and can run a hook while one is being served, which is how the tests place an
 * edit or a revocation in the middle of a registration. A revocation starts a wipe thread, so
 * tests that cause one hold the wipe lock while they read the parked state and wait for the thread
 * before they end.
 */
#include "core/session/account_link/account_link.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/ports/presence_port.h"
#include "core/services/accounts/account_summary.h"
#include "core/services/accounts/profile_fields.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/account_link/stub_server_api_internal.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::accounts::detail_account_link_test {

namespace fs = std::filesystem;
using session::testing::read_text;
using session::testing::SessionEnv;

// Records what the session reports. The update count is atomic, while the revocation list is a
// plain vector, so tests read it only after the reporting call has returned.
class CountingRosterListener final : public RosterListener {
 public:
  void on_roster_updated(std::vector<identity::SignedCertBody>) override { ++updates; }
  void on_account_revoked(std::string account_id, std::string handle) override {
    revoked.emplace_back(std::move(account_id), std::move(handle));
  }
  std::atomic<int> updates{0};
  std::vector<std::pair<std::string, std::string>> revoked;
};

// The common start of the tests: an account on disk, a session opened on it, and a stub that
// answers with that same account id. The account must be provisioned before the session opens, and
// the stub's id can only be set once the session can name it.
struct Linked {
  Linked() {
    env.provision_account();
    core = env.open();
    stub.created_account_id = account_id();
    core->roster_listener_slot().with([&](auto& l) { l = listener; });
  }
  // Dereferences the current account without a check, so it holds only while the account exists.
  // Tests that wipe it copy the id into a local first.
  std::string account_id() { return core->identity().current_account_id()->text(); }
  fs::path link_file() const { return env.data_dir() / "server_link.json"; }

  // Members are destroyed in reverse order, so the fixture lets go of the session before the
  // environment whose directory the session works in.
  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
  testing::StubServerApi stub;
  std::shared_ptr<CountingRosterListener> listener = std::make_shared<CountingRosterListener>();
};

TEST(AccountLink, ADefaultIdDeviceCreatesTheAccountBeforeItsCertificate) {
  Linked l;
  auto state = register_device_through(*l.core, l.stub);
  // The whole call list is compared, so both the order and the absence of extra calls count: the
  // account must exist before a certificate is registered under it.
  ASSERT_TRUE(state.has_value()) << state.error().text;
  // The sync round after it publishes this device's X25519 key.
  EXPECT_EQ(l.stub.calls(), (std::vector<std::string>{"api_create_account", "api_register_device", "api_get_roster",
                                                      "api_put_sync_fields", "api_get_sync_fields"}));
  EXPECT_TRUE(state->registered);
  EXPECT_EQ(state->account_id, l.account_id());
  EXPECT_EQ(state->last_server_contact_secs, static_cast<std::int64_t>(l.env.now_secs()));
  // Pins the start of the stored file, including the member order: registered first, then
  // account_id.
  EXPECT_TRUE(read_text(l.link_file()).starts_with(R"({"registered":true,"account_id":")"));

  // An answer naming another account stops before the certificate goes out.
  l.stub.clear();
  l.stub.created_account_id = std::string(64, 'b');
  auto mismatch = register_device_through(*l.core, l.stub);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Internal);
  EXPECT_EQ(mismatch.error().text, "server returned account id " + std::string(64, 'b') + ", expected " + l.account_id());
  EXPECT_EQ(l.stub.calls(), std::vector<std::string>{"api_create_account"});
}

// Seeds the same local state twice, once under this account and once under a foreign id of 64 c's.
// Handles, username, primary, revoked ids and profile fields survive only in the first round; in
// the second they fall back to their defaults.
TEST(AccountLink, RegisteringAgainKeepsTheSameAccountsLocalState) {
  for (bool same_account : {true, false}) {
    SCOPED_TRACE(same_account);
    Linked l;
    ASSERT_TRUE(update_link_state(*l.core, [&](LinkState& s) -> Status {
      s.account_id = same_account ? l.account_id() : std::string(64, 'c');
      s.handles = {"a@example.test"};
      s.username = "anna";
      s.primary = "a@example.test";
      s.avatar = "av";
      s.revoked_device_ids = {"dd"};
      s.profile.fields["profile.username"] = {"anna", 2};
      return {};
    }));
    // Read back after the seeding, so the later comparison is against what was really stored.
    const LinkState before = load_link_state(*l.core);
    auto state = register_device_through(*l.core, l.stub);
    ASSERT_TRUE(state.has_value()) << state.error().text;
    // Empty in both rounds: the seeded "av" sits only in the state's avatar member and no profile
    // field backs it, so it does not outlive a registration.
    EXPECT_EQ(state->avatar, "");
    EXPECT_EQ(state->handles.size(), same_account ? 1u : 0u);
    EXPECT_EQ(state->username, same_account ? "anna" : "");
    EXPECT_EQ(state->primary.has_value(), same_account);
    EXPECT_EQ(state->revoked_device_ids.size(), same_account ? 1u : 0u);
    EXPECT_EQ(state->profile.fields, same_account ? before.profile.fields : LinkProfile{}.fields);
    // The sync round after the registration sent this device's fields.
    EXPECT_TRUE(state->profile.dirty.empty());
  }
}

// The account's avatar lives in its profile field; the registration built
// its state from a snapshot taken before the certificate went out. Neither a
// chosen avatar nor one chosen while the registration was on the wire may
// drop out of what the account shows.
TEST(AccountLink, AnAvatarSetBeforeOrDuringARegistrationStaysShown) {
  for (bool during : {false, true}) {
    SCOPED_TRACE(during);
    Linked l;
    ASSERT_TRUE(register_device_through(*l.core, l.stub).has_value());
    // The ASSERT sits in a lambda, so a failure leaves the lambda only; the test body runs on and
    // is still marked failed.
    const auto choose = [&] { ASSERT_TRUE(set_profile_field(*l.core, "profile.avatar", "preset:fox")); };
    if (during) {
      // The hook fires while the certificate call is being served, after the registration took its
      // snapshot. That makes the avatar newer than the state the registration is about to write.
      l.stub.during = [&](std::string_view op) {
        if (op == "api_register_device") choose();
      };
    } else {
      choose();
    }
    auto state = register_device_through(*l.core, l.stub);
    ASSERT_TRUE(state.has_value()) << state.error().text;
    // The same value is checked in the returned state, in the summary built from the session and
    // in the stored profile field, since any one of them could lag behind the others.
    EXPECT_EQ(state->avatar, "preset:fox");
    EXPECT_EQ(account_summary(*l.core).avatar, "preset:fox");
    const LinkState stored = load_link_state(*l.core);
    ASSERT_TRUE(stored.profile.fields.contains("profile.avatar"));
    EXPECT_EQ(stored.profile.fields.at("profile.avatar").value, "preset:fox");
  }
}

// The revocation lands while the certificate is on the wire: the parked state
// must survive the registration's own write, or the wipe never finishes.
TEST(AccountLink, ARevocationDuringRegistrationWins) {
  Linked l;
  const std::string account = l.account_id();
  l.stub.during = [&](std::string_view op) {
    // The generation is read when the hook runs, so it is the current one and the report is not
    // dropped as stale.
    if (op == "api_register_device") on_device_revoked(*l.core, l.core->identity().generation());
  };
  // The wipe thread waits for the wipe lock, so the file can be read as the race left it.
  l.core->wipe_lock().with([&](std::monostate&) {
    auto state = register_device_through(*l.core, l.stub);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind, ErrorKind::CertInvalid);
    EXPECT_EQ(state.error().text, "device revoked: this device was removed from the account");
    // Both marks must be in the file after the registration returned: had it written its own state
    // last, registered would be true here.
    const std::string file = read_text(l.link_file());
    EXPECT_NE(file.find(R"("registered":false)"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("revoked":true)"), std::string::npos) << file;
  });
  // Leaving the lambda released the wipe lock, so the thread can now go on and delete the link
  // file.
  EXPECT_TRUE(qv::testing::eventually([&] { return !fs::exists(l.link_file()); }));
  EXPECT_TRUE(qv::testing::eventually([&] { return l.core.use_count() == 1; }));  // the wipe thread ended
  ASSERT_EQ(l.listener->revoked.size(), 1u);
  EXPECT_EQ(l.listener->revoked[0].first, account);
}

// Counts the stops; the other calls succeed and do nothing, so the test sees only whether the
// revocation halted the heartbeat.
class StoppedHeartbeats final : public PresencePort {
 public:
  Status signal_client_or_connect() override { return {}; }
  Status start_heartbeat() override { return {}; }
  void stop_heartbeat() override { ++stops; }
  void disconnect_signal_server_after_transfers() override {}
  std::atomic<int> stops{0};
};

// Sends one report with a generation that does not match and two with the current one. The first
// must leave no trace; the other two together must give one mark, one notice, one heartbeat stop
// and one log line.
TEST(AccountLink, ARevocationIsHandledOnceAndAStaleOneNotAtAll) {
  qv::testing::LogCapture logs;
  Linked l;
  const std::string account = l.account_id();
  ASSERT_TRUE(update_link_state(*l.core, [&](LinkState& s) -> Status {
    s.registered = true;
    s.account_id = l.account_id();
    s.handles = {"a@example.test"};
    return {};
  }));
  auto heartbeat = std::make_shared<StoppedHeartbeats>();
  l.core->set_presence_port(heartbeat);
  const std::uint64_t generation = l.core->identity().generation();
  on_device_revoked(*l.core, generation + 1);  // a client built before a wipe
  EXPECT_FALSE(l.core->revoked_mark().load());
  EXPECT_TRUE(l.listener->revoked.empty());

  // With the lock held the wipe cannot remove the file, so the parked state stays readable, and
  // both reports arrive before the generation moves.
  l.core->wipe_lock().with([&](std::monostate&) {
    on_device_revoked(*l.core, generation);
    on_device_revoked(*l.core, generation);
    EXPECT_TRUE(l.core->revoked_mark().load());
    auto parked = load_server_link_file(l.env.data_dir());
    ASSERT_TRUE(parked.has_value());
    EXPECT_FALSE(parked->registered);
    EXPECT_TRUE(parked->revoked);
  });
  ASSERT_EQ(l.listener->revoked.size(), 1u);
  // The handle comes from the link state seeded above, the account id from the copy made before
  // the wipe.
  EXPECT_EQ(l.listener->revoked[0], std::make_pair(account, std::string("a@example.test")));
  EXPECT_EQ(heartbeat->stops.load(), 1);
  EXPECT_EQ(logs.count("this device was REVOKED from the account \xe2\x80\x94 link parked, heartbeat stopped, no auto-relink"),
            1u);
  // The thread wipes the account; the next open reads no account.
  EXPECT_TRUE(qv::testing::eventually([&] { return l.core->identity().generation() == generation + 1; }));
  // The wipe thread holds its own reference to the session. A count of one means that only the
  // fixture's is left, so the checks below do not race with the thread.
  EXPECT_TRUE(qv::testing::eventually([&] { return l.core.use_count() == 1; }));
  EXPECT_FALSE(l.core->identity().current_account_id().has_value());
  // With the account gone there are no credentials to register with, so the call fails.
  EXPECT_FALSE(register_device_through(*l.core, l.stub).has_value());
}

// Starts from the known ids bb and zz and serves bb and aa. The result is the union in ascending
// order, aa, bb, zz: zz stays although this roster does not list it, and bb is not doubled.
TEST(AccountLink, TheServedRosterMergesIntoTheLinkState) {
  Linked l;
  ASSERT_TRUE(update_link_state(*l.core, [&](LinkState& s) -> Status {
    s.account_id = l.account_id();
    s.revoked_device_ids = {"bb", "zz"};
    return {};
  }));
  wires::RosterResp served;
  served.version = 9;
  served.handles = {{"a@example.test", "email", true}};
  Revocation again;
  again.payload.device_id = "bb";
  Revocation fresh;
  fresh.payload.device_id = "aa";
  served.revocations = {again, fresh};
  merge_served_roster(*l.core, std::string(64, 'e'), served);  // another account: nothing
  // The roster was verified for another account id, so its version 9 must not reach this state.
  EXPECT_EQ(load_link_state(*l.core).roster_version, 0u);

  merge_served_roster(*l.core, l.account_id(), served);
  const LinkState s = load_link_state(*l.core);
  EXPECT_EQ(s.roster_version, 9u);
  EXPECT_EQ(s.revoked_device_ids, (std::vector<std::string>{"aa", "bb", "zz"}));
  EXPECT_EQ(s.handles, std::vector<std::string>{"a@example.test"});
  // The session keeps its own copy of the revoked set, which must match the one in the link state.
  EXPECT_EQ(l.core->revoked_devices().with([](auto& ids) { return ids; }), (std::set<std::string>{"aa", "bb", "zz"}));
  EXPECT_EQ(l.listener->updates.load(), 1);
  merge_served_roster(*l.core, l.account_id(), served);  // nothing new: no notice
  EXPECT_EQ(l.listener->updates.load(), 1);
  // Of the four ids three are known from the merge, so only cc is reported as new.
  EXPECT_TRUE(apply_revoked_set(*l.core, {"aa", "bb", "cc", "zz"}) == std::set<std::string>{"cc"});
}

// A device revoked mid-transfer keeps its wire until the transfer ends; the
// others are torn down at once, and none twice.
TEST(AccountLink, ARevokedDeviceWithARunningTransferIsTornDownOnceItEnds) {
  Linked l;
  const std::string busy(64, 'c');
  auto table = sessions::session_services(*l.core)->peer_transfer();
  table->set(busy, sm::PeerTransferRole::Sender, "s1");
  constexpr std::string_view kTornDown = "revoked device torn down: auto-reconnect forgotten, control wire dropped";
  qv::testing::LogCapture logs;
  // Both ids are returned as new, although only aa has been torn down by then: the result tells
  // what was learned, not what was finished.
  EXPECT_EQ(apply_revoked_set(*l.core, {"aa", busy}), (std::set<std::string>{"aa", busy}));
  EXPECT_EQ(logs.count(kTornDown), 1u);
  EXPECT_EQ(logs.count("device REVOKED mid-transfer \xe2\x80\x94 the running transfer finishes, then the wire is torn "
                       "down (d-0cbbvk)"),
            1u);
  EXPECT_EQ(l.core->deferred_revocations().with([](auto& d) { return d; }), std::set<std::string>{busy});
  run_deferred_revocations(*l.core);  // still running
  EXPECT_EQ(logs.count(kTornDown), 1u);

  // Cleared with the same device, role and id it was set with, which ends the transfer in the
  // table; the teardown itself waits for the next run.
  table->clear(busy, sm::PeerTransferRole::Sender, "s1");
  run_deferred_revocations(*l.core);
  EXPECT_EQ(logs.count(kTornDown), 2u);
  EXPECT_TRUE(l.core->deferred_revocations().with([](auto& d) { return d.empty(); }));
  // Both ids are already in the known set, so repeating the revocation reports nothing and tears
  // nothing down again.
  EXPECT_TRUE(apply_revoked_set(*l.core, {"aa", busy}).empty());
  EXPECT_EQ(logs.count(kTornDown), 2u);
}

}  // namespace qv::accounts::detail_account_link_test
