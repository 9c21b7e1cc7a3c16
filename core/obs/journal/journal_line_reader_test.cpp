/*
 * Checks the line reader against a table of JSON lines. Each line is read both through the
 * parser's events and through the whole document, and the results are turned into one text, so
 * that a single comparison covers the complete record.
 */
#include "core/obs/journal/journal_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::obs {
namespace {

// An entry as one comparable text (every member, absent ones marked).
std::string described(const std::optional<ErrorJournalRecord>& r) {
  // The order is ts|lvl|action|reason|[ctx]|sup|state|code, with ";" after each `ctx` text and "-"
  // for an absent `sup`, `state` or `code`. For example "5|warn|a|r|[c1;c2;]|3|-|-" has two
  // context texts, a `sup` of 3 and neither state nor code.
  if (!r) return "none";
  std::string out = std::to_string(r->ts) + "|" + r->lvl + "|" + r->action + "|" + r->reason + "|[";
  for (const auto& c : r->ctx) out += c + ";";
  out += "]|" + (r->sup ? std::to_string(*r->sup) : "-") + "|" + (r->state ? r->state->dump() : "-") + "|" +
         r->code.value_or("-");
  return out;
}

// Each line is read as its whole document reads it, whatever its members'
// types, order, repetitions and nesting.
TEST(JournalLineReader, ReadsEveryLineAsItsDocumentDoes) {
  struct Case {
    const char* line;
    const char* entry;
  };
  // The rows go from well-formed lines through wrong types, repeated members and number limits to
  // nesting and broken syntax. Limits come just past the edge, such as 4294967296 for `sup`, one
  // more than 32 bits hold. In repeated members the last value decides even when it is useless:
  // `ts` 1 and then "x" gives "none", not 1.
  const Case cases[] = {
      {R"({"ts":5,"lvl":"warn","action":"a","reason":"r","ctx":["c1","c2"],"sup":3})", "5|warn|a|r|[c1;c2;]|3|-|-"},
      {R"({"ts":5,"lvl":"warn","action":"a","reason":"r","ctx":["c1",7,{"x":"no"},["no"],"c2"]})", "5|warn|a|r|[c1;c2;]|-|-|-"},
      {R"({"reason":"r","action":"a","lvl":"warn","ts":-9})", "-9|warn|a|r|[]|-|-|-"},
      {R"({"ts":9223372036854775807,"lvl":"l","action":"a","reason":"r"})", "9223372036854775807|l|a|r|[]|-|-|-"},
      {R"({"ts":9223372036854775808,"lvl":"l","action":"a","reason":"r"})", "none"},
      {R"({"ts":1.5,"lvl":"l","action":"a","reason":"r"})", "none"},
      {R"({"ts":"1","lvl":"l","action":"a","reason":"r"})", "none"},
      {R"({"ts":1,"lvl":"l","action":"a"})", "none"},
      {R"({"ts":1,"lvl":7,"action":"a","reason":"r"})", "none"},
      {R"({"ts":1,"ts":2,"lvl":"l","action":"a","reason":"r"})", "2|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"ts":"x","lvl":"l","action":"a","reason":"r"})", "none"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","reason":7})", "none"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","lvl":-7})", "none"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","action":1.5})", "none"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","code":"X","code":7,"code":true})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","ctx":["c"],"ctx":"x"})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","ctx":["c"],"ctx":["d"]})", "1|l|a|r|[d;]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","sup":-1})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","sup":4294967296})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","sup":2,"sup":null})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","code":26})", "1|l|a|r|[]|-|-|E-001A"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","code":"X-1"})", "1|l|a|r|[]|-|-|X-1"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","code":-3})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","code":"X","code":[1]})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","state":{"k":[1,"v"]}})", R"(1|l|a|r|[]|-|{"k":[1,"v"]}|-)"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","x":{"ts":"no","ctx":["no"],"state":1}})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r","x":["ts","lvl"]})", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r\u00e9\n"})", "1|l|a|r\xC3\xA9\n|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r"} )", "1|l|a|r|[]|-|-|-"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r"}x)", "none"},
      {R"({"ts":1,"lvl":"l","action":"a","reason":"r")", "none"},
      {"{\"ts\":1,\"lvl\":\"l\",\"action\":\"a\",\"reason\":\"\xC3\x28\"}", "none"},
      {R"([{"ts":1,"lvl":"l","action":"a","reason":"r"}])", "none"},
      {R"("text")", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    // Names the line in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.line);
    const auto read = journal_record_of_line(c.line);
    // Compared with the written text as well, because two readers that agree could still both be
    // wrong. For the row with a top-level "state" this is the check that counts: there the first
    // reader hands over to the second, so the comparison below sets it against itself.
    EXPECT_EQ(described(read), c.entry);
    EXPECT_EQ(described(read), described(journal_record_of_line_document(c.line)));
  }
}

}  // namespace
}  // namespace qv::obs
