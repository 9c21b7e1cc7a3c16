#include "core/wires/control/control_codec.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "core/domain/crypto/base64.h"
#include "core/wires/control/control_checks.h"
#include "core/wires/control/json_tree_internal.h"
#include "core/wires/control/line_writer_internal.h"
#include "core/wires/control/record_codec_internal.h"

namespace qv::wires {
namespace {

using detail::ReadStatus;

constexpr std::string_view kNewlineRefusal = "control line must not contain a newline (one message per line)";

std::unexpected<QvError> decode_failure(std::string why) {
  return fail(ErrorKind::Protocol, "control decode: " + why);
}

// ---------------------------------------------------------------- per kind

template <class T>
void write_message(LineWriter& w, const T& m) {
  w.raw("{\"type\":");
  w.string(control_kind_tag(T::kKind));
  if constexpr (detail::PayloadMessage<T>) {
    detail::write_fields(w, m.payload, /*first=*/false);
  } else {
    detail::write_fields(w, m, /*first=*/false);
  }
  w.raw('}');
}

template <class T>
auto& fields_of(T& m) {
  if constexpr (detail::PayloadMessage<T>) {
    return m.payload;
  } else {
    return m;
  }
}

// The checks a kind runs after decoding, where it declares them.
template <class T>
Status validate_kind(const T& m) {
  if constexpr (requires { validate_control_message(m); }) {
    return validate_control_message(m);
  } else {
    (void)m;
    return {};
  }
}

// `root` is the message object, or the array whose first element is the tag.
template <class T>
Result<ControlMessage> decode_kind(const JsonNode& root) {
  T m{};
  ReadStatus st;
  if (root.type == JsonNode::Type::Object) {
    st = detail::read_members(root.members, fields_of(m), nullptr, /*skip_type=*/true);
  } else {
    st = detail::read_items(std::span<const JsonNode>(root.items).subspan(1), fields_of(m));
  }
  if (!st) return decode_failure(std::move(st.error()));
  if (auto v = validate_kind(m); !v) return std::unexpected(std::move(v.error()));
  return ControlMessage{std::move(m)};
}

using Decoder = Result<ControlMessage> (*)(const JsonNode&);
using DecoderTable = std::array<Decoder, kControlKindCount>;

template <class... Ts>
constexpr DecoderTable make_decoders(std::type_identity<std::variant<Ts...>>) {
  DecoderTable t{};
  ((t[static_cast<std::size_t>(Ts::kKind)] = &decode_kind<Ts>), ...);
  return t;
}

// Every alternative is a distinct kind, listed in kind order.
template <class... Ts>
constexpr bool alternatives_in_kind_order(std::type_identity<std::variant<Ts...>>) {
  constexpr std::array<ControlKind, sizeof...(Ts)> kinds{Ts::kKind...};
  for (std::size_t i = 1; i < kinds.size(); ++i) {
    if (!(kinds[i - 1] < kinds[i])) return false;
  }
  return true;
}
static_assert(alternatives_in_kind_order(std::type_identity<ControlMessage>{}),
              "ControlMessage alternatives must be distinct kinds listed in kind order");

constexpr DecoderTable kDecoders = make_decoders(std::type_identity<ControlMessage>{});

// Checked on the kinds rather than on the table: comparing function
// addresses is not a constant expression under the sanitizers.
template <class... Ts>
constexpr bool every_kind_has_a_decoder(std::type_identity<std::variant<Ts...>>) {
  std::array<bool, kControlKindCount> seen{};
  ((seen[static_cast<std::size_t>(Ts::kKind)] = true), ...);
  for (const bool s : seen) {
    if (!s) return false;
  }
  return true;
}
static_assert(every_kind_has_a_decoder(std::type_identity<ControlMessage>{}),
              "every ControlKind has its message struct in ControlMessage");

// ---------------------------------------------------------------- sealed

// Every line of a sealed session is a "sealed" carrier around base64url text,
// which needs no escaping: written and read here by hand, byte for byte what
// the general writer gives and the general reader takes, without the tree.
constexpr std::string_view kSealedHead = R"({"type":"sealed","frame":")";
constexpr std::string_view kSealedTail = R"("})";

