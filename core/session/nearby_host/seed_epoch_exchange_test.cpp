#include "core/session/nearby_host/seed_epoch_exchange.h"

#include <gtest/gtest.h>

#include <future>

#include "core/identity/key_id.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace seed_epoch_exchange_test_detail {

using nearby::testing_support::ScriptedHost;

// A scripted host whose dials and exchange run on a runtime of the test's.
class RuntimeHost final : public ScriptedHost {
 public:
  explicit RuntimeHost(std::shared_ptr<SafeRuntime> rt) : rt_(std::move(rt)) {}
  SafeRuntime* runtime() override { return rt_.get(); }

 private:
  std::shared_ptr<SafeRuntime> rt_;
};

// A sibling whose line opens but never answers: the key exchange and the
// announce together get the budget, counted on the host's clock.
TEST(SeedEpochExchange, ASiblingThatNeverAnswersEndsTheExchangeAtItsBudget) {
  testing::SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  auto rt = SafeRuntime::create();
  ASSERT_TRUE(rt);
  auto host = std::make_shared<RuntimeHost>(*rt);
  nearby::kex_test::TestAccountKeys account;
  host->credentials = nearby::kex_test::credentials_of(account.device("Desk"));
  host->pairing_peer = nearby::PairingPeerSighting{
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 53317), host->steps.mono_ms()};
  const std::string peer = account.device("Laptop")->device_id;

  const std::uint64_t start = host->steps.mono_ms();
  auto running = std::async(std::launch::async, [&] {
    return run_seed_epoch_exchange(core, host, peer, {}, std::chrono::milliseconds(1'500));
  });
  EXPECT_TRUE(host->steps.wait_for_sleeper(start + 1'500));
  // The hello went out on the dialled line; nothing answers it.
  EXPECT_EQ(host->dialled.size(), 1u);
  host->steps.advance(1'500);
  // Without the budget the exchange would still end, at its own bound.
  while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) host->steps.advance(2'000);
  Status got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QvError(ErrorKind::Transport, "seed-epoch: peer " + peer +
                                                           " did not complete the exchange in 1500ms"));
}

}  // namespace seed_epoch_exchange_test_detail
}  // namespace qv::session
