/*
 * Exercises the key store end to end on a fake OS key store: each test opens a store in a
 * temporary folder, saves a blob, and checks what memory answers and, where it matters, what the
 * file holds. Opening the same folder again stands in for a new process, since the second store
 * object learns its secrets from the file and not from the first object. The fake must be
 * registered before the first open, because that is where a new store settles how its file key is
 * kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/keystore/keystore_backend.h"
#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using crypto::Bytes;
using qv::identity::testing::read_bytes;
using qv::identity::testing::sample_blob;

class KeystoreStore : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failed
  // open therefore comes back as null, and callers assert on the pointer before they use it.
  std::shared_ptr<DeviceKeystore> open() {
    auto s = open_keystore(dir_.path());
    EXPECT_TRUE(s.has_value()) << s.error().text;
    return s ? *s : nullptr;
  }
  std::filesystem::path file() const { return dir_ / "keystore.bin"; }

  // The order of these members matters: registered_ is built from fake_, so fake_ has to be
  // declared first. They are destroyed in reverse, dir_ before the registration.
  std::shared_ptr<qv::testing::FakeHostKeyStore> fake_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered_{fake_};
  qv::testing::TempDir dir_;
};

TEST_F(KeystoreStore, NewStoreIsWrappedAndWrittenOnlyAtTheFirstSave) {
  auto store = open();
  ASSERT_TRUE(store);
  // Opening draws a salt and a file key in memory only; keystore_save is the first step that
  // writes.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(keystore_has_account(*store));
  EXPECT_EQ(keystore_nearby_identity(*store).error(),
            QvError(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)"));
  EXPECT_FALSE(keystore_aux_secret(*store).has_value());

  ASSERT_TRUE(keystore_save(*store, sample_blob(true)).has_value());
  const Bytes bytes = read_bytes(file());
  ASSERT_GE(bytes.size(), 38u);
  // The version byte after the four letters is 2 because the fake wrapped the file key. A store
  // sealed under the passphrase has 1 there.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{'Q', 'V', 'K', 'S', 2, 0}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(keystore_backend_kind(*store), platform::KeystoreBackend::DesktopOsKeyring);
  // Changing the fake after the open changes the answer, so the backend kind is not fixed when the
  // store is opened.
  fake_->backend_value = 3;
  EXPECT_EQ(keystore_backend_kind(*store), platform::KeystoreBackend::AndroidKeystoreTee);

  // A new process on the same folder reads the same secrets back.
  auto again = open();
  ASSERT_TRUE(again);
  auto m = keystore_identity_material(*again);
  ASSERT_TRUE(m.has_value());
  const auto want = sample_blob(true);
  EXPECT_EQ(m->account_secret, want.account_secret);
  // The blob built by sample_blob sets no public key for the account, so the expected one is
  // derived from the secret.
  EXPECT_EQ(m->account_public, crypto::ed25519_keypair_from_secret(want.account_secret.key()).public_key);
  EXPECT_EQ(m->device_public, want.device_public);
  EXPECT_EQ(keystore_device_id(*again)->text(), key_id_hex(want.device_public));
  EXPECT_EQ(tls_cert_fingerprint_hex(*again), crypto::hex_lower(crypto::sha256_digest(want.tls_cert_der)));
  EXPECT_EQ(*keystore_aux_secret(*again), want.device_aux_secret);
}

// sample_blob(false, true) fills in everything except the account secret, so the refusals below
// come from the missing account and not from missing data.
TEST_F(KeystoreStore, WithoutAnAccountOnlyTheNearbyIdentityAnswers) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(keystore_save(*store, sample_blob(false, true)).has_value());
  EXPECT_FALSE(keystore_has_account(*store));
  EXPECT_EQ(keystore_identity_material(*store).error().kind, ErrorKind::NoAccount);
  EXPECT_EQ(keystore_device_id_hex(*store).error().kind, ErrorKind::NoAccount);
  EXPECT_FALSE(tls_cert_fingerprint_hex(*store).has_value());
  EXPECT_FALSE(keystore_recovery_record(*store).has_value());
  // The recovery record is in the store all along: the plain getter withholds it without an
  // account, while the _any form still returns it.
  EXPECT_TRUE(keystore_recovery_record_any(*store).has_value());
  EXPECT_EQ(replace_account_secret(*store, qv::identity::testing::filled(32, 1)).error().kind, ErrorKind::NoAccount);
  EXPECT_EQ(replace_recovery_record(*store, RecoveryRecord{qv::identity::testing::filled(16, 2), 1, false}).error().kind,
            ErrorKind::NoAccount);
  auto nearby = keystore_nearby_identity(*store);
  ASSERT_TRUE(nearby.has_value());
  EXPECT_EQ(nearby->device_secret, sample_blob().device_secret);
}

TEST_F(KeystoreStore, FailedSaveLeavesFileAndMemoryAsTheyWere) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(keystore_save(*store, sample_blob(true)).has_value());
  // A folder in the target's place that rename cannot replace.
  std::filesystem::rename(file(), dir_ / "saved");
  std::filesystem::create_directory(file());
  std::ofstream(file() / "occupied") << "x";

  auto r = replace_account_secret(*store, qv::identity::testing::filled(32, 0x33));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Keystore);
  EXPECT_TRUE(r.error().text.starts_with("rename: ")) << r.error().text;
  // save_locked puts the new blob into contents only after the file was written, so a failed
  // rename must leave the old secret readable.
  EXPECT_EQ(keystore_identity_material(*store)->account_secret, sample_blob(true).account_secret);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".keystore.bin.tmp.")) << "temporary file left behind";
}

TEST_F(KeystoreStore, ConcurrentReplacementsLoseNoUpdate) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(keystore_save(*store, sample_blob(true, true)).has_value());
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. A failed ASSERT in here ends
    // only this thread's lambda, so every thread can still be joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) {
          // Interleaves whole-blob replacements of another field.
          ASSERT_TRUE(replace_account_secret(*store, qv::identity::testing::filled(32, static_cast<std::uint8_t>(i + 1))));
          continue;
        }
        // The callback gets the contents as read under the save lock. With a copy taken before the
        // lock, two threads could both read version 9 and both write 10, losing one step. cur is
        // not null and recovery is set, because the blob saved above has both.
        ASSERT_TRUE(keystore_update(*store, [](const KeystoreBlob* cur) -> Result<KeystoreBlob> {
          KeystoreBlob next = cur->clone();
          ++next.recovery->escrow_version;
          return next;
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  // sample_blob starts escrow_version at 9, and three of the four threads add 8 each: 9 + 3 * 8 =
  // 33.
  const std::uint64_t want = 9 + (kThreads - 1) * kEach;
  EXPECT_EQ(keystore_recovery_record(*store)->escrow_version, want);
  // Thread 0 writes the fill bytes 1 to 8 in order, so the last one is kEach. The other threads
  // clone the current blob and must carry that secret along.
  EXPECT_EQ(keystore_identity_material(*store)->account_secret, qv::identity::testing::filled(32, kEach));
  // The file holds the last replacement too.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(keystore_recovery_record(*reopened)->escrow_version, want);
  EXPECT_EQ(keystore_identity_material(*reopened)->account_secret, qv::identity::testing::filled(32, kEach));
}

TEST_F(KeystoreStore, OlderBlobWithoutAuxSecretIsSavedOnceAtOpen) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(keystore_save(*store, sample_blob(true)).has_value());
  // Re-seal the file as the older form that ends after kex_public.
  const auto plain = encode_keystore_blob(sample_blob(true));
  auto [key, salt, wrapped] =
      store->sealing.with([](KeystoreSealing& s) { return std::tuple{s.file_key.clone(), s.salt, *s.wrapped_key}; });
  // Writing the file directly leaves the store's contents alone, so only the file lacks the aux
  // secret. The cut at 180 fits the field sizes of sample_blob, such as its 7-byte TLS key and
  // 5-byte certificate; changing those moves it.
  ASSERT_TRUE(write_keystore_file(*store, key.key(), salt, crypto::ByteView(wrapped), plain.view().first(180)));
  const Bytes older = read_bytes(file());

  auto first = open();
  ASSERT_TRUE(first);
  const auto aux = *keystore_aux_secret(*first);
  EXPECT_NE(aux, sample_blob().device_aux_secret);
  EXPECT_NE(read_bytes(file()), older) << "the drawn aux secret was not saved";
  auto second = open();
  ASSERT_TRUE(second);
  // An equal value shows that the second open read the saved secret; had the first open not
  // written it, a different one would be drawn here.
  EXPECT_EQ(*keystore_aux_secret(*second), aux);
}

TEST_F(KeystoreStore, SaveAfterWipeUsesANewSaltAndKey) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(keystore_save(*store, sample_blob(true)).has_value());
  const Bytes before = read_bytes(file());
  // Counted after the open and first save, so that their wraps stay out of the comparison below.
  const int wraps = fake_->wraps;
  store->mark_rekey_pending();
  ASSERT_TRUE(keystore_save(*store, sample_blob(false)).has_value());
  const Bytes after = read_bytes(file());
  EXPECT_NE(Bytes(before.begin() + 6, before.begin() + 22), Bytes(after.begin() + 6, after.begin() + 22));
  // One pending re-key costs one wrap: prepare_rekey makes the key once, and sealing_for_write
  // clears the flag when it takes it over.
  EXPECT_EQ(fake_->wraps, wraps + 1);
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(keystore_has_account(*reopened));

  // The OS key store refusing the new key fails the save and keeps the old file.
  store->mark_rekey_pending();
  fake_->fail_wrap = true;
  // prepare_rekey fails before the save lock is taken, so neither the file nor the contents are
  // reached.
  EXPECT_EQ(keystore_save(*store, sample_blob(true)).error(),
            QvError(ErrorKind::Keystore, "OS key store unavailable for re-key"));
  EXPECT_EQ(read_bytes(file()), after);
}

}  // namespace
}  // namespace qv::identity