std::optional<std::string> encode_sealed_line(const Sealed& m) {
  const std::string& frame = m.payload.frame;
  if (!crypto::is_base64url_text(frame)) return std::nullopt;
  std::string line;
  line.reserve(kSealedHead.size() + frame.size() + kSealedTail.size());
  line += kSealedHead;
  line += frame;
  line += kSealedTail;
  return line;
}

// The frame text of a line in the writer's own form; none for any other
// spelling, which the general reader then takes.
std::optional<std::string_view> sealed_line_frame(std::string_view line) {
  // The length first: the head's closing quote may not double as the tail's.
  if (line.size() < kSealedHead.size() + kSealedTail.size()) return std::nullopt;
  if (!line.starts_with(kSealedHead) || !line.ends_with(kSealedTail)) return std::nullopt;
  const std::string_view frame =
      line.substr(kSealedHead.size(), line.size() - kSealedHead.size() - kSealedTail.size());
  if (!crypto::is_base64url_text(frame)) return std::nullopt;
  return frame;
}

// ---------------------------------------------------------------- line

// Decodes one line; when the line is an object whose "type" is a string naming
// no kind, also reports that string through `unknown_type`.
Result<ControlMessage> decode_line(std::string_view line, std::optional<std::string>* unknown_type) {
  if (auto frame = sealed_line_frame(line)) return ControlMessage{Sealed{SealedEnvelope{std::string(*frame)}}};
  // Two scans for one byte each: find_first_of looks up every byte of the
  // line in its set, which on a line of hundreds of KiB costs more than the
  // decode.
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return fail(ErrorKind::Protocol, std::string(kNewlineRefusal));

  auto tree = read_json_tree(line);
  if (!tree) return decode_failure(std::move(tree.error()));
  const JsonNode& root = *tree;

  const JsonNode* tag = nullptr;
  if (root.type == JsonNode::Type::Object) {
    for (const JsonMember& m : root.members) {
      if (m.key != "type") continue;
      if (tag != nullptr) return decode_failure("duplicate field `type`");
      tag = &m.value;
    }
    if (tag == nullptr) return decode_failure("missing field `type`");
  } else if (root.type == JsonNode::Type::Array) {
    if (root.items.empty()) return decode_failure("invalid length 0, expected a kind tag first");
    tag = &root.items.front();
  } else {
    const detail::FieldPath none{};
    return decode_failure(detail::invalid_type(root, "a control message object", &none).error());
  }

  if (tag->type != JsonNode::Type::String) {
    const detail::FieldPath at{nullptr, "type"};
    return decode_failure(detail::invalid_type(*tag, "a kind tag", &at).error());
  }
  const auto kind = control_kind_from_tag(tag->text);
  if (!kind) {
    if (unknown_type != nullptr && root.type == JsonNode::Type::Object) *unknown_type = tag->text;
    return decode_failure("unknown variant `" + tag->text + "`, expected " + std::string(control_tag_list_text()));
  }
  return kDecoders[static_cast<std::size_t>(*kind)](root);
}

}  // namespace

Result<std::string> encode_control_line(const ControlMessage& m) {
  if (const auto* sealed = std::get_if<Sealed>(&m)) {
    if (auto line = encode_sealed_line(*sealed)) return std::move(*line);
  }
  LineWriter w;
  std::visit([&](const auto& msg) { write_message(w, msg); }, m);
  if (w.error()) return fail(ErrorKind::Internal, "control encode: " + *w.error());
  return w.take();
}

Result<ControlMessage> decode_control_line(std::string_view line) { return decode_line(line, nullptr); }

Result<ParsedControlLine> parse_control_line(std::string_view line) {
  std::optional<std::string> unknown_type;
  auto r = decode_line(line, &unknown_type);
  if (r) return ParsedControlLine{std::move(*r)};
  if (unknown_type) return ParsedControlLine{UnknownControlKind{std::move(*unknown_type)}};
  return std::unexpected(std::move(r.error()));
}

bool peek_control_type(std::string_view line) {
  auto tree = read_json_tree(line);
  if (!tree || tree->type != JsonNode::Type::Object) return false;
  const JsonNode* type = nullptr;
  for (const JsonMember& m : tree->members) {
    if (m.key != "type") continue;
    if (type != nullptr) return false;  // two "type" members name no one kind
    type = &m.value;
  }
  return type != nullptr && type->type == JsonNode::Type::String && type->text == "enroll-invite";
}

}  // namespace qv::wires
