// The generic writer and reader of records described by fields() (see
// control_fields.h). The codec runs every control message through these; a new
// field value type needs one write_value and one read_value overload here.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_values.h"
#include "core/wires/control/json_tree_internal.h"
#include "core/wires/control/line_writer_internal.h"
#include "core/wires/control/peer_tier.h"

namespace qv::wires::detail {

template <class T>
concept OwnFields = requires { T::fields(); };
template <class T>
concept OutsideFields = requires { RecordFields<T>::fields(); };
template <class T>
concept WireRecord = OwnFields<T> || OutsideFields<T>;

template <class T>
concept PayloadMessage = requires(T t) {
  typename T::Payload;
  { t.payload } -> std::same_as<typename T::Payload&>;
};

template <class T>
constexpr bool refuses_unknown_members() {
  if constexpr (requires { T::kRefusesUnknownMembers; }) {
    return T::kRefusesUnknownMembers;
  } else if constexpr (requires { RecordFields<T>::kRefusesUnknownMembers; }) {
    return RecordFields<T>::kRefusesUnknownMembers;
  } else {
    return false;
  }
}

template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }(
      std::make_index_sequence<N>{});
}

// The field descriptions of a record, as one constant.
template <class R>
constexpr auto fields_description() {
  if constexpr (OwnFields<R>) {
    return R::fields();
  } else {
    return RecordFields<R>::fields();
  }
}
template <class R>
inline constexpr auto kFieldsOf = fields_description<R>();

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_const_t<decltype(kFieldsOf<R>)>>;
}

// ---------------------------------------------------------------- writing

inline void write_value(LineWriter& w, const std::string& v) { w.string(v); }
inline void write_value(LineWriter& w, bool v) { w.boolean(v); }
inline void write_value(LineWriter& w, std::uint8_t v) { w.unsigned_number(v); }
inline void write_value(LineWriter& w, std::uint16_t v) { w.unsigned_number(v); }
inline void write_value(LineWriter& w, std::uint32_t v) { w.unsigned_number(v); }
inline void write_value(LineWriter& w, std::uint64_t v) { w.unsigned_number(v); }
inline void write_value(LineWriter& w, std::int64_t v) { w.signed_number(v); }
inline void write_value(LineWriter& w, PeerTier v) { w.string(peer_tier_json_text(v)); }
inline void write_value(LineWriter& w, FriendAskKind v) { w.string(friend_ask_kind_text(v)); }
void write_value(LineWriter& w, const ProfileFieldEntry& v);
template <class T>
void write_value(LineWriter& w, const std::vector<T>& v);
template <WireRecord R>
void write_value(LineWriter& w, const R& r);

// Writes the members of `r` in declaration order; `first` tells whether the
// object already holds a member.
template <WireRecord R>
void write_fields(LineWriter& w, const R& r, bool first) {
  for_each_index<field_count<R>()>([&](auto I) {
    constexpr auto f = std::get<I>(kFieldsOf<R>);
    const auto& v = r.*(f.member);
    if constexpr (f.presence == Presence::Required || f.presence == Presence::Defaulted) {
      w.member_name(f.name, first);
      write_value(w, v);
    } else if constexpr (f.presence == Presence::OmitEmpty) {
      if (!v.empty()) {
        w.member_name(f.name, first);
        write_value(w, v);
      }
    } else if constexpr (f.presence == Presence::Optional) {
      if (v) {
        w.member_name(f.name, first);
        write_value(w, *v);
      }
    } else if constexpr (f.presence == Presence::OptionalNull) {
      w.member_name(f.name, first);
      if (v) {
        write_value(w, *v);
      } else {
        w.null();
      }
    } else {
      static_assert(f.presence == Presence::Flag);
      if (v) {
        w.member_name(f.name, first);
        w.boolean(true);
      }
    }
  });
}

template <class T>
void write_value(LineWriter& w, const std::vector<T>& v) {
  w.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) w.raw(',');
    write_value(w, v[i]);
  }
  w.raw(']');
}

template <WireRecord R>
void write_value(LineWriter& w, const R& r) {
  w.raw('{');
  write_fields(w, r, /*first=*/true);
  w.raw('}');
}

// ---------------------------------------------------------------- reading

// The reader's error text, without the "control decode: " prefix.
using ReadStatus = std::expected<void, std::string>;

// Where a value sits ("files[0].size"), rendered only for an error text.
struct FieldPath {
  const FieldPath* parent = nullptr;
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};

std::unexpected<std::string> invalid_type(const JsonNode& got, std::string_view expected, const FieldPath* at);
std::unexpected<std::string> invalid_value(const JsonNode& got, std::string_view expected, const FieldPath* at);
std::unexpected<std::string> missing_field(std::string_view name);
std::unexpected<std::string> duplicate_field(std::string_view name);
std::unexpected<std::string> unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::unexpected<std::string> too_many_elements(std::size_t given, std::size_t fields);

