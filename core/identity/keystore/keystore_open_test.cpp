// Every way a damaged keystore.bin is refused, with its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using crypto::Bytes;
using qv::identity::testing::read_bytes;
using qv::identity::testing::sample_blob;
using qv::identity::testing::write_bytes;

// A valid file of each version, and a way to seal any plaintext the way a
// valid version 2 file is sealed (same key, salt and wrapped key).
struct Base {
  Bytes v1;
  Bytes v2;
  // Takes any bytes, including ones that encode_keystore_blob would never produce.
  std::function<Bytes(crypto::ByteView plaintext)> seal_v2;
};

// The version of the file depends on whether a host key store is registered at the time of the
// call, so the order of the calls in the test matters.
Bytes saved_file(const std::filesystem::path& dir) {
  auto store = open_keystore(dir);
  EXPECT_TRUE(store.has_value()) << store.error().text;
  EXPECT_TRUE(keystore_save(**store, sample_blob(true, true)).has_value());
  return read_bytes(dir / "keystore.bin");
}

// Works on its own copy, so the base file stays intact for later cases. Any mask other than 0 is
// sure to change the byte.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t xor_mask) {
  b.at(at) ^= xor_mask;
  return b;
}

// Overwrites bytes 34 to 37 in big-endian order: 0x01000000 becomes 01 00 00 00. The rest of the
// file keeps its size.
Bytes with_wrapped_len(Bytes b, std::uint32_t len) {
  for (int i = 0; i < 4; ++i) b.at(34 + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return b;
}

// The zero padding takes a file past the length checks: 6 header bytes and 40 zeros make 46, so
// only the header can be at fault.
Bytes text_bytes(std::string_view s, std::size_t pad = 0) {
  Bytes b(s.begin(), s.end());
  b.resize(b.size() + pad, 0);
  return b;
}

TEST(KeystoreOpen, RefusesEveryTamperedFile) {
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  Base base;
  qv::testing::TempDir v1_dir, v2_dir, scratch_dir;
  base.v1 = saved_file(v1_dir.path());  // no host key store and a folder under TMPDIR: version 1
  ASSERT_EQ(base.v1.at(4), 1);
  // Must come after the version 1 file is saved: from here on, a new store is sealed by the host
  // key store.
  qv::testing::ScopedHostKeyStore registered(fake);
  base.v2 = saved_file(v2_dir.path());
  ASSERT_EQ(base.v2.at(4), 2);
  // Kept open because seal_v2 captures it by reference and takes the file key, salt and wrapped
  // key from it at each call.
  auto v2_store = open_keystore(v2_dir.path());
  ASSERT_TRUE(v2_store.has_value());
  base.seal_v2 = [&](crypto::ByteView plaintext) {
    // The tuple holds its own copies, so the file is written after the sealing lock is released.
    auto [key, salt, wrapped] = (*v2_store)->sealing.with([](KeystoreSealing& s) {
      return std::tuple{s.file_key.clone(), s.salt, *s.wrapped_key};
    });
    // Built directly, not through open_keystore, as only its folder matters here. The plaintext is
    // sealed unparsed, so a malformed blob gets a valid tag and the later failure comes from the
    // blob decoder, not from decryption.
    DeviceKeystore scratch(scratch_dir.path(), {}, std::nullopt);
    EXPECT_TRUE(write_keystore_file(scratch, key.key(), salt, crypto::ByteView(wrapped), plaintext).has_value());
    return read_bytes(scratch_dir / "keystore.bin");
  };
  const auto plain = encode_keystore_blob(sample_blob(true, true));
  const auto pv = plain.view();
  const std::size_t v2_wrapped_len = (*v2_store)->sealing.with([](KeystoreSealing& s) { return s.wrapped_key->size(); });
  // The size of the wrapped key is up to the fake store, so the start of the ciphertext is
  // computed.
  const std::size_t v2_ciphertext_at = 38 + v2_wrapped_len;

  const std::string refused = std::string("OS key store refused to unwrap the keystore key (different user, machine, "
                                          "or a tampered file)") +
                              std::string(kKeystoreRecoveryHint);
  const std::string unavailable =
      std::string("keystore is wrapped by the OS key store, which is unavailable on this host") +
      std::string(kKeystoreRecoveryHint);

  struct Case {
    const char* name;
    // A function, so each file is built only when its case runs.
    std::function<Bytes()> file;
    std::string text;
    bool without_host_store = false;
  };
  // The expected text shows which step refuses the file. In version 2 the unwrap comes first, so a
  // changed salt, wrapped key or length gives the unwrap error, while a changed nonce or
  // ciphertext gets as far as decryption. The blob cuts follow the encoding: 70 lies in
  // device_public (64 to 95) and 190 in the aux secret (180 to 211). Literals with a zero byte
  // pass their length of 6, as the view would otherwise stop at that byte.
  const Case cases[] = {
      {"5 bytes", [] { return text_bytes("QVKS\x01"); }, "truncated keystore file"},
      {"header alone", [] { return text_bytes(std::string_view("QVKS\x01\x00", 6)); }, "truncated keystore file"},
      {"version 3", [] { return text_bytes(std::string_view("QVKS\x03\x00", 6), 40); }, "bad keystore magic/version"},
      {"byte 5 not zero", [] { return text_bytes("QVKS\x01\x01", 40); }, "bad keystore magic/version"},
      {"other magic", [&] { return with_byte(base.v2, 3, 0x01); }, "bad keystore magic/version"},
      {"v1 under 34 bytes", [&] { return Bytes(base.v1.begin(), base.v1.begin() + 33); }, "truncated keystore file"},
      {"v1 salt flipped", [&] { return with_byte(base.v1, 6, 0x01); }, "wrong passphrase or corrupt keystore"},
      {"v1 ciphertext flipped", [&] { return with_byte(base.v1, 40, 0x80); }, "wrong passphrase or corrupt keystore"},
      {"v2 under 38 bytes", [&] { return Bytes(base.v2.begin(), base.v2.begin() + 37); }, "truncated keystore file"},
      {"v2 wrapped length past the end", [&] { return with_wrapped_len(base.v2, 0x01000000); },
       "truncated keystore file"},
      {"v2 wrapped length one short",
       [&] { return with_wrapped_len(base.v2, static_cast<std::uint32_t>(v2_wrapped_len - 1)); }, refused},
      {"v2 salt flipped", [&] { return with_byte(base.v2, 21, 0x01); }, refused},
      {"v2 wrapped key flipped", [&] { return with_byte(base.v2, 38, 0x01); }, refused},
      {"v2 nonce flipped", [&] { return with_byte(base.v2, 22, 0x01); }, "wrong passphrase or corrupt keystore"},
      {"v2 ciphertext flipped", [&] { return with_byte(base.v2, v2_ciphertext_at + 3, 0x01); },
       "wrong passphrase or corrupt keystore"},
      {"v2 ciphertext shorter than a tag",
       [&] { return Bytes(base.v2.begin(), base.v2.begin() + static_cast<std::ptrdiff_t>(v2_ciphertext_at + 15)); },
       "wrong passphrase or corrupt keystore"},
      {"v2 without an OS key store", [&] { return base.v2; }, unavailable, true},
      {"blob cut inside device_public", [&] { return base.seal_v2(pv.first(70)); }, "truncated keystore blob"},
      {"blob cut inside the aux secret", [&] { return base.seal_v2(pv.first(190)); }, "truncated keystore blob"},
      {"blob tls key length past the end",
       [&] {
         Bytes p(pv.begin(), pv.end());
         // A length of 0xFFFFFFFF does not wrap a 64-bit size_t, so the reader reports truncation
         // and not a length overflow.
         p[96] = p[97] = p[98] = p[99] = 0xFF;
         return base.seal_v2(p);
       },
       "truncated keystore blob"},
      {"blob cut inside escrow_version", [&] { return base.seal_v2(pv.first(pv.size() - 1)); },
       "truncated keystore blob"},
      {"blob with a trailing byte",
       [&] {
         Bytes p(pv.begin(), pv.end());
         // The recovery tail is already complete, so this byte is left over after escrow_version.
         p.push_back(0);
         return base.seal_v2(p);
       },
       "trailing bytes in keystore blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    // Built while the fake store is still registered, and kept to compare with the file after the
    // open.
    const Bytes file = c.file();
    write_bytes(dir / "keystore.bin", file);
    if (c.without_host_store) qv::platform::register_host_key_store(nullptr);
    auto r = open_keystore(dir.path());
    // Registered again before the first ASSERT, which could leave the test early, and because
    // later cases need the fake.
    if (c.without_host_store) qv::platform::register_host_key_store(fake);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QvError(ErrorKind::Keystore, c.text));
    EXPECT_EQ(read_bytes(dir / "keystore.bin"), file) << "a failed open changed the file";
    // The backup appears when a version 1 file is re-keyed. A host key store is registered during
    // the version 1 cases, so this shows that a refused file is not re-keyed.
    EXPECT_FALSE(std::filesystem::exists(dir / "keystore.bin.v1"));
  }
}

}  // namespace
}  // namespace qv::identity
