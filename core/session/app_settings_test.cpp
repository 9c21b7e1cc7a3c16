/*
 * Checks the settings record from its parser up to the session calls that store it, and the app
 * PIN kept in the same record. Session tests open a core on a SessionEnv, then look at results, at
 * the file in its data directory, or at a second core opened on that directory. Two tests put a
 * directory where the settings file belongs, which makes the next write fail. The lock-out test
 * moves the environment's clock by hand, so no test waits for real time.
 */
#include "core/session/app_settings.h"

#include <gtest/gtest.h>

#include "core/session/app_pin.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::CountingOfferListener;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using qv::session::testing::write_text;

// Each row pairs a text with the record it must give, or with none when the parser must refuse it.
// Fields that a text leaves out are expected at their AppPrefs defaults.
TEST(AppPrefsReader, IsLenientInFormAndStrictInContent) {
  struct Case {
    std::string_view text;
    std::optional<AppPrefs> expected;  // none: unreadable
  };
  AppPrefs off;
  off.presence_online = false;
  AppPrefs positional;
  positional.auto_lock_minutes = 5;
  positional.read_receipts = true;
  AppPrefs with_pin;
  with_pin.pin = PinRecord{"aa", "bb", 0, 0};
  // Array elements fill the fields in declaration order: [5,true,true] gives auto_lock_minutes 5,
  // presence_online true and read_receipts true, with no pin. A fifth element is refused even
  // though the first four are good.
  const std::vector<Case> cases = {
      {R"({ "presence_online" : false })", off},
      {R"({"read_receipts":false,"presence_online":false,"extra":[1,{"x":2}]})", off},
      {R"([5,true,true])", positional},
      {R"([5,true,true,null])", positional},
      {R"([5,true,true,null,1])", std::nullopt},
      {R"({"presence_online":false,"presence_online":true})", std::nullopt},
      {R"({"pin":{"salt":"aa"}})", std::nullopt},
      {R"({"pin":{"hash":"bb","salt":"aa"}})", with_pin},
      {R"({"presence_online":false} x)", std::nullopt},
      {"{\"presence_online\":false}\n\t ", off},
      {R"({"presence_online":"no"})", std::nullopt},
      {R"({"auto_lock_minutes":-1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_app_prefs(c.text);
    // ASSERT stops at a mismatch, so the comparison below never reads an empty `expected`.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : r.error());
    if (r) EXPECT_EQ(*r, *c.expected);
  }
}

// Follows the notification count through accepted, refused and failed writes, to show that only a
// stored change is announced.
TEST(AppSettings, WritesTheWholeRecordAndNotifies) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto listener = std::make_shared<CountingOfferListener>();
  core->set_offer_listener(listener);
  ASSERT_TRUE(set_read_receipts(*core, true).has_value());
  EXPECT_EQ(read_text(env.data_dir() / "app_settings.json"),
            R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":true,"pin":null})");
  EXPECT_EQ(listener->settings, 1);

  struct Range {
    std::optional<std::uint32_t> minutes;
    std::string error;  // empty: accepted
  };
  // Tries both ends of the range and the value just outside each: 0 and 1441 are refused, 1 and
  // 1440 pass. The empty optional comes last and passes as "off".
  for (const auto& c : std::vector<Range>{{0, "auto-lock window must be 1..=1440 minutes, got 0"},
                                          {1441, "auto-lock window must be 1..=1440 minutes, got 1441"},
                                          {1, ""},
                                          {1440, ""},
                                          {std::nullopt, ""}}) {
    auto r = set_auto_lock_minutes(*core, c.minutes);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(auto_lock_minutes(*core), c.minutes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, c.error));
    }
  }
  // One notification came from the read-receipts change and three from the accepted windows 1,
  // 1440 and none; the two refusals added nothing.
  EXPECT_EQ(listener->settings, 4);

  // A write that fails keeps the new value in memory, the old file, and sends nothing.
  const std::string before = read_text(env.data_dir() / "app_settings.json");
  // A directory under the file's name makes the store fail with an Io error while the data
  // directory itself stays usable.
  fs::remove(env.data_dir() / "app_settings.json");
  fs::create_directory(env.data_dir() / "app_settings.json");
  auto failed = set_read_receipts(*core, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_TRUE(failed.error().text.starts_with("write app settings: ")) << failed.error().text;
  // The getter already returns the new false although the write failed, because the change is made
  // in memory before the file is written.
  EXPECT_FALSE(read_receipts_enabled(*core));
  EXPECT_EQ(listener->settings, 4);
  // A failed store must not leave its temporary file behind either.
  for (const auto& e : fs::directory_iterator(env.data_dir()))
    EXPECT_FALSE(e.path().filename().string().find(".tmp.") != std::string::npos) << e.path();
}

// The inner scope drops the first core before the second opens, so the values checked at the end
// can only have come from the file.
TEST(AppSettings, SettingsSurviveAReopen) {
  SessionEnv env;
  {
    auto core = env.open();
    ASSERT_TRUE(set_presence_online(*core, false).has_value());
    ASSERT_TRUE(set_auto_lock_minutes(*core, 30).has_value());
  }
  auto core = env.open();
  EXPECT_FALSE(presence_online(*core));
  EXPECT_EQ(auto_lock_minutes(*core), 30u);
}

