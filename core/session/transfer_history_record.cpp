/*
 * Turns a list of history records into compact JSON and back, and keeps the list within its cap.
 * Encoding walks the records twice through the same put_ templates, first with a sink that adds up
 * lengths, then with one that appends to a string reserved to that sum. Decoding takes the parsed
 * records one by one through a callback, converts each with read_record and holds back the first
 * record fault until the text and the outer shape have passed. The readers hand back a value or an
 * error text and stop at their first error, so a caller gets the whole list or none of it.
 */
#include "core/session/transfer_history_record.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::session {
namespace {

using nlohmann::json;

// The stored form is counted first, then written into a text of that
// length, numbers straight into it: grown by doubling, with a temporary
// string per number, a long history's tens of megabytes were copied over and
// over at every session's end, when the whole history is written again. Both
// passes go through put_record, so the count cannot drift from the text.
struct CountedText {
  // Counted in bytes, the unit that std::string::reserve takes, so a multi-byte character counts
  // as more than one.
  std::size_t size = 0;
  void raw(std::string_view s) { size += s.size(); }
  // Exact for a text that needs no escaping, the usual case (a text that
  // does only makes the string grow once past its reservation).
  void string(std::string_view s) { size += s.size() + 2; }
};

// Appends to a string it does not own, which has to outlive it. It needs the same two members as
// CountedText, since the put_ templates are instantiated with both.
struct WrittenText {
  std::string& out;
  void raw(std::string_view s) { out += s; }
  // The surrounding quotes are written here too, matching the 2 added in the count; callers pass
  // the bare text.
  void string(std::string_view s) { append_json_string(out, s); }
};

template <class Text, class Integer>
void put_number(Text& t, Integer v) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so the conversion cannot run out of room and its error code is not looked at. to_chars adds no
  // terminator, hence the length taken from the end pointer.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  t.raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// An absent text becomes a bare null and an empty one becomes "", so the two stay distinct after a
// reload.
template <class Text>
void put_opt_string(Text& t, const std::optional<std::string>& v) {
  if (v) t.string(*v);
  else t.raw("null");
}

template <class Text, class Integer>
void put_opt_number(Text& t, const std::optional<Integer>& v) {
  if (v) put_number(t, *v);
  else t.raw("null");
}

std::string_view side_text(StatusSide s) { return s == StatusSide::Local ? "local" : "peer"; }

// Every kind returns from its own case. A new kind needs a case here and a matching spelling in
// read_status; without one, the "status" key would be left with no value and the text could not be
// parsed.
template <class Text>
void put_status(Text& t, const TransferStatus& s) {
  switch (s.kind) {
    case TransferStatus::Kind::Completed: t.raw("\"completed\""); return;
    case TransferStatus::Kind::Failed: t.raw("\"failed\""); return;
    case TransferStatus::Kind::InternetRefused: t.raw("\"internet-refused\""); return;
    case TransferStatus::Kind::Cancelled:
    case TransferStatus::Kind::Declined:
      // Only these two kinds carry a side. For the others `by` is not stored, which loses nothing
      // for equality, as the comparison ignores it there.
      t.raw(s.kind == TransferStatus::Kind::Cancelled ? "{\"cancelled\":{\"by\":\"" : "{\"declined\":{\"by\":\"");
      t.raw(side_text(s.by));
      t.raw("\"}}");
      return;
  }
}

// Each literal after the first brings its own leading comma, so members can be added without
// tracking which came before. The keys have to match kNames in read_record: a required one spelled
// differently would make every written file unreadable.
template <class Text>
void put_record(Text& t, const TransferHistoryRecord& r) {
  t.raw("{\"id\":");
  t.string(r.id);
  t.raw(",\"peer_device_id\":");
  t.string(r.peer_device_id);
  t.raw(",\"peer_account_id\":");
  put_opt_string(t, r.peer_account_id);
  t.raw(",\"peer_display_name\":");
  put_opt_string(t, r.peer_display_name);
  t.raw(r.direction == HistoryDirection::Send ? ",\"direction\":\"send\"" : ",\"direction\":\"recv\"");
  t.raw(",\"files\":[");
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& f = r.files[i];
    if (i) t.raw(",");
    t.raw("{\"name\":");
    t.string(f.name);
    t.raw(",\"size\":");
    put_number(t, f.size);
    t.raw(",\"bytes_done\":");
    put_number(t, f.bytes_done);
    t.raw(",\"saved_path\":");
    put_opt_string(t, f.saved_path);
    t.raw("}");
  }
  t.raw("],\"total_bytes\":");
  put_number(t, r.total_bytes);
  t.raw(",\"status\":");
  put_status(t, r.status);
  t.raw(",\"started_at\":");
  put_number(t, r.started_at);
  t.raw(",\"ended_at\":");
  put_number(t, r.ended_at);
  t.raw(",\"failure_reason\":");
  put_opt_string(t, r.failure_reason);
  t.raw(",\"failure_code\":");
  put_opt_number(t, r.failure_code);
  t.raw(",\"path_class\":");
  put_opt_string(t, r.path_class);
  t.raw(",\"seen_at\":");
  put_opt_number(t, r.seen_at);
  t.raw(",\"message_text\":");
  put_opt_string(t, r.message_text);
  t.raw("}");
}

