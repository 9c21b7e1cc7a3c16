/*
 * Turns enroll messages into one-line JSON and back, with each message type's kTag and fields()
 * tuple as the single description that both directions walk. Encoding visits the variant and
 * writes the members through LineOut; decoding parses the text, reads "type", tries it against
 * each variant alternative and fills the matching type member by member. A new message type in the
 * variant needs no change here unless a member has a new C++ type, which takes a put and a
 * read_member overload.
 */
#include "core/services/enroll/enroll_lines.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"
#include "core/domain/utf8.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {
namespace detail_enroll_lines {

using nlohmann::json;

// ---------------------------------------------------------------- writing

struct LineOut {
  // Must stay declared before w, which is initialised from it; members are built in declaration
  // order.
  std::string out;
  JsonObjectWriter w{out};
  std::string_view bad_field;  // the first text that is not UTF-8

  // Notes a bad text but carries on, since encode's fold has no early way out; encode looks at
  // bad_field afterwards and drops the output.
  void text(std::string_view name, std::string_view v) {
    if (bad_field.empty() && !is_valid_utf8(v)) bad_field = name;
    (void)w.string_member(name, v);
  }
  void put(std::string_view name, const std::string& v) { text(name, v); }
  // A char pointer would pick this overload, as pointer to bool ranks above a conversion to
  // std::string; encode passes the members with their own types, so texts go to the string
  // overload.
  void put(std::string_view name, bool v) { (void)w.bool_member(name, v); }
  void put(std::string_view name, const std::optional<std::string>& v) {
    if (v) text(name, *v);
  }
  void put(std::string_view name, const std::vector<std::string>& v) {
    (void)w.open_array_member(name);
    for (const auto& s : v) {
      if (bad_field.empty() && !is_valid_utf8(s)) bad_field = name;
      (void)w.string_element(s);
    }
    (void)w.close_array();
  }
};

template <class M>
Result<std::string> encode(const M& m) {
  LineOut o;
  o.out.reserve(128);
  (void)o.w.string_member("type", M::kTag);
  // The comma fold runs left to right, so the order in fields() is the order on the wire, and each
  // member's type picks its put.
  std::apply([&](const auto&... f) { (o.put(f.name, m.*(f.member)), ...); }, M::fields());
  if (!o.bad_field.empty()) {
    return enroll_fail(EnrollErrorKind::Internal, fmt::format("enroll encode: field `{}` is not UTF-8", o.bad_field));
  }
  (void)o.w.close_object();
  // The string is a member of o, not a local variable itself, so without the move it would be
  // copied.
  return std::move(o.out);
}

// ---------------------------------------------------------------- reading

using Read = std::expected<void, EnrollDecodeError>;

Read data_error(std::string text) { return std::unexpected(EnrollDecodeError{EnrollDecodeClass::Data, std::move(text)}); }

Read read_member(const json& v, std::string_view name, std::string_view tag, std::string& out) {
  if (!v.is_string()) return data_error(fmt::format("field `{}` of {}: expected a string", name, tag));
  out = v.get<std::string>();
  return {};
}
Read read_member(const json& v, std::string_view name, std::string_view tag, bool& out) {
  if (!v.is_boolean()) return data_error(fmt::format("field `{}` of {}: expected a boolean", name, tag));
  out = v.get<bool>();
  return {};
}
// Only a missing key means absent, and decode_as does not call this for one. A JSON null does
// arrive here and fails with "expected a string".
Read read_member(const json& v, std::string_view name, std::string_view tag, std::optional<std::string>& out) {
  return read_member(v, name, tag, out.emplace());
}
Read read_member(const json& v, std::string_view name, std::string_view tag, std::vector<std::string>& out) {
  if (!v.is_array()) return data_error(fmt::format("field `{}` of {}: expected an array of strings", name, tag));
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return data_error(fmt::format("field `{}` of {}: expected an array of strings", name, tag));
    out.push_back(item.get<std::string>());
  }
  return {};
}

template <class T>
constexpr bool kMayBeAbsent = false;
template <class T>
constexpr bool kMayBeAbsent<std::optional<T>> = true;

