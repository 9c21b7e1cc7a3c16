/*
 * Exercises the roster's file format by encoding and decoding directly and by opening a store on
 * handmade files. ValidRoster supplies good JSON, replaced() alters one spot in it, and each table
 * row is written into its own temporary folder before RosterStore::open reads it. Refused rows are
 * judged by the error text and by the file's bytes afterwards, accepted rows by the store's
 * snapshot.
 */
#include "core/identity/roster/roster_format.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "core/domain/crypto/hex.h"
#include "core/identity/roster/roster_test_fixtures_internal.h"

namespace qv::identity {
namespace detail_roster_format_test {

using namespace qv::identity::testing;
using crypto::Bytes;

// The explicit length keeps the final zero byte, at which a plain C string would end.
const std::string kHeader("QVRS\x01\x00", 6);

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The JSON text of a roster holding this device and device 1.
struct ValidRoster {
  RosterEntry own = entry_of(0, "Laptop", 1, static_cast<std::int64_t>(kNow));
  RosterEntry other = entry_of(1, "Phone", 3, 1234);
  // The values differ from each other, so swapped members would show, and the tampering rows can
  // search for 9 and 555.
  RosterVersion version{4, 9, 555, device_id(0)};
  // Made by the encoder itself, so the rows that alter this text follow its exact spelling.
  std::string json() const {
    RosterEntries m{{own.device_id, own}, {other.device_id, other}};
    const Bytes b = encode_roster_file(version, m);
    return std::string(b.begin() + kRosterHeaderSize, b.end());
  }
  std::string pub_hex() const { return crypto::hex_lower(other.device_pub); }
  std::string cbor_hex() const { return crypto::hex_lower(other.cert_cbor); }
  std::string sig_hex() const { return crypto::hex_lower(other.cert_sig); }
};

// Changes the first occurrence only. A text that is not found fails the test, so a row cannot pass
// unnoticed on an unaltered file.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(RosterFile, RoundTripsThroughItsOwnFormat) {
  ValidRoster v;
  RosterEntries m{{v.own.device_id, v.own}, {v.other.device_id, v.other}};
  const Bytes b = encode_roster_file(v.version, m);
  ASSERT_EQ(std::string(b.begin(), b.begin() + 6), kHeader);
  auto d = decode_roster_file(b);
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(d->version, v.version);
  ASSERT_EQ(d->entries.size(), 2u);
  // Entries are matched by id, not position, because the file follows the order of an unordered
  // map.
  for (const auto& e : d->entries) EXPECT_EQ(e, m.at(e.device_id));
  // Compact: no blank outside the strings.
  EXPECT_EQ(v.json().find(": "), std::string::npos);
  // Pins the order of the version's members, which reading the file back would not reveal.
  EXPECT_TRUE(v.json().starts_with(R"({"version":{"value":4,"rev":9,"ts":555,"writer":")")) << v.json();
}

// Every refusal fails the open with its text and leaves the file as it was.
TEST(RosterFile, TamperedFilesFailTheOpenAndStayUntouched) {
  ValidRoster v;
  const std::string j = v.json();
  // The doubled braces are fmt's escape for single ones. The result is a valid versioned field for
  // the handwritten files.
  const std::string vf = fmt::format(R"({{"value":1,"rev":1,"ts":2,"writer":"{}"}})", device_id(0));
  struct Case {
    const char* what;
    std::string file;
    std::string text;
    // Set where the message goes on in the JSON library's own wording, so that only its start is
    // compared.
    bool prefix = false;
  };
  // The altered rows rely on the first match: the version precedes the entries, so "rev":9 and
  // "ts":555 are found there, and device_pub precedes cert_cbor within an entry.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. Putting "zz" over
  // two digits keeps the key at 64 characters, so the digits are at fault and not the length.
  const Case cases[] = {
      {"empty file", "", "roster file malformed (magic)"},
      {"five bytes", "QVRS\x01", "roster file malformed (magic)"},
      {"other magic", "QVRX" + kHeader.substr(4) + j, "roster file malformed (magic)"},
      {"format version 2", std::string("QVRS\x02\x00", 6) + j, "roster file malformed (magic)"},
      {"format version big-endian 1", std::string("QVRS\x00\x01", 6) + j, "roster file malformed (magic)"},
      {"header then text", kHeader + "roster", "roster file malformed (json): [json.exception.parse_error.101]", true},
      {"header then nothing", kHeader, "roster file malformed (json): [json.exception.parse_error.101]", true},
      {"text after the value", kHeader + j + "x", "roster file malformed (json): [json.exception.parse_error.101]",
       true},
      {"second value", kHeader + j + "{}", "roster file malformed (json): [json.exception.parse_error.101]", true},
      {"duplicate member", kHeader + R"({"version":)" + vf + R"(,"version":)" + vf + R"(,"entries":[]})",
       "roster file malformed (json): duplicate key version"},
      {"duplicate member in an entry", kHeader + replaced(j, R"("cert_sig":)", R"("device_id":"x","cert_sig":)"),
       "roster file malformed (json): duplicate key device_id"},
      {"entries missing", kHeader + R"({"version":)" + vf + "}",
       "roster file malformed (json): missing field \"entries\" in roster"},
      {"entry without cert_sig", kHeader + replaced(j, R"(,"cert_sig":")" + v.sig_hex() + "\"", ""),
       "roster file malformed (json): missing field \"cert_sig\" in entry"},
      {"version without writer", kHeader + R"({"version":{"value":1,"rev":1,"ts":2},"entries":[]})",
       "roster file malformed (json): missing field \"writer\" in version"},
      {"negative revision", kHeader + replaced(j, R"("rev":9,)", R"("rev":-9,)"),
       "roster file malformed (json): rev must be an unsigned integer"},
      {"fractional time", kHeader + replaced(j, R"("ts":555,)", R"("ts":555.5,)"),
       "roster file malformed (json): ts must be an integer"},
      {"time beyond i64", kHeader + replaced(j, R"("ts":555,)", R"("ts":9223372036854775808,)"),
       "roster file malformed (json): ts out of range for a signed integer"},
      {"name as number", kHeader + replaced(j, R"("value":"Phone")", R"("value":7)"),
       "roster file malformed (json): value must be a string"},
      {"entries as object", kHeader + R"({"version":)" + vf + R"(,"entries":{}})",
       "roster file malformed (json): entries must be an array"},
      {"short array record", kHeader + R"({"version":[1,1,2],"entries":[]})",
       "roster file malformed (json): version as array needs 4 values, got 3"},
      {"device_pub of 62 digits", kHeader + replaced(j, v.pub_hex(), v.pub_hex().substr(0, 62)),
       "roster entry bad device_pub"},
      {"device_pub of 66 digits", kHeader + replaced(j, v.pub_hex(), v.pub_hex() + "00"), "roster entry bad device_pub"},
      {"device_pub not hex", kHeader + replaced(j, v.pub_hex(), "zz" + v.pub_hex().substr(2)),
       "roster entry bad device_pub"},
      {"cert_cbor of odd length", kHeader + replaced(j, v.cbor_hex(), v.cbor_hex().substr(1)),
       "roster entry bad cert_cbor"},
      {"cert_sig of 126 digits", kHeader + replaced(j, v.sig_hex(), v.sig_hex().substr(0, 126)),
       "roster entry bad cert_sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    qv::testing::ManualClock clock{kNow};
    write_file(dir / kRosterFileName, bytes_of(c.file));
    auto id = self_identity();
    auto r = RosterStore::open(dir.path(), id, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    if (c.prefix) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
    // A refused file must keep its bytes; an open that repaired or replaced it would fail here.
    EXPECT_EQ(read_file(dir / kRosterFileName), bytes_of(c.file));
  }
}

// Other spellings of a valid roster that readers must take.
TEST(RosterFile, AcceptsArraysEitherCaseUnknownMembersAndTrailingBlanks) {
  ValidRoster v;
  const std::string j = v.json();
  const auto& o = v.other;
  // Built from a roster with one entry, so the first "[" and the last "]" enclose just that entry.
  // In "a[bc]" they stand at 1 and 4, and substr(2, 4 - 1 - 1) gives "bc".
  const std::string own_json = [&] {
    RosterEntries m{{v.own.device_id, v.own}};
    const Bytes b = encode_roster_file(v.version, m);
    const std::string s(b.begin() + kRosterHeaderSize, b.end());
    // The own entry object, cut out of its roster.
    return s.substr(s.find("[") + 1, s.rfind("]") - s.find("[") - 1);
  }();
  // Without names the position alone tells the members apart, so the arguments must keep the
  // documented order. The first row pairs this array with the own entry as an object, which mixes
  // both forms in one file.
  const std::string other_as_array =
      fmt::format(R"(["{}",["{}",{},{},"{}"],[{},{},{},"{}"],"{}","{}","{}"])", o.device_id, o.name.value,
                  o.name.rev, o.name.ts, o.name.writer, o.last_active.value, o.last_active.rev, o.last_active.ts,
                  o.last_active.writer, v.pub_hex(), v.cbor_hex(), v.sig_hex());
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* what;
    std::string json;
  };
  // The upper-case row raises the other device's three hex fields and its device_id but leaves the
  // writer texts alone. The unknown members are placed at the top level and inside an entry, since
  // both records must skip them.
  const Case cases[] = {
      {"records as arrays", fmt::format(R"([[4,9,555,"{}"],[{},{}]])", device_id(0), own_json, other_as_array)},
      {"upper-case hex and ids",
       replaced(replaced(replaced(replaced(j, v.pub_hex(), upper(v.pub_hex())), v.cbor_hex(), upper(v.cbor_hex())),
                         v.sig_hex(), upper(v.sig_hex())),
                "\"device_id\":\"" + o.device_id, "\"device_id\":\"" + upper(o.device_id))},
      {"unknown members", replaced(replaced(j, R"({"version")", R"({"later":[1,{"a":2}],"version")"),
                                   R"("cert_cbor")", R"("note":null,"cert_cbor")")},
      {"blanks around the value", " \n" + j + " \t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    qv::testing::ManualClock clock{kNow};
    write_file(dir / kRosterFileName, bytes_of(kHeader + c.json));
    auto id = self_identity();
    auto r = RosterStore::open(dir.path(), id, clock);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const RosterContents got = (*r)->snapshot();
    // This device's own entry is already in the file, and the version is expected to come through
    // the open unchanged.
    EXPECT_EQ(got.version, v.version);
    ASSERT_TRUE(got.entries.contains(o.device_id));
    // The comparison is with the lower-case original, so the upper-case row also proves that the
    // id was folded.
    EXPECT_EQ(got.entries.at(o.device_id), o);
  }
}

}  // namespace detail_roster_format_test
}  // namespace qv::identity
