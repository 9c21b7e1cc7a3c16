#include "core/identity/state/provisioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/domain/crypto/sha256.h"
#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/self_cert_file.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/keystore/keystore_names.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/identity_test_env_internal.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/identity/roster/roster_names.h"
#include "core/identity/views/device_views.h"
#include "core/identity/test_identity_internal.h"
#include "testing/log_capture.h"

namespace qv::identity {
namespace {

namespace fs = std::filesystem;
using qv::identity::testing::IdentityEnv;
using qv::identity::testing::seed_of;

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(InstallDeviceIdentity, WritesTheFilesAndAFreshProcessRestoresTheIds) {
  const auto seed = seed_of(0x5e);
  const std::string default_id = key_id_hex(crypto::ed25519_keypair_from_secret(seed).public_key);
  const std::string custom = "ab" + std::string(62, 'c');
  const struct {
    const char* name;
    std::optional<std::string> given;
    std::string want_id;
    bool account_id_file;
  } cases[] = {
      {"default id", std::nullopt, default_id, false},
      {"default id spelt out", default_id, default_id, false},
      {"default id in upper case", upper(default_id), default_id, false},
      {"other id in upper case", upper(custom), custom, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityEnv env;
    ASSERT_TRUE(ensure_nearby_identity(env.keystore()));
    EXPECT_TRUE(fs::exists(env.dir() / names::kKeystoreFile));
    const DeviceId nearby = self_device_id(env.ctx()).value();

    auto r = install_device_identity(env.ctx(), seed, c.given, "Desk", "desktop");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(fs::exists(env.dir() / files::kSelfCertFile));
    EXPECT_EQ(fs::exists(env.dir() / files::kAccountIdFile), c.account_id_file);
    const IdentityState installed = env.slot().get().value();
    EXPECT_EQ(installed.account_id.text(), c.want_id);
    EXPECT_EQ(installed.device_id, nearby);  // the device keeps its nearby keys
    auto body = decode_cert_body(installed.self_cert.body).value();
    EXPECT_EQ(body.name, "Desk");
    EXPECT_EQ(body.enrolled, std::int64_t(env.clock().unix_ms()));

    // The core open's next step after the identity: the roster, written with this device.
    auto roster = RosterStore::open(env.dir(), SessionRosterIdentity(env.ctx()), env.clock());
    ASSERT_TRUE(roster.has_value()) << roster.error().text;
    EXPECT_TRUE(fs::exists(env.dir() / kRosterFileName));
    EXPECT_EQ(roster_snapshot(**roster).owner, nearby.text());

    env.reopen();
    ASSERT_TRUE(restore_identity(env.ctx()));
    EXPECT_EQ(env.slot().get(), installed);

    EXPECT_EQ(install_device_identity(env.ctx(), seed_of(0x6e), std::nullopt, "Other", "desktop").error(),
              QvError(ErrorKind::AccountExists));
    EXPECT_EQ(env.slot().get(), installed);
  }
}

TEST(InstallDeviceIdentity, AnInterruptedInstallLeavesTheDeviceUnprovisioned) {
  const auto seed = seed_of(0x5e);
  struct Case {
    const char* name;
    std::function<void(IdentityEnv&)> break_it;
    std::function<void(IdentityEnv&)> mend_it;
    QvError want;
  };
  const Case cases[] = {
      {"self_cert.bin cannot be replaced",
       [](IdentityEnv& e) { fs::create_directories(e.dir() / files::kSelfCertFile / "x"); },
       [](IdentityEnv& e) { fs::remove_all(e.dir() / files::kSelfCertFile); },
       QvError(ErrorKind::Io, "rename self-cert: Is a directory")},
      {"account_id.bin cannot be replaced",
       [](IdentityEnv& e) { fs::create_directories(e.dir() / files::kAccountIdFile / "x"); },
       [](IdentityEnv& e) { fs::remove_all(e.dir() / files::kAccountIdFile); },
       QvError(ErrorKind::Io, "rename account id: Is a directory")},
      {"the key store write fails",
       [](IdentityEnv& e) {
         e.keystore().mark_rekey_pending();
         e.host().fail_wrap = true;
       },
       [](IdentityEnv& e) { e.host().fail_wrap = false; },
       QvError(ErrorKind::Keystore, "OS key store unavailable for re-key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityEnv env;
    ASSERT_TRUE(ensure_nearby_identity(env.keystore()));
    c.break_it(env);
    EXPECT_EQ(install_device_identity(env.ctx(), seed, std::string(64, 'd'), "Desk", "desktop").error(), c.want);
    EXPECT_FALSE(keystore_has_account(env.keystore()));
    EXPECT_FALSE(env.slot().installed());

    c.mend_it(env);
    env.reopen();
    ASSERT_TRUE(restore_identity(env.ctx()));
    EXPECT_FALSE(env.slot().installed());
    EXPECT_FALSE(keystore_has_account(env.keystore()));
    auto retry = install_device_identity(env.ctx(), seed, std::string(64, 'd'), "Desk", "desktop");
    EXPECT_TRUE(retry.has_value()) << retry.error().text;
  }
}

TEST(RestoreIdentity, AnAccountWithoutItsCertificateIsNotProvisioned) {
  IdentityEnv env;
  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Desk", "desktop"));
  fs::remove(env.dir() / files::kSelfCertFile);
  env.reopen();
  qv::testing::LogCapture logs;
  ASSERT_TRUE(restore_identity(env.ctx()));
  EXPECT_FALSE(env.slot().installed());
  EXPECT_EQ(logs.count("key store holds an account without self_cert.bin; treating the device as unprovisioned"), 1u);
  auto again = install_device_identity(env.ctx(), seed_of(0x6e), std::nullopt, "Desk", "desktop");
  EXPECT_TRUE(again.has_value()) << again.error().text;

  // A damaged certificate is an error of the open, not a silent reset.
  auto bytes = files::encode_self_cert_file(env.slot().current_self_cert().value()).value();
  bytes.back() ^= 1;
  qv::identity::testing::put_file(env.dir() / files::kSelfCertFile, std::string(bytes.begin(), bytes.end()));
  env.reopen();
  EXPECT_EQ(restore_identity(env.ctx()).error(), QvError(ErrorKind::CertInvalid, "cert signature verification failed"));
  EXPECT_FALSE(env.slot().installed());
}

TEST(InstallEnrolledIdentity, TakesTheCertificateOnlyForThisAccountAndDevice) {
  const auto seed = seed_of(0x5e);
  const auto account = crypto::ed25519_keypair_from_secret(seed);
  const auto device = crypto::generate_ed25519_keypair();
  const auto kex = crypto::generate_x25519_keypair();
  const auto tls = generate_self_signed_cert();
  auto cert_for = [&](const crypto::Ed25519PublicKey& aid, const crypto::Ed25519PublicKey& did) {
    CertBody b{.v = 1, .aid = aid, .did = did, .name = "Joiner", .type = "desktop", .enrolled = 5};
    return sign_device_cert(b, seed);
  };
  const auto other = crypto::generate_ed25519_keypair();
  const SignedCertBody bad_body{.body = {0xa6}, .signature = {}};
  const struct {
    const char* name;
    SignedCertBody cert;
    QvError want;
  } refused[] = {
      {"another account", cert_for(other.public_key, device.public_key),
       QvError(ErrorKind::Internal, "enroll cert aid != account from seed")},
      {"another device", cert_for(account.public_key, other.public_key),
       QvError(ErrorKind::Internal, "enroll cert did != joiner device pubkey")},
      {"cut body", bad_body, QvError(ErrorKind::Protocol, "unexpected end of CBOR")},
  };
  crypto::ByteArray<32> id_value;
  id_value.fill(0xAB);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    IdentityEnv env;
    EXPECT_EQ(install_enrolled_identity(env.ctx(), seed, {id_value, device, kex, tls, c.cert}).error(), c.want);
    EXPECT_TRUE(fs::is_empty(env.dir()));
  }

  IdentityEnv env;
  const SignedCertBody good = cert_for(account.public_key, device.public_key);
  ASSERT_TRUE(install_enrolled_identity(env.ctx(), seed, {id_value, device, kex, tls, good}));
  env.reopen();
  ASSERT_TRUE(restore_identity(env.ctx()));
  const auto state = env.slot().get().value();
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(state.account_id.text(), ab);
  EXPECT_EQ(state.device_id, DeviceId::of_key(device.public_key));
  EXPECT_EQ(state.self_cert, good);
  EXPECT_EQ(local_device_identity(env.ctx())->tls_fingerprint, crypto::sha256_digest(tls.cert_der));
}

TEST(DisplayName, SignsTheCutNameAndPassesOnTheFullOne) {
  struct FollowUp : DisplayNameFollowUp {
    std::vector<std::pair<std::string, std::string>> calls;  // (signed name, full name)
    void self_cert_renamed(const SignedCertBody& cert, std::string_view, std::string_view full) override {
      calls.emplace_back(decode_cert_body(cert.body)->name, std::string(full));
    }
  };
  IdentityEnv env;
  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Desk", "desktop"));
  const std::string me = env.slot().current_device_id()->text();
  const std::string l62(62, 'n'), l63(63, 'n'), l64(64, 'n');
  const struct {
    std::string name;
    std::string signed_name;
  } cases[] = {
      {l63, l63}, {l64, l63}, {l62 + "\xc3\xa9", l62}, {"\xe2\x82\xac" + l62, "\xe2\x82\xac" + std::string(60, 'n')},
  };
  for (const auto& c : cases) {
    FollowUp f;
    ASSERT_TRUE(apply_device_display_name(env.ctx(), me, c.name, f));
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0], std::make_pair(c.signed_name, c.name));
    env.reopen();
    ASSERT_TRUE(restore_identity(env.ctx()));
    EXPECT_EQ(decode_cert_body(env.slot().current_self_cert()->body)->name, c.signed_name);
  }
  FollowUp f;
  // Ids compare byte for byte: this device's own id in upper case is another id.
  for (const std::string& other : {std::string(64, '0'), upper(me)}) {
    EXPECT_EQ(apply_device_display_name(env.ctx(), other, "x", f).error(), QvError(ErrorKind::UnknownDevice, other));
  }
  EXPECT_EQ(apply_device_display_name(env.ctx(), me, "", f).error(),
            QvError(ErrorKind::InvalidArgument, "display name must not be empty"));
  EXPECT_TRUE(f.calls.empty());
  IdentityEnv empty;
  EXPECT_EQ(apply_device_display_name(empty.ctx(), me, "x", f).error(), QvError(ErrorKind::NoAccount));
}

TEST(HealDeviceType, ResignsOnlyTheTypesThatNeedIt) {
  for (const char* t : {"mobile", "Tablet"}) EXPECT_TRUE(self_cert_type_needs_heal(t)) << t;
  for (const char* t : {"tablet", "desktop", "Mobile", ""}) EXPECT_FALSE(self_cert_type_needs_heal(t)) << t;

  IdentityEnv env;
  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Pad", "Tablet"));
  const CertBody before = decode_cert_body(env.slot().current_self_cert()->body).value();
  auto healed = heal_self_cert_device_type(env.ctx());
  ASSERT_TRUE(healed.has_value()) << healed.error().text;
  CertBody want = before;
  want.type = "desktop";
  EXPECT_EQ(decode_cert_body(healed->body).value(), want);
  env.reopen();
  ASSERT_TRUE(restore_identity(env.ctx()));
  EXPECT_EQ(env.slot().current_self_cert(), *healed);
}

TEST(SelfCertChanges, AHealAndARenameAtOnceBothLandInFileAndMemory) {
  struct NoFollowUp : DisplayNameFollowUp {
    void self_cert_renamed(const SignedCertBody&, std::string_view, std::string_view) override {}
  };
  IdentityEnv env;
  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Pad", "Tablet"));
  const std::string me = env.slot().current_device_id()->text();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Pad " + std::to_string(round);
    auto healer = std::async(std::launch::async, [&] { return heal_self_cert_device_type(env.ctx()); });
    NoFollowUp f;
    ASSERT_TRUE(apply_device_display_name(env.ctx(), me, name, f));
    ASSERT_TRUE(healer.get().has_value());
    const CertBody held = decode_cert_body(env.slot().current_self_cert()->body).value();
    EXPECT_EQ(held.name, name);
    EXPECT_EQ(held.type, "desktop");
    env.reopen();
    ASSERT_TRUE(restore_identity(env.ctx()));
    EXPECT_EQ(decode_cert_body(env.slot().current_self_cert()->body).value(), held);
    // Back to a type that needs the heal, for the next round.
    CertBody again = held;
    again.type = "Tablet";
    const auto cert = sign_device_cert(again, seed_of(0x5e));
    ASSERT_TRUE(files::save_self_cert_file(env.dir(), cert));
    ASSERT_TRUE(env.slot().replace_self_cert(cert));
  }
}

TEST(IdentityViews, UnprovisionedDeviceShowsItsNearbyIdentityOnly) {
  IdentityEnv env;
  EXPECT_EQ(self_device_id(env.ctx()).error(),
            QvError(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)"));
  EXPECT_EQ(local_device_identity(env.ctx()).error().kind, ErrorKind::Keystore);

  ASSERT_TRUE(ensure_nearby_identity(env.keystore()));
  const auto nearby = keystore_nearby_identity(env.keystore()).value();
  EXPECT_EQ(self_device_id(env.ctx()).value(), DeviceId::of_key(nearby.device_public));
  EXPECT_FALSE(identity_summary_text(env.ctx()));
  auto local = local_device_identity(env.ctx()).value();
  EXPECT_EQ(local.name, "");
  EXPECT_EQ(local.device_type, "desktop");
  EXPECT_EQ(local.device_public, nearby.device_public);

  ASSERT_TRUE(install_device_identity(env.ctx(), seed_of(0x5e), std::nullopt, "Desk", "laptop"));
  const auto state = env.slot().get().value();
  EXPECT_EQ(identity_summary_text(env.ctx()), state.account_id.text() + "\n" + state.device_id.text());
  local = local_device_identity(env.ctx()).value();
  EXPECT_EQ(local.name, "Desk");
  EXPECT_EQ(local.device_type, "laptop");
}

}  // namespace
}  // namespace qv::identity
