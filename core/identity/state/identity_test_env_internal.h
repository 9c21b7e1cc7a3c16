// Private to the identity state and wipe tests: a data folder with a key
// store on the fake host key store, reopened as a new process would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/identity/keystore/device_keystore.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/state/identity_slot.h"
#include "testing/fake_host_key_store.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::identity::testing {

inline crypto::ByteArray<32> seed_of(std::uint8_t fill) {
  crypto::ByteArray<32> s;
  s.fill(fill);
  return s;
}

inline void put_file(const std::filesystem::path& p, std::string_view text = "x") {
  std::ofstream(p, std::ios::binary) << text;
}

class IdentityEnv {
 public:
  IdentityEnv() : host_(std::make_shared<qv::testing::FakeHostKeyStore>()), scoped_(host_) { reopen(); }

  // Drops the in-memory state and opens the folder again.
  void reopen() {
    slot_ = std::make_unique<IdentitySlot>();
    auto ks = open_keystore(dir_.path());
    ASSERT_TRUE(ks.has_value()) << ks.error().text;
    keystore_ = std::move(*ks);
  }

  IdentityContext ctx() { return IdentityContext{*keystore_, *slot_, clock_}; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  DeviceKeystore& keystore() { return *keystore_; }
  IdentitySlot& slot() { return *slot_; }
  qv::testing::FakeHostKeyStore& host() { return *host_; }
  qv::testing::ManualClock& clock() { return clock_; }

 private:
  qv::testing::TempDir dir_;
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_;
  qv::testing::ScopedHostKeyStore scoped_;
  qv::testing::ManualClock clock_;
  std::shared_ptr<DeviceKeystore> keystore_;
  std::unique_ptr<IdentitySlot> slot_;
};

}  // namespace qv::identity::testing
