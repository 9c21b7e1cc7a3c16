// The identity part of a core open on a folder that already holds an account:
// open the version 2 key store (an in-memory host key store in place of the
// keychain), restore the identity from self_cert.bin, and open a roster of 50
// devices. The roster open writes roster.bin back, fsyncs included: there is
// no switch to skip them, so the figure is what a real open pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/session_roster_identity.h"
#include "testing/fake_host_key_store.h"

namespace {

using namespace qv;
using namespace qv::identity;

constexpr std::uint16_t kRosterDevices = 50;

crypto::ByteArray<32> seed_no(std::uint16_t n, std::uint8_t tag) {
  crypto::ByteArray<32> seed;
  seed.fill(tag);
  seed[0] = static_cast<std::uint8_t>(n & 0xff);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  return seed;
}

struct IdentityScratchFolder {
  std::filesystem::path path;
  IdentityScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-idopen-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~IdentityScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// An installed account with this device and 49 others in roster.bin. Empty
// text on success, else what failed.
std::string build_fixture(const std::filesystem::path& dir) {
  auto keystore = open_keystore(dir);
  if (!keystore) return keystore.error().text;
  IdentitySlot slot;
  const IdentityContext ctx{**keystore, slot};
  const auto account_seed = seed_no(1, 0xa1);
  if (auto r = install_device_identity(ctx, account_seed, std::nullopt, "Bench", "desktop"); !r) return r.error().text;
  auto roster = RosterStore::open(dir, SessionRosterIdentity(ctx));
  if (!roster) return roster.error().text;
  const auto account = crypto::ed25519_keypair_from_secret(account_seed);
  std::vector<RosterEntry> entries;
  for (std::uint16_t n = 1; n < kRosterDevices; ++n) {
    const CertBody body{1, account.public_key, crypto::ed25519_keypair_from_secret(seed_no(n, 0x5a)).public_key,
                        "Device " + std::to_string(n), "desktop", 1'650'000'000'000};
    entries.push_back(*roster_entry_from_cert(sign_device_cert(body, account.seed.key()), 1, 1));
  }
  const RosterVersion version{2, 2, 2, (*roster)->self_device_id()};
  auto merged = (*roster)->merge(entries, version);
  if (!merged) return merged.error().text;
  if ((*roster)->snapshot().entries.size() != kRosterDevices) return "roster does not hold 50 devices";
  return {};
}

void BM_IdentityOpenV2Roster50(benchmark::State& state) {
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  IdentityScratchFolder dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  if (const std::string why = build_fixture(dir.path); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto keystore = open_keystore(dir.path);
    if (!keystore) {
      state.SkipWithError(keystore.error().text.c_str());
      return;
    }
    IdentitySlot slot;
    const IdentityContext ctx{**keystore, slot};
    if (auto r = restore_identity(ctx); !r || !slot.installed()) {
      state.SkipWithError("identity not restored");
      return;
    }
    auto roster = RosterStore::open(dir.path, SessionRosterIdentity(ctx));
    if (!roster) {
      state.SkipWithError(roster.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(roster);
  }
}
BENCHMARK(BM_IdentityOpenV2Roster50)->Unit(benchmark::kMillisecond);

}  // namespace
