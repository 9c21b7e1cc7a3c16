#include "core/wires/quick_code/quick_code_message.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"
#include "core/domain/utf8.h"

namespace qv::wires::quick_code {
namespace detail_quick_code_message {

using nlohmann::json;
using Read = std::expected<QuickCodeMessage, std::string>;

struct Tagged {
  std::string_view type, field_key, field;
};

Tagged tagged(const QuickCodeMessage& m) {
  if (const auto* r = std::get_if<QuickCodeRequest>(&m)) return {kQuickCodeRequestType, "code", r->code};
  const auto& o = std::get<QuickCodeOffer>(m);
  return {kQuickCodeOfferType, "payload", o.payload};
}

Read read(const json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  const auto t = doc.find("type");
  if (t == doc.end()) return std::unexpected(std::string("missing field `type`"));
  if (!t->is_string()) return std::unexpected(std::string("field `type` is not a string"));
  const auto& type = t->get_ref<const std::string&>();
  std::string_view field_key;
  if (type == kQuickCodeRequestType) {
    field_key = "code";
  } else if (type == kQuickCodeOfferType) {
    field_key = "payload";
  } else {
    return std::unexpected(fmt::format("unknown type `{}`", type.substr(0, 32)));
  }
  for (const auto& [key, value] : doc.items()) {
    if (key != "type" && key != "v" && key != field_key)
      return std::unexpected(fmt::format("unknown field `{}` in {}", key.substr(0, 32), type));
  }
  std::uint32_t v = 1;
  if (const auto it = doc.find("v"); it != doc.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("field `v` in {} is not an unsigned 32-bit number", type));
    v = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  const auto f = doc.find(field_key);
  if (f == doc.end()) return std::unexpected(fmt::format("missing field `{}` in {}", field_key, type));
  if (!f->is_string()) return std::unexpected(fmt::format("field `{}` in {} is not a string", field_key, type));
  if (field_key == "code") return QuickCodeRequest{v, f->get<std::string>()};
  return QuickCodeOffer{v, f->get<std::string>()};
}

}  // namespace detail_quick_code_message

Result<std::string> encode_quick_code_message(const QuickCodeMessage& m) {
  const auto t = detail_quick_code_message::tagged(m);
  std::string out;
  JsonObjectWriter w(out);
  Status s = w.string_member("type", t.type);
  if (s) s = w.u64_member("v", 1);
  if (s) s = w.string_member(t.field_key, t.field);
  if (s) s = w.close_object();
  if (!s) return fail(ErrorKind::Internal, "quick-code encode: " + s.error().text);
  return out;
}

Result<QuickCodeMessage> decode_quick_code_message(std::string_view line) {
  // The reader's message may quote the line's own bytes: the text is made
  // valid UTF-8, since it can reach a screen.
  auto parsed = parse_strict_json(line);
  if (!parsed) return fail(ErrorKind::Protocol, "quick-code decode: " + to_valid_utf8(parsed.error()));
  auto msg = detail_quick_code_message::read(*parsed);
  if (!msg) return fail(ErrorKind::Protocol, "quick-code decode: " + to_valid_utf8(msg.error()));
  return std::move(*msg);
}

bool is_quick_code_type(std::string_view type) {
  return type == kQuickCodeRequestType || type == kQuickCodeOfferType;
}

}  // namespace qv::wires::quick_code
