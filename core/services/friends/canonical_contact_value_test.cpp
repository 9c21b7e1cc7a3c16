/*
 * Holds the fast contact reader to the general JSON reader: what it accepts must decode to the
 * same contact, and a text off the written form must give none. The first test feeds it the
 * writer's own output, the second feeds it written-form texts that the writer's contacts do not
 * cover, and the third changes a good text one detail at a time. kKey and the key in
 * every_member() are the same 32 bytes.
 */
#include "core/services/friends/canonical_contact_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::friends {
namespace {

const std::string kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // bytes 1..32

// Gives each member a value that can be told from its default, so a member dropped in reading
// shows up in the comparison.
SyncedContact every_member() {
  SyncedContact c;
  c.account_id = "acct";
  c.level = ContactLevel::Blocked;
  for (std::size_t i = 0; i < c.pubkey.size(); ++i) c.pubkey[i] = static_cast<std::uint8_t>(i + 1);
  // Has bytes of 0x80 and above, which sends the reader down its UTF-8 walk instead of the plain
  // ASCII pass.
  c.handle = "Zoë 🦊";
  c.created_at = -5;
  c.auto_accept = true;
  c.device_acl = {"d1", "d2"};
  c.reset_at = 1'700'000'000;
  return c;
}

// Every value the writer makes is read here, and as the JSON reader reads it.
TEST(CanonicalContactValue, TakesWhatTheWriterWritesAsTheJsonReaderReadsIt) {
  std::vector<SyncedContact> contacts;
  contacts.push_back(every_member());
  SyncedContact bare;
  bare.account_id = "acct";
  contacts.push_back(bare);  // an empty list, no handle, a zero key, no reset time
  SyncedContact extremes = every_member();
  extremes.level = ContactLevel::Removed;
  // Eighteen nines, the largest number the fast reader takes; one more digit would be refused.
  // reset_at below covers the same limit with a minus sign.
  extremes.created_at = 999'999'999'999'999'999;
  extremes.reset_at = -999'999'999'999'999'999;
  // 128 bytes is the longest id the list keeps.
  extremes.device_acl = {std::string(128, 'd')};
  contacts.push_back(extremes);
  for (const auto& c : contacts) {
    const std::string text = contact_to_sync_value(c);
    SCOPED_TRACE(text);
    const auto read = read_canonical_contact_value("acct", text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c);
    // Compares the two optionals, so the readers must agree on success as well as on the contact.
    EXPECT_EQ(read, contact_from_json_value("acct", text));
  }
}

// The reader's own rules hold in the written form too: the list keeps 1 to
// 128 bytes, the first 256, and the handle is cut at 128 bytes.
TEST(CanonicalContactValue, KeepsTheReadRulesOfTheListAndTheHandle) {
  // Builds "d0","d1" and so on up to "d299", with the comma before every entry but the first.
  std::string list;
  for (int i = 0; i < 300; ++i) list += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  // The checks below pick these texts by index: list entries of bad length, too many entries, then
  // a handle that is too long.
  const std::vector<std::string> texts = {
      R"({"auto_accept":false,"created_at":0,"device_acl":["",")" + std::string(129, 'x') + R"(","d"],"handle":"h","level":"friend","pubkey":")" + kKey + R"("})",
      R"({"auto_accept":false,"created_at":0,"device_acl":[)" + list + R"(],"handle":"h","level":"friend","pubkey":")" + kKey + R"("})",
      R"({"auto_accept":false,"created_at":0,"device_acl":[],"handle":")" + std::string(126, 'h') + "€x" + R"(","level":"friend","pubkey":")" + kKey + R"("})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 90));
    const auto read = read_canonical_contact_value("acct", text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read, contact_from_json_value("acct", text));
  }
  // The empty id and the 129-byte one are skipped without failing the read, so "d" alone is left.
  EXPECT_EQ(read_canonical_contact_value("acct", texts[0])->device_acl, std::vector<std::string>{"d"});
  EXPECT_EQ(read_canonical_contact_value("acct", texts[1])->device_acl.size(), 256u);
  // The handle is 126 + 3 + 1 = 130 bytes. A cut at byte 128 would split the three-byte euro sign,
  // so the whole sign goes and 126 bytes stay.
  EXPECT_EQ(read_canonical_contact_value("acct", texts[2])->handle, std::string(126, 'h'));
}

// Anything off the written form is left to the JSON reader, whether that one
// takes it or not.
TEST(CanonicalContactValue, LeavesEveryOtherFormToTheJsonReader) {
  // head + tail is a text the fast reader would take, so a case built from them fails for the one
  // detail it changes.
  const std::string head = R"({"auto_accept":true,"created_at":7,"device_acl":["d1"],"handle":"h",)";
  const std::string tail = R"("level":"friend","pubkey":")" + kKey + R"("})";
  struct Case {
    const char* name;
    std::string text;
  };
  // Some cases are picked by index after the loop (0, 3, 10 and 16), so a new case belongs at the
  // end. In the stray-bits key the last letter is B instead of A: the 32 decoded bytes are the
  // same, but an unused low bit is set, which the exact decoder refuses.
  const std::vector<Case> cases = {
      {"a space after a colon", R"({"auto_accept": true,"created_at":7,"device_acl":["d1"],"handle":"h",)" + tail},
      {"a newline at the end", head + tail + "\n"},
      {"an escape in the handle", R"({"auto_accept":true,"created_at":7,"device_acl":["d1"],"handle":"\u0068",)" + tail},
      {"members out of order", R"({"created_at":7,"auto_accept":true,"device_acl":["d1"],"handle":"h",)" + tail},
      {"a member missing", R"({"auto_accept":true,"device_acl":["d1"],"handle":"h",)" + tail},
      {"an unknown member", head + R"("level":"friend","nick":"n","pubkey":")" + kKey + R"("})"},
      {"a member after the last", head + R"("level":"friend","pubkey":")" + kKey + R"(","reset_at":1,"x":1})"},
      {"a fraction", R"({"auto_accept":true,"created_at":7.0,"device_acl":["d1"],"handle":"h",)" + tail},
      {"an exponent", R"({"auto_accept":true,"created_at":7e2,"device_acl":["d1"],"handle":"h",)" + tail},
      {"19 digits", R"({"auto_accept":true,"created_at":1000000000000000000,"device_acl":["d1"],"handle":"h",)" + tail},
      {"19 digits past the int64 range", R"({"auto_accept":true,"created_at":9223372036854775808,"device_acl":["d1"],"handle":"h",)" + tail},
      {"minus zero", R"({"auto_accept":true,"created_at":-0,"device_acl":["d1"],"handle":"h",)" + tail},
      {"a leading zero", R"({"auto_accept":true,"created_at":07,"device_acl":["d1"],"handle":"h",)" + tail},
      {"a list entry that is no text", R"({"auto_accept":true,"created_at":7,"device_acl":[5],"handle":"h",)" + tail},
      {"a flag that is no boolean", R"({"auto_accept":1,"created_at":7,"device_acl":["d1"],"handle":"h",)" + tail},
      {"an unknown level", head + R"("level":"Friend","pubkey":")" + kKey + R"("})"},
      {"a 31-byte key", head + R"("level":"friend","pubkey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="})"},
      {"a key with stray bits", head + R"("level":"friend","pubkey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB="})"},
      {"ill-formed UTF-8 in the handle", R"({"auto_accept":true,"created_at":7,"device_acl":["d1"],"handle":")"
                                             "\xC3\x28"
                                             R"(",)" + tail},
      {"a control character", R"({"auto_accept":true,"created_at":7,"device_acl":["d1"],"handle":")"
                                  "\t"
                                  R"(",)" + tail},
      {"cut short", (head + tail).substr(0, 60)},
      {"a trailing comma in the list", R"({"auto_accept":true,"created_at":7,"device_acl":["d1",],"handle":"h",)" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_canonical_contact_value("acct", c.text));
  }
  // The JSON reader still takes the forms that are valid JSON.
  EXPECT_TRUE(contact_from_sync_value("acct", cases[0].text));
  // Member order means nothing to the JSON reader, so it takes what the fast reader left.
  EXPECT_TRUE(contact_from_sync_value("acct", cases[3].text));
  // 9223372036854775808 is one more than the int64 maximum; the JSON reader keeps the contact and
  // gives 0 for the time.
  EXPECT_EQ(contact_from_sync_value("acct", cases[10].text)->created_at, 0);
  // A 31-byte key is refused by both readers, so falling back does not rescue it.
  EXPECT_FALSE(contact_from_sync_value("acct", cases[16].text));
}

}  // namespace
}  // namespace qv::friends