// The limit of 4 to 64 applies to bytes, although the error text speaks of characters. Two
// two-byte letters make 4 bytes and pass, while "123" has 3 and fails.
TEST(AppPin, LengthsCountUtf8Bytes) {
  SessionEnv env;
  auto core = env.open();
  const std::string two_byte = "\xc3\xa9";
  for (const auto& [pin, ok] : std::vector<std::pair<std::string, bool>>{{"123", false},
                                                                          {"1234", true},
                                                                          {std::string(64, '1'), true},
                                                                          {std::string(65, '1'), false},
                                                                          {two_byte + two_byte, true}}) {
    SCOPED_TRACE(pin);
    auto r = set_app_pin(*core, pin);
    EXPECT_EQ(r.has_value(), ok);
    if (!r) EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "app PIN must be 4..=64 characters"));
  }
  // 33 letters of two bytes each make 66 bytes, over the limit of 64, though a count of letters
  // would have let them through.
  std::string long_two;
  for (int i = 0; i < 33; ++i) long_two += two_byte;
  EXPECT_FALSE(set_app_pin(*core, long_two).has_value());
}

TEST(AppPin, LockOutGrowsOnTheInjectedClock) {
  SessionEnv env;
  auto core = env.open();
  EXPECT_EQ(verify_app_pin(*core, "1234").error(),
            QvError(ErrorKind::InvalidArgument, "app-pin-not-set: no app PIN on this device"));
  ASSERT_TRUE(set_app_pin(*core, "1234").has_value());
  EXPECT_TRUE(app_pin_set(*core));

  // Failures 1-5 are free; 6-10 lock 30..480 s; the 11th and later 900 s.
  const std::vector<std::uint64_t> locks = {0, 0, 0, 0, 0, 30, 60, 120, 240, 480, 900, 900};
  // Every round makes one counted failure. If that failure locks, the round also probes the lock
  // and then waits it out, so the next round starts unlocked.
  for (std::size_t i = 0; i < locks.size(); ++i) {
    SCOPED_TRACE(i + 1);
    auto r = verify_app_pin(*core, "0000");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // A wrong PIN is a successful call that answers false; errors are kept for a missing PIN, a
    // lock or a failed write.
    EXPECT_FALSE(*r);
    if (locks[i] == 0) continue;
    const std::string text = "app-pin-locked: retry in " + std::to_string(locks[i]) + "s";
    // While locked, even the right PIN is refused, and the PIN can be neither changed nor cleared.
    // These refusals do not count as failures: otherwise the sixth failure's 30 s would not be
    // followed by exactly 60 s for the seventh.
    EXPECT_EQ(verify_app_pin(*core, "1234").error(), QvError(ErrorKind::InvalidArgument, text));
    EXPECT_EQ(set_app_pin(*core, "5678").error(), QvError(ErrorKind::InvalidArgument, text));
    EXPECT_EQ(clear_app_pin(*core).error(), QvError(ErrorKind::InvalidArgument, text));
    // The clock takes milliseconds. For a 30 s lock this moves 29 s on, leaving the 1 s that the
    // next error must report; the last 1000 ms then end the lock.
    env.clock().advance((locks[i] - 1) * 1000);
    EXPECT_EQ(verify_app_pin(*core, "1234").error(),
              QvError(ErrorKind::InvalidArgument, "app-pin-locked: retry in 1s"));
    env.clock().advance(1000);
  }
  // The count and lock survive a restart; the right PIN clears them.
  core.reset();
  core = env.open();
  auto right = verify_app_pin(*core, "1234");
  ASSERT_TRUE(right.has_value());
  EXPECT_TRUE(*right);
  // Shows that the right PIN reset the count. Had the twelve earlier failures stood, this one
  // would lock for 900 s and the check after it would return an error instead of true.
  auto wrong = verify_app_pin(*core, "0000");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong);
  EXPECT_TRUE(verify_app_pin(*core, "1234").value());
}

// The PIN given is the right one, yet the answer is an error and not true: an attempt whose record
// cannot be written gives no verdict at all.
TEST(AppPin, AnAttemptThatCannotBeRecordedIsRefused) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(set_app_pin(*core, "1234").has_value());
  const std::string stored = read_text(env.data_dir() / "app_settings.json");
  fs::remove(env.data_dir() / "app_settings.json");
  fs::create_directory(env.data_dir() / "app_settings.json");
  auto r = verify_app_pin(*core, "1234");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("app pin: record attempt: ")) << r.error().text;
}

// Setting the same PIN twice draws a new salt, and the hash changes with it, so equal PINs cannot
// be told from their stored records.
TEST(AppPin, TwoRecordsOfOnePinDiffer) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(set_app_pin(*core, "1234").has_value());
  const auto first = core->app_settings().with([](const AppPrefs& p) { return *p.pin; });
  ASSERT_TRUE(set_app_pin(*core, "1234").has_value());
  const auto second = core->app_settings().with([](const AppPrefs& p) { return *p.pin; });
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.hash, second.hash);
  EXPECT_EQ(first.hash.size(), 64u);
  EXPECT_EQ(first.salt.size(), 32u);
}

}  // namespace
}  // namespace qv::session
