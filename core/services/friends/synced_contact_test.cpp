/*
 * Pins down the contact codec and the gates through literal JSON texts and small field maps. The
 * decoding tests feed values by hand, one per reading rule; the round-trip test compares the exact
 * encoded bytes before decoding them again. The gate tests store values under "contact." keys, the
 * form the lookups search for, and ask several questions of the same contact to show where the
 * answers part.
 */
#include "core/services/friends/synced_contact.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace qv::friends {
namespace {

const std::string kKey32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

TEST(SyncedContact, DecodesByTheReadRules) {
  struct Case {
    const char* name;
    std::string value;
    bool decodes;
    // Stays 0 in rows that give no list, so those rows also check that a decoded contact starts
    // with an empty one.
    std::size_t acl = 0;
  };
  // One byte over the 128 an access list entry may have; of the five elements in the last row only
  // "d1" and "d2" remain.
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
    // An assertion, not an expectation: the list size is read only when decoding gave the answer
    // the row expects.
    ASSERT_EQ(got.has_value(), c.decodes);
    if (got) EXPECT_EQ(got->device_acl.size(), c.acl);
  }
  // In the second row the three-byte character would end at byte 129. It is dropped whole, and the
  // "xx" behind it goes too, because the cut ends the text and does not skip ahead.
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
  // First and last byte together show that all 32 bytes were copied in order, since the key counts
  // from 1 to 32.
  EXPECT_EQ(full->pubkey[0], 1);
  EXPECT_EQ(full->pubkey[31], 32);
}

// Every member comes back from its own encoding; the bytes are in key order.
TEST(SyncedContact, EncodesEveryMemberAndDecodesItBack) {
  SyncedContact c;
  c.account_id = "acct";
  c.level = ContactLevel::Blocked;
  // Distinct bytes make a shifted or reversed key visible, and they match the base64 text in
  // kKey32.
  for (std::size_t i = 0; i < c.pubkey.size(); ++i) c.pubkey[i] = static_cast<std::uint8_t>(i + 1);
  // A non-ASCII letter and quotes check that UTF-8 passes through unchanged while quotes are
  // escaped.
  c.handle = "Zoë \"q\"";
  c.created_at = -5;
  c.auto_accept = true;
  c.device_acl = {"d1", "d2"};
  c.reset_at = 1'700'000'000;
  const std::string v = contact_to_sync_value(c);
  // The whole text is compared, so a change in member order, spacing or number form fails here
  // even if it still decodes to the same contact.
  EXPECT_EQ(v, R"({"auto_accept":true,"created_at":-5,"device_acl":["d1","d2"],"handle":"Zoë \"q\"","level":"blocked",)"
               R"("pubkey":")" + kKey32 + R"(","reset_at":1700000000})");
  EXPECT_EQ(contact_from_sync_value("acct", v), c);
  // Without a reset time the member must be missing altogether, and the decoded contact must still
  // equal the source, with no time in place of 0.
  c.reset_at.reset();
  EXPECT_EQ(contact_to_sync_value(c).find("reset_at"), std::string::npos);
  EXPECT_EQ(contact_from_sync_value("acct", contact_to_sync_value(c)), c);
}

// The signed members: what a value of each form reads as.
TEST(SyncedContact, TimesAreSignedSixtyFourBitOrTheirDefault) {
  struct Case {
    const char* json;
    std::int64_t created_at;
    std::optional<std::int64_t> reset_at;
  };
  // The same text goes into both members, whose fallbacks differ: 9223372036854775808, one past
  // the signed maximum, reads as 0 for "created_at" and as absent for "reset_at". A fraction and a
  // quoted number do the same.
  for (const Case c : {Case{"-1", -1, -1}, Case{"9223372036854775807", INT64_MAX, INT64_MAX},
                       Case{"9223372036854775808", 0, std::nullopt}, Case{"1.5", 0, std::nullopt},
                       Case{"\"7\"", 0, std::nullopt}}) {
    SCOPED_TRACE(c.json);
    auto got = contact_from_sync_value(
        "a", std::string(R"({"level":"friend","created_at":)") + c.json + R"(,"reset_at":)" + c.json + "}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->created_at, c.created_at);
    EXPECT_EQ(got->reset_at, c.reset_at);
  }
  // The number 1 is not taken as true; only a JSON boolean sets the flag.
  auto flag = contact_from_sync_value("a", R"({"level":"friend","auto_accept":1})");
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->auto_accept);
}

// A tombstone is no contact to a lookup, but the gate still refuses it.
TEST(SyncedContact, ATombstoneIsNoContactToLookupsButTheGateRefusesIt) {
  VersionedJsonFields fields;
  fields["contact.gone"] = VersionedJsonField{R"({"level":"removed"})", 2, 0, "w"};
  EXPECT_FALSE(synced_contact_of(fields, "gone"));
  // Shows that the value does decode, so the empty answer above comes from the level and not from
  // a reading failure.
  ASSERT_TRUE(contact_field_of(fields, "gone"));
  EXPECT_FALSE(contact_gate(fields, "gone", "me"));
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
  // "open" and "listed" both pass the gate, but only "listed" names the device. "elsewhere" is a
  // friend whose list names another device, which closes the gate for this one.
  for (const Case c : {Case{"open", true, false}, Case{"listed", true, true}, Case{"elsewhere", false, false},
                       Case{"blocked", false, false}, Case{"broken", true, false}, Case{"nobody", true, false}}) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(contact_gate(fields, c.account, "me"), c.gate);
    EXPECT_EQ(synced_acl_admits_device(fields, c.account, "me"), c.acl_names_me);
  }
}

}  // namespace
}  // namespace qv::friends