// An empty list still gives the "records" key with an empty array, 14 bytes in all, because the
// decoder refuses a file without it.
template <class Text>
void put_history(Text& t, const std::vector<TransferHistoryRecord>& records) {
  t.raw("{\"records\":[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) t.raw(",");
    put_record(t, records[i]);
  }
  t.raw("]}");
}

// A null pointer stands for a member that was left out, and it reads the same as a JSON null. A
// value of another type is an error, not an absent text.
JsonRead<std::optional<std::string>> read_opt_string(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json_string(*v, what);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

JsonRead<StatusSide> read_side(const json& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"by"};
  auto m = json_record(v, kNames, "status side");
  if (!m) return std::unexpected(std::move(m.error()));
  auto by = json_string(*(*m)[0], "by");
  if (!by) return std::unexpected(std::move(by.error()));
  if (*by == "local") return StatusSide::Local;
  if (*by == "peer") return StatusSide::Peer;
  return std::unexpected("unknown status side \"" + *by + "\"");
}

JsonRead<TransferStatus> read_status(const json& v) {
  using K = TransferStatus::Kind;
  // The text form holds only the kinds without a side. A bare "cancelled" is therefore refused as
  // unknown: it would not say who cancelled.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "completed") return TransferStatus{K::Completed};
    if (s == "failed") return TransferStatus{K::Failed};
    if (s == "internet-refused") return TransferStatus{K::InternetRefused};
    return std::unexpected("unknown status \"" + s + "\"");
  }
  // Exactly one key makes begin() valid and the choice of kind unambiguous; an object holding both
  // "cancelled" and "declined" falls through to the last error.
  if (v.is_object() && v.size() == 1) {
    const auto it = v.begin();
    K kind;
    if (it.key() == "cancelled") kind = K::Cancelled;
    else if (it.key() == "declined") kind = K::Declined;
    else return std::unexpected("unknown status \"" + it.key() + "\"");
    auto side = read_side(it.value());
    if (!side) return std::unexpected(std::move(side.error()));
    return TransferStatus{kind, *side};
  }
  return std::unexpected(std::string("status must be a text or a one-key object"));
}

