#include "core/identity/account_rotation/rotate_account_key.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/domain/crypto/hex.h"
#include "core/identity/account_rotation/install_account_rotation.h"
#include "core/identity/account_rotation/rotation_test_host_internal.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/test_identity_internal.h"
#include "testing/log_capture.h"

namespace qv::identity {
namespace {

using qv::testing::local_identity_state;
using qv::testing::LocalIdentityState;
using qv::testing::TestAccount;
using qv::identity::testing::DeviceRotationHost;

// What the removal hands the rotation on `remover`: its roster, and the
// rotation key each other device published.
DeviceRemovalInputs removal(TestAccount& account, std::size_t remover, std::size_t removed) {
  DeviceRemovalInputs in;
  in.removed_device_key = account[removed].device_public();
  in.roster_devices = roster_device_list(*account[remover].roster().value());
  for (std::size_t i = 0; i < account.size(); ++i) {
    if (i != remover) in.rotation_keys[account[i].device_id()] = account[i].published_rotation_key();
  }
  return in;
}

// A live receiver session, as the rotation hands it the retired keys.
struct RecordingReceiver final : RotationHandOverTarget {
  void replace_rotation_hand_over(RotationHandOver record) override { records.push_back(std::move(record)); }
  std::vector<RotationHandOver> records;
};

TEST(RotateAccountKey, KeptDevicesAdoptTheNewKeyAndTheRemovedOneIsLeftOut) {
  TestAccount account({"Desk", "Laptop", "Phone"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  host->sighted = {account[1].device_id(), account[2].device_id()};
  auto receiver = std::make_shared<RecordingReceiver>();
  host->receivers = {receiver};
  const std::string account_id = account[0].account_id();
  // The laptop's name was renamed a few times: the revision survives the rotation.
  ASSERT_TRUE(account[0].roster().value()->add_cert(account[1].self_cert(), 5, 1'700'000'000'001));

  auto rotated = rotate_account_key(host, removal(account, 0, 2));
  ASSERT_TRUE(rotated) << debug_qv_error(rotated.error());
  EXPECT_EQ(rotated->text(), account_id);  // a rotation keeps the account's name
  ASSERT_EQ(host->posted.size(), 1u);
  const AccountRotateWire& record = host->posted[0];

  // The published record is the chain's next link after the genesis key.
  const AccountRotateWire chain[] = {record};
  auto verified = verify_account_key_chain(account_id, account.genesis(), chain);
  ASSERT_TRUE(verified) << debug_qv_error(verified.error());
  const auto new_key = verified->keys.back();
  EXPECT_EQ(record.removed_device_id, account[2].device_id());
  EXPECT_EQ(record.new_roster_version.rev, 1u);
  EXPECT_EQ(record.new_roster_version.value, 1u);
  EXPECT_EQ(record.new_roster_version.writer, account[0].device_id());
  ASSERT_EQ(record.sealed.size(), 2u);
  EXPECT_LT(record.sealed[0].x25519_pub, record.sealed[1].x25519_pub);

  // This device has installed it; only the kept sibling is told.
  EXPECT_EQ(account[0].account_public(), new_key);
  EXPECT_EQ(host->stepped, std::vector<std::string>{account[1].device_id()});
  EXPECT_EQ(host->wait_delivered(1), std::vector<std::string>{account[1].device_id()});
  auto roster = account[0].roster().value()->snapshot();
  ASSERT_TRUE(roster.entries.contains(account[1].device_id()));
  EXPECT_FALSE(roster.entries.contains(account[2].device_id()));
  EXPECT_TRUE(verify_device_cert(roster_entry_cert(roster.entries.at(account[1].device_id())), new_key));
  EXPECT_EQ(roster.entries.at(account[1].device_id()).name.rev, 5u);

  // Transfers under way may still meet the old keys for a while.
  ASSERT_EQ(receiver->records.size(), 1u);
  EXPECT_EQ(receiver->records[0].new_value, account.genesis());
  EXPECT_EQ(receiver->records[0].values, std::vector<Value32>{account[1].device_public()});
  EXPECT_EQ(receiver->records[0].second_value, account[2].device_public());

  // The kept sibling opens its own entry; the removed device has none.
  DeviceRotationHost sibling(account[1]);
  auto installed = install_account_rotation(sibling, chain, "server");
  ASSERT_TRUE(installed) << debug_qv_error(installed.error());
  EXPECT_EQ(*installed, 1u);
  EXPECT_EQ(account[1].account_public(), new_key);
  EXPECT_TRUE(verify_device_cert(account[1].self_cert(), new_key));
  EXPECT_EQ(account[1].account_id(), account_id);

  DeviceRotationHost removed(account[2]);
  EXPECT_EQ(install_account_rotation(removed, chain, "server").error().text,
            "account-rotate removes self — rejected");

  // Both kept devices come back after a restart with the new key and the record.
  for (std::size_t i : {0u, 1u}) {
    account[i].reopen();
    EXPECT_EQ(account[i].account_public(), new_key);
    EXPECT_EQ(account[i].account_id(), account_id);
    auto store = load_rotation_store(account[i].slot(), account[i].dir()).value();
    EXPECT_EQ(rotation_store_current(*store), record.new_roster_version);
    EXPECT_EQ(rotation_store_list(*store), std::set<std::string>{account[2].device_id()});
  }
}

TEST(RotateAccountKey, RefusesBeforeChangingAnything) {
  TestAccount account({"Desk", "Laptop", "Phone", "Tablet"});
  const auto attacker = crypto::generate_ed25519_keypair();
  struct Case {
    const char* name;
    std::function<void(DeviceRemovalInputs&)> edit;
    std::string want;
  };
  const std::string prefix = "cannot rotate the account key: no published rotation key for ";
  const std::string suffix = " — those devices must reach the server once before a removal";
  const Case cases[] = {
      {"two devices never published",
       [&](DeviceRemovalInputs& in) {
         in.rotation_keys.erase(account[1].device_id());
         in.rotation_keys.erase(account[2].device_id());
       },
       ""},
      {"the server substituted a key",
       [&](DeviceRemovalInputs& in) {
         auto& k = in.rotation_keys[account[2].device_id()];
         k = sign_rotation_key(crypto::generate_x25519_keypair().public_key, attacker.seed.key());
       },
       prefix + account[2].device_id() + suffix},
      {"a key signed by another device of the account",
       [&](DeviceRemovalInputs& in) {
         in.rotation_keys[account[2].device_id()] = in.rotation_keys[account[1].device_id()];
       },
       prefix + account[2].device_id() + suffix},
      {"removing this device", [&](DeviceRemovalInputs& in) { in.removed_device_key = account[0].device_public(); },
       "cannot remove self via remove_device — use wipe_account"},
      {"this device is not among the roster devices",
       [&](DeviceRemovalInputs& in) {
         std::erase_if(in.roster_devices, [&](const SignedCertBody& c) {
           return decode_cert_body(c.body)->did == account[0].device_public();
         });
       },
       "cannot rotate the account key: this device is not in the roster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<DeviceRotationHost>(account[0]);
    DeviceRemovalInputs in = removal(account, 0, 3);
    c.edit(in);
    std::string want = c.want;
    if (want.empty()) {
      // Named once each, in roster order.
      std::vector<std::string> missing;
      for (const auto& cert : in.roster_devices) {
        const auto id = key_id_hex(decode_cert_body(cert.body)->did);
        if (id == account[1].device_id() || id == account[2].device_id()) missing.push_back(id);
      }
      want = prefix + missing[0] + ", " + missing[1] + suffix;
    }
    const LocalIdentityState before = local_identity_state(account[0]);
    auto rotated = rotate_account_key(host, in);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error(), QvError(ErrorKind::InvalidArgument, want));
    EXPECT_TRUE(host->posted.empty());
    EXPECT_EQ(local_identity_state(account[0]), before);
  }
}

TEST(RotateAccountKey, ARefusedPublishLeavesEveryStoreAsItWas) {
  TestAccount account({"Desk", "Laptop"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  host->refusal = KeyChainRefusal{"key_chain_conflict", 0x5708,
                                  QvError(ErrorKind::Transport, "409 key_chain_conflict")};
  const LocalIdentityState before = local_identity_state(account[0]);
  const auto roster_before = account[0].roster().value()->snapshot();

  auto rotated = rotate_account_key(host, removal(account, 0, 1));
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), QvError(ErrorKind::CertInvalid, "account key changed on another device [E-5708]"));
  EXPECT_EQ(local_identity_state(account[0]), before);
  const auto roster_after = account[0].roster().value()->snapshot();
  EXPECT_EQ(roster_after.version, roster_before.version);
  EXPECT_EQ(roster_after.entries, roster_before.entries);

  // Any other refusal is the server's error as the account link reports it.
  host->refusal = KeyChainRefusal{"rate_limited", 0, QvError(ErrorKind::Transport, "rate limited")};
  EXPECT_EQ(rotate_account_key(host, removal(account, 0, 1)).error(), QvError(ErrorKind::Transport, "rate limited"));
  EXPECT_EQ(local_identity_state(account[0]), before);
}

TEST(RotateAccountKey, LeavesOutRevokedAndUndecodableDevicesWithoutBlocking) {
  TestAccount account({"Desk", "Laptop", "Phone", "Tablet"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  DeviceRemovalInputs in = removal(account, 0, 3);
  in.revoked.insert(account[2].device_id());  // revoked, though its key is published
  in.roster_devices.push_back(SignedCertBody{{0xa6, 0x01}, {}});
  in.rotation_keys.erase("unknown");

  ASSERT_TRUE(rotate_account_key(host, in));
  ASSERT_EQ(host->posted.size(), 1u);
  std::set<std::string> recipients;
  for (const auto& e : host->posted[0].sealed) recipients.insert(e.x25519_pub);
  std::set<std::string> want;
  for (std::size_t i : {0u, 1u}) {
    want.insert(crypto::hex_lower(keystore_identity_material(account[i].keystore())->kex_public));
  }
  EXPECT_EQ(recipients, want);
}

TEST(RotateAccountKey, RemovingTheOnlyOtherDeviceSealsToThisOneAlone) {
  TestAccount account({"Desk", "Laptop"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  host->sighted = {account[1].device_id()};
  ASSERT_TRUE(rotate_account_key(host, removal(account, 0, 1)));
  ASSERT_EQ(host->posted.size(), 1u);
  EXPECT_EQ(host->posted[0].sealed.size(), 1u);
  EXPECT_TRUE(host->stepped.empty());
  EXPECT_TRUE(host->wait_delivered(0).empty());
}

// An epoch at the top of the counters stays there: the next rotation's value
// and rev saturate, as the roster's increments do, instead of wrapping to zero
// and losing to the epoch they follow.
TEST(RotateAccountKey, NextVersionSaturatesAtTheTopOfTheEpoch) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  TestAccount account({"Desk", "Laptop"});
  {
    auto store = load_rotation_store(account[0].slot(), account[0].dir()).value();
    AccountRotateWire earlier;
    earlier.new_account_pub = crypto::hex_lower(account.genesis());
    earlier.removed_device_id = std::string(64, 'd');
    earlier.new_roster_version = {kTop, kTop, 1000, account[0].device_id()};
    earlier.rot_eph_pub = std::string(64, 'e');
    earlier.sealed = {{std::string(64, 'a'), "0011"}};
    earlier.sig = std::string(128, '5');
    ASSERT_TRUE(save_rotation_store(*store, earlier, crypto::generate_ed25519_keypair().public_key));
  }
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  host->sighted = {account[1].device_id()};
  auto rotated = rotate_account_key(host, removal(account, 0, 1));
  ASSERT_TRUE(rotated) << debug_qv_error(rotated.error());
  ASSERT_EQ(host->posted.size(), 1u);
  EXPECT_EQ(host->posted[0].new_roster_version.value, kTop);
  EXPECT_EQ(host->posted[0].new_roster_version.rev, kTop);
  auto store = load_rotation_store(account[0].slot(), account[0].dir()).value();
  EXPECT_EQ(rotation_store_current(*store), host->posted[0].new_roster_version);
}

TEST(DeviceRemovalNotice, DeliversWhileTheSessionLivesAndOnlyLogsAFailure) {
  TestAccount account({"Desk"});
  qv::testing::LogCapture log;
  std::weak_ptr<AccountRotationHost> gone;
  { gone = std::make_shared<DeviceRotationHost>(account[0]); }
  device_removal_notice(gone, "sibling");  // the session is gone: nothing to do

  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  host->stop = true;
  device_removal_notice(host, "sibling");
  EXPECT_TRUE(host->wait_delivered(0).empty());

  host->stop = false;
  host->delivery_error = QvError(ErrorKind::PeerNotReachable);
  device_removal_notice(host, "sibling");
  EXPECT_EQ(host->wait_delivered(1), std::vector<std::string>{"sibling"});
  ASSERT_EQ(log.count("rotation record not delivered to a kept sibling; it heals on the next same-account contact: " +
                      format_qv_error(QvError(ErrorKind::PeerNotReachable))),
            1u);
}

TEST(InstallAccountRotation, AppliesRecordsInChainOrderOnly) {
  TestAccount account({"Desk", "Laptop", "Phone", "Tablet"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  ASSERT_TRUE(rotate_account_key(host, removal(account, 0, 2)));
  const std::string account_id = account[0].account_id();
  // The second removal runs on the first one's key: the remover's roster now
  // holds the kept devices under the new key.
  ASSERT_TRUE(rotate_account_key(host, removal(account, 0, 3)));
  ASSERT_EQ(host->posted.size(), 2u);
  const AccountRotateWire first = host->posted[0], second = host->posted[1];

  DeviceRotationHost sibling(account[1]);
  const auto key_before = account[1].account_public();
  qv::testing::LogCapture log;
  const AccountRotateWire reversed[] = {second, first};
  EXPECT_EQ(install_account_rotation(sibling, reversed, "server").error().text,
            "account-rotate signature invalid under trusted old account key (a/e)");
  EXPECT_EQ(log.count("rotation record REJECTED: certificate or TLS pin invalid: account-rotate signature invalid "
                      "under trusted old account key (a/e)"),
            1u);
  EXPECT_EQ(account[1].account_public(), key_before);

  // An envelope is bound by its associated data, not by the signature: a
  // changed one still fails to open.
  AccountRotateWire tampered = first;
  for (auto& e : tampered.sealed) e.env[0] = e.env[0] == '0' ? '1' : '0';
  const AccountRotateWire tampered_chain[] = {tampered};
  EXPECT_EQ(install_account_rotation(sibling, tampered_chain, "server").error().text,
            "sealed entry failed to open/authenticate (b)");

  const AccountRotateWire in_order[] = {first, second};
  auto installed = install_account_rotation(sibling, in_order, account[0].device_id());
  ASSERT_TRUE(installed) << debug_qv_error(installed.error());
  EXPECT_EQ(*installed, 2u);
  EXPECT_EQ(account[1].account_public(), account[0].account_public());
  EXPECT_EQ(account[1].account_id(), account_id);
  EXPECT_EQ(log.count("account-seed rotation APPLIED"), 2u);

  // Replaying the installed records finds them signed by a retired key.
  EXPECT_FALSE(install_account_rotation(sibling, in_order, "server"));
  EXPECT_EQ(*install_account_rotation(sibling, std::span<const AccountRotateWire>{}, "server"), 0u);
}

// A served chain is installed from the key the device holds when its install
// begins: a device that another install took along meanwhile (part of the
// way, or to the head) gets only the rest, and two installers of the chain at
// once both end well on its head. Before, the second installer checked a
// record against the key the first had just replaced ("signature invalid"),
// or put an older key back over a newer one.
TEST(InstallAccountRotation, AChainGoesOnFromTheKeyTheDeviceHoldsWhoeverInstalledItsStart) {
  TestAccount account({"Desk", "Laptop", "Phone", "Tablet", "Watch", "Lamp"});
  auto host = std::make_shared<DeviceRotationHost>(account[0]);
  std::vector<crypto::Ed25519PublicKey> keys{account[0].account_public()};
  ASSERT_TRUE(rotate_account_key(host, removal(account, 0, 2)));
  keys.push_back(account[0].account_public());
  ASSERT_TRUE(rotate_account_key(host, removal(account, 0, 3)));
  keys.push_back(account[0].account_public());
  ASSERT_EQ(host->posted.size(), 2u);
  const AccountRotateWire chain[] = {host->posted[0], host->posted[1]};

  // Part of the way already: only the second record is left.
  DeviceRotationHost laptop(account[1]);
  ASSERT_TRUE(install_account_rotation(laptop, std::span(chain, 1), "sibling"));
  auto rest = install_account_rotation_chain(laptop, keys, chain, "server");
  ASSERT_TRUE(rest) << debug_qv_error(rest.error());
  EXPECT_EQ(*rest, 1u);
  EXPECT_EQ(account[1].account_public(), keys.back());
  // At the head: nothing left.
  auto none = install_account_rotation_chain(laptop, keys, chain, "server");
  ASSERT_TRUE(none) << debug_qv_error(none.error());
  EXPECT_EQ(*none, 0u);
  // A key the chain does not hold: the watch still holds the first key, and
  // this chain begins after it. Nothing changes.
  DeviceRotationHost watch(account[4]);
  const std::vector<crypto::Ed25519PublicKey> later{keys[1], keys[2]};
  auto off = install_account_rotation_chain(watch, later, std::span(chain + 1, 1), "server");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text, "this device's account key is not on the account's key chain: re-enroll this device");
  EXPECT_EQ(account[4].account_public(), keys[0]);

  // Two installers of the whole chain at once, on each of two devices.
  for (const std::size_t d : {std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE(account[d].device_id());
    DeviceRotationHost one(account[d]), other(account[d]);
    Result<std::size_t> first = 0, second = 0;
    std::thread racer([&] { second = install_account_rotation_chain(other, keys, chain, "server"); });
    first = install_account_rotation_chain(one, keys, chain, "server");
    racer.join();
    ASSERT_TRUE(first) << debug_qv_error(first.error());
    ASSERT_TRUE(second) << debug_qv_error(second.error());
    EXPECT_EQ(*first + *second, 2u);
    EXPECT_EQ(account[d].account_public(), keys.back());
  }
}

}  // namespace
}  // namespace qv::identity
