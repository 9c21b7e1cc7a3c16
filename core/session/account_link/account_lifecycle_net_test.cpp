// An account's life against the test account server: created here, registered
// there, its e-mail proven by one-time code, a sibling revoked, and its end by
// discard or deletion.
#include "core/session/account_link/account_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "core/domain/crypto/base64.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/services/accounts/profile_fields.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/services/nearby/ladder/lane_heal.h"
#include "core/session/device_removal/remove_device_body.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "core/wires/server_signal/server_api_credentials.h"
#include "testing/account_server.h"
#include "testing/eventually.h"

namespace qv::accounts::detail_account_lifecycle_net_test {

namespace fs = std::filesystem;
using session::testing::SessionEnv;

// Gives each test its own server, data directory and open core, joined through the signalling URL.
// No account exists yet, so a test starts with create_account and registers the device if it needs
// the server to know it.
class AccountLifecycleNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    // The session's clock is settable and the signed timestamps are read from it, so it starts at
    // the present time. It is cut to whole seconds: the multiplication by 1000 only changes the
    // unit.
    env.clock().set_unix_ms(static_cast<std::uint64_t>(std::time(nullptr)) * 1000);
    core = env.open();
    ASSERT_TRUE(core);
    core->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
  }
  // Reads the account without a check, so call it only between create_account and a wipe.
  std::string account_id() const { return core->identity().current_account_id()->text(); }
  std::string otp_of(std::string_view handle) const { return server->otp_of(handle); }
  std::vector<std::string> requests() const { return server->request_lines(); }
  // Names only, not contents: equal lists show that no file came or went. They are sorted because
  // a directory is listed in no fixed order.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(env.data_dir())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the core before the
  // environment and the server it uses.
  std::unique_ptr<qv::testing::TestAccountServer> server;
  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
};

// Once registered, the relay credential client signs as the account.
TEST_F(AccountLifecycleNet, RegisteringRebuildsTheRelayCredentialClientUnderTheAccount) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  auto& slot = core->signal_state().relay_credentials;
  // Creating the account alone leaves the slot empty; the registration below is what fills it.
  EXPECT_FALSE(slot.get().has_value());
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  auto binding = slot.get();
  ASSERT_TRUE(binding.has_value());
  // The binding holds the minter as a more general type, so the cast also proves that this kind of
  // client was put there.
  auto creds = std::dynamic_pointer_cast<wires::ServerApiCredentials>(binding->minter);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->account_id(), account_id());
  EXPECT_TRUE(creds->has_account_id());
}

TEST_F(AccountLifecycleNet, CreatedHereRegisteredThereProvenByCode) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  EXPECT_EQ(account_state_json(account_state(*core)), R"({"state":"Unfinished","email":null})");
  // The second attempt must fail without disturbing the first account, which the rest of the test
  // goes on using.
  auto again = create_account(*core, "Anna");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AccountExists);
  EXPECT_TRUE(requests().empty());  // creation is local

  auto registered = register_device_on_server(*core);
  ASSERT_TRUE(registered.has_value()) << registered.error().text;
  EXPECT_TRUE(registered->registered);
  const std::string acct = account_id();
  // The order is part of what is checked: the account has to exist before a device is added to it,
  // and the roster read and the sync pass follow the device.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/v1/accounts", "POST /api/v1/accounts/" + acct + "/devices",
                                                  "GET /api/v1/accounts/" + acct + "/roster",
                                                  "PUT /api/v1/sync/" + acct + "/fields",
                                                  "GET /api/v1/sync/" + acct + "/fields"}));

  // The account is still unfinished after this; the request only turns the null address into the
  // one asked for.
  ASSERT_TRUE(request_handle_otp(*core, "a@example.test"));
  EXPECT_EQ(account_state_json(account_state(*core)), R"({"state":"Unfinished","email":"a@example.test"})");
  struct stat st {};
  ASSERT_EQ(::stat((env.data_dir() / "account_unfinished").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds an e-mail address

  const std::string code = otp_of("a@example.test");
  // Picks a code that is sure to be wrong: normally "000000", and "000001" in the one case where
  // the server drew "000000" itself.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto bad = verify_handle_otp(*core, "a@example.test", wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("otp bad code: ")) << bad.error().text;
  EXPECT_TRUE(bad.error().text.ends_with("[E-5C05]")) << bad.error().text;
  // The refusal came before any local write, so the address has not joined the handles.
  EXPECT_TRUE(load_link_state(*core).handles.empty());

  // The same code is still good after one wrong attempt, and proving it both saves the address and
  // removes the mark.
  auto ok = verify_handle_otp(*core, "a@example.test", code);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->handles, std::vector<std::string>{"a@example.test"});
  EXPECT_EQ(account_state_json(account_state(*core)), R"({"state":"Finished"})");
  EXPECT_FALSE(fs::exists(env.data_dir() / "account_unfinished"));
  auto resolved = resolve_handle_on_server(*core, "a@example.test");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
  EXPECT_EQ(*resolved, acct);

  // The claimed address is the first thing the discard looks at, so this is the reason given
  // whatever else the account holds.
  auto claimed = discard_unclaimed_account(*core);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(claimed.error().text, "account is not discardable: a claimed email");
}