JsonRead<TransferHistoryFile> read_file(const json& v) {
  static constexpr std::array<std::string_view, 4> kNames = {"name", "size", "bytes_done", "saved_path"};
  // Only the first three members are required, so ["b",1,0] is a whole file entry. That is why
  // saved_path is passed on as a pointer below while the other three are dereferenced at once.
  auto m = json_record(v, kNames, "history file", 3);
  if (!m) return std::unexpected(std::move(m.error()));
  TransferHistoryFile f;
  auto name = json_string(*(*m)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto size = json_u64(*(*m)[1], "size");
  if (!size) return std::unexpected(std::move(size.error()));
  auto done = json_u64(*(*m)[2], "bytes_done");
  if (!done) return std::unexpected(std::move(done.error()));
  auto saved = read_opt_string((*m)[3], "saved_path");
  if (!saved) return std::unexpected(std::move(saved.error()));
  f.name = std::move(*name);
  f.size = *size;
  f.bytes_done = *done;
  f.saved_path = std::move(*saved);
  return f;
}

// Bits of the record's required members: id, peer_device_id, direction,
// files, total_bytes, status, started_at, ended_at.
constexpr std::uint64_t kRecordRequired = 0b11'1111'0011;

}  // namespace

namespace detail_transfer_history_record {

JsonRead<TransferHistoryRecord> read_record(const json& v) {
  // The position in this list is the index into `f`, the place in the positional form and the bit
  // in kRecordRequired. Inserting a name in the middle would shift all three and change how stored
  // positional records are read.
  static constexpr std::array<std::string_view, 15> kNames = {
      "id",     "peer_device_id", "peer_account_id", "peer_display_name", "direction",
      "files",  "total_bytes",    "status",          "started_at",        "ended_at",
      "failure_reason", "failure_code", "path_class", "seen_at",          "message_text"};
  // Bit i of the mask stands for kNames[i]. Bits 2 and 3 (peer_account_id, peer_display_name) and
  // those from 10 up are clear, so just these entries of `f` can be null and need a check before
  // use.
  auto m = json_record_req(v, kNames, "history record", kRecordRequired);
  if (!m) return std::unexpected(std::move(m.error()));
  const auto& f = *m;
  TransferHistoryRecord r;
// Evaluates `expr` once and, on an error, returns it from read_record itself; otherwise the value
// is moved into `dst`. The do/while makes each use a single statement.
#define QV_HISTORY_TAKE(dst, expr)                              \
  do {                                                          \
    auto got_ = (expr);                                         \
    if (!got_) return std::unexpected(std::move(got_.error())); \
    dst = std::move(*got_);                                     \
  } while (0)
  QV_HISTORY_TAKE(r.id, json_string(*f[0], "id"));
  QV_HISTORY_TAKE(r.peer_device_id, json_string(*f[1], "peer_device_id"));
  QV_HISTORY_TAKE(r.peer_account_id, read_opt_string(f[2], "peer_account_id"));
  QV_HISTORY_TAKE(r.peer_display_name, read_opt_string(f[3], "peer_display_name"));
  std::string direction;
  QV_HISTORY_TAKE(direction, json_string(*f[4], "direction"));
  if (direction == "send") r.direction = HistoryDirection::Send;
  else if (direction == "recv") r.direction = HistoryDirection::Recv;
  else return std::unexpected("unknown direction \"" + direction + "\"");
  // Points into `v`, which the caller keeps alive for the whole call; the array is not copied.
  const json* files = nullptr;
  QV_HISTORY_TAKE(files, json_array(*f[5], "files"));
  // Sized once: grown by doubling, a session's list of thousands of files
  // would keep up to twice its room for as long as the history is held.
  r.files.reserve(files->size());
  for (const auto& file : *files) {
    auto one = read_file(file);
    if (!one) return std::unexpected(std::move(one.error()));
    r.files.push_back(std::move(*one));
  }
  QV_HISTORY_TAKE(r.total_bytes, json_u64(*f[6], "total_bytes"));
  QV_HISTORY_TAKE(r.status, read_status(*f[7]));
  QV_HISTORY_TAKE(r.started_at, json_i64(*f[8], "started_at"));
  QV_HISTORY_TAKE(r.ended_at, json_i64(*f[9], "ended_at"));
  QV_HISTORY_TAKE(r.failure_reason, read_opt_string(f[10], "failure_reason"));
  if (f[11] != nullptr && !f[11]->is_null()) {
    std::uint64_t code = 0;
    QV_HISTORY_TAKE(code, json_u64(*f[11], "failure_code"));
    // Checked before the narrowing cast: 65535 is kept, while 65536 would otherwise turn into 0.
    if (code > 0xffff) return std::unexpected(std::string("failure_code out of range"));
    r.failure_code = static_cast<std::uint16_t>(code);
  }
  QV_HISTORY_TAKE(r.path_class, read_opt_string(f[12], "path_class"));
  if (f[13] != nullptr && !f[13]->is_null()) {
    std::int64_t seen = 0;
    QV_HISTORY_TAKE(seen, json_i64(*f[13], "seen_at"));
    r.seen_at = seen;
  }
  QV_HISTORY_TAKE(r.message_text, read_opt_string(f[14], "message_text"));
#undef QV_HISTORY_TAKE
  return r;
}

}  // namespace detail_transfer_history_record

