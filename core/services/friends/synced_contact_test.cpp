#include "core/services/friends/synced_contact.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace {

const std::string kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

TEST(SyncedContact, DecodesByTheReadRules) {
  struct Case {
    const char* name;
    std::string value;
    bool decodes;
    std::size_t acl = 0;
  };
  const std::string long_id(129, 'a');
  const std::vector<Case> cases = {
      {"only a level", R"({"level":"friend"})", true},
      {"a capitalised level", R"({"level":"Friend"})", false},
      {"no level", R"({"pubkey":")" + kKey32 + R"("})", false},
      {"not an object", R"(["friend"])", false},
      {"a 31-byte key", R"({"level":"friend","pubkey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="})", false},
      {"a key outside the alphabet", R"({"level":"friend","pubkey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH-A="})",
       false},
      {"a key that is no string", R"({"level":"blocked","pubkey":7})", true},
      {"access list entries of the wrong form skipped",
       R"({"level":"friend","device_acl":["d1","",5,")" + long_id + R"(","d2"]})", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = contact_from_sync_value("acct", c.value);
    ASSERT_EQ(got.has_value(), c.decodes);
    if (got) EXPECT_EQ(got->device_acl.size(), c.acl);
  }
  for (auto [name, handle, kept] : {std::tuple{"130 ASCII characters", std::string(130, 'h'), std::string(128, 'h')},
                                    std::tuple{"a character across the cut", std::string(126, 'h') + "\xE2\x82\xAC" + "xx",
                                               std::string(126, 'h')}}) {
    SCOPED_TRACE(name);
    auto c = contact_from_sync_value("acct", R"({"level":"friend","handle":")" + handle + R"("})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->handle, kept);
  }
  auto full = contact_from_sync_value("acct", R"({"level":"removed","pubkey":")" + kKey32 + R"("})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->level, ContactLevel::Removed);
  EXPECT_EQ(full->pubkey[0], 1);
  EXPECT_EQ(full->pubkey[31], 32);
}

// Who passes the contact gate and whose access list names a device.
TEST(SyncedContact, TheGateAndTheAccessListAnswerPerContact) {
  VersionedJsonFields fields;
  const auto put = [&](const std::string& account, const std::string& value) {
    fields["contact." + account] = VersionedJsonField{value, 1, 0, "w"};
  };
  put("open", R"({"level":"friend"})");
  put("listed", R"({"level":"friend","device_acl":["me"]})");
  put("elsewhere", R"({"level":"friend","device_acl":["other"]})");
  put("blocked", R"({"level":"blocked"})");
  put("broken", R"({"level":7})");
  struct Case {
    const char* account;
    bool gate, acl_names_me;
  };
  for (const Case c : {Case{"open", true, false}, Case{"listed", true, true}, Case{"elsewhere", false, false},
                       Case{"blocked", false, false}, Case{"broken", true, false}, Case{"nobody", true, false}}) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(contact_gate(fields, c.account, "me"), c.gate);
    EXPECT_EQ(synced_acl_admits_device(fields, c.account, "me"), c.acl_names_me);
  }
}

}  // namespace
}  // namespace qv::friends