template <class M>
std::expected<EnrollWireMessage, EnrollDecodeError> decode_as(const json& o) {
  M m;
  Read st;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // The fold cannot stop early, so later fields are skipped once st holds an error. The
          // fault reported is the first in fields() order, not in the order of the text.
          if (!st) return;
          auto& member = m.*(field.member);
          auto it = o.find(field.name);
          if (it == o.end()) {
            if constexpr (!kMayBeAbsent<std::remove_cvref_t<decltype(member)>>) {
              st = data_error(fmt::format("missing field `{}` in {}", field.name, M::kTag));
            }
            return;
          }
          st = read_member(*it, field.name, M::kTag, member);
        };
        (one(f), ...);
      },
      M::fields());
  if (!st) return std::unexpected(std::move(st.error()));
  return EnrollWireMessage(std::move(m));
}

// Works from the wording of parse_strict_json's messages, so a change to that wording would move
// faults into Syntax.
EnrollDecodeClass class_of_reader_fault(std::string_view why) {
  if (why.starts_with("duplicate key")) return EnrollDecodeClass::Data;
  if (why.find("unexpected end of input") != std::string_view::npos) return EnrollDecodeClass::Eof;
  return EnrollDecodeClass::Syntax;
}

template <std::size_t... I>
std::expected<EnrollWireMessage, EnrollDecodeError> decode_tagged(std::string_view tag, const json& o,
                                                                  std::index_sequence<I...>) {
  // Still empty after the fold means that no tag matched, which is kept apart from a matched type
  // that failed to decode.
  std::optional<std::expected<EnrollWireMessage, EnrollDecodeError>> out;
  auto try_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using M = std::variant_alternative_t<K, EnrollWireMessage>;
    if (!out && tag == M::kTag) out = decode_as<M>(o);
  };
  (try_one(std::integral_constant<std::size_t, I>{}), ...);
  if (!out) return std::unexpected(EnrollDecodeError{EnrollDecodeClass::Data, fmt::format("unknown enroll message type `{}`", tag)});
  return std::move(*out);
}

}  // namespace detail_enroll_lines

std::string_view enroll_decode_class_name(EnrollDecodeClass c) {
  switch (c) {
    case EnrollDecodeClass::Io:
      return "Io";
    case EnrollDecodeClass::Syntax:
      return "Syntax";
    case EnrollDecodeClass::Data:
      return "Data";
    case EnrollDecodeClass::Eof:
      return "Eof";
  }
  return "Syntax";
}

Result<std::string> encode_enroll_line(const EnrollWireMessage& m) {
  return std::visit([](const auto& v) { return detail_enroll_lines::encode(v); }, m);
}

std::expected<EnrollWireMessage, EnrollDecodeError> decode_enroll_line(std::string_view text) {
  using namespace detail_enroll_lines;
  auto parsed = parse_strict_json(text);
  // Braces evaluate left to right, so the class is taken from the error text before that text is
  // moved away.
  if (!parsed) return std::unexpected(EnrollDecodeError{class_of_reader_fault(parsed.error()), std::move(parsed.error())});
  const json& o = *parsed;
  if (!o.is_object()) return std::unexpected(EnrollDecodeError{EnrollDecodeClass::Data, "expected a JSON object"});
  auto t = o.find("type");
  if (t == o.end()) return std::unexpected(EnrollDecodeError{EnrollDecodeClass::Data, "missing field `type`"});
  // Needed before the get_ref below, which throws when the value is not a string.
  if (!t->is_string()) return std::unexpected(EnrollDecodeError{EnrollDecodeClass::Data, "field `type`: expected a string"});
  return decode_tagged(t->get_ref<const std::string&>(), o,
                       std::make_index_sequence<std::variant_size_v<EnrollWireMessage>>{});
}

// The view points at a static tag, so it stays valid after m is gone.
std::string_view enroll_message_kind(const EnrollWireMessage& m) {
  return std::visit([](const auto& v) -> std::string_view { return std::remove_cvref_t<decltype(v)>::kTag; }, m);
}

// The field name serves only the error message, which leaves out the text that failed.
Result<crypto::ByteArray<16>> read_enroll_hex16(std::string_view field, std::string_view text) {
  auto v = crypto::hex_decode_array<16>(text);
  if (!v) return enroll_fail(EnrollErrorKind::Malformed, fmt::format("bad {} (need 16-byte hex)", field));
  return *v;
}

Result<crypto::ByteArray<32>> read_enroll_hex32(std::string_view field, std::string_view text) {
  auto v = crypto::hex_decode_array<32>(text);
  if (!v) return enroll_fail(EnrollErrorKind::Malformed, fmt::format("bad {} (need 32-byte hex)", field));
  return *v;
}

}  // namespace qv::enroll
