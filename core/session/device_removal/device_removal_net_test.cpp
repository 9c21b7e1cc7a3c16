// Removing a device from an account of three devices, each a core identity on
// its own data folder, against the project's test account server.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"
#include "core/domain/error_code.h"
#include "core/identity/account_rotation/install_account_rotation.h"
#include "core/identity/account_rotation/rotate_account_key.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/test_identity_internal.h"
#include "core/session/device_removal/device_removal_host.h"
#include "core/session/device_removal/removal_plan.h"
#include "core/session/device_removal/removal_server_steps.h"
#include "core/session/device_removal/remove_device_body.h"
#include "testing/account_device.h"
#include "core/wires/server_api/http_server_api.h"
#include "testing/account_server.h"

namespace qv::session {
// Named, not anonymous: the body's tests below derive their fixture from this one.
namespace device_removal_net_test_detail {

using qv::testing::AccountDevice;

std::int64_t now_secs() { return static_cast<std::int64_t>(unix_now_secs()); }

// Gives each test a fresh server holding one account with three registered devices. Tests act
// through remove(), then compare two views: server_chain() for what the server accepted and
// local_state() for what a device has stored. A refused removal must leave both as they were.
class DeviceRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auto built = wires::build_http_server_api(server->base_url());
    ASSERT_TRUE(built) << debug_qv_error(built.error());
    api = std::move(*built);
    auto rt = SafeRuntime::create();
    ASSERT_TRUE(rt);
    runtime = *rt;

    account_id = devices.account_id();
    genesis = devices.genesis();

    // The account must exist before the loop registers devices under its id.
    ASSERT_TRUE(api->api_create_account(crypto::base64_encode(genesis)));
    // One account secret signs the served certificates of all three devices. It is cloned because
    // the identity material it comes from is a temporary that is gone after this statement.
    auto secret = identity::keystore_identity_material(devices[0].keystore()).value().account_secret.clone();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      AccountDevice& d = devices[i];
      const auto body = identity::decode_cert_body(d.self_cert().body).value();
      auto registered = api->api_register_device(account_id, served_device_cert(account_id, body, secret.key()));
      ASSERT_TRUE(registered) << wires::server_api_error_text(registered.error());
      // A removal is refused while a kept device has no published rotation key, so each device
      // publishes one here, signed through its own keystore.
      auto published = publish_rotation_key(*api, d.keystore(), account_id, now_secs());
      ASSERT_TRUE(published) << debug_qv_error(published.error());
    }
  }

  AccountDevice& device(std::size_t i) { return devices[i]; }

  std::shared_ptr<DeviceRemovalHost> host_for(std::size_t i, DeviceRemovalHooks hooks = {}) {
    // Hosts share the runtime and the server connection but take identity and roster slot from
    // their own device, so two hosts act like two separate installations of one account.
    return std::make_shared<DeviceRemovalHost>(device(i).ctx(), device(i).roster_slot(), runtime, api,
                                               std::move(hooks));
  }

  // The removal as the command runs it on device `remover`.
  Result<identity::AccountId> remove(std::size_t remover, std::size_t removed,
                                     const std::shared_ptr<DeviceRemovalHost>& host) {
    AccountDevice& d = device(remover);
    std::set<std::string> proven;
    // The ids are taken as proven straight from the fixture, so this path does not ask the server
    // which devices its key chain vouches for; the tests of the command's body cover that route.
    for (std::size_t i = 0; i < devices.size(); ++i) proven.insert(devices[i].device_id());
    auto keys = session_remove_device(*api, d.keystore(), account_id, proven, now_secs());
    // Returning here means the rotation has not begun, so a failed key fetch leaves the remover's
    // stored state alone.
    if (!keys) return fail(keys.error());
    identity::DeviceRemovalInputs in;
    in.removed_device_key = device(removed).device_public();
    // The plan starts from the remover's own roster, not from the server's device list, and is
    // given the account key as it stands before the rotation.
    in.roster_devices = plan_device_removal(identity::roster_device_list(*d.roster().value()), {}, proven,
                                            d.device_id(), account_id, d.account_public());
    in.rotation_keys = std::move(*keys);
    return identity::rotate_account_key(host, in);
  }

  std::vector<identity::AccountRotateWire> server_chain() {
    auto state = server->get_json("/_test/accounts/" + account_id);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(state) << state.error();
    std::vector<identity::AccountRotateWire> chain;
    for (const auto& link : (*state)["key_chain"]) chain.push_back(identity::parse_account_rotate_wire(link).value());
    return chain;
  }

  qv::testing::LocalIdentityState local_state(std::size_t i) { return qv::testing::local_identity_state(device(i)); }

  // The order fixes the indexes used throughout: 0 is the desk, 1 the laptop and 2 the phone.
  qv::testing::TestAccount devices{"Desk", "Laptop", "Phone"};
  std::unique_ptr<qv::testing::TestAccountServer> server;
  std::shared_ptr<ServerApi> api;
  std::shared_ptr<SafeRuntime> runtime;
  std::string account_id;
  crypto::Ed25519PublicKey genesis{};
};

