// How the roster and rotation records of core/identity/ stand on a control
// line. The records themselves are the identity area's (one struct per record,
// shared with the roster and rotation stores); only their wire description
// lives here. On the line the rotation records refuse members they do not
// know, while the rotation store's own reader keeps skipping them: a stored
// file may come from a newer build, a peer of this version speaks exactly
// this form. The member order is the one account_rotate_wire_json writes, so
// a record is the same bytes on the line and in the store.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/identity/roster/roster_sync.h"
#include "core/identity/roster/versioned_field.h"
#include "core/identity/rotation/account_rotate_wire_record.h"
#include "core/wires/control/control_fields.h"

namespace qv::wires {

// "value", "rev", "ts", "writer"; unknown members skipped.
template <class T>
struct RecordFields<identity::VersionedField<T>> {
  using R = identity::VersionedField<T>;
  static constexpr auto fields() {
    return std::tuple{field("value", &R::value), field("rev", &R::rev), field("ts", &R::ts),
                      field("writer", &R::writer)};
  }
};

template <>
struct RecordFields<identity::RosterEntryWire> {
  using R = identity::RosterEntryWire;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &R::deviceId),         field("devicePub", &R::devicePub),
                      field("certBody", &R::certBody),         field("certSig", &R::certSig),
                      field("displayName", &R::displayName),   field("lastActiveAt", &R::lastActiveAt)};
  }
};

template <>
struct RecordFields<identity::RosterSync> {
  using R = identity::RosterSync;
  static constexpr auto fields() {
    return std::tuple{field("rosterVersion", &R::rosterVersion), field("entries", &R::entries)};
  }
};

template <>
struct RecordFields<identity::SealedEntryWire> {
  using R = identity::SealedEntryWire;
  static constexpr bool kRefusesUnknownMembers = true;
  static constexpr auto fields() { return std::tuple{field("x25519Pub", &R::x25519_pub), field("env", &R::env)}; }
};

template <>
struct RecordFields<identity::AccountRotateWire> {
  using R = identity::AccountRotateWire;
  static constexpr bool kRefusesUnknownMembers = true;
  static constexpr auto fields() {
    return std::tuple{field("v", &R::v),
                      field("newAccountPub", &R::new_account_pub),
                      field("removedDeviceId", &R::removed_device_id),
                      field("newRosterVersion", &R::new_roster_version),
                      field("rotEphPub", &R::rot_eph_pub),
                      field("sealed", &R::sealed),
                      field("sig", &R::sig)};
  }
};

}  // namespace qv::wires