TEST_F(AccountLifecycleNet, AFreshAccountIsDiscardedWithoutTheServer) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(discard_unclaimed_account(*core));
  // Covers both steps above: neither the creation nor the discard sent a request.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(account_state(*core).kind, AccountState::Kind::NoAccount);
}

TEST_F(AccountLifecycleNet, ADeletionNeedsTheCodeAndThenWipes) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  ASSERT_TRUE(request_handle_otp(*core, "d@example.test"));
  ASSERT_TRUE(verify_handle_otp(*core, "d@example.test", otp_of("d@example.test")).has_value());
  // Copied now, because the account can no longer be read from the core once the deletion has
  // wiped it.
  const std::string acct = account_id();

  ASSERT_TRUE(request_delete_account_otp(*core, "d@example.test"));
  const std::string code = otp_of("d@example.test");
  // Taken after the code request, so that a file changed by the request itself cannot be blamed on
  // the refused deletion.
  const auto files = data_files();
  auto wrong = delete_account(*core, code == "000000" ? "000001" : "000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(data_files(), files);

  // Asks for a fresh code after the failed attempt, and reads it from the server again instead of
  // using the earlier one.
  ASSERT_TRUE(request_delete_account_otp(*core, "d@example.test"));
  auto receipt = delete_account(*core, otp_of("d@example.test"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text;
  EXPECT_FALSE(receipt->receipt_id.empty());
  EXPECT_GT(receipt->deleted_at, 0);
  EXPECT_EQ(receipt->tables_purged, (std::vector<std::string>{"devices", "fields", "handles"}));
  EXPECT_EQ(account_state(*core).kind, AccountState::Kind::NoAccount);
  EXPECT_FALSE(fs::exists(env.data_dir() / "server_link.json"));
  // The device being empty does not show that the server deleted anything, so the server's own
  // record is asked for by the id saved earlier.
  auto gone = server->get_json("/_test/accounts/" + acct);
  EXPECT_FALSE(gone.has_value());
}

TEST_F(AccountLifecycleNet, ARevokedSiblingIsListedRevoked) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  const std::string acct = account_id();
  auto material = identity::keystore_identity_material(core->keystore());
  ASSERT_TRUE(material.has_value());
  // A sibling's certificate, issued with the account key this device holds.
  wires::testing::TestDevice sibling;
  // The secret is cloned, so `material` keeps its own copy while the pair signs certificates as
  // the account.
  crypto::Ed25519KeyPair account_key{material->account_secret.clone(), material->account_public};
  auto api = wires::build_http_server_api(server->base_url());
  ASSERT_TRUE(api.has_value());
  // Registered through a separate client, not through the core, so this core has not been told
  // about the sibling.
  auto version = (*api)->api_register_device(acct, wires::testing::device_cert(acct, account_key, sibling));
  ASSERT_TRUE(version.has_value());

  auto revoked = revoke_device_on_server(*core, sibling.id);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().text;
  // Revoking moves the roster on to a later version than the one the sibling's registration
  // returned.
  EXPECT_GT(*revoked, static_cast<std::uint64_t>(*version));
  auto snapshot = server->get_json("/_test/accounts/" + acct);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->at("revocations").size(), 1u);
  EXPECT_EQ(snapshot->at("revocations")[0]["payload"]["device_id"], sibling.id);
  // The command changes nothing here: the revocation arrives with a roster pull.
  EXPECT_TRUE(load_link_state(*core).revoked_device_ids.empty());

  // A send's lane heal pulls the roster through the session's client.
  nearby::CoreNearbyHost host(core);
  // Needs the revocation to be on the server already: the pull is what carries the sibling's id
  // into the local link state.
  nearby::run_lane_heal(host, sibling.id);
  const LinkState after = load_link_state(*core);
  EXPECT_EQ(after.revoked_device_ids, std::vector<std::string>{sibling.id});
  // Equal to the version the revocation returned, so the pull took the roster exactly as that
  // command left it.
  EXPECT_EQ(after.roster_version, *revoked);
}

