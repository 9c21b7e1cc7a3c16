/*
 * Pins the exact texts the snapshot's value helpers produce and the behaviour of ProviderSlot,
 * which supplies section values. Expected results are written out as literals, so a change in
 * length, member order or spelling shows up here. Each slot is local to its test, so no provider
 * carries over.
 */
#include "core/obs/snapshot/snapshot_values.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/obs/snapshot/provider_slot.h"
#include "core/obs/snapshot/snapshot_names.h"
#include "testing/log_capture.h"

namespace qv::obs::snapshot {
namespace {

using nlohmann::json;

TEST(SnapshotShortId, CutsToSixteenAndPeerTransferSessionsToTwelve) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string id;
    std::string short16;
    std::string short12;
  };
  // Lengths 16 and 17 stand on either side of the cut: the first comes back whole, the second
  // loses its last character. The accents take 40 bytes, of which 16 characters fill 32 and 12
  // fill 24.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {hex64.substr(0, 16), hex64.substr(0, 16), hex64.substr(0, 12)},
      {hex64.substr(0, 17), hex64.substr(0, 16), hex64.substr(0, 12)},
      {hex64, hex64.substr(0, 16), hex64.substr(0, 12)},
      {accents, accents.substr(0, 32), accents.substr(0, 24)},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(short_id(c.id), c.short16);
    EXPECT_EQ(short_session_id(c.id), c.short12);
  }
  EXPECT_EQ(short_id_or_null(std::nullopt), json(nullptr));
  EXPECT_EQ(short_id_or_null(hex64), json(hex64.substr(0, 16)));
}

TEST(SnapshotFingerprint, FirstFourDigestBytesInLowercaseHex) {
  const std::string abc = "abc";
  // An empty value still gets a fingerprint: the start of the SHA-256 digest of no bytes.
  EXPECT_EQ(fingerprint({}), "e3b0c442");
  EXPECT_EQ(fingerprint(crypto::as_bytes(abc)), "ba7816bf");
}

TEST(SnapshotSection, NamesObjectsAndWrapsEverythingElse) {
  EXPECT_EQ(snapshot_section("clipboard", json{{"applied_clips", 3}}),
            (json{{"applied_clips", 3}, {"name", "clipboard"}}));
  // The section's name wins over a "name" the object brought along.
  EXPECT_EQ(snapshot_section("x", json{{"name", "old"}}), (json{{"name", "x"}}));
  EXPECT_EQ(snapshot_section("x", json(7)), (json{{"name", "x"}, {"value", 7}}));
  EXPECT_EQ(snapshot_section("x", json::array()), (json{{"name", "x"}, {"value", json::array()}}));
  EXPECT_EQ(busy(), json("busy"));
}

TEST(SnapshotCompactText, MembersInByteOrderWithoutBlanksAtEveryDepth) {
  // Members are added out of order on purpose. By bytes "B" comes before "a", and "a_b" before
  // "ab" because the underscore is below "b". The lone \xff byte comes out as the three bytes of
  // U+FFFD.
  json doc = json::object();
  doc["\xc3\xa9t\xc3\xa9"] = 1;  // "été": bytes above every ASCII name
  doc["b"] = json::array({json{{"z", 1}, {"a", nullptr}}, "t\xff"});
  doc["B"] = true;
  doc["a_b"] = json{{"y", json::object()}, {"x", "\xe2\x87\x92"}};
  doc["ab"] = -3;
  doc["a"] = 0.5;
  EXPECT_EQ(compact_json_text(doc),
            "{\"B\":true,\"a\":0.5,\"a_b\":{\"x\":\"\xe2\x87\x92\",\"y\":{}},\"ab\":-3,"
            "\"b\":[{\"a\":null,\"z\":1},\"t\xef\xbf\xbd\"],\"\xc3\xa9t\xc3\xa9\":1}");
}

TEST(SnapshotNames, NoCoreTextIsTheFixedFortyThreeCharacters) {
  // Compared as text because parsing would lose the member order, and here "name" stands before
  // "initialized".
  EXPECT_EQ(kNoCoreText, R"({"name":"core_session","initialized":false})");
  EXPECT_EQ(kNoCoreText.size(), 43u);
}

// The default of -1 marks the empty form; no provider below returns it, so a test can tell the two
// apart.
struct Read {
  int value = -1;
};

// The argument 5 gives 10 from the first provider and 6 from the second, so the result tells which
// one ran.
TEST(SnapshotProviderSlot, EmptyFormUntilSetThenTheLatestProvider) {
  ProviderSlot<Read, int> slot{"test"};
  EXPECT_FALSE(slot.installed());
  EXPECT_EQ(slot.read(5).value, -1);
  slot.set([](int n) { return Read{n * 2}; });
  EXPECT_EQ(slot.read(5).value, 10);
  slot.set([](int n) { return Read{n + 1}; });
  EXPECT_EQ(slot.read(5).value, 6);
  slot.clear();
  EXPECT_FALSE(slot.installed());
  EXPECT_EQ(slot.read(5).value, -1);
}

TEST(SnapshotProviderSlot, ProviderRunsWithoutTheSlotLockAndAFailureShowsTheEmptyForm) {
  ProviderSlot<Read> slot{"test"};
  // Reading the slot from inside its provider would deadlock if the slot's
  // lock were held across the call.
  slot.set([&slot] { return Read{slot.installed() ? 1 : 0}; });
  EXPECT_EQ(slot.read().value, 1);

  slot.set([]() -> Read { throw std::runtime_error("owner gone"); });
  // The capture starts before the failing read so that it sees the warning. One failed read logs
  // exactly once and still returns the empty form.
  qv::testing::LogCapture cap;
  EXPECT_EQ(slot.read().value, -1);
  EXPECT_EQ(cap.count(kProviderFailedMessage), 1u);
}

}  // namespace
}  // namespace qv::obs::snapshot
