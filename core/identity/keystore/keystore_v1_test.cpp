// The passphrase-sealed version 1 store and its move to the OS key store.
// These derive Argon2id keys (tens of milliseconds each).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/keystore/keystore_backend.h"
#include "core/identity/keystore/keystore_passphrase.h"
#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using crypto::Bytes;
using qv::identity::testing::read_bytes;
using qv::identity::testing::sample_blob;

// The 16-byte salt follows the six header bytes, at offsets 6 to 21. The file must have at least
// 22 bytes.
Bytes salt_of(const Bytes& file) { return Bytes(file.begin() + 6, file.begin() + 22); }

// Opens one folder three times: first without an OS key store, which gives version 1, then with
// the fake, which moves the file to version 2 and leaves a backup, and last to see the backup
// removed.
TEST(KeystoreV1, ReKeyToTheOsKeyStoreKeepsABackupUntilTheNextOpen) {
  qv::testing::TempDir dir;
  const auto file = dir / "keystore.bin";
  const auto backup = dir / "keystore.bin.v1";
  {
    // No host key store and a data folder under TMPDIR: sealed under the passphrase.
    auto store = open_keystore(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error().text;
    ASSERT_TRUE(keystore_save(**store, sample_blob(true, true)).has_value());
    EXPECT_EQ(keystore_backend_kind(**store), platform::KeystoreBackend::PassphraseWrappedFile);
  }
  const Bytes v1 = read_bytes(file);
  ASSERT_EQ(Bytes(v1.begin(), v1.begin() + 6), (Bytes{'Q', 'V', 'K', 'S', 1, 0}));

  // Registering the fake only now gives the next open a version 1 file together with a usable OS
  // key store, the one case in which open_keystore re-keys.
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  {
    auto store = open_keystore(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error().text;
    const Bytes v2 = read_bytes(file);
    EXPECT_EQ(Bytes(v2.begin(), v2.begin() + 6), (Bytes{'Q', 'V', 'K', 'S', 2, 0}));
    // The move wraps a new file key for the salt already in use. A re-key pending at a save draws
    // a new salt instead.
    EXPECT_EQ(salt_of(v2), salt_of(v1));
    EXPECT_EQ(read_bytes(backup), v1);
    EXPECT_EQ(keystore_backend_kind(**store), platform::KeystoreBackend::DesktopOsKeyring);
    EXPECT_EQ(keystore_identity_material(**store)->account_secret, sample_blob().account_secret);
  }
  auto store = open_keystore(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().text;
  // open_v2 removes the backup once the wrapped key has actually decrypted the file, which this
  // open was the first to do.
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(keystore_recovery_record(**store)->escrow_version, 9u);
}

TEST(KeystoreV1, StaysVersion1WhenTheOsKeyStoreRefusesTheReKey) {
  qv::testing::TempDir dir;
  {
    auto store = open_keystore(dir.path());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(keystore_save(**store, sample_blob(true)).has_value());
  }
  const Bytes v1 = read_bytes(dir / "keystore.bin");
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  // The probe passes, then the key store's own wrap is refused.
  ASSERT_TRUE(platform::os_key_store_usable(dir.path()));
  // Set before the open, so the re-key tried inside open_keystore fails as well. That failure is
  // only logged, and the store opens under its passphrase key.
  fake->fail_wrap = true;
  auto store = open_keystore(dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().text;
  // Called directly to see the error, which open_keystore does not pass on.
  EXPECT_EQ(rekey_keystore_to_os(**store).error(), QvError(ErrorKind::Keystore, "OS key store unavailable"));
  EXPECT_EQ(read_bytes(dir / "keystore.bin"), v1);
  // rekey_locked gives up before it copies the old file when it has no wrapped key, and removes a
  // backup left from earlier.
  EXPECT_FALSE(std::filesystem::exists(dir / "keystore.bin.v1"));
  EXPECT_TRUE(keystore_has_account(**store));
}

TEST(KeystoreV1, KeyComesFromThePassphraseSetting) {
  // Both derivations share this fixed salt, so a difference between the keys can come only from
  // the passphrase.
  const KeystoreSalt salt{};
  auto def = keystore_passphrase_kdf(keystore_passphrase().view(), salt);
  ASSERT_TRUE(def.has_value());
  ::setenv("QV_KEYSTORE_PASSPHRASE", "another passphrase", 1);
  // Has to be read while the variable is set: the passphrase is looked up again at each call, as
  // the return to the default at the end shows.
  const auto set = keystore_passphrase();
  auto other = keystore_passphrase_kdf(set.view(), salt);
  ::unsetenv("QV_KEYSTORE_PASSPHRASE");
  EXPECT_EQ(set, crypto::SecretBytes::copy_of(crypto::as_bytes("another passphrase")));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*def, *other);
  EXPECT_EQ(keystore_passphrase(), crypto::SecretBytes::copy_of(crypto::as_bytes(names::kDefaultKeystorePassphrase)));
}

}  // namespace
}  // namespace qv::identity