// A device that came in by the recovery phrase signs its own certificate
// with the account key, so no sibling holds it: the next roster pull brings
// it into this device's roster, once, and a revoked one stays out.
TEST_F(AccountLifecycleNet, ASiblingThatSignedItsOwnCertificateJoinsTheRosterAtTheNextPull) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  const std::string acct = account_id();
  auto material = identity::keystore_identity_material(core->keystore());
  ASSERT_TRUE(material.has_value());
  crypto::Ed25519KeyPair account_key{material->account_secret.clone(), material->account_public};
  auto api = wires::build_http_server_api(server->base_url());
  ASSERT_TRUE(api.has_value());
  // Two siblings registered in the same way and differing only in the revocation below, so the
  // revocation alone explains why one joins and the other does not.
  wires::testing::TestDevice recovered, revoked;
  for (const auto* d : {&recovered, &revoked})
    ASSERT_TRUE((*api)->api_register_device(acct, wires::testing::device_cert(acct, account_key, *d)).has_value());
  // Done before the first pull, so this core meets the second device when it is already revoked.
  ASSERT_TRUE(revoke_device_on_server(*core, revoked.id).has_value());
  // Shared and not a plain local: the core keeps the listener after the test body ends, and a
  // reference to a local would then dangle.
  auto updates = std::make_shared<std::atomic<int>>(0);
  struct Counting final : RosterListener {
    explicit Counting(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    void on_roster_updated(std::vector<identity::SignedCertBody>) override { ++*n; }
    void on_account_revoked(std::string, std::string) override {}
    std::shared_ptr<std::atomic<int>> n;
  };
  core->roster_listener_slot().with([&](auto& l) { l = std::make_shared<Counting>(updates); });
  // A roster that cannot be read gives an empty list, which fails the comparison below instead of
  // ending the test here.
  const auto members = [&] {
    std::vector<std::string> ids;
    const auto listed = session_roster_members(*core);
    if (!listed) return ids;
    for (const auto& cert : *listed)
      ids.push_back(identity::key_id_hex(identity::decode_cert_body(cert.body).value().did));
    std::ranges::sort(ids);
    return ids;
  };
  // This device and the recovered one, without the revoked one. Both lists are sorted, since the
  // ids are random and the roster's order is not what is tested.
  std::vector<std::string> expected{identity::key_id_hex(material->device_public), recovered.id};
  std::ranges::sort(expected);

  ASSERT_TRUE(run_key_chain_check(*core).has_value());
  EXPECT_EQ(members(), expected);
  // The first pull may notify more than once, so only a minimum is required; the exact count is
  // kept to show that the second pull adds none.
  const int told = updates->load();
  EXPECT_GE(told, 1);
  // The next pull finds nothing new and tells no one.
  ASSERT_TRUE(run_key_chain_check(*core).has_value());
  EXPECT_EQ(members(), expected);
  EXPECT_EQ(updates->load(), told);
}