std::size_t encoded_transfer_history_size(const std::vector<TransferHistoryRecord>& records) {
  CountedText counted;
  put_history(counted, records);
  return counted.size;
}

std::string encode_transfer_history(const std::vector<TransferHistoryRecord>& records) {
  std::string out;
  out.reserve(encoded_transfer_history_size(records));
  WrittenText written{out};
  put_history(written, records);
  return out;
}

std::expected<std::vector<TransferHistoryRecord>, std::string> decode_transfer_history(std::string_view text) {
  std::vector<TransferHistoryRecord> out;
  // `each` fills this and `out` by reference while the parser runs, so both are declared before it
  // and read only after the parse has returned.
  std::optional<std::string> record_fault;
  // After the first unreadable record the rest is only parsed: a fault of the
  // text or of the file's shape, further on, is the one reported.
  const std::function<void(json&&)> each = [&](json&& v) {
    if (record_fault) return;
    auto r = detail_transfer_history_record::read_record(v);
    if (!r) {
      record_fault = std::move(r.error());
      // The list can no longer be returned, so the records read so far are let go before the rest
      // of the text is parsed.
      out.clear();
      return;
    }
    out.push_back(std::move(*r));
  };
  // The slot gives the array both by key and by position 0, matching the two outer forms
  // {"records":[...]} and [[...]].
  auto doc = parse_strict_json_each(text, StrictJsonArraySlot{"records", 0}, each);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames = {"records"};
  auto m = json_record(*doc, kNames, "transfer history");
  if (!m) return std::unexpected(std::move(m.error()));
  // Needed for the type check alone; the records themselves have already arrived through `each`.
  auto list = json_array(*(*m)[0], "records");
  if (!list) return std::unexpected(std::move(list.error()));
  // Looked at last, so that the faults come in the order text, outer shape, record, as a reading
  // through one whole tree would report them.
  if (record_fault) return std::unexpected(std::move(*record_fault));
  return out;
}

// Ids are expected to be unique: the scan stops at the first match. The replacement returns before
// the cap is considered, so the length stays the same.
void upsert_transfer_history(std::vector<TransferHistoryRecord>& records, TransferHistoryRecord record) {
  for (auto& r : records) {
    if (r.id == record.id) {
      r = std::move(record);
      return;
    }
  }
  // Taken before the append: with 499 records the new one just fits, with 500 the list grows to
  // 501 and one is erased. A list already longer than the cap keeps its length and is not cut down
  // to it.
  const bool at_cap = records.size() >= kTransferHistoryCap;
  records.push_back(std::move(record));
  if (!at_cap) return;
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    // The strict comparison leaves the lower index in place on a tie. The scan covers the record
    // just appended, and the erase keeps the order of the rest.
    if (records[i].ended_at < records[oldest].ended_at) oldest = i;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(oldest));
}

}  // namespace qv::session
