// Opening an existing version 2 key store (the identity part of every core
// open), with an in-memory host key store in place of the keychain.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "testing/fake_host_key_store.h"

namespace {

// A scratch data folder, removed afterwards.
struct KeystoreScratchFolder {
  std::filesystem::path path;
  KeystoreScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~KeystoreScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

void BM_OpenKeystoreV2(benchmark::State& state) {
  auto fake = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore registered(fake);
  KeystoreScratchFolder dir;
  {
    auto store = qv::identity::open_keystore(dir.path);
    if (!store || !qv::identity::keystore_save(**store, qv::identity::testing::sample_blob(true, true))) {
      state.SkipWithError("could not create the key store");
      return;
    }
  }
  for (auto _ : state) {
    auto store = qv::identity::open_keystore(dir.path);
    if (!store) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenKeystoreV2)->Unit(benchmark::kMicrosecond);

}  // namespace