TEST_F(AccountLifecycleNet, ARemovalAsksTheServerOnceItsUrlIsSet) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  const std::string acct = account_id();
  // An id of 64 hex characters that names no device of this account, so the removal has to end in
  // UnknownDevice.
  const std::string stranger(64, 'e');
  // The number of requests so far is also the index of the next one. If registration made five,
  // they are entries 0 to 4, and entry 5 is the removal's first request.
  const auto before = requests().size();
  auto removed = session::remove_device_body(*core, stranger, std::nullopt);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, ErrorKind::UnknownDevice);
  // The key chain was read from the server, through the session's client.
  const auto log = requests();
  // Guards the index below: without a new request, entry `before` would lie past the end.
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before], "GET /api/v1/accounts/" + acct + "/roster");
}

// A registration publishes this device's X25519 key; a later pass sends
// only what changed here and takes the profile another device wrote.
TEST_F(AccountLifecycleNet, TheSyncPassPublishesThisDevicesKeyAndTakesTheServersProfile) {
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_TRUE(register_device_on_server(*core).has_value());
  const std::string acct = account_id();
  auto material = identity::keystore_identity_material(core->keystore());
  ASSERT_TRUE(material.has_value());
  const std::string self = identity::key_id_hex(material->device_public);
  // Maps field names to the server's records. A failed snapshot gives an empty map, so the check
  // for the key fails instead of the test reading a missing field.
  const auto fields_of = [&] {
    std::map<std::string, nlohmann::json> out;
    if (auto snap = server->get_json("/_test/accounts/" + acct)) {
      for (const auto& f : snap->at("fields")) out[f.at("field").get<std::string>()] = f;
    }
    return out;
  };
  auto held = fields_of();
  // Must stop the test when it fails, because indexing the map with a missing name would add an
  // empty record.
  ASSERT_TRUE(held.contains("x25519." + self));
  EXPECT_EQ(held["x25519." + self]["writer"], self);
  // The expected value is rebuilt from the local key material, which works because signing the
  // same key again gives the same bytes.
  EXPECT_EQ(held["x25519." + self]["value"],
            identity::encode_published_rotation_key(
                identity::sign_rotation_key(material->kex_public, material->device_secret.key())));

  const auto now = static_cast<std::int64_t>(env.clock().unix_ms() / 1000);
  // Plays the other device: a writer id that is not this device's, and a time ten seconds before
  // the session's clock, so the write lies in the past.
  ASSERT_TRUE(server->put_json("/_test/accounts/" + acct + "/fields",
                               {{"field", "profile.username"}, {"value", "Berta"}, {"writer", std::string(64, 'c')},
                                {"revision", 4}, {"updated_at", now - 10}}));
  const std::string name_key = "device." + self + ".display_name";
  // The one local change before the pass, and so the one field expected in `pushed`; the key
  // published at registration must not go out again.
  ASSERT_TRUE(set_profile_field(*core, name_key, "Desk"));
  const auto before = requests().size();
  auto report = run_account_sync(*core);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->pushed, std::set<std::string>{name_key});
  // The username written on the server is the one field taken; the name this pass has just sent
  // does not count as applied when it is read back.
  EXPECT_EQ(report->applied, 1u);
  auto log = requests();
  // Drops the entries made before the pass, leaving its own two: the push, then the read.
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(log, (std::vector<std::string>{"PUT /api/v1/sync/" + acct + "/fields", "GET /api/v1/sync/" + acct + "/fields"}));
  const LinkState state = load_link_state(*core);
  EXPECT_EQ(state.username, "Berta");
  EXPECT_TRUE(state.profile.dirty.empty()) << "neither the sent nor the taken field is pushed again";
  EXPECT_EQ(fields_of()[name_key]["value"], "Desk");

  // Nothing changed: a pass only reads.
  auto quiet = run_account_sync(*core);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().text;
  // The last log entry alone would not rule out a push before it; the empty set does.
  EXPECT_TRUE(quiet->pushed.empty());
  EXPECT_EQ(requests().back(), "GET /api/v1/sync/" + acct + "/fields");
}

}  // namespace qv::accounts::detail_account_lifecycle_net_test
