// The history is decoded record by record; these cases hold it to what a
// decode through one tree of the whole file gives, record for record and
// fault for fault.
#include <gtest/gtest.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"
#include "core/session/transfer_history_record.h"

namespace qv::session::detail_transfer_history_decode_test {

using Decoded = std::expected<std::vector<TransferHistoryRecord>, std::string>;

// The reading through the whole tree, as the file was once read.
Decoded decode_through_whole_tree(std::string_view text) {
  // A text fault ends the read here, before any record is looked at, so it outranks an unreadable
  // record standing earlier in the text. The decoder under test has to report in the same order.
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  static constexpr std::array<std::string_view, 1> kNames = {"records"};
  auto m = json_record(*doc, kNames, "transfer history");
  if (!m) return std::unexpected(m.error());
  // Dereferencing the first member needs no null check: a file without "records" has already been
  // refused by json_record, as the "records missing" case expects.
  auto list = json_array(*(*m)[0], "records");
  if (!list) return std::unexpected(list.error());
  std::vector<TransferHistoryRecord> out;
  for (const auto& v : **list) {
    auto r = detail_transfer_history_record::read_record(v);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Builds one record whose ended_at is `i`. `extra` is spliced in right after that number, so it
// has to start with a comma; passing ,"ended_at":9 gives the key twice. The first file is in keyed
// form and the second in positional form with its saved_path left out, so both are read in nearly
// every case.
std::string record_text(int i, std::string_view extra = "", std::string_view direction = "recv") {
  const std::string n = std::to_string(i);
  return R"({"id":"t)" + n + R"(","peer_device_id":"dev","direction":")" + std::string(direction) + R"(","files":[{"name":"a)" + n +
         R"(.txt","size":3,"bytes_done":3,"saved_path":"/home/u/a.txt"},["b",1,0]],"total_bytes":4,)"
         R"("status":{"cancelled":{"by":"peer"}},"started_at":1,"ended_at":)" + n + std::string(extra) + "}";
}

// `before` has to end with a comma and `after` has to start with one, since they are placed next
// to the "records" member as they are.
std::string history(const std::vector<std::string>& records, std::string_view before = "",
                    std::string_view after = "") {
  std::string out = "{" + std::string(before) + R"("records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]" + std::string(after) + "}";
}

// Gives `depth` arrays inside one another: nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TransferHistoryDecode, RecordByRecordReadsAsTheWholeTreeDoes) {
  // Well-formed JSON that only read_record refuses, which lets the cases set a record fault
  // against a later fault of the text or of the file's shape.
  const std::string unreadable = record_text(3, "", "sideways");
  struct Case {
    std::string name;
    std::string text;
    std::size_t records;      // when readable
    std::string error_part;  // empty when readable
  };
  // The nesting cases count from the root: file object, records array and record object are three
  // levels, so 125 more reach the limit of 128 and 126 more make 129. Where an unreadable record
  // is followed by a syntax fault, a duplicate key or a wrong shape, the expected error is the
  // later one.
  const std::vector<Case> cases = {
      {"several records", history({record_text(1), record_text(2), record_text(3)}), 3, ""},
      {"positional forms", R"([[["a","","x",null,"send",[["f",1,1,null]],1,"failed",1,2,"why",7]]])", 1, ""},
      {"empty array", history({}), 0, ""},
      {"unknown keys around", history({record_text(1)}, R"("v":{"x":[1,2]},)", R"(,"later":[{"y":null}])"), 1, ""},
      {"duplicate key in the 2nd", history({record_text(1), record_text(2, R"(,"ended_at":9)")}), 0,
       "duplicate key ended_at"},
      {"unreadable 3rd", history({record_text(1), record_text(2), unreadable, record_text(4)}), 0,
       "unknown direction \"sideways\""},
      {"nesting too deep in a record", history({record_text(1), record_text(2, R"(,"x":)" + nested(126))}), 0,
       "nesting deeper than 128 levels"},
      {"nesting at the limit in a record", history({record_text(1, R"(,"x":)" + nested(125))}), 1, ""},
      {"trailing garbage", history({record_text(1)}) + " {}", 0, "parse error"},
      {"unreadable record, then a syntax fault", history({unreadable, record_text(1)}) + ",", 0, "parse error"},
      {"unreadable record, then a duplicate key", history({unreadable}, "", R"(,"records":1)"), 0,
       "duplicate key records"},
      {"records not an array", R"({"records":{"a":[1]}})", 0, "records must be an array"},
      {"records missing", R"({"other":[1]})", 0, "missing field \"records\" in transfer history"},
      {"unreadable record in a file of the wrong shape", "[[" + unreadable + "],[]]", 0,
       "transfer history as array needs 1 values, got 2"},
      {"a record that is not one", history({record_text(1), "7"}), 0, "history record must be an object or array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded got = decode_transfer_history(c.text);
    const Decoded whole = decode_through_whole_tree(c.text);
    // The reference reading is held to the table first, so a wrong expectation shows up here and
    // not as a difference between the two decoders.
    ASSERT_EQ(whole.has_value(), c.error_part.empty()) << (whole ? "" : whole.error());
    ASSERT_EQ(got.has_value(), whole.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(got->size(), c.records);
      EXPECT_EQ(*got, *whole);
      // Encoding writes the keyed form without unknown keys, so this also shows that a positional
      // record means the same once rewritten.
      EXPECT_EQ(decode_transfer_history(encode_transfer_history(*got)), got);
    } else {
      // The whole message has to match, not just the part in the table, which pins which of two
      // faults is reported.
      EXPECT_EQ(got.error(), whole.error());
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
}

}  // namespace qv::session::detail_transfer_history_decode_test