TEST_F(DeviceRemoval, RotatesTheAccountKeyForEveryKeptDevice) {
  // The laptop is in reach: the rotation hands it the record at once, and it
  // installs it as the seed-epoch exchange would.
  std::promise<Result<std::size_t>> laptop_installed;
  DeviceRemovalHooks hooks;
  // Only the laptop counts as sighted, so it is the one kept device the rotation may try to reach
  // directly.
  hooks.sighted = [&](std::string_view id) { return id == device(1).device_id(); };
  hooks.deliver_rotation = [&](std::string_view) -> Status {
    auto host = host_for(1);
    // The records are read from the desk's rotation store, which shows that the desk has saved the
    // rotation by the time it hands it over. The default roster version asks for records from the
    // very start.
    auto store = identity::load_rotation_store(device(0).slot(), device(0).dir()).value();
    auto records = identity::rotation_store_records(*store, identity::RosterVersion{});
    // A promise takes one value and throws on a second, so this hook relies on being called once.
    // It also carries the result from the delivery thread back to the test.
    laptop_installed.set_value(identity::install_account_rotation(*host, records, device(0).device_id()));
    return {};
  };
  // Kept for the whole test: the delivery thread holds only a weak reference.
  const auto desk = host_for(0, std::move(hooks));
  auto rotated = remove(0, 2, desk);
  ASSERT_TRUE(rotated) << debug_qv_error(rotated.error());
  // The account id outlives its key: the rotation replaces the key, yet the id returned is the one
  // the account began with.
  EXPECT_EQ(rotated->text(), account_id);

  // The server's chain leads from the genesis key to the desk's new key.
  const auto chain = server_chain();
  // One removal adds one link. The test stops here otherwise, since chain[0] is read further down.
  ASSERT_EQ(chain.size(), 1u);
  auto verified = identity::verify_account_key_chain(account_id, genesis, chain);
  ASSERT_TRUE(verified) << debug_qv_error(verified.error());
  // The verified keys run from oldest to newest, so the last is the one now in force, and the
  // later checks compare against it.
  const auto new_key = verified->keys.back();
  EXPECT_EQ(device(0).account_public(), new_key);

  auto delivered = laptop_installed.get_future();
  // The wait is bounded so that a delivery that never comes fails the test instead of hanging it.
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no delivery to the laptop";
  auto installed = delivered.get();
  ASSERT_TRUE(installed) << debug_qv_error(installed.error());
  // The desk's store held one record, so the laptop installs exactly one and moves one key
  // forward.
  EXPECT_EQ(*installed, 1u);
  EXPECT_EQ(device(1).account_public(), new_key);
  EXPECT_TRUE(identity::verify_device_cert(device(1).self_cert(), new_key));

  // The removed phone cannot open the record.
  auto phone = host_for(2);
  // The phone is given the very chain the server holds, so the refusal comes from the record's
  // content, which removes the phone, and not from a missing or damaged record.
  EXPECT_EQ(identity::install_account_rotation(*phone, chain, "server").error().text,
            "account-rotate removes self — rejected");

  // The kept laptop's certificate went back to the server under the new key.
  auto state = server->get_json("/_test/accounts/" + account_id).value();
  bool laptop_reposted = false;
  for (const auto& d : state["devices"]) {
    // The values are placed by position, so their order must match the member order of DeviceCert
    // and its payload; the signature comes last, outside the payload.
    DeviceCert cert{{d["payload"]["account_id"], d["payload"]["device_id"], d["payload"]["device_pubkey"],
                     d["payload"]["enrolled_at"], d["payload"]["name"], d["payload"]["type"], d["payload"]["v"]},
                    d["sig"]};
    if (cert.payload.device_id == device(1).device_id()) {
      // Being listed is not enough: the old certificate would be listed too, so the entry must
      // verify under the new key.
      laptop_reposted = verify_served_device_cert(cert, account_id, new_key).has_value();
    }
  }
  EXPECT_TRUE(laptop_reposted);

  // Both kept devices read the record back from rotations.bin after a restart.
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(device(i).name());
    // Reopening drops what the device held in memory, so the checks below see only what was
    // written to disk.
    device(i).reopen();
    EXPECT_EQ(device(i).account_public(), new_key);
    EXPECT_EQ(device(i).account_id(), account_id);
    auto store = identity::load_rotation_store(device(i).slot(), device(i).dir()).value();
    // With a single link, the store's current version must be the one that link introduced.
    EXPECT_EQ(identity::rotation_store_current(*store), chain[0].new_roster_version);
    EXPECT_EQ(identity::rotation_store_records(*store, identity::RosterVersion{}), chain);
  }
}

