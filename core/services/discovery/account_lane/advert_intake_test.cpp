/*
 * Runs one intake through a fixed sequence of datagrams with hand-set clocks, so neither the
 * advert window nor the log limiter depends on real time. The calls build on each other: the
 * monotonic times decide which drops are logged, and the expected line count grows from step to
 * step.
 */
#include "core/services/discovery/account_lane/advert_intake.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/obs/metrics.h"
#include "testing/log_capture.h"

namespace qv::discovery {
namespace {

constexpr std::uint64_t kWall = 1'700'000'000'000;

std::size_t drop_lines(const qv::testing::LogCapture& logs) {
  std::size_t n = 0;
  // The comparison adds 0 or 1, so other log lines captured meanwhile do not disturb the count.
  for (const auto& e : logs.events()) n += e.message.starts_with("dropped an inbound advert (");
  return n;
}

TEST(AdvertIntake, ForeignDatagramsAreCountedAndBadAdvertsLoggedOncePerSourceWindow) {
  const auto account = crypto::generate_ed25519_keypair();
  const auto device = crypto::generate_ed25519_keypair();
  const auto cert = identity::sign_device_cert(
      {.v = 1, .aid = account.public_key, .did = device.public_key, .name = "n", .type = "desktop", .enrolled = 1},
      account.seed.key());
  const auto good = [&](std::uint64_t nonce) {
    // The fingerprint differs from the intake's own, which is all 'a', so the self-guard does not
    // refuse these adverts.
    return *build_account_advert(std::string(64, 'c'), std::string(64, 'b'), cert.body, cert.signature,
                                 device.seed.key(), nonce);
  };
  AdvertIntake intake({std::string(64, 'c'), std::string(64, 'a'), account.public_key});
  AdvertReplaySet replay;
  qv::testing::LogCapture logs;
  auto foreign = obs::metrics_counter("discovery.foreign_datagrams");
  // The counter is looked up by name and may already hold counts, so the test compares against
  // this starting value.
  const auto foreign_before = foreign->load();

  EXPECT_FALSE(intake.take("M-SEARCH * HTTP/1.1", "10.0.0.9", kWall, 0, replay));
  EXPECT_EQ(foreign->load(), foreign_before + 1);
  EXPECT_EQ(logs.events().size(), 0u);

  // A truncated advert still names its key: logged at the parse stage, not counted.
  EXPECT_FALSE(intake.take(R"({"accountId":"abcdefghij")", "10.0.0.9", kWall, 1'000, replay));
  EXPECT_EQ(foreign->load(), foreign_before + 1);
  ASSERT_EQ(drop_lines(logs), 1u);
  EXPECT_TRUE(logs.events().back().message.starts_with("dropped an inbound advert (parse failure, account ?, cert aid ?, ours cccccccc"))
      << logs.events().back().message;

  // The same source within 30 s: not logged again; another source is.
  EXPECT_FALSE(intake.take(good(kWall - 200'000), "10.0.0.9", kWall, 30'999, replay));
  EXPECT_EQ(drop_lines(logs), 1u);
  EXPECT_FALSE(intake.take(good(kWall - 200'000), "10.0.0.7", kWall, 31'000, replay));
  EXPECT_EQ(drop_lines(logs), 2u);
  EXPECT_NE(logs.events().back().message.find("(validate failure, account cccccccc"), std::string::npos);
  // Now 30'000 ms have passed since the line at 1'000, which is enough: the interval's end is
  // inclusive.
  EXPECT_FALSE(intake.take(good(kWall - 200'000), "10.0.0.9", kWall, 31'000, replay));
  EXPECT_EQ(drop_lines(logs), 3u);

  // One second after a logged drop from the same source: the limiter holds back log lines, not
  // adverts.
  auto ok = intake.take(good(kWall), "10.0.0.9", kWall, 32'000, replay);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.did, device.public_key);
}

}  // namespace
}  // namespace qv::discovery
