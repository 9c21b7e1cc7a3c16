/*
 * Checks how a device gets its display name and how the roster is listed, against a core opened on
 * a test environment. The fixture provisions an account before opening the core, so the roster
 * holds this device alone. One test runs the naming rule over a table of synced values, and the
 * other lists the roster with and without an account.
 */
#include "core/session/roster_relabel/roster_devices.h"

#include <gtest/gtest.h>

#include "core/services/accounts/profile_fields.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace roster_devices_test_detail {

using qv::session::testing::SessionEnv;

// A core of a new account, alone in its roster.
class RosterDevices : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use `core_` without
  // checking it again.
  void SetUp() override {
    env_.provision_account();
    core_ = env_.open();
    ASSERT_TRUE(core_);
    own_ = core_->identity().current_device_id().value().text();
  }
  SessionEnv env_;
  std::shared_ptr<CoreSession> core_;
  std::string own_;
};

TEST_F(RosterDevices, SyncedNamesAreTrimmedCutAndNeverNameThisDevice) {
  auto& core = core_;
  const std::string& own = own_;
  // No roster entry is made for this id: naming needs only the synced field and the fallback.
  const std::string other(64, 'b');
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> synced;
    std::string want;
  };
  // In the accented case the two-byte character fills bytes 63 and 64; keeping 63 bytes would
  // split it, so the name ends at 62.
  const Case cases[] = {
      {"an empty synced field", other, std::nullopt, "cert"},
      {"spaces around are trimmed", other, "  desk \t", "desk"},
      {"spaces only give the fallback", other, " \xE2\x80\x83 ", "cert"},
      {"63 bytes are kept", other, std::string(63, 'n'), std::string(63, 'n')},
      {"64 bytes are cut to 63", other, std::string(64, 'n'), std::string(63, 'n')},
      {"70 bytes are cut to 63", other, std::string(70, 'n'), std::string(63, 'n')},
      {"a character over byte 63 is left out whole", other, std::string(62, 'n') + "\xC3\xA9tail", std::string(62, 'n')},
      {"this device shows its certificate's name", own, "desk", "cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the field on the shared core, and nullopt is written as an empty
    // string.
    ASSERT_TRUE(accounts::set_profile_field(*core, "device." + c.id + ".display_name", c.synced.value_or("")));
    EXPECT_EQ(device_display_name(*core, c.id, "cert"), c.want);
  }
}

TEST_F(RosterDevices, ListsTheRosterUnderItsNamesAndNothingWithoutOne) {
  EXPECT_EQ(list_roster_devices(*core_), (std::vector<OwnDeviceView>{{own_, "laptop"}}));

  // An environment without a provisioned account still opens a core; its list is empty, not an
  // error.
  SessionEnv bare;
  auto alone = bare.open();
  ASSERT_TRUE(alone);
  EXPECT_TRUE(list_roster_devices(*alone).empty());
}

}  // namespace roster_devices_test_detail
}  // namespace qv::session
