// The key store against a real Secret Service: this test program runs itself
// again inside a private session bus with an unlocked gnome-keyring, so the
// user's own keyring is never touched. Where no bus or keyring can be started
// the test skips.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/domain/crypto/hex.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/keystore/keystore_backend.h"
#include "core/identity/keystore/keystore_test_fixtures_internal.h"
#include "core/platform/host_key_store/host_key_store.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

constexpr char kDataEnv[] = "QV_TEST_SECRET_SERVICE_DATA";
constexpr char kChildTest[] = "ChildProcess.KeystoreSecretService";
constexpr int kChildTimeoutMs = 90'000;
constexpr int kToolTimeoutMs = 20'000;

// Only the attribute lines of secret-tool's answer: it also prints the secret.
std::string attribute_lines(const std::string& out) {
  std::string keep;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.starts_with("attribute.")) keep += line + "\n";
    at = end + 1;
  }
  return keep;
}

TEST(ChildProcess, KeystoreSecretService) {
  const char* data = std::getenv(kDataEnv);
  if (data == nullptr) GTEST_SKIP() << "runs only inside KeystoreSecretService.NewStoreIsKeptByTheSecretService";
  const std::filesystem::path dir(data);
  if (!platform::os_key_store_usable(dir)) GTEST_SKIP() << "no Secret Service answered on the session bus";

  auto store = open_keystore(dir);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  ASSERT_TRUE(keystore_save(**store, qv::identity::testing::sample_blob(true)).has_value());
  EXPECT_EQ(keystore_backend_kind(**store), platform::KeystoreBackend::DesktopOsKeyring);
  const auto file = qv::identity::testing::read_bytes(dir / "keystore.bin");
  ASSERT_GE(file.size(), 38u + 43u);
  EXPECT_EQ(file[4], 2);
  KeystoreSalt salt{};
  std::copy(file.begin() + 6, file.begin() + 22, salt.begin());
  const std::string item = platform::os_key_store_item_name(salt);
  EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 38 + 43), item);

  auto found = qv::testing::run_command_with_timeout({"secret-tool", "search", "service", "com.quorvane.keystore"},
                                                     {}, kToolTimeoutMs);
  ASSERT_TRUE(found.spawned && !found.timed_out && found.exited_ok()) << found.err;
  const std::string attrs = attribute_lines(found.out + found.err);
  EXPECT_NE(attrs.find("attribute.account = " + item), std::string::npos) << attrs;
  EXPECT_EQ(attrs.find("qv-filekey-probe"), std::string::npos) << "the probe item was left behind";

  // A new open unwraps through the Secret Service.
  auto again = open_keystore(dir);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(keystore_identity_material(**again)->account_secret, qv::identity::testing::sample_blob().account_secret);

  // Without the item the file can no longer be opened.
  platform::os_key_store_delete(crypto::as_bytes(item));
  auto gone = open_keystore(dir);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().text.starts_with("OS key store refused to unwrap the keystore key")) << gone.error().text;
}

TEST(KeystoreSecretService, NewStoreIsKeptByTheSecretService) {
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  qv::testing::TempDir root;
  // A home, runtime folder and temporary folder of its own; the data folder
  // lies outside that temporary folder, so the keychain is used.
  for (const char* sub : {"home", "run", "tmp", "data"}) std::filesystem::create_directory(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  const std::string script =
      "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\" \"$@\"";
  auto r = qv::testing::run_command_with_timeout(
      {"dbus-run-session", "--", "sh", "-c", script, exe, std::string("--gtest_filter=") + kChildTest,
       "--gtest_catch_exceptions=0"},
      {{"HOME", (root / "home").string()},
       {"XDG_DATA_HOME", (root / "home" / ".local" / "share").string()},
       {"XDG_RUNTIME_DIR", (root / "run").string()},
       {"TMPDIR", (root / "tmp").string()},
       {kDataEnv, (root / "data").string()},
       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
       {"DISPLAY", std::nullopt},
       {"QV_KEYSTORE_PASSPHRASE", std::nullopt}},
      kChildTimeoutMs);
  if (!r.spawned) GTEST_SKIP() << "dbus-run-session could not be started: no Secret Service test possible here";
  ASSERT_FALSE(r.timed_out) << "the Secret Service run did not finish in time\n" << r.out;
  if (r.out.find("[  SKIPPED ]") != std::string::npos || r.out.find("[  PASSED  ] 0 tests") != std::string::npos)
    GTEST_SKIP() << "no session bus with an unlocked keyring could be started:\n" << r.err;
  EXPECT_TRUE(r.exited_ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::identity
