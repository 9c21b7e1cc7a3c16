/*
 * Exercises both paths with a fake store and with none registered. The keychain path is tested
 * only where the answer is settled before the keychain would be asked.
 */
#include "core/platform/host_key_store/host_key_store.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::platform {
namespace {

using crypto::Bytes;

// Bytes 0 to 15, so each byte's place can be read off the hexadecimal item name.
std::array<std::uint8_t, 16> counting_salt() {
  std::array<std::uint8_t, 16> s{};
  std::iota(s.begin(), s.end(), std::uint8_t{0});
  return s;
}

TEST(HostKeyStore, ItemNameIsThePrefixAndTheSaltInHex) {
  const std::string name = os_key_store_item_name(counting_salt());
  EXPECT_EQ(name, "qv-filekey-000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(name.size(), 43u);
}

TEST(HostKeyStore, BackendNames) {
  const std::pair<KeystoreBackend, std::string_view> cases[] = {
      {KeystoreBackend::IosKeychainSecureEnclave, "IosKeychainSecureEnclave"},
      {KeystoreBackend::IosKeychain, "IosKeychain"},
      {KeystoreBackend::AndroidKeystoreStrongBox, "AndroidKeystoreStrongBox"},
      {KeystoreBackend::AndroidKeystoreTee, "AndroidKeystoreTee"},
      {KeystoreBackend::AndroidKeystoreSoftware, "AndroidKeystoreSoftware"},
      {KeystoreBackend::DesktopOsKeyring, "DesktopOsKeyring"},
      {KeystoreBackend::PassphraseWrappedFile, "PassphraseWrappedFile"},
  };
  for (const auto& [b, name] : cases) EXPECT_EQ(keystore_backend_name(b), name);
}

// With no store registered the folder check alone gives the answer, which relies on TempDir lying
// under the system temporary folder.
TEST(HostKeyStore, FolderUnderTheTemporaryFolderNeedsARegisteredStore) {
  qv::testing::TempDir dir;
  EXPECT_FALSE(os_key_store_usable(dir.path()));
  // Normalises to "data" directly under the temporary directory, so the ".." must not hide where
  // the folder is.
  EXPECT_FALSE(os_key_store_usable(dir / "nested" / ".." / "data"));

  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  EXPECT_TRUE(os_key_store_usable(dir.path()));
  EXPECT_TRUE(os_key_store_usable(dir.path()));
  // The probe ran once (wrap, unwrap, delete of "qv-probe") and was cached.
  EXPECT_EQ(fake->wraps, 1);
  EXPECT_EQ(fake->unwraps, 1);
  EXPECT_EQ(fake->deletes, 1);
  EXPECT_EQ(fake->item_count(), 0u);

  // A new registration is probed afresh.
  auto refusing = std::make_shared<qv::testing::FakeHostKeyStore>();
  // Wrapping still works, so the probe gets as far as the unwrap and fails there.
  refusing->fail_unwrap = true;
  // Replaces the passing store; its cached yes carries the older generation and must not be
  // returned for this one.
  register_host_key_store(refusing);
  EXPECT_FALSE(os_key_store_usable(dir.path()));
  EXPECT_EQ(refusing->wraps, 1);
}

TEST(HostKeyStore, RegisteredStoreWrapsAndOnlyExactly32BytesUnwrap) {
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  const auto salt = counting_salt();
  auto w = os_key_store_wrap(salt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->key.size(), 32u);
  auto back = os_key_store_unwrap(w->wrapped, salt);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w->key);

  // One changed bit in the salt gives another identifier, under which the same wrapped bytes must
  // not yield the key.
  auto other_salt = salt;
  other_salt[0] ^= 1;
  EXPECT_FALSE(os_key_store_unwrap(w->wrapped, other_salt).has_value());
  // One byte below and one above the required length; the store answers, and the size check turns
  // the answer into nothing.
  for (std::size_t n : {31u, 33u}) {
    fake->unwrap_size_override = n;
    EXPECT_FALSE(os_key_store_unwrap(w->wrapped, salt).has_value()) << n;
  }
  // Cleared so that the refusal after the delete comes from the missing key and not from a wrong
  // length.
  fake->unwrap_size_override = 0;
  os_key_store_delete(w->wrapped);
  EXPECT_FALSE(os_key_store_unwrap(w->wrapped, salt).has_value());
  fake->fail_wrap = true;
  EXPECT_FALSE(os_key_store_wrap(salt).has_value());
}

TEST(HostKeyStore, KeychainPathRefusesWrappedBytesThatNameAnotherItem) {
  const auto salt = counting_salt();
  auto other = salt;
  // The two names have equal length and differ only in their last two digits, "0f" against "ff",
  // so the whole name has to be compared.
  other[15] = 0xff;
  const std::string name = os_key_store_item_name(other);
  // Refused by the name comparison, before any keychain call.
  EXPECT_FALSE(os_key_store_unwrap(crypto::as_bytes(name), salt).has_value());
  // Neither byte can occur in UTF-8, so these are refused as text.
  const Bytes not_utf8{0xff, 0xfe};
  EXPECT_FALSE(os_key_store_unwrap(not_utf8, salt).has_value());
}

}  // namespace
}  // namespace qv::platform
