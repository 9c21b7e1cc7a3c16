// How a control message or nested record describes its wire fields. One
// description per record serves both the encoder and the decoder, so the two
// can never disagree about names, order or presence.
//
//   struct Cancel {
//     static constexpr ControlKind kKind = ControlKind::Cancel;
//     std::string session_id;
//     std::optional<std::string> reason;
//     static constexpr auto fields() {
//       return std::tuple{field("sessionId", &Cancel::session_id),
//                         field("reason", &Cancel::reason, Presence::Optional)};
//     }
//     bool operator==(const Cancel&) const = default;
//   };
//
// Field value types: std::string (JSON string), bool, std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t (JSON integers,
// range-checked), FriendAskKind and ProfileFieldEntry (control_values.h),
// std::vector<T> (JSON array), a nested record (a struct with fields(), written
// as a JSON object without "type"), std::optional<T> for Optional presences,
// and std::optional<PeerTier>, which reads leniently: any value other than one
// of the three tier texts is no tier.
//
// Optional traits of a record:
//   static constexpr bool kRefusesUnknownMembers = true;  // else unknown members are skipped
//   using Payload = SomeRecord; SomeRecord payload;      // a message whose fields are the
//                                                        // payload's, standing directly in
//                                                        // the message object
// and for a message, a validation step after decoding, declared in
// control_checks.h: `Status validate_control_message(const Paused&);`
//
// A record that belongs to another area (the roster and rotation records of
// core/identity/) is described from outside, by a specialisation of
// RecordFields that holds the same fields() and traits; see identity_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qv::wires {

enum class Presence : std::uint8_t {
  Required,      // missing: "missing field"; null is a type error
  Optional,      // std::optional; missing or null reads as absent; absent is left out
  OptionalNull,  // as Optional, but absent is written as null
  Defaulted,     // missing reads as the value-initialised default; null refused; always written
  Flag,          // bool; missing reads as false; null refused; written only when true
  OmitEmpty,     // as Defaulted, but written only when not empty (a text or a list)
};

// The field description of a record that cannot carry fields() itself.
template <class R>
struct RecordFields;

template <class R, class T>
struct Field {
  std::string_view name;
  T R::* member;
  Presence presence;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class R, class T>
consteval Field<R, T> field(std::string_view name, T R::* member, Presence presence = Presence::Required) {
  const bool optional_presence = presence == Presence::Optional || presence == Presence::OptionalNull;
  if (optional_presence != kIsOptional<T>) throw "a field is std::optional exactly when its presence is Optional or OptionalNull";
  if (presence == Presence::Flag && !std::is_same_v<T, bool>) throw "a Flag field is a bool";
  return Field<R, T>{name, member, presence};
}

}  // namespace qv::wires
