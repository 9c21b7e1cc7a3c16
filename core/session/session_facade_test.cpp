#include "core/session/session_facade.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/domain/crypto/ed25519.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/wipe_this_device.h"

namespace qv::session::detail_session_facade_test {

namespace fs = std::filesystem;
using qv::session::testing::SessionEnv;

// The seed SessionEnv::provision_account installs as the account's.
crypto::Ed25519PublicKey provisioned_account_public() {
  crypto::ByteArray<32> seed;
  seed.fill(7);
  return crypto::ed25519_keypair_from_secret(seed).public_key;
}

TEST(SessionFacade, IdentityMaterialOnlyWithAnAccount) {
  struct Case {
    const char* name;
    bool provision;
    bool wipe_after;
  };
  const Case cases[] = {
      {"a device that never joined an account", false, false},
      {"an enrolled device", true, false},
      {"a device whose identity was wiped", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    if (c.provision) env.provision_account();
    auto core = env.open();
    ASSERT_TRUE(core);
    if (c.wipe_after) ASSERT_TRUE(wipe_this_device(*core, {}));
    auto m = session_identity_material(*core);
    const bool has_account = c.provision && !c.wipe_after;
    ASSERT_EQ(m.has_value(), has_account);
    if (!has_account) {
      EXPECT_EQ(m.error().kind, ErrorKind::NoAccount);
      continue;
    }
    EXPECT_EQ(m->account_public, provisioned_account_public());
    auto nearby = identity::keystore_nearby_identity(core->keystore());
    ASSERT_TRUE(nearby);
    EXPECT_EQ(m->device_public, nearby->device_public);
    EXPECT_EQ(m->tls_cert_der, nearby->tls_cert_der);
  }
}

TEST(SessionFacade, CurrentRoster) {
  enum class Setup { NoAccount, Cached, DroppedFromCache, Unreadable };
  struct Case {
    const char* name;
    Setup setup;
    bool ok;
    bool present;
  };
  const Case cases[] = {
      {"no account", Setup::NoAccount, true, false},
      {"the roster the open cached", Setup::Cached, true, true},
      {"opened again after the cache was dropped", Setup::DroppedFromCache, true, true},
      {"a roster file that cannot be read", Setup::Unreadable, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    if (c.setup != Setup::NoAccount) env.provision_account();
    auto core = env.open();
    ASSERT_TRUE(core);
    const auto opened = core->roster();
    if (c.setup == Setup::DroppedFromCache || c.setup == Setup::Unreadable) core->set_roster(nullptr);
    if (c.setup == Setup::Unreadable) {
      fs::remove(env.data_dir() / "roster.bin");
      fs::create_directories(env.data_dir() / "roster.bin");
    }
    auto r = session_current_roster(*core);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, ErrorKind::Io);
      EXPECT_EQ(core->roster(), nullptr);  // a failed open caches nothing
      continue;
    }
    EXPECT_EQ(*r != nullptr, c.present);
    if (c.setup == Setup::Cached) EXPECT_EQ(*r, opened);
    // Every later caller shares the one roster.
    if (c.present) {
      EXPECT_EQ(core->roster(), *r);
      EXPECT_EQ(*session_current_roster(*core), *r);
    }
  }
}

TEST(SessionFacade, AccountSummaryLiveness) {
  struct Case {
    const char* name;
    std::int64_t ping_age_secs;  // now - last presence ping
    bool pinged;
    bool live;
  };
  const Case cases[] = {
      {"no ping this run", 0, false, false},
      {"ping 60 s old", 60, true, true},
      {"ping 61 s old", 61, true, false},
      {"ping in the future (clock went back)", -30, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    auto core = env.open();
    ASSERT_TRUE(core);
    accounts::LinkState stored;
    stored.registered = true;
    stored.account_id = "acct";
    stored.roster_version = 4;
    ASSERT_TRUE(accounts::write_link_state(*core, stored));
    const auto now = static_cast<std::int64_t>(env.now_secs());
    auto& times = core->account_live_times();
    times.last_server_contact_secs = now - 5;
    times.last_friend_reconcile_secs = now - 7;
    if (c.pinged) times.last_presence_ping_secs = now - c.ping_age_secs;
    const auto s = session_account_summary(*core);
    EXPECT_EQ(s.server_live, c.live);
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(s.account_id, "acct");
    EXPECT_EQ(s.roster_version, 4u);
    EXPECT_EQ(s.last_server_contact_secs, now - 5);
    EXPECT_EQ(s.last_friend_reconcile_secs, now - 7);
  }
}

TEST(SessionFacade, AccountSummaryWithoutALinkFile) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const auto s = session_account_summary(*core);
  EXPECT_EQ(s, accounts::LinkState{});
}

}  // namespace qv::session::detail_session_facade_test
