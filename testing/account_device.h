// Devices of one test account, each a core identity on its own data folder:
// its key store (on the fake OS key store, which the test registers once for
// all devices), identity slot, roster and rotation key. What a test of
// several own devices starts from.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/session_roster_identity.h"
#include "testing/account_install.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::testing {

class AccountDevice {
 public:
  // The first device of a new account whose secret is `account_seed`.
  static std::unique_ptr<AccountDevice> create_account(const crypto::ByteArray<32>& account_seed, std::string name) {
    auto d = std::unique_ptr<AccountDevice>(new AccountDevice(std::move(name)));
    auto ok = install_test_account(d->ctx(), account_seed, d->name_);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
    return d;
  }

  // A device the inviter enrolls into its account. The two rosters then list
  // each other; other devices learn of it through add_to_roster.
  static std::unique_ptr<AccountDevice> enroll(AccountDevice& inviter, std::string name) {
    auto d = std::unique_ptr<AccountDevice>(new AccountDevice(std::move(name)));
    auto ok = enroll_test_device(inviter.ctx(), d->ctx(), d->name_);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text);
    inviter.add_to_roster(*d);
    d->add_to_roster(inviter);
    return d;
  }

  identity::IdentityContext ctx() { return identity::IdentityContext{*keystore_, *slot_, system_clock()}; }
  identity::DeviceKeystore& keystore() { return *keystore_; }
  identity::IdentitySlot& slot() { return *slot_; }
  identity::RosterSlot& roster_slot() { return *roster_slot_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& name() const { return name_; }

  Result<std::shared_ptr<identity::RosterStore>> roster() {
    identity::SessionRosterIdentity who(ctx());
    return identity::roster_shared(*roster_slot_, dir(), who);
  }

  std::string account_id() const { return slot_->current_account_id().value().text(); }
  std::string device_id() const { return slot_->current_device_id().value().text(); }
  identity::SignedCertBody self_cert() const { return slot_->current_self_cert().value(); }
  crypto::Ed25519PublicKey device_public() const { return slot_->get().value().device_public; }
  crypto::Ed25519PublicKey account_public() { return identity::keystore_identity_material(*keystore_)->account_public; }

  // This device's rotation key, signed with its device key.
  identity::PublishedRotationKey published_rotation_key() {
    auto m = identity::keystore_identity_material(*keystore_).value();
    return identity::sign_rotation_key(m.kex_public, m.device_secret.key());
  }

  // Puts `other`'s certificate into this device's roster.
  void add_to_roster(AccountDevice& other) {
    auto added = add_to_test_roster(*roster_slot_, ctx(), other.self_cert());
    ASSERT_TRUE(added && *added) << (added ? "unchanged" : added.error().text);
  }

  // Drops everything held in memory and opens the folder again, as a new
  // process would.
  void reopen() {
    slot_ = std::make_unique<identity::IdentitySlot>();
    roster_slot_ = std::make_unique<identity::RosterSlot>();
    auto ks = identity::open_keystore(dir());
    ASSERT_TRUE(ks.has_value()) << ks.error().text;
    keystore_ = std::move(*ks);
    auto restored = identity::restore_identity(ctx());
    ASSERT_TRUE(restored) << restored.error().text;
  }

 private:
  explicit AccountDevice(std::string name) : name_(std::move(name)) {
    slot_ = std::make_unique<identity::IdentitySlot>();
    roster_slot_ = std::make_unique<identity::RosterSlot>();
    auto ks = identity::open_keystore(dir());
    EXPECT_TRUE(ks.has_value());
    keystore_ = std::move(*ks);
  }

  TempDir dir_;
  std::string name_;
  std::shared_ptr<identity::DeviceKeystore> keystore_;
  std::unique_ptr<identity::IdentitySlot> slot_;
  std::unique_ptr<identity::RosterSlot> roster_slot_;
};

// An account whose devices are each in every other's roster, all on one fake
// OS key store that the account registers for its lifetime. The first name is
// the device that created the account.
class TestAccount {
 public:
  explicit TestAccount(std::initializer_list<std::string> names) {
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    auto name = names.begin();
    devices_.push_back(AccountDevice::create_account(seed, *name));
    for (++name; name != names.end(); ++name) {
      auto joiner = AccountDevice::enroll(*devices_[0], *name);
      for (std::size_t j = 1; j < devices_.size(); ++j) {
        joiner->add_to_roster(*devices_[j]);
        devices_[j]->add_to_roster(*joiner);
      }
      devices_.push_back(std::move(joiner));
    }
    genesis_ = devices_[0]->account_public();
  }

  AccountDevice& operator[](std::size_t i) { return *devices_[i]; }
  std::size_t size() const { return devices_.size(); }
  std::string account_id() const { return devices_[0]->account_id(); }
  // The account's first key, which names it.
  const crypto::Ed25519PublicKey& genesis() const { return genesis_; }

 private:
  ScopedHostKeyStore keyring_{std::make_shared<FakeHostKeyStore>()};
  std::vector<std::unique_ptr<AccountDevice>> devices_;
  crypto::Ed25519PublicKey genesis_{};
};

// What an account-key rotation changes on a device: a rotation that gives up
// before publishing must leave it equal.
struct LocalIdentityState {
  crypto::Ed25519PublicKey account_public;
  identity::SignedCertBody self_cert;
  bool has_rotations;
  friend bool operator==(const LocalIdentityState&, const LocalIdentityState&) = default;
};
inline LocalIdentityState local_identity_state(AccountDevice& d) {
  return {d.account_public(), d.self_cert(), std::filesystem::exists(d.dir() / "rotations.bin")};
}

}  // namespace qv::testing
