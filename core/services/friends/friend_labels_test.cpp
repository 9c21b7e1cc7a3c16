/*
 * Checks the limits on labels and access lists at their exact edges, and the text form of the
 * label store in both directions. The nickname and preset rules run as one table through
 * checked_friend_label, where each row expects either an error text or the label that remains. The
 * store tests compare the encoder's exact bytes, read them back, and feed the decoder two further
 * accepted spellings and one it must reject.
 */
#include "core/services/friends/friend_labels.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace detail_friend_labels_test {

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FriendLabels, NicknameAndPresetLimits) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt nickname;
    Opt preset;
    // nullopt: refused with this text; otherwise the label kept ("" for none).
    std::optional<std::string> refused;
    Opt kept_nickname;
    Opt kept_preset;
  };
  const std::string too_long = "invalid friend label: nickname longer than 64 characters";
  const std::string bad_preset = "invalid friend label: avatar preset must be 1-32 chars of [a-z0-9-]";
  // The first row repeats four characters of 2, 3, 4 and 2 bytes 16 times: 64 characters in 176
  // bytes. It passes only if the limit counts characters. The preset rows count bytes: "a-1" plus
  // 29 letters is exactly 32.
  const Case cases[] = {
      {"64 characters of 2 to 4 bytes", times("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xD0\x96", 16), {}, {},
       times("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xD0\x96", 16), {}},
      {"65 such characters", times("\xE2\x82\xAC", 65), {}, too_long, {}, {}},
      {"40 ASCII letters", std::string(40, 'a'), {}, {}, std::string(40, 'a'), {}},
      {"only U+202E: no label", "\xE2\x80\xAE", {}, {}, {}, {}},
      {"only white space and controls", " \t\x01\xE2\x80\x8F ", {}, {}, {}, {}},
      {"controls inside are dropped, ends trimmed", " An\x7Fna\xE2\x81\xA6 ", {}, {}, "Anna", {}},
      {"a preset of 32 bytes", {}, "a-1" + std::string(29, 'z'), {}, {}, "a-1" + std::string(29, 'z')},
      {"a preset of 33 bytes", {}, std::string(33, 'a'), bad_preset, {}, {}},
      {"a preset with a capital", {}, "Cat", bad_preset, {}, {}},
      {"the nickname is judged first", times("x", 65), "Cat", too_long, {}, {}},
      {"an empty preset is none", "Bo", "", {}, "Bo", {}},
  };
  for (const auto& c : cases) {
    auto got = checked_friend_label(c.nickname, c.preset);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(contact_store_error_text(got.error()), *c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    // When neither half is left the result must be an empty optional, not a FriendLabel with two
    // empty halves.
    if (!c.kept_nickname && !c.kept_preset) {
      EXPECT_EQ(*got, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(*got, (FriendLabel{c.kept_nickname, c.kept_preset})) << c.name;
    }
  }
}

TEST(FriendLabels, TheLocalAccessListKeepsTheFirst256UsableIds) {
  // The empty id and the one of 129 bytes come first, to show that skipped ids take no place. Both
  // copies of "d" are kept.
  std::vector<std::string> given{"", std::string(129, 'x'), "d", "d"};
  for (int i = 0; i < 300; ++i) given.push_back("id" + std::to_string(i));
  const auto kept = kept_device_acl(given);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept[0], "d");
  EXPECT_EQ(kept[1], "d");
  // The two "d" entries fill places 0 and 1, so id0 lands at 2 and id253 at 255, the last place.
  EXPECT_EQ(kept[255], "id253");
}

TEST(FriendLabels, TheLabelsFileReadsBack) {
  // The accounts are given as b, a, c, while the expected text has them in ascending order.
  LabelStore store{"me", {{"b", {{}, "cat"}}, {"a", {"Anna", {}}}, {"c", {"Cy", "dog"}}}};
  const std::string bytes = encode_label_store(store);
  EXPECT_EQ(bytes, R"({"owner":"me","labels":{"a":{"nickname":"Anna"},"b":{"avatar_preset":"cat"},)"
                   R"("c":{"nickname":"Cy","avatar_preset":"dog"}}})");
  auto back = decode_label_store(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The halves left out of the text must come back as unset, or this comparison would fail.
  EXPECT_EQ(*back, store);
  EXPECT_EQ(encode_label_store(LabelStore{"me", {}}), R"({"owner":"me","labels":{}})");
}

// The file as older writers left it: arrays in field order, nulls for halves.
TEST(FriendLabels, TheArrayFormAndNullHalvesReadAsTheObjectForm) {
  const LabelStore expected{"me", {{"a", {"Anna", {}}}, {"b", {{}, "cat"}}}};
  // Both texts describe the same two labels, so one expected store serves for the array form and
  // for the object form with a null half.
  for (const char* text : {R"(["me",{"a":["Anna",null],"b":[null,"cat"]}])",
                           R"({"owner":"me","labels":{"a":{"nickname":"Anna","avatar_preset":null},"b":{"avatar_preset":"cat"}}})"}) {
    SCOPED_TRACE(text);
    auto read = decode_label_store(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected);
  }
  // An account listed twice makes the whole text invalid; neither the first nor the last entry
  // wins.
  EXPECT_FALSE(decode_label_store(R"({"owner":"me","labels":{"a":{"nickname":"A"},"a":{"nickname":"B"}}})"));
}

}  // namespace detail_friend_labels_test
}  // namespace qv::friends
