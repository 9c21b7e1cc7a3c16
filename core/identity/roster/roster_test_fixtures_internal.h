// Private to the roster tests: an account with devices whose certificates it
// signed, and a data folder to open rosters in.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_entry.h"
#include "core/identity/roster/roster_format.h"
#include "core/identity/roster/roster_identity.h"
#include "core/identity/roster/roster_names.h"
#include "core/identity/roster/roster_store.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::identity::testing {

// Earlier than kNow, so that a test can tell a time taken from the certificate from one taken from
// the clock.
inline constexpr std::int64_t kEnrolled = 1'650'000'000'000;
inline constexpr std::uint64_t kNow = 1'700'000'000'000;

// A key pair told apart by `n` (up to 65535 of them per `tag`).
inline crypto::Ed25519KeyPair key_no(std::uint16_t n, std::uint8_t tag = 0x5a) {
  crypto::ByteArray<32> seed;
  seed.fill(tag);
  // Low byte first: n = 258 gives seed bytes 2 and 1. The other 30 bytes hold the tag, which keeps
  // account keys and device keys apart even for equal `n`.
  seed[0] = static_cast<std::uint8_t>(n & 0xff);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return crypto::ed25519_keypair_from_secret(seed);
}

inline const crypto::Ed25519KeyPair& account_key() {
  static const auto k = key_no(1, 0xa1);
  return k;
}
inline const crypto::Ed25519KeyPair& other_account_key() {
  static const auto k = key_no(2, 0xa1);
  return k;
}
// Device 0 is this device.
inline const crypto::Ed25519KeyPair& device_key(std::uint16_t n) {
  // Keys are made on first use and kept. A std::map does not move its elements, so returned
  // references survive later insertions, but nothing locks it: threads must not call this at the
  // same time.
  static std::map<std::uint16_t, crypto::Ed25519KeyPair> keys;
  auto it = keys.find(n);
  if (it == keys.end()) it = keys.emplace(n, key_no(n)).first;
  return it->second;
}

inline std::string device_id(std::uint16_t n) { return key_id_hex(device_key(n).public_key); }

inline SignedCertBody cert_of(std::uint16_t device, std::string name = "Laptop",
                              const crypto::Ed25519KeyPair& account = account_key()) {
  // The device contributes its public key alone; the account signs. Passing other_account_key()
  // therefore yields a validly signed certificate of a foreign account.
  CertBody b{1, account.public_key, device_key(device).public_key, std::move(name), "desktop", kEnrolled};
  return sign_device_cert(b, account.seed.key());
}

inline RosterEntry entry_of(std::uint16_t device, std::string name = "Laptop", std::uint64_t rev = 1,
                            std::int64_t ts = kEnrolled, const crypto::Ed25519KeyPair& account = account_key()) {
  auto e = roster_entry_from_cert(cert_of(device, std::move(name), account), rev, ts);
  EXPECT_TRUE(e.has_value());
  return *e;
}

inline FixedRosterIdentity self_identity(std::string name = "Laptop") {
  return FixedRosterIdentity(account_key().public_key, cert_of(0, std::move(name)));
}

inline crypto::Bytes read_file(const std::filesystem::path& p) {
  return qv::testing::file_bytes(p);
}
inline void write_file(const std::filesystem::path& p, const crypto::Bytes& bytes) {
  // Overwrites the file in place, unlike a save that renames a finished file over it, so no reader
  // should be active.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A roster.bin holding `entries` at `version`.
inline void write_roster(const std::filesystem::path& dir, const RosterVersion& version,
                         std::initializer_list<RosterEntry> entries) {
  RosterEntries m;
  // Filed under the entry's own device_id without any check, so a test can store broken entries;
  // of two with the same id the later one wins.
  for (const auto& e : entries) m.insert_or_assign(e.device_id, e);
  write_file(dir / kRosterFileName, encode_roster_file(version, m));
}

// A store opened for device 0 in a fresh folder. Members are destroyed in reverse order, so the
// store goes before the clock and the folder it was opened with.
struct OpenRoster {
  qv::testing::TempDir dir;
  qv::testing::ManualClock clock{kNow};
  std::unique_ptr<RosterStore> store;

  OpenRoster() {
    auto id = self_identity();
    auto s = RosterStore::open(dir.path(), id, clock);
    // A constructor cannot use ASSERT, so a failed open is recorded and `store` stays null.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
    if (s) store = std::move(*s);
  }
  std::filesystem::path file() const { return dir / kRosterFileName; }
  RosterContents on_disk() const {
    // Reads the file anew on every call, bypassing the store. If it does not decode, the test is
    // marked failed and empty contents are returned.
    auto d = decode_roster_file(read_file(file()));
    EXPECT_TRUE(d.has_value());
    RosterContents c;
    if (!d) return c;
    c.version = d->version;
    for (auto& e : d->entries) c.entries.insert_or_assign(e.device_id, e);
    return c;
  }
};

}  // namespace qv::identity::testing
