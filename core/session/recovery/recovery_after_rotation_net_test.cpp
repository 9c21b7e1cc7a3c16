// The recovery escrow across an account-key rotation, against the test
// account server: the device that holds the phrase installs the rotation
// from the server's chain and seals the escrow again under the new key, so a
// fresh device recovers the account as it now is. A record that a removed
// device hands a sibling that lags is refused while the server answers.
#include <gtest/gtest.h>

#include <initializer_list>

#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/account_rotation/rotate_account_key.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/session/device_removal/device_removal_host.h"
#include "core/session/nearby_host/seed_epoch_heal.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/recovery/account_recovery.h"
#include "core/session/recovery/recovery_phrase_ops.h"
#include "core/session/account_link/own_devices_test_support_internal.h"
#include "core/session/session_test_env_internal.h"
#include "testing/account_install.h"

namespace qv::recovery::detail_recovery_after_rotation_net_test {

constexpr std::string_view kHandle = "b@example.test";

class RecoveryAfterRotationNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    alpha = open("alpha");
    crypto::ByteArray<32> seed;
    seed.fill(9);
    ASSERT_TRUE(identity::install_device_identity(alpha->identity_context(), seed, std::nullopt, "alpha", "desktop"));
    alpha.reset();
    alpha = open("alpha");
    const std::pair<const char*, std::shared_ptr<session::CoreSession>*> siblings[] = {
        {"beta", &beta}, {"gone", &gone}, {"lag", &lag}};
    for (const auto& [name, slot] : siblings) {
      auto d = open(name);
      ASSERT_TRUE(qv::testing::enroll_test_device(alpha->identity_context(), d->identity_context(), name));
      d.reset();
      *slot = open(name);
    }
    for (auto* d : {&alpha, &beta, &gone, &lag}) {
      for (auto* other : {&alpha, &beta, &gone, &lag}) {
        if (d != other) introduce(**d, **other);
      }
      (*d)->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
    }
  }

  std::shared_ptr<session::CoreSession> open(const std::string& name) { return session::testing::open_device(env, name); }
  static void introduce(session::CoreSession& to, session::CoreSession& whom) { session::testing::introduce(to, whom); }
  static std::string id_of(session::CoreSession& core) { return session::testing::id_of(core); }
  std::int64_t escrow_version() const {
    auto acct = alpha->identity().current_account_id();
    auto snap = server->get_json("/_test/accounts/" + acct->text());
    return snap ? (*snap)["escrow"].value("blob_version", std::int64_t{0}) : 0;
  }

  session::testing::SessionEnv env;
  std::unique_ptr<qv::testing::TestAccountServer> server;
  std::shared_ptr<session::CoreSession> alpha, beta, gone, lag;
};

// A removed device's rotation of its own: the publish "succeeds" with no
// server, so only the record it seals to its old siblings exists.
class OfflineRotationHost final : public identity::AccountRotationHost {
 public:
  explicit OfflineRotationHost(session::CoreSession& core)
      : inner_(core.identity_context(), slot_, core.runtime(), nullptr) {}
  identity::IdentityContext identity() override { return inner_.identity(); }
  Result<std::shared_ptr<identity::RosterStore>> current_roster() override { return inner_.current_roster(); }
  void drop_cached_roster() override { inner_.drop_cached_roster(); }
  std::expected<void, identity::KeyChainRefusal> post_removal_key_chain(const identity::AccountRotateWire&) override {
    return {};
  }
  void removal_key_chain_step(std::span<const identity::KeptDevice>) override {}
  bool device_sighted(std::string_view) override { return false; }
  std::vector<std::shared_ptr<identity::RotationHandOverTarget>> live_receivers() override { return {}; }
  void notify_roster_listener() override {}
  void account_key_changed() override {}
  void rewrap_recovery_escrow() override {}
  void clear_unfinished_account_mark() override {}
  Status deliver_rotation_to_sibling(std::string_view) override { return {}; }

 private:
  identity::RosterSlot slot_;
  session::DeviceRemovalHost inner_;
};

// A rotation of its own on `forger` (removed from the account, still holding
// the old account seed) that drops `dropped` and seals the new key to `kept`.
void forge_rotation(session::CoreSession& forger, session::CoreSession& dropped,
                    std::initializer_list<session::CoreSession*> kept) {
  identity::DeviceRemovalInputs in;
  in.removed_device_key = identity::keystore_identity_material(dropped.keystore()).value().device_public;
  in.roster_devices = identity::roster_device_list(*forger.roster());
  for (auto* k : kept) {
    auto keys = identity::keystore_identity_material(k->keystore()).value();
    in.rotation_keys[k->identity().current_device_id()->text()] =
        identity::sign_rotation_key(keys.kex_public, keys.device_secret.key());
  }
  auto rotated = identity::rotate_account_key(std::make_shared<OfflineRotationHost>(forger), in);
  ASSERT_TRUE(rotated.has_value()) << debug_qv_error(rotated.error());
}

