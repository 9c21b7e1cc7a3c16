// The LAN address book in a session: what a recording changes and writes,
// which entries a dial finds fresh, what the open restores, and the tier
// every device needs.
#include "core/session/nearby_host/lan_address_book.h"

#include <gtest/gtest.h>

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::nearby {
namespace detail_lan_address_book_test {

using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using qv::session::testing::write_text;

constexpr std::int64_t kDay = 86'400'000;

std::string book_device(int i) { return "bob-device-" + std::to_string(i); }

// A session whose friend "bob" owns `devices` devices (book_device(0…)).
class LanAddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override { env.provision_account(); }
  void open(int devices = 2) {
    core.reset();
    core = env.open();
    ASSERT_TRUE(core);
    core->friends().contacts.with([](friends::ContactStore& s) {
      crypto::Ed25519PublicKey key{};
      key.fill(3);
      ASSERT_TRUE(friends::pin_friend_contact(s, "bob", key, 10, "w").has_value());
    });
    core->friends().device_ids.with([&](friends::FriendDeviceIds& m) {
      for (int i = 0; i < devices; ++i) m["bob"].push_back(friends::FriendDevice{book_device(i), {}});
    });
  }
  std::filesystem::path file() const { return env.data_dir() / friends::kLanAddressBookFile; }
  std::int64_t now() { return static_cast<std::int64_t>(env.clock().unix_ms()); }
  // Records and tells whether the file was written.
  bool record(int device, std::string_view addr, std::int64_t ts) {
    std::filesystem::remove(file());
    record_lan_address(*core, book_device(device), addr, static_cast<std::uint64_t>(ts));
    return std::filesystem::exists(file());
  }
  std::optional<friends::ColdTarget> entry(int device) {
    return core->friends().lan_book.with([&](const friends::LanAddressBook& b) -> std::optional<friends::ColdTarget> {
      auto it = b.find(book_device(device));
      if (it == b.end()) return std::nullopt;
      return it->second;
    });
  }
  std::optional<std::string> dial(int device) {
    auto at = lan_address_for_dial(*core, book_device(device));
    if (!at) return std::nullopt;
    return at->address().to_string() + ":" + std::to_string(at->port());
  }

  SessionEnv env;
  std::shared_ptr<session::CoreSession> core;
};

TEST_F(LanAddressBookTest, ARecordingChangesTheBookOnlyForNewerOrDifferentNews) {
  open();
  const std::int64_t t0 = now();
  struct Step {
    const char* what;
    std::string addr;
    std::int64_t ts;
    bool written;
    std::string ip_after;
    std::int64_t ts_after;
  };
  const Step steps[] = {
      {"first sighting, the port dropped", "10.0.0.5:53318", t0, true, "10.0.0.5", t0},
      {"the same address 29,999 ms on", "10.0.0.5", t0 + 29'999, false, "10.0.0.5", t0},
      {"the same address 30,000 ms on", "10.0.0.5", t0 + 30'000, true, "10.0.0.5", t0 + 30'000},
      {"another address a millisecond on", "10.0.0.6", t0 + 30'001, true, "10.0.0.6", t0 + 30'001},
      {"another address, older news", "10.0.0.7", t0 + 30'000, false, "10.0.0.6", t0 + 30'001},
      {"an address that does not parse", "not-an-ip", t0 + 90'000, false, "10.0.0.6", t0 + 30'001},
      {"an IPv6 address in brackets", "[fe80::1]:53318", t0 + 30'001, true, "fe80::1", t0 + 30'001},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(record(0, s.addr, s.ts), s.written);
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->ip, s.ip_after);
    EXPECT_EQ(entry(0)->ts, s.ts_after);
  }
  auto stored = friends::decode_lan_address_book(read_text(file()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->at(book_device(0)).ip, "fe80::1");

  // A device with no tier here is never recorded.
  std::filesystem::remove(file());
  record_lan_address(*core, "a-stranger", "10.0.0.9", static_cast<std::uint64_t>(t0));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(core->friends().lan_book.with([](const auto& b) { return b.contains("a-stranger"); }));
}

TEST_F(LanAddressBookTest, TheSixtyFifthDeviceEvictsTheOldestAndAnUpdateEvictsNothing) {
  open(65);
  const std::int64_t t0 = now();
  // Device 7 is the oldest news; the others come later, in order.
  ASSERT_TRUE(record(7, "10.0.1.7", t0 - 1));
  for (int i = 0; i < 64; ++i)
    if (i != 7) ASSERT_TRUE(record(i, "10.0.1." + std::to_string(i), t0 + i));
  ASSERT_EQ(core->friends().lan_book.with([](const auto& b) { return b.size(); }), 64u);
  ASSERT_TRUE(record(3, "10.0.2.3", t0 + 100));
  EXPECT_TRUE(entry(7));
  ASSERT_TRUE(record(64, "10.0.1.64", t0 + 101));
  EXPECT_FALSE(entry(7));
  EXPECT_TRUE(entry(64));
  EXPECT_EQ(core->friends().lan_book.with([](const auto& b) { return b.size(); }), 64u);
}

TEST_F(LanAddressBookTest, ADialFindsOnlyAFreshEntryOfADeviceThatStillHasATier) {
  open();
  const std::int64_t t0 = now();
  ASSERT_TRUE(record(0, "10.0.0.5", t0));
  env.clock().advance(120'000);
  EXPECT_EQ(dial(0), "10.0.0.5:53318");
  env.clock().advance(1);
  EXPECT_EQ(dial(0), std::nullopt);

  ASSERT_TRUE(record(1, "10.0.0.6", now()));
  EXPECT_EQ(dial(1), "10.0.0.6:53318");
  // Unfriended: the fresh entry is no longer dialled.
  core->friends().contacts.with([](friends::ContactStore& s) { friends::mark_contact_removed(s, "bob", 20, "w"); });
  EXPECT_EQ(dial(1), std::nullopt);
}

TEST_F(LanAddressBookTest, TheOpenDropsMonthOldEntriesAndLendsTheRestTwoMinutes) {
  const std::int64_t t0 = now();
  write_text(file(), R"({"entries":{"bob-device-0":{"ip":"10.0.0.5","ts":)" + std::to_string(t0 - 10 * kDay) +
                         R"(},"bob-device-1":{"ip":"10.0.0.6","ts":)" + std::to_string(t0 - 31 * kDay) + "}}}");
  open();
  EXPECT_FALSE(entry(1));
  ASSERT_TRUE(entry(0));
  EXPECT_EQ(entry(0)->restored_ms, t0);
  env.clock().advance(120'000);
  EXPECT_EQ(dial(0), "10.0.0.5:53318");
  env.clock().advance(1);
  EXPECT_EQ(dial(0), std::nullopt);
  // An update keeps the restore time; the new time stamp decides from now on.
  ASSERT_TRUE(record(0, "10.0.0.8", now()));
  EXPECT_EQ(entry(0)->restored_ms, t0);
  EXPECT_EQ(dial(0), "10.0.0.8:53318");
}

TEST_F(LanAddressBookTest, AFileWithOneMalformedEntryGivesAnEmptyBook) {
  write_text(file(), R"({"entries":{"bob-device-0":{"ip":"10.0.0.5","ts":1},"bob-device-1":{"ip":"10.0.0.6"}}})");
  open();
  EXPECT_TRUE(core->friends().lan_book.with([](const auto& b) { return b.empty(); }));
}

}  // namespace detail_lan_address_book_test
}  // namespace qv::nearby