ReadStatus read_value(const JsonNode& n, std::string& out, const FieldPath* at);
ReadStatus read_value(const JsonNode& n, bool& out, const FieldPath* at);
ReadStatus read_value(const JsonNode& n, std::int64_t& out, const FieldPath* at);
// A tier reads leniently: anything but one of the three tier texts is no tier.
ReadStatus read_value(const JsonNode& n, std::optional<PeerTier>& out, const FieldPath* at);
// Any text names a kind (an unknown one when it is none of the three); anything
// else is a type error.
ReadStatus read_value(const JsonNode& n, FriendAskKind& out, const FieldPath* at);
// Exactly the array [key, value, revision].
ReadStatus read_value(const JsonNode& n, ProfileFieldEntry& out, const FieldPath* at);

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

template <class T>
  requires std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>
ReadStatus read_value(const JsonNode& n, T& out, const FieldPath* at) {
  if (n.type == JsonNode::Type::Uint) {
    if (n.uint_value > std::numeric_limits<T>::max()) return invalid_value(n, unsigned_name<T>(), at);
    out = static_cast<T>(n.uint_value);
    return {};
  }
  if (n.type == JsonNode::Type::Int) return invalid_value(n, unsigned_name<T>(), at);
  return invalid_type(n, unsigned_name<T>(), at);
}

template <class T>
ReadStatus read_value(const JsonNode& n, std::optional<T>& out, const FieldPath* at);
template <class T>
ReadStatus read_value(const JsonNode& n, std::vector<T>& out, const FieldPath* at);
template <WireRecord R>
ReadStatus read_value(const JsonNode& n, R& out, const FieldPath* at);

// Fills `out` from an object's members in document order. A member named twice,
// a required field missing, or (where the record refuses them) an unknown member
// fails; other unknown members are skipped. With `skip_type`, the members named
// "type" are the message's tag and not fields.
template <WireRecord R>
ReadStatus read_members(const std::vector<JsonMember>& members, R& out, const FieldPath* at, bool skip_type) {
  constexpr std::size_t N = field_count<R>();
  std::array<bool, N> seen{};
  for (const JsonMember& m : members) {
    if (skip_type && m.key == "type") continue;
    bool matched = false;
    ReadStatus st;
    for_each_index<N>([&](auto I) {
      constexpr auto f = std::get<I>(kFieldsOf<R>);
      if (matched || f.name != m.key) return;
      matched = true;
      if (seen[I]) {
        st = duplicate_field(f.name);
        return;
      }
      seen[I] = true;
      const FieldPath here{at, f.name};
      st = read_value(m.value, out.*(f.member), &here);
    });
    if (!matched) {
      if constexpr (refuses_unknown_members<R>()) {
        static constexpr auto names = [] {
          std::array<std::string_view, N> a{};
          for_each_index<N>([&](auto I) { a[I] = std::get<I>(kFieldsOf<R>).name; });
          return a;
        }();
        return unknown_field(m.key, names);
      }
      continue;
    }
    if (!st) return st;
  }
  ReadStatus st;
  for_each_index<N>([&](auto I) {
    constexpr auto f = std::get<I>(kFieldsOf<R>);
    if (st && !seen[I] && f.presence == Presence::Required) st = missing_field(f.name);
  });
  return st;
}

// Fills `out` from the elements of the array form, in declaration order; null
// stands for an absent optional field, and trailing fields other than required
// ones may be left off.
template <WireRecord R>
ReadStatus read_items(std::span<const JsonNode> items, R& out) {
  constexpr std::size_t N = field_count<R>();
  if (items.size() > N) return too_many_elements(items.size(), N);
  ReadStatus st;
  for_each_index<N>([&](auto I) {
    constexpr auto f = std::get<I>(kFieldsOf<R>);
    if (!st) return;
    if (I < items.size()) {
      const FieldPath here{nullptr, f.name};
      st = read_value(items[I], out.*(f.member), &here);
    } else if (f.presence == Presence::Required) {
      st = missing_field(f.name);
    }
  });
  return st;
}

template <class T>
ReadStatus read_value(const JsonNode& n, std::optional<T>& out, const FieldPath* at) {
  if (n.type == JsonNode::Type::Null) {
    out.reset();
    return {};
  }
  return read_value(n, out.emplace(), at);
}

template <class T>
ReadStatus read_value(const JsonNode& n, std::vector<T>& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::Array) return invalid_type(n, "a sequence", at);
  out.clear();
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const FieldPath here{at, {}, i, true};
    if (auto st = read_value(n.items[i], out.emplace_back(), &here); !st) return st;
  }
  return {};
}

template <WireRecord R>
ReadStatus read_value(const JsonNode& n, R& out, const FieldPath* at) {
  if (n.type != JsonNode::Type::Object) return invalid_type(n, "an object", at);
  return read_members(n.members, out, at, /*skip_type=*/false);
}

}  // namespace qv::wires::detail