// What the forger hands `victim`: the records past its epoch.
std::vector<identity::AccountRotateWire> records_for(session::CoreSession& forger, session::CoreSession& victim) {
  auto store = identity::load_rotation_store(forger.identity(), forger.data_dir()).value();
  return identity::rotation_store_records(*store, session::rotation_test::epoch(victim));
}

TEST_F(RecoveryAfterRotationNet, TheEscrowIsSealedAgainUnderTheNewKeyAndRecoversIt) {
  ASSERT_TRUE(accounts::register_device_on_server(*beta));
  ASSERT_TRUE(accounts::request_handle_otp(*beta, kHandle));
  ASSERT_TRUE(accounts::verify_handle_otp(*beta, kHandle, server->otp_of(kHandle)));
  auto phrase = reveal_recovery_phrase(*beta);
  ASSERT_TRUE(phrase.has_value()) << debug_qv_error(phrase.error());
  const std::int64_t before = escrow_version();
  ASSERT_GT(before, 0);

  session::rotation_test::rotate_on_one(*server, *alpha, {alpha.get(), beta.get(), gone.get(), lag.get()},
                                        {id_of(*gone)});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto new_key = session::rotation_test::account_key(*alpha);
  auto checked = accounts::run_key_chain_check(*beta);
  ASSERT_TRUE(checked.has_value()) << debug_qv_error(checked.error());
  ASSERT_EQ(session::rotation_test::account_key(*beta), new_key);
  EXPECT_GT(escrow_version(), before);  // sealed again by the install

  auto fresh = open("fresh");
  fresh->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
  ASSERT_TRUE(request_recovery_otp(*fresh, kHandle));
  const crypto::ByteView words = phrase->view();
  auto recovered = recover_account(*fresh, kHandle, server->otp_of(kHandle), std::string(words.begin(), words.end()),
                                   "fresh", "desktop");
  ASSERT_TRUE(recovered.has_value()) << debug_qv_error(recovered.error());
  EXPECT_EQ(*recovered, alpha->identity().current_account_id()->text());
  EXPECT_EQ(session::rotation_test::account_key(*fresh), new_key);

  // The clock has not moved since beta sealed again: the recovered device's
  // first upload still has to go above the version it opened.
  const std::int64_t opened = escrow_version();
  auto shown = reveal_recovery_phrase(*fresh);
  ASSERT_TRUE(shown.has_value()) << debug_qv_error(shown.error());
  EXPECT_TRUE(std::ranges::equal(shown->view(), phrase->view()));
  EXPECT_GT(escrow_version(), opened);
}

TEST_F(RecoveryAfterRotationNet, ARemovedDevicesOwnRecordIsRefusedWhileTheServerAnswers) {
  session::rotation_test::rotate_on_one(*server, *alpha, {alpha.get(), beta.get(), gone.get(), lag.get()},
                                        {id_of(*gone)});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto genuine = session::rotation_test::account_key(*alpha);
  const auto old_key = session::rotation_test::account_key(*beta);

  // Online: the chain's record goes in, the forged one is refused.
  forge_rotation(*gone, *alpha, {beta.get(), lag.get()});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto handed = records_for(*gone, *beta);
  ASSERT_EQ(handed.size(), 1u);
  const auto forged_key = session::rotation_test::account_key(*gone);
  ASSERT_NE(forged_key, old_key);
  auto refused = session::install_sibling_rotation(*beta, id_of(*gone), {handed, std::nullopt}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            QvError(ErrorKind::CertInvalid,
                    "rotation record from " + id_of(*gone) + " is not on the account's key chain — refused"));
  EXPECT_EQ(session::rotation_test::account_key(*beta), genuine);

  // Offline the record goes in as handed over; the next check tells.
  lag->signal_url_slot().with([](auto& u) { u.reset(); });
  auto to_lag = records_for(*gone, *lag);
  ASSERT_EQ(to_lag.size(), 1u);
  ASSERT_TRUE(session::install_sibling_rotation(*lag, id_of(*gone), {to_lag, std::nullopt}, std::nullopt));
  EXPECT_NE(session::rotation_test::account_key(*lag), genuine);
  lag->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
  auto check = accounts::run_key_chain_check(*lag);
  ASSERT_FALSE(check.has_value());
  EXPECT_NE(check.error().text.find("re-enroll this device"), std::string::npos) << check.error().text;
}

}  // namespace qv::recovery::detail_recovery_after_rotation_net_test