TEST_F(DeviceRemoval, ASubstitutedRotationKeyOnTheServerRefusesTheRemoval) {
  const auto attacker = crypto::generate_ed25519_keypair();
  // The signature is well formed but made with a key pair unrelated to the laptop, so only a check
  // against the laptop's own key can tell it apart.
  const auto forged =
      identity::sign_rotation_key(crypto::generate_x25519_keypair().public_key, attacker.seed.key());
  const std::string laptop = device(1).device_id();
  // The writer is given as the laptop itself, so a check of who wrote the field passes and the
  // signature alone decides.
  ASSERT_TRUE(server->put_json("/_test/accounts/" + account_id + "/fields",
                               {{"field", identity::rotation_key_field_name(laptop)},
                                {"value", identity::encode_published_rotation_key(forged)},
                                {"writer", laptop},
                                {"revision", 9}}));
  // Taken after the server's field was replaced and before the removal, so any difference later is
  // the removal's doing.
  const auto before = local_state(0);

  auto rotated = remove(0, 2, host_for(0));
  ASSERT_FALSE(rotated);
  // The substituted key is treated like an absent one. The laptop is to be kept, so the rotation
  // cannot go on without it, and the error names that device.
  EXPECT_EQ(rotated.error(),
            QvError(ErrorKind::InvalidArgument,
                    "cannot rotate the account key: no published rotation key for " + laptop +
                        " — those devices must reach the server once before a removal"));
  // Refusal has to come before any lasting step: neither the desk's stored state nor the server's
  // chain may show a trace of it.
  EXPECT_EQ(local_state(0), before);
  EXPECT_TRUE(server_chain().empty());
}

TEST_F(DeviceRemoval, OnlyKeysTheirDevicesWroteCount) {
  const std::string desk = device(0).device_id(), laptop = device(1).device_id(), phone = device(2).device_id();
  const std::string laptop_key = identity::encode_published_rotation_key(device(1).published_rotation_key());
  auto put = [&](const std::string& id, const std::string& value, const std::string& writer) {
    ASSERT_TRUE(server->put_json("/_test/accounts/" + account_id + "/fields",
                                 {{"field", identity::rotation_key_field_name(id)}, {"value", value},
                                  {"writer", writer}, {"revision", 9}}));
  };
  put(laptop, laptop_key, phone);  // the laptop's field, written by another device
  put(phone, crypto::base64_encode(crypto::Bytes(32, 1)), phone);  // a bare key without its signature

  const std::set<std::string> proven{desk, laptop, phone};
  auto keys = session_remove_device(*api, device(0).keystore(), account_id, proven, now_secs());
  ASSERT_TRUE(keys) << debug_qv_error(keys.error());
  // Three devices are proven, the laptop's field drops out for its writer and the phone's for its
  // missing signature, which leaves 3 - 2 = 1. Unusable keys are left out of the result rather
  // than failing the call.
  EXPECT_EQ(keys->size(), 1u);  // the desk's own
  EXPECT_TRUE(keys->contains(desk));

  // Now the laptop's field is valid again, so the next call can leave it out only because the id
  // is absent from the proven set. The call after that restores the id and finds the key with the
  // server unchanged.
  put(laptop, laptop_key, laptop);
  keys = session_remove_device(*api, device(0).keystore(), account_id, {desk, phone}, now_secs());
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->contains(laptop));  // not among the devices the chain proves
  keys = session_remove_device(*api, device(0).keystore(), account_id, proven, now_secs());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at(laptop), device(1).published_rotation_key());
}

