/*
 * Converts one Frame to compact JSON text and back, keeping no state between calls. The encoder
 * appends members to one string in a fixed order, with a `first` flag steering the commas, and
 * turns a text that is not UTF-8 into a Protocol error. The decoder parses the whole message, then
 * passes each member to read_member, which picks a typed reader by key; a Shape coming back ends
 * the decode. Missing `v` or `t`, the version and the account length are checked after the last
 * member, so a wrongly typed member is reported before a wrong version.
 */
#include "core/wires/server_signal/signal_frame.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_string.h"
#include "core/domain/strict_json.h"

namespace qv::wires {
namespace signal_frame_codec {

using nlohmann::json;

// Appends `key`:"value" when `value` is not empty; false when it is not UTF-8.
bool put_text(std::string& out, bool& first, std::string_view key, std::string_view value, bool always = false) {
  // Skipping counts as success and leaves `first` as it was. `always` is passed for `t` and for
  // the `device_id` of a device, which the reader insists on even when they are empty.
  if (value.empty() && !always) return true;
  append_json_key(out, key, first);
  first = false;
  out.push_back('"');
  // npos means the whole value went in. On failure `out` keeps a key and an unclosed quote, so a
  // caller that gets false has to discard the string.
  if (append_json_escaped(out, value, {.bad_utf8 = BadUtf8::Stop}) != std::string_view::npos) return false;
  out.push_back('"');
  return true;
}

// Writes zero as well; leaving out a `count` of 0 is up to the encoder. `v` goes out whatever its
// value, so a Frame with v 2 encodes although the decoder would refuse it.
void put_int(std::string& out, bool& first, std::string_view key, std::int64_t value) {
  append_json_key(out, key, first);
  first = false;
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Needs no `first` flag because it runs after `v` and `t`, so its key follows a comma. An empty
// list becomes [], which matters for `online_devices`, where empty and absent differ.
bool put_text_list(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  append_json_key(out, key);
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    if (append_json_escaped(out, list[i], {.bad_utf8 = BadUtf8::Stop}) != std::string_view::npos) return false;
    out.push_back('"');
  }
  out.push_back(']');
  return true;
}

// What a member reader says when the value has the wrong type.
struct Shape {
  // Without the "signal frame decode: " prefix, which decode_failure adds.
  std::string problem;
};

// As in the other readers, nullopt means success. JSON null is not a string and is refused; `out`
// is then left alone.
std::optional<Shape> read_text(const json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return Shape{fmt::format("{} must be a string", key)};
  out = value.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<Shape> read_int(const json& value, std::string_view key, std::int64_t& out) {
  // nlohmann::json parses a literal without a minus sign as unsigned, and is_number_integer() is
  // true for both kinds, so this branch takes the negative numbers. Fractions match neither
  // branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  // The range is tested before the cast: 9223372036854775807 passes, while 9223372036854775808 is
  // refused instead of wrapping to a negative number.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
  }
  return Shape{fmt::format("{} must be a signed 64-bit integer", key)};
}

std::optional<Shape> read_text_list(const json& value, std::string_view key, std::vector<std::string>& out) {
  if (!value.is_array()) return Shape{fmt::format("{} must be an array of strings", key)};
  out.clear();
  out.reserve(value.size());
  for (const auto& e : value) {
    // Elements before the bad one are already in `out`; the decoder drops the whole Frame in that
    // case.
    if (!e.is_string()) return Shape{fmt::format("{} must be an array of strings", key)};
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}

std::optional<Shape> read_device_states(const json& value, std::vector<DeviceState>& out) {
  if (!value.is_array()) return Shape{"devices must be an array of objects"};
  out.clear();
  for (const auto& e : value) {
    if (!e.is_object()) return Shape{"devices must be an array of objects"};
    const auto id = e.find("device_id");
    const auto online = e.find("online");
    // Presence of both fields is tested before either type, so {"device_id":5} is reported as
    // missing `online`. Other keys in the object are ignored.
    if (id == e.end()) return Shape{"missing field device_id in devices"};
    if (online == e.end()) return Shape{"missing field online in devices"};
    if (!id->is_string()) return Shape{"devices.device_id must be a string"};
    if (!online->is_boolean()) return Shape{"devices.online must be a boolean"};
    out.push_back(DeviceState{id->get<std::string>(), online->get<bool>()});
  }
  return std::nullopt;
}

QvError decode_failure(std::string_view problem) {
  return QvError{ErrorKind::Protocol, fmt::format("signal frame decode: {}", problem)};
}

std::optional<Shape> read_member(const std::string& key, const json& value, Frame& f, bool& saw_v, bool& saw_t) {
  struct TextMember {
    std::string_view key;
    std::string Frame::* field;
  };
  // Maps a JSON key to the Frame member it fills. A new text member needs a row here, a larger
  // array size and a put_text call in encode_signal_frame.
  static constexpr std::array<TextMember, 15> kTexts{{
      {"device_id", &Frame::device_id}, {"to", &Frame::to},
      {"from", &Frame::from},           {"payload", &Frame::payload},
      {"nonce", &Frame::nonce},         {"sig", &Frame::sig},
      {"code", &Frame::code},           {"msg", &Frame::msg},
      {"corr", &Frame::corr},           {"item_id", &Frame::item_id},
      {"account", &Frame::account},     {"from_account", &Frame::from_account},
      {"offer_id", &Frame::offer_id},   {"status", &Frame::status},
      {"t", &Frame::t},
  }};
  for (const auto& m : kTexts) {
    if (key != m.key) continue;
    if (m.field == &Frame::t) saw_t = true;
    return read_text(value, m.key, f.*m.field);
  }
  if (key == "v") {
    // Presence needs its own flag because `f.v` already starts at the supported version, so its
    // value cannot show that the key was missing.
    saw_v = true;
    return read_int(value, key, f.v);
  }
  if (key == "count") return read_int(value, key, f.count);
  if (key == "online") {
    if (!value.is_boolean()) return Shape{"online must be a boolean"};
    f.online = value.get<bool>();
    return std::nullopt;
  }
  if (key == "accounts") return read_text_list(value, key, f.accounts);
  if (key == "online_devices") {
    // Null reads as absent for the two optional lists; for `accounts` it is a type error.
    if (value.is_null()) return std::nullopt;
    // Creating the list before reading it makes [] arrive as present but empty.
    f.online_devices.emplace();
    return read_text_list(value, key, *f.online_devices);
  }
  if (key == "devices") {
    if (value.is_null()) return std::nullopt;
    f.devices.emplace();
    return read_device_states(value, *f.devices);
  }
  return std::nullopt;  // not one of ours: skipped
}

}  // namespace signal_frame_codec

Result<std::string> encode_signal_frame(const Frame& f) {
  using namespace signal_frame_codec;
  std::string out;
  out.reserve(64 + f.payload.size());
  out.push_back('{');
  bool first = true;
  // Written without a condition and first, so `first` is false from here on. The lists and the
  // literal ,"online":true below rely on that for their leading comma.
  put_int(out, first, "v", f.v);
  bool ok = put_text(out, first, "t", f.t, true) && put_text(out, first, "device_id", f.device_id) &&
            put_text(out, first, "to", f.to) && put_text(out, first, "from", f.from) &&
            put_text(out, first, "payload", f.payload) && put_text(out, first, "nonce", f.nonce) &&
            put_text(out, first, "sig", f.sig) && put_text(out, first, "code", f.code) &&
            put_text(out, first, "msg", f.msg) && put_text(out, first, "corr", f.corr);
  if (ok && f.count != 0) put_int(out, first, "count", f.count);
  ok = ok && put_text(out, first, "item_id", f.item_id);
  if (ok && !f.accounts.empty()) ok = put_text_list(out, "accounts", f.accounts);
  ok = ok && put_text(out, first, "account", f.account);
  if (ok && f.online) out.append(",\"online\":true");
  ok = ok && put_text(out, first, "from_account", f.from_account);
  if (ok && f.online_devices) ok = put_text_list(out, "online_devices", *f.online_devices);
  if (ok && f.devices) {
    append_json_key(out, "devices");
    out.push_back('[');
    for (std::size_t i = 0; ok && i < f.devices->size(); ++i) {
      const auto& d = (*f.devices)[i];
      if (i) out.push_back(',');
      // Each device object starts its own comma count, separate from the outer `first`.
      bool inner_first = true;
      out.push_back('{');
      ok = put_text(out, inner_first, "device_id", d.device_id, true);
      // Unlike the top-level flag, false is written here, since the reader requires `online` in
      // each device. This also runs after a failed put_text, but the text is then dropped at the
      // `ok` check.
      out.append(d.online ? ",\"online\":true}" : ",\"online\":false}");
    }
    out.push_back(']');
  }
  ok = ok && put_text(out, first, "offer_id", f.offer_id) && put_text(out, first, "status", f.status);
  if (!ok) return fail(ErrorKind::Protocol, "signal frame encode: a text member is not valid UTF-8");
  out.push_back('}');
  return out;
}

Result<Frame> decode_signal_frame(std::string_view bytes) {
  using namespace signal_frame_codec;
  auto parsed = parse_strict_json(bytes);
  if (!parsed) return std::unexpected(decode_failure(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(decode_failure("a frame must be a JSON object"));
  Frame f;
  bool saw_v = false;
  bool saw_t = false;
  for (const auto& [key, value] : parsed->items()) {
    if (auto bad = read_member(key, value, f, saw_v, saw_t)) return std::unexpected(decode_failure(bad->problem));
  }
  if (!saw_v) return std::unexpected(decode_failure("missing field v"));
  if (!saw_t) return std::unexpected(decode_failure("missing field t"));
  if (f.v != kSignalFrameVersion) return fail(ErrorKind::Protocol, fmt::format("signal frame unsupported version v={}", f.v));
  // size() counts bytes, not characters. The encoder does not apply this limit.
  if (f.account.size() > kSignalAccountMaxBytes) {
    return fail(ErrorKind::Protocol,
                fmt::format("signal frame account too long: {} > {}", f.account.size(), kSignalAccountMaxBytes));
  }
  return f;
}

}  // namespace qv::wires
