/*
 * Reads one journal line into a record, in one pass over the JSON parser's events where possible.
 * The event handler tracks the nesting depth and the top-level member whose value comes next, and
 * collects the values it can use. A top-level "state" key stops that pass, and the line is parsed
 * again as a whole document. Both ways must accept the same lines and give the same record, so a
 * change to one needs its match in the other.
 */
#include "core/obs/journal/journal_line_reader.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::obs {
namespace {

using Json = nlohmann::json;

// The largest `ts` a record can hold, as unsigned for comparison with the parser's unsigned
// numbers.
constexpr std::uint64_t kMaxTs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// "E-" and at least four upper-case hex digits, as the catalogue writes codes.
std::string catalogue_code(std::uint64_t number) {
  // Callers pass at most 32 bits, so the longest text is "E-", eight digits and the NUL: 11 bytes.
  // The number 26 is hex 1A and gives "E-001A".
  char buf[16];
  std::snprintf(buf, sizeof buf, "E-%04X", static_cast<unsigned>(number));
  return buf;
}

// The members of the top object as the reader's events give them; a member
// named twice keeps its last value, as the document would.
class JournalLineEvents {
 public:
  // Whether the line asked for its document: a "state" member is kept whole.
  bool wants_document = false;

  // Moves the collected texts out, so it is good for one call, after the parse has succeeded. A
  // missing required member, or one whose last value had the wrong type, gives no record.
  std::optional<ErrorJournalRecord> record() {
    if (!top_object_ || !ts_ || !lvl_ || !action_ || !reason_) return std::nullopt;
    ErrorJournalRecord r;
    r.ts = *ts_;
    r.lvl = std::move(*lvl_);
    r.action = std::move(*action_);
    r.reason = std::move(*reason_);
    r.ctx = std::move(ctx_);
    r.sup = sup_;
    r.code = std::move(code_);
    return r;
  }

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  // The parser reports only negative integers here and the others through number_unsigned. So a
  // negative `sup` or `code` counts as a value of the wrong type.
  bool number_integer(std::int64_t v) {
    if (depth_ == 1 && member_ == Member::Ts) {
      ts_ = v;
      return done_value();
    }
    return other_value();
  }
  bool number_unsigned(std::uint64_t v) {
    if (depth_ == 1) {
      switch (member_) {
        case Member::Ts:
          // A number too large clears the member instead of wrapping: 9223372036854775808 is one
          // above kMaxTs, so `ts` ends up empty and the line gives no record.
          ts_ = v <= kMaxTs ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt;
          return done_value();
        case Member::Sup:
          sup_ = v <= std::numeric_limits<std::uint32_t>::max() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                                                : std::nullopt;
          return done_value();
        case Member::Code:
          code_ = v <= std::numeric_limits<std::uint32_t>::max() ? std::optional<std::string>(catalogue_code(v))
                                                                 : std::nullopt;
          return done_value();
        default:
          break;
      }
    }
    return other_value();
  }
  bool number_float(double, const std::string&) { return other_value(); }
  // The text is copied, not moved: it is the reader's own buffer, which keeps
  // its room for the next text only while it is not taken.
  bool string(std::string& v) {
    // Depth 2 means directly inside the `ctx` array; texts nested deeper, as in ["c1",["no"]], are
    // left out.
    if (depth_ == 2 && in_ctx_) {
      ctx_.push_back(v);
      return true;
    }
    if (depth_ == 1) {
      switch (member_) {
        case Member::Lvl: lvl_ = v; return done_value();
        case Member::Action: action_ = v; return done_value();
        case Member::Reason: reason_ = v; return done_value();
        case Member::Code: code_ = v; return done_value();
        default: break;
      }
    }
    return other_value();
  }
  bool binary(Json::binary_t&) { return other_value(); }

  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    else other_value();
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1 && member_ == Member::Ctx) {
      // A repeated `ctx` starts over: ["c"] followed by ["d"] leaves only "d".
      ctx_.clear();
      in_ctx_ = true;
      member_ = Member::None;
    } else {
      other_value();
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    // Back at depth 1 the array that closed was the member's own, not one nested in it.
    if (depth_ == 1) in_ctx_ = false;
    return true;
  }
  bool key(std::string& k) {
    // Keys of nested objects are ignored, so {"x":{"state":1}} neither sets a member nor asks for
    // the document.
    if (depth_ != 1) return true;
    member_ = member_named(k);
    if (member_ == Member::State) {
      wants_document = true;
      // Returning false ends the parse; `wants_document` tells this stop from a syntax error.
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { None, Ts, Lvl, Action, Reason, Ctx, Sup, Code, State };

  // A new member needs a name here, a case in the handler of its value type and one in
  // other_value, or a later value of the wrong type would not clear it.
  static Member member_named(std::string_view k) {
    if (k == "ts") return Member::Ts;
    if (k == "lvl") return Member::Lvl;
    if (k == "action") return Member::Action;
    if (k == "reason") return Member::Reason;
    if (k == "ctx") return Member::Ctx;
    if (k == "sup") return Member::Sup;
    if (k == "code") return Member::Code;
    if (k == "state") return Member::State;
    return Member::None;
  }

  // A value of no use to the member it is under: the member's earlier value
  // is gone, as the document's last value would replace it.
  bool other_value() {
    if (depth_ == 1) {
      switch (member_) {
        case Member::Ts: ts_.reset(); break;
        case Member::Lvl: lvl_.reset(); break;
        case Member::Action: action_.reset(); break;
        case Member::Reason: reason_.reset(); break;
        case Member::Ctx: ctx_.clear(); break;
        case Member::Sup: sup_.reset(); break;
        case Member::Code: code_.reset(); break;
        default: break;
      }
    }
    return done_value();
  }
  bool done_value() {
    if (depth_ == 1) member_ = Member::None;
    return true;
  }

  int depth_ = 0;
  bool top_object_ = false;
  bool in_ctx_ = false;
  Member member_ = Member::None;
  std::optional<std::int64_t> ts_;
  std::optional<std::string> lvl_, action_, reason_, code_;
  std::vector<std::string> ctx_;
  std::optional<std::uint32_t> sup_;
};

}  // namespace

std::optional<ErrorJournalRecord> journal_record_of_line(std::string_view line) {
  JournalLineEvents events;
  // The parser also wants the end of the text after the object: trailing blanks are accepted, a
  // trailing "x" makes the line invalid.
  if (Json::sax_parse(line.begin(), line.end(), &events)) return events.record();
  if (events.wants_document) return journal_record_of_line_document(line);
  return std::nullopt;
}

std::optional<ErrorJournalRecord> journal_record_of_line_document(std::string_view line) {
  // Without exceptions a syntax error yields a discarded value, which is not an object and so ends
  // in the check below.
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  // The line's own document: its texts are moved out, not copied.
  auto text = [&](const char* key) -> std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<std::string*>() : nullptr;
  };
  auto ts = j.find("ts");
  std::string* lvl = text("lvl");
  std::string* action = text("action");
  std::string* reason = text("reason");
  // All required members are checked before the first text is moved out. is_number_integer() holds
  // for unsigned numbers too, hence the separate range check that follows.
  if (ts == j.end() || !ts->is_number_integer() || !lvl || !action || !reason) return std::nullopt;
  if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > kMaxTs) return std::nullopt;
  ErrorJournalRecord r;
  r.ts = ts->get<std::int64_t>();
  r.lvl = std::move(*lvl);
  r.action = std::move(*action);
  r.reason = std::move(*reason);
  if (auto ctx = j.find("ctx"); ctx != j.end() && ctx->is_array()) {
    r.ctx.reserve(ctx->size());
    for (auto& c : *ctx) {
      if (c.is_string()) r.ctx.push_back(std::move(*c.get_ptr<std::string*>()));
    }
  }
  if (auto sup = j.find("sup"); sup != j.end() && sup->is_number_unsigned() &&
                                sup->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    r.sup = static_cast<std::uint32_t>(sup->get<std::uint64_t>());
  }
  // Kept whatever its JSON type, an explicit null included.
  if (auto state = j.find("state"); state != j.end()) r.state = std::move(*state);
  if (std::string* code = text("code")) {
    r.code = std::move(*code);
  } else if (auto num = j.find("code"); num != j.end() && num->is_number_unsigned() &&
                                        num->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    // A catalogue number: shown as the catalogue writes codes ("E-001A").
    r.code = catalogue_code(num->get<std::uint64_t>());
  }
  return r;
}

}  // namespace qv::obs