TEST_F(DeviceRemoval, AKeyChangedOnAnotherDeviceFirstIsAConflict) {
  // The laptop removes the phone first; the desk, still on the old key, then
  // tries the same and the server refuses its link.
  ASSERT_TRUE(remove(1, 2, host_for(1)));
  const auto before = local_state(0);

  auto rotated = remove(0, 2, host_for(0));
  ASSERT_FALSE(rotated);
  // The whole error is compared, text included, and the next line checks that the code can be read
  // back from it as a number.
  EXPECT_EQ(rotated.error(), QvError(ErrorKind::CertInvalid, "account key changed on another device [E-5708]"));
  EXPECT_EQ(qv_error_code(rotated.error()), 0x5708);
  EXPECT_EQ(local_state(0), before);
  // The one link is the laptop's; the desk's attempt added nothing and replaced nothing.
  EXPECT_EQ(server_chain().size(), 1u);
}

}  // namespace device_removal_net_test_detail
}  // namespace qv::session

namespace qv::session {
namespace remove_device_body_net_test_detail {
using namespace device_removal_net_test_detail;

// The command's body on the desk, against the same test server: the checks
// that refuse first, then a removal that rotates the key and posts the chain.
class RemoveDeviceBody : public DeviceRemoval {
 protected:
  RemovalContext context(std::optional<std::string> url) {
    // Without a URL the body runs with no account server. The hooks are left empty, so no live
    // delivery takes place in these tests.
    return RemovalContext{device(0).ctx(), &device(0).roster_slot(), runtime, std::move(url), {}};
  }
};

TEST_F(RemoveDeviceBody, RefusesSelfAndUnknownIdsThenRemovesASibling) {
  const std::string unknown(64, 'f');
  struct Case {
    const char* name;
    std::string target;
    bool with_server;
    QvError want;
  };
  // The same unknown id is tried with and without a server, because the body must give the same
  // answer whether it can consult only the local roster or the key chain as well.
  const std::vector<Case> cases = {
      {"this device", device(0).device_id(), true,
       QvError(ErrorKind::InvalidArgument, "cannot remove self (use wipe_account)")},
      {"unknown, no server", unknown, false, QvError(ErrorKind::UnknownDevice, unknown)},
      {"unknown to the roster and the key chain", unknown, true, QvError(ErrorKind::UnknownDevice, unknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(c.with_server ? std::optional(server->base_url()) : std::nullopt);
    auto r = remove_device_body(ctx, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Checked once after the loop, as a link left by any of the refusals would still be in the
  // chain.
  EXPECT_TRUE(server_chain().empty()) << "a refusal posted a key chain link";

  auto ctx = context(server->base_url());
  auto removed = remove_device_body(ctx, device(2).device_id());
  ASSERT_TRUE(removed) << debug_qv_error(removed.error());
  EXPECT_EQ(*removed, account_id);
  const auto chain = server_chain();
  ASSERT_EQ(chain.size(), 1u);
  const auto new_key = identity::verify_account_key_chain(account_id, genesis, chain).value().keys.back();
  EXPECT_EQ(device(0).account_public(), new_key);
  // The kept certificates went back under the new key; the phone's did not.
  auto state = server->get_json("/_test/accounts/" + account_id).value();
  std::set<std::string> reposted;
  for (const auto& d : state["devices"]) {
    DeviceCert cert{{d["payload"]["account_id"], d["payload"]["device_id"], d["payload"]["device_pubkey"],
                     d["payload"]["enrolled_at"], d["payload"]["name"], d["payload"]["type"], d["payload"]["v"]},
                    d["sig"]};
    // Entries that do not verify under the new key are skipped, so the phone may be missing from
    // the set either because it is no longer listed or because its certificate still carries the
    // old key's signature.
    if (verify_served_device_cert(cert, account_id, new_key)) reposted.insert(cert.payload.device_id);
  }
  EXPECT_TRUE(reposted.contains(device(1).device_id()));
  EXPECT_FALSE(reposted.contains(device(2).device_id()));
  // Removed already: the key chain and the rotation store both say so.
  auto again = remove_device_body(ctx, device(2).device_id());
  ASSERT_FALSE(again);
  // Only the kind is compared here, unlike in the cases above, where the text is part of the
  // expectation.
  EXPECT_EQ(again.error().kind, ErrorKind::UnknownDevice);
}

}  // namespace remove_device_body_net_test_detail
}  // namespace qv::session
